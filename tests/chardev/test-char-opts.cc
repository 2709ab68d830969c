// Creating character devices: the legacy one-string forms, the generic
// parse and the kind lookup, option sets with and without a multiplexer,
// and the machine-protocol commands.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "char-fixture.h"
#include "chardev/char-mux.h"
#include "monitor/monitor-internal.h"
#include "sysemu/replay.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-char.h"
#include "zapi/zapi-schema-test.h"

namespace {

// Creates character devices from option text and from protocol descriptions, then replaces,
// removes and lists them. Option text becomes a set in zyva_chardev_opts, directly or through the
// legacy parser, and zyva_chr_new_from_opts makes the device from it; the protocol tests build a
// ChardevBackend and hand it to add or change, which free it and return the error text, empty on
// success. Devices are registered by id under one shared root, so an id must be released before it
// can be used again. Monitors are counted by walking their shared list, and tests compare that
// count with an earlier one.
size_t monitor_count()
{
    size_t n = 0;
    // Held for the whole walk, since the links are followed one after another and must not change
    // in between.
    zyva_mutex_lock(&monitor_lock);
    for (Monitor *mon = mon_list.first; mon; mon = mon->link.next) {
        n++;
    }
    zyva_mutex_unlock(&monitor_lock);
    return n;
}

// The options of a set in the order given, as "name=value" joined by
// spaces.
std::string opts_text(ZyvaOpts *opts)
{
    std::string out;
    zyva_opt_foreach(
        opts,
        [](void *opaque, const char *name, const char *value, Error **) {
            // The callback captures nothing, so that it converts to a plain function pointer; the
            // string being built arrives through opaque instead.
            auto *s = static_cast<std::string *>(opaque);
            // The separator goes in front of the second and later options only, so the text
            // neither starts nor ends with a space.
            if (!s->empty()) {
                *s += ' ';
            }
            *s += std::string(name) + "=" + value;
            // Returning 0 lets the walk go on to the next option.
            return 0;
        },
        &out, nullptr);
    return out;
}

class CharOpts : public ::testing::Test {
protected:
    void SetUp() override { char_test_init(); }
    // These globals are changed by single tests. Resetting them here also covers a test that left
    // early at a failed ASSERT.
    void TearDown() override
    {
        replay_mode = REPLAY_MODE_NONE;
        fixture_open_error = nullptr;
        fixture_open_closed = false;
    }

