// Types, classes, instances, references and casts of the object model.
#include "util/osdep.h"

#include <atomic>

#include "util/error.h"
#include "zom/object.h"
#include "zom/object-interfaces.h"
#include "type-record.h"
#include "trace/trace-zom.h"

namespace {

// Name to TypeRecord; made on first use, since registrations run from
// load-time-queued functions whose order we do not control.
GHashTable *type_table;
// Set while object_class_foreach() walks the table.
bool enumerating_types;
// The record of "interface": class casts to its descendants look in a
// class's interface records.
TypeRecord *type_interface;

GHashTable *type_table_get()
{
    if (!type_table) {
        type_table = g_hash_table_new(g_str_hash, g_str_equal);
    }
    return type_table;
}

TypeRecord *type_table_lookup(const char *name)
{
    return static_cast<TypeRecord *>(g_hash_table_lookup(type_table_get(), name));
}

void type_table_add(TypeRecord *ti)
{
    g_assert(!enumerating_types);
    g_hash_table_insert(type_table_get(), ti->name, ti);
}

TypeRecord *type_new(const TypeRegistration *info)
{
    g_assert(info->name != NULL);

    if (type_table_lookup(info->name) != NULL) {
        fprintf(stderr, "Registering `%s' which already exists\n", info->name);
        abort();
    }

    auto *ti = g_new0(TypeRecord, 1);
    ti->name = g_strdup(info->name);
    ti->parent = g_strdup(info->parent);
    ti->class_size = info->class_size;
    ti->instance_size = info->instance_size;
    ti->class_init = info->class_init;
    ti->class_base_init = info->class_base_init;
    ti->class_finalize = info->class_finalize;
    ti->class_data = info->class_data;
    ti->instance_init = info->instance_init;
    ti->instance_post_init = info->instance_post_init;
    ti->instance_finalize = info->instance_finalize;
    ti->abstract = info->abstract;

    for (int i = 0; info->interfaces && info->interfaces[i].type; i++) {
        g_assert(i < MAX_INTERFACES);
        ti->interfaces[i] = g_strdup(info->interfaces[i].type);
        ti->num_interfaces = i + 1;
    }
    return ti;
}

TypeRecord *type_register_internal(const TypeRegistration *info)
{
    TypeRecord *ti = type_new(info);
    type_table_add(ti);
    return ti;
}

void type_initialize_interface(TypeRecord *ti, TypeRecord *interface_type,
                               TypeRecord *parent_type)
{
    TypeRegistration info = {};
    char *name = g_strdup_printf("%s::%s", ti->name, interface_type->name);
    info.name = name;
    info.parent = parent_type->name;
    info.abstract = true;

    // Hidden: never inserted, so never found by name, and never freed.
    TypeRecord *iface_impl = type_new(&info);
    iface_impl->parent_type = parent_type;
    type_initialize(iface_impl);
    g_free(name);

    auto *iface = reinterpret_cast<InterfaceClass *>(iface_impl->klass);
    iface->concrete_class = ti->klass;
    iface->interface_type = interface_type;
    ti->klass->interfaces = g_slist_append(ti->klass->interfaces, iface);
}

void object_property_free(gpointer data)
{
    auto *prop = static_cast<ObjectProperty *>(data);
    g_free(prop->name);
    g_free(prop->type);
    g_free(prop->description);
    g_free(prop);
}

void object_init_with_type(Object *obj, TypeRecord *ti)
{
    if (type_has_parent(ti)) {
        object_init_with_type(obj, type_get_parent(ti));
    }
    if (ti->instance_init) {
        ti->instance_init(obj);
    }
}

void object_post_init_with_type(Object *obj, TypeRecord *ti)
{
    if (ti->instance_post_init) {
        ti->instance_post_init(obj);
    }
    if (type_has_parent(ti)) {
        object_post_init_with_type(obj, type_get_parent(ti));
    }
}

// Release hooks may add or delete properties of the same object, so the
// walk starts over after each one.
void object_property_del_all(Object *obj)
{
    bool released;
    do {
        released = false;
        GHashTableIter iter;
        gpointer key, value;
        g_hash_table_iter_init(&iter, obj->properties);
        while (g_hash_table_iter_next(&iter, &key, &value)) {
            auto *prop = static_cast<ObjectProperty *>(value);
            if (prop->release) {
                prop->release(obj, prop->name, prop->opaque);
                prop->release = nullptr;
                released = true;
                break;
            }
            g_hash_table_iter_remove(&iter);
        }
    } while (released);

    g_hash_table_unref(obj->properties);
    obj->properties = nullptr;
}

void object_deinit(Object *obj, TypeRecord *type)
{
    if (type->instance_finalize) {
        type->instance_finalize(obj);
    }
    if (type_has_parent(type)) {
        object_deinit(obj, type_get_parent(type));
    }
}

void object_finalize(Object *obj)
{
    TypeRecord *ti = obj->klass->type;

    object_property_del_all(obj);
    object_deinit(obj, ti);

    g_assert(std::atomic_ref<uint32_t>(obj->ref).load() == 0);
    if (obj->free) {
        obj->free(obj);
    }
}

// The cast caches are read and written without a lock from any thread:
// every entry is always a name that a cast of that class succeeded for.
bool cast_cache_has(const char **cache, const char *name)
{
    for (int i = 0; i < 4; i++) {
        if (std::atomic_ref<const char *>(cache[i]).load(std::memory_order_relaxed) == name) {
            return true;
        }
    }
    return false;
}

void cast_cache_push(const char **cache, const char *name)
{
    for (int i = 0; i < 3; i++) {
        const char *next = std::atomic_ref<const char *>(cache[i + 1]).load(
            std::memory_order_relaxed);
        std::atomic_ref<const char *>(cache[i]).store(next, std::memory_order_relaxed);
    }
    std::atomic_ref<const char *>(cache[3]).store(name, std::memory_order_relaxed);
}

ZYVA_NORETURN void cast_failed(const char *file, int line, const char *func, const void *p,
                               const char *type_name)
{
    fprintf(stderr, "%s:%d:%s: Object %p is not an instance of type %s\n", file, line, func,
            p, type_name);
    abort();
}

int class_name_compare(gconstpointer a, gconstpointer b)
{
    auto *ca = static_cast<ObjectClass *>(const_cast<void *>(a));
    auto *cb = static_cast<ObjectClass *>(const_cast<void *>(b));
    return g_ascii_strcasecmp(object_class_get_name(ca), object_class_get_name(cb));
}

void object_class_get_list_tramp(ObjectClass *klass, void *opaque)
{
    auto **list = static_cast<GSList **>(opaque);
    *list = g_slist_prepend(*list, klass);
}

// "object" gives every instance its read-only "type".
char *object_get_type(Object *obj, Error **errp)
{
    return g_strdup(object_get_type_name(obj));
}

void object_instance_init(Object *obj)
{
    object_property_add_str(obj, "type", object_get_type, nullptr, nullptr);
}

void register_types()
{
    static const TypeRegistration interface_info = {
        .name = TYPE_INTERFACE,
        .abstract = true,
        .class_size = sizeof(InterfaceClass),
    };
    static const TypeRegistration object_info = {
        .name = TYPE_OBJECT,
        .instance_size = sizeof(Object),
        .instance_init = object_instance_init,
        .abstract = true,
    };

    type_interface = type_register_internal(&interface_info);
    type_register_internal(&object_info);
}

} // namespace

