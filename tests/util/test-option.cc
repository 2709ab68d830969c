// Option lists: the option-string grammar, value kinds and their messages,
// sets, getters with defaults, printing and conversion to and from
// dictionaries.
#include "util/osdep.h"
#include "util/option.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "util/error.h"
#include "util/error-report.h"
#include "zobject/zdict.h"
#include "zobject/znum.h"

namespace {

// The empty entry ends the table, since loops over descriptors stop at a null name. Table order
// matters: the printing and append tests expect output in this order. Defaults are kept as text
// and parsed like given values, so "1k" reads as 1024.
ZyvaOptsList typed_opts = {
    .name = "typed",
    .implied_opt_name = "type",
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "type", .type = ZYVA_OPT_STRING, .help = "the kind"},
        {.name = "file", .type = ZYVA_OPT_STRING},
        {.name = "if", .type = ZYVA_OPT_STRING},
        {.name = "flag", .type = ZYVA_OPT_BOOL, .help = "a flag"},
        {.name = "num", .type = ZYVA_OPT_NUMBER},
        {.name = "size", .type = ZYVA_OPT_SIZE},
        {.name = "dstr", .type = ZYVA_OPT_STRING, .def_value_str = "dflt"},
        {.name = "dbool", .type = ZYVA_OPT_BOOL, .def_value_str = "on"},
        {.name = "dnum", .type = ZYVA_OPT_NUMBER, .def_value_str = "42"},
        {.name = "dsize", .type = ZYVA_OPT_SIZE, .def_value_str = "1k"},
        {},
    },
};

// An empty table accepts any name and keeps each value as unchecked text, which lets the grammar
// be tested apart from names and kinds.
ZyvaOptsList any_opts = {
    .name = "any",
    .implied_opt_name = "type",
    .merge_lists = false,
    .head = {},
    .desc = {
        {},
    },
};

// With merge_lists set, a later string with the same id, or again without one, extends the
// existing set instead of making or refusing another.
ZyvaOptsList merge_opts = {
    .name = "merge",
    .implied_opt_name = nullptr,
    .merge_lists = true,
    .head = {},
    .desc = {
        {.name = "a", .type = ZYVA_OPT_STRING},
        {.name = "b", .type = ZYVA_OPT_NUMBER},
        {},
    },
};

// Shares the name "file" with typed_opts but gives it another kind, so the append test can tell
// whose descriptor was kept.
ZyvaOptsList extra_opts = {
    .name = "extra",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc = {
        {.name = "file", .type = ZYVA_OPT_BOOL},
        {.name = "cache", .type = ZYVA_OPT_STRING},
        {},
    },
};

// "id=X name=value ..." in set order.
std::string dump(ZyvaOpts *opts)
{
    std::string out;
    // The id is held by the set and not in its option list, so it comes out first wherever it
    // stood in the string: "a=1,id=x" gives "id=x a=1".
    if (opts->id) {
        out = std::string("id=") + opts->id;
    }
    for (ZyvaOpt *opt = opts->head.first; opt; opt = opt->next) {
        if (!out.empty()) {
            out += ' ';
        }
        // Uses the stored text, not the parsed value, and doubles no commas. A value given as
        // "a,,b" therefore shows as "a,b".
        out += std::string(opt->name) + "=" + opt->str;
    }
    return out;
}

size_t count_sets(ZyvaOptsList *list)
{
    size_t n = 0;
    for (ZyvaOpts *opts = list->head.first; opts; opts = opts->next) {
        n++;
    }
    return n;
}

