// The x86 target's rows of the code generator's helper table.
#pragma once

#include "util/osdep.h"

#include <span>

#include "target/i386/helper.h"
#include "tcg/tcg.h"

// The rows in list order, as the code generator registers them.
std::span<const HelperInfo> x86_helper_rows();
