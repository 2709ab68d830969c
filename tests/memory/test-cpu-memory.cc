// The CPU memory glue: instance set-up, realize and unrealize with the
// common saved state, the vCPU's address spaces, the -cpu model text, the
// debugger's access to guest virtual memory, the fatal CPU error and the
// guest page constants.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "accel/tcg/tb-cache.h"
#include "cpu-fixture.h"
#include "exec/address-spaces.h"
#include "exec/exec-all.h"
#include "exec/phys-dispatch.h"
#include "exec/target-page.h"
#include "physmem-fixture.h"
#include "soft-tlb-env.h"
#include "sysemu/tcg.h"
#include "util/error.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "util/oslib.h"

namespace {

// Owns the vCPUs that tests create through make_cpu and deletes them before the memory fixture
// below it is taken down, since their address spaces refer to regions of that fixture.
class CpuMemoryTest : public PhysTest {
protected:
    void SetUp() override
    {
        PhysTest::SetUp();
        test_cpu_types_init();
    }

    void TearDown() override
    {
        // Automatic indexes leave the CPU list from its end.
        for (auto it = cpus_.rbegin(); it != cpus_.rend(); ++it) {
            test_cpu_delete(*it);
        }
        PhysTest::TearDown();
    }

    // Creates a vCPU whose address space i has roots[i] as its root. The fixture deletes it in
    // TearDown, so a test must not delete it as well; one that does so calls test_cpu_new
    // directly.
    TestCPU *make_cpu(const char *type, std::initializer_list<MemoryRegion *> roots = {})
    {
        cpus_.push_back(test_cpu_new(type, roots));
        return cpus_.back();
    }

