// The "nmi" interface: an object that delivers a non-maskable interrupt
// that the monitor asks for.
#pragma once

#include "util/osdep.h"

#include <type_traits>

#include "zom/object.h"

#define TYPE_NMI "nmi"

// An object that implements the interface; never a record of its own.
struct NMIState;

struct NMIClass {
    InterfaceClass parent_class;

    void (*nmi_monitor_handler)(NMIState *n, int cpu_index, Error **errp);
};
static_assert(std::is_standard_layout_v<NMIClass> &&
              std::is_trivially_default_constructible_v<NMIClass>);

#define NMI(obj) INTERFACE_CHECK(NMIState, (obj), TYPE_NMI)
#define NMI_CLASS(klass) OBJECT_CLASS_CHECK(NMIClass, (klass), TYPE_NMI)
#define NMI_GET_CLASS(obj) OBJECT_GET_CLASS(NMIClass, (obj), TYPE_NMI)

// Offers the request to every "nmi" object of the tree below the root;
// fails with "this feature or command is not currently supported" when
// none takes it.
void nmi_monitor_handle(int cpu_index, Error **errp);
