// The x86-64 encoder's bytes, read back by the binutils disassembler.
#include "util/osdep.h"

#include "tcg/i386/tcg-encoder.h"
#include "tcg/tcg-code-buffer.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "host-code.h"
#include "x86-disassembler.h"

namespace {

// The separator is added only once something has been written. An empty list gives an empty
// string, which is what the cases that must emit nothing compare against.
std::string join(const std::vector<std::string> &v)
{
    std::string out;
    for (const auto &s : v) {
        out += (out.empty() ? "" : "; ") + s;
    }
    return out;
}

// Far more than the few instructions a test emits, and small enough that any label in the buffer
// is within reach of a 32-bit displacement.
constexpr size_t BUF_SIZE = 64 * 1024;

// A context whose code goes into a private buffer far from the low 2 GiB,
// so that absolute operands below 2 GiB need the SIB form.
class EncoderTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The pages are writable but not executable, since the emitted code is only disassembled
        // and never run.
        void *p = mmap(nullptr, BUF_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(p, MAP_FAILED);
        buf_ = static_cast<uint8_t *>(p);
        // From above 4 GiB a 32-bit displacement relative to RIP cannot reach an address such as
        // 0x1000, so the encoder has to pick the absolute form there.
        ASSERT_GT(uintptr_t(buf_), uintptr_t(1) << 32);
        ctx_ = std::make_unique<TCGContext>();
        s = ctx_.get();
        tcg_ctx = s;
        reset();
    }
    // The arena is released while the context still exists, and tcg_ctx is cleared before the
    // unique_ptr destroys that context along with the fixture.
    void TearDown() override
    {
        // The arena's chunks belong to the context, which has no destructor.
        for (TCGArenaChunk *list : {s->arena_chunks, s->arena_large}) {
            while (list) {
                // The link is read before the chunk that holds it is freed.
                TCGArenaChunk *next = list->next;
                g_free(list);
                list = next;
            }
        }
        tcg_ctx = nullptr;
        munmap(buf_, BUF_SIZE);
    }
    // Starts a new piece of code at an offset in the buffer. A nonzero offset leaves room in front
    // for labels that lie behind a jump. The pending constants and the pool address are cleared
    // too, so nothing from a previous piece is emitted or checked again.
    void reset(size_t at = 0)
    {
        s->code_start = s->code_cursor = buf_ + at;
        // The last 1024 bytes lie above the high-water mark, which leaves slack between the limit
        // the encoder checks and the end of the mapping.
        s->code_gen_highwater = buf_ + BUF_SIZE - 1024;
        s->const_pool = nullptr;
        s->code_gen_data = nullptr;
    }
    size_t size() const { return size_t(s->code_cursor - s->code_start); }
    std::string bytes() const { return hex(s->code_start, size()); }
    // The bytes are disassembled at the address where they were emitted, so jump targets print as
    // addresses inside the buffer and can be compared with label values.
    std::string text() { return join(dis_.run(s->code_start, size())); }

    TCGContext *s = nullptr;
    uint8_t *buf_ = nullptr;
    std::unique_ptr<TCGContext> ctx_;
    Disassembler dis_;
};

// One row of the table test. The emitter receives the context when the test runs, so it can form
// addresses relative to the current cursor. An empty bytes string is not the same as null: it is
// compared, and demands that nothing was emitted.
struct EncodingCase {
    const char *name;
    std::function<void(TCGContext *)> emit;
    const char *text;   // expected disassembly, "; " between instructions
    const char *bytes;  // expected bytes where they are fixed, else null
};

