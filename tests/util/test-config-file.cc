// The option-group registry, configuration files, "-set", dictionary
// sections and "query-command-line-options".
#include "util/osdep.h"
#include "util/config-file.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-commands-misc.h"
#include "util/error.h"
#include "util/error-report.h"
#include "zobject/zdict.h"

namespace {

// A group with descriptors accepts only the names listed and checks values against their types, as
// the readonly cases below show. The empty entry ends the array.
ZyvaOptsList drive_opts = {
    .name = "drive",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "file", .type = ZYVA_OPT_STRING, .help = "disk image"},
        {.name = "if", .type = ZYVA_OPT_STRING},
        {.name = "readonly", .type = ZYVA_OPT_BOOL, .def_value_str = "off"},
        {},
    },
};

// With no descriptors the group accepts options of any name, except "id", which is refused
// wherever it is given as an ordinary option.
ZyvaOptsList any_opts = {
    .name = "any",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {},
    },
};

// merge_lists makes repeated [machine] sections add to one set, and the implied name turns a bare
// leading "pc" into type=pc.
ZyvaOptsList machine_opts = {
    .name = "machine",
    .implied_opt_name = "type",
    .merge_lists = true,
    .head = {},
    .desc = {
        {},
    },
};

// The groups whose descriptions together make up "-drive".
ZyvaOptsList drive_common_opts = {
    .name = "drive-common",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "file", .type = ZYVA_OPT_STRING, .help = "disk image"},
        {.name = "if", .type = ZYVA_OPT_STRING},
        {.name = "cache", .type = ZYVA_OPT_STRING},
        {},
    },
};

// Repeats "cache" with another type and "file" without its help text, so the query test can tell
// which of two descriptions with the same name is kept.
ZyvaOptsList drive_format_opts = {
    .name = "drive-format",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "cache", .type = ZYVA_OPT_BOOL},
        {.name = "size", .type = ZYVA_OPT_SIZE, .def_value_str = "1M"},
        {.name = "file", .type = ZYVA_OPT_STRING},
        {},
    },
};

// Listed in registration order, which the writer and dump_groups both follow. The two drive
// description groups are left out because they never hold sets here.
ZyvaOptsList *const test_groups[] = {&drive_opts, &any_opts, &machine_opts};
// The null pointer ends the list for find_list and zyva_config_apply_dict, which are given no
// length.
ZyvaOptsList *drive_only[] = {&drive_opts, nullptr};

// Runs fn and returns what it printed to stderr. GoogleTest allows one stderr capture at a time,
// so fn must not start another.
std::string capture_stderr(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// Every set of every test group: "[group id] name=value ...", one per line.
std::string dump_groups()
{
    std::string out;
    for (ZyvaOptsList *list : test_groups) {
        for (ZyvaOpts *opts = list->head.first; opts; opts = opts->next) {
            // Sets and options are written in list order with repeats kept, so comparing two dumps
            // also checks order and duplicates. A typical line is "[drive hd0] file=new.img".
            out += "[" + std::string(list->name);
            if (opts->id) {
                out += std::string(" ") + opts->id;
            }
            out += "]";
            for (ZyvaOpt *opt = opts->head.first; opt; opt = opt->next) {
                out += std::string(" ") + opt->name + "=" + opt->str;
            }
            out += "\n";
        }
    }
    return out;
}

// Writes all registered groups into memory and returns the text. *error is assigned only on
// failure, so callers pass in an empty string.
std::string write_config(bool *ok, std::string *error)
{
    char *buf = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&buf, &size);
    Error *err = nullptr;
    *ok = zyva_config_write(fp, &err);
    // buf and size are only certain to be current once the stream has been flushed or closed, so
    // the close comes before the text is copied. The memory then belongs to the caller and is
    // freed here.
    fclose(fp);
    std::string text(buf, size);
    free(buf);
    if (err) {
        *error = error_get_message(err);
        error_free(err);
    }
    return text;
}

