// The registered form of a type, private to the object model.
#pragma once

#include "util/osdep.h"
#include "zom/object.h"

struct TypeRecord {
    char *name;

    // As registered until the class is built, then resolved.
    size_t class_size;
    size_t instance_size;

    ClassInitFunc *class_init;
    ClassInitFunc *class_base_init;
    ClassInitFunc *class_finalize;
    void *class_data;

    ObjectInitFunc *instance_init;
    ObjectInitFunc *instance_post_init;
    ObjectFinalizeFunc *instance_finalize;

    bool abstract;

    char *parent;
    // Resolved from `parent` on first use.
    TypeRecord *parent_type;

    ObjectClass *klass;

    int num_interfaces;
    char *interfaces[MAX_INTERFACES];
};
