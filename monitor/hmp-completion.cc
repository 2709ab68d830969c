// Completion of human-monitor command lines: the line editor hands over
// the text left of the cursor, and the word being typed is completed as a
// command or "info" subcommand name, a file name, a block device name, or
// by the row's own completion function.  Completion never reports errors:
// whatever cannot be completed offers nothing.
#include "util/osdep.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "chardev/char.h"
#include "hmp-internal.h"
#include "hw/zdev-core.h"
#include "monitor/hmp.h"
#include "monitor/monitor-internal.h"
#include "block/block-backend.h"
#include "net/net.h"
#include "trace/control.h"
#include "util/config-file.h"
#include "util/readline.h"
#include "zapi-gen/zapi-commands-char.h"
#include "zapi-gen/zapi-commands-misc.h"
#include "zapi-gen/zapi-types-migration.h"
#include "zapi-gen/zapi-types-net.h"
#include "zapi-gen/zapi-types-run-state.h"
#include "zapi-gen/zapi-types-ui.h"
#include "zapi/util.h"
#include "zom/object-interfaces.h"
#include "zom/object.h"

namespace {

// The file completion's paths keep at most 1023 characters.
constexpr size_t kPathSize = 1024;
// Net clients looked at for a name.
constexpr int kMaxNetClients = 1024;

// Offers option when str is a prefix of it (the empty word matches all).
void add_completion_option(ReadLineState *rs, const char *str, const char *option)
{
    // A null on either side offers nothing, so callers can pass an optional name without testing
    // it first.
    if (!str || !option) {
        return;
    }
    // The comparison stops at the word's own length: "of" matches "off", while "offx" does not,
    // because its fourth character meets the end of "off". The match is case-sensitive.
    if (strncmp(option, str, strlen(str)) == 0) {
        readline_add_completion(rs, option);
    }
}

// The word's length becomes the completion index; then each name of the
// table that the word prefixes is offered.
void complete_from_lookup(ReadLineState *rs, const char *str, const ZEnumLookup &lookup)
{
    readline_set_completion_index(rs, int(strlen(str)));
    // The table is walked by its size field, not up to a null entry; a null slot inside it would
    // be skipped by add_completion_option.
    for (int i = 0; i < lookup.size; i++) {
        add_completion_option(rs, str, lookup.array[i]);
    }
}

void complete_on_off(ReadLineState *rs, const char *str)
{
    // The index is set before the options are added, as in the other completions here; "o" gives 1
    // and offers both words, "of" gives 2 and offers "off" alone.
    readline_set_completion_index(rs, int(strlen(str)));
    add_completion_option(rs, str, "on");
    add_completion_option(rs, str, "off");
}

void complete_trace_event_name(ReadLineState *rs, const char *str)
{
    readline_set_completion_index(rs, int(strlen(str)));
    // The word becomes a pattern with a trailing star, so the iterator does the prefix match and
    // its results need no second test. The word is not escaped: a star typed by the user is part
    // of the pattern too. The iterator is given this string, so it has to live until the loop
    // ends; g_autofree releases it on return.
    g_autofree char *pattern = g_strdup_printf("%s*", str);
    TraceEventCursor iter;
    trace_event_iter_init(&iter, pattern);
    while (TraceEvent *ev = trace_event_iter_next(&iter)) {
        readline_add_completion(rs, trace_event_get_name(ev));
    }
}

// Every alternative of the row's name that name prefixes.
void cmd_completion(ReadLineState *rs, const char *name, const char *list)
{
    const size_t name_len = strlen(name);
    // The loop has no condition of its own, as the exit sits after the work: the last alternative
    // must be offered before the terminator is noticed. For "help|?" the passes handle "help" and
    // then "?".
    for (const char *p = list;;) {
        // strchrnul yields the terminating zero when no bar is left, so the last alternative is
        // measured like the others, without a null check.
        const char *end = strchrnul(p, '|');
        // An alternative keeps at most 126 characters.
        char cmd[128];
        const size_t len = std::min(size_t(end - p), sizeof(cmd) - 2);
        memcpy(cmd, p, len);
        cmd[len] = '\0';
        // An empty name matches each alternative, so an empty command line lists aliases as well
        // as main names.
        if (name_len == 0 || strncmp(name, cmd, name_len) == 0) {
            readline_add_completion(rs, cmd);
        }
        if (*end == '\0') {
            return;
        }
        p = end + 1;
    }
}

// Splits the word at its last slash into a directory to read and a prefix to match. "/etc/ho"
// gives path "/etc/", input_path_len 5 and prefix "ho", and an entry "hosts" is offered as
// "/etc/hosts". The whole path is offered, not just the entry, so the caller must have set the
// completion index to the length of the whole word.
void file_completion(ReadLineState *rs, const char *input)
{
    char path[kPathSize];
    const char *file_prefix;
    size_t input_path_len;
    if (const char *slash = strrchr(input, '/')) {
        // The slash itself is counted, so that entry names can be appended directly. The cap
        // leaves one byte for the terminator.
        input_path_len = std::min(size_t(slash - input + 1), sizeof(path) - 1);
        memcpy(path, input, input_path_len);
        path[input_path_len] = '\0';
        file_prefix = slash + 1;
    } else {
        // A word without a slash reads the current directory, yet the copied part stays empty, so
        // "ma" is completed to "main.c" and not to "./main.c".
        input_path_len = 0;
        g_strlcpy(path, ".", sizeof(path));
        file_prefix = input;
    }
    DIR *ffs = opendir(path);
    if (!ffs) {
        return;
    }
    const size_t prefix_len = strlen(file_prefix);
    while (struct dirent *d = readdir(ffs)) {
        // These two entries are left out even when the prefix is empty or a dot. Other names
        // starting with a dot are offered like the rest.
        if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) {
            continue;
        }
        if (strncmp(d->d_name, file_prefix, prefix_len) != 0) {
            continue;
        }
        char file[kPathSize];
        memcpy(file, input, input_path_len);
        // input_path_len is at most 1023, so at least one byte remains and the subtraction cannot
        // wrap. A name that does not fit is cut and still terminated.
        g_strlcpy(file + input_path_len, d->d_name, sizeof(file) - input_path_len);
        // A directory comes back with its slash, for the next level.
        struct stat sb;
        // stat follows symbolic links, so a link to a directory gets the slash too. An entry that
        // cannot be examined, such as a dangling link, is still offered, without a slash.
        if (stat(file, &sb) == 0 && S_ISDIR(sb.st_mode)) {
            g_strlcat(file, "/", sizeof(file));
        }
        readline_add_completion(rs, file);
    }
    closedir(ffs);
}