// Gives each test its own temporary file and groups without sets. The groups themselves are static
// and stay registered for the whole process, so only their contents are cleaned up between tests.
class ConfigFileTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The registry is never emptied: register once per process.
        for (ZyvaOptsList *list : test_groups) {
            zyva_add_opts(list);
        }
        // Drive descriptions go into a registry of their own, which is why the query without a
        // name lists just "drive" and not these two groups.
        zyva_add_drive_opts(&drive_common_opts);
        zyva_add_drive_opts(&drive_format_opts);
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/zyva-config-XXXXXX";
        // mkstemp fills in the template in place and creates the file. Only the name is needed, as
        // read_text reopens the file by path, so the descriptor is closed at once.
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = tmpl;
    }

    void TearDown() override
    {
        // Sets left behind would show up in the next test's dump, and their ids would clash with
        // the ones it creates.
        for (ZyvaOptsList *list : test_groups) {
            zyva_opts_reset(list);
        }
        unlink(path_.c_str());
    }

    // Replaces the file's contents with the text, runs the reader on it and returns the reader's
    // result, with its stderr output in *printed. Groups are not reset first, so sets already
    // present remain.
    int read_text(const std::string &text, std::string *printed)
    {
        FILE *f = fopen(path_.c_str(), "w");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        int ret = 0;
        *printed = capture_stderr([&] { ret = zyva_read_config_file(path_.c_str()); });
        return ret;
    }

    std::string path_;
};

struct ReadCase {
    std::string text;
    // The number of section headers read, or a negated errno. Two [machine] headers count as 2
    // although they merge into one set.
    int result;
    std::string messages; // the file name goes before each line that starts with ":"
    // The expected dump_groups() text. A failing read keeps what it had already taken, so error
    // rows can list sets too.
    std::string sets;
};

