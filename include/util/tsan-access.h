// Our side of a copy whose other side the thread sanitizer is told to
// ignore.  A copy between the guest's memory and a buffer of ours runs in a
// leaf that the suppression file names, so that the guest's bytes, which
// the guest and devices touch concurrently as on the hardware, are not
// reported; but a report is dropped when any frame of its stacks matches,
// so a race on our buffer inside that leaf would be dropped with it.  The
// caller of the leaf declares the access to our buffer here, in a frame no
// entry names, before the copy.  Nothing in other builds.
#pragma once

#include <cstddef>

// Marks such a leaf: in the sanitizer's builds it stays a frame of its own
// for the suppression to match; elsewhere the compiler may inline it.
#ifdef ZYVA_TSAN
#define ZYVA_TSAN_LEAF [[gnu::noinline]]
#else
#define ZYVA_TSAN_LEAF
#endif

#ifdef ZYVA_TSAN
// Exported by the sanitizer's runtime; its public header does not declare
// them.
extern "C" void __tsan_read_range(void *addr, unsigned long size);
extern "C" void __tsan_write_range(void *addr, unsigned long size);
#endif

// The copy about to run reads [addr, addr + len) of ours.
inline void zyva_tsan_read_range(const void *addr, size_t len)
{
#ifdef ZYVA_TSAN
    if (len) {
        __tsan_read_range(const_cast<void *>(addr), len);
    }
#else
    (void)addr;
    (void)len;
#endif
}

// The copy about to run writes [addr, addr + len) of ours.
inline void zyva_tsan_write_range(void *addr, size_t len)
{
#ifdef ZYVA_TSAN
    if (len) {
        __tsan_write_range(addr, len);
    }
#else
    (void)addr;
    (void)len;
#endif
}

// A call of a library built without the sanitizer (the GL library) reads
// [addr, addr + len) of ours while this object lives.  The read is declared
// when it is made and again when it goes: the library's own locking between
// our declaration and its copy would otherwise leave its copy, which the
// suppressions drop, as the access a later race of another thread is
// matched with.
class TsanLibraryRead {
public:
    TsanLibraryRead(const void *addr, size_t len) : addr_(addr), len_(len)
    {
        zyva_tsan_read_range(addr_, len_);
    }
    ~TsanLibraryRead() { zyva_tsan_read_range(addr_, len_); }
    TsanLibraryRead(const TsanLibraryRead &) = delete;
    TsanLibraryRead &operator=(const TsanLibraryRead &) = delete;

private:
    const void *addr_;
    size_t len_;
};
