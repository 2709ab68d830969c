// The object model: named types with lazily built classes, reference-counted
// instances, properties, children and links, and paths through the tree of
// objects rooted at "/".
//
// Types are declared by static TypeRegistration records, registered at
// start-up from a type_init() function (util/module.h), and get their class
// record the first time anything asks for it: the parent's class is copied
// over the start of the new one, then the ancestors' class_base_init hooks
// and the type's own class_init fill it in.  Records stay plain: every
// instance record begins with its parent's instance record (so with an
// Object), every class record with its parent's class record (so with an
// ObjectClass); instances are zero-filled over their size, classes are
// byte copies, so no record may have virtual functions or members with
// constructors.
//
// Adding a type takes a header with its records and checked casts:
//
//     #define TYPE_FOO "foo"
//     struct Foo { Device parent_obj; uint32_t level; };
//     struct FooClass { DeviceClass parent_class; void (*kick)(Foo *); };
//     #define FOO(obj) OBJECT_CHECK(Foo, (obj), TYPE_FOO)
//     #define FOO_CLASS(klass) OBJECT_CLASS_CHECK(FooClass, (klass), TYPE_FOO)
//     #define FOO_GET_CLASS(obj) OBJECT_GET_CLASS(FooClass, (obj), TYPE_FOO)
//
// and, in its source, a registration record and one line:
//
//     static const TypeRegistration foo_info = {
//         .name = TYPE_FOO, .parent = TYPE_DEVICE,
//         .instance_size = sizeof(Foo), .class_size = sizeof(FooClass),
//         .class_init = foo_class_init,
//     };
//     static void foo_register_types() { type_register_static(&foo_info); }
//     type_init(foo_register_types)
//
// The object model takes no locks: it is used on the main thread, or by a
// thread that holds the big lock.  Only the reference count and the cast
// caches may be touched from any thread.
#pragma once

#include "util/osdep.h"

#include <ctime>
#include <type_traits>

#include "util/module.h"
#include "zapi/util.h"

struct Error;
struct Visitor;
struct ZObject;
struct Object;
struct ObjectClass;
struct ObjectProperty;
struct TypeRecord;
struct uint16List;

#define TYPE_OBJECT "object"
#define TYPE_INTERFACE "interface"

// Hooks of a type.
typedef void ObjectInitFunc(Object *obj);
typedef void ObjectFinalizeFunc(Object *obj);
typedef void ObjectUnparentFunc(Object *obj);
typedef void ObjectFreeFunc(void *obj);
typedef void ClassInitFunc(ObjectClass *klass, void *data);

// Hooks of a property.  The accessors move the value through a visitor
// (output for get, input for set) under the property's name.
typedef void ObjectPropertyAccessor(Object *obj, Visitor *v, const char *name, void *opaque,
                                    Error **errp);
// The object that the property stands for in path resolution.
typedef Object *ObjectPropertyResolve(Object *obj, void *opaque, const char *part);
// Runs once, when the property is deleted or its object finalised.
typedef void ObjectPropertyRelease(Object *obj, const char *name, void *opaque);

// One entry of a registration's interface list; the list ends with an
// entry whose type is null.
struct InterfaceRegistration {
    const char *type;
};

// A registration holds at most this many interfaces.
inline constexpr int MAX_INTERFACES = 32;

// The static description of a type; fields in this order, so that
// designated initialisers work.
struct TypeRegistration {
    const char *name;
    // Null only for the root types.
    const char *parent;

    // 0: the parent's size.  A type whose resolved instance size is 0 is
    // abstract whatever `abstract` says.
    size_t instance_size;
    // Ancestors' hooks first.
    ObjectInitFunc *instance_init;
    // After every instance_init, the type's own first.
    ObjectInitFunc *instance_post_init;
    // The type's own first.
    ObjectFinalizeFunc *instance_finalize;

    bool abstract;
    // 0: the parent's size.
    size_t class_size;

    // Runs once, last when the class is built.
    ClassInitFunc *class_init;
    // Runs for every class derived from this type (not for this type's own),
    // before that class's class_init, with that class's class_data.
    ClassInitFunc *class_base_init;
    // Recorded only: classes are never finalised.
    ClassInitFunc *class_finalize;
    void *class_data;

    // Null, or ended by an entry with a null type; at most MAX_INTERFACES.
    const InterfaceRegistration *interfaces;
};