// Rows with a null bytes field are checked by disassembly alone. Where the bytes are given, they
// pin down the choice among encodings that a disassembler may print alike.
const EncodingCase encoding_cases[] = {
    // Immediate loads: the shortest form that gives the value.
    {"movi_zero", [](TCGContext *s) { tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_EAX, 0); },
     "xor eax,eax", "33 c0"},
    {"movi_u32_as_i64",
     [](TCGContext *s) { tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_EAX, 0x80000000); },
     "mov eax,0x80000000", "b8 00 00 00 80"},
    {"movi_s32_as_i64",
     [](TCGContext *s) { tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_EAX, INT32_MIN); },
     "mov rax,0xffffffff80000000", "48 c7 c0 00 00 00 80"},
    {"movi_minus1_i32", [](TCGContext *s) { tcg_out_movi(s, TCG_TYPE_I32, TCG_REG_EAX, -1); },
     "mov eax,0xffffffff", "b8 ff ff ff ff"},
    {"movi_i32_r8", [](TCGContext *s) { tcg_out_movi(s, TCG_TYPE_I32, TCG_REG_R8, 0x1234); },
     "mov r8d,0x1234", "41 b8 34 12 00 00"},
    {"movi_imm64_r9",
     [](TCGContext *s) { tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_R9, 0x123456789abcdef0); },
     "movabs r9,0x123456789abcdef0", "49 b9 f0 de bc 9a 78 56 34 12"},
    {"movi_near_address_is_lea",
     [](TCGContext *s) {
         // The displacement counts from the end of the instruction. The LEA is 7 bytes long, so a
         // target 0x100 past its start is encoded as 0x100 - 7 = 0xf9.
         tcg_out_movi(s, TCG_TYPE_I64, TCG_REG_EDX, intptr_t(s->code_cursor) + 0x100);
     },
     "lea rdx,[rip+0xf9]", "48 8d 15 f9 00 00 00"},

    // Register moves across the register files.
    {"mov_i64_r12_rax", [](TCGContext *s) { tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_R12, TCG_REG_EAX); },
     "mov r12,rax", nullptr},
    {"mov_i32_eax_r15d", [](TCGContext *s) { tcg_out_mov(s, TCG_TYPE_I32, TCG_REG_EAX, TCG_REG_R15); },
     "mov eax,r15d", nullptr},
    {"mov_same_register_is_nothing",
     [](TCGContext *s) { tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_EBX, TCG_REG_EBX); }, "", ""},
    {"vmovd_xmm_from_general",
     [](TCGContext *s) { tcg_out_mov(s, TCG_TYPE_I32, TCG_REG_XMM2, TCG_REG_EAX); },
     "vmovd xmm2,eax", nullptr},
    {"vmovq_general_from_xmm",
     [](TCGContext *s) { tcg_out_mov(s, TCG_TYPE_I64, TCG_REG_EAX, TCG_REG_XMM3); },
     "vmovq rax,xmm3", nullptr},
    {"vex2_vmovq", [](TCGContext *s) { tcg_out_mov(s, TCG_TYPE_V64, TCG_REG_XMM0, TCG_REG_XMM1); },
     "vmovq xmm0,xmm1", "c5 fa 7e c1"},
    {"vex3_for_high_rm",
     [](TCGContext *s) { tcg_out_mov(s, TCG_TYPE_V128, TCG_REG_XMM9, TCG_REG_XMM12); },
     "vmovdqa xmm9,xmm12", nullptr},
    {"vex_l_256", [](TCGContext *s) { tcg_out_mov(s, TCG_TYPE_V256, TCG_REG_XMM1, TCG_REG_XMM2); },
     "vmovdqa ymm1,ymm2", nullptr},

    // Memory operands: disp8/disp32, the RBP/R13 and RSP/R12 exceptions.
    {"ld_rbp_zero_offset_has_disp8",
     [](TCGContext *s) { tcg_out_ld(s, TCG_TYPE_I64, TCG_REG_EAX, TCG_REG_EBP, 0); },
     "mov rax,QWORD PTR [rbp+0x0]", "48 8b 45 00"},
    {"ld_r13_zero_offset_has_disp8",
     [](TCGContext *s) { tcg_out_ld(s, TCG_TYPE_I32, TCG_REG_ECX, TCG_REG_R13, 0); },
     "mov ecx,DWORD PTR [r13+0x0]", "41 8b 4d 00"},
    {"ld_rsp_needs_sib",
     [](TCGContext *s) { tcg_out_ld(s, TCG_TYPE_I64, TCG_REG_EAX, TCG_REG_ESP, 0); },
     "mov rax,QWORD PTR [rsp]", "48 8b 04 24"},
    {"st_r12_disp8",
     [](TCGContext *s) { tcg_out_st(s, TCG_TYPE_I64, TCG_REG_EAX, TCG_REG_R12, 8); },
     "mov QWORD PTR [r12+0x8],rax", "49 89 44 24 08"},
    {"ld_disp8_lowest",
     [](TCGContext *s) { tcg_out_ld(s, TCG_TYPE_I64, TCG_REG_EAX, TCG_REG_EBX, -128); },
     "mov rax,QWORD PTR [rbx-0x80]", "48 8b 43 80"},
    {"ld_disp32_above_disp8",
     [](TCGContext *s) { tcg_out_ld(s, TCG_TYPE_I64, TCG_REG_EAX, TCG_REG_EBX, 128); },
     "mov rax,QWORD PTR [rbx+0x80]", "48 8b 83 80 00 00 00"},
    {"ld_rex_rb_disp32",
     [](TCGContext *s) { tcg_out_ld(s, TCG_TYPE_I64, TCG_REG_R15, TCG_REG_R14, 0x12345); },
     "mov r15,QWORD PTR [r14+0x12345]", nullptr},
    {"lea_base_index_scale",
     [](TCGContext *s) {
         // The scale is passed as a shift count: 2 multiplies the index by 4.
         tcg_out_opc_mem(s, OPC_LEA | ENC_REXW, TCG_REG_EAX, TCG_REG_EBX, TCG_REG_R12, 2, 0x10);
     },
     "lea rax,[rbx+r12*4+0x10]", nullptr},
    {"lea_index_without_base",
     [](TCGContext *s) { tcg_out_opc_mem(s, OPC_LEA | ENC_REXW, TCG_REG_EAX, -1, TCG_REG_ECX, 3, 0); },
     "lea rax,[rcx*8+0x0]", "48 8d 04 cd 00 00 00 00"},
    {"rip_relative_load",
     [](TCGContext *s) {
         // A base of -1 means that the offset is an absolute address. It is close to the code, so
         // the RIP-relative form is used, with 0x1000 - 7 = 0xff9 as the displacement.
         tcg_out_modrm_offset(s, OPC_MOVL_GvEv | ENC_REXW, TCG_REG_ECX, -1,
                              intptr_t(s->code_cursor) + 0x1000);
     },
     "mov rcx,QWORD PTR [rip+0xff9]", nullptr},
    {"absolute_low_address_uses_sib",
     [](TCGContext *s) { tcg_out_modrm_offset(s, OPC_MOVL_GvEv | ENC_REXW, TCG_REG_EAX, -1, 0x1000); },
     "mov rax,QWORD PTR ds:0x1000", "48 8b 04 25 00 10 00 00"},
    {"vex_mem_r14",
     [](TCGContext *s) { tcg_out_ld(s, TCG_TYPE_V128, TCG_REG_XMM1, TCG_REG_R14, 0x40); },
     "vmovdqu xmm1,XMMWORD PTR [r14+0x40]", nullptr},
    {"vex_store_256",
     [](TCGContext *s) { tcg_out_st(s, TCG_TYPE_V256, TCG_REG_XMM8, TCG_REG_ESP, 0x20); },
     "vmovdqu YMMWORD PTR [rsp+0x20],ymm8", nullptr},
    {"vmovq_store", [](TCGContext *s) { tcg_out_st(s, TCG_TYPE_V64, TCG_REG_XMM5, TCG_REG_EAX, 0); },
     "vmovq QWORD PTR [rax],xmm5", nullptr},
    {"word_store_with_66",
     [](TCGContext *s) { tcg_out_modrm_offset(s, OPC_MOVL_EvGv | ENC_66, TCG_REG_ECX, TCG_REG_EAX, 2); },
     "mov WORD PTR [rax+0x2],cx", nullptr},

    // Byte registers: REX 0x40 turns DH/BH into SIL/DIL.
    {"byte_rm_sil_gets_rex", [](TCGContext *s) { tcg_out_ext8u(s, TCG_REG_EAX, TCG_REG_ESI); },
     "movzx eax,sil", "40 0f b6 c6"},
    {"byte_rm_bl_no_rex", [](TCGContext *s) { tcg_out_ext8u(s, TCG_REG_EAX, TCG_REG_EBX); },
     "movzx eax,bl", "0f b6 c3"},
    {"setcc_into_dil",
     [](TCGContext *s) { tcg_out_opc_reg(s, OPC_SETCC | JCC_JE, 0, TCG_REG_EDI); },
     "sete dil", "40 0f 94 c7"},
    {"byte_store_from_sil",
     [](TCGContext *s) {
         // ENC_BYTE_REG says that the register operand is a byte. Register number 6 means DH
         // without a REX prefix, so storing SIL needs one even though no extended register is
         // involved.
         tcg_out_modrm_offset(s, OPC_MOVB_EvGv | ENC_BYTE_REG, TCG_REG_ESI, TCG_REG_EBX, 1);
     },
     "mov BYTE PTR [rbx+0x1],sil", nullptr},
    {"high_byte_without_rex",
     [](TCGContext *s) { tcg_out_opc_reg(s, OPC_MOVZBL, TCG_REG_EAX, TCG_REG_ECX + 4); },
     "movzx eax,ch", "0f b6 c5"},

    // Arithmetic with immediates.
    {"add1_keep_carry",
     [](TCGContext *s) { tcg_out_arith_imm(s, ARITH_ADD, TCG_REG_EAX, 1, TCG_CARRY_KEEP); },
     "add eax,0x1", "83 c0 01"},
    {"add1_is_inc",
     [](TCGContext *s) { tcg_out_arith_imm(s, ARITH_ADD, TCG_REG_EAX, 1, TCG_CARRY_FREE); },
     "inc eax", "ff c0"},
    {"sub_minus1_is_inc64",
     [](TCGContext *s) { tcg_out_arith_imm(s, ARITH_SUB | ENC_REXW, TCG_REG_EAX, -1, TCG_CARRY_FREE); },
     "inc rax", nullptr},
    {"add_minus1_is_dec_r9",
     [](TCGContext *s) { tcg_out_arith_imm(s, ARITH_ADD | ENC_REXW, TCG_REG_R9, -1, TCG_CARRY_FREE); },
     "dec r9", nullptr},
    {"and64_low32_mask_is_mov32",
     [](TCGContext *s) {
         // This mask keeps the low half and clears the high half. A 32-bit mov of the register
         // onto itself does the same, because 32-bit writes zero the upper 32 bits.
         tcg_out_arith_imm(s, ARITH_AND | ENC_REXW, TCG_REG_EAX, 0xffffffff, TCG_CARRY_FREE);
     },
     "mov eax,eax", "8b c0"},
    {"and_ff_is_movzx",
     [](TCGContext *s) { tcg_out_arith_imm(s, ARITH_AND, TCG_REG_EDX, 0xff, TCG_CARRY_FREE); },
     "movzx edx,dl", nullptr},
    {"and_ffff_is_movzx",
     [](TCGContext *s) { tcg_out_arith_imm(s, ARITH_AND | ENC_REXW, TCG_REG_R10, 0xffff, TCG_CARRY_FREE); },
     "movzx r10d,r10w", nullptr},
    {"and64_u32_is_32bit",
     [](TCGContext *s) {
         // A 64-bit AND sign-extends its immediate and would turn this mask into
         // 0xffffffff80000000. The 32-bit AND takes it as it is and clears the upper half, which
         // the mask has as zeros anyway.
         tcg_out_arith_imm(s, ARITH_AND | ENC_REXW, TCG_REG_EAX, 0x80000000, TCG_CARRY_FREE);
     },
     "and eax,0x80000000", nullptr},
    {"cmp_imm8", [](TCGContext *s) { tcg_out_arith_imm(s, ARITH_CMP, TCG_REG_R11, -5, TCG_CARRY_FREE); },
     "cmp r11d,0xfffffffb", nullptr},
    {"cmp64_imm32",
     [](TCGContext *s) { tcg_out_arith_imm(s, ARITH_CMP | ENC_REXW, TCG_REG_EAX, 0x12345678, TCG_CARRY_FREE); },
     "cmp rax,0x12345678", nullptr},
    {"sub_reg_rex_r", [](TCGContext *s) { tcg_out_arith_reg(s, ARITH_SUB | ENC_REXW, TCG_REG_R12, TCG_REG_EAX); },
     "sub r12,rax", nullptr},
    {"add_imm_zero_is_nothing", [](TCGContext *s) { tcg_out_add_imm(s, TCG_REG_EAX, 0); }, "", ""},

    // Shifts, extensions, byte swaps, push and pop.
    {"shl_by_1", [](TCGContext *s) { tcg_out_shift_imm(s, SHIFT_SHL, TCG_REG_EAX, 1); },
     "shl eax,1", "d1 e0"},
    {"sar64_r13", [](TCGContext *s) { tcg_out_shift_imm(s, SHIFT_SAR | ENC_REXW, TCG_REG_R13, 5); },
     "sar r13,0x5", nullptr},
    {"rolw_8", [](TCGContext *s) { tcg_out_rolw_8(s, TCG_REG_EBX); }, "rol bx,0x8", "66 c1 c3 08"},
    {"bswap32_r10", [](TCGContext *s) { tcg_out_bswap32(s, TCG_REG_R10); }, "bswap r10d", nullptr},
    {"bswap64", [](TCGContext *s) { tcg_out_bswap64(s, TCG_REG_EAX); }, "bswap rax", nullptr},
    {"ext8s_64", [](TCGContext *s) { tcg_out_ext8s(s, TCG_REG_EAX, TCG_REG_ECX, ENC_REXW); },
     "movsx rax,cl", nullptr},
    {"ext16s_32", [](TCGContext *s) { tcg_out_ext16s(s, TCG_REG_EAX, TCG_REG_ECX, 0); },
     "movsx eax,cx", nullptr},
    {"ext32s", [](TCGContext *s) { tcg_out_ext32s(s, TCG_REG_R8, TCG_REG_EDI); }, "movsxd r8,edi",
     nullptr},
    {"push_pop", [](TCGContext *s) { tcg_out_push(s, TCG_REG_R12); tcg_out_pop(s, TCG_REG_EBX); },
     "push r12; pop rbx", "41 54 5b"},

    // VEX three-operand forms and prefixed 0F opcodes.
    {"andn64",
     [](TCGContext *s) { tcg_out_vex_opc_reg(s, OPC_ANDN | ENC_REXW, TCG_REG_EAX, TCG_REG_EDX, TCG_REG_ECX); },
     "andn rax,rdx,rcx", nullptr},
    {"shlx64",
     [](TCGContext *s) { tcg_out_vex_opc_reg(s, OPC_SHLX | ENC_REXW, TCG_REG_EAX, TCG_REG_ECX, TCG_REG_EDX); },
     "shlx rax,rdx,rcx", nullptr},
    {"sarx32_high_regs",
     [](TCGContext *s) { tcg_out_vex_opc_reg(s, OPC_SARX, TCG_REG_R9, TCG_REG_R15, TCG_REG_R10); },
     "sarx r9d,r10d,r15d", nullptr},
    {"popcnt_f3_rex",
     [](TCGContext *s) { tcg_out_opc_reg(s, OPC_POPCNT | ENC_REXW, TCG_REG_R9, TCG_REG_EAX); },
     "popcnt r9,rax", "f3 4c 0f b8 c8"},
    {"movbe_load",
     [](TCGContext *s) { tcg_out_modrm_offset(s, OPC_MOVBE_GyMy | ENC_REXW, TCG_REG_EAX, TCG_REG_EDX, 0); },
     "movbe rax,QWORD PTR [rdx]", nullptr},
    {"vzeroupper", [](TCGContext *s) { tcg_out_vex_opc(s, OPC_VZEROUPPER, 0, 0, 0, 0); },
     "vzeroupper", "c5 f8 77"},

    // Immediate stores.
    {"sti_i32",
     [](TCGContext *s) { EXPECT_TRUE(tcg_out_sti(s, TCG_TYPE_I32, 0xdeadbeef, TCG_REG_R14, 16)); },
     "mov DWORD PTR [r14+0x10],0xdeadbeef", nullptr},
    {"sti_i64_s32",
     [](TCGContext *s) { EXPECT_TRUE(tcg_out_sti(s, TCG_TYPE_I64, TCGArg(-2), TCG_REG_ESP, 0)); },
     "mov QWORD PTR [rsp],0xfffffffffffffffe", nullptr},
    {"sti_i64_wide_refused",
     [](TCGContext *s) { EXPECT_FALSE(tcg_out_sti(s, TCG_TYPE_I64, 0x100000000, TCG_REG_ESP, 0)); },
     "", ""},

    // Nops of any length are one instruction.
    {"nop1", [](TCGContext *s) { tcg_out_nops(s, 1); }, "nop", "90"},
    {"nop3", [](TCGContext *s) { tcg_out_nops(s, 3); }, "data16 xchg ax,ax", "66 66 90"},
};

