// Hand-overs that the thread sanitizer cannot see, because they go through
// code built without it (glib's sources and main contexts): the giving side
// releases an address, the taking side acquires the same one.  Nothing in
// other builds.
#pragma once

#include <glib.h>

#ifdef ZYVA_TSAN
#include <sanitizer/tsan_interface.h>

// Exported by the sanitizer's runtime; its public header does not declare
// them.
extern "C" void __tsan_ignore_thread_begin(void);
extern "C" void __tsan_ignore_thread_end(void);
#endif

inline void zyva_tsan_release(void *addr)
{
#ifdef ZYVA_TSAN
    __tsan_release(addr);
#else
    (void)addr;
#endif
}

inline void zyva_tsan_acquire(void *addr)
{
#ifdef ZYVA_TSAN
    __tsan_acquire(addr);
#else
    (void)addr;
#endif
}

// Attaches `source` to `context`, which another thread may be running;
// returns the source's id.
//
// glib records a source in its context's lists and tables, allocating and
// freeing their nodes under the context's lock, a futex the sanitizer cannot
// see.  The context's thread later frees nodes this thread allocated (and
// this thread may free or copy the context's), with no order the sanitizer
// knows of.  Those nodes are glib's alone and nothing of ours runs inside
// the attach, so this thread's memory accesses in it are not tracked.  What
// the source's callbacks read of ours still needs its own release before
// the call and acquire in the callback.  (The caller's unref stays outside:
// the last reference may run the source's finalizer, which is ours.)
inline guint zyva_source_attach_from_any_thread(GSource *source, GMainContext *context)
{
#ifdef ZYVA_TSAN
    __tsan_ignore_thread_begin();
#endif
    guint id = g_source_attach(source, context);
#ifdef ZYVA_TSAN
    __tsan_ignore_thread_end();
#endif
    return id;
}