// The type text after the next colon, or typestr when there is none.
const char *next_arg_type(const char *typestr)
{
    // Applied repeatedly, this steps through an args_type. For "device:B,file:F" the first call
    // returns "B,file:F", the second "F", and further calls stay at "F" because no colon is left.
    const char *p = strchr(typestr, ':');
    return p ? p + 1 : typestr;
}

// Completes the last of nb_args words against one table, which must end with a row whose name is
// null. args[0] is the command's name at this level. With one word or none, the name itself is
// completed; otherwise the row is looked up and decides how its arguments complete.
void monitor_find_completion_by_table(ReadLineState *rs, const HmpCommand *table, char **args,
                                      int nb_args)
{
    if (nb_args <= 1) {
        const char *cmdname = nb_args == 0 ? "" : args[0];
        readline_set_completion_index(rs, int(strlen(cmdname)));
        for (const HmpCommand *cmd = table; cmd->name; cmd++) {
            cmd_completion(rs, cmdname, cmd->name);
        }
        return;
    }
    const HmpCommand *cmd = table;
    // Earlier words must name a row according to compare_cmd, not merely prefix one as in
    // cmd_completion. Without a matching row there is nothing to say about the arguments.
    while (cmd->name && !compare_cmd(args[0], cmd->name)) {
        cmd++;
    }
    if (!cmd->name) {
        return;
    }
    if (cmd->sub_table) {
        // Dropping the first word makes the subcommand the new args[0]. "info ver" arrives here
        // with two words and recurses with one, so "ver" is completed as a name from the
        // sub-table.
        monitor_find_completion_by_table(rs, cmd->sub_table, args + 1, nb_args - 1);
        return;
    }
    if (cmd->command_completion) {
        // A row's own function takes precedence over its args_type. The count passed includes the
        // command's name and restarts in each sub-table, so 2 means the first argument at either
        // level.
        cmd->command_completion(rs, nb_args, args[nb_args - 1]);
        return;
    }
    // Words past the last argument complete like the last one.
    const char *ptype = next_arg_type(cmd->args_type);
    // The call above has already found the first argument's type, so two words need no step here.
    // With three words and "device:B,file:F" one step moves from B to F.
    for (int i = 0; i < nb_args - 2; i++) {
        ptype = next_arg_type(ptype);
    }
    while (ptype[0] == '-' && ptype[1] != '\0') {
        ptype = next_arg_type(ptype);
    }
    const char *str = args[nb_args - 1];
    switch (*ptype) {
    case 'F':
        readline_set_completion_index(rs, int(strlen(str)));
        file_completion(rs, str);
        break;
    case 'B':
        readline_set_completion_index(rs, int(strlen(str)));
        // Passing null starts the walk over the block back-ends, and the walk ends when blk_next
        // returns null.
        for (BlockBackend *blk = blk_next(nullptr); blk; blk = blk_next(blk)) {
            add_completion_option(rs, str, blk_name(blk));
        }
        break;
    case 's':
    case 'S':
        // help completes the names of the commands it describes.
        if (strcmp(cmd->name, "help|?") == 0) {
            monitor_find_completion_by_table(rs, table, args + 1, nb_args - 1);
        }
        break;
    default:
        break;
    }
}

} // namespace

