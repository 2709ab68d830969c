// Creating character devices from the "chardev" option group, from the
// legacy one-string descriptions (-serial, -monitor, ...) and from the
// machine-protocol commands, and the commands that change, remove and list
// devices.
//
// Every path ends in zyva_chardev_new(): an option set is first turned
// into a backend description (the class's parse slot, or the common log
// options alone), a legacy string first into an option set.
#include "util/osdep.h"

#include "chardev/char-fe.h"
#include "chardev/char-mux.h"
#include "chardev/char.h"
#include "monitor/monitor.h"
#include "sysemu/replay.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/id.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-char.h"

// clang-format off
ZyvaOptsList zyva_chardev_opts = {
    .name = "chardev",
    .implied_opt_name = "backend",
    .merge_lists = false,
    .head = {},
    .desc = {
        {"backend", ZYVA_OPT_STRING, nullptr, nullptr},
        {"path", ZYVA_OPT_STRING, nullptr, nullptr},
        {"host", ZYVA_OPT_STRING, nullptr, nullptr},
        {"port", ZYVA_OPT_STRING, nullptr, nullptr},
        {"fd", ZYVA_OPT_STRING, nullptr, nullptr},
        {"localaddr", ZYVA_OPT_STRING, nullptr, nullptr},
        {"localport", ZYVA_OPT_STRING, nullptr, nullptr},
        {"to", ZYVA_OPT_NUMBER, nullptr, nullptr},
        {"ipv4", ZYVA_OPT_BOOL, nullptr, nullptr},
        {"ipv6", ZYVA_OPT_BOOL, nullptr, nullptr},
        {"wait", ZYVA_OPT_BOOL, nullptr, nullptr},
        {"server", ZYVA_OPT_BOOL, nullptr, nullptr},
        {"delay", ZYVA_OPT_BOOL, nullptr, nullptr},
        {"reconnect", ZYVA_OPT_NUMBER, nullptr, nullptr},
        {"telnet", ZYVA_OPT_BOOL, nullptr, nullptr},
        {"tn3270", ZYVA_OPT_BOOL, nullptr, nullptr},
        {"tls-creds", ZYVA_OPT_STRING, nullptr, nullptr},
        {"width", ZYVA_OPT_NUMBER, nullptr, nullptr},
        {"height", ZYVA_OPT_NUMBER, nullptr, nullptr},
        {"cols", ZYVA_OPT_NUMBER, nullptr, nullptr},
        {"rows", ZYVA_OPT_NUMBER, nullptr, nullptr},
        {"mux", ZYVA_OPT_BOOL, nullptr, nullptr},
        {"signal", ZYVA_OPT_BOOL, nullptr, nullptr},
        {"name", ZYVA_OPT_STRING, nullptr, nullptr},
        {"debug", ZYVA_OPT_NUMBER, nullptr, nullptr},
        {"size", ZYVA_OPT_SIZE, nullptr, nullptr},
        {"chardev", ZYVA_OPT_STRING, nullptr, nullptr},
        {"append", ZYVA_OPT_BOOL, nullptr, nullptr},
        {"logfile", ZYVA_OPT_STRING, nullptr, nullptr},
        {"logappend", ZYVA_OPT_BOOL, nullptr, nullptr},
        {},
    },
};
// clang-format on

