// Properties of objects and classes, child and link properties, canonical
// paths and path resolution.
#include "util/osdep.h"

#include <string_view>

#include "util/error.h"
#include "zapi/visitor.h"
#include "zom/object.h"

namespace {

constexpr std::string_view CHILD_PREFIX = "child<";
constexpr std::string_view LINK_PREFIX = "link<";

bool object_property_is_child(const ObjectProperty *prop)
{
    return std::string_view(prop->type).starts_with(CHILD_PREFIX);
}

ObjectProperty *object_property_new(const char *name, const char *type,
                                    ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                    ObjectPropertyRelease *release, void *opaque)
{
    auto *prop = g_new0(ObjectProperty, 1);
    prop->name = g_strdup(name);
    prop->type = g_strdup(type);
    prop->get = get;
    prop->set = set;
    prop->release = release;
    prop->opaque = opaque;
    return prop;
}

// Detaches child from obj: runs the child property's release hook (which
// drops obj's reference, possibly finalising child), then removes it.
void object_property_del_child(Object *obj, Object *child)
{
    ObjectProperty *found = nullptr;
    GHashTableIter iter;
    gpointer key, value;

    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        auto *prop = static_cast<ObjectProperty *>(value);
        if (object_property_is_child(prop) && prop->opaque == child) {
            if (prop->release) {
                prop->release(obj, prop->name, prop->opaque);
                prop->release = nullptr;
            }
            found = prop;
            break;
        }
    }
    if (!found) {
        return;
    }
    // The hook may have changed the table: look the record up again.
    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        if (value == found) {
            g_hash_table_iter_remove(&iter);
            break;
        }
    }
}

// ---- Child properties ----

void object_get_child_property(Object *obj, Visitor *v, const char *name, void *opaque,
                               Error **errp)
{
    auto *child = static_cast<Object *>(opaque);
    char *path = object_get_canonical_path(child);
    visit_type_str(v, name, &path, errp);
    g_free(path);
}

Object *object_resolve_child_property(Object *parent, void *opaque, const char *part)
{
    return static_cast<Object *>(opaque);
}

void object_finalize_child_property(Object *obj, const char *name, void *opaque)
{
    auto *child = static_cast<Object *>(opaque);
    if (child->klass->unparent) {
        child->klass->unparent(child);
    }
    child->parent = nullptr;
    object_unref(child);
}

// ---- Link properties ----

struct LinkProperty {
    Object **targetp;
    ObjectPropertyLinkCheck *check;
    uint32_t flags;
};

void object_get_link_property(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    auto *lprop = static_cast<LinkProperty *>(opaque);
    Object **targetp = lprop->targetp;
    char *path = *targetp ? object_get_canonical_path(*targetp) : g_strdup("");
    visit_type_str(v, name, &path, errp);
    g_free(path);
}

// The object that path names for link property name of obj, checked
// against the link's target type.
Object *object_resolve_link(Object *obj, const char *name, const char *path, Error **errp)
{
    const char *type = object_property_get_type(obj, name, nullptr);
    g_assert(type && std::string_view(type).starts_with(LINK_PREFIX));

    // "link<T>": T without the closing bracket.
    char *target_type = g_strndup(type + LINK_PREFIX.size(), strlen(type) - LINK_PREFIX.size() - 1);
    bool ambiguous = false;
    Object *target = object_resolve_path_type(path, target_type, &ambiguous);

    if (ambiguous) {
        error_set_generic(errp, "Path '%s' does not uniquely identify an object", path);
    } else if (!target) {
        target = object_resolve_path(path, &ambiguous);
        if (target || ambiguous) {
            error_set_generic(errp, "Invalid parameter type for '%s', expected: %s", name,
                              target_type);
        } else {
            error_set(errp, ERROR_CLASS_DEVICE_NOT_FOUND, "Device '%s' not found", path);
        }
        target = nullptr;
    }
    g_free(target_type);
    return target;
}

void object_set_link_property(Object *obj, Visitor *v, const char *name, void *opaque,
                              Error **errp)
{
    auto *prop = static_cast<LinkProperty *>(opaque);
    Object **targetp = prop->targetp;
    Object *old_target = *targetp;
    Object *new_target = nullptr;
    char *path = nullptr;
    Error *local_err = nullptr;

    if (visit_type_str(v, name, &path, &local_err) && path[0]) {
        new_target = object_resolve_link(obj, name, path, &local_err);
    }
    g_free(path);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    prop->check(obj, name, new_target, &local_err);
    if (local_err) {
        error_propagate(errp, local_err);
        return;
    }

    object_ref(new_target);
    *targetp = new_target;
    object_unref(old_target);
}

