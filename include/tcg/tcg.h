// The code generator: contexts, temps, labels, the op list, helper calls and
// the driver that turns one translation's ops into host code.
//
// One TCGContext exists per translating thread: tcg_init_ctx is built once
// at start-up, and every translating vCPU thread works on a byte copy of it
// (tcg_register_thread), named by the thread-local tcg_ctx.  Because of that
// copy the context and everything inside it stay trivially copyable, and op
// emitters name temps by handles: byte offsets from the context start, which
// mean the same temp in every copy.
//
// The lower half of this header is the contract with the host backend
// (tcg/i386/): what the register allocator and the op-list code call, and
// what the backend must define.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <cassert>
#include <span>
#include <type_traits>

struct CPUState;
struct TranslationBlock;
struct TCGContext;
struct TCGTemp;
struct TCGOp;
// Backend records, defined by the backend; the context only holds the list
// heads.
struct TCGSlowPath;
struct TCGSseFpStub;
struct ConstPoolEntry;

// Host register numbers, completed by "tcg/i386/tcg-target.h" with the
// x86-64 numbering (0-15 general registers, 16-31 vector registers).
enum TCGReg : int;

inline constexpr int TCG_TARGET_NB_REGS = 32;
inline constexpr int TCG_MAX_TEMPS = 512;
inline constexpr int TCG_MAX_INSNS = 512;
// Argument slots of one op.
inline constexpr int MAX_OPC_PARAM = 11;
// Words of one insn_start op.
inline constexpr int TARGET_INSN_START_WORDS = 2;
// No single op's host code is larger; the allocator checks the high-water
// mark only between ops.
inline constexpr size_t CODE_HIGHWATER_MARGIN = 1024;

// A set of host registers, bit n for register n.
using TCGRegSet = uint32_t;

static inline bool tcg_regset_test_reg(TCGRegSet set, int reg)
{
    return (set >> reg) & 1;
}
static inline TCGRegSet tcg_regset_set_reg(TCGRegSet set, int reg)
{
    return set | (TCGRegSet(1) << reg);
}
static inline TCGRegSet tcg_regset_reset_reg(TCGRegSet set, int reg)
{
    return set & ~(TCGRegSet(1) << reg);
}

// One op argument: a temp (its address in the current context), a label
// (its address) or a constant.  32-bit constants are held sign-extended.
using TCGArg = uintptr_t;
static_assert(sizeof(TCGArg) == 8, "op arguments are 64-bit slots");

enum TCGType : uint8_t {
    TCG_TYPE_I32 = 0,
    TCG_TYPE_I64 = 1,
    TCG_TYPE_V64 = 2,
    TCG_TYPE_V128 = 3,
    TCG_TYPE_V256 = 4,
    TCG_TYPE_COUNT = 5,
    // Host pointers are 64-bit.
    TCG_TYPE_PTR = TCG_TYPE_I64,
};

// Where a temp's value lives right now.
enum TCGTempVal : uint8_t {
    TEMP_VAL_DEAD = 0,
    TEMP_VAL_REG = 1,
    TEMP_VAL_MEM = 2,
    TEMP_VAL_CONST = 3,
};

struct TCGTemp {
    // Host register while in TEMP_VAL_REG; for a fixed-register global, its
    // register for ever.
    uint8_t reg;
    uint8_t val_type;   // TCGTempVal
    uint8_t base_type;  // TCGType at creation: picks the free set on release
    uint8_t type;       // TCGType of the value
    unsigned fixed_reg : 1;
    // A memory global whose base is itself a memory global.
    unsigned indirect_reg : 1;
    // This memory global is the base of some indirect global.
    unsigned indirect_base : 1;
    unsigned mem_coherent : 1;
    unsigned mem_allocated : 1;
    unsigned temp_global : 1;
    // Survives labels and block-ending ops.
    unsigned temp_local : 1;
    unsigned temp_allocated : 1;
    int64_t val;
    TCGTemp *mem_base;
    intptr_t mem_offset;
    // A global's name (a string constant of its creator); null otherwise.
    const char *name;
    // Scratch of the passes over the op list.
    uintptr_t state;
    void *state_ptr;
};

// Typed temp handles: the byte distance from the context start to the temp.
// Distinct types so that mixing widths fails to compile.  The value 0 is
// never a temp.
struct TCGHandleI32 {
    uintptr_t off;
    friend bool operator==(TCGHandleI32, TCGHandleI32) = default;
};
struct TCGHandleI64 {
    uintptr_t off;
    friend bool operator==(TCGHandleI64, TCGHandleI64) = default;
};
struct TCGHandlePtr {
    uintptr_t off;
    friend bool operator==(TCGHandlePtr, TCGHandlePtr) = default;
};
struct TCGHandleVec {
    uintptr_t off;
    friend bool operator==(TCGHandleVec, TCGHandleVec) = default;
};
using TCGv_i32 = TCGHandleI32;
using TCGv_i64 = TCGHandleI64;
using TCGv_ptr = TCGHandlePtr;
using TCGv_vec = TCGHandleVec;

