// Reading guest memory as a vCPU sees it, for the monitor's commands
// (memsave, the memory dump, the instruction display): the page walk reads
// the control registers and mode flags that the vCPU's thread writes as the
// guest runs, so it runs on that thread; the bytes are copied here
// (accel/cpus-monitor.cc).
#pragma once

#include "util/osdep.h"

#include "exec/hwaddr.h"
#include "hw/core/cpu.h"

struct AddressSpace;

// Pages translated per trip to the vCPU's thread.
constexpr int VCPU_WALK_PAGES = 16;

// The translations of one request, kept between its reads: a run of
// guest-virtual pages from first as the vCPU's page walk mapped them,
// count pages (at most want) up to the first unmapped one.  A fresh one
// for every request: the guest may change its page tables in between.
struct VcpuPageWalk {
    uint64_t first = 0;
    int want = 0;
    int count = 0;
    hwaddr phys[VCPU_WALK_PAGES];
    AddressSpace *as[VCPU_WALK_PAGES];
};

// Runs func on the vCPU's thread and waits for it, with the big lock held
// (the caller's replay lock is given up meanwhile); here when no thread
// serves the vCPU, which then runs no guest code.
void run_on_vcpu_thread(CPUState *cpu, RunOnCpuFunc func, RunOnCpuData data);

// Reads len bytes from guest-virtual vaddr through the vCPU's page walk,
// which w caches; last is the last page the request may read (a bound on
// how far one trip translates ahead).  RAM and ROM are copied from their
// host memory, devices read through their callbacks.  False when a page
// of the range is not mapped: the bytes before it are read, the rest of
// buf is left as it was.  With the big lock held.
bool vcpu_read_virtual(CPUState *cpu, VcpuPageWalk *w, uint64_t vaddr, uint8_t *buf, int32_t len,
                       uint64_t last);
