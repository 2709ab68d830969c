// Host page size facts that many layers test alignment against.
#include "util/osdep.h"

#include "util/oslib.h"
#include "util/pagesize.h"

uintptr_t host_page_size;
intptr_t zyva_real_host_page_mask;

__attribute__((constructor)) static void init_host_page_size(void)
{
    host_page_size = zyva_getpagesize();
    zyva_real_host_page_mask = -static_cast<intptr_t>(host_page_size);
}