// The head of every class record.
struct ObjectClass {
    TypeRecord *type;
    // InterfaceClass records of the implemented interfaces, inherited ones
    // first.
    GSList *interfaces;

    // The last four names a checked cast succeeded for, compared by
    // address; read and written through std::atomic_ref.
    const char *object_cast_cache[4];
    const char *class_cast_cache[4];

    // Runs when the child property that holds an instance is released,
    // while the instance still has its parent.
    ObjectUnparentFunc *unparent;

    // Class properties: name (owned) to ObjectProperty.
    GHashTable *properties;
};

// The class record of an interface type and of each class's copy of it.
// An interface's own class record extends this with its operation slots.
struct InterfaceClass {
    ObjectClass parent_class;
    // The class that implements the interface through this record.
    ObjectClass *concrete_class;
    // The interface type itself.
    TypeRecord *interface_type;
};

// The head of every instance.
struct Object {
    ObjectClass *klass;
    // Releases the storage after finalisation; null for storage that the
    // caller provided to object_initialize().
    ObjectFreeFunc *free;
    // name (the property's own) to ObjectProperty.
    GHashTable *properties;
    // Only through std::atomic_ref: references are dropped on any thread.
    uint32_t ref;
    Object *parent;
};

// An object's own or a class's property.
struct ObjectProperty {
    char *name;
    char *type;
    char *description;
    ObjectPropertyAccessor *get; // null: write-only
    ObjectPropertyAccessor *set; // null: read-only
    ObjectPropertyResolve *resolve;
    ObjectPropertyRelease *release;
    void *opaque;
};

// Walks an object's properties: its own, then its class's, then each
// ancestor class's up to the root.  The order within one table is not
// defined.
struct ObjectPropertyIterator {
    ObjectClass *nextclass;
    GHashTableIter iter;
};

// Flags of a link property.
enum ObjectPropertyLinkFlags : uint32_t {
    OBJ_PROP_LINK_STRONG = 0,
    // Drop the target's reference when the property is released.
    OBJ_PROP_LINK_UNREF_ON_RELEASE = 1u << 0,
};

// The check hook of a settable link: may refuse the new target (null when
// the link is being cleared).
typedef void ObjectPropertyLinkCheck(const Object *obj, const char *name, Object *val,
                                     Error **errp);

static_assert(std::is_standard_layout_v<TypeRegistration>);
static_assert(std::is_standard_layout_v<ObjectClass> &&
              std::is_trivially_default_constructible_v<ObjectClass> &&
              std::is_trivially_copyable_v<ObjectClass>);
static_assert(std::is_standard_layout_v<InterfaceClass> &&
              std::is_trivially_default_constructible_v<InterfaceClass> &&
              std::is_trivially_copyable_v<InterfaceClass>);
static_assert(std::is_standard_layout_v<Object> &&
              std::is_trivially_default_constructible_v<Object> &&
              std::is_trivially_copyable_v<Object>);
static_assert(offsetof(InterfaceClass, parent_class) == 0);

// Plain (unchecked) views of the head record; they accept null and void
// pointers alike.
#define OBJECT(obj) ((Object *)(obj))
#define OBJECT_CLASS(klass) ((ObjectClass *)(klass))

// Checked casts: they carry the call site into the message of a failed
// cast, "file:line:function: Object 0x... is not an instance of type T",
// and abort.  A null object or class passes through as null.
#define OBJECT_CHECK(type, obj, name)                                                     \
    (reinterpret_cast<type *>(                                                            \
        object_dynamic_cast_assert(OBJECT(obj), (name), __FILE__, __LINE__, __func__)))
#define OBJECT_CLASS_CHECK(class_type, klass, name)                                       \
    (reinterpret_cast<class_type *>(object_class_dynamic_cast_assert(                    \
        OBJECT_CLASS(klass), (name), __FILE__, __LINE__, __func__)))
#define OBJECT_GET_CLASS(class_type, obj, name)                                           \
    OBJECT_CLASS_CHECK(class_type, object_get_class_of(OBJECT(obj)), (name))
// A cast of an instance to an interface: checked against the instance's
// type; the result is the instance itself.
#define INTERFACE_CHECK(interface, obj, name)                                             \
    (reinterpret_cast<interface *>(                                                       \
        object_dynamic_cast_assert(OBJECT(obj), (name), __FILE__, __LINE__, __func__)))

// ---- Types and classes ----