TEST_F(ConfigFileTest, ReadTable)
{
    // The rest of the line takes 11 characters: two blanks, "file", " = " and two quotes. The line
    // is then exactly CONFIG_LINE_MAX long without its newline; by the messages below that is
    // 1023, so the value has 1012.
    const std::string max_value(CONFIG_LINE_MAX - 11, 'v');
    const ReadCase cases[] = {
        {"# zyva config file\n[drive]\n  file = \"a.img\"\n  if = \"ide\"\n\n", 1, "",
         "[drive] file=a.img if=ide\n"},
        {"[drive \"hd0\"]\nfile = \"\"\n[any \"x\"]\n  k=v = \"a b\"\n", 2, "",
         "[drive hd0] file=\n[any x] k=v=a b\n"},
        // An unquoted value is the rest of the line without the blanks
        // around it; blanks may follow a closing quote.
        {"[drive]\n  file = a b.img \t\nif = \"x\"  \n", 1, "", "[drive] file=a b.img if=x\n"},
        {"[any]\n  type = none\n", 1, "", "[any] type=none\n"},
        // A bare word, more after the closing quote, an empty or quoting
        // unquoted value, a key glued to its value: errors of their line.
        {"[drive]\nfile\n", -EINVAL, ":2: parse error\n", "[drive]\n"},
        {"[drive]\nif = \"a\"b\"\n", -EINVAL, ":2: parse error\n", "[drive]\n"},
        {"[drive]\nfile =\n", -EINVAL, ":2: parse error\n", "[drive]\n"},
        {"[drive]\nfile = a\"b\n", -EINVAL, ":2: parse error\n", "[drive]\n"},
        {"[drive]\nfile=a\n", -EINVAL, ":2: parse error\n", "[drive]\n"},
        {"[machine]\na = \"1\"\n[machine]\nb = \"2\"\n", 2, "", "[machine] a=1 b=2\n"},
        {"[drive]\n  file = \"end\"", 1, "", "[drive] file=end\n"},
        {"", 0, "", ""},
        {"  file = \"x\"\n", -EINVAL, ":1: no group defined\n", ""},
        {"[nosuch]\n", -EINVAL, ":1: There is no option group 'nosuch'\n", ""},
        {"[nosuch \"id\"]\n", -EINVAL, ":1: There is no option group 'nosuch'\n", ""},
        {"[drive]\n   \n", -EINVAL, ":2: parse error\n", "[drive]\n"},
        {"[drive]\nbogus = \"1\"\nfile = \"x\"\n", -EINVAL, ":2: Invalid parameter 'bogus'\n",
         "[drive]\n"},
        {"[drive]\nreadonly = \"yes\"\n", -EINVAL,
         ":2: Parameter 'readonly' expects 'on' or 'off'\n", "[drive]\n"},
        // The id comes from the header alone, also in a group that takes
        // any option.
        {"[any \"x\"]\nid = \"y\"\nk = \"v\"\n", -EINVAL, ":2: Invalid parameter 'id'\n",
         "[any x]\n"},
        {"[machine]\nid = \"\"\n", -EINVAL, ":2: Invalid parameter 'id'\n", "[machine]\n"},
        // A bad or duplicate id is the error of its header.
        {"[drive \"9x\"]\nfile = \"a\"\n", -EINVAL,
         ":1: Parameter 'id' expects an identifier\n"
         "Identifiers consist of letters, digits, '-', '.', '_', starting with a letter.\n",
         ""},
        {"[drive \"d\"]\n[drive \"d\"]\nfile = \"a\"\n", -EINVAL,
         ":2: Duplicate ID 'd' for drive\n", "[drive d]\n"},
        // Lines up to the limit are read whole; a longer one is an error of
        // its own line, never read as further lines.
        {"[drive]\n  file = \"" + max_value + "\"\n", 1, "", "[drive] file=" + max_value + "\n"},
        {"[drive]\n  file = \"" + max_value + "\"", 1, "", "[drive] file=" + max_value + "\n"},
        {"[drive]\n  file = \"" + max_value + "x\"\nif = \"a\"\n", -EINVAL,
         ":2: line too long (at most 1023 characters)\n", "[drive]\n"},
        {"[drive]\n  file = \"" + std::string(3000, 'v') + "\"\n", -EINVAL,
         ":2: line too long (at most 1023 characters)\n", "[drive]\n"},
        {"[drive]\n#" + std::string(2000, '[') + "\n", -EINVAL,
         ":2: line too long (at most 1023 characters)\n", "[drive]\n"},
    };
    for (const ReadCase &c : cases) {
        // Some rows hold thousands of characters, so only the start of the text labels a failure.
        SCOPED_TRACE(c.text.substr(0, 80));
        std::string printed;
        EXPECT_EQ(read_text(c.text, &printed), c.result);
        std::string expect_messages;
        size_t pos = 0;
        // Rebuilds the expected output line by line. ":1: no group defined" gets the path in
        // front, while a hint line such as the one on identifiers stays as it is. Each message
        // must end with a newline: without one, find returns npos, pos wraps to 0 and the loop
        // does not end.
        while (pos < c.messages.size()) {
            size_t nl = c.messages.find('\n', pos);
            expect_messages +=
                (c.messages[pos] == ':' ? path_ : "") + c.messages.substr(pos, nl + 1 - pos);
            pos = nl + 1;
        }
        EXPECT_EQ(printed, expect_messages);
        EXPECT_EQ(dump_groups(), c.sets);
        // TearDown runs only after the whole table, so each row has to clean up for the next.
        for (ZyvaOptsList *list : test_groups) {
            zyva_opts_reset(list);
        }
    }
}

TEST_F(ConfigFileTest, MissingFileGivesNegatedErrno)
{
    EXPECT_EQ(zyva_read_config_file("/nonexistent/zyva.cfg"), -ENOENT);
}

TEST_F(ConfigFileTest, WriterFormat)
{
    // A doubled comma stands for one comma inside a value, so the file name is "a,b.img" and is
    // written that way. In the configuration file the quotes make the doubling unnecessary.
    ASSERT_NE(zyva_opts_parse_noisily(&drive_opts, "id=hd0,file=a,,b.img,if=ide", false), nullptr);
    ASSERT_NE(zyva_opts_parse_noisily(&machine_opts, "pc", true), nullptr);
    bool ok;
    std::string error;
    // The group without sets leaves no trace in the output, a set without an id has a bare header,
    // and a blank line closes each set.
    EXPECT_EQ(write_config(&ok, &error), "# zyva config file\n\n"
                                         "[drive \"hd0\"]\n"
                                         "  file = \"a,b.img\"\n"
                                         "  if = \"ide\"\n"
                                         "\n"
                                         "[machine]\n"
                                         "  type = \"pc\"\n"
                                         "\n");
    EXPECT_TRUE(ok);
}