Object *object_resolve_link_property(Object *parent, void *opaque, const char *part)
{
    return *static_cast<LinkProperty *>(opaque)->targetp;
}

void object_release_link_property(Object *obj, const char *name, void *opaque)
{
    auto *prop = static_cast<LinkProperty *>(opaque);
    if ((prop->flags & OBJ_PROP_LINK_UNREF_ON_RELEASE) && *prop->targetp) {
        object_unref(*prop->targetp);
    }
    g_free(prop);
}

void object_get_const_link_property(Object *obj, Visitor *v, const char *name, void *opaque,
                                    Error **errp)
{
    char *path = object_get_canonical_path(static_cast<Object *>(opaque));
    visit_type_str(v, name, &path, errp);
    g_free(path);
}

Object *object_resolve_const_link_property(Object *parent, void *opaque, const char *part)
{
    return static_cast<Object *>(opaque);
}

// ---- Paths ----

// Walks parts from parts[index] on, starting at parent.  Empty components
// (doubled or trailing "/") are skipped.
Object *object_resolve_abs_path(Object *parent, char **parts, const char *type_name,
                                int index)
{
    Object *obj = parent;
    for (int i = index; parts[i]; i++) {
        if (!*parts[i]) {
            continue;
        }
        obj = object_resolve_path_component(obj, parts[i]);
        if (!obj) {
            return nullptr;
        }
    }
    return object_dynamic_cast(obj, type_name);
}

// Tries the path from parent and from every node below it; more than one
// starting node that leads to an object of the type is ambiguous.
Object *object_resolve_partial_path(Object *parent, char **parts, const char *type_name,
                                    bool *ambiguous)
{
    Object *obj = object_resolve_abs_path(parent, parts, type_name, 0);

    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, parent->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        auto *prop = static_cast<ObjectProperty *>(value);
        if (!object_property_is_child(prop)) {
            continue;
        }
        Object *found = object_resolve_partial_path(static_cast<Object *>(prop->opaque), parts,
                                                    type_name, ambiguous);
        if (found) {
            if (obj) {
                *ambiguous = true;
                return nullptr;
            }
            obj = found;
        }
        if (*ambiguous) {
            return nullptr;
        }
    }
    return obj;
}

int do_object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque), void *opaque,
                            bool recurse)
{
    GHashTableIter iter;
    gpointer key, value;
    int ret = 0;

    g_hash_table_iter_init(&iter, obj->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        auto *prop = static_cast<ObjectProperty *>(value);
        if (!object_property_is_child(prop)) {
            continue;
        }
        auto *child = static_cast<Object *>(prop->opaque);
        ret = fn(child, opaque);
        if (ret != 0) {
            break;
        }
        if (recurse) {
            do_object_child_foreach(child, fn, opaque, true);
        }
    }
    return ret;
}

} // namespace

// ---- Property tables ----

ObjectProperty *object_property_add(Object *obj, const char *name, const char *type,
                                    ObjectPropertyAccessor *get, ObjectPropertyAccessor *set,
                                    ObjectPropertyRelease *release, void *opaque,
                                    Error **errp)
{
    std::string_view n(name);
    if (n.ends_with("[*]")) {
        // The first free index, even below taken ones.
        auto base = n.substr(0, n.size() - 3);
        for (int i = 0;; i++) {
            char *full_name = g_strdup_printf("%.*s[%d]", static_cast<int>(base.size()),
                                              base.data(), i);
            ObjectProperty *ret =
                object_property_add(obj, full_name, type, get, set, release, opaque, nullptr);
            g_free(full_name);
            if (ret) {
                return ret;
            }
        }
    }

    if (object_property_find(obj, name, nullptr) != NULL) {
        error_set_generic(errp, "attempt to add duplicate property '%s' to object (type '%s')",
                          name, object_get_type_name(obj));
        return nullptr;
    }

    ObjectProperty *prop = object_property_new(name, type, get, set, release, opaque);
    g_hash_table_insert(obj->properties, prop->name, prop);
    return prop;
}

