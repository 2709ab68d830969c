// The x86 CPU models as users and the management protocol see them: the
// "-cpu help" list, query-cpu-definitions and query-cpu-model-expansion.
#include "util/osdep.h"

#include "target/i386/cpu-object.h"

#include <cstring>
#include <string>
#include <vector>

#include "util/error.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zobject/zdict.h"
#include "zobject/zobject.h"

namespace {

// The model name of a class: its type name less "-i386-cpu".
std::string x86_cpu_class_get_model_name(ObjectClass *oc)
{
    // The type name must end in the suffix, otherwise the assertion aborts. With "-i386-cpu" as
    // the suffix, "486-i386-cpu" has 12 characters, 9 are cut, and "486" remains.
    const char *class_name = object_class_get_name(oc);
    g_assert(g_str_has_suffix(class_name, X86_CPU_TYPE_SUFFIX));
    return std::string(class_name, strlen(class_name) - strlen(X86_CPU_TYPE_SUFFIX));
}

// Sort callback for g_slist_sort: a negative result puts a first. The class's ordering value
// decides, so 1 against 3 gives -2; equal values fall back to the type name, which keeps the list
// order predictable.
gint x86_cpu_list_compare(gconstpointer a, gconstpointer b)
{
    ObjectClass *class_a = static_cast<ObjectClass *>(const_cast<gpointer>(a));
    ObjectClass *class_b = static_cast<ObjectClass *>(const_cast<gpointer>(b));
    X86CPUClass *cc_a = X86_CPU_CLASS(class_a);
    X86CPUClass *cc_b = X86_CPU_CLASS(class_b);
    if (cc_a->ordering != cc_b->ordering) {
        return cc_a->ordering - cc_b->ordering;
    }
    return strcmp(object_class_get_name(class_a), object_class_get_name(class_b));
}

// The non-abstract CPU classes in the list's order; free with g_slist_free.
GSList *get_sorted_cpu_model_list()
{
    // Passing false leaves out abstract classes, which could not be instantiated by the callers
    // that probe each model. Sorting may change the head, so only the returned pointer is valid
    // afterwards. The list owns its nodes but not the classes they point to.
    GSList *list = object_class_get_list(TYPE_X86_CPU, false);
    return g_slist_sort(list, x86_cpu_list_compare);
}

// The flags realize would drop for a CPU of the class; "type" when its
// expansion fails.
strList *x86_cpu_class_check_missing_features(X86CPUClass *xcc)
{
    std::vector<std::string> names;
    // A throwaway instance is created just to see what expansion and filtering do to this model;
    // it is released once the names are collected.
    X86CPU *xc = X86_CPU(object_new(object_class_get_name(OBJECT_CLASS(xcc))));
    Error *err = nullptr;
    expand_cpu_features(xc, &err);
    // A failed expansion does not fail the query: it becomes the entry "type" and the error is
    // freed here. Filtering still runs afterwards, so "type" can be followed by flag names.
    if (err) {
        names.emplace_back("type");
        error_free(err);
    }
    filter_cpu_features(xc, false);
    for (int w = 0; w < FEATURE_WORDS; w++) {
        for (int b = 0; b < 32; b++) {
            // Each set bit is one dropped flag. The unsigned 1u keeps the shift well defined for
            // bit 31.
            if (xc->filtered_features[w] & (1u << b)) {
                const char *name = feature_word_flag_name(FeatureWord(w), b);
                // A dropped bit without a name still gets an entry, as an empty string, so the
                // result is not mistaken for a model with nothing missing.
                names.emplace_back(name ? name : "");
            }
        }
    }
    object_unref(OBJECT(xc));

    // The tail pointer refers to the link to fill next, so entries are appended in collection
    // order without a special case for the first one. With no names, head stays null, which is the
    // empty list.
    strList *head = nullptr;
    strList **tail = &head;
    for (const std::string &n : names) {
        strList *entry = g_new0(strList, 1);
        // The strings are duplicated because the vector and its contents die on return, while the
        // list passes to the caller.
        entry->value = g_strdup(n.c_str());
        *tail = entry;
        tail = &entry->next;
    }
    return head;
}

// Properties of the static expansion: the model-independent settings and
// every flag; built on first use, kept for the process.
const std::vector<const char *> &static_model_properties()
{
    // The lambda runs once, on the first call, and later calls return the same vector. It holds
    // bare pointers into the feature table, not copies, so the names in that table must stay in
    // place.
    static const std::vector<const char *> props = [] {
        std::vector<const char *> p = {"min-level", "min-xlevel", "family", "model",
                                       "stepping",  "model-id",   "vendor", "lmce"};
        for (int w = 0; w < FEATURE_WORDS; w++) {
            for (int b = 0; b < 32; b++) {
                const char *name = feature_word_info[w].names[b];
                // Bits without a name have no property to ask for and are skipped.
                if (name) {
                    p.push_back(name);
                }
            }
        }
        return p;
    }();
    return props;
}

void x86_cpu_to_dict(X86CPU *cpu, ZDict *props)
{
    for (const char *prop : static_model_properties()) {
        // With error_abort, a failed read ends the process. Every name in the static list must
        // therefore be a readable property of every x86 CPU object; keep this in mind when adding
        // one.
        ZObject *value = object_property_get_as_value(OBJECT(cpu), prop, &error_abort);
        zdict_put_obj(props, prop, value);
    }
}

// Every readable and writable property but "hotplugged".
void x86_cpu_to_dict_full(X86CPU *cpu, ZDict *props)
{
    ObjectPropertyIterator iter;
    object_property_iter_init(&iter, OBJECT(cpu));
    while (ObjectProperty *prop = object_property_iter_next(&iter)) {
        if (!prop->get || !prop->set || strcmp(prop->name, "hotplugged") == 0) {
            continue;
        }
        // The error starts out null for each property. One that cannot be read is left out of the
        // answer, unlike in x86_cpu_to_dict, where it is fatal.
        Error *err = nullptr;
        ZObject *value = object_property_get_as_value(OBJECT(cpu), prop->name, &err);
        if (err) {
            error_free(err);
            continue;
        }
        zdict_put_obj(props, prop->name, value);
    }
}

} // namespace

