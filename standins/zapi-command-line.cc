// Free functions and names of the "query-command-line-options" records.
#include "util/osdep.h"

#include "standins/zapi-command-line.h"

namespace {

constexpr const char *parameter_type_names[] = {
    "string",
    "boolean",
    "number",
    "size",
};
static_assert(ARRAY_SIZE(parameter_type_names) == COMMAND_LINE_PARAMETER_TYPE__MAX);

} // namespace

const ZEnumLookup CommandLineParameterType_lookup = {
    .array = parameter_type_names,
    .size = COMMAND_LINE_PARAMETER_TYPE__MAX,
};

void zapi_free_CommandLineParameterInfo(CommandLineParameterInfo *obj)
{
    if (!obj) {
        return;
    }
    g_free(obj->name);
    g_free(obj->help);
    g_free(obj->q_default);
    g_free(obj);
}

void zapi_free_CommandLineParameterInfoList(CommandLineParameterInfoList *obj)
{
    while (obj) {
        CommandLineParameterInfoList *next = obj->next;
        zapi_free_CommandLineParameterInfo(obj->value);
        g_free(obj);
        obj = next;
    }
}

void zapi_free_CommandLineOptionInfo(CommandLineOptionInfo *obj)
{
    if (!obj) {
        return;
    }
    g_free(obj->option);
    zapi_free_CommandLineParameterInfoList(obj->parameters);
    g_free(obj);
}

void zapi_free_CommandLineOptionInfoList(CommandLineOptionInfoList *obj)
{
    while (obj) {
        CommandLineOptionInfoList *next = obj->next;
        zapi_free_CommandLineOptionInfo(obj->value);
        g_free(obj);
        obj = next;
    }
}