// A field of host code that must be patched once its label is bound.
struct TCGRelocation {
    TCGRelocation *next;
    int32_t type;  // backend relocation kind
    void *ptr;     // the field
    intptr_t addend;
};

struct TCGLabel {
    unsigned has_value : 1;
    // Jump slot + 1 when the goto_tb of that slot directly follows the
    // label; 0 otherwise.  A branch here may then be the slot's jump.
    unsigned goto_tb_slot : 2;
    unsigned id : 29;
    union {
        uintptr_t value;               // bound: host address
        TCGRelocation *first_reloc;    // not bound: pending fields
    } u;
};

struct TCGArenaChunk {
    TCGArenaChunk *next;
    uint32_t size;  // usable bytes
    alignas(8) uint8_t data[];
};
inline constexpr size_t ARENA_CHUNK_SIZE = 32768;

// Condition codes.  The encoding makes inversion, operand swap and the
// signed form bit operations.
enum TCGCond : uint8_t {
    TCG_COND_NEVER = 0,
    TCG_COND_ALWAYS = 1,
    TCG_COND_LT = 2,
    TCG_COND_GE = 3,
    TCG_COND_LTU = 4,
    TCG_COND_GEU = 5,
    TCG_COND_EQ = 8,
    TCG_COND_NE = 9,
    TCG_COND_LE = 10,
    TCG_COND_GT = 11,
    TCG_COND_LEU = 12,
    TCG_COND_GTU = 13,
};

static inline TCGCond tcg_invert_cond(TCGCond c)
{
    return TCGCond(c ^ 1);
}
static inline TCGCond tcg_swap_cond(TCGCond c)
{
    return (c & 6) ? TCGCond(c ^ 9) : c;
}
static inline TCGCond tcg_signed_cond(TCGCond c)
{
    return (c & 4) ? TCGCond(c ^ 6) : c;
}

// Memory-op descriptor of a guest access.
enum MemOp : unsigned {
    MO_8 = 0,
    MO_16 = 1,
    MO_32 = 2,
    MO_64 = 3,
    MO_SIZE = 3,
    MO_SIGN = 4,
    // Opposite byte order from the (little-endian) host.
    MO_BSWAP = 8,
    MO_LE = 0,
    MO_BE = MO_BSWAP,
    MO_ASHIFT = 4,
    MO_AMASK = 7 << MO_ASHIFT,
    MO_UNALN = 0,
    MO_ALIGN_2 = 1 << MO_ASHIFT,
    MO_ALIGN_4 = 2 << MO_ASHIFT,
    MO_ALIGN_8 = 3 << MO_ASHIFT,
    MO_ALIGN_16 = 4 << MO_ASHIFT,
    MO_ALIGN_32 = 5 << MO_ASHIFT,
    MO_ALIGN_64 = 6 << MO_ASHIFT,
    // Natural alignment: a multiple of the access size.
    MO_ALIGN = MO_AMASK,
    MO_SSIZE = MO_SIZE | MO_SIGN,
    MO_UB = MO_8,
    MO_UW = MO_16,
    MO_UL = MO_32,
    MO_Q = MO_64,
    MO_SB = MO_SIGN | MO_8,
    MO_SW = MO_SIGN | MO_16,
    MO_SL = MO_SIGN | MO_32,
};
constexpr MemOp operator|(MemOp a, MemOp b)
{
    return MemOp(unsigned(a) | unsigned(b));
}

// Descriptor and MMU index in one word: (memop << 4) | mmu_idx.
using MemOpIdx = uint32_t;

static inline MemOpIdx make_memop_idx(MemOp op, unsigned idx)
{
    assert(idx <= 15);
    return (unsigned(op) << 4) | idx;
}
static inline MemOp get_memop(MemOpIdx oi)
{
    return MemOp(oi >> 4);
}
static inline unsigned get_mmuidx(MemOpIdx oi)
{
    return oi & 15;
}

// The number of low address bits that must be zero for the access.
static inline unsigned memop_alignment_bits(MemOp memop)
{
    unsigned a = memop & MO_AMASK;
    if (a == MO_UNALN) {
        a = 0;
    } else if (a == MO_ALIGN) {
        a = memop & MO_SIZE;
    } else {
        a >>= MO_ASHIFT;
    }
    // The soft TLB keeps its flag bits 9-11 in the low address bits.
    assert((((1 << (12 - 1)) | (1 << (12 - 2)) | (1 << (12 - 3))) & ((1 << a) - 1)) == 0);
    return a;
}

// Barrier kinds of mb: orderings, then acquire/release semantics.
enum TCGBar : uint8_t {
    TCG_MO_LD_LD = 0x01,
    TCG_MO_ST_LD = 0x02,
    TCG_MO_LD_ST = 0x04,
    TCG_MO_ST_ST = 0x08,
    TCG_MO_ALL = 0x0f,
    TCG_BAR_LDAQ = 0x10,
    TCG_BAR_STRL = 0x20,
    TCG_BAR_SC = 0x30,
};

// Exit codes in the low bits of the value a block returns.
inline constexpr uintptr_t TB_EXIT_MASK = 3;
inline constexpr uintptr_t TB_EXIT_IDX0 = 0;
inline constexpr uintptr_t TB_EXIT_IDX1 = 1;
inline constexpr uintptr_t TB_EXIT_REQUESTED = 3;

