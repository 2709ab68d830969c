// Accelerators: what runs guest code.  Each is an object type named
// "<short name>-accel" under "accel"; start-up tries the names of the
// machine's "accel" option in order and keeps the first whose machine
// initialisation succeeds.  The chosen class's allowed flag tells the rest
// of the program which accelerator is in use.
#pragma once

#include "util/osdep.h"

#include <atomic>
#include <type_traits>

#include "zom/object.h"

struct Machine;
struct GlobalPropertyDefault;

#define TYPE_ACCEL "accel"
#define ACCEL_CLASS_SUFFIX "-accel"
#define ACCEL_CLASS_NAME(a) (a ACCEL_CLASS_SUFFIX)

// A bare object; the class carries everything.
struct AccelState {
    Object parent_obj;
};

struct AccelClass {
    ObjectClass parent_class;

    // Option name; no accelerator of this build sets it.
    const char *opt_name;
    // Name used in messages ("tcg").
    const char *name;
    // 0 when the accelerator cannot run on this host; absent: it can.
    int (*available)();
    // Starts the accelerator for the machine; a negative errno on failure.
    int (*init_machine)(Machine *ms);
    // Set while the accelerator is being started and kept when it succeeds.
    std::atomic<bool> *allowed;
    // Applied when this accelerator is chosen; ended by a record without
    // driver; may be null.
    GlobalPropertyDefault *global_props;
};
static_assert(std::is_standard_layout_v<AccelState> && offsetof(AccelState, parent_obj) == 0);
static_assert(std::is_standard_layout_v<AccelClass> && offsetof(AccelClass, parent_class) == 0);

#define ACCEL(obj) OBJECT_CHECK(AccelState, (obj), TYPE_ACCEL)
#define ACCEL_CLASS(klass) OBJECT_CLASS_CHECK(AccelClass, (klass), TYPE_ACCEL)
#define ACCEL_GET_CLASS(obj) OBJECT_GET_CLASS(AccelClass, (obj), TYPE_ACCEL)

// The class of "<name>-accel", or null when no such type exists.  A type
// of that name that is not an accelerator is an internal error.
AccelClass *accel_find(const char *opt_name);
// Creates the accelerator object, records it in the machine, sets the
// allowed flag and runs init_machine; on a negative result undoes all
// three.  Returns that result.
int accel_init_machine(AccelClass *acc, Machine *ms);
// Registers the class's global_props as compatibility defaults, so that
// machine compatibility properties and -global override them.
void accel_register_compat_props(AccelState *accel);
// Picks and starts the accelerator from the "accel" machine option (default
// "tcg"); exits with status 1 when none starts.  Runs once, on the main
// thread, before any vCPU exists.
void configure_accelerator(Machine *ms);

// The -tb-size value in MiB; 0: the default code-buffer size.
extern unsigned long tcg_tb_size;

// The fixed answers of accelerators this build does not contain.
// Always 0: no KVM on this target.
int kvm_available();
// Always 0: no Xen on this target.
int xen_available();