namespace {

// Kind names that stand for another.
struct ChardevAlias {
    const char *typename_;
    const char *alias;
};

constexpr ChardevAlias chardev_alias_table[] = {
    {"serial", "tty"},
};

const char *chardev_alias_translate(const char *name)
{
    for (const ChardevAlias &a : chardev_alias_table) {
        if (name && g_str_equal(a.alias, name)) {
            return a.typename_;
        }
    }
    return name;
}

bool is_help_option(const char *name)
{
    return name && (g_str_equal(name, "help") || g_str_equal(name, "?"));
}

// ---- Legacy strings ----

void set_opt(ZyvaOpts *opts, const char *name, const char *value)
{
    zyva_opt_set(opts, name, value, &error_abort);
}

// Fields of "host:port" and ":port"; sized for the scan widths below.
struct HostPort {
    char host[65];
    char port[33];
    // Characters consumed.
    int len;
};

// host (up to 64 characters, no ':'), ':' and port (up to 32 characters,
// none of port_stops), or ':' and a port alone (empty host).
bool scan_host_port(const char *p, bool stop_at_at, HostPort *hp)
{
    const char *full = stop_at_at ? "%64[^:]:%32[^@,]%n" : "%64[^:]:%32[^,]%n";
    const char *bare = stop_at_at ? ":%32[^@,]%n" : ":%32[^,]%n";
    hp->len = 0;
    if (sscanf(p, full, hp->host, hp->port, &hp->len) >= 2) {
        return true;
    }
    hp->host[0] = '\0';
    hp->len = 0;
    return sscanf(p, bare, hp->port, &hp->len) >= 1;
}

bool parse_vc(ZyvaOpts *opts, const char *text, const char *rest)
{
    set_opt(opts, "backend", "vc");
    // Any other continuation after "vc" is ignored.
    if (*rest != ':') {
        return true;
    }
    char a[8];
    char b[8];
    if (sscanf(rest + 1, "%7[0-9]x%7[0-9]", a, b) == 2) {
        set_opt(opts, "width", a);
        set_opt(opts, "height", b);
        return true;
    }
    if (sscanf(rest + 1, "%7[0-9]Cx%7[0-9]C", a, b) == 2) {
        set_opt(opts, "cols", a);
        set_opt(opts, "rows", b);
        return true;
    }
    return false;
}

bool parse_console(ZyvaOpts *opts, const char *text, const char *rest)
{
    set_opt(opts, "backend", "console");
    return true;
}

bool parse_com(ZyvaOpts *opts, const char *text, const char *rest)
{
    set_opt(opts, "backend", "serial");
    set_opt(opts, "path", text);
    return true;
}

bool parse_file(ZyvaOpts *opts, const char *text, const char *rest)
{
    set_opt(opts, "backend", "file");
    set_opt(opts, "path", rest);
    return true;
}

bool parse_pipe(ZyvaOpts *opts, const char *text, const char *rest)
{
    set_opt(opts, "backend", "pipe");
    set_opt(opts, "path", rest);
    return true;
}

// "tcp:", "telnet:" and "tn3270:": host and port, then further options.
bool parse_tcp_common(ZyvaOpts *opts, const char *rest, const char *protocol)
{
    HostPort hp;
    if (!scan_host_port(rest, false, &hp)) {
        return false;
    }
    set_opt(opts, "backend", "socket");
    set_opt(opts, "host", hp.host);
    set_opt(opts, "port", hp.port);
    if (rest[hp.len] == ',') {
        Error *err = nullptr;
        if (!zyva_opts_do_parse(opts, rest + hp.len + 1, nullptr, &err)) {
            error_report_err(err);
            return false;
        }
    }
    if (protocol) {
        set_opt(opts, protocol, "on");
    }
    return true;
}

bool parse_tcp(ZyvaOpts *opts, const char *text, const char *rest)
{
    return parse_tcp_common(opts, rest, nullptr);
}

bool parse_telnet(ZyvaOpts *opts, const char *text, const char *rest)
{
    return parse_tcp_common(opts, rest, "telnet");
}

bool parse_tn3270(ZyvaOpts *opts, const char *text, const char *rest)
{
    return parse_tcp_common(opts, rest, "tn3270");
}

// "udp:[host]:port[@[localaddr]:localport]"; anything after is ignored.
bool parse_udp(ZyvaOpts *opts, const char *text, const char *rest)
{
    set_opt(opts, "backend", "udp");
    HostPort hp;
    if (!scan_host_port(rest, true, &hp)) {
        return false;
    }
    set_opt(opts, "host", hp.host);
    set_opt(opts, "port", hp.port);
    if (rest[hp.len] != '@') {
        return true;
    }
    HostPort local;
    if (!scan_host_port(rest + hp.len + 1, false, &local)) {
        return false;
    }
    set_opt(opts, "localaddr", local.host);
    set_opt(opts, "localport", local.port);
    return true;
}

bool parse_unix(ZyvaOpts *opts, const char *text, const char *rest)
{
    set_opt(opts, "backend", "socket");
    Error *err = nullptr;
    if (!zyva_opts_do_parse(opts, rest, "path", &err)) {
        error_report_err(err);
        return false;
    }
    return true;
}

bool parse_parallel(ZyvaOpts *opts, const char *text, const char *rest)
{
    set_opt(opts, "backend", "parallel");
    set_opt(opts, "path", text);
    return true;
}

bool parse_host_serial(ZyvaOpts *opts, const char *text, const char *rest)
{
    set_opt(opts, "backend", "serial");
    set_opt(opts, "path", text);
    return true;
}

enum class Match { Exact, Prefix };

// One legacy form: the text (or its beginning) and how the rest is read.
// The handler gets the whole text and what follows the prefix.
struct CompatRule {
    Match match;
    const char *text;
    bool (*parse)(ZyvaOpts *opts, const char *text, const char *rest);
};

// Tried in order; the first that matches decides.
constexpr CompatRule compat_rules[] = {
    {Match::Prefix, "vc", parse_vc},
    {Match::Exact, "con:", parse_console},
    {Match::Prefix, "COM", parse_com},
    {Match::Prefix, "file:", parse_file},
    {Match::Prefix, "pipe:", parse_pipe},
    {Match::Prefix, "tcp:", parse_tcp},
    {Match::Prefix, "telnet:", parse_telnet},
    {Match::Prefix, "tn3270:", parse_tn3270},
    {Match::Prefix, "udp:", parse_udp},
    {Match::Prefix, "unix:", parse_unix},
    {Match::Prefix, "/dev/parport", parse_parallel},
    {Match::Prefix, "/dev/ppi", parse_parallel},
    {Match::Prefix, "/dev/", parse_host_serial},
};

// Kinds written as their bare name; matched before the rules.
constexpr const char *compat_plain_kinds[] = {
    "null", "pty", "msmouse", "wctablet", "braille", "testdev", "stdio",
};

// Fills opts from the text; false when no form matches or a part does not
// scan.
bool parse_compat_into(ZyvaOpts *opts, const char *filename)
{
    for (const char *kind : compat_plain_kinds) {
        if (g_str_equal(filename, kind)) {
            set_opt(opts, "backend", filename);
            return true;
        }
    }
    for (const CompatRule &rule : compat_rules) {
        const char *rest = nullptr;
        bool hit = rule.match == Match::Exact ? g_str_equal(filename, rule.text)
                                              : strstart(filename, rule.text, &rest);
        if (hit) {
            return rule.parse(opts, filename, rest ? rest : "");
        }
    }
    return false;
}

// ---- Kinds ----

struct NameForeach {
    void (*fn)(const char *name, void *opaque);
    void *opaque;
};

void chardev_class_name(ObjectClass *oc, void *opaque)
{
    auto *nf = static_cast<NameForeach *>(opaque);
    const char *name = object_class_get_name(oc);
    g_assert(g_str_has_prefix(name, CHARDEV_TYPE_PREFIX));
    if (CHARDEV_CLASS(oc)->internal) {
        return;
    }
    nf->fn(name + CHARDEV_TYPE_PREFIX_LEN, nf->opaque);
}

void append_name(const char *name, void *opaque)
{
    GString *str = static_cast<GString *>(opaque);
    g_string_append_printf(str, "\n%s", name);
}

void prepend_backend_info(const char *name, void *opaque)
{
    auto **list = static_cast<ChardevBackendInfoList **>(opaque);
    auto *info = g_new0(ChardevBackendInfo, 1);
    info->name = g_strdup(name);
    auto *entry = g_new0(ChardevBackendInfoList, 1);
    entry->value = info;
    entry->next = *list;
    *list = entry;
}

const char *class_type_name(ChardevClass *cc)
{
    return object_class_get_name(OBJECT_CLASS(cc));
}

// The class serving a description's kind.
ChardevClass *class_of_backend(ChardevBackend *backend, Error **errp)
{
    return char_get_class(zapi_enum_lookup(&ChardevBackendKind_lookup, backend->type), errp);
}

// What chardev-add and chardev-change answer.  Only a pseudo-terminal
// device would fill "pty", and this program has none.
ChardevReturn *new_chardev_return()
{
    return g_new0(ChardevReturn, 1);
}

// Binding the front-end record to chr cannot fail where it is used: the
// record was just unbound from a device that had no other front end.
void rebind(CharFrontEnd *be, Chardev *chr)
{
    zyva_chr_fe_init(be, chr, &error_abort);
}

// Detaches the record from chr without touching its callbacks, which the
// record keeps for the device it goes back to.  A multiplexer's slot is
// cleared too: finalizing the multiplexer would otherwise unbind the
// record from that other device.
void unbind_record(CharFrontEnd *be, Chardev *chr)
{
    if (chr->frontend == be) {
        chr->frontend = nullptr;
    }
    if (CHARDEV_IS_MUX(chr)) {
        MuxChardev *d = MUX_CHARDEV(chr);
        if (be->tag >= 0 && be->tag < MAX_MUX && d->frontends[be->tag] == be) {
            d->frontends[be->tag] = nullptr;
        }
    }
    be->chr = nullptr;
}

// Adds chr (created without id) to "/chardevs" under id, taking over the
// creation reference.
void adopt(Chardev *chr, const char *id)
{
    object_property_add_child(zyva_chr_get_chardevs_root(), id, OBJECT(chr), &error_abort);
    object_unref(OBJECT(chr));
}

} // namespace