// ---------------------------------------------------------------------------
// Op vocabulary.

enum TCGOpcode : uint8_t {
#define DEF(name, oargs, iargs, cargs, flags) INDEX_op_##name,
#include "tcg/tcg-opc.h"
};
inline constexpr int NB_OPS = 0
#define DEF(name, oargs, iargs, cargs, flags) +1
#include "tcg/tcg-opc.h"
    ;
static_assert(NB_OPS == 174);
static_assert(INDEX_op_last_generic == 163);

enum TCGOpFlags : uint8_t {
    // Ends a basic block: every value not in memory is dead after it.
    TCG_OPF_BB_END = 0x01,
    TCG_OPF_CALL_CLOBBER = 0x02,
    // May raise a guest exception; never removed.
    TCG_OPF_SIDE_EFFECTS = 0x04,
    TCG_OPF_64BIT = 0x08,
    // No backend instruction: handled by the allocator, or absent here.
    TCG_OPF_NOT_PRESENT = 0x10,
    TCG_OPF_VECTOR = 0x20,
};

// Generic constraint kinds; the backend adds its own above 0xff.
enum : uint16_t {
    TCG_CT_REG = 0x01,
    TCG_CT_CONST = 0x02,
    TCG_CT_NEWREG = 0x20,
    TCG_CT_IALIAS = 0x40,
    TCG_CT_OALIAS = 0x80,
};

struct TCGArgConstraint {
    uint16_t ct;
    // Output aliased to an input: that input; aliased input: the output.
    uint8_t alias_index;
    TCGRegSet regs;
};

// The backend's constraint strings of one op, outputs first.
inline constexpr int TCG_MAX_OP_ARGS = 16;
struct TCGTargetOpDef {
    TCGOpcode op;
    const char *args_ct_str[TCG_MAX_OP_ARGS];
};

struct TCGOpDef {
    const char *name;
    uint8_t nb_oargs, nb_iargs, nb_cargs, nb_args;
    uint8_t flags;
    TCGArgConstraint *args_ct;
    // The order in which the allocator serves the arguments.
    int *sorted_args;
};

extern TCGOpDef tcg_op_defs[NB_OPS];

// Liveness results in an op's life: sync bits of outputs 0 and 1, then one
// dead bit per argument.
using TCGLifeData = uint16_t;
inline constexpr unsigned SYNC_ARG = 1;
inline constexpr unsigned DEAD_ARG = 4;
static inline bool IS_DEAD_ARG(TCGLifeData life, unsigned n)
{
    return (life & (DEAD_ARG << n)) != 0;
}
static inline bool NEED_SYNC_ARG(TCGLifeData life, unsigned n)
{
    return (life & (SYNC_ARG << n)) != 0;
}

struct TCGOp {
    TCGOpcode opc;
    // call: number of inputs; vector op: length code (0 = 64 bits).
    unsigned param1 : 4;
    // call: number of outputs; vector op: element size code (0 = 8 bits).
    unsigned param2 : 4;
    TCGLifeData life;
    TCGOp *next;
    TCGOp *prev;
    TCGArg args[MAX_OPC_PARAM];
};

// A doubly linked op list; an empty list is all null, so a byte copy of a
// context with an empty list is a valid empty list.
struct TCGOpList {
    TCGOp *first;
    TCGOp *last;
};

#define TCGOP_CALLI(op) ((op)->param1)
#define TCGOP_CALLO(op) ((op)->param2)
#define TCGOP_VECL(op) ((op)->param1)
#define TCGOP_VECE(op) ((op)->param2)

#define TCG_FOREACH_OP(op, s) for (TCGOp *op = (s)->op_list.first; op; op = op->next)
// Walks the ops while the body may remove the current one.
#define TCG_FOREACH_OP_SAFE(op, s, next_op) \
    for (TCGOp *op = (s)->op_list.first, *next_op = op ? op->next : nullptr; op; \
         op = next_op, next_op = op ? op->next : nullptr)

// ---------------------------------------------------------------------------
// Helper table.

enum HelperCallFlag : uint32_t {
    // The helper neither reads nor writes translator globals.
    HELPER_NO_GLOBALS = 0x10,
    // It may read them but never writes them.
    HELPER_NO_WRITE_GLOBALS = 0x20,
    // The call may be dropped when its result is unused.
    HELPER_NO_SIDE_EFFECTS = 0x40,
};

// One helper that generated code may call.  Size mask: two bits per value
// (0 = result, n = argument n): bit 2n = 64-bit, bit 2n+1 = signed.
struct HelperInfo {
    void *func;
    const char *name;
    uint32_t flags;
    uint32_t sizemask;
};

// A subsystem's rows of the helper table, queued at load time by
// TCG_HELPER_TABLE and entered into the table by tcg_context_init.
struct HelperTableSection {
    std::span<const HelperInfo> rows;
    HelperTableSection *next;
};
void tcg_helper_section_add(HelperTableSection *section);