TEST_F(ConfigFileTest, WriteThenReadGivesTheSameSets)
{
    // Subtracts the two leading blanks, the 63-character key and the five characters of " = " and
    // the quotes. Together with long_key the line then reaches the limit exactly: 2 + 63 + 5 + 953
    // = 1023.
    const std::string long_value(CONFIG_LINE_MAX - 2 - 63 - 5, 'v');
    const std::string long_key(CONFIG_NAME_MAX, 'k');
    // One letter plus CONFIG_NAME_MAX - 1 more gives the longest id that can be written; it starts
    // with a letter because an identifier must.
    const std::string long_id = "i" + std::string(CONFIG_NAME_MAX - 1, 'd');
    ASSERT_NE(zyva_opts_parse_noisily(&drive_opts, "id=hd0,file=a,,b.img,if=ide,readonly=on",
                                      false),
              nullptr);
    // The same option twice in one set: both entries have to survive the round trip, in order.
    ASSERT_NE(zyva_opts_parse_noisily(&drive_opts, "file=c.img,file=d.img", false), nullptr);
    ASSERT_NE(zyva_opts_parse_noisily(&drive_opts, "if=none", false), nullptr);
    ZyvaOpts *any = zyva_opts_create(&any_opts, long_id.c_str(), true, &error_abort);
    // These values and names test the reader's parsing: blanks that only the quotes preserve, an
    // empty value, a name containing "=", a value that starts like a comment, and bytes above
    // 0x7f.
    zyva_opt_set(any, "spaces", " lead and trail ", &error_abort);
    zyva_opt_set(any, "empty", "", &error_abort);
    zyva_opt_set(any, "odd=name", "#[x]", &error_abort);
    zyva_opt_set(any, long_key.c_str(), long_value.c_str(), &error_abort);
    zyva_opt_set(any, "utf8", "\xc3\xa9t\xc3\xa9", &error_abort);
    ASSERT_NE(zyva_opts_parse_noisily(&machine_opts, "pc,accel=tcg", true), nullptr);
    const std::string before = dump_groups();

    bool ok;
    std::string error;
    std::string text = write_config(&ok, &error);
    ASSERT_TRUE(ok) << error;
    // Without the reset the ids would be duplicates and the dump would mix old sets with those
    // just read.
    for (ZyvaOptsList *list : test_groups) {
        zyva_opts_reset(list);
    }

    std::string printed;
    // Three [drive] headers, one [any] and one [machine].
    EXPECT_EQ(read_text(text, &printed), 5);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(dump_groups(), before);
}

struct RefuseCase {
    // Null for a set without an id.
    const char *id;
    std::string name;
    std::string value;
    std::string error;
};

// What the reader cannot take back is refused before anything is written.
TEST_F(ConfigFileTest, WriterRefusesWhatDoesNotReadBack)
{
    // Key and id are one character over the limit: 64 letters, and "i" followed by 63 more.
    const std::string key64(CONFIG_NAME_MAX + 1, 'k');
    const std::string id64 = "i" + std::string(CONFIG_NAME_MAX, 'd');
    // The line for key "k" needs 8 characters besides the value: two blanks, the key, " = " and
    // two quotes. This value fills it to the limit, and the refused row adds one more.
    const std::string fits(CONFIG_LINE_MAX - 8, 'v');
    const RefuseCase cases[] = {
        {nullptr, "q", "say \"hi\"",
         "Option 'q' of [any] cannot be written: its value holds a double quote"},
        {nullptr, "nl", "two\nlines",
         "Option 'nl' of [any] cannot be written: its value holds a newline"},
        {nullptr, key64, "x",
         "Option '" + key64 + "' of [any] cannot be written: its name is longer than 63 "
                              "characters"},
        {nullptr, "a b", "x",
         "Option 'a b' of [any] cannot be written: its name is empty or holds a blank"},
        {nullptr, "", "x",
         "Option '' of [any] cannot be written: its name is empty or holds a blank"},
        {nullptr, "k", fits + "v",
         "Option 'k' of [any] cannot be written: its line would be longer than 1023 "
         "characters"},
        {id64.c_str(), "k", "x",
         "Id '" + id64 + "' of [any] cannot be written: it is longer than 63 characters"},
    };
    // A set that could be written, in a group that comes before [any]. The empty output below
    // therefore shows that all sets are checked before the first one is written.
    ASSERT_NE(zyva_opts_parse_noisily(&drive_opts, "file=ok.img", false), nullptr);
    for (const RefuseCase &c : cases) {
        SCOPED_TRACE(c.error);
        ZyvaOpts *opts = zyva_opts_create(&any_opts, c.id, true, &error_abort);
        zyva_opt_set(opts, c.name.c_str(), c.value.c_str(), &error_abort);
        bool ok;
        std::string error;
        EXPECT_EQ(write_config(&ok, &error), "");
        EXPECT_FALSE(ok);
        EXPECT_EQ(error, c.error);
        // Removes the set that was refused, so the next row is judged on its own set alone.
        zyva_opts_del(opts);
    }

    // One character less fits the line exactly and reads back.
    ZyvaOpts *opts = zyva_opts_create(&any_opts, nullptr, true, &error_abort);
    zyva_opt_set(opts, "k", fits.c_str(), &error_abort);
    const std::string before = dump_groups();
    bool ok;
    std::string error;
    std::string text = write_config(&ok, &error);
    ASSERT_TRUE(ok) << error;
    // Checks the full line, since a shortened value would also be written without an error.
    EXPECT_NE(text.find("\n  k = \"" + fits + "\"\n"), std::string::npos);
    for (ZyvaOptsList *list : test_groups) {
        zyva_opts_reset(list);
    }
    std::string printed;
    // The [drive] set from the start of the test and the [any] set.
    EXPECT_EQ(read_text(text, &printed), 2);
    EXPECT_EQ(dump_groups(), before);
}