ObjectProperty *object_class_property_add(ObjectClass *klass, const char *name,
                                          const char *type, ObjectPropertyAccessor *get,
                                          ObjectPropertyAccessor *set,
                                          ObjectPropertyRelease *release, void *opaque,
                                          Error **errp)
{
    if (object_class_property_find(klass, name, nullptr) != NULL) {
        error_set_generic(errp, "attempt to add duplicate property '%s' to object (type '%s')",
                          name, object_class_get_name(klass));
        return nullptr;
    }

    ObjectProperty *prop = object_property_new(name, type, get, set, release, opaque);
    g_hash_table_insert(klass->properties, g_strdup(name), prop);
    return prop;
}

ObjectProperty *object_class_property_find(ObjectClass *klass, const char *name,
                                           Error **errp)
{
    ObjectClass *parent = object_class_get_parent(klass);
    if (parent) {
        ObjectProperty *prop = object_class_property_find(parent, name, nullptr);
        if (prop) {
            return prop;
        }
    }

    auto *prop = static_cast<ObjectProperty *>(g_hash_table_lookup(klass->properties, name));
    if (!prop) {
        error_set_generic(errp, "Property '.%s' not found", name);
    }
    return prop;
}

ObjectProperty *object_property_find(Object *obj, const char *name, Error **errp)
{
    ObjectProperty *prop = object_class_property_find(object_get_class_of(obj), name, nullptr);
    if (prop) {
        return prop;
    }

    prop = static_cast<ObjectProperty *>(g_hash_table_lookup(obj->properties, name));
    if (prop) {
        return prop;
    }
    error_set_generic(errp, "Property '.%s' not found", name);
    return nullptr;
}

void object_property_del(Object *obj, const char *name, Error **errp)
{
    auto *prop = static_cast<ObjectProperty *>(g_hash_table_lookup(obj->properties, name));
    if (!prop) {
        error_set_generic(errp, "Property '.%s' not found", name);
        return;
    }

    if (prop->release) {
        prop->release(obj, name, prop->opaque);
        // The hook may have deleted properties; this one is still there,
        // since only this call removes it.
        prop->release = nullptr;
    }
    g_hash_table_remove(obj->properties, prop->name);
}

void object_property_get(Object *obj, Visitor *v, const char *name, Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name, errp);
    if (prop == NULL) {
        return;
    }
    if (!prop->get) {
        error_set_generic(errp, "Insufficient permission to perform this operation");
        return;
    }
    prop->get(obj, v, name, prop->opaque, errp);
}

void object_property_set(Object *obj, Visitor *v, const char *name, Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name, errp);
    if (prop == NULL) {
        return;
    }
    if (!prop->set) {
        error_set_generic(errp, "Insufficient permission to perform this operation");
        return;
    }
    prop->set(obj, v, name, prop->opaque, errp);
}

const char *object_property_get_type(Object *obj, const char *name, Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name, errp);
    return prop ? prop->type : nullptr;
}

void object_property_set_description(Object *obj, const char *name, const char *description,
                                     Error **errp)
{
    ObjectProperty *prop = object_property_find(obj, name, errp);
    if (!prop) {
        return;
    }
    g_free(prop->description);
    prop->description = g_strdup(description);
}

void object_class_property_set_description(ObjectClass *klass, const char *name,
                                           const char *description, Error **errp)
{
    auto *prop = static_cast<ObjectProperty *>(g_hash_table_lookup(klass->properties, name));
    if (!prop) {
        error_set_generic(errp, "Property '.%s' not found", name);
        return;
    }
    g_free(prop->description);
    prop->description = g_strdup(description);
}

void object_property_iter_init(ObjectPropertyIterator *iter, Object *obj)
{
    g_hash_table_iter_init(&iter->iter, obj->properties);
    iter->nextclass = object_get_class_of(obj);
}

void object_class_property_iter_init(ObjectPropertyIterator *iter, ObjectClass *klass)
{
    g_hash_table_iter_init(&iter->iter, klass->properties);
    iter->nextclass = object_class_get_parent(klass);
}

ObjectProperty *object_property_iter_next(ObjectPropertyIterator *iter)
{
    gpointer key, value;
    while (!g_hash_table_iter_next(&iter->iter, &key, &value)) {
        if (!iter->nextclass) {
            return nullptr;
        }
        g_hash_table_iter_init(&iter->iter, iter->nextclass->properties);
        iter->nextclass = object_class_get_parent(iter->nextclass);
    }
    return static_cast<ObjectProperty *>(value);
}

// ---- Children and links ----