#define TCG_HELPER_TABLE_GLUE_(a, b) a##b
#define TCG_HELPER_TABLE_GLUE(a, b) TCG_HELPER_TABLE_GLUE_(a, b)
// Registers a static array of HelperInfo rows; place at namespace scope.
#define TCG_HELPER_TABLE(rows_array)                                              \
    static HelperTableSection TCG_HELPER_TABLE_GLUE(helper_section_, __LINE__){   \
        std::span<const HelperInfo>(rows_array), nullptr};                         \
    [[gnu::constructor]] static void TCG_HELPER_TABLE_GLUE(helper_section_add_, __LINE__)() \
    {                                                                             \
        tcg_helper_section_add(&TCG_HELPER_TABLE_GLUE(helper_section_, __LINE__)); \
    }

// ---------------------------------------------------------------------------
// The context.

struct TCGContext {
    // Per-translation arena.
    uint8_t *arena_next;
    uint8_t *arena_end;
    TCGArenaChunk *arena_chunks;   // normal chunks, kept across translations
    TCGArenaChunk *arena_current;  // null after a reset
    TCGArenaChunk *arena_large;    // oversize chunks, freed at each reset

    int32_t nb_labels;
    int32_t nb_globals;  // the first nb_globals slots of temps
    int32_t nb_temps;
    int32_t nb_indirect_globals;

    uint8_t *code_start;
    uint16_t *tb_jump_reset_offsets;    // the block's two jump-reset offsets
    uintptr_t *tb_jump_insn_offsets;    // the block's two jump displacements
    uintptr_t *tb_jump_target_addrs;    // indirect jump targets; null here
    // Per jump slot: the label whose conditional branch was emitted as the
    // slot's patchable jump, and that branch's displacement offset; null
    // when none.
    TCGLabel *chain_branch_labels[2];
    uintptr_t chain_branch_offsets[2];

    TCGRegSet reserved_regs;
    uint32_t block_cflags;
    intptr_t frame_next;
    intptr_t frame_start;
    intptr_t frame_end;
    TCGTemp *frame_temp;

    uint8_t *code_cursor;
    int32_t allocated_temp_count;
    // Bit n: a goto_tb for jump slot n was emitted in this block.
    int32_t goto_tb_issue_mask;

    uint8_t *code_gen_prologue;
    uint8_t *code_gen_epilogue;   // returns 0
    uint8_t *code_gen_buffer;     // usable part of this thread's region
    size_t code_gen_buffer_size;
    uint8_t *code_gen_ptr;
    uint8_t *code_gen_data;       // constants after the block's code, or null
    uint8_t *code_gen_highwater;  // region end minus CODE_HIGHWATER_MARGIN

    CPUState *cpu;  // vCPU being translated, null otherwise

    TCGSlowPath *slow_paths;
    TCGSseFpStub *sse_fp_stubs;
    ConstPoolEntry *const_pool;

    // Free slots per (base type, local): index = base type, +5 for local.
    uint64_t free_temp_sets[2 * TCG_TYPE_COUNT][TCG_MAX_TEMPS / 64];
    TCGTemp temps[TCG_MAX_TEMPS];

    TCGOpList op_list;
    TCGOpList free_op_list;

    // The temp held by each host register; fixed-register globals are not
    // entered.
    TCGTemp *reg_to_temp[TCG_TARGET_NB_REGS];

    // Host-code offset of the end of each guest instruction.
    uint16_t insn_end_offsets[TCG_MAX_INSNS];
    uint32_t insn_start_words[TCG_MAX_INSNS][TARGET_INSN_START_WORDS];
};

// Each thread's context is a byte copy of tcg_init_ctx.
static_assert(std::is_trivially_copyable_v<TCGContext>);
static_assert(std::is_trivially_copyable_v<TCGTemp>);

extern TCGContext tcg_init_ctx;
extern thread_local TCGContext *tcg_ctx;
// The "env" global: the vCPU's architectural state, in a fixed register.
extern TCGHandlePtr cpu_env;
// Registered per-thread contexts (max_cpus entries).  Read the count first;
// an entry claimed by a thread that is still registering may be null.
extern std::atomic<TCGContext *> *tcg_ctxs;
extern std::atomic<unsigned> n_tcg_ctxs;
// Allocation order with the callee-saved registers reversed first: serves
// the bases of indirect globals.
extern TCGReg indirect_reg_alloc_order[TCG_TARGET_NB_REGS];

// ---------------------------------------------------------------------------
// Contexts and temps.

void tcg_context_init(TCGContext *s);
void tcg_register_thread();
void tcg_start_block(TCGContext *s);

void *tcg_arena_alloc(TCGContext *s, size_t size);

TCGTemp *tcg_global_reg_new(TCGContext *s, TCGType type, TCGReg reg, const char *name);
void tcg_set_frame(TCGContext *s, TCGReg reg, intptr_t start, intptr_t size);
TCGTemp *tcg_global_mem_new(TCGType type, TCGTemp *base, intptr_t offset, const char *name);

TCGTemp *tcg_temp_new_internal(TCGType type, bool temp_local);
void tcg_temp_free_internal(TCGTemp *ts);