// ---- Option sets ----

ZyvaOpts *zyva_chr_parse_compat(const char *label, const char *filename)
{
    Error *err = nullptr;
    ZyvaOpts *opts = zyva_opts_create(&zyva_chardev_opts, label, true, &err);
    if (!opts) {
        error_report_err(err);
        return nullptr;
    }
    const char *rest;
    if (strstart(filename, "mon:", &rest)) {
        filename = rest;
        set_opt(opts, "mux", "on");
        if (g_str_equal(filename, "stdio")) {
            // Control-C must reach the monitor, not end the program.
            set_opt(opts, "signal", "off");
        }
    }
    if (!parse_compat_into(opts, filename)) {
        zyva_opts_del(opts);
        return nullptr;
    }
    return opts;
}

void zyva_chr_parse_common(ZyvaOpts *opts, ChardevCommon *backend)
{
    const char *logfile = zyva_opt_get(opts, "logfile");
    backend->has_logfile = logfile != nullptr;
    backend->logfile = g_strdup(logfile);
    backend->has_logappend = true;
    backend->logappend = zyva_opt_get_bool(opts, "logappend", false);
}

SocketAddressLegacy *zyva_chr_parse_inet(ZyvaOpts *opts, const char *host, const char *port)
{
    SocketAddressLegacy *addr = g_new0(SocketAddressLegacy, 1);
    addr->type = SOCKET_ADDRESS_LEGACY_KIND_INET;
    InetSocketAddress *inet = g_new0(InetSocketAddress, 1);
    addr->u.inet.data = inet;
    inet->host = g_strdup(host);
    inet->port = g_strdup(port);
    if (opts && zyva_opt_get(opts, "ipv4")) {
        inet->has_ipv4 = true;
        inet->ipv4 = zyva_opt_get_bool(opts, "ipv4", false);
    }
    if (opts && zyva_opt_get(opts, "ipv6")) {
        inet->has_ipv6 = true;
        inet->ipv6 = zyva_opt_get_bool(opts, "ipv6", false);
    }
    return addr;
}