    std::vector<TestCPU *> cpus_;
};

// ---- Instance set-up, realize and unrealize ----

TEST_F(CpuMemoryTest, InstanceInitTakesTheSystemRegionAndTheThreadId)
{
    Object *sys = OBJECT(get_system_memory());
    // The count is compared as a difference, because other holders of the system region also have
    // references to it.
    uint32_t refs = sys->ref;

    // The object is created but not realized, which is why it has no index and no address spaces
    // yet. Both index fields must read -1 here, since 0 would be a valid vCPU index.
    Object *obj = object_new(TYPE_TEST_CPU);
    CPUState *cpu = CPU(obj);
    EXPECT_EQ(cpu->memory, get_system_memory());
    EXPECT_EQ(sys->ref, refs + 1);
    EXPECT_EQ(cpu->thread_id, zyva_get_thread_id());
    EXPECT_EQ(cpu->num_ases, 0);
    EXPECT_EQ(cpu->as, nullptr);
    EXPECT_EQ(cpu->cpu_index, -1);
    EXPECT_EQ(cpu->exception_index, -1);

    object_unref(obj);
    EXPECT_EQ(sys->ref, refs);
}

TEST_F(CpuMemoryTest, RealizeListsTheVcpuAndRegistersItsSavedState)
{
    // One row per vCPU type, saying which descriptions must be registered while it is realized. A
    // null description means that there is nothing to look for in that column.
    struct Case {
        const char *type;
        // vmstate_cpu_common registered
        bool common;
        const VMStateDescription *class_vmsd;
        const VMStateDescription *device_vmsd;
    };
    const Case cases[] = {
        {TYPE_TEST_CPU, true, nullptr, nullptr},
        {TYPE_TEST_CPU_OWN_VMSD, true, &test_cpu_class_vmsd, nullptr},
        // The device layer registers the device's own description instead.
        {TYPE_TEST_CPU_DEV_VMSD, false, nullptr, &test_cpu_device_vmsd},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // Created without make_cpu because the loop deletes it itself; the fixture would delete it
        // a second time.
        TestCPU *t = test_cpu_new(c.type);
        CPUState *cpu = CPU(t);
        // Saved now because removal resets cpu_index to -1, and the lookup after it needs the old
        // number.
        int index = cpu->cpu_index;
        ASSERT_GE(index, 0);
        EXPECT_EQ(cpu_by_index(index), cpu);

        EXPECT_EQ(vmstate_registration_count(&vmstate_cpu_common, cpu), c.common ? 1 : 0);
        if (c.common) {
            EXPECT_EQ(vmstate_registration_instance_id(&vmstate_cpu_common, cpu), index);
        }
        if (c.class_vmsd) {
            EXPECT_EQ(vmstate_registration_count(c.class_vmsd, cpu), 1);
            EXPECT_EQ(vmstate_registration_instance_id(c.class_vmsd, cpu), index);
        }
        if (c.device_vmsd) {
            EXPECT_EQ(vmstate_registration_count(c.device_vmsd, cpu), 1);
        }

        // The removal unrealizes it; the test's reference keeps it to look.
        object_ref(OBJECT(cpu));
        test_cpu_delete(t);
        EXPECT_NE(cpu_by_index(index), cpu);
        EXPECT_EQ(cpu->cpu_index, -1);
        // The three descriptions are checked whatever the type, so a registration that survives
        // unrealize is found even where the table expected none.
        EXPECT_EQ(vmstate_registration_count(&vmstate_cpu_common, cpu), 0);
        EXPECT_EQ(vmstate_registration_count(&test_cpu_class_vmsd, cpu), 0);
        EXPECT_EQ(vmstate_registration_count(&test_cpu_device_vmsd, cpu), 0);
        object_unref(OBJECT(cpu));
    }
}

TEST_F(CpuMemoryTest, TranslatorSetUpRunsOnceForEveryClass)
{
    // Every test class counts in the same place, so whichever test
    // realized first, the process-wide total is one.
    make_cpu(TYPE_TEST_CPU);
    make_cpu(TYPE_TEST_CPU_ATTRS);
    make_cpu(TYPE_TEST_CPU_OWN_VMSD);
    EXPECT_EQ(test_cpu_tcg_initialize_calls, 1);
}

TEST_F(CpuMemoryTest, CpuByIndexFindsTheFirstVcpuWithThatIndex)
{
    // Bare structures are enough here, as the list functions are given only an index to work with.
    // 1000 keeps clear of the low indexes handed out automatically. Both must leave the list
    // before they go out of scope.
    CPUState a;
    CPUState b;
    a.cpu_index = b.cpu_index = 1000;
    cpu_list_add(&a);
    cpu_list_add(&b);
    EXPECT_EQ(cpu_by_index(1000), &a);
    cpu_list_remove(&a);
    EXPECT_EQ(cpu_by_index(1000), &b);
    cpu_list_remove(&b);
    EXPECT_EQ(cpu_by_index(1000), nullptr);
    EXPECT_EQ(cpu_by_index(-1), nullptr);
}

// ---- Address spaces ----

TEST_F(CpuMemoryTest, AddressSpacesAreNamedAfterPrefixAndIndexAndFollowTheMap)
{
    MemoryRegion *r0 = make_container("cpu-as-root0", UINT64_MAX);
    MemoryRegion *r1 = make_container("cpu-as-root1", UINT64_MAX);
    CPUState *cpu = CPU(make_cpu(TYPE_TEST_CPU, {r0, r1}));
    // With index 3, for example, the two names are "cpu-as0-3" and "cpu-as1-3".
    std::string suffix = "-" + std::to_string(cpu->cpu_index);

    AddressSpace *as0 = cpu_get_address_space(cpu, 0);
    AddressSpace *as1 = cpu_get_address_space(cpu, 1);
    ASSERT_NE(as0, nullptr);
    ASSERT_NE(as1, nullptr);
    EXPECT_EQ(std::string(as0->name), "cpu-as0" + suffix);
    EXPECT_EQ(std::string(as1->name), "cpu-as1" + suffix);
    EXPECT_EQ(as0->root, r0);
    EXPECT_EQ(as1->root, r1);
    EXPECT_EQ(cpu->as, as0);
    EXPECT_EQ(cpu->cpu_ases[1].cpu, cpu);
    // The getter answers null for an index outside the range on either side, whereas
    // cpu_address_space_init asserts on one that is too high.
    EXPECT_EQ(cpu_get_address_space(cpu, 2), nullptr);
    EXPECT_EQ(cpu_get_address_space(cpu, -1), nullptr);

    for (int i = 0; i < 2; i++) {
        AddressSpace *as = cpu->cpu_ases[i].as;
        // The vCPU caches the dispatch of the current flat view, so the cached pointer has to
        // equal the one found through the address space.
        EXPECT_EQ(cpu->cpu_ases[i].memory_dispatch.load(), address_space_to_flatview(as)->dispatch);
    }
    PhysDispatch *before = cpu->cpu_ases[0].memory_dispatch.load();
    // Mapping the RAM rebuilds the flat view. The vCPU has to pick up the new dispatch, because
    // the old view is freed after a grace period and a cached pointer into it would then dangle.
    memory_region_add_subregion(r0, 0x10000, make_ram("cpu-as-ram", 0x1000));
    PhysDispatch *after = cpu->cpu_ases[0].memory_dispatch.load();
    EXPECT_NE(after, before);
    EXPECT_EQ(after, address_space_to_flatview(as0)->dispatch);
}

TEST_F(CpuMemoryTest, AddressSpaceInitAssertsARootAndAnIndexInRange)
{
    MemoryRegion *r0 = make_container("cpu-as-assert-root", UINT64_MAX);
    CPUState *cpu = CPU(make_cpu(TYPE_TEST_CPU, {r0}));
    // The death statement runs in a child process, so the vCPU here stays as it was for the second
    // check. The pattern is the text of the failed assertion, with its parentheses escaped.
    EXPECT_DEATH(cpu_address_space_init(cpu, 0, "cpu-as-x", nullptr), "\\(mr\\)");
    // One root gives num_ases 1, so 1 is the first index out of range.
    EXPECT_DEATH(cpu_address_space_init(cpu, 1, "cpu-as-x", r0), "\\(asidx < cpu->num_ases\\)");
}

TEST_F(CpuMemoryTest, WithoutTheTranslatorNoDispatchIsFollowed)
{
    MemoryRegion *r0 = make_container("cpu-notcg-root", UINT64_MAX);
    // The flag must be off while the vCPU is being made, since that is when its address spaces are
    // set up. It goes back on at once so that other tests do not inherit the change.
    tcg_allowed.store(false);
    CPUState *cpu = CPU(make_cpu(TYPE_TEST_CPU, {r0}));
    tcg_allowed.store(true);

    EXPECT_EQ(cpu->as, cpu->cpu_ases[0].as);
    EXPECT_EQ(cpu->cpu_ases[0].memory_dispatch.load(), nullptr);
    // A null address space in the listener shows that it was not registered, so later map changes
    // do not reach this vCPU.
    EXPECT_EQ(cpu->cpu_ases[0].tcg_as_listener.address_space, nullptr);
}

TEST_F(CpuMemoryTest, AttributesSelectAnAddressSpaceOnlyThroughTheClass)
{
    const MemTxAttrs secure{.unspecified = 0, .secure = 1, .other = 0};
    CPUState bare;
    // This CPUState was not made by object_new, so no class operation is there to choose an index
    // and the answer falls back to 0.
    EXPECT_EQ(cpu_asidx_from_attrs(&bare, secure), 0);

    CPUState *cpu = CPU(make_cpu(TYPE_TEST_CPU));
    EXPECT_EQ(cpu_asidx_from_attrs(cpu, secure), 1);
    EXPECT_EQ(cpu_asidx_from_attrs(cpu, MEMTXATTRS_UNSPECIFIED), 0);
}

// ---- Debugger access to guest virtual memory ----

// Address space 0: RAM of two pages at 0x10000 and a ROM page at 0x20000;
// address space 1: one page of other RAM at 0x10000.
class CpuDebugAccessTest : public CpuMemoryTest {
protected:
    void SetUp() override
    {
        CpuMemoryTest::SetUp();
        root0_ = make_container("dbg-root0", UINT64_MAX);
        root1_ = make_container("dbg-root1", UINT64_MAX);
        ram0_ = make_ram("dbg-ram0", 0x2000);
        rom_ = make_rom("dbg-rom", 0x1000);
        ram1_ = make_ram("dbg-ram1", 0x1000);
        memory_region_add_subregion(root0_, 0x10000, ram0_);
        memory_region_add_subregion(root0_, 0x20000, rom_);
        memory_region_add_subregion(root1_, 0x10000, ram1_);
        // Offset 0 holds 1, offset 1 holds 8 and offset 2 holds 15. As 7 is odd, the values differ
        // within a run of 256 bytes and then repeat, so offset 0x100 holds 1 again.
        for (int i = 0; i < 0x2000; i++) {
            ram_bytes(ram0_)[i] = uint8_t(i * 7 + 1);
        }
        // A constant fill tells this RAM from the pattern in the other, although both are mapped
        // at physical 0x10000.
        memset(ram_bytes(ram1_), 0xc3, 0x1000);
        memset(ram_bytes(rom_), 0, 0x1000);
    }