void tcg_clear_temp_count();
// 1 when temps leaked since the last clear (the count is then cleared).
int tcg_check_temp_count();

TCGLabel *gen_new_label();

// The helper's name, or null when the table is not built or does not hold
// the address.
const char *tcg_helper_name(TCGContext *s, const void *func);

static inline size_t temp_idx(const TCGTemp *ts)
{
    ptrdiff_t n = ts - tcg_ctx->temps;
    assert(n >= 0 && n < tcg_ctx->nb_temps);
    return size_t(n);
}

static inline TCGTemp *tcg_offset_temp(uintptr_t o)
{
    TCGTemp *ts = reinterpret_cast<TCGTemp *>(reinterpret_cast<char *>(tcg_ctx) + o);
    assert(offsetof(TCGContext, temps) + temp_idx(ts) * sizeof(TCGTemp) == o);
    return ts;
}

static inline TCGTemp *tcg_handle_to_temp(TCGHandleI32 h) { return tcg_offset_temp(h.off); }
static inline TCGTemp *tcg_handle_to_temp(TCGHandleI64 h) { return tcg_offset_temp(h.off); }
static inline TCGTemp *tcg_handle_to_temp(TCGHandlePtr h) { return tcg_offset_temp(h.off); }
static inline TCGTemp *tcg_handle_to_temp(TCGHandleVec h) { return tcg_offset_temp(h.off); }

// tcg_temp_to_handle<TCGHandleI32>(ts) and so on.
template <class Handle>
static inline Handle tcg_temp_to_handle(TCGTemp *ts)
{
    (void)temp_idx(ts);
    return Handle{uintptr_t(reinterpret_cast<char *>(ts) - reinterpret_cast<char *>(tcg_ctx))};
}

static inline TCGArg temp_arg(TCGTemp *ts)
{
    return reinterpret_cast<TCGArg>(ts);
}
static inline TCGTemp *arg_temp(TCGArg a)
{
    return reinterpret_cast<TCGTemp *>(a);
}
template <class Handle>
static inline TCGArg tcg_handle_arg(Handle h)
{
    return temp_arg(tcg_handle_to_temp(h));
}
static inline TCGArg label_arg(TCGLabel *l)
{
    return reinterpret_cast<TCGArg>(l);
}
static inline TCGLabel *arg_label(TCGArg a)
{
    return reinterpret_cast<TCGLabel *>(a);
}

// Globals: created on the current context before any normal or local temp.
static inline TCGHandleI32 tcg_global_mem_new_i32(TCGHandlePtr base, intptr_t offset, const char *name)
{
    return tcg_temp_to_handle<TCGHandleI32>(
        tcg_global_mem_new(TCG_TYPE_I32, tcg_handle_to_temp(base), offset, name));
}
static inline TCGHandleI64 tcg_global_mem_new_i64(TCGHandlePtr base, intptr_t offset, const char *name)
{
    return tcg_temp_to_handle<TCGHandleI64>(
        tcg_global_mem_new(TCG_TYPE_I64, tcg_handle_to_temp(base), offset, name));
}
static inline TCGHandlePtr tcg_global_mem_new_ptr(TCGHandlePtr base, intptr_t offset, const char *name)
{
    return tcg_temp_to_handle<TCGHandlePtr>(
        tcg_global_mem_new(TCG_TYPE_PTR, tcg_handle_to_temp(base), offset, name));
}

static inline TCGHandleI32 tcg_temp_new_internal_i32(bool temp_local)
{
    return tcg_temp_to_handle<TCGHandleI32>(tcg_temp_new_internal(TCG_TYPE_I32, temp_local));
}
static inline TCGHandleI64 tcg_temp_new_internal_i64(bool temp_local)
{
    return tcg_temp_to_handle<TCGHandleI64>(tcg_temp_new_internal(TCG_TYPE_I64, temp_local));
}
static inline TCGHandleI32 tcg_temp_new_i32() { return tcg_temp_new_internal_i32(false); }
static inline TCGHandleI32 tcg_temp_local_new_i32() { return tcg_temp_new_internal_i32(true); }
static inline TCGHandleI64 tcg_temp_new_i64() { return tcg_temp_new_internal_i64(false); }
static inline TCGHandleI64 tcg_temp_local_new_i64() { return tcg_temp_new_internal_i64(true); }
static inline TCGHandlePtr tcg_temp_new_ptr()
{
    return tcg_temp_to_handle<TCGHandlePtr>(tcg_temp_new_internal(TCG_TYPE_PTR, false));
}
// type: TCG_TYPE_V64, TCG_TYPE_V128 or TCG_TYPE_V256, which the host must
// support.
TCGHandleVec tcg_temp_new_vec(TCGType type);
TCGHandleVec tcg_temp_new_vec_matching(TCGHandleVec match);

static inline void tcg_temp_free_i32(TCGHandleI32 h) { tcg_temp_free_internal(tcg_handle_to_temp(h)); }
static inline void tcg_temp_free_i64(TCGHandleI64 h) { tcg_temp_free_internal(tcg_handle_to_temp(h)); }
static inline void tcg_temp_free_ptr(TCGHandlePtr h) { tcg_temp_free_internal(tcg_handle_to_temp(h)); }
static inline void tcg_temp_free_vec(TCGHandleVec h) { tcg_temp_free_internal(tcg_handle_to_temp(h)); }

