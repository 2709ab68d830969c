// The x86 vCPU's saved state: a round trip of a CPU in the middle of its
// work, the subsections and their predicates, and the loads that are
// refused.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "exec/address-spaces.h"
#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "target/i386/cpu-object.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "target/i386/x86-fixture.h"

namespace {

// Saves x86 CPU state into a byte stream, loads it back, and checks the fields, the optional
// subsections and the error returns. The fixture keeps one machine for the whole suite, while each
// test makes its own CPUs through make(), which records them for deletion in TearDown(). Tests
// write straight into a CPU's env, call save() or a combined save and load, then inspect the bytes
// or the env of the loading CPU. Saving also writes to the CPU being saved, so some tests look at
// the source's env afterwards.
class X86CpuVmstateTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { machine_ = new X86Machine(1 << 20, "486"); }
    static void TearDownTestSuite()
    {
        delete machine_;
        machine_ = nullptr;
    }
    void TearDown() override
    {
        // Creating and deleting CPUs both happen with the iothread mutex held, so this mirrors
        // make().
        zyva_mutex_lock_iothread();
        // Deletion runs newest first, the reverse of creation, because CPU indexes are given out
        // in order.
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            x86_cpu_delete(*it);
        }
        zyva_mutex_unlock_iothread();
    }

    X86CPU *make(const char *model)
    {
        zyva_mutex_lock_iothread();
        // Creation errors go to error_abort, so the tests use the returned pointer without
        // checking it.
        X86CPU *cpu = x86_cpu_new(model, get_system_memory(), &error_abort);
        zyva_mutex_unlock_iothread();
        made_.push_back(cpu);
        return cpu;
    }

    static std::vector<uint8_t> save(X86CPU *cpu)
    {
        std::vector<uint8_t> bytes;
        // EXPECT is used because gtest's ASSERT macros need a function returning void. The save
        // runs the pre-save hook, which updates fields such as fpus_vmstate in the CPU's own env.
        EXPECT_EQ(vmstate_save_to_bytes(&vmstate_x86_cpu, cpu, &bytes), 0);
        return bytes;
    }

    static bool has_text(const std::vector<uint8_t> &bytes, const std::string &text)
    {
        // Subsection names stand in the stream as plain text, so a byte search finds them without
        // parsing the format.
        return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
    }

    // The frequency subsection as a PC machine writes it: marker 5, the
    // name with its length, version 1, the big-endian value.
    static void append_tsc_khz(std::vector<uint8_t> *bytes, int64_t khz)
    {
        // The name has 11 characters, so the whole subsection takes 1 + 1 + 11 + 4 + 8 = 25 bytes.
        const std::string name = "cpu/tsc_khz";
        bytes->push_back(5);
        bytes->push_back(uint8_t(name.size()));
        bytes->insert(bytes->end(), name.begin(), name.end());
        for (uint8_t b : {0, 0, 0, 1}) {
            bytes->push_back(b);
        }
        // The highest byte goes first: 733333 is 0xb3095, which gives five zero bytes and then 0b
        // 30 95.
        for (int shift = 56; shift >= 0; shift -= 8) {
            bytes->push_back(uint8_t(uint64_t(khz) >> shift));
        }
    }

    static X86Machine *machine_;
    std::vector<X86CPU *> made_;
};

X86Machine *X86CpuVmstateTest::machine_;

