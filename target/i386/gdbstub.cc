// The x86 CPU's side of the debugger stub: its 41 registers in the
// numbering of "i386-32bit.xml", moved one at a time between the CPU state
// and the stub's little-endian byte buffer.
#include "util/osdep.h"

#include <cstring>

#include "sysemu/tcg.h"
#include "target/i386/cpu-debug.h"
#include "target/i386/cpu-object.h"
#include "target/i386/fpu-control.h"

namespace {

// The debugger's register numbers.
constexpr int GDB_EIP = 8;
constexpr int GDB_EFLAGS = 9;
constexpr int GDB_CS = 10; // cs, ss, ds, es, fs, gs
constexpr int GDB_ST0 = 16;
constexpr int GDB_FCTRL = 24;
constexpr int GDB_FSTAT = 25;
constexpr int GDB_FTAG = 26; // ftag, fiseg, fioff, foseg, fooff, fop: read as 0
constexpr int GDB_FOP = 31;
constexpr int GDB_XMM0 = 32;
constexpr int GDB_MXCSR = 40;

// The debugger's segment order, as state segment numbers.
constexpr int gdb_seg[6] = {R_CS, R_SS, R_DS, R_ES, R_FS, R_GS};

// The x87 stack registers are shown as zero: 10 bytes each.
constexpr int ST_BYTES = 10;

// The host is little-endian, as the guest.
int put32(uint8_t *buf, uint32_t v)
{
    memcpy(buf, &v, 4);
    return 4;
}

uint32_t get32(const uint8_t *buf)
{
    uint32_t v;
    memcpy(&v, buf, 4);
    return v;
}

uint32_t fstat_value(const CPUX86State *env)
{
    return (env->fpus & ~0x3800u) | ((env->fptop & 7) << 11);
}

// A selector written by the debugger: loaded as the CPU would in real and
// virtual-8086 mode, else from its descriptor (left alone when the
// descriptor cannot be read).
void write_segment(CPUX86State *env, int seg, uint32_t value)
{
    const uint32_t selector = value & 0xffff;
    if (selector == env->segs[seg].selector) {
        return;
    }
    if (!(env->cr[0] & X86_CR0_PE) || (env->eflags & X86_EFLAGS_VM)) {
        const uint32_t dpl = (env->eflags & X86_EFLAGS_VM) ? 3 : 0;
        const uint32_t flags = X86_DESC_P_MASK | X86_DESC_S_MASK | X86_DESC_W_MASK |
                               X86_DESC_A_MASK | (dpl << X86_DESC_DPL_SHIFT);
        x86_load_segment_cache(env, seg, selector, selector << 4, 0xffff, flags);
        return;
    }
    X86DebugDescriptor desc;
    if (!read_descriptor_debug(env, selector, &desc)) {
        return;
    }
    x86_load_segment_cache(env, seg, selector, desc.base, desc.limit, desc.flags);
}

} // namespace

int x86_cpu_gdb_read_register(CPUState *cs, uint8_t *buf, int reg)
{
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;

    if (reg >= 0 && reg < CPU_NB_REGS) {
        return put32(buf, env->regs[reg]);
    }
    if (reg == GDB_EIP) {
        return put32(buf, env->eip);
    }
    if (reg == GDB_EFLAGS) {
        return put32(buf, env->eflags);
    }
    if (reg >= GDB_CS && reg < GDB_CS + 6) {
        return put32(buf, env->segs[gdb_seg[reg - GDB_CS]].selector);
    }
    if (reg >= GDB_ST0 && reg < GDB_ST0 + 8) {
        memset(buf, 0, ST_BYTES);
        return ST_BYTES;
    }
    if (reg == GDB_FCTRL) {
        return put32(buf, env->fpuc);
    }
    if (reg == GDB_FSTAT) {
        return put32(buf, fstat_value(env));
    }
    if (reg >= GDB_FTAG && reg <= GDB_FOP) {
        return put32(buf, 0);
    }
    if (reg >= GDB_XMM0 && reg < GDB_XMM0 + 8) {
        const VectorRegister &x = env->xmm_regs[reg - GDB_XMM0];
        memcpy(buf, &x.q[0], 8);
        memcpy(buf + 8, &x.q[1], 8);
        return 16;
    }
    if (reg == GDB_MXCSR) {
        return put32(buf, env->mxcsr);
    }
    return 0;
}

int x86_cpu_gdb_write_register(CPUState *cs, uint8_t *buf, int reg)
{
    X86CPU *cpu = X86_CPU(cs);
    CPUX86State *env = &cpu->env;

    if (reg >= 0 && reg < CPU_NB_REGS) {
        env->regs[reg] = get32(buf);
        return 4;
    }
    if (reg == GDB_EIP) {
        env->eip = get32(buf);
        return 4;
    }
    if (reg == GDB_EFLAGS) {
        env->eflags = get32(buf);
        return 4;
    }
    if (reg >= GDB_CS && reg < GDB_CS + 6) {
        write_segment(env, gdb_seg[reg - GDB_CS], get32(buf));
        return 4;
    }
    if (reg >= GDB_ST0 && reg < GDB_ST0 + 8) {
        return ST_BYTES;
    }
    if (reg == GDB_FCTRL) {
        env->fpuc = uint16_t(get32(buf));
        if (tcg_enabled()) {
            cpu_x86_apply_fpu_control(env);
        }
        return 4;
    }
    if (reg == GDB_FSTAT) {
        const uint32_t v = get32(buf);
        env->fptop = (v >> 11) & 7;
        env->fpus = uint16_t(v & ~0x3800u);
        return 4;
    }
    if (reg >= GDB_FTAG && reg <= GDB_FOP) {
        return 4;
    }
    if (reg >= GDB_XMM0 && reg < GDB_XMM0 + 8) {
        VectorRegister &x = env->xmm_regs[reg - GDB_XMM0];
        memcpy(&x.q[0], buf, 8);
        memcpy(&x.q[1], buf + 8, 8);
        return 16;
    }
    if (reg == GDB_MXCSR) {
        env->mxcsr = get32(buf);
        if (tcg_enabled()) {
            cpu_x86_apply_mxcsr(env);
        }
        return 4;
    }
    return 0;
}