// GoogleTest finds this overload through the namespace of the argument and prints the case name.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const EncodingCase &c, std::ostream *os)
{
    *os << c.name;
}

// Joins the buffer and context of EncoderTest with a table row, so each row runs with its own
// fresh fixture.
class EncodingTest : public EncoderTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(EncodingTest, DisassemblesAsExpected)
{
    const EncodingCase &c = GetParam();
    c.emit(s);
    // The raw bytes are added to the message, because a wrong encoding can disassemble to text
    // that says little about the faulty prefix or ModRM byte.
    EXPECT_EQ(text(), c.text) << "bytes: " << bytes();
    // Comparison of the bytes is skipped only for null. For an empty string it still runs and
    // confirms that size() is zero.
    if (c.bytes) {
        EXPECT_EQ(bytes(), c.bytes);
    }
}

// The row name becomes the end of the test name, so names must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Forms, EncodingTest, ::testing::ValuesIn(encoding_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// Each register pair through a register-direct and a memory form: the REX
// bits follow the register numbers.
TEST_F(EncoderTest, EveryGeneralRegisterPairEncodes)
{
    // Indexed by hardware register number, where 4 is RSP and 5 is RBP; the loop counters below
    // are used as register numbers directly.
    static const char *const names64[16] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                            "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
    for (int r = 0; r < 16; r++) {
        for (int rm = 0; rm < 16; rm++) {
            // Rewinding before each form makes text() see one instruction only. It also keeps the
            // 512 instructions of the 256 pairs from piling up in the buffer.
            reset();
            tcg_out_opc_reg(s, OPC_MOVL_GvEv | ENC_REXW, r, rm);
            EXPECT_EQ(text(), std::string("mov ") + names64[r] + "," + names64[rm]);
            reset();
            // The offset is nonzero and fits a signed byte, so every base takes a disp8 and prints
            // in one pattern. RSP and R12 need an additional SIB byte, which does not show in the
            // text.
            tcg_out_ld(s, TCG_TYPE_I64, TCGReg(r), TCGReg(rm), 0x7c);
            EXPECT_EQ(text(), std::string("mov ") + names64[r] + ",QWORD PTR [" + names64[rm] + "+0x7c]");
        }
    }
}