TEST_F(X86CpuVmstateTest, ARoundTripOfABusyCpu)
{
    X86CPU *src = make("pentium3");
    X86CPU *dst = make("pentium3");
    CPUX86State *e = &src->env;

    // Protected mode with paging, CPL 3 segments.
    cpu_x86_update_cr0(e, 0x80000011);
    // The values from here on are distinct and mostly non-zero, so a field that is dropped or
    // swapped shows up as a mismatch on the other CPU.
    e->cr[3] = 0x5000;
    e->cr[2] = 0xdead0000;
    // Both words are the upper half of a flat 32-bit descriptor. The access byte 0xfb is present,
    // DPL 3, readable code; 0xf3 is present, DPL 3, writable data.
    constexpr uint32_t code3 = 0x00cffb00;
    constexpr uint32_t data3 = 0x00cff300;
    // Selector 0x1b is GDT index 3 with RPL 3, and 0x23 is index 4 with RPL 3. CS alone gets a
    // non-zero base, so that its base can be checked after the load.
    x86_load_segment_cache(e, R_CS, 0x1b, 0x1000, 0xffffffff, code3);
    x86_load_segment_cache(e, R_SS, 0x23, 0, 0xffffffff, data3);
    x86_load_segment_cache(e, R_DS, 0x23, 0, 0xffffffff, data3);
    e->gdt = {0, 0x20000, 0x7f, 0};
    e->tr = {0x28, 0x30000, 0x67, 0x8b00};
    e->eip = 0x401234;
    e->regs[R_ESP] = 0x7ff0;
    e->eflags = 0x202;

    // x87 with TOP 5 and two valid registers, SSE values in all 32 bytes.
    e->fptop = 5;
    // The TOP field, bits 11 to 13, is zero here because TOP lives in fptop. The two are merged
    // only for the stream: 0x4021 | 5 << 11 is 0x6821.
    e->fpus = 0x4021;
    e->fpuc = 0x27f;
    // A tag of 0 means valid and 1 means empty.
    e->fptags[5] = 0;
    e->fptags[6] = 0;
    // This is the 80-bit encoding of 3.0: a significand of 1.5 and an exponent of 0x4000 - 0x3fff
    // = 1. The next register is filled through its MMX view instead.
    e->fpregs[5].d.significand = 0xc000000000000000ull;
    e->fpregs[5].d.sign_exponent = 0x4000;
    e->fpregs[6].mmx.q = 0x1122334455667788ull;
    // Flush-to-zero, denormals-are-zero and all six exception masks are set; the rounding field,
    // bits 13 and 14, is zero, which means round to nearest.
    e->mxcsr = 0x9fc0;
    for (int i = 0; i < 8; i++) {
        for (int q = 0; q < 4; q++) {
            // Each quadword repeats one byte, from 0x01 for register 0 up to 0x20 for the last
            // quadword of register 7, so no two are equal.
            e->xmm_regs[i].q[q] = 0x0101010101010101ull * uint64_t(i * 4 + q + 1);
        }
    }

    // DR0 as an execution breakpoint, armed.
    e->dr[0] = 0x401000;
    // Bit 0 enables breakpoint 0 and bit 10 is the bit that reads as one. Zero type and length
    // fields make it an execution breakpoint.
    cpu_x86_install_dr7(e, 0x401);
    ASSERT_NE(e->dr_points[0].bp, nullptr);
    // The base has type 6, write-back, and bit 11 of the mask marks the range valid. The mask
    // needs 36 bits, so a cut to 32 bits would be noticed.
    e->mtrr_var[2] = {0x80000006, 0xff0000800};
    e->mce_banks[5] = 0x1234;
    e->tsc = 0x123456789;

    // The target is a separate, freshly made CPU of the same model, so the values checked below
    // can't be leftovers of the source.
    ASSERT_EQ(vmstate_save_then_load(&vmstate_x86_cpu, src, dst), 0);
    CPUX86State *d = &dst->env;
    EXPECT_EQ(d->cr[0], 0x80000011u);
    EXPECT_EQ(d->cr[3], 0x5000u);
    EXPECT_EQ(d->cr[2], 0xdead0000u);
    EXPECT_EQ(d->segs[R_CS].base, 0x1000u);
    EXPECT_EQ(d->segs[R_CS].flags, code3);
    EXPECT_EQ(d->segs[R_SS].selector, 0x23u);
    EXPECT_EQ(d->hflags & X86_HFLAG_CPL, 3u); // from the DPL of SS
    // The whole hflags word has to match, not only the CPL bits checked above.
    EXPECT_EQ(d->hflags, e->hflags);
    EXPECT_EQ(d->tr.base, 0x30000u);
    EXPECT_EQ(d->gdt.limit, 0x7fu);
    EXPECT_EQ(d->eip, 0x401234u);
    EXPECT_EQ(d->regs[R_ESP], 0x7ff0u);
    EXPECT_EQ(d->fptop, 5u);
    EXPECT_EQ(d->fpus, 0x4021);
    EXPECT_EQ(d->fpuc, 0x27f);
    // The loaded stream field still has TOP merged in, while fpus and fptop have been split apart
    // again.
    EXPECT_EQ(d->fpus_vmstate, 0x4021 | (5 << 11));
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(d->fptags[i], (i == 5 || i == 6) ? 0 : 1) << i;
    }
    EXPECT_EQ(d->fpregs[5].d.significand, 0xc000000000000000ull);
    EXPECT_EQ(d->fpregs[5].d.sign_exponent, 0x4000);
    EXPECT_EQ(d->fpregs[6].mmx.q, 0x1122334455667788ull);
    EXPECT_EQ(d->mxcsr, 0x9fc0u);
    EXPECT_EQ(d->sse_float_status.rounding_mode, e->sse_float_status.rounding_mode);
    for (int i = 0; i < 8; i++) {
        for (int q = 0; q < 4; q++) {
            EXPECT_EQ(d->xmm_regs[i].q[q], e->xmm_regs[i].q[q]) << i << " " << q;
        }
    }
    EXPECT_EQ(d->dr[0], 0x401000u);
    EXPECT_EQ(d->dr[7], 0x401u);
    // The breakpoint is armed again on the loading CPU.
    ASSERT_NE(d->dr_points[0].bp, nullptr);
    EXPECT_EQ(d->dr_points[0].bp->pc, 0x401000u);
    EXPECT_EQ(d->mtrr_var[2].mask, 0xff0000800u);
    EXPECT_EQ(d->mce_banks[5], 0x1234u);
    EXPECT_EQ(d->tsc, 0x123456789u);
}

