// Test helper: the host's page cache over a test's file, for tests of
// reads that depend on it: dropping a file's pages, and asking whether the
// cache still holds any byte of a range (the host's own answer, mincore
// over a mapping of the file).
#pragma once

#include "util/osdep.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "util/oslib.h"

// Writes the file's data back and asks the host to drop its pages; false
// when the file could not be opened or the host refused.
inline bool page_cache_drop(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return false;
    }
    bool ok = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(fd);
    return ok;
}

// Whether the cache holds any page of [offset, offset + len); true when
// the host cannot tell (the caller then expects the cached case).
inline bool page_cache_holds_any(const std::string &path, int64_t offset, size_t len)
{
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return true;
    }
    size_t page = zyva_getpagesize();
    int64_t start = offset / int64_t(page) * int64_t(page);
    size_t span = size_t(offset - start) + len;
    void *map = mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, start);
    close(fd);
    if (map == MAP_FAILED) {
        return true;
    }
    std::vector<unsigned char> resident((span + page - 1) / page);
    bool any = true;
    if (mincore(map, span, resident.data()) == 0) {
        any = false;
        for (unsigned char r : resident) {
            any |= (r & 1) != 0;
        }
    }
    munmap(map, span);
    return any;
}