// A new normal (local) temp loaded with the value; the caller frees it.
TCGHandleI32 tcg_const_i32(int32_t val);
TCGHandleI64 tcg_const_i64(int64_t val);
TCGHandleI32 tcg_const_local_i32(int32_t val);
TCGHandleI64 tcg_const_local_i64(int64_t val);

// ---------------------------------------------------------------------------
// The op list.

TCGOp *tcg_emit_op(TCGOpcode opc);
TCGOp *tcg_op_insert_before(TCGContext *s, TCGOp *old_op, TCGOpcode opc, int nargs);
TCGOp *tcg_op_insert_after(TCGContext *s, TCGOp *old_op, TCGOpcode opc, int nargs);
void tcg_op_remove(TCGContext *s, TCGOp *op);
bool tcg_op_supported(TCGOpcode op);
void tcg_parse_op_constraints(TCGContext *s);

// Appends a call of a helper of the helper table.  ret is null for a helper
// without result; a null entry of args is an empty input slot.
void tcg_gen_callN(void *func, TCGTemp *ret, int nargs, TCGTemp **args);

// Writes the op list to the log.
void tcg_log_ops(TCGContext *s);
// A global's name, else "tmp%d" / "loc%d" numbered from the first non-global.
char *tcg_temp_text(TCGContext *s, char *buf, int buf_size, TCGTemp *ts);

// Op-append primitives: the arguments are stored in order.
static inline TCGOp *tcg_gen_op1(TCGOpcode opc, TCGArg a1)
{
    TCGOp *op = tcg_emit_op(opc);
    op->args[0] = a1;
    return op;
}
static inline TCGOp *tcg_gen_op2(TCGOpcode opc, TCGArg a1, TCGArg a2)
{
    TCGOp *op = tcg_emit_op(opc);
    op->args[0] = a1;
    op->args[1] = a2;
    return op;
}
static inline TCGOp *tcg_gen_op3(TCGOpcode opc, TCGArg a1, TCGArg a2, TCGArg a3)
{
    TCGOp *op = tcg_emit_op(opc);
    op->args[0] = a1;
    op->args[1] = a2;
    op->args[2] = a3;
    return op;
}
static inline TCGOp *tcg_gen_op4(TCGOpcode opc, TCGArg a1, TCGArg a2, TCGArg a3, TCGArg a4)
{
    TCGOp *op = tcg_emit_op(opc);
    op->args[0] = a1;
    op->args[1] = a2;
    op->args[2] = a3;
    op->args[3] = a4;
    return op;
}
static inline TCGOp *tcg_gen_op5(TCGOpcode opc, TCGArg a1, TCGArg a2, TCGArg a3, TCGArg a4,
                                 TCGArg a5)
{
    TCGOp *op = tcg_emit_op(opc);
    op->args[0] = a1;
    op->args[1] = a2;
    op->args[2] = a3;
    op->args[3] = a4;
    op->args[4] = a5;
    return op;
}
static inline TCGOp *tcg_gen_op6(TCGOpcode opc, TCGArg a1, TCGArg a2, TCGArg a3, TCGArg a4,
                                 TCGArg a5, TCGArg a6)
{
    TCGOp *op = tcg_emit_op(opc);
    op->args[0] = a1;
    op->args[1] = a2;
    op->args[2] = a3;
    op->args[3] = a4;
    op->args[4] = a5;
    op->args[5] = a6;
    return op;
}