TEST_F(X86CpuVmstateTest, TheStatusWordCarriesTopAndTheTagsTheValidRegisters)
{
    X86CPU *cpu = make("486");
    CPUX86State *e = &cpu->env;
    e->fptop = 5;
    // The stale bits say TOP 7. The saved word must use fptop instead, giving 0x0001 | 0x2800 =
    // 0x2801.
    e->fpus = 0x3800 | 0x0001; // stale TOP bits in the in-memory word are replaced
    std::vector<uint8_t> bytes = save(cpu);
    EXPECT_EQ(e->fpus_vmstate, 0x0001 | (5 << 11));
    EXPECT_EQ(e->fptag_vmstate, 0); // all eight empty
    EXPECT_EQ(e->fpregs_format_vmstate, 0);
    // Loading back into the same CPU has to split 0x2801 again: bits 11 to 13 give TOP 5 and the
    // rest gives 0x0001.
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_x86_cpu, cpu, bytes), 0);
    EXPECT_EQ(e->fptop, 5u);
    EXPECT_EQ(e->fpus, 0x0001);
    for (uint8_t tag : e->fptags) {
        EXPECT_EQ(tag, 1);
    }
}

TEST_F(X86CpuVmstateTest, RealModeSegmentsAreSavedWithDplZero)
{
    X86CPU *cpu = make("486");
    CPUX86State *e = &cpu->env;
    // Real mode, but the caches kept a DPL of 3.
    e->segs[R_CS].flags |= 3 << X86_DESC_DPL_SHIFT;
    e->segs[R_SS].flags |= 3 << X86_DESC_DPL_SHIFT;
    // The bytes are not needed: the pre-save hook clears the DPL in the live segment caches, and
    // that is what the checks read.
    save(cpu);
    EXPECT_EQ(e->segs[R_CS].flags & X86_DESC_DPL_MASK, 0u);
    EXPECT_EQ(e->segs[R_SS].flags & X86_DESC_DPL_MASK, 0u);
}