void object_unparent(Object *obj)
{
    if (obj->parent) {
        object_property_del_child(obj->parent, obj);
    }
}

void object_property_add_child(Object *obj, const char *name, Object *child, Error **errp)
{
    if (child->parent != NULL) {
        error_set_generic(errp, "child object is already parented");
        return;
    }

    char *type = g_strdup_printf("child<%s>", object_get_type_name(child));
    ObjectProperty *op = object_property_add(obj, name, type, object_get_child_property,
                                             nullptr, object_finalize_child_property, child,
                                             errp);
    g_free(type);
    if (!op) {
        return;
    }
    op->resolve = object_resolve_child_property;
    object_ref(child);
    child->parent = obj;
}

void object_property_allow_set_link(const Object *obj, const char *name, Object *val,
                                    Error **errp)
{
}

void object_property_add_link(Object *obj, const char *name, const char *type,
                              Object **targetp, ObjectPropertyLinkCheck *check,
                              uint32_t flags, Error **errp)
{
    auto *prop = g_new(LinkProperty, 1);
    prop->targetp = targetp;
    prop->check = check;
    prop->flags = flags;

    char *full_type = g_strdup_printf("link<%s>", type);
    ObjectProperty *op = object_property_add(
        obj, name, full_type, object_get_link_property,
        check ? object_set_link_property : nullptr, object_release_link_property, prop, errp);
    g_free(full_type);
    if (!op) {
        g_free(prop);
        return;
    }
    op->resolve = object_resolve_link_property;
}

void object_property_add_const_link(Object *obj, const char *name, Object *target,
                                    Error **errp)
{
    char *link_type = g_strdup_printf("link<%s>", object_get_type_name(target));
    ObjectProperty *op = object_property_add(obj, name, link_type,
                                             object_get_const_link_property, nullptr, nullptr,
                                             target, errp);
    g_free(link_type);
    if (op) {
        op->resolve = object_resolve_const_link_property;
    }
}

// ---- Paths ----

char *object_get_canonical_path_component(Object *obj)
{
    g_assert(obj);
    g_assert(obj->parent != NULL);

    GHashTableIter iter;
    gpointer key, value;
    g_hash_table_iter_init(&iter, obj->parent->properties);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
        auto *prop = static_cast<ObjectProperty *>(value);
        if (object_property_is_child(prop) && prop->opaque == obj) {
            return g_strdup(prop->name);
        }
    }
    // A parent always holds its children through a child property.
    g_assert_not_reached();
}

char *object_get_canonical_path(Object *obj)
{
    Object *root = object_get_root();
    char *path = nullptr;

    while (obj != root) {
        char *component = object_get_canonical_path_component(obj);
        if (path) {
            char *joined = g_strdup_printf("%s/%s", component, path);
            g_free(component);
            g_free(path);
            path = joined;
        } else {
            path = component;
        }
        obj = obj->parent;
    }

    char *full = g_strdup_printf("/%s", path ? path : "");
    g_free(path);
    return full;
}

Object *object_resolve_path_component(Object *parent, const char *part)
{
    ObjectProperty *prop = object_property_find(parent, part, nullptr);
    if (prop == NULL || !prop->resolve) {
        return nullptr;
    }
    return prop->resolve(parent, prop->opaque, part);
}

Object *object_resolve_path_type(const char *path, const char *type_name, bool *ambiguous)
{
    char **parts = g_strsplit(path, "/", 0);
    g_assert(parts);

    Object *obj;
    if (parts[0] == NULL || strcmp(parts[0], "") != 0) {
        bool ambig = false;
        obj = object_resolve_partial_path(object_get_root(), parts, type_name, &ambig);
        if (ambiguous) {
            *ambiguous = ambig;
        }
    } else {
        obj = object_resolve_abs_path(object_get_root(), parts, type_name, 1);
    }
    g_strfreev(parts);
    return obj;
}

Object *object_resolve_path(const char *path, bool *ambiguous)
{
    return object_resolve_path_type(path, TYPE_OBJECT, ambiguous);
}

int object_child_foreach(Object *obj, int (*fn)(Object *child, void *opaque), void *opaque)
{
    return do_object_child_foreach(obj, fn, opaque, false);
}

int object_child_foreach_recursive(Object *obj, int (*fn)(Object *child, void *opaque),
                                   void *opaque)
{
    return do_object_child_foreach(obj, fn, opaque, true);
}