// A 2-byte jump reaches back 128 bytes from its own end. One byte more needs a 32-bit
// displacement, which makes 5 bytes for jmp and 6 for a conditional jump with its two-byte opcode.
TEST_F(EncoderTest, BoundLabelUsesShortJumpWithinReach)
{
    struct {
        int back;  // bytes from the label to the end of a 2-byte jump
        int cc;
        size_t len;
    } cases[] = {
        {128, JCC_ALWAYS, 2}, {129, JCC_ALWAYS, 5}, {128, JCC_JNE, 2}, {129, JCC_JNE, 6},
    };
    for (const auto &c : cases) {
        // The labels lie up to 127 bytes before the jump, so the code starts far enough into the
        // buffer to keep them inside it.
        reset(256);
        TCGLabel l{};
        l.has_value = 1;
        // The cursor plus 2 is where a short jump would end. For back = 128 the label is at cursor
        // - 126, and the displacement from the end is exactly -128.
        l.u.value = uintptr_t(s->code_cursor + 2 - c.back);
        tcg_out_jump_label(s, c.cc, &l, TCG_JUMP_ANY);
        EXPECT_EQ(size(), c.len) << c.back;
        std::string want = std::string(c.cc == JCC_ALWAYS ? "jmp" : "jne") + " 0x";
        char addr[32];
        snprintf(addr, sizeof(addr), "%" PRIxPTR, uintptr_t(l.u.value));
        // The disassembler prints the target address, so the expected text is the same for the
        // short and the long form; only the length check tells them apart.
        EXPECT_EQ(text(), want + addr);
    }
}

