// Stand-in for the guest memory dump's state: no dump is built yet, so none
// is ever in progress, and run control never has to wait for one.
#include "util/osdep.h"

#include "standins/dump.h"

bool dump_in_progress()
{
    return false;
}
