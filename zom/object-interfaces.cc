// User-creatable objects: creation from "-object" option sets and from
// object-add, deletion by id, and the clean-up at shutdown.
#include "util/osdep.h"

#include "util/error.h"
#include "util/error-report.h"
#include "util/option.h"
#include "zapi/opts-visitor.h"
#include "zapi/visitor.h"
#include "zobject/zdict.h"
#include "zom/object-interfaces.h"

// Accepts any option: every option but "zom-type" names a property.
ZyvaOptsList zyva_object_opts = {
    .name = "object",
    .implied_opt_name = "zom-type",
    .merge_lists = false,
    .head = {},
    .desc = {
        {},
    },
};

namespace {

void register_types()
{
    static const TypeRegistration uc_interface_info = {
        .name = TYPE_USER_CREATABLE,
        .parent = TYPE_INTERFACE,
        .class_size = sizeof(UserCreatableClass),
    };
    type_register_static(&uc_interface_info);
}

} // namespace

type_init(register_types)

void user_creatable_complete(Object *obj, Error **errp)
{
    auto *uc = reinterpret_cast<UserCreatable *>(object_dynamic_cast(obj, TYPE_USER_CREATABLE));
    if (!uc) {
        return;
    }
    UserCreatableClass *ucc = USER_CREATABLE_GET_CLASS(uc);
    if (ucc->complete) {
        ucc->complete(uc, errp);
    }
}

bool user_creatable_can_be_deleted(UserCreatable *uc)
{
    UserCreatableClass *ucc = USER_CREATABLE_GET_CLASS(uc);
    if (ucc->can_be_deleted) {
        return ucc->can_be_deleted(uc);
    }
    return true;
}

Object *user_creatable_add_type(const char *type, const char *id, const ZDict *zdict,
                                Visitor *v, Error **errp)
{
    ObjectClass *klass = object_class_by_name(type);
    if (!klass) {
        error_set_generic(errp, "invalid object type: %s", type);
        return nullptr;
    }
    if (!object_class_dynamic_cast(klass, TYPE_USER_CREATABLE)) {
        error_set_generic(errp, "object type '%s' isn't supported by object-add", type);
        return nullptr;
    }
    if (object_class_is_abstract(klass)) {
        error_set_generic(errp, "object type '%s' is abstract", type);
        return nullptr;
    }

    g_assert(zdict);
    g_assert(id);

    Object *obj = object_new(type);
    Error *local_err = nullptr;

    // The id comes first, so that the other setters may name the object.
    if (object_property_find(obj, "id", nullptr)) {
        object_property_set_str(obj, id, "id", &local_err);
        if (local_err) {
            goto out;
        }
    }

    if (!visit_start_struct(v, nullptr, nullptr, 0, &local_err)) {
        goto out;
    }
    for (const ZDictEntry *e = zdict_first(zdict); e; e = zdict_next(zdict, e)) {
        object_property_set(obj, v, zdict_entry_key(e), &local_err);
        if (local_err) {
            break;
        }
    }
    if (!local_err) {
        visit_check_struct(v, &local_err);
    }
    visit_end_struct(v, nullptr);
    if (local_err) {
        goto out;
    }

    object_property_add_child(object_get_objects_root(), id, obj, &local_err);
    if (local_err) {
        goto out;
    }

    user_creatable_complete(obj, &local_err);
    if (local_err) {
        // Removes exactly the property that holds obj, whatever name the
        // id gave it.
        object_unparent(obj);
        goto out;
    }

out:
    if (local_err) {
        error_propagate(errp, local_err);
        object_unref(obj);
        return nullptr;
    }
    return obj;
}

Object *user_creatable_add_opts(ZyvaOpts *opts, Error **errp)
{
    char *type = zyva_opt_get_del(opts, "zom-type");
    if (!type) {
        error_set_generic(errp, "Parameter '%s' is missing", "zom-type");
        return nullptr;
    }

    char *id = const_cast<char *>(zyva_opts_id(opts));
    if (!id) {
        error_set_generic(errp, "Parameter '%s' is missing", "id");
        zyva_opt_set(opts, "zom-type", type, &error_abort);
        g_free(type);
        return nullptr;
    }

    // The id and the type are not properties: keep them out of the
    // dictionary and of the visitor while the object is made.
    zyva_opts_set_id(opts, nullptr);
    ZDict *pdict = zyva_opts_to_dict(opts, nullptr);
    Visitor *v = opts_visitor_new(opts);

    Object *obj = user_creatable_add_type(type, id, pdict, v, errp);

    visit_free(v);
    zyva_opts_set_id(opts, id);
    zyva_opt_set(opts, "zom-type", type, &error_abort);
    g_free(type);
    zobject_unref(pdict);
    return obj;
}

int user_creatable_add_opts_foreach(void *opaque, ZyvaOpts *opts, Error **errp)
{
    auto *type_filter = reinterpret_cast<UserCreatableTypeFilter *>(opaque);
    const char *type = zyva_opt_get(opts, "zom-type");
    if (type && type_filter && !type_filter(type)) {
        return 0;
    }

    Error *err = nullptr;
    Object *obj = user_creatable_add_opts(opts, &err);
    if (!obj) {
        error_report_err(err);
        return -1;
    }
    object_unref(obj);
    return 0;
}

void user_creatable_del(const char *id, Error **errp)
{
    Object *container = object_get_objects_root();
    Object *obj = object_resolve_path_component(container, id);
    if (!obj) {
        error_set_generic(errp, "object '%s' not found", id);
        return;
    }

    if (!user_creatable_can_be_deleted(USER_CREATABLE(obj))) {
        error_set_generic(errp, "object '%s' is in use, can not be deleted", id);
        return;
    }

    // A later configuration dump must not bring the object back.
    if (ZyvaOpts *opts = zyva_opts_find(&zyva_object_opts, id)) {
        zyva_opts_del(opts);
    }
    object_unparent(obj);
}

void user_creatable_cleanup()
{
    object_unparent(object_get_objects_root());
}
