// The operation tables of the MMX, SSE and 3DNow! decoder: which helper
// each opcode and prefix column calls, or that the decoder handles it
// itself.  Read only by translate-sse.cc.
#pragma once

#include "util/osdep.h"

#include <array>
#include <cstdint>

#include "helper-gen.h"

// (state, destination slot, source slot): most operations.
using SseOp = void (*)(TCGv_ptr, TCGv_ptr, TCGv_ptr);
// (destination, source, imm8) without the state: the shuffles.
using SseShuffleOp = void (*)(TCGv_ptr, TCGv_ptr, TCGv_i32);
// (state, destination, source, imm8): the 0F 3A map.
using SseImmOp = void (*)(TCGv_ptr, TCGv_ptr, TCGv_ptr, TCGv_i32);

enum class SseKind : uint8_t {
    Null,    // not an instruction
    Call,    // op is the helper
    Inline,  // the decoder's own code
    Early,   // FEMMS, EMMS and 3DNow!: no helper of this table
    Shuffle, // 0F 70, 0F C6: shuffle is the helper
    Compare, // 0F C2: the predicate table decides
    MaskMov, // 0F F7
};

struct SseEntry {
    SseKind kind = SseKind::Null;
    SseOp op = nullptr;
    SseShuffleOp shuffle = nullptr;
};

// The prefix column: 0 none, 1 66, 2 F3, 3 F2.
using SseRow = std::array<SseEntry, 4>;

std::array<SseRow, 256> make_sse_ops();

// The shift-by-immediate groups 0F 71, 72, 73 by the reg field, MMX then
// XMM column.
extern const SseOp kSseShiftOps[3][8][2];
// CVTSI2SS, CVTSI2SD.
extern void (*const kSseCvtFromInt[2])(TCGv_ptr, TCGv_ptr, TCGv_i32);
// CVTTSS2SI, CVTSS2SI, CVTTSD2SI, CVTSD2SI.
extern void (*const kSseCvtToInt[4])(TCGv_i32, TCGv_ptr, TCGv_ptr);
// By the predicate 0-7 and the column ps, pd, ss, sd.
extern const SseOp kSseCmpOps[8][4];
// By the 3DNow! suffix byte.
std::array<SseOp, 256> make_3dnow_ops();

// The 0F 38 and 0F 3A maps: the MMX and XMM helpers and the CPUID leaf 1
// ECX bits they need.  inline_xmm: the XMM form is the decoder's own.
struct Sse38Entry {
    SseOp mmx = nullptr;
    SseOp xmm = nullptr;
    uint32_t mask = 0;
    bool inline_xmm = false;
};
struct Sse3aEntry {
    SseImmOp mmx = nullptr;
    SseImmOp xmm = nullptr;
    uint32_t mask = 0;
    bool inline_xmm = false;
};
std::array<Sse38Entry, 256> make_sse_ops_0f38();
std::array<Sse3aEntry, 256> make_sse_ops_0f3a();
