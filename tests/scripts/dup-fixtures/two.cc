// A second library that defines the strong symbols of one.cc again.
#include "shared.h"

int dup_fixture_function(int v)
{
    return dup_fixture_twice(v) - dup_fixture_counter++;
}

extern const int dup_fixture_table[2];
const int dup_fixture_table[2] = {3, 4};
