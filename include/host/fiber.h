// Fibers: stacks of execution switched in user space, the ground on which
// coroutines stand.
//
// A fiber made by zyva_fiber_new owns an mmap'd stack with an inaccessible
// guard page below it, so an overflow faults instead of corrupting the
// neighbouring memory.  A thread becomes a fiber with zyva_fiber_new_thread,
// which only gives it a record to save its registers in when it switches
// away.  A switch saves the callee-saved registers (with the SSE control
// word, but not the x87 one) on the running stack and resumes the target
// where it last switched away, without any system call.  A suspended fiber
// may be resumed by any thread.
#pragma once

#include "util/osdep.h"

struct ZyvaFiber;

using ZyvaFiberFunc = void(void *opaque);

inline constexpr size_t ZYVA_FIBER_STACK_SIZE = 1 << 20;

// A fiber that runs func(opaque) on a stack of `stack_size` bytes (rounded
// up to whole pages) when it is first switched to.  func must never return:
// it ends by switching away for good.  Aborts when the host refuses the
// memory.
ZyvaFiber *zyva_fiber_new(ZyvaFiberFunc *func, void *opaque,
                          size_t stack_size = ZYVA_FIBER_STACK_SIZE);
// A record for the calling thread on its own stack; the only way back to
// the thread's stack is to switch to it.
ZyvaFiber *zyva_fiber_new_thread();
// Frees the record and the stack of a fiber that is not running.
void zyva_fiber_delete(ZyvaFiber *fiber);
// Suspends `from`, which must be the fiber running on the calling thread,
// and resumes `to`.  Returns when some thread switches to `from` again.
void zyva_fiber_switch(ZyvaFiber *from, ZyvaFiber *to);
// Lowest usable address and size of the fiber's stack (for a thread fiber,
// the thread's stack as the host reports it).
void *zyva_fiber_stack_base(const ZyvaFiber *fiber);
size_t zyva_fiber_stack_size(const ZyvaFiber *fiber);