// Registers a type; the record must name a parent.  A duplicate name
// aborts with "Registering `%s' which already exists".
TypeRecord *type_register_static(const TypeRegistration *info);
TypeRecord *type_register(const TypeRegistration *info);
void type_register_static_array(const TypeRegistration *infos, int nr_infos);

// Null for a null or unregistered name.
TypeRecord *type_get_by_name(const char *name);
// Resolves and caches the parent; null for a root type.
TypeRecord *type_get_parent(TypeRecord *type);
bool type_has_parent(const TypeRecord *type);
size_t type_class_get_size(TypeRecord *type);
size_t type_object_get_size(TypeRecord *type);
// Whether type is target_type or descends from it.
bool type_is_ancestor(TypeRecord *type, TypeRecord *target_type);
// Builds the type's class when it is not built yet.
void type_initialize(TypeRecord *type);
const char *type_get_name(const TypeRecord *type);

// The named type's instance size; the name must be registered.
size_t object_type_get_instance_size(const char *type_name);

// The class of the named type, built on demand; null for an unregistered
// name.
ObjectClass *object_class_by_name(const char *type_name);
// Null for a root type.
ObjectClass *object_class_get_parent(ObjectClass *klass);
const char *object_class_get_name(ObjectClass *klass);
bool object_class_is_abstract(ObjectClass *klass);

// Calls fn for every class that casts to implements_type (every class for
// null), abstract ones only when include_abstract.  Registering a type from
// fn is a programming fault.
void object_class_foreach(void (*fn)(ObjectClass *klass, void *opaque),
                          const char *implements_type, bool include_abstract, void *opaque);
// The visited classes, in no defined order; the caller frees the list
// (g_slist_free), not the classes.
GSList *object_class_get_list(const char *implements_type, bool include_abstract);
// The same sorted by type name, ASCII case folded.
GSList *object_class_get_list_sorted(const char *implements_type, bool include_abstract);

// ---- Objects ----

// A new object of a registered, non-abstract type, carrying one reference
// for its creator.
Object *object_new(const char *type_name);
Object *object_new_with_type(TypeRecord *type);
// Creates an object of the named type, sets properties from the
// (name, value text) pairs that follow errp (ended by a null name), adds it
// as child `id` of parent and completes it when it is user-creatable.  The
// result lives by the parent's child reference; on failure null with
// nothing left behind.
Object *object_new_with_props(const char *type_name, Object *parent, const char *id,
                              Error **errp, ...);
Object *object_new_with_propv(const char *type_name, Object *parent, const char *id,
                              Error **errp, va_list vargs);
// Sets properties from (name, value text) pairs ended by a null name, in
// order; stops at the first error.  0 or -1.
int object_set_props(Object *obj, Error **errp, ...);
int object_set_propv(Object *obj, Error **errp, va_list vargs);

// Initialises storage of at least the type's instance size that the caller
// owns; finalisation does not free it.
void object_initialize(void *data, size_t size, const char *type_name);
void object_initialize_with_type(void *data, size_t size, TypeRecord *type);

// Null is ignored by both.  The last unref finalises the object: its
// properties are released (children first unparented), then the
// instance_finalize hooks run, the type's own first.
void object_ref(Object *obj);
void object_unref(Object *obj);

// Deletes the child property of the object's parent that holds it; nothing
// for an object without parent.
void object_unparent(Object *obj);

ObjectClass *object_get_class_of(Object *obj);
// The type name (not a copy).
const char *object_get_type_name(const Object *obj);

// The object itself when it is of the type, else null; null for null.
Object *object_dynamic_cast(Object *obj, const char *type_name);
// For an interface type the result is the class's InterfaceClass record;
// null when the class implements it through more than one record.
ObjectClass *object_class_dynamic_cast(ObjectClass *klass, const char *type_name);
// Checked forms used by the cast macros above; the name is compared by
// address in the cache, so callers pass their own constant.
Object *object_dynamic_cast_assert(Object *obj, const char *type_name, const char *file,
                                   int line, const char *func);
ObjectClass *object_class_dynamic_cast_assert(ObjectClass *klass, const char *type_name,
                                              const char *file, int line, const char *func);

// ---- Properties, children, links and paths ----

// Adds an instance property.  A name ending in "[*]" takes the first free
// index, "name[0]", "name[1]", ...  A name that the object or its class
// chain has already fails with "attempt to add duplicate property ...".
ObjectProperty *object_property_add(Object *obj, const char *name, const char *type,
                                    ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                    ObjectPropertyRelease *release, void *opaque,
                                    Error **errp);