type_init(register_types)

// ---- Types and classes ----

TypeRecord *type_register(const TypeRegistration *info)
{
    g_assert(info->parent);
    return type_register_internal(info);
}

TypeRecord *type_register_static(const TypeRegistration *info)
{
    return type_register(info);
}

void type_register_static_array(const TypeRegistration *infos, int nr_infos)
{
    for (int i = 0; i < nr_infos; i++) {
        type_register_static(&infos[i]);
    }
}

TypeRecord *type_get_by_name(const char *name)
{
    if (name == NULL) {
        return nullptr;
    }
    return type_table_lookup(name);
}

TypeRecord *type_get_parent(TypeRecord *type)
{
    if (!type->parent_type && type->parent) {
        type->parent_type = type_get_by_name(type->parent);
        g_assert(type->parent_type != NULL);
    }
    return type->parent_type;
}

bool type_has_parent(const TypeRecord *type)
{
    return type->parent != NULL;
}

size_t type_class_get_size(TypeRecord *ti)
{
    if (ti->class_size) {
        return ti->class_size;
    }
    if (type_has_parent(ti)) {
        return type_class_get_size(type_get_parent(ti));
    }
    return sizeof(ObjectClass);
}

size_t type_object_get_size(TypeRecord *ti)
{
    if (ti->instance_size) {
        return ti->instance_size;
    }
    if (type_has_parent(ti)) {
        return type_object_get_size(type_get_parent(ti));
    }
    return 0;
}

