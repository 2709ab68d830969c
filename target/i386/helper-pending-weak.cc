// TEMPORARY: weak fallbacks of the x86 run-time helpers whose definitions
// are still being written, so that the helper table links meanwhile.  Each
// real definition replaces its fallback without further ado; this file is
// deleted once all of them exist.
//
// A fallback that can raise raises #UD at the calling instruction; pdep
// and pext compute their result.  The SVM, SMM and MPX helpers are not
// here: their stand-ins live in standins/.
#include "util/osdep.h"

#include "exec/cpu-exec.h"
#include "target/i386/helper.h"

namespace {

// Turns a call to a fallback helper into a guest #UD. The helper hands down its own GETPC() value,
// and this function records the vector and clears the accompanying exception fields, so that the
// event reads as a fault with no error code and no software-interrupt origin. It then leaves
// through cpu_loop_exit_restore, which does not return, so the fields have to be filled in first.
// The two condition-code helpers and pdep and pext stay off this path and return a value. Being
// weak, a body here gives way at link time to an ordinary definition of the same function.
ZYVA_NORETURN void pending_raise_ud(CPUX86State *env, uintptr_t retaddr)
{
    CPUState *cs = x86_env_cpu(env);
    cs->exception_index = X86_EXCP_UD;
    env->error_code = 0;
    env->exception_is_int = 0;
    env->exception_next_eip = 0;
    cpu_loop_exit_restore(cs, retaddr);
}

} // namespace

// With no CPUX86State argument there is nothing to raise an exception through, so the result is a
// constant 0 whatever the operands are.
[[gnu::weak]] uint32_t helper_cc_compute_all(uint32_t, uint32_t, uint32_t, int32_t)
{
    return 0;
}

// Like helper_cc_compute_all, this has no CPU state to raise with and ignores its operands; a
// caller sees the carry as clear.
[[gnu::weak]] uint32_t helper_cc_compute_c(uint32_t, uint32_t, uint32_t, int32_t)
{
    return 0;
}

// The new flags and the mask are dropped: the raise happens before eflags or the lazy
// condition-code state is touched.
[[gnu::weak]] void helper_write_eflags(CPUX86State *env, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] uint32_t helper_read_eflags(CPUX86State *env)
{
    // GETPC() is evaluated here, in the function that translated code calls, and passed on; taken
    // inside pending_raise_ud it would name this helper instead of the translated code. No return
    // statement is needed after the call, because pending_raise_ud is declared as not returning.
    pending_raise_ud(env, GETPC());
}