// Runs fn with stdout redirected and returns what it wrote. Captures of one stream can't be
// nested, because the test library allows a single capturer at a time.
std::string capture_stdout(const std::function<void()> &fn)
{
    testing::internal::CaptureStdout();
    fn();
    // Flushed while the capture is in place, so that text still in the stdio buffer ends up in the
    // result.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::string capture_stderr(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

class OptionTest : public testing::Test {
protected:
    // The four groups are globals shared by all tests of this fixture. Sets left behind would
    // cause duplicate ids and wrong set counts in whichever test runs next.
    void TearDown() override
    {
        zyva_opts_reset(&typed_opts);
        zyva_opts_reset(&any_opts);
        zyva_opts_reset(&merge_opts);
        zyva_opts_reset(&extra_opts);
    }

    // The set parsed from text, or the error message.
    std::string parse(ZyvaOptsList *list, const char *text, bool implied)
    {
        Error *err = nullptr;
        ZyvaOpts *opts = zyva_opts_from_string(list, text, implied, &err);
        // Success and error exclude each other: a null set must come with an error, and a returned
        // set must leave err null. Both halves are checked on each call.
        if (!opts) {
            EXPECT_NE(err, nullptr);
            // The message is copied into a string before the error that owns it is freed.
            std::string msg = std::string("error: ") + error_get_message(err);
            error_free(err);
            return msg;
        }
        EXPECT_EQ(err, nullptr);
        return dump(opts);
    }
};

struct ParseCase {
    ZyvaOptsList *list;
    // Borrowed, so the strings built for the long cases must live as long as the table that points
    // into them.
    const char *text;
    bool implied;
    std::string expect; // dump of the set, or "error: " and the message
};

TEST_F(OptionTest, OptionStringGrammar)
{
    // The limits are 127 characters for a name and 1023 for a value or id. Each is tried at the
    // limit and one past it.
    const std::string name127(127, 'n');
    const std::string name128(128, 'n');
    const std::string value1023(1023, 'v');
    const std::string value1024(1024, 'v');
    // Starts with a letter because an identifier must. One "i" and 1022 "d" make exactly 1023
    // characters, so only the length is under test.
    const std::string id1023 = "i" + std::string(1022, 'd');
    const std::string id1024 = "i" + std::string(1023, 'd');
    const std::string long_name_ok = name127 + "=1";
    const std::string long_name_bad = name128 + "=1";
    const std::string long_flag_bad = name128;
    const std::string long_value_ok = "a=" + value1023;
    const std::string long_value_bad = "a=" + value1024;
    const std::string long_implied_bad = value1024 + ",a=1";
    const std::string long_id_ok = "id=" + id1023;
    const std::string long_id_bad = "x=1,id=" + id1024;
    // The limit counts characters after unescaping. The 46 commas collapse to 23, and 1000 + 23 =
    // 1023 just fits although the raw value has 1046.
    const std::string long_value_commas = "a=" + std::string(1000, 'v') + std::string(46, ',');

    // A doubled comma is a literal one and a single comma separates. The implied name applies to
    // the first item only, and that item runs to the next single comma, so "a,,b=1" becomes type
    // with the value "a,b=1". A name without "=" means on, or off with a leading "no", which is
    // stripped without looking at the word: "notify" turns off "tify". One trailing separator is
    // ignored.
    const ParseCase cases[] = {
        {&any_opts, "file=a,,b,if=ide", false, "file=a,b if=ide"},
        {&any_opts, "user,id=net0,hostfwd=x", true, "id=net0 type=user hostfwd=x"},
        {&any_opts, "user,id=net0,hostfwd=x", false, "id=net0 user=on hostfwd=x"},
        {&any_opts, "a,,b=1", true, "type=a,b=1"},
        {&any_opts, "nofoo", false, "foo=off"},
        {&any_opts, "notify", false, "tify=off"},
        {&any_opts, "a=1,", false, "a=1"},
        {&any_opts, "a=1,,", false, "a=1,"},
        {&any_opts, "", false, ""},
        {&any_opts, "id=x,a=1", false, "id=x a=1"},
        {&any_opts, "a=1,id=x", false, "id=x a=1"},
        {&any_opts, "a=1,a=2", false, "a=1 a=2"},
        {&any_opts, "a==b", false, "a==b"},
        {&any_opts, "id=1x", false, "error: Parameter 'id' expects an identifier"},
        {&any_opts, "a=1,id=", false, "error: Parameter 'id' expects an identifier"},
        {&typed_opts, "bogus=1", false, "error: Invalid parameter 'bogus'"},
        {&typed_opts, "disk", true, "type=disk"},
        {&typed_opts, "disk", false, "error: Invalid parameter 'disk'"},
        {&typed_opts, "flag,noflag", false, "flag=on flag=off"},
        // Over-long names, values and ids are refused, never cut.
        {&any_opts, long_name_ok.c_str(), false, name127 + "=1"},
        {&any_opts, long_name_bad.c_str(), false,
         "error: Parameter name '" + name128 + "' is too long (at most 127 characters)"},
        {&any_opts, long_flag_bad.c_str(), false,
         "error: Parameter name '" + name128 + "' is too long (at most 127 characters)"},
        {&any_opts, long_value_ok.c_str(), false, "a=" + value1023},
        {&any_opts, long_value_bad.c_str(), false,
         "error: Value of parameter 'a' is too long (at most 1023 characters)"},
        {&any_opts, long_value_commas.c_str(), false,
         "a=" + std::string(1000, 'v') + std::string(23, ',')},
        {&any_opts, long_implied_bad.c_str(), true,
         "error: Value of parameter 'type' is too long (at most 1023 characters)"},
        {&any_opts, long_id_ok.c_str(), false, "id=" + id1023},
        {&any_opts, long_id_bad.c_str(), false,
         "error: Value of parameter 'id' is too long (at most 1023 characters)"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse(c.list, c.text, c.implied), c.expect);
        // Several cases reuse an id, such as net0 and x, and would fail as duplicates if the
        // earlier set were still in the group.
        zyva_opts_reset(c.list);
    }
}

struct ValueCase {
    const char *text;
    // Compared only when error is null; failing cases put 0 here as a filler.
    uint64_t expect;
    const char *error; // null when the text parses
};

// Numbers follow the C library's unsigned conversion with base 0, which
// serves as the oracle for the values.
TEST_F(OptionTest, NumberValues)
{
    // Base 0 reads "0x10" as 16 and "010" as octal 8. A minus sign wraps, so "-1" is the largest
    // value, while 2^64 itself overflows and gets a message different from the one for malformed
    // text.
    const ValueCase cases[] = {
        {"0", 0, nullptr},
        {"0x10", 16, nullptr},
        {"010", 8, nullptr},
        {"18446744073709551615", UINT64_MAX, nullptr},
        {"-1", UINT64_MAX, nullptr},
        {"18446744073709551616", 0,
         "Value '18446744073709551616' is too large for parameter 'num'"},
        {"12abc", 0, "Parameter 'num' expects a number"},
        {"", 0, "Parameter 'num' expects a number"},
        {"1.5", 0, "Parameter 'num' expects a number"},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t value = 0;
        Error *err = nullptr;
        bool ok = parse_option_number("num", c.text, &value, &err);
        ASSERT_EQ(ok, c.error == nullptr);
        if (ok) {
            EXPECT_EQ(value, c.expect);
            EXPECT_EQ(value, strtoull(c.text, nullptr, 0));
        } else {
            EXPECT_STREQ(error_get_message(err), c.error);
            error_free(err);
        }
    }
}

TEST_F(OptionTest, SizeAndBoolValues)
{
    // Suffixes are powers of 1024, so "1.5k" is 1536 bytes. A fraction without a suffix is
    // refused. "1E" is 2^60, but "16E" is 2^64, one more than fits. Unlike plain numbers, a
    // negative size is an error and does not wrap.
    const ValueCase sizes[] = {
        {"0", 0, nullptr},
        {"1.5k", 1536, nullptr},
        {"2M", 2 << 20, nullptr},
        {"1E", UINT64_C(1) << 60, nullptr},
        {"1.5", 0, "Parameter 'size' expects a non-negative number below 2^64"},
        {"12q", 0, "Parameter 'size' expects a non-negative number below 2^64"},
        {"16E", 0, "Value '16E' is out of range for parameter 'size'"},
        {"-1", 0, "Value '-1' is out of range for parameter 'size'"},
    };
    for (const ValueCase &c : sizes) {
        SCOPED_TRACE(c.text);
        uint64_t value = 0;
        Error *err = nullptr;
        bool ok = parse_option_size("size", c.text, &value, &err);
        ASSERT_EQ(ok, c.error == nullptr);
        if (ok) {
            EXPECT_EQ(value, c.expect);
        } else {
            EXPECT_STREQ(error_get_message(err), c.error);
            error_free(err);
        }
    }

    // The size message carries the suffix hint.
    Error *err = nullptr;
    uint64_t value;
    ASSERT_FALSE(parse_option_size("size", "1.5", &value, &err));
    // The hint is not part of error_get_message, as the exact comparisons above show, so it can
    // only be seen by printing the error.
    std::string printed = capture_stderr([&] { error_report_err(err); });
    EXPECT_NE(printed.find("Optional suffix k, M, G, T, P or E means kilo-, mega-, giga-, "
                           "tera-, peta-\nand exabytes, respectively.\n"),
              std::string::npos);

    bool b = false;
    EXPECT_TRUE(parse_option_bool("flag", "on", &b, nullptr));
    EXPECT_TRUE(b);
    EXPECT_TRUE(parse_option_bool("flag", "off", &b, nullptr));
    EXPECT_FALSE(b);
    // Only the exact lower-case words count. Other common spellings and the empty string are
    // refused.
    for (const char *bad : {"yes", "true", "ON", "1", ""}) {
        err = nullptr;
        EXPECT_FALSE(parse_option_bool("flag", bad, &b, &err));
        EXPECT_STREQ(error_get_message(err), "Parameter 'flag' expects 'on' or 'off'");
        error_free(err);
    }
}

TEST_F(OptionTest, TypedOptionsThroughStrings)
{
    // "disk" has no name and is taken as type, the implied one. num is given twice on purpose:
    // both stay in the set, and the getter reads the later.
    ZyvaOpts *opts = zyva_opts_parse_noisily(
        &typed_opts, "disk,flag=on,num=0x10,size=1.5k,num=-1", true);
    ASSERT_NE(opts, nullptr);
    EXPECT_STREQ(zyva_opt_get(opts, "type"), "disk");
    EXPECT_TRUE(zyva_opt_get_bool(opts, "flag", false));
    // The last of several options of a name is the one read.
    EXPECT_EQ(zyva_opt_get_number(opts, "num", 0), UINT64_MAX);
    EXPECT_EQ(zyva_opt_get_size(opts, "size", 0), 1536u);

    // A bad value stops the parse and leaves no set behind.
    std::string printed = capture_stderr([] {
        // This parser takes no error argument: it prints the message itself and returns null,
        // hence the captured stderr.
        EXPECT_EQ(zyva_opts_parse_noisily(&typed_opts, "id=a,num=12abc", false), nullptr);
    });
    EXPECT_EQ(printed, "Parameter 'num' expects a number\n");
    EXPECT_EQ(zyva_opts_find(&typed_opts, "a"), nullptr);
    // The one set left is the first, successful parse; the half-built set "a" is gone.
    EXPECT_EQ(count_sets(&typed_opts), 1u);
}

TEST_F(OptionTest, GettersFallBackToDefaults)
{
    // Starts from an empty set, so each value read below comes from a fallback. error_abort ends
    // the program on a failure the test does not expect.
    ZyvaOpts *opts = zyva_opts_create(&typed_opts, nullptr, false, &error_abort);
    EXPECT_STREQ(zyva_opt_get(opts, "dstr"), "dflt");
    EXPECT_EQ(zyva_opt_get(opts, "file"), nullptr);
    EXPECT_EQ(zyva_opt_get(opts, "nonexistent"), nullptr);
    EXPECT_TRUE(zyva_opt_get_bool(opts, "dbool", false));
    // The table's default beats the caller's: dnum reads 42, not 7. The caller's value counts only
    // where the table has none, as for num below.
    EXPECT_EQ(zyva_opt_get_number(opts, "dnum", 7), 42u);
    EXPECT_EQ(zyva_opt_get_size(opts, "dsize", 7), 1024u);
    EXPECT_EQ(zyva_opt_get_number(opts, "num", 7), 7u);
    EXPECT_FALSE(zyva_opt_get_bool(opts, "flag", false));

    // A null set gives the caller's default, not the table's.
    EXPECT_EQ(zyva_opt_get(nullptr, "dstr"), nullptr);
    EXPECT_EQ(zyva_opt_get_number(nullptr, "dnum", 7), 7u);
    EXPECT_TRUE(zyva_opt_get_bool(nullptr, "flag", true));

    // The caller owns the returned string and frees it, even when it comes from the table's
    // default and there was no option to delete.
    char *copy = zyva_opt_get_del(opts, "dstr");
    EXPECT_STREQ(copy, "dflt");
    g_free(copy);
    EXPECT_EQ(zyva_opt_get_del(opts, "file"), nullptr);
}

TEST_F(OptionTest, GetDelTakesLastAndDeletesAll)
{
    ZyvaOpts *opts = zyva_opts_parse_noisily(&typed_opts, "file=a,num=1,file=b,num=2,if=x",
                                             false);
    ASSERT_NE(opts, nullptr);
    // Returns the last value, "b", and deletes both file options, so the earlier "a" can't
    // resurface on a later read.
    char *file = zyva_opt_get_del(opts, "file");
    EXPECT_STREQ(file, "b");
    g_free(file);
    EXPECT_EQ(zyva_opt_get_number_del(opts, "num", 0), 2u);
    EXPECT_EQ(dump(opts), "if=x");
    // Nothing is left after the first call and num has no default in the table, so the caller's 9
    // comes back.
    EXPECT_EQ(zyva_opt_get_number_del(opts, "num", 9), 9u);
}

TEST_F(OptionTest, SetsById)
{
    EXPECT_EQ(parse(&typed_opts, "id=a,file=x", false), "id=a file=x");
    EXPECT_EQ(parse(&typed_opts, "id=a,file=y", false), "error: Duplicate ID 'a' for typed");
    EXPECT_EQ(count_sets(&typed_opts), 1u);
    // Sets without id never collide.
    EXPECT_EQ(parse(&typed_opts, "file=x", false), "file=x");
    EXPECT_EQ(parse(&typed_opts, "file=y", false), "file=y");
    EXPECT_EQ(count_sets(&typed_opts), 3u);
    // A null id looks for a set without one and yields the oldest, which is file=x and not file=y.
    EXPECT_EQ(dump(zyva_opts_find(&typed_opts, nullptr)), "file=x");

    // A merging group adds to the set of that id, and to its id-less set.
    EXPECT_EQ(parse(&merge_opts, "id=m,a=1", false), "id=m a=1");
    EXPECT_EQ(parse(&merge_opts, "id=m,b=2", false), "id=m a=1 b=2");
    EXPECT_EQ(parse(&merge_opts, "a=x", false), "a=x");
    EXPECT_EQ(parse(&merge_opts, "b=3", false), "a=x b=3");
    EXPECT_EQ(count_sets(&merge_opts), 2u);
    // A failed parse deletes the set it was adding to.
    EXPECT_EQ(parse(&merge_opts, "id=m,c=1", false), "error: Invalid parameter 'c'");
    // The whole set goes, including a=1 and b=2 from the earlier successful parses, so any pointer
    // held to it would dangle.
    EXPECT_EQ(zyva_opts_find(&merge_opts, "m"), nullptr);

    Error *err = nullptr;
    EXPECT_EQ(zyva_opts_create(&typed_opts, "9lives", false, &err), nullptr);
    std::string printed = capture_stderr([&] { error_report_err(err); });
    EXPECT_EQ(printed, "Parameter 'id' expects an identifier\n"
                       "Identifiers consist of letters, digits, '-', '.', '_', starting with a "
                       "letter.\n");
    // Without fail-if-exists an existing id is returned.
    ZyvaOpts *a = zyva_opts_find(&typed_opts, "a");
    // The same object comes back, not a copy, so options added through either pointer land in one
    // set.
    EXPECT_EQ(zyva_opts_create(&typed_opts, "a", false, &error_abort), a);
    EXPECT_STREQ(zyva_opts_id(a), "a");

    // Creates the set and stores one option in it. An existing id is an error here, so it can't be
    // used to add a second option to "b".
    EXPECT_TRUE(zyva_opts_set(&typed_opts, "b", "file", "f", &error_abort));
    EXPECT_EQ(dump(zyva_opts_find(&typed_opts, "b")), "id=b file=f");
    err = nullptr;
    EXPECT_FALSE(zyva_opts_set(&typed_opts, "b", "file", "g", &err));
    EXPECT_STREQ(error_get_message(err), "Duplicate ID 'b' for typed");
    error_free(err);

    zyva_opts_del(a);
    zyva_opts_del(nullptr);
    EXPECT_EQ(zyva_opts_find(&typed_opts, "a"), nullptr);
}

TEST_F(OptionTest, DefaultsYieldToParsedValues)
{
    // Defaults are stored as ordinary options. The user's value is added behind them, giving
    // a=dflt b=1 a=user, and reading the last one yields "user" while b keeps its default.
    zyva_opts_set_defaults(&merge_opts, "a=dflt,b=1", false);
    ASSERT_NE(zyva_opts_parse_noisily(&merge_opts, "a=user", false), nullptr);
    ZyvaOpts *opts = zyva_opts_find(&merge_opts, nullptr);
    EXPECT_STREQ(zyva_opt_get(opts, "a"), "user");
    EXPECT_EQ(zyva_opt_get_number(opts, "b", 0), 1u);

    // Defaults given after the user's values go in front of them.
    zyva_opts_set_defaults(&merge_opts, "a=late", false);
    // Had the late default been appended, it would now be the last "a" and hide the user's value.
    EXPECT_STREQ(zyva_opt_get(opts, "a"), "user");
    EXPECT_EQ(count_sets(&merge_opts), 1u);
}

TEST_F(OptionTest, SetBoolAndNumber)
{
    ZyvaOpts *opts = zyva_opts_create(&typed_opts, nullptr, false, &error_abort);
    EXPECT_TRUE(zyva_opt_set_bool(opts, "flag", false, &error_abort));
    // The number is stored as signed decimal text, so UINT64_MAX becomes "-1". Reading it back
    // wraps to the same value, which the round trip below confirms.
    EXPECT_TRUE(zyva_opt_set_number(opts, "num", UINT64_MAX, &error_abort));
    EXPECT_TRUE(zyva_opt_set_number(opts, "size", 4096, &error_abort));
    EXPECT_EQ(dump(opts), "flag=off num=-1 size=4096");
    EXPECT_FALSE(zyva_opt_get_bool(opts, "flag", true));
    EXPECT_EQ(zyva_opt_get_number(opts, "num", 0), UINT64_MAX);
    EXPECT_EQ(zyva_opt_get_size(opts, "size", 0), 4096u);

    // The printed text reads back as the same value.
    uint64_t back;
    ASSERT_TRUE(parse_option_number("num", zyva_opt_get(opts, "num"), &back, &error_abort));
    EXPECT_EQ(back, UINT64_MAX);

    Error *err = nullptr;
    EXPECT_FALSE(zyva_opt_set_bool(opts, "bogus", true, &err));
    EXPECT_STREQ(error_get_message(err), "Invalid parameter 'bogus'");
    error_free(err);
    err = nullptr;
    EXPECT_FALSE(zyva_opt_set_number(opts, "bogus", 1, &err));
    error_free(err);
    // The refused names left no trace: a failed set call must not change the options already
    // there.
    EXPECT_EQ(dump(opts), "flag=off num=-1 size=4096");
}

TEST_F(OptionTest, UnsetWalkAndHelp)
{
    // "help" without a value is stored as help=on, which is why the full walk below ends in "on".
    ZyvaOpts *opts = zyva_opts_parse_noisily(&any_opts, "a=1,b=2,a=3,help", false);
    ASSERT_NE(opts, nullptr);
    EXPECT_TRUE(zyva_opt_has_help_opt(opts));

    std::string walked;
    ZyvaOptsIter iter;
    // A walk by name visits every match in the order given, "1" then "3", where a getter would
    // return only the last. A null name visits all options.
    zyva_opt_walk_start(&iter, opts, "a");
    while (const char *v = zyva_opt_walk_next(&iter)) {
        walked += v;
    }
    EXPECT_EQ(walked, "13");
    walked.clear();
    zyva_opt_walk_start(&iter, opts, nullptr);
    while (const char *v = zyva_opt_walk_next(&iter)) {
        walked += v;
    }
    EXPECT_EQ(walked, "123on");

    // Deletes only the last option of that name, so a=3 goes and a=1 becomes the value read. A
    // result of -1 means there was nothing to delete.
    EXPECT_EQ(zyva_opt_unset(opts, "a"), 0);
    EXPECT_EQ(dump(opts), "a=1 b=2 help=on");
    EXPECT_EQ(zyva_opt_unset(opts, "zz"), -1);
    zyva_opt_remove_all(opts, "help");
    EXPECT_FALSE(zyva_opt_has_help_opt(opts));

    ZyvaOpts *q = zyva_opts_parse_noisily(&any_opts, "?", false);
    EXPECT_TRUE(zyva_opt_has_help_opt(q));
}

TEST_F(OptionTest, ForeachStopsAtFirstNonZero)
{
    ZyvaOpts *opts = zyva_opts_parse_noisily(&any_opts, "a=1,b=2,c=3", false);
    std::string seen;
    auto visit = [](void *opaque, const char *name, const char *value, Error **errp) {
        auto *s = static_cast<std::string *>(opaque);
        *s += std::string(name) + value;
        // The result stops the walk at b and is passed back unchanged, so c is never seen.
        return strcmp(name, "b") == 0 ? 7 : 0;
    };
    EXPECT_EQ(zyva_opt_foreach(opts, visit, &seen, nullptr), 7);
    EXPECT_EQ(seen, "a1b2");
}

// Each set's location is current while the function looks at it, so its
// messages point at where the set came from.
TEST_F(OptionTest, SetsForeachRestoresTheirLocation)
{
    // Pushed onto the location stack and popped at the end. It is a local, so it must be popped
    // before the test returns.
    Location loc;
    loc_push_none(&loc);
    loc_set_file("first.cfg", 3);
    zyva_opts_parse_noisily(&any_opts, "id=one", false);
    loc_set_file("second.cfg", 9);
    zyva_opts_parse_noisily(&any_opts, "id=two", false);
    // Clears the current location, so a file name in the output can only come from the one saved
    // with each set.
    loc_set_none();

    auto report = [](void *opaque, ZyvaOpts *opts, Error **errp) {
        error_report("set %s", opts->id);
        return 0;
    };
    std::string printed = capture_stderr([&] {
        EXPECT_EQ(zyva_opts_foreach(&any_opts, report, nullptr, nullptr), 0);
    });
    EXPECT_NE(printed.find("first.cfg:3: set one\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("second.cfg:9: set two\n"), std::string::npos) << printed;

    int calls = 0;
    auto stop = [](void *opaque, ZyvaOpts *opts, Error **errp) {
        ++*static_cast<int *>(opaque);
        // Two sets exist, but the count must be 1, because any non-zero result ends the walk.
        return -5;
    };
    EXPECT_EQ(zyva_opts_foreach(&any_opts, stop, &calls, nullptr), -5);
    EXPECT_EQ(calls, 1);
    loc_pop(&loc);
}

TEST_F(OptionTest, ValidateAcceptAnySet)
{
    ZyvaOpts *opts = zyva_opts_parse_noisily(&any_opts, "num=0x10,flag=on", false);
    // The set was parsed without descriptors. Validation checks each option against the given
    // table and ties it to its descriptor, which the typed getters need before they can read 0x10
    // as 16.
    ASSERT_TRUE(zyva_opts_validate(opts, typed_opts.desc, &error_abort));
    EXPECT_EQ(zyva_opt_get_number(opts, "num", 0), 16u);
    EXPECT_TRUE(zyva_opt_get_bool(opts, "flag", false));

    struct {
        const char *text;
        const char *error;
    } bad[] = {
        {"num=1,bogus=2", "Invalid parameter 'bogus'"},
        {"flag=yes", "Parameter 'flag' expects 'on' or 'off'"},
    };
    for (const auto &c : bad) {
        ZyvaOpts *o = zyva_opts_parse_noisily(&any_opts, c.text, false);
        Error *err = nullptr;
        EXPECT_FALSE(zyva_opts_validate(o, typed_opts.desc, &err));
        EXPECT_STREQ(error_get_message(err), c.error);
        error_free(err);
    }
}

TEST_F(OptionTest, Print)
{
    // A group with descriptors prints in table order, not in the order given. Numbers come out in
    // decimal, so 0x10 becomes 16, while untouched defaults keep their text, as in dsize=1k.
    // Options with neither value nor default, such as type, are left out, and a comma in a value
    // is doubled again.
    ZyvaOpts *typed = zyva_opts_parse_noisily(
        &typed_opts, "id=t,file=a,,b,num=0x10,flag=on,dnum=0x20", false);
    EXPECT_EQ(capture_stdout([&] { zyva_opts_print(typed, ","); }),
              "id=t,file=a,,b,flag=on,num=16,dstr=dflt,dbool=on,dnum=32,dsize=1k");

    // Without descriptors the options print as stored and in set order. The comma is doubled even
    // though the separator here is a space.
    ZyvaOpts *any = zyva_opts_parse_noisily(&any_opts, "x=1,,2,y=3", false);
    EXPECT_EQ(capture_stdout([&] { zyva_opts_print(any, " "); }), "x=1,,2 y=3");

    EXPECT_EQ(capture_stdout([] { zyva_opts_list_help(&merge_opts); }),
              "Supported options:\n"
              "a                No description available\n"
              "b                No description available\n");
    std::string help = capture_stdout([] { zyva_opts_list_help(&typed_opts); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // and ignores the rest of the table.
    EXPECT_EQ(help.rfind("Supported options:\n"
                         "type             the kind\n"
                         "file             No description available\n",
                         0),
              0u);
}

TEST_F(OptionTest, StringChecksWithoutGroup)
{
    // Pairs of commas are literal, and an odd one left over separates. "a,,," is an escaped comma
    // plus a trailing separator and is invalid, while "a,,,,b" is one item with two commas. A
    // leading comma is refused even when doubled. Help counts only as a whole item, so "helpme"
    // and "he,,lp" don't match.
    struct {
        const char *text;
        bool has_help;
        bool valid;
    } cases[] = {
        {"", false, true},
        {"help", true, true},
        {"?", true, true},
        {"a=1,help", true, true},
        {"a=1,?,b", true, true},
        {"he,,lp", false, true},
        {"helpme", false, true},
        {"a=1,", false, false},
        {"a=1,,", false, true},
        {"a,,,", false, false},
        {",a", false, false},
        {"a,,,b", false, true},
        {"a,,,,,b", false, true},
        {"a,,,,b", false, true},
        {",,a", false, false},
        {"a,b", false, true},
        {",", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(opts_string_has_help(c.text), c.has_help);
        EXPECT_EQ(opts_string_is_valid(c.text), c.valid);
    }
}

TEST_F(OptionTest, FromDict)
{
    ZDict *d = zdict_new();
    // The "id" member names the set and does not become an option, which the find for "id" below
    // confirms.
    zdict_put_str(d, "id", "d0");
    zdict_put_str(d, "file", "f");
    zdict_put_int(d, "num", 5);
    zdict_put_bool(d, "flag", true);
    zdict_put_obj(d, "dstr", zdict_new()); // other kinds are skipped
    Error *err = nullptr;
    ZyvaOpts *opts = zyva_opts_from_dict(&typed_opts, d, &err);
    ASSERT_NE(opts, nullptr);
    EXPECT_STREQ(zyva_opts_id(opts), "d0");
    EXPECT_STREQ(zyva_opt_get(opts, "file"), "f");
    EXPECT_EQ(zyva_opt_get_number(opts, "num", 0), 5u);
    EXPECT_TRUE(zyva_opt_get_bool(opts, "flag", false));
    // Looks only at stored options. A getter would return the table's default "dflt" and hide
    // whether the nested dictionary had been skipped.
    EXPECT_EQ(zyva_opt_find(opts, "dstr"), nullptr);
    EXPECT_EQ(zyva_opt_find(opts, "id"), nullptr);

    // The same id again, and a member the group refuses.
    EXPECT_EQ(zyva_opts_from_dict(&typed_opts, d, &err), nullptr);
    EXPECT_STREQ(error_get_message(err), "Duplicate ID 'd0' for typed");
    // err is used again for the next conversion, so it must be freed and set back to null here.
    error_free_and_clear(&err);
    zobject_unref(d);

    d = zdict_new();
    zdict_put_str(d, "id", "d1");
    zdict_put_obj(d, "num", znum_from_int(-3));
    zdict_put_str(d, "flag", "maybe");
    EXPECT_EQ(zyva_opts_from_dict(&typed_opts, d, &err), nullptr);
    EXPECT_NE(err, nullptr);
    error_free(err);
    // "maybe" is no switch value, so the conversion fails, and the set created for d1 must not
    // stay in the group.
    EXPECT_EQ(zyva_opts_find(&typed_opts, "d1"), nullptr);
    zobject_unref(d);
}

TEST_F(OptionTest, AbsorbAndToDict)
{
    ZyvaOpts *opts = zyva_opts_create(&typed_opts, "x", true, &error_abort);
    ZDict *d = zdict_new();
    zdict_put_str(d, "file", "f");
    zdict_put_bool(d, "flag", false);
    zdict_put_str(d, "unknown", "u");
    ASSERT_TRUE(zyva_opts_absorb_dict(opts, d, &error_abort));
    // Absorbing moves members: file and flag leave the dictionary once stored, and names the group
    // does not know stay for the caller to deal with.
    EXPECT_EQ(zdict_size(d), 1u);
    EXPECT_TRUE(zdict_haskey(d, "unknown"));
    EXPECT_STREQ(zyva_opt_get(opts, "file"), "f");
    EXPECT_FALSE(zyva_opt_get_bool(opts, "flag", true));

    // The failing member stays in the dictionary.
    zdict_put_str(d, "num", "twelve");
    Error *err = nullptr;
    EXPECT_FALSE(zyva_opts_absorb_dict(opts, d, &err));
    EXPECT_STREQ(error_get_message(err), "Parameter 'num' expects a number");
    error_free(err);
    EXPECT_TRUE(zdict_haskey(d, "num"));
    zobject_unref(d);

    ZyvaOpts *any = zyva_opts_parse_noisily(&any_opts, "id=y,file=1,cache=2,file=3,other=4",
                                            false);
    // A null target makes a new dictionary, which the caller must unref. It has four members for
    // five fields, because the two file options share a key and the later value wins. The set
    // itself is unchanged.
    d = zyva_opts_to_dict(any, nullptr);
    EXPECT_EQ(zdict_size(d), 4u);
    EXPECT_STREQ(zdict_get_str(d, "id"), "y");
    EXPECT_STREQ(zdict_get_str(d, "file"), "3");
    EXPECT_EQ(dump(any), "id=y file=1 cache=2 file=3 other=4");
    zobject_unref(d);

    // Only names in the filter table are copied, plus the id. The final true deletes the copied
    // options from the set, both file entries included. The table serves for its names alone: "3"
    // passes although it lists file as a switch.
    d = zyva_opts_to_dict_filtered(any, nullptr, &extra_opts, true);
    EXPECT_EQ(zdict_size(d), 3u);
    EXPECT_STREQ(zdict_get_str(d, "file"), "3");
    EXPECT_STREQ(zdict_get_str(d, "cache"), "2");
    EXPECT_EQ(dump(any), "id=y other=4");
    zobject_unref(d);
}

TEST_F(OptionTest, AppendMergesDescriptorTables)
{
    // Starting from null creates a list. Each call returns the list to use next, so the result
    // must be assigned back, and the test frees it at the end.
    ZyvaOptsList *merged = zyva_opts_append(nullptr, &extra_opts);
    merged = zyva_opts_append(merged, &typed_opts);
    EXPECT_EQ(merged->name, nullptr);
    EXPECT_EQ(merged->implied_opt_name, nullptr);
    EXPECT_FALSE(merged->merge_lists);
    EXPECT_EQ(merged->head.first, nullptr);
    std::string names;
    for (const ZyvaOptDesc *desc = merged->desc; desc->name; desc++) {
        names += std::string(desc->name) + " ";
    }
    // typed_opts also has "file", but it appears once, at the place where extra_opts put it.
    EXPECT_EQ(names, "file cache type if flag num size dstr dbool dnum dsize ");
    // The first table's descriptor wins for a shared name.
    EXPECT_EQ(find_desc_by_name(merged->desc, "file")->type, ZYVA_OPT_BOOL);
    zyva_opts_free(merged);
}

TEST(OptionDeathTest, TypedGetterOfAnotherKindAsserts)
{
    // In this style the child process runs the test binary afresh instead of continuing from a
    // fork, which is more reliable when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so the set it creates never reaches this process and needs
    // no reset. The last argument is a pattern looked for in the child's stderr, so it must follow
    // the wording of the assertion in the getter.
    EXPECT_DEATH(
        {
            ZyvaOpts *opts = zyva_opts_parse_noisily(&typed_opts, "file=x", false);
            zyva_opt_get_bool(opts, "file", false);
        },
        "opt->desc && opt->desc->type == ZYVA_OPT_BOOL");
}

} // namespace