TEST_F(X86CpuVmstateTest, SubsectionsExactlyWhenTheirPredicatesHold)
{
    X86CPU *cpu = make("pentium3");
    CPUX86State *e = &cpu->env;

    struct Case {
        const char *subsection; // null: none is written
        // Applied to a freshly reset CPU, just before it is saved.
        std::function<void(X86CPU *)> change;
    };
    // Some entries set a high array element, so a predicate that looks only at the first would
    // fail. The misc-enable entry writes 0 because the reset value is the one that is not saved.
    // The runtime and LMCE registers appear twice, without and with the CPU property their
    // subsection also depends on.
    const Case cases[] = {
        {nullptr, [](X86CPU *) {}},
        {"cpu/async_pf_msr", [](X86CPU *c) { c->env.async_pf_en_msr = 1; }},
        {"cpu/async_pv_eoi_msr", [](X86CPU *c) { c->env.pv_eoi_en_msr = 1; }},
        {"cpu/steal_time_msr", [](X86CPU *c) { c->env.steal_time_msr = 1; }},
        {"cpu/fpop_ip_dp", [](X86CPU *c) { c->env.fpdp = 0x1000; }},
        {"cpu/msr_tsc_adjust", [](X86CPU *c) { c->env.tsc_adjust = 5; }},
        {"cpu/msr_tscdeadline", [](X86CPU *c) { c->env.tsc_deadline = 5; }},
        {"cpu/msr_ia32_misc_enable", [](X86CPU *c) { c->env.msr_ia32_misc_enable = 0; }},
        {"cpu/msr_ia32_feature_control", [](X86CPU *c) { c->env.msr_ia32_feature_control = 1; }},
        {"cpu/msr_architectural_pmu", [](X86CPU *c) { c->env.msr_gp_evtsel[17] = 1; }},
        {"cpu/mpx", [](X86CPU *c) { c->env.bnd_regs[3].ub = 1; }},
        {"cpu/msr_hyperv_hypercall", [](X86CPU *c) { c->env.msr_hv_guest_os_id = 1; }},
        {"cpu/msr_hyperv_vapic", [](X86CPU *c) { c->env.msr_hv_vapic = 1; }},
        {"cpu/msr_hyperv_time", [](X86CPU *c) { c->env.msr_hv_tsc = 1; }},
        {"cpu/msr_hyperv_crash", [](X86CPU *c) { c->env.msr_hv_crash_params[4] = 1; }},
        // Without "hv-runtime" the runtime MSR is not saved.
        {nullptr, [](X86CPU *c) { c->env.msr_hv_runtime = 1; }},
        {"cpu/msr_hyperv_runtime",
         [](X86CPU *c) {
             c->env.msr_hv_runtime = 1;
             c->hv_runtime = true;
         }},
        {"cpu/msr_hyperv_synic", [](X86CPU *c) { c->env.msr_hv_synic_sint[15] = 1; }},
        {"cpu/msr_hyperv_stimer", [](X86CPU *c) { c->env.msr_hv_stimer_count[3] = 1; }},
        {"cpu/avx512", [](X86CPU *c) { c->env.xmm_regs[7].q[7] = 1; }},
        {"cpu/avx512", [](X86CPU *c) { c->env.opmask_regs[0] = 1; }},
        // Bytes 16 to 31 travel in the main record.
        {nullptr, [](X86CPU *c) { c->env.xmm_regs[7].q[3] = 1; }},
        {"cpu/xss", [](X86CPU *c) { c->env.xss = 1; }},
        // Not a PC machine: the frequency stays out, and nothing aborts.
        {nullptr, [](X86CPU *c) { c->env.tsc_khz = 733333; }},
        {"cpu/msr_smi_count", [](X86CPU *c) { c->env.msr_smi_count = 1; }},
        {"cpu/spec_ctrl", [](X86CPU *c) { c->env.spec_ctrl = 1; }},
        {nullptr, [](X86CPU *c) { c->env.mcg_ext_ctl = 1; }},
        {"cpu/mcg_ext_ctl",
         [](X86CPU *c) {
             c->env.mcg_ext_ctl = 1;
             c->lmce = true;
         }},
        {"cpu/intel_pt", [](X86CPU *c) { c->env.msr_rtit_addrs[7] = 1; }},
    };
    for (const Case &c : cases) {
        // All cases share one CPU, so each starts from a reset and from the fields cleared by hand
        // below; otherwise an earlier case's subsection would appear again.
        cpu_reset(CPU(cpu));
        // What reset leaves alone.
        e->xss = 0;
        e->tsc_khz = 0;
        e->mcg_ext_ctl = 0;
        cpu->hv_runtime = false;
        cpu->lmce = false;
        c.change(cpu);
        std::vector<uint8_t> bytes = save(cpu);
        std::string label = c.subsection ? c.subsection : "(none)";
        if (c.subsection) {
            EXPECT_TRUE(has_text(bytes, c.subsection)) << label;
        }
        // No other subsection is written.
        size_t count = 0;
        for (auto it = bytes.begin(); (it = std::search(it, bytes.end(), std::begin("cpu/"),
                                                        std::end("cpu/") - 1)) != bytes.end();
             ++it) {
            count++;
        }
        // A count of one, together with the name found above, proves that exactly the expected
        // subsection was written.
        EXPECT_EQ(count, c.subsection ? 1u : 0u) << label;
        // And the stream loads back.
        EXPECT_EQ(vmstate_load_from_bytes(&vmstate_x86_cpu, cpu, bytes), 0) << label;
    }
}