ObjectProperty *object_class_property_add(ObjectClass *klass, const char *name,
                                          const char *type, ObjectPropertyAccessor *get,
                                          ObjectPropertyAccessor *set,
                                          ObjectPropertyRelease *release, void *opaque,
                                          Error **errp);
// Class properties (root class first), then the object's own.
ObjectProperty *object_property_find(Object *obj, const char *name, Error **errp);
ObjectProperty *object_class_property_find(ObjectClass *klass, const char *name,
                                           Error **errp);
// Only the object's own table: class properties cannot be deleted.
void object_property_del(Object *obj, const char *name, Error **errp);

void object_property_get(Object *obj, Visitor *v, const char *name, Error **errp);
void object_property_set(Object *obj, Visitor *v, const char *name, Error **errp);
// The property's type text (not a copy), or null.
const char *object_property_get_type(Object *obj, const char *name, Error **errp);
void object_property_set_description(Object *obj, const char *name,
                                     const char *description, Error **errp);
void object_class_property_set_description(ObjectClass *klass, const char *name,
                                           const char *description, Error **errp);

void object_property_iter_init(ObjectPropertyIterator *iter, Object *obj);
void object_class_property_iter_init(ObjectPropertyIterator *iter, ObjectClass *klass);
// Null at the end.  The tables must not change during the walk.
ObjectProperty *object_property_iter_next(ObjectPropertyIterator *iter);

// Adds child (type text "child<T>") that owns a reference on it.  An
// object that already has a parent fails with "child object is already
// parented".
void object_property_add_child(Object *obj, const char *name, Object *child, Error **errp);
// Adds a link (type text "link<type>") whose target lives in *targetp.
// Settable by path only when check is given.
void object_property_add_link(Object *obj, const char *name, const char *type,
                              Object **targetp, ObjectPropertyLinkCheck *check,
                              uint32_t flags, Error **errp);
// A check hook that accepts every target.
void object_property_allow_set_link(const Object *obj, const char *name, Object *val,
                                    Error **errp);
// A read-only link to a fixed target; takes no reference.
void object_property_add_const_link(Object *obj, const char *name, Object *target,
                                    Error **errp);

// The name under which the object's parent holds it (new text); the
// object must have a parent.
char *object_get_canonical_path_component(Object *obj);
// The absolute path from the root (new text); "/" for the root.  The
// object must hang below the root through child properties.
char *object_get_canonical_path(Object *obj);

// The object that the named property of parent stands for, or null.
Object *object_resolve_path_component(Object *parent, const char *part);
// Resolves an absolute path, or a partial one (no leading "/") that must
// lead to exactly one object of the type from all nodes of the tree;
// *ambiguous is set (for partial paths only) when more than one does.
Object *object_resolve_path_type(const char *path, const char *type_name, bool *ambiguous);
Object *object_resolve_path(const char *path, bool *ambiguous);

// Calls fn on each direct child, in no defined order; a non-zero result
// ends the walk and is returned.  fn must not add or delete children of
// obj.
int object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque), void *opaque);
// Also walks each child's children after fn returned 0 for it; a non-zero
// result in a nested walk ends only that walk.
int object_child_foreach_recursive(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque);

// ---- Typed properties ----

typedef char *ObjectPropertyStrGet(Object *obj, Error **errp);
typedef void ObjectPropertyStrSet(Object *obj, const char *value, Error **errp);
typedef bool ObjectPropertyBoolGet(Object *obj, Error **errp);
typedef void ObjectPropertyBoolSet(Object *obj, bool value, Error **errp);
typedef int ObjectPropertyEnumGet(Object *obj, Error **errp);
typedef void ObjectPropertyEnumSet(Object *obj, int value, Error **errp);
typedef void ObjectPropertyTmGet(Object *obj, struct tm *tm, Error **errp);

void object_property_add_str(Object *obj, const char *name, ObjectPropertyStrGet *get,
                             ObjectPropertyStrSet *set, Error **errp);
void object_class_property_add_str(ObjectClass *klass, const char *name,
                                   ObjectPropertyStrGet *get, ObjectPropertyStrSet *set,
                                   Error **errp);
void object_property_add_bool(Object *obj, const char *name, ObjectPropertyBoolGet *get,
                              ObjectPropertyBoolSet *set, Error **errp);
void object_class_property_add_bool(ObjectClass *klass, const char *name,
                                    ObjectPropertyBoolGet *get, ObjectPropertyBoolSet *set,
                                    Error **errp);