// The divisor is not looked at, so even a division by 0 gives #UD here, where the definition in
// int-helper.cc gives #DE. AX keeps its value.
[[gnu::weak]] void helper_divb_AL(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_idivb_AL(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_divw_AX(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_idivw_AX(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_divl_EAX(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_idivl_EAX(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

// Raises whichever bit is asked about, since neither the argument nor CR4 is read.
[[gnu::weak]] void helper_cr4_testbit(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_aam(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_aad(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

// Neither AL, AH nor cc_src is changed, unlike in the real adjustment, which leaves the complete
// flags in cc_src.
[[gnu::weak]] void helper_aaa(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_aas(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_daa(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_das(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] uint32_t helper_lsl(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] uint32_t helper_lar(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_verr(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_verw(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_lldt(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_ltr(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

// No descriptor is read and no segment register changes, so the guest's #UD handler finds the old
// segment state.
[[gnu::weak]] void helper_load_seg(CPUX86State *env, int32_t, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_ljmp_protected(CPUX86State *env, int32_t, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_lcall_real(CPUX86State *env, int32_t, uint32_t, int32_t, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_lcall_protected(CPUX86State *env, int32_t, uint32_t, int32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_iret_real(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_iret_protected(CPUX86State *env, int32_t, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_lret_protected(CPUX86State *env, int32_t, int32_t)
{
    pending_raise_ud(env, GETPC());
}

// No value ever reaches the translated code: control goes back to the execution loop instead of to
// the caller.
[[gnu::weak]] uint32_t helper_read_crN(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_write_crN(CPUX86State *env, int32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_lmsw(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_clts(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_invlpg(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_set_dr(CPUX86State *env, int32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] uint32_t helper_get_dr(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_sysenter(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_sysexit(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

// The CPU is not halted; the guest takes the exception instead.
[[gnu::weak]] void helper_hlt(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_mwait(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_pause(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_monitor(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_debug(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_reset_rf(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

// The requested vector is discarded, so the guest sees #UD in place of the interrupt it asked for.
[[gnu::weak]] void helper_raise_interrupt(CPUX86State *env, int32_t, int32_t)
{
    pending_raise_ud(env, GETPC());
}

// As with helper_raise_interrupt, the exception number passed in is lost and #UD is delivered.
[[gnu::weak]] void helper_raise_exception(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_cli(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_sti(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_clac(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_stac(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_boundw(CPUX86State *env, uint32_t, int32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_boundl(CPUX86State *env, uint32_t, int32_t)
{
    pending_raise_ud(env, GETPC());
}

// OF is not tested, so a call raises even when there was no overflow.
[[gnu::weak]] void helper_into(CPUX86State *env, int32_t)
{
    pending_raise_ud(env, GETPC());
}

// Raises before guest memory is read or written, so neither the operand nor EDX:EAX changes.
[[gnu::weak]] void helper_cmpxchg8b_unlocked(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_cmpxchg8b(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_single_step(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_rechecking_single_step(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_cpuid(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_rdtsc(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_rdtscp(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_rdpmc(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_rdmsr(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_wrmsr(CPUX86State *env)
{
    pending_raise_ud(env, GETPC());
}

// The port number is ignored and no I/O permission is looked up; the outcome is #UD for any port.
[[gnu::weak]] void helper_check_iob(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_check_iow(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_check_iol(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_outb(CPUX86State *env, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_outw(CPUX86State *env, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_outl(CPUX86State *env, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

// No device is accessed, so a read with side effects on the device does not happen.
[[gnu::weak]] uint32_t helper_inb(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] uint32_t helper_inw(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] uint32_t helper_inl(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_bpt_io(CPUX86State *env, uint32_t, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] uint64_t helper_rdpkru(CPUX86State *env, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] void helper_wrpkru(CPUX86State *env, uint32_t, uint64_t)
{
    pending_raise_ud(env, GETPC());
}

// Scatters the low bits of a1 to the positions set in a2, lowest first. With a1 = 0b101 and a2 =
// 0b11010, the mask positions are 1, 3 and 4; they receive 1, 0 and 1, giving 0b10010. The version
// in int-helper.cc computes the same result with shift counts.
[[gnu::weak]] uint32_t helper_pdep(uint32_t a1, uint32_t a2)
{
    uint32_t result = 0;
    // One pass per set mask bit, so an empty mask returns 0 at once. With all 32 bits set, bit
    // reaches 1 << 31 in the last pass and then shifts out to 0, which is harmless because a2 is 0
    // by then.
    for (uint32_t bit = 1; a2 != 0; bit <<= 1) {
        // Unsigned negation wraps, so the AND isolates the lowest set bit: 0b11010 gives 0b00010.
        uint32_t low = a2 & -a2;
        if (a1 & bit) {
            result |= low;
        }
        // Clears the bit just handled, 0b11010 becoming 0b11000; this is what makes the loop end.
        a2 &= a2 - 1;
    }
    return result;
}

// The reverse of helper_pdep: gathers the bits of a1 selected by a2 into the low end of the
// result. With a1 = 0b10010 and a2 = 0b11010, positions 1, 3 and 4 hold 1, 0 and 1, giving 0b101.
[[gnu::weak]] uint32_t helper_pext(uint32_t a1, uint32_t a2)
{
    uint32_t result = 0;
    for (uint32_t bit = 1; a2 != 0; bit <<= 1) {
        uint32_t low = a2 & -a2;
        // The roles are swapped compared with helper_pdep: low picks the source bit and bit the
        // destination. Selected zeros still advance bit, which keeps later bits in place.
        if (a1 & low) {
            result |= bit;
        }
        a2 &= a2 - 1;
    }
    return result;
}

[[gnu::weak]] uint32_t helper_rclb(CPUX86State *env, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] uint32_t helper_rclw(CPUX86State *env, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] uint32_t helper_rcll(CPUX86State *env, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] uint32_t helper_rcrb(CPUX86State *env, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

[[gnu::weak]] uint32_t helper_rcrw(CPUX86State *env, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}

// CF and OF in cc_src stay as the translator left them, since nothing is rotated before the raise.
[[gnu::weak]] uint32_t helper_rcrl(CPUX86State *env, uint32_t, uint32_t)
{
    pending_raise_ud(env, GETPC());
}
