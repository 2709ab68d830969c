// A library's definitions; two.cc defines the same strong symbols.
#include "shared.h"

int dup_fixture_function(int v)
{
    return dup_fixture_twice(v) + dup_fixture_counter++;
}

extern const int dup_fixture_table[2];
const int dup_fixture_table[2] = {1, 2};

int dup_fixture_only_in_one()
{
    return dup_fixture_twice(3);
}