// Entry point for the line editor; opaque is the Monitor whose command table is searched and whose
// line state receives the offers. The tables are initialised before anything reads them. After a
// successful parse, each way out releases the argument words.
void monitor_find_completion(void *opaque, const char *cmdline)
{
    auto *mon = static_cast<Monitor *>(opaque);
    hmp_init_tables();
    char *args[HMP_MAX_ARGS];
    int nb_args = 0;
    if (parse_cmdline(cmdline, &nb_args, args) < 0) {
        return;
    }
    // A blank at the end starts a new, empty word.
    const size_t len = strlen(cmdline);
    // parse_cmdline yields the same words with or without the trailing blank, so the difference is
    // restored here. "info" completes the name itself, while "info " becomes two words, the second
    // empty, and lists the subcommands.
    if (len > 0 && g_ascii_isspace(cmdline[len - 1])) {
        // With the array full there is no slot for the empty word, so nothing is offered and the
        // parsed words are released.
        if (nb_args >= HMP_MAX_ARGS) {
            free_cmdline_args(args, nb_args);
            return;
        }
        // The empty word is allocated rather than a literal because free_cmdline_args is handed
        // the whole array.
        args[nb_args++] = g_strdup("");
    }
    monitor_find_completion_by_table(mon->rs, mon->cmd_table, args, nb_args);
    free_cmdline_args(args, nb_args);
}

// ---- The rows' own completions (word 2 is the first argument) ----

void trace_event_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args == 2) {
        complete_trace_event_name(rs, str);
    } else if (nb_args == 3) {
        complete_on_off(rs, str);
    }
}

void info_trace_events_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args == 2) {
        complete_trace_event_name(rs, str);
    }
}

void loadvm_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    // No block node lists internal snapshots in this build: the block
    // layer's snapshot support is not built yet.
    readline_set_completion_index(rs, int(strlen(str)));
}

void sendkey_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    // Only the last key of the list.
    if (const char *sep = strrchr(str, '-')) {
        // str is moved before the lookup because the completion index is taken from its length.
        // "ctrl-al" completes "al" with index 2; "ctrl-" leaves an empty word and offers each key
        // name.
        str = sep + 1;
    }
    complete_from_lookup(rs, str, ZKeyCode_lookup);
}

void device_add_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    GSList *list = object_class_get_list(TYPE_DEVICE, false);
    for (GSList *elt = list; elt; elt = elt->next) {
        DeviceClass *dc = DEVICE_CLASS(static_cast<ObjectClass *>(elt->data));
        // Device types not marked user_creatable are passed over, so the offers are limited to
        // what the user may name in the command.
        if (dc->user_creatable) {
            add_completion_option(rs, str, object_class_get_name(OBJECT_CLASS(dc)));
        }
    }
    // This frees the list cells alone; the classes they point to are not touched.
    g_slist_free(list);
}

void device_del_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    GSList *list =
        zdev_build_hotpluggable_device_list(container_get(zdev_get_machine(), "/peripheral"));
    for (GSList *elt = list; elt; elt = elt->next) {
        Device *dev = static_cast<Device *>(elt->data);
        // Devices without an id are passed over, as there would be no name to offer.
        if (dev->id) {
            add_completion_option(rs, str, dev->id);
        }
    }
    g_slist_free(list);
}

void ringbuf_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    ChardevInfoList *list = zmp_query_chardev(nullptr);
    for (ChardevInfoList *e = list; e; e = e->next) {
        // The query result carries labels but is not used to tell the back-end's kind, so each
        // label is looked up again and the object's type is tested. A label that finds no device
        // is skipped.
        Chardev *chr = zyva_chr_find(e->value->label);
        if (chr && object_dynamic_cast(OBJECT(chr), TYPE_CHARDEV_RINGBUF)) {
            add_completion_option(rs, str, e->value->label);
        }
    }
    zapi_free_ChardevInfoList(list);
}