ChardevClass *char_get_class(const char *driver, Error **errp)
{
    g_autofree char *typename_ = g_strdup_printf("%s%s", CHARDEV_TYPE_PREFIX, driver);
    ObjectClass *oc = object_class_by_name(typename_);
    ObjectClass *cc = oc ? object_class_dynamic_cast(oc, TYPE_CHARDEV) : nullptr;
    if (!cc) {
        error_set_generic(errp, "'%s' is not a valid char driver name", driver);
        return nullptr;
    }
    if (object_class_is_abstract(cc)) {
        error_set_generic(errp, "Parameter '%s' expects %s", "driver", "abstract device type");
        return nullptr;
    }
    if (CHARDEV_CLASS(cc)->internal) {
        error_set_generic(errp, "'%s' is not a valid char driver name", driver);
        return nullptr;
    }
    return CHARDEV_CLASS(cc);
}

void chardev_name_foreach(void (*fn)(const char *name, void *opaque), void *opaque)
{
    NameForeach nf = {fn, opaque};
    object_class_foreach(chardev_class_name, TYPE_CHARDEV, false, &nf);
    for (const ChardevAlias &a : chardev_alias_table) {
        fn(a.alias, opaque);
    }
}

ChardevBackend *zyva_chr_parse_opts(ZyvaOpts *opts, Error **errp)
{
    const char *name = chardev_alias_translate(zyva_opt_get(opts, "backend"));
    if (!name) {
        error_set_generic(errp, "chardev: \"%s\" missing backend", zyva_opts_id(opts));
        return nullptr;
    }
    ChardevClass *cc = char_get_class(name, errp);
    if (!cc) {
        return nullptr;
    }

    auto *backend = g_new0(ChardevBackend, 1);
    backend->type = CHARDEV_BACKEND_KIND_NULL;
    if (cc->parse) {
        Error *local_err = nullptr;
        cc->parse(opts, backend, &local_err);
        if (local_err) {
            error_propagate(errp, local_err);
            zapi_free_ChardevBackend(backend);
            return nullptr;
        }
        return backend;
    }
    // A kind without options of its own still carries the log options.
    auto *common = g_new0(ChardevCommon, 1);
    zyva_chr_parse_common(opts, common);
    backend->u.null.data = common;
    return backend;
}