TEST_F(EncoderTest, UnboundLabelPatchesEveryBranchWhenBound)
{
    TCGLabel l{};
    // The distance to an unbound label is unknown, so TCG_JUMP_ANY has to reserve a 32-bit field.
    // TCG_JUMP_SHORT_ONLY reserves a single byte and relies on the label being bound nearby.
    tcg_out_jump_label(s, JCC_JE, &l, TCG_JUMP_ANY);
    tcg_out_jump_label(s, JCC_ALWAYS, &l, TCG_JUMP_ANY);
    tcg_out_jump_label(s, JCC_JB, &l, TCG_JUMP_SHORT_ONLY);
    tcg_out_nops(s, 5);
    // At this point the three displacements are, from the first branch to the last, 12, 7 and 5:
    // the bytes between the end of each branch and the target.
    uint8_t *target = s->code_cursor;
    tcg_bind_label(s, &l, target);
    EXPECT_TRUE(l.has_value);

    // A branch to a bound label is patched at once and records nothing.
    tcg_out_jump_label(s, JCC_ALWAYS, &l, TCG_JUMP_ANY);

    char t[32];
    snprintf(t, sizeof(t), "0x%" PRIxPTR, uintptr_t(target));
    // The last jump starts at the target itself, so it is a short jump with displacement -2. The
    // first three show the same address only if binding has filled in their fields.
    EXPECT_EQ(text(), std::string("je ") + t + "; jmp " + t + "; jb " + t +
                          "; data16 data16 data16 xchg ax,ax; jmp " + t);
    // In order: je with 32-bit field, jmp with 32-bit field, short jb, the nops, short jmp.
    EXPECT_EQ(size(), 6u + 5 + 2 + 5 + 2);
}

