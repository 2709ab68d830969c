// Code-generator internals shared by the files of tcg/.
#pragma once

#include "tcg/tcg.h"

// Builds the helper table from the queued sections (tcg_context_init).
void tcg_helper_table_init();
// The record of a helper function, or null.
const HelperInfo *tcg_helper_lookup(const void *func);

// A fresh zeroed slot after the current temps (for passes that add temps
// of their own).
TCGTemp *tcg_temp_slot_new(TCGContext *s);

// Orders n arguments of def starting at start by falling constraint
// priority into sorted_args (tcg_parse_op_constraints).
void tcg_sort_constraints(TCGOpDef *def, int start, int n);