void object_property_add_enum(Object *obj, const char *name, const char *typename_,
                              const ZEnumLookup *lookup, ObjectPropertyEnumGet *get,
                              ObjectPropertyEnumSet *set, Error **errp);
void object_class_property_add_enum(ObjectClass *klass, const char *name,
                                    const char *typename_, const ZEnumLookup *lookup,
                                    ObjectPropertyEnumGet *get, ObjectPropertyEnumSet *set,
                                    Error **errp);
// "struct tm" read as a record of tm_year, tm_mon, tm_mday, tm_hour,
// tm_min, tm_sec.
void object_property_add_tm(Object *obj, const char *name, ObjectPropertyTmGet *get,
                            Error **errp);
void object_class_property_add_tm(ObjectClass *klass, const char *name,
                                  ObjectPropertyTmGet *get, Error **errp);
// Read-only views of an integer field, read at get time.  The class forms
// publish one value shared by every instance.
void object_property_add_uint8_ptr(Object *obj, const char *name, const uint8_t *v,
                                   Error **errp);
void object_class_property_add_uint8_ptr(ObjectClass *klass, const char *name,
                                         const uint8_t *v, Error **errp);
void object_property_add_uint16_ptr(Object *obj, const char *name, const uint16_t *v,
                                    Error **errp);
void object_class_property_add_uint16_ptr(ObjectClass *klass, const char *name,
                                          const uint16_t *v, Error **errp);
void object_property_add_uint32_ptr(Object *obj, const char *name, const uint32_t *v,
                                    Error **errp);
void object_class_property_add_uint32_ptr(ObjectClass *klass, const char *name,
                                          const uint32_t *v, Error **errp);
void object_property_add_uint64_ptr(Object *obj, const char *name, const uint64_t *v,
                                    Error **errp);
void object_class_property_add_uint64_ptr(ObjectClass *klass, const char *name,
                                          const uint64_t *v, Error **errp);
// Forwards name on obj to target_name on target; an alias of a child
// property is a link.
void object_property_add_alias(Object *obj, const char *name, Object *target_obj,
                               const char *target_name, Error **errp);

// ---- Value accessors ----

void object_property_set_from_value(Object *obj, const ZObject *value, const char *name,
                                    Error **errp);
// New value object, or null on error.
ZObject *object_property_get_as_value(Object *obj, const char *name, Error **errp);
void object_property_set_str(Object *obj, const char *value, const char *name, Error **errp);
// New text, or null on error.
char *object_property_get_str(Object *obj, const char *name, Error **errp);
void object_property_set_bool(Object *obj, bool value, const char *name, Error **errp);
// false on error.
bool object_property_get_bool(Object *obj, const char *name, Error **errp);
void object_property_set_int(Object *obj, int64_t value, const char *name, Error **errp);
// -1 on error.
int64_t object_property_get_int(Object *obj, const char *name, Error **errp);
void object_property_set_uint(Object *obj, uint64_t value, const char *name, Error **errp);
// 0 on error.
uint64_t object_property_get_uint(Object *obj, const char *name, Error **errp);
// Writes the canonical path of value, or "" for null.
void object_property_set_link(Object *obj, Object *value, const char *name, Error **errp);
Object *object_property_get_link(Object *obj, const char *name, Error **errp);
// The value of an enumeration property of type text typename_; 0 on error.
int object_property_get_enum(Object *obj, const char *name, const char *typename_,
                             Error **errp);
// Reads the property's text and parses it back as a list of 16-bit
// values; *list is left null on error.
void object_property_get_uint16_list(Object *obj, const char *name, uint16List **list,
                                    Error **errp);
// Sets the property from a text (integers, ranges like 1-3,8, on/off...).
void object_property_parse(Object *obj, const char *string, const char *name, Error **errp);
// The property's value as text (new), or null on error.
char *object_property_print(Object *obj, const char *name, bool human, Error **errp);

// ---- Root and anchors ----

// The top of the visible tree, "/"; made on first use.
Object *object_get_root();
// "/objects": user-created objects by id.
Object *object_get_objects_root();
// An anchor outside the visible tree, for objects the system makes for
// itself.
Object *object_get_internal_root();

// The object at the absolute path below root, creating the missing nodes
// as "container" objects.  The result carries no extra reference.
#define TYPE_CONTAINER "container"
Object *container_get(Object *root, const char *path);
