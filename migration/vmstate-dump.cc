// The saved-state description dump.  Names go out unescaped; the format
// is read by tools that compare two builds' dumps.
#include "util/osdep.h"

#include "migration/vmstate-dump.h"

#include "hw/boards.h"
#include "hw/zdev-core.h"
#include "migration/vmstate.h"
#include "zom/object.h"

namespace {

void dump_vmstate_description(FILE *out, const VMStateDescription *vmsd, int indent,
                              bool is_subsection);

void dump_vmstate_field(FILE *out, const VMStateField *field, int indent)
{
    fprintf(out, "%*s{\n", indent, "");
    indent += 2;
    fprintf(out, "%*s\"field\": \"%s\",\n", indent, "", field->name);
    fprintf(out, "%*s\"version_id\": %d,\n", indent, "", field->version_id);
    fprintf(out, "%*s\"field_exists\": %s,\n", indent, "", field->field_exists ? "true" : "false");
    fprintf(out, "%*s\"size\": %zu", indent, "", field->size);
    if (field->vmsd) {
        fprintf(out, ",\n");
        dump_vmstate_description(out, field->vmsd, indent, false);
    }
    fprintf(out, "\n%*s}", indent - 2, "");
}

void dump_vmstate_subsection(FILE *out, const VMStateDescription *const *subsection, int indent)
{
    if (*subsection) {
        dump_vmstate_description(out, *subsection, indent, true);
    }
}

void dump_vmstate_description(FILE *out, const VMStateDescription *vmsd, int indent,
                              bool is_subsection)
{
    if (is_subsection) {
        fprintf(out, "%*s{\n", indent, "");
    } else {
        fprintf(out, "%*s\"%s\": {\n", indent, "", "Description");
    }
    indent += 2;
    fprintf(out, "%*s\"name\": \"%s\",\n", indent, "", vmsd->name);
    fprintf(out, "%*s\"version_id\": %d,\n", indent, "", vmsd->version_id);
    fprintf(out, "%*s\"minimum_version_id\": %d", indent, "", vmsd->minimum_version_id);
    if (vmsd->fields) {
        fprintf(out, ",\n%*s\"Fields\": [\n", indent, "");
        bool first = true;
        for (const VMStateField *field = vmsd->fields; field->name; field++) {
            // Validation hooks, not state.
            if (field->flags & VMS_MUST_EXIST) {
                continue;
            }
            if (!first) {
                fprintf(out, ",\n");
            }
            dump_vmstate_field(out, field, indent + 2);
            first = false;
        }
        fprintf(out, "\n%*s]", indent, "");
    }
    if (vmsd->subsections) {
        fprintf(out, ",\n%*s\"Subsections\": [\n", indent, "");
        bool first = true;
        for (const VMStateDescription *const *sub = vmsd->subsections; *sub; sub++) {
            if (!first) {
                fprintf(out, ",\n");
            }
            dump_vmstate_subsection(out, sub, indent + 2);
            first = false;
        }
        fprintf(out, "\n%*s]", indent, "");
    }
    fprintf(out, "\n%*s}", indent - 2, "");
}

void dump_machine_type(FILE *out)
{
    MachineClass *mc = MACHINE_GET_CLASS(current_machine);
    fprintf(out, "  \"vmschkmachine\": {\n");
    fprintf(out, "    \"Name\": \"%s\"\n", mc->name);
    fprintf(out, "  },\n");
}

} // namespace

void dump_vmstate_json_to_file(FILE *out)
{
    fprintf(out, "{\n");
    dump_machine_type(out);

    bool first = true;
    GSList *list = object_class_get_list(TYPE_DEVICE, true);
    for (GSList *elt = list; elt; elt = elt->next) {
        auto *dc = reinterpret_cast<DeviceClass *>(
            object_class_dynamic_cast(static_cast<ObjectClass *>(elt->data), TYPE_DEVICE));
        if (!dc || !dc->vmsd) {
            continue;
        }
        const char *name = object_class_get_name(OBJECT_CLASS(dc));
        if (!first) {
            fprintf(out, ",\n");
        }
        fprintf(out, "%*s\"%s\": {\n", 2, "", name);
        fprintf(out, "%*s\"Name\": \"%s\",\n", 4, "", name);
        fprintf(out, "%*s\"version_id\": %d,\n", 4, "", dc->vmsd->version_id);
        fprintf(out, "%*s\"minimum_version_id\": %d,\n", 4, "", dc->vmsd->minimum_version_id);
        dump_vmstate_description(out, dc->vmsd, 4, false);
        fprintf(out, "\n%*s}", 2, "");
        first = false;
    }
    g_slist_free(list);
    fprintf(out, "\n}\n");
    fclose(out);
}