void migrate_set_capability_completion(ReadLineState *rs, int nb_args, const char *str)
{
    // The second word is a capability's name and the third its switch; further words get no
    // offers.
    if (nb_args == 2) {
        complete_from_lookup(rs, str, MigrationCapability_lookup);
    } else if (nb_args == 3) {
        complete_on_off(rs, str);
    }
}

void migrate_set_parameter_completion(ReadLineState *rs, int nb_args, const char *str)
{
    // Only the parameter's name is completed; its value gets no offers.
    if (nb_args == 2) {
        complete_from_lookup(rs, str, MigrationParameter_lookup);
    }
}

void netdev_add_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args == 2) {
        complete_from_lookup(rs, str, NetClientDriver_lookup);
    }
}

namespace {

// The names of the net clients not of kind except, which the word
// prefixes; with netdev_only, only those that came from a "netdev" set.
void complete_net_clients(ReadLineState *rs, const char *str, NetClientDriver except,
                          bool netdev_only)
{
    readline_set_completion_index(rs, int(strlen(str)));
    // The array holds borrowed pointers: g_free at the end releases the array and leaves the
    // clients alone.
    auto *ncs = g_new0(NetClientState *, kMaxNetClients);
    // The count is clamped to the array's size, so the loop stays inside it even if the search
    // reports more clients than it was given room for.
    const int count =
        std::min(net_clients_find_except(nullptr, ncs, except, kMaxNetClients), kMaxNetClients);
    // The lookup is skipped when no filter is wanted. If the filter is wanted but the option group
    // is not found, each client is rejected below and nothing is offered.
    ZyvaOptsList *netdevs = netdev_only ? zyva_find_opts_err("netdev", nullptr) : nullptr;
    for (int i = 0; i < count; i++) {
        const char *name = ncs[i]->name;
        if (netdev_only && (!netdevs || !zyva_opts_find(netdevs, name))) {
            continue;
        }
        add_completion_option(rs, str, name);
    }
    g_free(ncs);
}

} // namespace

void netdev_del_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args == 2) {
        // Network cards are excluded, and the remaining clients must have their name in the
        // "netdev" options, which leaves out clients set up some other way.
        complete_net_clients(rs, str, NET_CLIENT_DRIVER_NIC, true);
    }
}

void set_link_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args == 2) {
        // Any client's link may be named here, cards included, so the "netdev" filter is off.
        complete_net_clients(rs, str, NET_CLIENT_DRIVER_NONE, false);
    } else if (nb_args == 3) {
        complete_on_off(rs, str);
    }
}

void object_add_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    GSList *list = object_class_get_list(TYPE_USER_CREATABLE, false);
    for (GSList *elt = list; elt; elt = elt->next) {
        const char *name = object_class_get_name(static_cast<ObjectClass *>(elt->data));
        // The list may contain the interface type that was searched for; it is skipped, being no
        // object type to create.
        if (strcmp(name, TYPE_USER_CREATABLE) != 0) {
            add_completion_option(rs, str, name);
        }
    }
    g_slist_free(list);
}

void object_del_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    ObjectPropertyInfoList *list = zmp_zom_list("/objects", nullptr);
    for (ObjectPropertyInfoList *e = list; e; e = e->next) {
        // The user's objects are the children of "/objects".
        if (strncmp(e->value->type, "child", 5) == 0) {
            add_completion_option(rs, str, e->value->name);
        }
    }
    zapi_free_ObjectPropertyInfoList(list);
}

void watchdog_action_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args == 2) {
        complete_from_lookup(rs, str, WatchdogAction_lookup);
    }
}

void chardev_add_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    // The offers are back-end kinds, whereas chardev_remove_completion offers the labels of
    // existing devices.
    readline_set_completion_index(rs, int(strlen(str)));
    ChardevBackendInfoList *list = zmp_query_chardev_backends(nullptr);
    for (ChardevBackendInfoList *e = list; e; e = e->next) {
        add_completion_option(rs, str, e->value->name);
    }
    zapi_free_ChardevBackendInfoList(list);
}

void chardev_remove_completion(ReadLineState *rs, int nb_args, const char *str)
{
    if (nb_args != 2) {
        return;
    }
    readline_set_completion_index(rs, int(strlen(str)));
    ChardevInfoList *list = zmp_query_chardev(nullptr);
    for (ChardevInfoList *e = list; e; e = e->next) {
        add_completion_option(rs, str, e->value->label);
    }
    zapi_free_ChardevInfoList(list);
}