size_t object_type_get_instance_size(const char *type_name)
{
    TypeRecord *type = type_get_by_name(type_name);
    g_assert(type != NULL);
    return type_object_get_size(type);
}

bool type_is_ancestor(TypeRecord *type, TypeRecord *target_type)
{
    g_assert(target_type);

    while (type) {
        if (type == target_type) {
            return true;
        }
        type = type_has_parent(type) ? type_get_parent(type) : nullptr;
    }
    return false;
}

const char *type_get_name(const TypeRecord *type)
{
    return type->name;
}

void type_initialize(TypeRecord *ti)
{
    if (ti->klass) {
        return;
    }

    ti->class_size = type_class_get_size(ti);
    ti->instance_size = type_object_get_size(ti);
    // A type that can hold no instance cannot be instantiated: this makes
    // every interface, and everything derived from one, abstract.
    if (ti->instance_size == 0) {
        ti->abstract = true;
    }

    ti->klass = static_cast<ObjectClass *>(g_malloc0(ti->class_size));

    TypeRecord *parent = type_has_parent(ti) ? type_get_parent(ti) : nullptr;
    if (parent) {
        type_initialize(parent);
        g_assert_cmpuint(parent->class_size, <=, ti->class_size);
        memcpy(static_cast<void *>(ti->klass), parent->klass, parent->class_size);
        ti->klass->interfaces = nullptr;
        ti->klass->properties =
            g_hash_table_new_full(g_str_hash, g_str_equal, g_free, object_property_free);

        for (GSList *e = parent->klass->interfaces; e; e = e->next) {
            auto *iface = static_cast<InterfaceClass *>(e->data);
            ObjectClass *klass = &iface->parent_class;
            type_initialize_interface(ti, iface->interface_type, klass->type);
        }

        for (int i = 0; i < ti->num_interfaces; i++) {
            TypeRecord *t = type_get_by_name(ti->interfaces[i]);
            g_assert(t != NULL);
            bool inherited = false;
            for (GSList *e = ti->klass->interfaces; e; e = e->next) {
                auto *target_type = OBJECT_CLASS(e->data)->type;
                if (type_is_ancestor(target_type, t)) {
                    inherited = true;
                    break;
                }
            }
            if (!inherited) {
                type_initialize_interface(ti, t, t);
            }
        }
    } else {
        ti->klass->properties =
            g_hash_table_new_full(g_str_hash, g_str_equal, g_free, object_property_free);
    }

    ti->klass->type = ti;

    for (TypeRecord *p = parent; p; p = type_has_parent(p) ? type_get_parent(p) : nullptr) {
        if (p->class_base_init) {
            p->class_base_init(ti->klass, ti->class_data);
        }
    }

    if (ti->class_init) {
        ti->class_init(ti->klass, ti->class_data);
    }
}

ObjectClass *object_class_by_name(const char *type_name)
{
    TypeRecord *type = type_get_by_name(type_name);
    if (!type) {
        return nullptr;
    }
    type_initialize(type);
    return type->klass;
}

ObjectClass *object_class_get_parent(ObjectClass *klass)
{
    TypeRecord *type = type_has_parent(klass->type) ? type_get_parent(klass->type) : nullptr;
    if (!type) {
        return nullptr;
    }
    type_initialize(type);
    return type->klass;
}