void x86_cpu_list_models(FILE *f, fprintf_function cpu_fprintf)
{
    cpu_fprintf(f, "Available CPUs:\n");
    GSList *list = get_sorted_cpu_model_list();
    for (GSList *el = list; el; el = el->next) {
        ObjectClass *oc = static_cast<ObjectClass *>(el->data);
        X86CPUClass *xcc = X86_CPU_CLASS(oc);
        std::string name = x86_cpu_class_get_model_name(oc);
        const char *desc = xcc->description;
        // The class's own description wins; otherwise the model's id string is used, and a class
        // with neither prints an empty column.
        if (!desc && xcc->model) {
            desc = xcc->model->model_id;
        }
        cpu_fprintf(f, "x86 %16s  %-48s\n", name.c_str(), desc ? desc : "");
    }
    g_slist_free(list);

    cpu_fprintf(f, "\nRecognized CPUID flags:\n");
    for (int w = 0; w < FEATURE_WORDS; w++) {
        // The line starts with one space and each name adds another before itself, so "fpu" and
        // "vme" give two spaces, then "fpu vme".
        std::string line = " ";
        for (int b = 0; b < 32; b++) {
            const char *name = feature_word_info[w].names[b];
            if (name) {
                line += ' ';
                line += name;
            }
        }
        // A word without named flags still prints a line of two spaces, so the output keeps one
        // line per feature word.
        if (line == " ") {
            line = "  ";
        }
        cpu_fprintf(f, "%s\n", line.c_str());
    }
}

// Builds one record per non-abstract class. The caller owns the returned list with its records and
// strings; only the sorted class list is freed here.
CpuDefinitionInfoList *x86_query_cpu_definitions(Error **errp)
{
    CpuDefinitionInfoList *cpu_list = nullptr;
    GSList *list = get_sorted_cpu_model_list();
    for (GSList *el = list; el; el = el->next) {
        ObjectClass *oc = static_cast<ObjectClass *>(el->data);
        X86CPUClass *xcc = X86_CPU_CLASS(oc);
        CpuDefinitionInfo *info = g_new0(CpuDefinitionInfo, 1);
        info->name = g_strdup(x86_cpu_class_get_model_name(oc).c_str());
        // This instantiates and expands a CPU for each class, so the cost of the query grows with
        // the number of models.
        info->unavailable_features = x86_cpu_class_check_missing_features(xcc);
        // Set even when the list is null, so that an empty list reads as "nothing missing" and not
        // as "not known".
        info->has_unavailable_features = true;
        info->z_typename = g_strdup(object_class_get_name(oc));
        info->migration_safe = xcc->migration_safe;
        info->has_migration_safe = true;
        info->z_static = xcc->static_model;

        // Each record goes in front: the answer runs from the list's end.
        CpuDefinitionInfoList *entry = g_new0(CpuDefinitionInfoList, 1);
        entry->value = info;
        entry->next = cpu_list;
        cpu_list = entry;
    }
    g_slist_free(list);
    return cpu_list;
}

