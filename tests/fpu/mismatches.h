// A counter of mismatches for the long oracle sweeps: the first few are
// reported in full, the total once at the end, so that one wrong rule does
// not bury the log under thousands of failures.
#pragma once

#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

namespace fputest {

struct Mismatches {
    std::string what;
    int count = 0;

    void add(const std::string &detail)
    {
        if (++count <= 8) {
            ADD_FAILURE() << what << ": " << detail;
        }
    }
    ~Mismatches() { EXPECT_EQ(count, 0) << what << " mismatches in total"; }
};

} // namespace fputest
