// Stand-in for the host layer's page protection service.
#include "util/osdep.h"

#include "standins/mprotect-none.h"

#include "util/pagesize.h"

#include <cassert>
#include <sys/mman.h>

int zyva_mprotect_none(void *addr, size_t size)
{
    assert(!(uintptr_t(addr) & ~uintptr_t(zyva_real_host_page_mask)));
    assert(!(size & ~uintptr_t(zyva_real_host_page_mask)));
    if (mprotect(addr, size, PROT_NONE) != 0) {
        fprintf(stderr, "%s: mprotect failed with error code %d\n", "zyva_mprotect__osdep", errno);
        return -1;
    }
    return 0;
}