TEST_F(ConfigFileTest, SetOption)
{
    ASSERT_NE(zyva_opts_parse_noisily(&drive_opts, "id=hd0,file=old.img", false), nullptr);
    EXPECT_EQ(zyva_set_option("drive.hd0.file=new.img"), 0);
    EXPECT_STREQ(zyva_opt_get(zyva_opts_find(&drive_opts, "hd0"), "file"), "new.img");
    // Only the first "=" separates name from value, so the value here is "a=b".
    EXPECT_EQ(zyva_set_option("drive.hd0.if=a=b"), 0);
    EXPECT_STREQ(zyva_opt_get(zyva_opts_find(&drive_opts, "hd0"), "if"), "a=b");
    ASSERT_NE(zyva_opts_parse_noisily(&any_opts, "id=a0,k=v", false), nullptr);

    // An option name of 64 characters is reported as unparsable and not as an unknown parameter,
    // so the length is judged before the name is looked up.
    const std::string arg64(64, 'a');
    const std::string long_arg = "drive.hd0." + arg64 + "=x";
    struct {
        std::string text;
        std::string message;
    } bad[] = {
        {"drive.hd9.file=x", "there is no drive \"hd9\" defined\n"},
        {"drive.file=x", "can't parse: \"drive.file=x\"\n"},
        {"drive.hd0.file", "can't parse: \"drive.hd0.file\"\n"},
        {long_arg, "can't parse: \"" + long_arg + "\"\n"},
        {"nosuch.a.b=c", "There is no option group 'nosuch'\n"},
        {"drive.hd0.bogus=1", "Invalid parameter 'bogus'\n"},
        {"drive.hd0.readonly=maybe", "Parameter 'readonly' expects 'on' or 'off'\n"},
        // A group that takes any option still takes no "id".
        {"any.a0.id=zz", "Invalid parameter 'id'\n"},
    };
    for (const auto &c : bad) {
        SCOPED_TRACE(c.text);
        int ret = 0;
        EXPECT_EQ(capture_stderr([&] { ret = zyva_set_option(c.text.c_str()); }), c.message);
        // Failure is a plain -1 here, unlike the reader's negated errno.
        EXPECT_EQ(ret, -1);
    }
    // The refused "id" must not have been stored as an ordinary option either.
    EXPECT_EQ(zyva_opt_get(zyva_opts_find(&any_opts, "a0"), "id"), nullptr);
}

