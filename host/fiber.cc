// Fibers on mmap'd stacks with a user-space register switch.
#include "util/osdep.h"

#include "host/fiber.h"


#include <pthread.h>
#include <sys/mman.h>

#ifdef ZYVA_SANITIZE
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef ZYVA_TSAN
#include <sanitizer/tsan_interface.h>
#endif

extern "C" {
void zyva_fiber_swap(void **save_sp, void *new_sp);
void zyva_fiber_entry();
}

struct ZyvaFiber {
    // Stack pointer saved by the last switch away; read by the assembly, so
    // it stays the first field.
    void *sp;
    ZyvaFiberFunc *func;
    void *opaque;
    // The whole mapping (guard page included); null for a thread fiber.
    void *map;
    size_t map_size;
    // Usable stack, for the sanitizer's view of the switches.
    void *stack_base;
    size_t stack_size;
#ifdef ZYVA_SANITIZE
    // The sanitizer's fake stack of this fiber while it is switched away.
    void *fake_stack;
#endif
#ifdef ZYVA_TSAN
    // The thread sanitizer's own record of this fiber's context.
    void *tsan_fiber;
#endif
};

static_assert(offsetof(ZyvaFiber, sp) == 0, "the switch stores the stack pointer at offset 0");

namespace {

// Initial frame that zyva_fiber_swap pops on the first switch to a fiber;
// see fiber-switch-x86_64.S.
struct InitialFrame {
    uint32_t mxcsr;
    uint32_t unused;
    uint64_t r15, r14, r13, r12, rbx, rbp;
    uint64_t ret;
    // Where the stack pointer is when zyva_fiber_entry runs: 16-byte aligned.
    uint64_t pad[2];
};

static_assert(sizeof(InitialFrame) == 80);

// The SSE modes a new thread starts with: all exceptions masked, round to
// nearest.
constexpr uint32_t DEFAULT_MXCSR = 0x1f80;

void sanitizer_start_switch(ZyvaFiber *from, ZyvaFiber *to)
{
#ifdef ZYVA_SANITIZE
    __sanitizer_start_switch_fiber(&from->fake_stack, to->stack_base, to->stack_size);
#endif
}

void sanitizer_finish_switch(void *fake_stack)
{
#ifdef ZYVA_SANITIZE
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
}

void fiber_start(void *opaque)
{
    auto *fiber = static_cast<ZyvaFiber *>(opaque);
    sanitizer_finish_switch(nullptr);
    fiber->func(fiber->opaque);
    fprintf(stderr, "zyva: fiber start routine returned\n");
    abort();
}

[[noreturn]] void fiber_fatal(const char *func, int err)
{
    fprintf(stderr, "zyva: %s: %s\n", func, strerror(err));
    abort();
}

} // namespace

ZyvaFiber *zyva_fiber_new(ZyvaFiberFunc *func, void *opaque, size_t stack_size)
{
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    stack_size = ZYVA_ALIGN_UP(stack_size, page);
    size_t map_size = stack_size + page;
    void *map = mmap(nullptr, map_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (map == MAP_FAILED) {
        fiber_fatal("zyva_fiber_new", errno);
    }
    // The stack grows down onto the lowest page.
    if (mprotect(map, page, PROT_NONE) != 0) {
        fiber_fatal("zyva_fiber_new", errno);
    }

    auto *fiber = g_new0(ZyvaFiber, 1);
    fiber->func = func;
    fiber->opaque = opaque;
    fiber->map = map;
    fiber->map_size = map_size;
    fiber->stack_base = static_cast<char *>(map) + page;
    fiber->stack_size = stack_size;
#ifdef ZYVA_TSAN
    fiber->tsan_fiber = __tsan_create_fiber(0);
#endif

    char *top = static_cast<char *>(fiber->stack_base) + stack_size;
    auto *frame = reinterpret_cast<InitialFrame *>(top - sizeof(InitialFrame));
    *frame = InitialFrame{};
    frame->mxcsr = DEFAULT_MXCSR;
    frame->r12 = reinterpret_cast<uintptr_t>(&fiber_start);
    frame->r13 = reinterpret_cast<uintptr_t>(fiber);
    frame->ret = reinterpret_cast<uintptr_t>(&zyva_fiber_entry);
    fiber->sp = frame;
    return fiber;
}

ZyvaFiber *zyva_fiber_new_thread()
{
    auto *fiber = g_new0(ZyvaFiber, 1);
#ifdef ZYVA_TSAN
    fiber->tsan_fiber = __tsan_get_current_fiber();
#endif
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *base;
        size_t size;
        if (pthread_attr_getstack(&attr, &base, &size) == 0) {
            fiber->stack_base = base;
            fiber->stack_size = size;
        }
        pthread_attr_destroy(&attr);
    }
    return fiber;
}

void zyva_fiber_delete(ZyvaFiber *fiber)
{
    if (!fiber) {
        return;
    }
    if (fiber->map) {
#ifdef ZYVA_SANITIZE
        // Frames suspended for good leave poisoned redzones behind; a later
        // mapping at the same address must not inherit them.
        __asan_unpoison_memory_region(fiber->stack_base, fiber->stack_size);
#endif
        munmap(fiber->map, fiber->map_size);
#ifdef ZYVA_TSAN
        __tsan_destroy_fiber(fiber->tsan_fiber);
#endif
    }
    g_free(fiber);
}

void zyva_fiber_switch(ZyvaFiber *from, ZyvaFiber *to)
{
    g_assert(from != to);
    sanitizer_start_switch(from, to);
#ifdef ZYVA_TSAN
    // Flags 0: the switch orders what the fiber did before it against what
    // it does after, on whichever thread it resumes.
    __tsan_switch_to_fiber(to->tsan_fiber, 0);
#endif
    zyva_fiber_swap(&from->sp, to->sp);
    // Back on `from`, possibly on another thread.
#ifdef ZYVA_SANITIZE
    sanitizer_finish_switch(from->fake_stack);
#endif
}

void *zyva_fiber_stack_base(const ZyvaFiber *fiber)
{
    return fiber->stack_base;
}

size_t zyva_fiber_stack_size(const ZyvaFiber *fiber)
{
    return fiber->stack_size;
}
