// Stand-in for the guest symbol lookup: no symbol tables are loaded.
#include "util/osdep.h"

#include "standins/lookup-symbol.h"

const char *lookup_symbol(uint64_t addr)
{
    (void)addr;
    return "";
}
