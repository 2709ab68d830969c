// A test vCPU model for the CPU memory-glue tests: a CPU type whose debug
// page walk is a small table, whose attributes pick address space 1 when
// the secure bit is set, and whose watchpoint hooks can be steered.
#pragma once

#include "util/osdep.h"

#include <initializer_list>

#include "hw/core/cpu.h"
#include "migration/vmstate.h"

// The debug walk only (attributes unspecified).
#define TYPE_TEST_CPU "test-cpu"
// The walk with attributes: a secure page selects address space 1.
#define TYPE_TEST_CPU_ATTRS "test-cpu-attrs"
// Has a saved-state description of its CPU class.
#define TYPE_TEST_CPU_OWN_VMSD "test-cpu-own-vmsd"
// Has a saved-state description of its device class.
#define TYPE_TEST_CPU_DEV_VMSD "test-cpu-dev-vmsd"

struct TestPage {
    uint64_t vpage;
    hwaddr ppage;
    bool secure;
};

struct TestCPU {
    CPUState parent_obj;
    // Virtual pages not listed are unmapped.  Owned by the test.
    const TestPage *pages;
    size_t nr_pages;
    // debug_check_watchpoint refuses the hit.
    bool veto;
    int debug_check_calls;
    // adjust_watchpoint_address ANDs the address with this (0: unchanged).
    uint64_t adjust_mask;
};

#define TEST_CPU(obj) OBJECT_CHECK(TestCPU, (obj), TYPE_TEST_CPU)

// Calls of tcg_initialize over every test CPU class.
extern int test_cpu_tcg_initialize_calls;
extern const VMStateDescription test_cpu_class_vmsd;
extern const VMStateDescription test_cpu_device_vmsd;

// The test types are registered with the program's (once per process).
void test_cpu_types_init();

// A vCPU of the type, realized (adopted into "/machine/unattached"), with
// num_ases = roots.size() address spaces "cpu-as<i>" over the roots.
// The caller holds the big lock.
TestCPU *test_cpu_new(const char *type, std::initializer_list<MemoryRegion *> roots = {});
// Unrealizes and frees it; the caller holds the big lock.
void test_cpu_delete(TestCPU *cpu);