TEST_F(ConfigFileTest, FindGroups)
{
    EXPECT_EQ(zyva_find_opts("drive"), &drive_opts);
    EXPECT_EQ(find_list(drive_only, "drive", &error_abort), &drive_opts);
    Error *err = nullptr;
    // "driv" is a prefix of a registered name, so this also shows that names are compared whole.
    EXPECT_EQ(zyva_find_opts_err("driv", &err), nullptr);
    EXPECT_STREQ(error_get_message(err), "There is no option group 'driv'");
    error_free(err);
    // This variant prints the message itself, where zyva_find_opts_err hands it to the caller in
    // err.
    EXPECT_EQ(capture_stderr([] { EXPECT_EQ(zyva_find_opts("nosuch"), nullptr); }),
              "There is no option group 'nosuch'\n");

    // The group has no set yet, so the first call creates one without an id and the second must
    // return that same set.
    ZyvaOpts *single = zyva_find_opts_singleton("any");
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(single->id, nullptr);
    EXPECT_EQ(zyva_find_opts_singleton("any"), single);
}

struct SectionCase {
    std::vector<std::pair<const char *, const char *>> members;
    std::string error;
    std::string sets;
    // Members that were taken are removed from the dictionary, even when the call fails. "other.x"
    // belongs to no listed group and "drivefile" has no dot after the group name, so both stay.
    size_t left; // members of the dictionary not taken
};

// Members are taken in dictionary order, where "if" comes before "file".
TEST_F(ConfigFileTest, DictionarySections)
{
    // Numbered members such as "drive.0.file" form one set per index, with "drive.0" as its id.
    // The indexes must run from 0 without a gap: with 0 and 2 the call fails before any set is
    // made. An error found later, such as "bogus" at index 1, leaves the earlier sets in place.
    const SectionCase cases[] = {
        {{{"drive.file", "a"}, {"drive.if", "ide"}, {"other.x", "1"}},
         "", "[drive] if=ide file=a\n", 1},
        {{{"drive.file", "a"}, {"drive.bogus", "1"}}, "Unknown option 'bogus' for [drive]",
         "[drive] file=a\n", 0},
        {{{"drive.0.file", "a"}, {"drive.1.file", "b"}, {"drive.1.if", "x"}}, "",
         "[drive drive.0] file=a\n[drive drive.1] if=x file=b\n", 0},
        {{{"drive.0.file", "a"}, {"drive.2.file", "b"}}, "Unused option '2.file' for [drive]",
         "", 0},
        {{{"drive.0", "x"}}, "[drive] section (index 0) does not consist of keys", "", 0},
        {{{"drive.0.file", "a"}, {"drive.1.bogus", "b"}},
         "[drive] section doesn't support the option 'bogus'", "[drive drive.0] file=a\n", 0},
        {{{"drive.0.readonly", "maybe"}}, "Parameter 'readonly' expects 'on' or 'off'", "", 0},
        {{{"drivefile", "a"}}, "", "", 1},
    };
    for (const SectionCase &c : cases) {
        SCOPED_TRACE(c.members[0].first);
        ZDict *options = zdict_new();
        for (const auto &[key, value] : c.members) {
            zdict_put_str(options, key, value);
        }
        Error *err = nullptr;
        bool ok = zyva_config_apply_dict(options, drive_only, &err);
        EXPECT_EQ(ok, c.error.empty());
        EXPECT_EQ(err ? error_get_message(err) : "", c.error);
        error_free(err);
        EXPECT_EQ(dump_groups(), c.sets);
        EXPECT_EQ(zdict_size(options), c.left);
        // The dictionary still belongs to the test after the call, so its reference is dropped
        // here.
        zobject_unref(options);
        // drive_only is the only list handed to the call, so no other group can have gained sets.
        zyva_opts_reset(&drive_opts);
    }
}

// Produces "name:type", then ":help=..." and ":default=..." where present, with a blank after each
// parameter. The has_ flags are checked first because the optional fields count only when flagged.
std::string describe(const CommandLineParameterInfoList *params)
{
    std::string out;
    for (; params; params = params->next) {
        const CommandLineParameterInfo *p = params->value;
        out += std::string(p->name) + ":" + CommandLineParameterType_lookup.array[p->type];
        if (p->has_help) {
            out += std::string(":help=") + p->help;
        }
        if (p->has_z_default) {
            out += std::string(":default=") + p->z_default;
        }
        out += " ";
    }
    return out;
}