    // Makes a vCPU with both address spaces and hands it the page table below. The table is
    // static, so the pointer stored in the vCPU stays valid until the fixture deletes it.
    CPUState *make_debug_cpu(const char *type)
    {
        TestCPU *t = make_cpu(type, {root0_, root1_});
        t->pages = pages_;
        t->nr_pages = ARRAY_SIZE(pages_);
        return CPU(t);
    }

    // Each row gives a virtual page, its physical page and whether the page is secure. The first
    // two rows are adjacent virtually but swapped physically, so an access that translated only
    // its first page would continue in the wrong place.
    static constexpr TestPage pages_[] = {
        {0x400000, 0x11000, false}, // the second RAM page first
        {0x401000, 0x10000, false},
        {0x500000, 0x20000, false},
        {0x600000, 0x10000, true},
    };

    MemoryRegion *root0_ = nullptr;
    MemoryRegion *root1_ = nullptr;
    MemoryRegion *ram0_ = nullptr;
    MemoryRegion *rom_ = nullptr;
    MemoryRegion *ram1_ = nullptr;
};

TEST_F(CpuDebugAccessTest, ReadsFollowTheWalkPageByPage)
{
    CPUState *cpu = make_debug_cpu(TYPE_TEST_CPU);
    uint8_t buf[16];

    // Eight bytes remain before the page boundary at 0x401000, so the 16 bytes are split into 8
    // and 8, each with a translation of its own.
    ASSERT_EQ(cpu_memory_rw_debug(cpu, 0x400ff8, buf, sizeof(buf), false), 0);
    // Virtual 0x400ff8.. is physical 0x11ff8..; virtual 0x401000.. is
    // physical 0x10000...
    EXPECT_EQ(memcmp(buf, ram_bytes(ram0_) + 0x1ff8, 8), 0);
    EXPECT_EQ(memcmp(buf + 8, ram_bytes(ram0_), 8), 0);
}

TEST_F(CpuDebugAccessTest, AnUnmappedPageEndsTheAccessAfterTheEarlierOnes)
{
    CPUState *cpu = make_debug_cpu(TYPE_TEST_CPU);
    // Virtual 0x401ff8 is physical 0x10ff8. Were the write to run on physically instead of
    // stopping, it would land at 0x11000, which is offset 0x1000 of this RAM, so those bytes are
    // kept for comparison.
    uint8_t before[0x10];
    memcpy(before, ram_bytes(ram0_) + 0x1000, sizeof(before));

    uint8_t buf[16];
    for (int i = 0; i < 16; i++) {
        buf[i] = uint8_t(0xa0 + i);
    }
    // Virtual 0x402000 is not mapped.
    EXPECT_EQ(cpu_memory_rw_debug(cpu, 0x401ff8, buf, sizeof(buf), true), -1);
    // The result is -1 for the whole access, yet the 8 bytes on the mapped page were written: a
    // failure does not undo the earlier part.
    EXPECT_EQ(memcmp(ram_bytes(ram0_) + 0xff8, buf, 8), 0);
    EXPECT_EQ(memcmp(ram_bytes(ram0_) + 0x1000, before, sizeof(before)), 0);

    uint8_t out[16];
    // The filler shows which bytes of the buffer the failed read left alone.
    memset(out, 0xee, sizeof(out));
    EXPECT_EQ(cpu_memory_rw_debug(cpu, 0x401ff8, out, sizeof(out), false), -1);
    EXPECT_EQ(memcmp(out, buf, 8), 0);
    for (int i = 8; i < 16; i++) {
        EXPECT_EQ(out[i], 0xee) << i;
    }

    memset(out, 0xee, sizeof(out));
    EXPECT_EQ(cpu_memory_rw_debug(cpu, 0x700000, out, 4, false), -1);
    EXPECT_EQ(out[0], 0xee);
    // With a length of 0 there is no page to look up, so even an unmapped address succeeds.
    EXPECT_EQ(cpu_memory_rw_debug(cpu, 0x700000, out, 0, false), 0);
}

TEST_F(CpuDebugAccessTest, DebugWritesPatchRom)
{
    CPUState *cpu = make_debug_cpu(TYPE_TEST_CPU);
    const uint8_t patch[] = {'p', 'a', 't', 'c', 'h'};

    // A guest store leaves the ROM as it is.
    address_space_write(cpu->as, 0x20010, MEMTXATTRS_UNSPECIFIED, patch, sizeof(patch));
    // SetUp zeroed the ROM, so a 0 here means that the store had no effect.
    EXPECT_EQ(ram_bytes(rom_)[0x10], 0);

    // The debug access uses one buffer argument for both directions, so the constant patch is
    // copied into a writable array first.
    uint8_t buf[sizeof(patch)];
    memcpy(buf, patch, sizeof(buf));
    // Virtual 0x500010 is physical 0x20010, which is offset 0x10 of the ROM, the place the guest
    // store failed to change.
    ASSERT_EQ(cpu_memory_rw_debug(cpu, 0x500010, buf, sizeof(buf), true), 0);
    EXPECT_EQ(memcmp(ram_bytes(rom_) + 0x10, patch, sizeof(patch)), 0);
}

TEST_F(CpuDebugAccessTest, ThePageAttributesSelectTheAddressSpace)
{
    CPUState *cpu = make_debug_cpu(TYPE_TEST_CPU_ATTRS);
    uint8_t buf[4];

    // Virtual 0x600100 and, further down, 0x401100 both translate to physical 0x10100. Only the
    // secure mark on the first page sends it to address space 1, where the bytes are 0xc3.
    ASSERT_EQ(cpu_memory_rw_debug(cpu, 0x600100, buf, sizeof(buf), false), 0);
    EXPECT_EQ(memcmp(buf, ram_bytes(ram1_) + 0x100, sizeof(buf)), 0);
    ASSERT_EQ(cpu_memory_rw_debug(cpu, 0x401100, buf, sizeof(buf), false), 0);
    EXPECT_EQ(memcmp(buf, ram_bytes(ram0_) + 0x100, sizeof(buf)), 0);

    // Without the attributes operation the walk's page is looked up in
    // address space 0.
    CPUState *plain = make_debug_cpu(TYPE_TEST_CPU);
    // This class would also map secure attributes to index 1, as the attribute test above shows,
    // but its walk passes none on, so the read ends in address space 0.
    ASSERT_EQ(cpu_memory_rw_debug(plain, 0x600100, buf, sizeof(buf), false), 0);
    EXPECT_EQ(memcmp(buf, ram_bytes(ram0_) + 0x100, sizeof(buf)), 0);
}

TEST_F(CpuDebugAccessTest, APageInAnAddressSpaceTheVcpuLacksIsNotAccessed)
{
    // Only address space 0: the secure page selects one that is not there.
    TestCPU *t = make_cpu(TYPE_TEST_CPU_ATTRS, {root0_});
    t->pages = pages_;
    t->nr_pages = ARRAY_SIZE(pages_);
    uint8_t before[4];
    // These are the bytes at physical 0x10100 in address space 0, where the access would go if a
    // missing address space were replaced by the first one.
    memcpy(before, ram_bytes(ram0_) + 0x100, sizeof(before));
    uint8_t buf[4];
    memset(buf, 0xee, sizeof(buf));

    EXPECT_EQ(cpu_memory_rw_debug(CPU(t), 0x600100, buf, sizeof(buf), false), -1);
    EXPECT_EQ(buf[0], 0xee);
    // The buffer still holds 0xee while the RAM there starts with 1 and 8, so a stray write would
    // show in the comparison below.
    EXPECT_EQ(cpu_memory_rw_debug(CPU(t), 0x600100, buf, sizeof(buf), true), -1);
    EXPECT_EQ(memcmp(ram_bytes(ram0_) + 0x100, before, sizeof(before)), 0);
}

// ---- The common saved state ----

TEST_F(CpuMemoryTest, CommonSavedStateDescribesTheGenericFields)
{
    const VMStateDescription &d = vmstate_cpu_common;
    EXPECT_STREQ(d.name, "cpu_common");
    EXPECT_EQ(d.version_id, 1);
    EXPECT_EQ(d.minimum_version_id, 1);
    // Names are checked with ASSERT because the field list ends at a null name; if an entry were
    // missing, the checks after it would read past the end.
    ASSERT_STREQ(d.fields[0].name, "halted");
    EXPECT_EQ(d.fields[0].offset, offsetof(CPUState, halted));
    EXPECT_EQ(d.fields[0].size, 4u);
    EXPECT_EQ(d.fields[0].info, &vmstate_info_uint32);
    ASSERT_STREQ(d.fields[1].name, "interrupt_request");
    EXPECT_EQ(d.fields[1].offset, offsetof(CPUState, interrupt_request));
    EXPECT_EQ(d.fields[1].size, 4u);
    EXPECT_EQ(d.fields[1].info, &vmstate_info_uint32);
    EXPECT_EQ(d.fields[2].name, nullptr);

    struct SubsectionCase {
        const char *name;
        const char *field;
        size_t offset;
        const VMStateInfo *info;
    };
    const SubsectionCase subs[] = {
        {"cpu_common/exception_index", "exception_index", offsetof(CPUState, exception_index),
         &vmstate_info_int32},
        {"cpu_common/crash_occurred", "crash_occurred", offsetof(CPUState, crash_occurred),
         &vmstate_info_bool},
    };
    // The order of the subsections matters here, and also in the next test, which picks them by
    // position 0 and 1.
    for (size_t i = 0; i < ARRAY_SIZE(subs); i++) {
        const VMStateDescription *sub = d.subsections[i];
        ASSERT_NE(sub, nullptr) << i;
        EXPECT_STREQ(sub->name, subs[i].name);
        EXPECT_EQ(sub->version_id, 1) << subs[i].name;
        ASSERT_STREQ(sub->fields[0].name, subs[i].field);
        EXPECT_EQ(sub->fields[0].offset, subs[i].offset) << subs[i].name;
        EXPECT_EQ(sub->fields[0].info, subs[i].info) << subs[i].name;
        EXPECT_EQ(sub->fields[1].name, nullptr) << subs[i].name;
        EXPECT_NE(sub->needed, nullptr) << subs[i].name;
    }
    EXPECT_EQ(d.subsections[2], nullptr);
}

TEST_F(CpuMemoryTest, CommonSavedStateHooks)
{
    // The hooks are called directly on a CPUState on the stack. It needs an attached soft TLB with
    // one valid entry, so that the flush made by post_load has something to remove.
    CPUState cpu;
    auto env = soft_tlb_env_attach(&cpu);
    static uint8_t host[4096];
    CPUTLBEntry *e = soft_tlb_put_ram(env.get(), 0x5000, host);
    tcg_allowed.store(true);
    // pre_load has to reset the index because its subsection is left out when the index is -1.
    // Without the reset, a stale 5 would survive loading a state that does not mention it.
    cpu.exception_index = 5;
    EXPECT_EQ(vmstate_cpu_common.pre_load(&cpu), 0);
    EXPECT_EQ(cpu.exception_index, -1);

    cpu.interrupt_request = 0x83;
    EXPECT_EQ(vmstate_cpu_common.post_load(&cpu, 1), 0);
    // Loading clears bit 0 and keeps the rest: 0x83 is 1000 0011 in binary and becomes 1000 0010,
    // which is 0x82.
    EXPECT_EQ(cpu.interrupt_request, 0x82u);
    // Loading flushes the soft TLB.
    EXPECT_EQ(env->tlb.tlb_flush_count.load(), 1u);
    EXPECT_TRUE(soft_tlb_entry_invalid(e));
    tcg_allowed.store(false);
    cpu.env_ptr = nullptr;
    // And asks for a flush of translated code, as exclusive work on the
    // vCPU.  A flush ran since (the count moved on), so running it drops it.
    ASSERT_NE(cpu.queued_work_first.load(), nullptr);
    // fetch_add returns the old count, so adding 1 gives the new one. The queued request was made
    // under the old count, finds a different one when it runs and does nothing.
    uint32_t flushes = tb_ctx.tb_flush_count.fetch_add(1) + 1;
    // The work runs with the big lock held. The lock is taken only if this thread lacks it and
    // released only in that case, so the state the fixture set up is the same afterwards.
    bool locked = zyva_mutex_iothread_locked();
    if (!locked) {
        zyva_mutex_lock_iothread();
    }
    process_queued_cpu_work(&cpu);
    if (!locked) {
        zyva_mutex_unlock_iothread();
    }
    EXPECT_EQ(cpu.queued_work_first.load(), nullptr);
    // A flush that really ran would have moved the count on once more.
    EXPECT_EQ(tb_ctx.tb_flush_count.load(), flushes);

    const VMStateDescription *exc = vmstate_cpu_common.subsections[0];
    const VMStateDescription *crash = vmstate_cpu_common.subsections[1];
    struct Case {
        bool tcg;
        int32_t exception_index;
        bool crashed;
        bool exc_needed;
        bool crash_needed;
    };
    // The exception index is saved only when the translator is in use and the index is not -1: 3
    // counts in the first row but not in the third. The crash flag is saved whenever it is set,
    // whatever the translator does.
    const Case cases[] = {
        {true, 3, false, true, false},
        {true, -1, true, false, true},
        {false, 3, false, false, false},
    };
    for (const Case &c : cases) {
        tcg_allowed.store(c.tcg);
        cpu.exception_index = c.exception_index;
        cpu.crash_occurred = c.crashed;
        EXPECT_EQ(exc->needed(&cpu), c.exc_needed) << c.tcg << " " << c.exception_index;
        EXPECT_EQ(crash->needed(&cpu), c.crash_needed) << c.crashed;
    }
    // The last row switched the translator off, and the flag is shared by the whole program.
    tcg_allowed.store(true);
}

// ---- The -cpu model text ----

// Model classes under the resolving base type: the real one, which every
// test program links, or a stand-in where there is none.
const char *recorded_type;
// Kept apart from the text because a null feature pointer and an empty string would otherwise both
// be recorded as "".
bool recorded_has_features;
std::string recorded_features;

// Stands in for a class's feature parser. The feature text is copied since the buffer belongs to
// the caller, but the type name is kept as a pointer so that the test can compare its identity.
void record_features(const char *type_name, char *features, Error **errp)
{
    recorded_type = type_name;
    recorded_has_features = features != nullptr;
    recorded_features = features ? features : "";
}

// Turns a model such as "recmodel" into the type name by appending "-" and the base type, then
// looks that up. The temporary name is freed on return.
ObjectClass *model_class_by_name(const char *cpu_model)
{
    g_autofree char *name = g_strdup_printf("%s-" CPU_RESOLVING_TYPE, cpu_model);
    return object_class_by_name(name);
}

void model_base_class_init(ObjectClass *klass, void *data)
{
    CPU_CLASS(klass)->class_by_name = model_class_by_name;
}

void recording_model_class_init(ObjectClass *klass, void *data)
{
    CPU_CLASS(klass)->parse_features = record_features;
}

// The common parser, which a real base class replaces with its own.
void plain_model_class_init(ObjectClass *klass, void *data)
{
    CPU_CLASS(klass)->parse_features = cpu_common_parse_features;
}

const TypeRegistration model_base_type = {.name = CPU_RESOLVING_TYPE,
                                          .parent = TYPE_TEST_CPU,
                                          .abstract = true,
                                          .class_init = model_base_class_init};

// The names carry the suffix that model_class_by_name appends; without it the lookup would not
// find them.
const TypeRegistration model_types[] = {
    {.name = "recmodel-" CPU_RESOLVING_TYPE,
     .parent = CPU_RESOLVING_TYPE,
     .class_init = recording_model_class_init},
    {.name = "plainmodel-" CPU_RESOLVING_TYPE,
     .parent = CPU_RESOLVING_TYPE,
     .class_init = plain_model_class_init},
};

void register_model_types()
{
    // Types are registered for the whole process and more than one test needs them, so repeated
    // calls must not register them again.
    static std::once_flag once;
    std::call_once(once, [] {
        // The base goes in before the models that name it as their parent, and only if the program
        // does not already have one.
        if (!type_get_by_name(CPU_RESOLVING_TYPE)) {
            type_register_static(&model_base_type);
        }
        type_register_static_array(model_types, int(ARRAY_SIZE(model_types)));
    });
}

TEST_F(CpuMemoryTest, ModelTextNamesTheTypeAndCarriesItsFeatures)
{
    register_model_types();
    struct Case {
        const char *text;
        bool has_features;
        const char *features;
    };
    // Without a comma the parser hook gets null, while a trailing comma gives it an empty text.
    // The text is cut at the first comma only, so "a=1,b" arrives whole.
    const Case cases[] = {
        {"recmodel", false, ""},
        {"recmodel,a=1,b", true, "a=1,b"},
        {"recmodel,", true, ""},
    };
    for (const Case &c : cases) {
        // Cleared so that a hook that was not called cannot pass on the pointer left by the
        // previous row.
        recorded_type = nullptr;
        const char *type = parse_cpu_model(c.text);
        EXPECT_STREQ(type, "recmodel-" CPU_RESOLVING_TYPE) << c.text;
        // This compares pointers: the hook must have been given the very string that
        // parse_cpu_model returns.
        EXPECT_EQ(recorded_type, type) << c.text;
        EXPECT_EQ(recorded_has_features, c.has_features) << c.text;
        EXPECT_EQ(recorded_features, c.features) << c.text;
    }
    // The common parser takes a feature text once a program: in a child.
    EXPECT_EXIT(exit(strcmp(parse_cpu_model("plainmodel,level=7"),
                            "plainmodel-" CPU_RESOLVING_TYPE) == 0
                         ? 0
                         : 2),
                testing::ExitedWithCode(0), "");
}

TEST_F(CpuMemoryTest, UnknownModelOrBadFeatureEndsTheProgram)
{
    register_model_types();
    // The message quotes "nosuch" alone, so the features were already split off before the lookup.
    // Exit code 1 means an orderly exit and not an abort.
    EXPECT_EXIT(parse_cpu_model("nosuch,level=7"), testing::ExitedWithCode(1),
                "unable to find CPU model 'nosuch'");
    EXPECT_EXIT(parse_cpu_model(""), testing::ExitedWithCode(1), "unable to find CPU model ''");
    EXPECT_EXIT(parse_cpu_model("plainmodel,level"), testing::ExitedWithCode(1),
                "Expected key=value format, found level");
}

// ---- The fatal CPU error ----

TEST_F(CpuMemoryTest, CpuAbortPrintsTheMessageAndTheStateAndAborts)
{
    CPUState *cpu = CPU(make_cpu(TYPE_TEST_CPU));
    EXPECT_DEATH(cpu_abort(cpu, "boom %d", 42),
                 "zyva: fatal: boom 42\ntest-cpu state flags=0x60000\n");
}

TEST_F(CpuMemoryTest, CpuAbortAlsoWritesASeparateLogFile)
{
    CPUState *cpu = CPU(make_cpu(TYPE_TEST_CPU));
    std::string path = testing::TempDir() + "zyva-test-cpu-abort.log";
    // A file left by an earlier run could otherwise be taken for the child's output.
    remove(path.c_str());

    // The log file is set inside the death statement, so only the child process writes to it and
    // the parent's logging stays as it was.
    EXPECT_DEATH(
        {
            zyva_set_log_filename(path.c_str(), &error_abort);
            cpu_abort(cpu, "bad %s", "state");
        },
        "zyva: fatal: bad state\ntest-cpu state flags=0x60000\n");

    // The file is read after the child has aborted, so this also shows that the text was flushed
    // before the abort.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "zyva: fatal: bad state\ntest-cpu state flags=0x60000\n");
    remove(path.c_str());
}

// ---- Guest pages ----

TEST(TargetPageTest, PagesAreFourKibibytesAndWordsLittleEndian)
{
    EXPECT_EQ(target_page_size(), 4096u);
    EXPECT_EQ(target_page_bits(), 12);
    EXPECT_EQ(target_page_bits_min(), 12);
    EXPECT_EQ(size_t(1) << target_page_bits(), target_page_size());
    EXPECT_FALSE(target_words_bigendian());
    // Preferring 10 bits is accepted, but the page size is fixed here: after finalizing it is
    // still 1 << 12 = 4096 and not 1024.
    EXPECT_TRUE(target_page_bits_prefer(10));
    target_page_bits_finalize();
    EXPECT_EQ(target_page_size(), 4096u);
}

} // namespace
