// The human monitor: its two command tables (the command table and the
// "info" table), how a command line finds its row and runs, the argument
// language and expression evaluator, "help", and completion.
//
// Rows whose handlers belong to other subsystems (the target, the buses,
// the board loader, block, migration, networking, USB, sound, input) are
// in the tables with their arguments and help; their owners hand over the
// handler by registering a row of the same name with
// hmp_register_commands() or hmp_register_info_commands().  A row whose
// owner has not registered answers "The command %s is not available in
// this build yet".
#pragma once

#include "util/osdep.h"

struct Monitor;
struct ReadLineState;
struct ZDict;

struct HmpCommand {
    // The name, or several alternatives separated by "|" ("p|print").
    const char *name;
    // The argument types, as "name:type" items separated by commas.
    const char *args_type;
    // The parameters shown by "help".
    const char *params;
    const char *help;
    // The handler, with the parsed arguments by name.
    void (*cmd)(Monitor *mon, const ZDict *args);
    // The "info" row's table of subcommands; null elsewhere.
    const HmpCommand *sub_table;
    // Offers candidates for the word being typed: (line editor, number of
    // words on the line, the last word).
    void (*command_completion)(ReadLineState *rs, int nb_args, const char *str);
};

// The guest target's rows of the command table and of the "info" table,
// each ended by a row without a name.
const HmpCommand *target_hmp_commands();
const HmpCommand *target_hmp_info_commands();

// Hands the handlers of rows (ended by a row without a name) to the rows
// of the command table with the same names; for the subsystems that own
// them, at load time.  Only a row's name and handler are read: the tables
// hold the arguments and help.
void hmp_register_commands(const HmpCommand *rows);
// The same for the "info" table.
void hmp_register_info_commands(const HmpCommand *rows);
// The name of the first target or registered row that no table has, or
// null: such a row would never run.
const char *hmp_stray_registered_row();

// Sorts both tables by name and binds the owners' handlers; done once,
// by monitor_init_globals() or the first lookup, whichever comes first.
void hmp_init_tables();

// The row of the command table, or of the "info" table, that one of
// whose names is name; null when there is none.
const HmpCommand *hmp_find_command(const char *name);
const HmpCommand *hmp_find_info_command(const char *name);

// The command table and the "info" table, sorted by name, each ended by a
// row without a name.
extern const HmpCommand *const hmp_cmds;
extern const HmpCommand *const hmp_info_cmds;

// Runs one command line for mon (its output goes to mon, which is the
// current monitor while it runs).
void handle_hmp_command(Monitor *mon, const char *cmdline);
// The "help" listing for name (null: the whole command table; "log": the
// log items).
void help_cmd(Monitor *mon, const char *name);
// The line editor's completion callback; opaque is the Monitor.
void monitor_find_completion(void *opaque, const char *cmdline);

// ---- The argument language (for the commands and completion) ----

// At most this many words on a line for help and completion.
inline constexpr int HMP_MAX_ARGS = 16;

// Reads one word (bare, or quoted with the escapes \n \r \\ \' \") into buf
// (cut to size - 1 characters) and moves *pp past it.  0, or -1 at the end
// of the text or after printing a quoting error on standard output.
int get_str(char *buf, int buf_size, const char **pp);
// Splits line into at most HMP_MAX_ARGS new words; 0, or -1 (nothing kept).
int parse_cmdline(const char *line, int *pnb_args, char **args);
void free_cmdline_args(char **args, int nb_args);
// Evaluates one integer expression at *pp (registers as $name) and moves
// *pp past it; -1 after printing the error on mon.
int get_expr(Monitor *mon, int64_t *pval, const char **pp);
// Parses the arguments after the command name by cmd's args_type; a new
// dictionary, or null after printing the error on mon.
ZDict *monitor_parse_arguments(Monitor *mon, const char **endp, const HmpCommand *cmd);
// Whether name is one of the "|"-separated alternatives of list.
bool compare_cmd(const char *name, const char *list);
