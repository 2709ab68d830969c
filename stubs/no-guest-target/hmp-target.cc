// The monitor rows of a program that brings its own target: none.
#include "util/osdep.h"

#include "monitor/hmp.h"

namespace {

const HmpCommand no_rows[] = {{nullptr, nullptr, nullptr, nullptr, nullptr}};

} // namespace

const HmpCommand *target_hmp_commands()
{
    return no_rows;
}

const HmpCommand *target_hmp_info_commands()
{
    return no_rows;
}
