// User-creatable objects: back-ends and other free-standing objects that
// the user makes with "-object" or object-add and removes with object-del.
// They live under "/objects", named by their ids.
//
// A type opts in by listing TYPE_USER_CREATABLE among its interfaces and
// filling the hooks in its class_init:
//
//     UserCreatableClass *ucc = USER_CREATABLE_CLASS(klass);
//     ucc->complete = foo_complete;
#pragma once

#include "util/osdep.h"
#include <type_traits>

#include "zom/object.h"

struct Error;
struct Visitor;
struct ZDict;
struct ZyvaOpts;
struct ZyvaOptsList;

#define TYPE_USER_CREATABLE "user-creatable"

// Instances are cast to the interface only to say which hooks apply.
struct UserCreatable {
    Object parent_obj;
};

struct UserCreatableClass {
    InterfaceClass parent_class;
    // Runs once all properties are set; an error cancels the creation.
    void (*complete)(UserCreatable *uc, Error **errp);
    // False while the object may not be deleted; null: always deletable.
    bool (*can_be_deleted)(UserCreatable *uc);
};

static_assert(std::is_standard_layout_v<UserCreatableClass> &&
              std::is_trivially_copyable_v<UserCreatableClass>);

#define USER_CREATABLE(obj) INTERFACE_CHECK(UserCreatable, (obj), TYPE_USER_CREATABLE)
#define USER_CREATABLE_CLASS(klass) \
    OBJECT_CLASS_CHECK(UserCreatableClass, (klass), TYPE_USER_CREATABLE)
#define USER_CREATABLE_GET_CLASS(obj) \
    OBJECT_GET_CLASS(UserCreatableClass, (obj), TYPE_USER_CREATABLE)

// The "-object" option group: the type in "zom-type" (also the implied
// name of a leading bare value), the id as the set's id, every other option
// a property.  Start-up registers it with zyva_add_opts().
extern ZyvaOptsList zyva_object_opts;

// Runs the complete hook when obj is user-creatable and has one.
void user_creatable_complete(Object *obj, Error **errp);
// The can_be_deleted hook's answer; true without one.
bool user_creatable_can_be_deleted(UserCreatable *uc);

// Creates an object of type with id under "/objects", setting the
// properties named by the keys of zdict from v.  The result still carries
// the creator's reference; null on error with nothing left behind.
Object *user_creatable_add_type(const char *type, const char *id, const ZDict *zdict,
                                Visitor *v, Error **errp);
// The same from an option set of "object"; the set ends with the same
// options as before.
Object *user_creatable_add_opts(ZyvaOpts *opts, Error **errp);
// One step of the start-up passes over the "-object" sets: creates the
// set's object unless filter refuses its type.  0, or -1 after reporting.
int user_creatable_add_opts_foreach(void *opaque, ZyvaOpts *opts, Error **errp);
// The filter given as opaque to user_creatable_add_opts_foreach().
typedef bool UserCreatableTypeFilter(const char *type);

// Deletes the object with id under "/objects" and its "-object" set.
void user_creatable_del(const char *id, Error **errp);
// At shutdown: detaches "/objects", finalising what nothing else holds.
void user_creatable_cleanup();