TEST_F(ConfigFileTest, QueryCommandLineOptions)
{
    // For "drive" the parameters come from the two description groups, so "readonly" of drive_opts
    // is absent. Reversed, they give cache, if, file and then file, size, cache. Keeping the first
    // of each name drops the second "file", which has no help, and the boolean "cache".
    CommandLineOptionInfoList *info = zmp_query_command_line_options(true, "drive", &error_abort);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->next, nullptr);
    EXPECT_STREQ(info->value->option, "drive");
    // Each drive group last descriptor first, then the first parameter of
    // every name kept.
    EXPECT_EQ(describe(info->value->parameters),
              "cache:string if:string file:string:help=disk image size:size:default=1M ");
    zapi_free_CommandLineOptionInfoList(info);

    // machine_opts has no descriptors of its own, yet the answer carries a full list: for this
    // name the command supplies built-in descriptions.
    info = zmp_query_command_line_options(true, "machine", &error_abort);
    ASSERT_NE(info, nullptr);
    std::string machine = describe(info->value->parameters);
    // rfind with position 0 can match only at the start, so the result 0 means "begins with". The
    // texts are compared literally, odd spacing included.
    EXPECT_EQ(machine.rfind("loadparm:string:help=Up to 8 chars in set of [A-Za-z0-9. ](lower "
                            "case chars converted to upper case) to pass to machine loader, "
                            "boot manager, and guest kernel dea-key-wrap:boolean:",
                            0),
              0u);
    EXPECT_NE(machine.find(" dump-guest-core:boolean:help=Include guest memory in  a core dump "),
              std::string::npos);
    EXPECT_NE(machine.find(" phandle_start:number:"), std::string::npos);
    EXPECT_NE(machine.find(" kvm_shadow_mem:size:help=KVM shadow MMU size "), std::string::npos);
    EXPECT_TRUE(machine.ends_with(" type:string:help=emulated machine ")) << machine;
    size_t count = 0;
    for (auto *p = info->value->parameters; p; p = p->next) {
        count++;
    }
    // The checks above look at only some of the entries; the count notices one added or lost
    // between them.
    EXPECT_EQ(count, 20u);
    zapi_free_CommandLineOptionInfoList(info);

    // Without a name: every group, last registered first.
    info = zmp_query_command_line_options(false, nullptr, &error_abort);
    std::string options;
    for (auto *e = info; e; e = e->next) {
        options += std::string(e->value->option) + " ";
    }
    EXPECT_EQ(options, "machine any drive ");
    // The second entry is "any". It has no descriptors, so its parameter list is empty, which is a
    // null pointer.
    EXPECT_EQ(info->next->value->parameters, nullptr);
    zapi_free_CommandLineOptionInfoList(info);

    Error *err = nullptr;
    EXPECT_EQ(zmp_query_command_line_options(true, "nosuch", &err), nullptr);
    EXPECT_STREQ(error_get_message(err), "invalid option name: nosuch");
    error_free(err);
}

// Makes a minimal group for filling a registry. Zeroed memory means no sets, and the one extra
// descriptor behind the list serves as the empty entry that ends desc. It is not freed, because
// the registry keeps the pointer.
ZyvaOptsList *new_group(int i)
{
    auto *list = static_cast<ZyvaOptsList *>(g_malloc0(sizeof(ZyvaOptsList) + sizeof(ZyvaOptDesc)));
    list->name = g_strdup_printf("group%d", i);
    return list;
}

// Each death-test child re-executes this test alone, with empty registries.
TEST(ConfigRegistryDeathTest, FullRegistriesAbort)
{
    // The other style, "fast", forks the child from the running process, which would inherit any
    // groups the fixture had already registered and so reach the limit early.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 47 groups must fit and the next one must abort. The line printed in between is part of the
    // expected output, so an abort during the loop does not pass.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 47; i++) {
                zyva_add_opts(new_group(i));
            }
            fprintf(stderr, "47 registered\n");
            zyva_add_opts(new_group(47));
        },
        "47 registered\nran out of space in vm_config_groups");
    // The drive registry has its own, smaller limit: four fit and the fifth aborts. This child
    // starts from empty registries again, so the groups added above do not count.
    EXPECT_DEATH(
        {
            for (int i = 0; i < 4; i++) {
                zyva_add_drive_opts(new_group(i));
            }
            fprintf(stderr, "4 registered\n");
            zyva_add_drive_opts(new_group(4));
        },
        "4 registered\nran out of space in drive_config_groups");
}

} // namespace
