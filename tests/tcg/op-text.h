// Test support: a code-generator context with a few named globals, and the
// op list of a translation as one line of text, so that a test states the
// ops it expects the way one reads them in the op log.
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"

#include <string>

// Globals on "env": 32-bit a, b, c, d, r, r2 and 64-bit A, B, C, D, R, R2.
struct TestGlobals {
    TCGv_i32 a, b, c, d, r, r2;
    TCGv_i64 A, B, C, D, R, R2;
};

// Builds the initial context and its globals once per test program; every
// call starts a new translation on it.
inline const TestGlobals &test_tcg_start()
{
    static TestGlobals g = [] {
        tcg_context_init(&tcg_init_ctx);
        TestGlobals t;
        intptr_t off = 0;
        auto g32 = [&](const char *name) {
            off += 8;
            return tcg_global_mem_new_i32(cpu_env, off, name);
        };
        auto g64 = [&](const char *name) {
            off += 8;
            return tcg_global_mem_new_i64(cpu_env, off, name);
        };
        t.a = g32("a");
        t.b = g32("b");
        t.c = g32("c");
        t.d = g32("d");
        t.r = g32("r");
        t.r2 = g32("r2");
        t.A = g64("A");
        t.B = g64("B");
        t.C = g64("C");
        t.D = g64("D");
        t.R = g64("R");
        t.R2 = g64("R2");
        return t;
    }();
    tcg_ctx = &tcg_init_ctx;
    tcg_start_block(tcg_ctx);
    tcg_ctx->block_cflags = 0;
    tcg_ctx->cpu = nullptr;
    return g;
}

inline const char *test_cond_name(TCGArg c)
{
    static const char *const names[] = {"never", "always", "lt", "ge", "ltu", "geu", "c6", "c7",
                                        "eq",    "ne",     "le", "gt", "leu", "gtu"};
    return c < ARRAY_SIZE(names) ? names[c] : "c?";
}

// "name out,in,const; name ..." with temps by their log names, conditions
// by name, labels as L<id>, memory-op indexes in hex and other constants in
// signed decimal.
inline std::string op_list_text(TCGContext *s)
{
    std::string out;
    char buf[128];
    TCG_FOREACH_OP(op, s) {
        const TCGOpDef &def = tcg_op_defs[op->opc];
        if (!out.empty()) {
            out += "; ";
        }
        int nb_o = def.nb_oargs, nb_i = def.nb_iargs, nb_c = def.nb_cargs;
        if (op->opc == INDEX_op_call) {
            nb_o = TCGOP_CALLO(op);
            nb_i = TCGOP_CALLI(op);
            const char *name =
                tcg_helper_name(s, reinterpret_cast<void *>(op->args[nb_o + nb_i]));
            out += std::string("call ") + (name ? name : "?");
            nb_c = 0;
        } else {
            out += def.name;
        }
        const char *sep = " ";
        for (int i = 0; i < nb_o + nb_i; i++) {
            TCGTemp *ts = arg_temp(op->args[i]);
            out += sep;
            out += ts ? tcg_temp_text(s, buf, sizeof(buf), ts) : "-";
            sep = ",";
        }
        for (int k = 0; k < nb_c; k++) {
            TCGArg c = op->args[nb_o + nb_i + k];
            out += sep;
            sep = ",";
            bool is_cond = false, is_label = false, is_memop = false;
            switch (op->opc) {
            case INDEX_op_setcond_i32:
            case INDEX_op_setcond_i64:
            case INDEX_op_movcond_i32:
            case INDEX_op_movcond_i64:
            case INDEX_op_setcond2_i32:
                is_cond = k == 0;
                break;
            case INDEX_op_brcond_i32:
            case INDEX_op_brcond_i64:
            case INDEX_op_brcond2_i32:
                is_cond = k == 0;
                is_label = k == 1;
                break;
            case INDEX_op_br:
            case INDEX_op_set_label:
                is_label = true;
                break;
            case INDEX_op_zyva_ld_i32:
            case INDEX_op_zyva_st_i32:
            case INDEX_op_zyva_ld_i64:
            case INDEX_op_zyva_st_i64:
            case INDEX_op_zyva_ld_rmw_i32:
            case INDEX_op_zyva_st_rmw_i32:
                is_memop = true;
                break;
            default:
                break;
            }
            if (is_cond) {
                out += test_cond_name(c);
            } else if (is_label) {
                out += "L" + std::to_string(arg_label(c)->id);
            } else if (is_memop) {
                snprintf(buf, sizeof(buf), "0x%x", unsigned(c));
                out += buf;
            } else {
                out += std::to_string(int64_t(c));
            }
        }
    }
    return out;
}