TEST_F(EncoderTest, FarCallGoesThroughOnePooledConstant)
{
    // Two branches to the same far target share one 8-byte constant.
    const void *far = reinterpret_cast<const void *>(uintptr_t(s->code_cursor) + (uintptr_t(1) << 33));
    // The target is 8 GiB away, beyond the 2 GiB reach of a direct call. Both instructions load it
    // from memory instead, at 6 bytes each, and leave their displacement to be filled in when the
    // pool is written.
    tcg_out_call(s, far);
    tcg_out_jump_abs(s, far);
    size_t code = size();
    EXPECT_EQ(code, 12u);
    // The pool goes out after the last instruction. Only now are the constant's address and the
    // two displacements known, so the disassembly has to wait until after this call.
    ASSERT_TRUE(tcg_out_const_pool(s));

    ASSERT_NE(s->code_gen_data, nullptr);
    // The 12 bytes of code do not end on an 8-byte boundary, so there has to be a gap in front of
    // the constant.
    EXPECT_EQ(uintptr_t(s->code_gen_data) % 8, 0u);
    // Eight bytes in total means that the second request found the first one's constant instead of
    // adding another.
    EXPECT_EQ(size_t(s->code_cursor - s->code_gen_data), 8u);
    uint64_t word;
    memcpy(&word, s->code_gen_data, 8);
    EXPECT_EQ(word, uint64_t(uintptr_t(far)));
    // The gap before the constants is nops.
    for (uint8_t *p = s->code_start + code; p < s->code_gen_data; p++) {
        EXPECT_EQ(*p, 0x90);
    }

    char d1[64], d2[64];
    // Each displacement counts from the end of its own instruction, at offsets 6 and 12. With the
    // constant at offset 16 they would be 0xa and 0x4.
    snprintf(d1, sizeof(d1), "call QWORD PTR [rip+0x%zx]", size_t(s->code_gen_data - (s->code_start + 6)));
    snprintf(d2, sizeof(d2), "jmp QWORD PTR [rip+0x%zx]", size_t(s->code_gen_data - (s->code_start + 12)));
    // Only the code part is disassembled; the constant behind it is data and would decode as
    // meaningless instructions.
    EXPECT_EQ(join(dis_.run(s->code_start, code)), std::string(d1) + "; " + d2);
}