// Typed wrappers: handles become temp arguments, trailing TCGArg parameters
// stay constants.  No wrapper checks the opcode against the kinds.
#define TCG_TYPED_OP_WRAPPERS(sfx, H)                                                  \
    static inline void tcg_gen_op1_##sfx(TCGOpcode opc, H a1)                          \
    {                                                                                  \
        tcg_gen_op1(opc, tcg_handle_arg(a1));                                          \
    }                                                                                  \
    static inline void tcg_gen_op2_##sfx(TCGOpcode opc, H a1, H a2)                    \
    {                                                                                  \
        tcg_gen_op2(opc, tcg_handle_arg(a1), tcg_handle_arg(a2));                      \
    }                                                                                  \
    static inline void tcg_gen_op3_##sfx(TCGOpcode opc, H a1, H a2, H a3)              \
    {                                                                                  \
        tcg_gen_op3(opc, tcg_handle_arg(a1), tcg_handle_arg(a2), tcg_handle_arg(a3));  \
    }                                                                                  \
    static inline void tcg_gen_op4_##sfx(TCGOpcode opc, H a1, H a2, H a3, H a4)        \
    {                                                                                  \
        tcg_gen_op4(opc, tcg_handle_arg(a1), tcg_handle_arg(a2), tcg_handle_arg(a3),   \
                    tcg_handle_arg(a4));                                               \
    }                                                                                  \
    static inline void tcg_gen_op5_##sfx(TCGOpcode opc, H a1, H a2, H a3, H a4, H a5)  \
    {                                                                                  \
        tcg_gen_op5(opc, tcg_handle_arg(a1), tcg_handle_arg(a2), tcg_handle_arg(a3),   \
                    tcg_handle_arg(a4), tcg_handle_arg(a5));                           \
    }                                                                                  \
    static inline void tcg_gen_op6_##sfx(TCGOpcode opc, H a1, H a2, H a3, H a4, H a5,  \
                                         H a6)                                         \
    {                                                                                  \
        tcg_gen_op6(opc, tcg_handle_arg(a1), tcg_handle_arg(a2), tcg_handle_arg(a3),   \
                    tcg_handle_arg(a4), tcg_handle_arg(a5), tcg_handle_arg(a6));       \
    }                                                                                  \
    static inline void tcg_gen_op1i_##sfx(TCGOpcode opc, H a1, TCGArg c1)              \
    {                                                                                  \
        tcg_gen_op2(opc, tcg_handle_arg(a1), c1);                                      \
    }                                                                                  \
    static inline void tcg_gen_op2i_##sfx(TCGOpcode opc, H a1, H a2, TCGArg c1)        \
    {                                                                                  \
        tcg_gen_op3(opc, tcg_handle_arg(a1), tcg_handle_arg(a2), c1);                  \
    }                                                                                  \
    static inline void tcg_gen_op3i_##sfx(TCGOpcode opc, H a1, H a2, H a3, TCGArg c1)  \
    {                                                                                  \
        tcg_gen_op4(opc, tcg_handle_arg(a1), tcg_handle_arg(a2), tcg_handle_arg(a3),   \
                    c1);                                                               \
    }                                                                                  \
    static inline void tcg_gen_op5i_##sfx(TCGOpcode opc, H a1, H a2, H a3, H a4, H a5, \
                                          TCGArg c1)                                   \
    {                                                                                  \
        tcg_gen_op6(opc, tcg_handle_arg(a1), tcg_handle_arg(a2), tcg_handle_arg(a3),   \
                    tcg_handle_arg(a4), tcg_handle_arg(a5), c1);                       \
    }                                                                                  \
    static inline void tcg_gen_op2ii_##sfx(TCGOpcode opc, H a1, H a2, TCGArg c1,       \
                                           TCGArg c2)                                  \
    {                                                                                  \
        tcg_gen_op4(opc, tcg_handle_arg(a1), tcg_handle_arg(a2), c1, c2);              \
    }                                                                                  \
    static inline void tcg_gen_op3ii_##sfx(TCGOpcode opc, H a1, H a2, H a3, TCGArg c1, \
                                           TCGArg c2)                                  \
    {                                                                                  \
        tcg_gen_op5(opc, tcg_handle_arg(a1), tcg_handle_arg(a2), tcg_handle_arg(a3),   \
                    c1, c2);                                                           \
    }
TCG_TYPED_OP_WRAPPERS(i32, TCGHandleI32)
TCG_TYPED_OP_WRAPPERS(i64, TCGHandleI64)
#undef TCG_TYPED_OP_WRAPPERS

// ---------------------------------------------------------------------------
// Code generation.

// Optimizes the op list in place (constant and copy propagation, folding).
void tcg_optimize(TCGContext *s);
// Turns each guest load followed, within its instruction and with nothing
// between that may change the soft TLB, by a store of the same size to the
// same address into a read-modify-write pair with one lookup.
void tcg_pair_read_modify_write(TCGContext *s);
// Annotates the op list with dying arguments and outputs to sync, and
// removes dead ops.
void tcg_liveness_analysis(TCGContext *s);
// Replaces indirect globals by temps with explicit loads and stores; true
// when anything changed.
bool tcg_lower_indirect_globals(TCGContext *s);

// Tests only: while set, tcg_gen_code leaves the op list unoptimized, so
// that the allocator and the backend can be compared with and without the
// optimizer.
extern bool tcg_skip_optimizer_for_testing;

// Host code of one block stays below this many bytes: its instruction end
// offsets and jump offsets are 16-bit, and 0xffff means "no jump".
inline constexpr size_t TCG_MAX_CODE_SIZE = 0xffff;
// tcg_gen_code's result for a block whose code would reach that size.
inline constexpr int TCG_GEN_CODE_TOO_LARGE = -2;

// Host code for the op list, at tb's code pointer (the context's
// code_gen_ptr): its size; -1 when the code passed the high-water mark or
// the slow paths or constants did not fit; TCG_GEN_CODE_TOO_LARGE when it
// reached TCG_MAX_CODE_SIZE bytes.
int tcg_gen_code(TCGContext *s, TranslationBlock *tb);

// Translation statistics of the monitor; none are collected.
void tcg_print_profile(FILE *f, int (*cpu_fprintf)(FILE *f, const char *fmt, ...));
void tcg_print_op_counts(FILE *f, int (*cpu_fprintf)(FILE *f, const char *fmt, ...));

// "%s:%d: tcg fatal error\n" on stderr, then abort.
#define tcg_abort()                                                      \
    do {                                                                 \
        fprintf(stderr, "%s:%d: tcg fatal error\n", __FILE__, __LINE__); \
        abort();                                                         \
    } while (0)

