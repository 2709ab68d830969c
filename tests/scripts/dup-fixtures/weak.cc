// A library that shares only weak definitions with one.cc.
#include "shared.h"

int dup_fixture_only_in_weak()
{
    return dup_fixture_twice(5) + dup_fixture_counter++;
}