// Creates a CPU of the named model, applies the given properties and expands its features. On
// success the caller holds the reference and must drop it; on failure the result is null and errp
// carries the reason.
X86CPU *x86_cpu_from_model(const char *model, ZDict *props, Error **errp)
{
    ObjectClass *oc = cpu_class_by_name(TYPE_X86_CPU, model);
    if (!oc) {
        error_set_generic(errp, "CPU model '%s' not found", model);
        return nullptr;
    }
    X86CPU *xc = X86_CPU(object_new(object_class_get_name(oc)));
    Error *err = nullptr;
    if (props) {
        // Properties go in before expansion so that expansion works on the requested settings. The
        // first one that fails stops the loop, and expansion is then skipped.
        for (const ZDictEntry *e = zdict_first(props); e; e = zdict_next(props, e)) {
            object_property_set_from_value(OBJECT(xc), e->value, e->key, &err);
            if (err) {
                break;
            }
        }
    }
    if (!err) {
        expand_cpu_features(xc, &err);
    }
    // Both property and expansion failures end here, where the partly configured object is
    // released.
    if (err) {
        error_propagate(errp, err);
        object_unref(OBJECT(xc));
        return nullptr;
    }
    return xc;
}

CpuModelExpansionInfo *arch_query_cpu_model_expansion(CpuModelExpansionType type,
                                                      CpuModelInfo *model, Error **errp)
{
    ZDict *props = nullptr;
    if (model->has_props && model->props) {
        // Only a dictionary counts; another kind is ignored.
        props = zobject_to<ZDict>(model->props);
    }
    // A local error is used so that failure can be tested even when the caller passes a null errp.
    Error *err = nullptr;
    X86CPU *xc = x86_cpu_from_model(model->name, props, &err);
    if (err) {
        error_propagate(errp, err);
        return nullptr;
    }

    ZDict *result_props = zdict_new();
    const char *name;
    switch (type) {
    case CPU_MODEL_EXPANSION_TYPE_STATIC:
        // The static answer names "base" as its model and spells out the settings as properties,
        // whereas the full answer keeps the requested name.
        name = "base";
        x86_cpu_to_dict(xc, result_props);
        break;
    case CPU_MODEL_EXPANSION_TYPE_FULL:
        name = model->name;
        x86_cpu_to_dict_full(xc, result_props);
        break;
    default:
        error_set_generic(errp, "Unsupportted expansion type");
        // Neither the dictionary nor the CPU has been handed on yet, so this exit must release
        // both.
        zobject_unref(result_props);
        object_unref(OBJECT(xc));
        return nullptr;
    }
    x86_cpu_to_dict(xc, result_props);

    CpuModelExpansionInfo *ret = g_new0(CpuModelExpansionInfo, 1);
    ret->model = g_new0(CpuModelInfo, 1);
    // The name may be a literal or belong to the request, so the answer gets its own copy. The
    // dictionary is handed over to the answer, so it is not released here.
    ret->model->name = g_strdup(name);
    ret->model->props = result_props;
    ret->model->has_props = true;
    object_unref(OBJECT(xc));
    return ret;
}

// ---- The machine-protocol commands ----

CpuDefinitionInfoList *zmp_query_cpu_definitions(Error **errp)
{
    return x86_query_cpu_definitions(errp);
}

CpuModelExpansionInfo *zmp_query_cpu_model_expansion(CpuModelExpansionType type,
                                                     CpuModelInfo *model, Error **errp)
{
    return arch_query_cpu_model_expansion(type, model, errp);
}