Chardev *zyva_chr_new_from_opts(ZyvaOpts *opts, Error **errp)
{
    const char *name = chardev_alias_translate(zyva_opt_get(opts, "backend"));
    if (is_help_option(name)) {
        GString *str = g_string_new("");
        chardev_name_foreach(append_name, str);
        error_report("Available chardev backend types: %s", str->str);
        g_string_free(str, true);
        return nullptr;
    }

    const char *id = zyva_opts_id(opts);
    if (!id) {
        error_set_generic(errp, "chardev: no id specified");
        return nullptr;
    }

    ChardevBackend *backend = zyva_chr_parse_opts(opts, errp);
    if (!backend) {
        return nullptr;
    }
    Chardev *chr = nullptr;
    g_autofree char *base_id = nullptr;
    ChardevClass *cc = char_get_class(name, errp);
    if (cc) {
        if (zyva_opt_get_bool(opts, "mux", false)) {
            base_id = g_strdup_printf("%s-base", id);
        }
        chr = zyva_chardev_new(base_id ? base_id : id, class_type_name(cc), backend, errp);
    }
    if (chr && base_id) {
        zapi_free_ChardevBackend(backend);
        backend = g_new0(ChardevBackend, 1);
        backend->type = CHARDEV_BACKEND_KIND_MUX;
        auto *mux = g_new0(ChardevMux, 1);
        mux->chardev = g_strdup(base_id);
        backend->u.mux.data = mux;
        Chardev *mux_chr = zyva_chardev_new(id, TYPE_CHARDEV_MUX, backend, errp);
        if (!mux_chr) {
            object_unparent(OBJECT(chr));
        }
        chr = mux_chr;
    }
    zapi_free_ChardevBackend(backend);
    return chr;
}

Chardev *zyva_chr_new_noreplay(const char *label, const char *filename)
{
    const char *rest;
    if (strstart(filename, "chardev:", &rest)) {
        return zyva_chr_find(rest);
    }
    ZyvaOpts *opts = zyva_chr_parse_compat(label, filename);
    if (!opts) {
        return nullptr;
    }
    Error *err = nullptr;
    Chardev *chr = zyva_chr_new_from_opts(opts, &err);
    if (err) {
        error_report_err(err);
    }
    if (chr && zyva_opt_get_bool(opts, "mux", false)) {
        // A multiplexer just made has every front-end slot free.
        monitor_init(chr, MONITOR_USE_READLINE, &error_abort);
    }
    zyva_opts_del(opts);
    return chr;
}

Chardev *zyva_chr_new(const char *label, const char *filename)
{
    Chardev *chr = zyva_chr_new_noreplay(label, filename);
    if (!chr) {
        return nullptr;
    }
    if (replay_mode != REPLAY_MODE_NONE) {
        zyva_chr_set_feature(chr, CHR_FEATURE_REPLAY);
    }
    if (zyva_chr_has_feature(chr, CHR_FEATURE_REPLAY) && CHARDEV_GET_CLASS(chr)->chr_ioctl) {
        error_report("Replay: ioctl is not supported for serial devices yet");
    }
    replay_register_char_driver(chr);
    return chr;
}

// ---- Machine-protocol commands ----

ChardevReturn *zmp_chardev_add(const char *id, ChardevBackend *backend, Error **errp)
{
    // Only the ids -chardev takes: "", "a/b" or ".." name no child of
    // "/chardevs".
    if (!id_check_wellformed(id, errp)) {
        return nullptr;
    }
    ChardevClass *cc = class_of_backend(backend, errp);
    if (!cc) {
        return nullptr;
    }
    if (!zyva_chardev_new(id, class_type_name(cc), backend, errp)) {
        return nullptr;
    }
    return new_chardev_return();
}