const char *object_class_get_name(ObjectClass *klass)
{
    return klass->type->name;
}

bool object_class_is_abstract(ObjectClass *klass)
{
    return klass->type->abstract;
}

void object_class_foreach(void (*fn)(ObjectClass *klass, void *opaque),
                          const char *implements_type, bool include_abstract, void *opaque)
{
    enumerating_types = true;

    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, type_table_get());
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        auto *type = static_cast<TypeRecord *>(value);
        type_initialize(type);
        ObjectClass *k = type->klass;
        if (!include_abstract && type->abstract) {
            continue;
        }
        if (implements_type && !object_class_dynamic_cast(k, implements_type)) {
            continue;
        }
        fn(k, opaque);
    }

    enumerating_types = false;
}

GSList *object_class_get_list(const char *implements_type, bool include_abstract)
{
    GSList *list = nullptr;
    object_class_foreach(object_class_get_list_tramp, implements_type, include_abstract,
                         &list);
    return list;
}

GSList *object_class_get_list_sorted(const char *implements_type, bool include_abstract)
{
    return g_slist_sort(object_class_get_list(implements_type, include_abstract),
                        class_name_compare);
}

// ---- Objects ----

void object_initialize_with_type(void *data, size_t size, TypeRecord *type)
{
    g_assert(type != NULL);
    type_initialize(type);

    // Abstract first: an interface holds no instance at all, and the size
    // check would hide why it cannot be made.
    g_assert(type->abstract == false);
    g_assert_cmpuint(type->instance_size, >=, sizeof(Object));
    g_assert_cmpuint(size, >=, type->instance_size);

    auto *obj = static_cast<Object *>(data);
    memset(data, 0, type->instance_size);
    obj->klass = type->klass;
    std::atomic_ref<uint32_t>(obj->ref).store(1);
    // Keys are the properties' own names; the table frees the records.
    obj->properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                            object_property_free);
    object_init_with_type(obj, type);
    object_post_init_with_type(obj, type);
}

void object_initialize(void *data, size_t size, const char *type_name)
{
    object_initialize_with_type(data, size, type_get_by_name(type_name));
}

Object *object_new_with_type(TypeRecord *type)
{
    g_assert(type != NULL);
    type_initialize(type);

    auto *obj = static_cast<Object *>(g_malloc(type->instance_size));
    object_initialize_with_type(obj, type->instance_size, type);
    obj->free = g_free;
    return obj;
}

Object *object_new(const char *type_name)
{
    return object_new_with_type(type_get_by_name(type_name));
}

Object *object_new_with_props(const char *type_name, Object *parent, const char *id,
                              Error **errp, ...)
{
    va_list vargs;
    va_start(vargs, errp);
    Object *obj = object_new_with_propv(type_name, parent, id, errp, vargs);
    va_end(vargs);
    return obj;
}

Object *object_new_with_propv(const char *type_name, Object *parent, const char *id,
                              Error **errp, va_list vargs)
{
    ObjectClass *klass = object_class_by_name(type_name);
    if (!klass) {
        error_set_generic(errp, "invalid object type: %s", type_name);
        return nullptr;
    }
    if (object_class_is_abstract(klass)) {
        error_set_generic(errp, "object type '%s' is abstract", type_name);
        return nullptr;
    }

    Object *obj = object_new(type_name);
    Error *local_err = nullptr;

    if (object_set_propv(obj, &local_err, vargs) < 0) {
        goto error;
    }

    object_property_add_child(parent, id, obj, &local_err);
    if (local_err) {
        goto error;
    }

    if (object_dynamic_cast(obj, TYPE_USER_CREATABLE)) {
        user_creatable_complete(obj, &local_err);
        if (local_err) {
            object_unparent(obj);
            goto error;
        }
    }

    object_unref(obj);
    return obj;

error:
    error_propagate(errp, local_err);
    object_unref(obj);
    return nullptr;
}

int object_set_props(Object *obj, Error **errp, ...)
{
    va_list vargs;
    va_start(vargs, errp);
    int ret = object_set_propv(obj, errp, vargs);
    va_end(vargs);
    return ret;
}