TEST_F(EncoderTest, NearCallIsRel32)
{
    // The call is 5 bytes long, so the encoded distance is 0x100 - 5 = 0xfb.
    const void *near = s->code_cursor + 0x100;
    tcg_out_call(s, near);
    EXPECT_EQ(bytes(), "e8 fb 00 00 00");
    // An empty pool succeeds without writing anything, and code_gen_data keeps the null that
    // reset() gave it.
    EXPECT_TRUE(tcg_out_const_pool(s));
    EXPECT_EQ(s->code_gen_data, nullptr);
}

// Four requests with three distinct values must give three words, with each field patched to the
// address of its own value, whatever order the requests came in.
TEST_F(EncoderTest, PoolKeepsDistinctConstantsLargestFirst)
{
    const uint64_t values[] = {5, 0x300, 5, 0x2};
    uint32_t fields[4];
    for (int i = 0; i < 4; i++) {
        // The fields to patch are ordinary variables here, not code. A relocation writes wherever
        // its pointer says, so the resulting addresses can be read back directly.
        const_pool_add(s, values[i], R_386_32, &fields[i], 0);
    }
    // One byte of code leaves the cursor off an 8-byte boundary before the pool is written.
    tcg_out_nops(s, 1);
    ASSERT_TRUE(tcg_out_const_pool(s));
    // memcmp order of little-endian words: 0x300 starts with 00, 5 with 05.
    uint64_t words[3];
    ASSERT_EQ(size_t(s->code_cursor - s->code_gen_data), sizeof(words));
    memcpy(words, s->code_gen_data, sizeof(words));
    // Sorted from largest to smallest by first byte, the words are 05, 02 and 00, so 0x300 comes
    // last although it is the largest number.
    EXPECT_EQ(words[0], 5u);
    EXPECT_EQ(words[1], 2u);
    EXPECT_EQ(words[2], 0x300u);
    // An absolute 32-bit field holds only the low half of an address, so the expected address is
    // cut to 32 bits as well.
    auto at = [&](int k) { return uint32_t(uintptr_t(s->code_gen_data + 8 * k)); };
    EXPECT_EQ(fields[0], at(0));
    // The repeated 5 was requested separately but refers to the same word as the first.
    EXPECT_EQ(fields[2], at(0));
    EXPECT_EQ(fields[3], at(1));
    EXPECT_EQ(fields[1], at(2));
}