ChardevReturn *zmp_chardev_change(const char *id, ChardevBackend *backend, Error **errp)
{
    Chardev *chr = zyva_chr_find(id);
    if (!chr) {
        error_set_generic(errp, "Chardev '%s' does not exist", id);
        return nullptr;
    }
    if (CHARDEV_IS_MUX(chr)) {
        error_set_generic(errp, "Mux device hotswap not supported yet");
        return nullptr;
    }
    if (zyva_chr_has_feature(chr, CHR_FEATURE_REPLAY)) {
        error_set_generic(errp, "Chardev '%s' cannot be changed in record/replay mode", id);
        return nullptr;
    }
    CharFrontEnd *be = chr->frontend;
    if (be && !be->chr_be_change) {
        error_set_generic(errp, "Chardev user does not support chardev hotswap");
        return nullptr;
    }

    // The new device is made before the old one goes, so that a back-end
    // that cannot open leaves the old device in place (also when no front
    // end is bound).
    ChardevClass *cc = class_of_backend(backend, errp);
    if (!cc) {
        return nullptr;
    }
    Chardev *chr_new = zyva_chardev_new(nullptr, class_type_name(cc), backend, errp);
    if (!chr_new) {
        return nullptr;
    }
    chr_new->label = g_strdup(id);

    if (!be) {
        object_unparent(OBJECT(chr));
        adopt(chr_new, id);
        return new_chardev_return();
    }

    bool closed_sent = false;
    if (chr->be_open && !chr_new->be_open) {
        zyva_chr_be_event(chr, CHR_EVENT_CLOSED);
        closed_sent = true;
    }
    chr->frontend = nullptr;
    rebind(be, chr_new);

    if (be->chr_be_change(be->opaque) < 0) {
        error_set_generic(errp, "Chardev '%s' change failed", chr_new->label);
        unbind_record(be, chr_new);
        rebind(be, chr);
        if (closed_sent) {
            zyva_chr_be_event(chr, CHR_EVENT_OPENED);
        }
        object_unref(OBJECT(chr_new));
        return nullptr;
    }

    object_unparent(OBJECT(chr));
    adopt(chr_new, id);
    return new_chardev_return();
}

void zmp_chardev_remove(const char *id, Error **errp)
{
    Chardev *chr = zyva_chr_find(id);
    if (!chr) {
        error_set_generic(errp, "Chardev '%s' not found", id);
        return;
    }
    if (zyva_chr_is_busy(chr)) {
        error_set_generic(errp, "Chardev '%s' is busy", id);
        return;
    }
    if (zyva_chr_has_feature(chr, CHR_FEATURE_REPLAY)) {
        error_set_generic(errp, "Chardev '%s' cannot be unplugged in record/replay mode", id);
        return;
    }
    object_unparent(OBJECT(chr));
}

void zmp_chardev_send_break(const char *id, Error **errp)
{
    Chardev *chr = zyva_chr_find(id);
    if (!chr) {
        error_set_generic(errp, "Chardev '%s' not found", id);
        return;
    }
    zyva_chr_be_event(chr, CHR_EVENT_BREAK);
}

namespace {

int prepend_chardev_info(Object *obj, void *opaque)
{
    Chardev *chr = reinterpret_cast<Chardev *>(object_dynamic_cast(obj, TYPE_CHARDEV));
    if (!chr) {
        return 0;
    }
    auto **list = static_cast<ChardevInfoList **>(opaque);
    auto *info = g_new0(ChardevInfo, 1);
    info->label = g_strdup(chr->label);
    info->filename = zyva_chr_dup_filename(chr);
    info->frontend_open = chr->frontend && chr->frontend->fe_open;
    auto *entry = g_new0(ChardevInfoList, 1);
    entry->value = info;
    entry->next = *list;
    *list = entry;
    return 0;
}

} // namespace

ChardevInfoList *zmp_query_chardev(Error **errp)
{
    ChardevInfoList *list = nullptr;
    object_child_foreach(zyva_chr_get_chardevs_root(), prepend_chardev_info, &list);
    return list;
}

ChardevBackendInfoList *zmp_query_chardev_backends(Error **errp)
{
    ChardevBackendInfoList *list = nullptr;
    chardev_name_foreach(prepend_backend_info, &list);
    return list;
}