int object_set_propv(Object *obj, Error **errp, va_list vargs)
{
    const char *propname;
    while ((propname = va_arg(vargs, const char *)) != NULL) {
        const char *value = va_arg(vargs, const char *);
        g_assert(value != NULL);

        Error *local_err = nullptr;
        object_property_parse(obj, value, propname, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            return -1;
        }
    }
    return 0;
}

void object_ref(Object *obj)
{
    if (!obj) {
        return;
    }
    std::atomic_ref<uint32_t>(obj->ref).fetch_add(1);
}

void object_unref(Object *obj)
{
    if (!obj) {
        return;
    }
    std::atomic_ref<uint32_t> ref(obj->ref);
    g_assert(ref.load() > 0);
    if (ref.fetch_sub(1) == 1) {
        object_finalize(obj);
    }
}

ObjectClass *object_get_class_of(Object *obj)
{
    return obj->klass;
}

const char *object_get_type_name(const Object *obj)
{
    return obj->klass->type->name;
}

// ---- Casts ----

ObjectClass *object_class_dynamic_cast(ObjectClass *klass, const char *type_name)
{
    if (!klass) {
        return nullptr;
    }

    TypeRecord *type = klass->type;
    if (type->name == type_name) {
        return klass;
    }

    TypeRecord *target_type = type_get_by_name(type_name);
    if (!target_type) {
        return nullptr;
    }

    if (type->klass->interfaces && type_is_ancestor(target_type, type_interface)) {
        ObjectClass *ret = nullptr;
        int found = 0;
        for (GSList *e = klass->interfaces; e; e = e->next) {
            ObjectClass *target_class = OBJECT_CLASS(e->data);
            if (type_is_ancestor(target_class->type, target_type)) {
                ret = target_class;
                found++;
            }
        }
        // One class implementing an interface through two records is
        // ambiguous.
        return found == 1 ? ret : nullptr;
    }
    return type_is_ancestor(type, target_type) ? klass : nullptr;
}

Object *object_dynamic_cast(Object *obj, const char *type_name)
{
    if (obj && object_class_dynamic_cast(object_get_class_of(obj), type_name)) {
        return obj;
    }
    return nullptr;
}

Object *object_dynamic_cast_assert(Object *obj, const char *type_name, const char *file,
                                   int line, const char *func)
{
    trace_object_dynamic_cast_assert(obj ? obj->klass->type->name : "(null)", type_name,
                                     file, line, func);

    if (obj && cast_cache_has(obj->klass->object_cast_cache, type_name)) {
        return obj;
    }

    Object *inst = object_dynamic_cast(obj, type_name);
    if (!inst && obj) {
        cast_failed(file, line, func, obj, type_name);
    }

    if (obj) {
        cast_cache_push(obj->klass->object_cast_cache, type_name);
    }
    return inst;
}

ObjectClass *object_class_dynamic_cast_assert(ObjectClass *klass, const char *type_name,
                                              const char *file, int line, const char *func)
{
    trace_object_class_dynamic_cast_assert(klass ? klass->type->name : "(null)", type_name,
                                           file, line, func);

    if (klass && cast_cache_has(klass->class_cast_cache, type_name)) {
        return klass;
    }

    ObjectClass *ret = object_class_dynamic_cast(klass, type_name);
    if (!ret && klass) {
        cast_failed(file, line, func, klass, type_name);
    }

    // An interface record differs from the class: caching its name would
    // make the fast path return the class instead.
    if (klass && ret == klass) {
        cast_cache_push(klass->class_cast_cache, type_name);
    }
    return ret;
}

// ---- Root and anchors ----

Object *object_get_root()
{
    static Object *root;
    if (!root) {
        root = object_new(TYPE_CONTAINER);
    }
    return root;
}

Object *object_get_objects_root()
{
    return container_get(object_get_root(), "/objects");
}

Object *object_get_internal_root()
{
    static Object *internal_root;
    if (!internal_root) {
        internal_root = object_new(TYPE_CONTAINER);
    }
    return internal_root;
}
