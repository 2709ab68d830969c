// The x86-64 translation of the guest-access ops (zyva_ld_i32, zyva_ld_i64,
// zyva_st_i32, zyva_st_i64): inline soft-TLB compare, fast-path access and
// out-of-line slow-path stubs.
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"

// args: data register, address register, MemOpIdx.
void tcg_out_guest_load(TCGContext *s, const TCGArg *args, bool is64);
void tcg_out_guest_store(TCGContext *s, const TCGArg *args, bool is64);
// A read-modify-write's two halves (zyva_ld_rmw_i32, zyva_st_rmw_i32).
// args: data register, host-address register, address register, MemOpIdx.
void tcg_out_guest_load_rmw(TCGContext *s, const TCGArg *args);
void tcg_out_guest_store_rmw(TCGContext *s, const TCGArg *args);
