// What the integer ops compute on known constants, and how comparisons of
// constants are decided: the arithmetic behind the optimizer.
//
// Values are 64-bit words.  A 32-bit op reads only the low half of its
// inputs where its semantics say so, and its folded result comes back
// sign-extended from bit 31, which is how 32-bit constants are held in the
// op stream.
#pragma once

#include "util/osdep.h"

#include "tcg/tcg.h"
// The field folds (extract64, sextract64, deposit64) come with the fold.
#include "util/bitops.h"

// The value of a one- or two-input integer op on constants (y is 0 for the
// one-input ops).  Division and remainder by 0 divide by 1; the most
// negative value divided by -1 gives itself with remainder 0.  An op
// without a fold is a fatal code-generator error.
uint64_t do_constant_folding(TCGOpcode op, uint64_t x, uint64_t y);

// Whether x cond y holds: 0 or 1.  The 32-bit form compares the low halves.
// cond must be one of the ten ordered and equality conditions.
int fold_compare_values32(uint64_t x, uint64_t y, TCGCond cond);
int fold_compare_values64(uint64_t x, uint64_t y, TCGCond cond);
// Whether x cond x holds.
int fold_compare_equal(TCGCond cond);