    // An option set of the "chardev" group from its text.
    static ZyvaOpts *parse_set(const char *text)
    {
        // The true lets the first word stand without a name: in "fixture,id=gp" it becomes the
        // backend. The caller has to delete the set.
        return zyva_opts_parse_noisily(&zyva_chardev_opts, text, true);
    }
};

// Holds bare pointers and owns nothing, so strings built at run time have to outlive the cases
// that refer to them.
struct CompatCase {
    const char *text;
    // The options of the set, or null when the text must be refused.
    const char *options;
};

// The options are listed in the order in which the parser sets them, because opts_text keeps that
// order. Bare flags come out as values: "server" as server=on, "nowait" as wait=off, "nodelay" as
// delay=off. A C after a console size selects characters, so "vc:80Cx24C" gives cols and rows
// where "vc:800x600" gives width and height. An empty host is accepted, but a missing port is not.
constexpr CompatCase compat_cases[] = {
    {"null", "backend=null"},
    {"pty", "backend=pty"},
    {"msmouse", "backend=msmouse"},
    {"wctablet", "backend=wctablet"},
    {"braille", "backend=braille"},
    {"testdev", "backend=testdev"},
    {"stdio", "backend=stdio"},
    {"nullx", nullptr},
    {"mon:stdio", "mux=on signal=off backend=stdio"},
    {"mon:null", "mux=on backend=null"},
    {"mon:tcp::4444,server", "mux=on backend=socket host= port=4444 server=on"},
    {"vc", "backend=vc"},
    {"vcx", "backend=vc"},
    {"vc:800x600", "backend=vc width=800 height=600"},
    {"vc:80Cx24C", "backend=vc cols=80 rows=24"},
    {"vc:big", nullptr},
    {"vc:12345678x2", nullptr},
    {"con:", "backend=console"},
    {"con:x", nullptr},
    {"COM1", "backend=serial path=COM1"},
    {"file:/tmp/out.txt", "backend=file path=/tmp/out.txt"},
    {"pipe:/tmp/fifo", "backend=pipe path=/tmp/fifo"},
    {"tcp:localhost:1234", "backend=socket host=localhost port=1234"},
    {"tcp::1234", "backend=socket host= port=1234"},
    {"tcp:localhost", nullptr},
    {"tcp:", nullptr},
    {"tcp:127.0.0.1:4555,server,nowait",
     "backend=socket host=127.0.0.1 port=4555 server=on wait=off"},
    {"tcp:h:1,reconnect=2,nodelay", "backend=socket host=h port=1 reconnect=2 delay=off"},
    {"tcp:h:1,bogus=1", nullptr},
    {"telnet:localhost:23,server", "backend=socket host=localhost port=23 server=on telnet=on"},
    {"telnet::23", "backend=socket host= port=23 telnet=on"},
    {"tn3270:h:2323", "backend=socket host=h port=2323 tn3270=on"},
    {"udp:10.0.0.1:5555", "backend=udp host=10.0.0.1 port=5555"},
    {"udp::5555", "backend=udp host= port=5555"},
    {"udp:10.0.0.1:5555@:6000", "backend=udp host=10.0.0.1 port=5555 localaddr= localport=6000"},
    {"udp:h:1@la:2", "backend=udp host=h port=1 localaddr=la localport=2"},
    {"udp:h:1@la:2,ignored", "backend=udp host=h port=1 localaddr=la localport=2"},
    {"udp:h:1@", nullptr},
    {"udp:h", nullptr},
    {"unix:/tmp/sock,server", "backend=socket path=/tmp/sock server=on"},
    {"unix:/tmp/sock,bogus", nullptr},
    {"/dev/parport0", "backend=parallel path=/dev/parport0"},
    {"/dev/ppi0", "backend=parallel path=/dev/ppi0"},
    {"/dev/ttyS0", "backend=serial path=/dev/ttyS0"},
    {"bogus", nullptr},
    {"", nullptr},
};

TEST_F(CharOpts, LegacyStringsBecomeOptionSets)
{
    // Hosts of 64 characters fit; 65 do not scan.
    std::string host64(64, 'h');
    std::string host65(65, 'h');
    // Copied into a vector so that the two cases built at run time can be added to the constant
    // table.
    std::vector<CompatCase> cases(std::begin(compat_cases), std::end(compat_cases));
    std::string ok_text = "tcp:" + host64 + ":1";
    std::string ok_opts = "backend=socket host=" + host64 + " port=1";
    std::string long_text = "tcp:" + host65 + ":1";
    // The case keeps only the c_str() pointers, so the strings are named locals that stay
    // unchanged until the loop is done.
    cases.push_back({ok_text.c_str(), ok_opts.c_str()});
    cases.push_back({long_text.c_str(), nullptr});

    for (const CompatCase &c : cases) {
        // Every case uses the same id, which works only because each set is deleted before the
        // next text is parsed.
        ZyvaOpts *opts = zyva_chr_parse_compat("compat-case", c.text);
        if (!c.options) {
            EXPECT_EQ(opts, nullptr) << c.text;
            if (opts) {
                // Runs only after the expectation above has failed; it keeps one wrongly accepted
                // text from making all later cases fail on an id in use.
                zyva_opts_del(opts);
            }
        } else {
            ASSERT_NE(opts, nullptr) << c.text;
            EXPECT_STREQ(zyva_opts_id(opts), "compat-case");
            EXPECT_EQ(opts_text(opts), c.options) << c.text;
            zyva_opts_del(opts);
        }
        // A refused text leaves no set behind.
        EXPECT_EQ(zyva_opts_find(&zyva_chardev_opts, "compat-case"), nullptr) << c.text;
    }
}

TEST_F(CharOpts, LegacyStringWithAnIdInUseIsRefused)
{
    ZyvaOpts *first = zyva_chr_parse_compat("compat-twice", "null");
    ASSERT_NE(first, nullptr);
    // The legacy parser has no error argument and reports on stderr. Only the fact that it said
    // something is checked, not the wording.
    testing::internal::CaptureStderr();
    EXPECT_EQ(zyva_chr_parse_compat("compat-twice", "null"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    zyva_opts_del(first);
}

TEST_F(CharOpts, KindLookupRefusesUnknownAbstractAndInternalTypes)
{
    struct Case {
        const char *name;
        const char *error;
    };
    // An empty error marks a name that must be found. An abstract type gets a message of its own,
    // while an internal one is refused in the same words as an unknown name and so is not given
    // away.
    const Case cases[] = {
        {"fixture", ""},
        {"parallel", "'parallel' is not a valid char driver name"},
        {"nosuch", "'nosuch' is not a valid char driver name"},
        {"abstractfix", "Parameter 'driver' expects abstract device type"},
        {"internalfix", "'internalfix' is not a valid char driver name"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        ChardevClass *cc = char_get_class(c.name, &err);
        EXPECT_EQ(take_error(err), c.error) << c.name;
        // The class must be null exactly when an error is expected; !*c.error is true for the
        // empty text.
        EXPECT_EQ(cc != nullptr, !*c.error) << c.name;
    }
    // Not a character device type at all.
    Error *err = nullptr;
    EXPECT_EQ(char_get_class("", &err), nullptr);
    EXPECT_EQ(take_error(err), "'' is not a valid char driver name");
}

TEST_F(CharOpts, GenericParseCarriesTheLogOptions)
{
    ZyvaOpts *opts = parse_set("fixture,id=gp,logfile=/tmp/l.log");
    ASSERT_NE(opts, nullptr);
    ChardevBackend *b = zyva_chr_parse_opts(opts, &error_abort);
    // The generic parse describes the fixture as the null kind, so the common options are read
    // through u.null.
    EXPECT_EQ(b->type, CHARDEV_BACKEND_KIND_NULL);
    ASSERT_NE(b->u.null.data, nullptr);
    EXPECT_TRUE(b->u.null.data->has_logfile);
    EXPECT_STREQ(b->u.null.data->logfile, "/tmp/l.log");
    // logappend is marked as present with the value false although the text did not give it.
    EXPECT_TRUE(b->u.null.data->has_logappend);
    EXPECT_FALSE(b->u.null.data->logappend);
    // The description and the option set are separate allocations, and each has to be freed.
    zapi_free_ChardevBackend(b);
    zyva_opts_del(opts);

    opts = parse_set("fixture,id=gp,logappend=on");
    b = zyva_chr_parse_opts(opts, &error_abort);
    // Unlike logappend, logfile is marked as present only when the text gives it.
    EXPECT_FALSE(b->u.null.data->has_logfile);
    EXPECT_TRUE(b->u.null.data->logappend);
    zapi_free_ChardevBackend(b);
    zyva_opts_del(opts);
}

TEST_F(CharOpts, ParseWithoutBackendNamesTheSet)
{
    // The first word has a name of its own here, so nothing is taken as the backend.
    ZyvaOpts *opts = parse_set("id=nobackend,path=x");
    Error *err = nullptr;
    EXPECT_EQ(zyva_chr_parse_opts(opts, &err), nullptr);
    EXPECT_EQ(take_error(err), "chardev: \"nobackend\" missing backend");
    zyva_opts_del(opts);
}

TEST_F(CharOpts, NewFromOptsNeedsAnId)
{
    // A set without an id parses; it is the creation of the device that insists on one.
    ZyvaOpts *opts = parse_set("fixture");
    Error *err = nullptr;
    EXPECT_EQ(zyva_chr_new_from_opts(opts, &err), nullptr);
    EXPECT_EQ(take_error(err), "chardev: no id specified");
    zyva_opts_del(opts);
}

TEST_F(CharOpts, HelpListsTheKindsWithoutAnError)
{
    // As the first word, each of these lands in the place of the backend name.
    for (const char *text : {"help", "?"}) {
        ZyvaOpts *opts = parse_set(text);
        ASSERT_NE(opts, nullptr);
        testing::internal::CaptureStderr();
        Error *err = nullptr;
        EXPECT_EQ(zyva_chr_new_from_opts(opts, &err), nullptr);
        std::string out = testing::internal::GetCapturedStderr();
        // A null result without an error means that help was asked for, so a caller cannot take
        // null alone as a failure.
        EXPECT_EQ(err, nullptr);
        EXPECT_NE(out.find("Available chardev backend types: \n"), std::string::npos) << out;
        EXPECT_NE(out.find("\nfixture"), std::string::npos);
        EXPECT_NE(out.find("\ntty"), std::string::npos);
        // Types that the kind lookup refuses must not be offered in the list either.
        EXPECT_EQ(out.find("internalfix"), std::string::npos);
        EXPECT_EQ(out.find("abstractfix"), std::string::npos);
        zyva_opts_del(opts);
    }
}

TEST_F(CharOpts, NewFromOptsCreatesTheKindUnderTheId)
{
    ZyvaOpts *opts = parse_set("fixture,id=nfo");
    Chardev *chr = zyva_chr_new_from_opts(opts, &error_abort);
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(zyva_chr_find("nfo"), chr);
    EXPECT_STREQ(object_get_type_name(OBJECT(chr)), TYPE_CHARDEV_FIXTURE);
    // Frees the id "nfo", so that the lookup after the failed creation below can only find
    // something that creation left behind.
    object_unparent(OBJECT(chr));
    zyva_opts_del(opts);

    opts = parse_set("nosuch,id=nfo");
    Error *err = nullptr;
    EXPECT_EQ(zyva_chr_new_from_opts(opts, &err), nullptr);
    EXPECT_EQ(take_error(err), "'nosuch' is not a valid char driver name");
    EXPECT_EQ(zyva_chr_find("nfo"), nullptr);
    zyva_opts_del(opts);
}

TEST_F(CharOpts, MuxOnWrapsTheDeviceInAMultiplexer)
{
    ZyvaOpts *opts = parse_set("fixture,id=s,mux=on");
    Chardev *chr = zyva_chr_new_from_opts(opts, &error_abort);
    // The set may go as soon as the devices exist; the checks below run without it.
    zyva_opts_del(opts);
    ASSERT_NE(chr, nullptr);
    EXPECT_TRUE(CHARDEV_IS_MUX(chr));
    EXPECT_EQ(zyva_chr_find("s"), chr);
    Chardev *base = zyva_chr_find("s-base");
    ASSERT_NE(base, nullptr);
    EXPECT_STREQ(object_get_type_name(OBJECT(base)), TYPE_CHARDEV_FIXTURE);
    EXPECT_EQ(MUX_CHARDEV(chr)->base.chr, base);
    // The multiplexer holds a front end on the base, so it goes first.
    object_unparent(OBJECT(chr));
    object_unparent(OBJECT(base));
}

TEST_F(CharOpts, FailedMultiplexerRemovesItsBase)
{
    // The base is made, then the multiplexer fails: its id is in use.
    Chardev *taken = new_fixture("m2");
    ZyvaOpts *opts = parse_set("fixture,id=m2,mux=on");
    Error *err = nullptr;
    EXPECT_EQ(zyva_chr_new_from_opts(opts, &err), nullptr);
    EXPECT_NE(take_error(err), "");
    // The base was created successfully, yet it must not survive the failure of the multiplexer
    // above it.
    EXPECT_EQ(zyva_chr_find("m2-base"), nullptr);
    // The device that already had the id is left untouched.
    EXPECT_EQ(zyva_chr_find("m2"), taken);
    zyva_opts_del(opts);
    object_unparent(OBJECT(taken));
}

TEST_F(CharOpts, ChardevPrefixFindsAndNeverCreates)
{
    Chardev *chr = new_fixture("existing");
    // The prefix turns the call into a lookup. The label is not used, as the last check on "label"
    // shows.
    EXPECT_EQ(zyva_chr_new_noreplay("label", "chardev:existing"), chr);
    EXPECT_EQ(zyva_chr_new_noreplay("label", "chardev:missing"), nullptr);
    EXPECT_EQ(zyva_chr_find("missing"), nullptr);
    EXPECT_EQ(zyva_chr_find("label"), nullptr);
    object_unparent(OBJECT(chr));
}

TEST_F(CharOpts, LegacyFailuresAreReportedAndLeaveNothing)
{
    testing::internal::CaptureStderr();
    // This text does parse, into a set for the parallel kind, and fails only when the device is to
    // be created. The set already exists by then, so it has to be removed again, which is checked
    // below.
    EXPECT_EQ(zyva_chr_new_noreplay("legacy-bad", "/dev/parport0"), nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("'parallel' is not a valid char driver name"), std::string::npos) << out;
    EXPECT_EQ(zyva_chr_find("legacy-bad"), nullptr);
    EXPECT_EQ(zyva_opts_find(&zyva_chardev_opts, "legacy-bad"), nullptr);
    // This one fails earlier, in the parser itself, before there is a set.
    EXPECT_EQ(zyva_chr_new_noreplay("legacy-bad", "nonsense"), nullptr);
}

TEST_F(CharOpts, MonPrefixPutsAHumanMonitorOnTheMultiplexer)
{
    // Monitors of other tests may still be on the list, so only the difference counts.
    const size_t before = monitor_count();
    Chardev *chr = zyva_chr_new_noreplay("mon-legacy", "mon:null");
    ASSERT_NE(chr, nullptr);
    EXPECT_TRUE(CHARDEV_IS_MUX(chr));
    EXPECT_NE(zyva_chr_find("mon-legacy-base"), nullptr);
    ASSERT_EQ(monitor_count(), before + 1);
    // New monitors go to the head of the list.
    Monitor *mon = mon_list.first;
    EXPECT_EQ(zyva_chr_fe_get_driver(&mon->chr), chr);
    // The flags are compared as a whole: line editing and nothing else, which is what makes this a
    // human monitor and not a protocol one.
    EXPECT_EQ(mon->flags, MONITOR_USE_READLINE);
    // The monitor holds the first slot.
    EXPECT_EQ(MUX_CHARDEV(chr)->mux_cnt, 1);
    // Without "mon:" no monitor is made.
    Chardev *plain = zyva_chr_new_noreplay("mon-plain", "null");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(monitor_count(), before + 1);
    object_unparent(OBJECT(plain));
}

TEST_F(CharOpts, NewMarksDevicesForReplayOnlyWhileReplayIsOn)
{
    // Replay is off at this point; zyva_chr_new then gives a device without the replay feature.
    Chardev *chr = zyva_chr_new("replay-off", "null");
    ASSERT_NE(chr, nullptr);
    EXPECT_FALSE(zyva_chr_has_feature(chr, CHR_FEATURE_REPLAY));
    object_unparent(OBJECT(chr));

    // TearDown sets the mode back, so no later test runs while recording.
    replay_mode = REPLAY_MODE_RECORD;
    chr = zyva_chr_new("replay-on", "null");
    ASSERT_NE(chr, nullptr);
    EXPECT_TRUE(zyva_chr_has_feature(chr, CHR_FEATURE_REPLAY));
    // Registered: received bytes are recorded, not refused.
    RecordingFrontEnd fe;
    fe.attach(chr);
    zyva_chr_be_write(chr, reinterpret_cast<const uint8_t *>("r"), 1);
    EXPECT_EQ(fe.in, "r");
    zyva_chr_fe_deinit(&fe.fe, false);
    object_unparent(OBJECT(chr));
}

// ---- Machine-protocol commands ----

ChardevBackend *null_backend()
{
    // The zeroed allocation leaves all optional members marked as absent. It comes from the GLib
    // allocator because zapi_free_ChardevBackend releases it later.
    auto *b = g_new0(ChardevBackend, 1);
    b->type = CHARDEV_BACKEND_KIND_NULL;
    b->u.null.data = g_new0(ChardevCommon, 1);
    return b;
}

ChardevBackend *mux_backend(const char *base)
{
    auto *b = g_new0(ChardevBackend, 1);
    b->type = CHARDEV_BACKEND_KIND_MUX;
    b->u.mux.data = g_new0(ChardevMux, 1);
    // Duplicated because the description owns its strings and frees them with itself.
    b->u.mux.data->chardev = g_strdup(base);
    return b;
}

// Adds a device through chardev-add; the message of its error.
std::string add(const char *id, ChardevBackend *b)
{
    Error *err = nullptr;
    ChardevReturn *ret = zmp_chardev_add(id, b, &err);
    if (ret) {
        EXPECT_FALSE(ret->has_pty);
    }
    // After a failure ret is null and is passed on all the same.
    zapi_free_ChardevReturn(ret);
    // Freed on success and on failure alike, so a caller can build the description right in the
    // call and must not use it afterwards.
    zapi_free_ChardevBackend(b);
    return take_error(err);
}

std::string change(const char *id, ChardevBackend *b)
{
    Error *err = nullptr;
    ChardevReturn *ret = zmp_chardev_change(id, b, &err);
    // Exactly one of the two may be set: a result without an error, or an error without a result.
    EXPECT_EQ(ret != nullptr, err == nullptr);
    zapi_free_ChardevReturn(ret);
    zapi_free_ChardevBackend(b);
    return take_error(err);
}

std::string remove_dev(const char *id)
{
    Error *err = nullptr;
    zmp_chardev_remove(id, &err);
    // The command has no result, so the error text is the only sign of failure; it is empty when
    // the device was removed.
    return take_error(err);
}

TEST_F(CharOpts, ChardevAddCreatesTheKindOfTheDescription)
{
    EXPECT_EQ(add("zmp-add", null_backend()), "");
    Chardev *chr = zyva_chr_find("zmp-add");
    ASSERT_NE(chr, nullptr);
    EXPECT_STREQ(object_get_type_name(OBJECT(chr)), TYPE_CHARDEV_NULL);
    EXPECT_STREQ(chr->filename, "null");
    // The id is taken now. The second add must fail and must not replace the first device, which
    // the next line checks.
    EXPECT_NE(add("zmp-add", null_backend()), "");
    EXPECT_EQ(zyva_chr_find("zmp-add"), chr);

    auto *par = g_new0(ChardevBackend, 1);
    par->type = CHARDEV_BACKEND_KIND_PARALLEL;
    par->u.parallel.data = g_new0(ChardevHostdev, 1);
    par->u.parallel.data->device = g_strdup("/dev/parport0");
    // The protocol route refuses an unavailable kind in the same words as the option route.
    EXPECT_EQ(add("zmp-par", par), "'parallel' is not a valid char driver name");
    EXPECT_EQ(zyva_chr_find("zmp-par"), nullptr);
    EXPECT_EQ(remove_dev("zmp-add"), "");
}

// chardev-add takes the ids -chardev takes, with the same message.
TEST_F(CharOpts, ChardevAddRefusesIdsThatAreNotIdentifiers)
{
    Error *err = nullptr;
    ASSERT_EQ(zyva_opts_from_string(&zyva_chardev_opts, "null,id=a/b", true, &err), nullptr);
    // The option parser's own message becomes the expected text below, so the two routes cannot
    // drift apart unnoticed.
    const std::string option_error = take_error(err);
    EXPECT_EQ(option_error, "Parameter 'id' expects an identifier");

    auto count = [] {
        int n = 0;
        // Counts the children of the root that holds the devices; returning 0 keeps the walk
        // going.
        object_child_foreach(
            zyva_chr_get_chardevs_root(),
            [](Object *, void *opaque) {
                ++*static_cast<int *>(opaque);
                return 0;
            },
            &n);
        return n;
    };
    const int before = count();
    // Each id breaks the rules in its own way: empty, a slash, only dots, a leading digit, a
    // space, a leading '#'.
    for (const char *id : {"", "a/b", "..", ".", "1a", "a b", "#zdev0"}) {
        EXPECT_EQ(add(id, null_backend()), option_error) << id;
    }
    // Looking the ids up one by one would miss a device filed under some other name; the count
    // would not.
    EXPECT_EQ(count(), before);
}

TEST_F(CharOpts, ChardevRemoveRefusesMissingBusyAndReplayedDevices)
{
    EXPECT_EQ(remove_dev("zmp-none"), "Chardev 'zmp-none' not found");

    Chardev *chr = new_fixture("zmp-busy");
    RecordingFrontEnd fe;
    fe.attach(chr);
    EXPECT_EQ(remove_dev("zmp-busy"), "Chardev 'zmp-busy' is busy");
    // Unbinds the front end first, so that the next refusal can come only from the replay feature.
    zyva_chr_fe_deinit(&fe.fe, false);

    zyva_chr_set_feature(chr, CHR_FEATURE_REPLAY);
    EXPECT_EQ(remove_dev("zmp-busy"),
              "Chardev 'zmp-busy' cannot be unplugged in record/replay mode");
    // Clears all feature bits at once, after which nothing stands in the way of the removal.
    chr->features = 0;
    EXPECT_EQ(remove_dev("zmp-busy"), "");
    EXPECT_EQ(zyva_chr_find("zmp-busy"), nullptr);

    // A multiplexer is always busy, even without front ends.
    new_fixture("zmp-mux-base");
    EXPECT_EQ(add("zmp-mux", mux_backend("zmp-mux-base")), "");
    EXPECT_EQ(remove_dev("zmp-mux"), "Chardev 'zmp-mux' is busy");
    // chardev-remove refuses a multiplexer, so the test drops the object directly, and before the
    // base it is bound to.
    object_unparent(OBJECT(zyva_chr_find("zmp-mux")));
    object_unparent(OBJECT(zyva_chr_find("zmp-mux-base")));
}

TEST_F(CharOpts, SendBreakReachesTheFrontEnd)
{
    Error *err = nullptr;
    zmp_chardev_send_break("zmp-nobreak", &err);
    EXPECT_EQ(take_error(err), "Chardev 'zmp-nobreak' not found");

    Chardev *chr = new_fixture("zmp-break");
    RecordingFrontEnd fe;
    fe.attach(chr);
    // Drops what attaching brought, so that the break is the only event in the list.
    fe.events.clear();
    zmp_chardev_send_break("zmp-break", &error_abort);
    EXPECT_EQ(fe.events, std::vector<ChrEvent>{CHR_EVENT_BREAK});
    zyva_chr_fe_deinit(&fe.fe, false);
    object_unparent(OBJECT(chr));
}

TEST_F(CharOpts, ChangeRefusals)
{
    EXPECT_EQ(change("zmp-nochange", null_backend()), "Chardev 'zmp-nochange' does not exist");

    new_fixture("zmp-chg-base");
    EXPECT_EQ(add("zmp-chg-mux", mux_backend("zmp-chg-base")), "");
    // This refusal depends on the old device being a multiplexer; the new backend is an ordinary
    // null device.
    EXPECT_EQ(change("zmp-chg-mux", null_backend()), "Mux device hotswap not supported yet");

    Chardev *chr = new_fixture("zmp-chg");
    zyva_chr_set_feature(chr, CHR_FEATURE_REPLAY);
    EXPECT_EQ(change("zmp-chg", null_backend()),
              "Chardev 'zmp-chg' cannot be changed in record/replay mode");
    // Lifts the replay refusal, so that the next one comes from the front end.
    chr->features = 0;

    RecordingFrontEnd fe;
    // With false the front end registers no handler for a changed device, so it cannot follow a
    // swap.
    fe.attach(chr, false);
    EXPECT_EQ(change("zmp-chg", null_backend()), "Chardev user does not support chardev hotswap");
    EXPECT_EQ(zyva_chr_find("zmp-chg"), chr);
    // The refusal comes before anything is moved: the front end still points at the old device.
    EXPECT_EQ(fe.fe.chr, chr);
    zyva_chr_fe_deinit(&fe.fe, false);

    object_unparent(OBJECT(chr));
    object_unparent(OBJECT(zyva_chr_find("zmp-chg-mux")));
    object_unparent(OBJECT(zyva_chr_find("zmp-chg-base")));
}

TEST_F(CharOpts, ChangeWithoutFrontEndReplacesTheDevice)
{
    Chardev *old = new_fixture("zmp-unbound");
    EXPECT_EQ(change("zmp-unbound", null_backend()), "");
    Chardev *now = zyva_chr_find("zmp-unbound");
    ASSERT_NE(now, nullptr);
    // The old device is gone by now, so its pointer is only compared and not followed. The
    // addresses must differ because the new device was made while the old one still existed.
    EXPECT_NE(now, old);
    EXPECT_STREQ(object_get_type_name(OBJECT(now)), TYPE_CHARDEV_NULL);
    // The replacement carries on the id of the old device and not a temporary name.
    EXPECT_STREQ(now->label, "zmp-unbound");
    object_unparent(OBJECT(now));
}

// The new device is made first: one that cannot open leaves the old
// device and its binding in place, bound or not.
TEST_F(CharOpts, ChangeToABackendThatFailsKeepsTheOldDevice)
{
    Chardev *old = new_fixture("zmp-keep");
    // A multiplexer over a base that does not exist is an easy way to make the creation fail.
    EXPECT_EQ(change("zmp-keep", mux_backend("zmp-no-such-base")),
              "mux: base chardev zmp-no-such-base not found");
    EXPECT_EQ(zyva_chr_find("zmp-keep"), old);

    RecordingFrontEnd fe;
    fe.attach(old, true);
    EXPECT_EQ(change("zmp-keep", mux_backend("zmp-no-such-base")),
              "mux: base chardev zmp-no-such-base not found");
    EXPECT_EQ(zyva_chr_find("zmp-keep"), old);
    EXPECT_EQ(fe.fe.chr, old);
    EXPECT_EQ(old->frontend, &fe.fe);
    // The front end was not even asked: the failure comes before the handover begins.
    EXPECT_EQ(fe.be_change_calls, 0);
    zyva_chr_fe_deinit(&fe.fe, false);
    object_unparent(OBJECT(old));
}

TEST_F(CharOpts, ChangeMovesTheFrontEndToTheNewDevice)
{
    Chardev *old = new_fixture("zmp-move");
    RecordingFrontEnd fe;
    fe.attach(old, true);
    // Drops the opened event of the old device, so that only the events of the swap are compared.
    fe.events.clear();
    EXPECT_EQ(change("zmp-move", null_backend()), "");
    Chardev *now = zyva_chr_find("zmp-move");
    ASSERT_NE(now, old);
    EXPECT_EQ(fe.be_change_calls, 1);
    EXPECT_EQ(fe.fe.chr, now);
    // The binding has two ends, and both must have moved: the front end's device and the device's
    // front end.
    EXPECT_EQ(now->frontend, &fe.fe);
    // A null device never reports itself open: the front end learns that
    // the old one closed, and no opened event follows.
    EXPECT_EQ(fe.events, std::vector<ChrEvent>{CHR_EVENT_CLOSED});
    EXPECT_EQ(now->be_open, 0);
    zyva_chr_fe_deinit(&fe.fe, false);
    object_unparent(OBJECT(now));
}

TEST_F(CharOpts, RefusedChangeRestoresTheOldBindingAndItsOpenState)
{
    Chardev *old = new_fixture("zmp-refuse");
    // A multiplexer made before machine creation completes starts closed,
    // so the old device's front end is told it closed...
    new_fixture("zmp-refuse-base");
    RecordingFrontEnd fe;
    fe.attach(old, true);
    fe.events.clear();
    // Makes the front end's handler refuse the new device. This is a later failure than in the
    // tests above, as the new device already exists and is bound.
    fe.be_change_result = -1;
    EXPECT_EQ(change("zmp-refuse", mux_backend("zmp-refuse-base")),
              "Chardev 'zmp-refuse' change failed");
    // ... and that it is open again once the change was refused.
    EXPECT_EQ(fe.events, (std::vector<ChrEvent>{CHR_EVENT_CLOSED, CHR_EVENT_OPENED}));
    EXPECT_EQ(zyva_chr_find("zmp-refuse"), old);
    EXPECT_EQ(fe.fe.chr, old);
    EXPECT_EQ(old->frontend, &fe.fe);
    // The old device was not really closed; only the front end heard so for a while.
    EXPECT_EQ(old->be_open, 1);
    // The base the dropped multiplexer held is free again.
    RecordingFrontEnd other;
    // The base takes one front end, so this bind would abort the test if the dropped multiplexer
    // still held it.
    EXPECT_TRUE(zyva_chr_fe_init(&other.fe, zyva_chr_find("zmp-refuse-base"), &error_abort));
    zyva_chr_fe_deinit(&other.fe, false);
    zyva_chr_fe_deinit(&fe.fe, false);
    object_unparent(OBJECT(old));
    object_unparent(OBJECT(zyva_chr_find("zmp-refuse-base")));
}

TEST_F(CharOpts, QueryChardevListsInReverseWalkOrder)
{
    Chardev *a = new_fixture("zmp-qa");
    Chardev *b = new_fixture("zmp-qb");
    RecordingFrontEnd fe;
    fe.attach(b);
    ChardevInfoList *list = zmp_query_chardev(&error_abort);
    std::vector<std::string> labels;
    std::vector<std::string> walked;
    // Collects the labels in the order of the container, as a reference for the order of the
    // reply.
    object_child_foreach(
        zyva_chr_get_chardevs_root(),
        [](Object *child, void *opaque) {
            static_cast<std::vector<std::string> *>(opaque)->push_back(CHARDEV(child)->label);
            return 0;
        },
        &walked);
    for (ChardevInfoList *e = list; e; e = e->next) {
        labels.push_back(e->value->label);
        // Other tests may have left devices behind, so the two entries are picked out by label and
        // not by position.
        if (!strcmp(e->value->label, "zmp-qa")) {
            EXPECT_STREQ(e->value->filename, "fixture");
            EXPECT_FALSE(e->value->frontend_open);
        }
        if (!strcmp(e->value->label, "zmp-qb")) {
            // The recorder is attached to this device and to no other, so this entry alone is
            // checked for an open front end.
            EXPECT_TRUE(e->value->frontend_open);
        }
    }
    std::reverse(walked.begin(), walked.end());
    // Compares against everything in the container, so devices left over from other tests do no
    // harm.
    EXPECT_EQ(labels, walked);
    zapi_free_ChardevInfoList(list);
    zyva_chr_fe_deinit(&fe.fe, false);
    object_unparent(OBJECT(a));
    object_unparent(OBJECT(b));
}

TEST_F(CharOpts, QueryBackendsListsTtyFirstAndNoInternalTypes)
{
    ChardevBackendInfoList *list = zmp_query_chardev_backends(&error_abort);
    std::vector<std::string> names;
    for (ChardevBackendInfoList *e = list; e; e = e->next) {
        // Copied into a string of its own, as the list is freed before the names are checked.
        names.push_back(e->value->name);
    }
    zapi_free_ChardevBackendInfoList(list);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "tty");
    auto has = [&](const char *n) {
        return std::find(names.begin(), names.end(), n) != names.end();
    };
    EXPECT_TRUE(has("fixture"));
    EXPECT_TRUE(has("null"));
    EXPECT_TRUE(has("mux"));
    EXPECT_FALSE(has("internalfix"));
    EXPECT_FALSE(has("abstractfix"));
    EXPECT_FALSE(has(""));
    for (const std::string &n : names) {
        // Clients are given the short name, such as "null", and not the name of the object type
        // with its prefix.
        EXPECT_FALSE(g_str_has_prefix(n.c_str(), "chardev")) << n;
    }
}

// The commands as a machine-protocol client sends them.
class CharCommands : public zapi_schema_test::SchemaCommands {
protected:
    void SetUp() override
    {
        // The character device set-up runs before the command fixture starts, so the device types
        // are there when the first command arrives.
        char_test_init();
        SchemaCommands::SetUp();
    }
};

TEST_F(CharCommands, CommandsAnswerOnTheWire)
{
    // The steps build on each other: wire0 is created here, refused a second time, sent a break,
    // listed, removed, and finally reported as missing.
    EXPECT_EQ(reply_of("{'execute': 'chardev-add', 'arguments': {'id': 'wire0', "
                       "'backend': {'type': 'null', 'data': {}}}}"),
              "{\"return\": {}}");
    // error_of answers "(no error)" when a command succeeds, so this only asks for some error and
    // leaves the wording open.
    EXPECT_EQ(error_of("{'execute': 'chardev-add', 'arguments': {'id': 'wire0', "
                       "'backend': {'type': 'null', 'data': {}}}}") != "(no error)",
              true);
    EXPECT_EQ(reply_of("{'execute': 'chardev-send-break', 'arguments': {'id': 'wire0'}}"),
              "{\"return\": {}}");
    std::string listed = reply_of("{'execute': 'query-chardev'}");
    // Searched for as a part of the reply, since other devices may be listed beside it.
    EXPECT_NE(listed.find("{\"frontend-open\": false, \"filename\": \"null\", \"label\": "
                          "\"wire0\"}"),
              std::string::npos)
        << listed;
    EXPECT_EQ(reply_of("{'execute': 'chardev-remove', 'arguments': {'id': 'wire0'}}"),
              "{\"return\": {}}");
    EXPECT_EQ(error_of("{'execute': 'chardev-remove', 'arguments': {'id': 'wire0'}}"),
              "Chardev 'wire0' not found");
    std::string kinds = reply_of("{'execute': 'query-chardev-backends'}");
    // A backward search that starts at position 0 can match only there, so this checks the
    // beginning of the reply: tty has to come first.
    EXPECT_EQ(kinds.rfind("{\"return\": [{\"name\": \"tty\"}", 0), 0u) << kinds;
}

} // namespace
