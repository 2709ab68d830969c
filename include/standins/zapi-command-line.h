// Schema records of the reply of "query-command-line-options", as plain
// records, and its handler.
//
// Stand-in: the generated schema bindings replace this with their own
// records, free functions and the marshaller that calls the handler.
#pragma once

#include "util/osdep.h"
#include "standins/zenum-lookup.h"

struct Error;

// Numbered as sent.
enum CommandLineParameterType : int32_t {
    COMMAND_LINE_PARAMETER_TYPE_STRING = 0,
    COMMAND_LINE_PARAMETER_TYPE_BOOLEAN = 1,
    COMMAND_LINE_PARAMETER_TYPE_NUMBER = 2,
    COMMAND_LINE_PARAMETER_TYPE_SIZE = 3,
    COMMAND_LINE_PARAMETER_TYPE__MAX = 4,
};

extern const ZEnumLookup CommandLineParameterType_lookup;

struct CommandLineParameterInfo {
    char *name;                    // "name"
    CommandLineParameterType type; // "type"
    bool has_help;
    char *help; // "help"
    bool has_q_default;
    char *q_default; // "default"
};

struct CommandLineParameterInfoList {
    CommandLineParameterInfoList *next;
    CommandLineParameterInfo *value;
};

struct CommandLineOptionInfo {
    char *option;                             // "option"
    CommandLineParameterInfoList *parameters; // "parameters"
};

struct CommandLineOptionInfoList {
    CommandLineOptionInfoList *next;
    CommandLineOptionInfo *value;
};

// Null is ignored by every free function.
void zapi_free_CommandLineParameterInfo(CommandLineParameterInfo *obj);
void zapi_free_CommandLineParameterInfoList(CommandLineParameterInfoList *obj);
void zapi_free_CommandLineOptionInfo(CommandLineOptionInfo *obj);
void zapi_free_CommandLineOptionInfoList(CommandLineOptionInfoList *obj);

// "query-command-line-options" (optional option).
CommandLineOptionInfoList *zmp_query_command_line_options(bool has_option, const char *option,
                                                          Error **errp);
