// Start-up registration lists.
//
// A source file that contributes block drivers, option groups, object-model
// types or trace-event groups ends with a registration function and a
// load-time constructor that queues it here; start-up runs each kind's list
// at its point, after the facilities the registrations need exist.
#pragma once

#include "util/osdep.h"

// Numbered as stored in the entries.
enum ModuleInitKind : int {
    MODULE_INIT_BLOCK = 0,
    MODULE_INIT_OPTS = 1,
    MODULE_INIT_ZOM = 2,
    MODULE_INIT_TRACE = 3,
    MODULE_INIT_MAX = 4,
};

// Queues fn on the list of kind; called only from load-time constructors.
void register_module_init(void (*fn)(), ModuleInitKind kind);
// Runs every function queued on kind's list, in the order they were queued.
void module_call_init(ModuleInitKind kind);
// Optional modules cannot be loaded in this build: does nothing.
void module_load_one(const char *prefix, const char *lib_name);

#define ZYVA_MODULE_INIT_(function, kind, tag)                                      \
    static void __attribute__((constructor)) do_zyva_init_##tag##_##function()     \
    {                                                                             \
        register_module_init(function, kind);                                     \
    }

#define block_init(function) ZYVA_MODULE_INIT_(function, MODULE_INIT_BLOCK, block)
#define opts_init(function) ZYVA_MODULE_INIT_(function, MODULE_INIT_OPTS, opts)
#define type_init(function) ZYVA_MODULE_INIT_(function, MODULE_INIT_ZOM, zom)
#define trace_init(function) ZYVA_MODULE_INIT_(function, MODULE_INIT_TRACE, trace)