// ---------------------------------------------------------------------------
// Code buffer, relocations and regions.

// Patches the field now when the label is bound, else records it.
void tcg_add_reloc(TCGContext *s, void *field, int type, TCGLabel *l, intptr_t addend);
// Binds the label to a host address and patches its recorded fields.
void tcg_bind_label(TCGContext *s, TCGLabel *l, const void *addr);
// Splits tcg_init_ctx's buffer into regions; once, before the first
// translating thread registers.
void tcg_region_init();
// Under the region lock, gives a freshly registered context the next
// region; running out is an assertion (the region count covers max_cpus).
void tcg_region_initial_alloc(TCGContext *s);
void tcg_region_reset_all();
size_t tcg_code_size();
size_t tcg_code_capacity();
// Space for one block header in the context's region, or null when no
// region is left.
TranslationBlock *tcg_tb_alloc(TCGContext *s);
// Prologue and epilogue at the start of the context's buffer.
void tcg_prologue_init(TCGContext *s);

// ---------------------------------------------------------------------------
// Host backend contract (tcg/i386/).  The generic code calls exactly these.

// Feature probe and register sets; clears reserved_regs and adds the stack
// pointer.  Called once by tcg_context_init before constraints are parsed.
void tcg_host_init(TCGContext *s);
// The op's constraint strings, or null for an op without register
// arguments.
const TCGTargetOpDef *tcg_op_constraints(TCGOpcode op);
// Consumes one backend letter; returns the text after it, or null for an
// unknown letter.
const char *tcg_parse_constraint_letter(TCGArgConstraint *ct, const char *ct_str, TCGType type);
// Whether the constant may stay an immediate under the constraint.
bool tcg_target_const_match(int64_t val, TCGType type, const TCGArgConstraint *ct);

// One op whose arguments are registers or constants (const_args[i] != 0),
// outputs first, then inputs, then the op's constant arguments unchanged.
void tcg_out_op(TCGContext *s, TCGOpcode opc, const TCGArg *args, const int *const_args);
void tcg_out_vec_op(TCGContext *s, TCGOpcode opc, unsigned vecl, unsigned vece,
                    const TCGArg *args, const int *const_args);
// Whether the backend emits the vector op at this type and element size:
// 1 as one op, -1 only through tcg_expand_vec_op, 0 not at all.
int tcg_vec_op_support(TCGOpcode op, TCGType type, unsigned vece);
// Appends, through the vector op emitters, a sequence equal to the op for
// which tcg_vec_op_support answered -1.  The arguments after a0 are the
// op's own: shifts a1 and the count; mul a1, a2; cmp a1, a2, the condition.
void tcg_expand_vec_op(TCGOpcode op, TCGType type, unsigned vece, TCGArg a0, ...);
void tcg_out_mov(TCGContext *s, TCGType type, TCGReg ret, TCGReg arg);
void tcg_out_movi(TCGContext *s, TCGType type, TCGReg ret, int64_t arg);
void tcg_out_ld(TCGContext *s, TCGType type, TCGReg ret, TCGReg base, intptr_t offset);
void tcg_out_st(TCGContext *s, TCGType type, TCGReg arg, TCGReg base, intptr_t offset);
// Stores a constant straight to memory when one instruction can; false
// (nothing emitted) otherwise.
bool tcg_out_sti(TCGContext *s, TCGType type, TCGArg val, TCGReg base, intptr_t offset);
void tcg_out_call(TCGContext *s, const void *target);
// End-of-block placement of the guest-memory slow paths and of the
// constant pool; false when they passed the high-water mark.
bool tcg_out_slow_paths(TCGContext *s);
// The out-of-line stubs of the block's x86_sse_fp ops.
bool tcg_out_sse_fp_stubs(TCGContext *s);
bool tcg_out_const_pool(TCGContext *s);
void tcg_emit_prologue(TCGContext *s);

// Host CPU features, probed by tcg_host_init.
extern bool host_has_bmi1;
extern bool host_has_bmi2;
extern bool host_has_lzcnt;
extern bool host_has_popcnt;
extern bool host_has_movbe;
extern bool host_has_avx1;
extern bool host_has_avx2;

// Register data of the backend and its calling convention.
extern const char *const tcg_target_reg_names[TCG_TARGET_NB_REGS];
// The order in which free registers are tried.
extern const std::span<const TCGReg> tcg_target_reg_alloc_order;
// Registers per TCGType; filled by tcg_host_init.
extern TCGRegSet tcg_target_available_regs[TCG_TYPE_COUNT];
extern TCGRegSet tcg_target_call_clobber_regs;
// Integer argument registers of helper calls, in order.
extern const std::span<const TCGReg> tcg_target_call_iarg_regs;
extern const TCGReg tcg_target_call_oarg_reg;
// Offset from the stack pointer of the first stack argument at a call.
extern const intptr_t tcg_target_call_stack_offset;
// Bytes of the frame reserved for outgoing stack arguments.
extern const intptr_t tcg_target_static_call_args_size;
// The fixed register of "env" and the stack pointer.
extern const TCGReg tcg_target_env_reg;
extern const TCGReg tcg_target_stack_reg;