TEST_F(X86CpuVmstateTest, RefusedLoads)
{
    X86CPU *src = make("pentium3");
    X86CPU *dst = make("pentium3");
    struct Case {
        const char *message;
        // Changes the source before saving, the stream, or the loader.
        std::function<void(std::vector<uint8_t> *)> change;
    };
    const Case cases[] = {
        {"Unsupported old non-softfloat CPU state",
         [](std::vector<uint8_t> *bytes) {
             // The pre-save hook always writes 0.  The word follows eight
             // 32-bit registers, EIP, EFLAGS, hflags and three 16-bit words,
             // big-endian.
             ASSERT_GE(bytes->size(), 52u);
             // Eight registers take 32 bytes, three more words 12 and three half-words 6, so the
             // word is at offset 50. These ASSERTs leave only the lambda; the load check still
             // runs.
             ASSERT_EQ((*bytes)[50], 0);
             ASSERT_EQ((*bytes)[51], 0);
             (*bytes)[51] = 1;
         }},
        {"Unsupported machine-check capability: 11 banks, at most 10",
         [&](std::vector<uint8_t> *bytes) {
             // The low byte of the capability is the bank count, 0x0b = 11. The stream was saved
             // before this change, so it has to be saved again.
             src->env.mcg_cap = 0x0100010b;
             *bytes = save(src);
         }},
        {"Mismatch between user-specified TSC frequency and migrated TSC frequency",
         [&](std::vector<uint8_t> *bytes) {
             // Another host's stream carries its frequency; the loader's
             // user set another one.
             append_tsc_khz(bytes, 733333);
             // Setting both fields stands for a user's choice of 1000000 kHz, against 733333 in
             // the stream. The subsection is appended by hand because this machine does not write
             // it.
             dst->env.configured_tsc_khz = dst->env.tsc_khz = 1000000;
         }},
    };
    for (const Case &c : cases) {
        // Each case undoes what an earlier one may have left in the source or in the loader.
        cpu_reset(CPU(src));
        src->env.mcg_cap = 0;
        dst->env.configured_tsc_khz = dst->env.tsc_khz = 0;
        std::vector<uint8_t> bytes = save(src);
        c.change(&bytes);
        // Only the load is captured, so the log holds just its messages.
        testing::internal::CaptureStderr();
        int ret = vmstate_load_from_bytes(&vmstate_x86_cpu, dst, bytes);
        std::string log = testing::internal::GetCapturedStderr();
        // Both the code and the text are checked, so a load refused for another reason does not
        // pass.
        EXPECT_EQ(ret, -EINVAL) << c.message;
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
    // A frequency that matches the user's is accepted, and one without a
    // user setting is taken.
    std::vector<uint8_t> bytes = save(src);
    append_tsc_khz(&bytes, 733333);
    dst->env.configured_tsc_khz = dst->env.tsc_khz = 733333;
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_x86_cpu, dst, bytes), 0);
    // Zero means the user set no frequency. Clearing tsc_khz too ensures that the value checked
    // last came from the stream.
    dst->env.configured_tsc_khz = dst->env.tsc_khz = 0;
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_x86_cpu, dst, bytes), 0);
    EXPECT_EQ(dst->env.tsc_khz, 733333);
}

} // namespace