TEST_F(EncoderTest, PoolPastHighWaterFails)
{
    const_pool_add(s, 1, R_386_32, s->code_cursor, 0);
    // The mark is placed one byte behind the cursor, so writing even one constant ends beyond it.
    // The result is false, not a fatal error, and the caller has to handle it.
    s->code_gen_highwater = s->code_cursor - 1;
    EXPECT_FALSE(tcg_out_const_pool(s));
}

// Relative kinds store value + addend - field address; the absolute kind stores value + addend.
// Each kind is written into a local array and read back.
TEST_F(EncoderTest, PatchRelocKinds)
{
    uint8_t field[8] = {};
    // The addend of -4 accounts for the processor counting from the end of the 4-byte field, so
    // 0x1000 is stored as 0xffc.
    tcg_patch_reloc(field, R_386_PC32, intptr_t(field) + 0x1000, -4);
    uint32_t v;
    memcpy(&v, field, 4);
    EXPECT_EQ(v, 0x1000u - 4);
    tcg_patch_reloc(field, R_386_32, 0x12345678, 1);
    memcpy(&v, field, 4);
    EXPECT_EQ(v, 0x12345679u);
    // The field is at offset 4 and the target 100 bytes before it, so the byte holds -100, within
    // the range of -128 to 127.
    tcg_patch_reloc(field + 4, R_386_PC8, intptr_t(field) + 4 - 100, 0);
    EXPECT_EQ(int8_t(field[4]), -100);
}

using EncoderDeathTest = EncoderTest;

// GoogleTest runs suites whose names end in DeathTest before the others. Each statement below dies
// in a child process, so the field, the label and the cursor are unchanged for the next one.
TEST_F(EncoderDeathTest, ImpossibleEncodingsAreFatal)
{
    // A fatal error prints only where it was raised: in the encoder.
    const char *fatal = "tcg-encoder\\.cc:[0-9]+: tcg fatal error";
    uint8_t field[4];
    // A signed byte ends at 127, so a distance of 128 is the first one that does not fit; the next
    // check does the same for 32 bits with 2^31.
    EXPECT_DEATH(tcg_patch_reloc(field, R_386_PC8, intptr_t(field) + 128, 0), fatal);
    EXPECT_DEATH(tcg_patch_reloc(field, R_386_PC32, intptr_t(field) + (intptr_t(1) << 31), 0),
                 fatal);
    // A relocation kind that the patcher does not know is fatal as well, not ignored.
    EXPECT_DEATH(tcg_patch_reloc(field, 99, 0, 0), fatal);
    // No AND form carries a mask that is neither s32 nor u32.
    EXPECT_DEATH(tcg_out_arith_imm(s, ARITH_AND | ENC_REXW, TCG_REG_EAX,
                                   int64_t(0xffffffff00000000), TCG_CARRY_FREE),
                 fatal);
    TCGLabel l{};
    l.has_value = 1;
    // A 2-byte jump would need a displacement of 200 - 2 = 198, above 127. TCG_JUMP_SHORT_ONLY
    // forbids the long form, so no encoding is left.
    l.u.value = uintptr_t(s->code_cursor + 200);
    EXPECT_DEATH(tcg_out_jump_label(s, JCC_ALWAYS, &l, TCG_JUMP_SHORT_ONLY), fatal);
}

}  // namespace
