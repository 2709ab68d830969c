// The human monitor's command tables, lookups and help, its argument
// language and its expression evaluator, on a collecting monitor.  The
// evaluator is checked against Python's integers, explicitly
// parenthesised and wrapped to 64 bits.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hmp-run.h"
#include "hw/intc/intc.h"
#include "hw/loader.h"
#include "monitor/hmp.h"
#include "sysemu/option-groups.h"
#include "target/i386/monitor.h"
#include "target/i386/x86-fixture.h"
#include "temp-file.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"
#include "zobject/zstring.h"

namespace {

// Checks the human monitor layer by layer: the command tables, the lookup of a typed line, the
// parsing of arguments into a dictionary, and the evaluation of expressions. The table tests fill
// the tables with hmp_init_tables() and walk them to the row whose name is null. The lookup tests
// run whole lines through HmpRun, while the argument and expression fixtures call the parsers
// directly, so they make their own monitor the current one and put the old one back. Python
// computes the expected values of most arithmetic cases.
size_t rows(const HmpCommand *table)
{
    size_t n = 0;
    while (table[n].name) {
        n++;
    }
    return n;
}

TEST(HmpTables, BothTablesHoldEveryRowSortedWithTheOwnersHandlers)
{
    // No HmpRun is built here, so the test fills the tables itself before reading them. The next
    // test does the same, so in one process the call is made more than once.
    hmp_init_tables();
    // The terminating row is not counted. Adding or removing a command means changing these
    // numbers; the assertion stops the test before it looks at individual rows of an unexpected
    // table.
    ASSERT_EQ(rows(hmp_cmds), 103u);
    ASSERT_EQ(rows(hmp_info_cmds), 57u);
    for (const HmpCommand *table : {hmp_cmds, hmp_info_cmds}) {
        // Starts at 1 to compare each row with the one before it. The comparison is strict, so a
        // duplicate name fails as well, and it takes the whole name text with its alternatives,
        // such as "p|print".
        for (size_t i = 1; table[i].name; i++) {
            EXPECT_LT(strcmp(table[i - 1].name, table[i].name), 0) << table[i].name;
        }
    }
    // Every row registered by its owner has a row of the tables.
    EXPECT_EQ(hmp_stray_registered_row(), nullptr);
    // Handlers are compared by address with the functions declared in the interrupt controller,
    // loader and x86 monitor headers, which shows that the owner's function, not just some
    // function, reached the row.
    EXPECT_EQ(hmp_find_info_command("irq")->cmd, hmp_info_irq);
    EXPECT_EQ(hmp_find_info_command("pic")->cmd, hmp_info_pic);
    EXPECT_EQ(hmp_find_info_command("roms")->cmd, hmp_info_roms);
    EXPECT_EQ(hmp_find_info_command("lapic")->cmd, hmp_info_local_apic);
    EXPECT_EQ(hmp_find_command("mce")->cmd, hmp_mce);
    EXPECT_NE(hmp_find_command("pcie_aer_inject_error")->cmd, nullptr);
    // Alternatives select the row; the whole name text does not.
    EXPECT_EQ(hmp_find_command("p"), hmp_find_command("print"));
    // The row keeps its full name text whichever alternative found it; error messages and help
    // print that text.
    EXPECT_STREQ(hmp_find_command("?")->name, "help|?");
    EXPECT_EQ(hmp_find_command("p|print"), nullptr);
    // This link lets a line that begins with info go on to a second lookup in the info table.
    EXPECT_EQ(hmp_find_command("info")->sub_table, hmp_info_cmds);
}

// The comparison is exact and ordered: rows of the command table first, then info rows with "info
// " put before them, each group in table order. A row that gains or loses a completion function
// needs the same change at its sorted place in the list.
TEST(HmpTables, RowsWithCompletionAreThePartsOnes)
{
    hmp_init_tables();
    std::vector<std::string> with;
    for (const HmpCommand *row = hmp_cmds; row->name; row++) {
        if (row->command_completion) {
            with.push_back(row->name);
        }
    }
    for (const HmpCommand *row = hmp_info_cmds; row->name; row++) {
        if (row->command_completion) {
            with.push_back(std::string("info ") + row->name);
        }
    }
    const std::vector<std::string> want = {"chardev-add",
                                           "chardev-remove",
                                           "chardev-send-break",
                                           "delvm",
                                           "device_add",
                                           "device_del",
                                           "loadvm",
                                           "migrate_set_capability",
                                           "migrate_set_parameter",
                                           "netdev_add",
                                           "netdev_del",
                                           "object_add",
                                           "object_del",
                                           "ringbuf_read",
                                           "ringbuf_write",
                                           "sendkey",
                                           "set_link",
                                           "trace-event",
                                           "watchdog_action",
                                           "info trace-events"};
    EXPECT_EQ(with, want);
}

// out is the complete output, so an empty string demands silence.
struct LineCase {
    const char *line;
    const char *out;
};

TEST(HmpLookup, LinesFindTheirRowOrSaySo)
{
    HmpRun run;
    // Blank lines are silent, and so is help for an unknown name. An unknown command is reported
    // by its word alone, but an unknown info item is quoted from the start of the line, with the
    // blanks as typed. Errors about arguments name the row by its full text, so "print 1 2" is
    // answered as "p|print".
    const LineCase cases[] = {
        {"", ""},
        {"   \t ", ""},
        {"p|print 1", "unknown command: 'p|print'\n"},
        {"nosuch arg", "unknown command: 'nosuch'\n"},
        {"info nosuch", "unknown command: 'info nosuch'\n"},
        {"  info  nosuch", "unknown command: '  info  nosuch'\n"},
        {"help p", "p|print /fmt expr -- print expression value (use $reg for CPU register "
                   "access)\n"},
        {"help info status", "info status  -- show the current VM status (running|paused)\n"},
        {"help nosuch", ""},
        {"info block -z", "block: unsupported option -z\nTry \"help block\" for more "
                          "information\n"},
        {"print 1 2", "p|print: extraneous characters at the end of line\nTry \"help p|print\" "
                      "for more information\n"},
        {"info usb", "USB support not enabled\n"},
        {"info snapshots", "No available block device supports snapshots\n"},
        {"commit all", ""},
    };
    for (const LineCase &c : cases) {
        EXPECT_EQ(run(c.line), c.out) << c.line;
    }
    // info alone is help info: every info row behind the word info.
    const std::string info = run("info");
    EXPECT_EQ(info, run("help info"));
    // rfind with position 0 can match only at the start, so a result of 0 means that the listing
    // begins with this text. The later checks of a first line use the same form.
    EXPECT_EQ(info.rfind("info balloon  -- show balloon information\n", 0), 0u) << info;
    EXPECT_NE(info.find("\ninfo zom-tree [path] -- show ZOM composition tree\n"),
              std::string::npos);
    // help alone lists the command table in its order, continuation lines
    // behind three tabs.
    const std::string all = run("help");
    EXPECT_EQ(all.rfind("acl_add aclname match allow|deny [index] -- add a match rule", 0), 0u);
    EXPECT_NE(all.find("\nc|cont  -- resume emulation\n"), std::string::npos);
    EXPECT_NE(all.find("\n\t\t\t -i for migration without shared storage"), std::string::npos);
    EXPECT_EQ(run("?"), all);
}

TEST(HmpLookup, HelpLogListsNoneThenTheLogItems)
{
    HmpRun run;
    const std::string out = run("help log");
    EXPECT_EQ(out.rfind("Log items (comma separated):\n"
                        "none       remove all logs\n"
                        "out_asm    show generated host assembly code for each compiled TB\n",
                        0),
              0u)
        << out;
    // The leading newline ties the match to the start of a line, so the name cannot be found
    // inside another item's text.
    EXPECT_NE(out.find("\nguest_errors log when the guest OS does something invalid"),
              std::string::npos);
}

// ---- The argument language ----

struct ArgCase {
    // Items of the form name:type, separated by commas. A question mark after the type makes the
    // argument optional, and a type such as -d is a flag that appears in the dictionary only when
    // typed.
    const char *args_type;
    const char *line;
    // The dictionary as JSON, or the monitor's output after a failure.
    const char *want;
    // Selects how want is read: as JSON when false, as the exact monitor output when true.
    bool fails;
    // What the tokenizer prints on standard output.
    const char *stdout_text = "";
};

class HmpArguments : public ::testing::Test {
protected:
    // Arguments of type O look up an option group by the item's name, so "device:O" needs the
    // groups registered first; the nosuchgroup case shows the answer for a group that does not
    // exist.
    static void SetUpTestSuite() { zyva_register_option_groups(); }

    // Parses one line against a made-up command row. It collects standard output and monitor
    // output separately, since the tokenizer prints its complaints on the former and the parser on
    // the latter, then compares either the error text or the resulting dictionary.
    void check(const ArgCase &c)
    {
        // The handler is null because nothing is run: the parser is called directly. The name has
        // two alternatives so that the messages show the full text "t|test".
        const HmpCommand row = {"t|test", c.args_type, "", "", nullptr};
        const char *p = c.line;
        Monitor *old = monitor_set_cur(run_.mon());
        // googletest allows one capture of standard output at a time, so it is closed right after
        // the parse, before any check can leave the function.
        testing::internal::CaptureStdout();
        ZDict *dict = monitor_parse_arguments(run_.mon(), &p, &row);
        const std::string printed = testing::internal::GetCapturedStdout();
        // Put back before the checks, because the fatal assertion below returns early and would
        // otherwise leave this monitor current.
        monitor_set_cur(old);
        const std::string out = run_.take();
        EXPECT_EQ(printed, c.stdout_text) << c.args_type << " " << c.line;
        if (c.fails) {
            EXPECT_EQ(dict, nullptr) << c.args_type << " " << c.line;
            EXPECT_EQ(out, c.want) << c.args_type << " " << c.line;
            // The pointer is null when the case passes; the call matters when a parse succeeded
            // against expectation and its dictionary must be released.
            zobject_unref(dict);
            return;
        }
        ASSERT_NE(dict, nullptr) << c.args_type << " " << c.line << ": " << out;
        ZObject *want = zobject_from_json(c.want, &error_abort);
        ZString *got = zobject_to_json(dict);
        // The objects themselves are compared; the JSON text in got serves only the failure
        // message.
        EXPECT_TRUE(zobject_is_equal(want, dict))
            << c.args_type << " " << c.line << ": " << zstring_get_str(got);
        zobject_unref(got);
        zobject_unref(want);
        zobject_unref(dict);
    }

    HmpRun run_;
};

TEST_F(HmpArguments, EachTypeTakesItsFormAndNamesItsError)
{
    // For type i the upper 32 bits must be clear, so 0xffffffff passes but -1, whose upper bits
    // are set, does not; type l takes it. M and o count a bare number in MiB: 2 gives 2 * 1048576
    // = 2097152. With o, 8E is 2^63, one more than a signed 64-bit value holds. Type T gives
    // seconds. Formats appear as character codes, 120 for x, and the item "i." is read only after
    // a dot, so "0x70" alone yields no index.
    const ArgCase cases[] = {
        {"name:s", "  hello  ", "{'name': 'hello'}", false},
        {"name:s", "\"a b\\\"c\\n\\\\\"", "{'name': 'a b\"c\\n\\\\'}", false},
        {"name:s", "", "t|test: string expected\n", true},
        {"name:s?", "   ", "{}", false},
        {"file:F", "", "t|test: filename expected\n", true},
        {"dev:B", "", "t|test: block device name expected\n", true},
        {"name:s", "\"a\\tb\"", "t|test: string expected\n", true,
         "unsupported escape code: '\\t'\n"},
        {"name:s", "\"abc", "t|test: string expected\n", true, "unterminated string\n"},
        {"name:s", "a b", "t|test: extraneous characters at the end of line\n", true},
        {"rest:S", "  a  b c ", "{'rest': 'a  b c '}", false},
        {"rest:S", "  ", "t|test: string expected\n", true},
        {"rest:S?", "", "{}", false},
        {"n:i", "-1", "'t|test' has failed: integer is for 32-bit values\n", true},
        {"n:i", "0xffffffff", "{'n': 4294967295}", false},
        {"n:i?", "", "{}", false},
        {"n:l", "-1", "{'n': -1}", false},
        {"n:M", "2", "{'n': 2097152}", false},
        {"n:M", "-2", "enter a positive value\n", true},
        {"t:T", "100ms", "{'t': 0.1}", false},
        {"t:T", "3us", "{'t': 0.000003}", false},
        {"t:T", "5ks", "Unknown unit suffix\n", true},
        {"t:T,rest:s", "2 s", "{'t': 2.0, 'rest': 's'}", false},
        {"t:T", "abc", "Number expected\n", true},
        {"t:T", "inf", "Bad number\n", true},
        {"b:b", "on", "{'b': true}", false},
        {"b:b", " off", "{'b': false}", false},
        {"b:b", "yes", "Expected 'on' or 'off'\n", true},
        {"size:o", "2", "{'size': 2097152}", false},
        {"size:o", "1k", "{'size': 1024}", false},
        {"size:o", "x", "invalid size\n", true},
        {"size:o", "8E", "invalid size\n", true},
        {"detach:-d,blk:-b,inc:-i,uri:s", "-d -b -i tcp:1",
         "{'detach': true, 'blk': true, 'inc': true, 'uri': 'tcp:1'}", false},
        {"detach:-d,blk:-b,inc:-i,uri:s", "tcp:1", "{'uri': 'tcp:1'}", false},
        // Typed out of order, -d is past its item and becomes the URI.
        {"detach:-d,blk:-b,inc:-i,uri:s", "-i -d tcp:1",
         "t|test: extraneous characters at the end of line\n", true},
        {"force:-f,dev:B", "-x dev", "t|test: unsupported option -x\n", true},
        {"fmt:/,addr:l", "/3xb 0x10", "{'count': 3, 'format': 120, 'size': 1, 'addr': 16}", false},
        {"fmt:/", "/4q", "invalid char in format: 'q'\n", true},
        {"fmt:/,addr:i,index:i.", "/b 0x70.0x0a",
         "{'count': 1, 'format': 120, 'size': 1, 'addr': 112, 'index': 10}", false},
        {"fmt:/,addr:i,index:i.", "/b 0x70", "{'count': 1, 'format': 120, 'size': 1, 'addr': 112}",
         false},
        {"x:q", "", "t|test: unknown type 'q'\n", true},
        {"device:O", "e1000,id=n1", "{'driver': 'e1000', 'id': 'n1'}", false},
        {"device:O", "", "{}", false},
        {"nosuchgroup:O", "x", "There is no option group 'nosuchgroup'\nt|test: unknown type 'O'\n",
         true},
    };
    for (const ArgCase &c : cases) {
        check(c);
    }
}

// A word longer than any fixed buffer (a deep file name) arrives whole:
// a cut name would make the command act on another file.
TEST_F(HmpArguments, LongWordsArriveWhole)
{
    // 1023 and 1024 lie on either side of the option parser's limit for a value, and 5000 is far
    // beyond it. The file names are five characters longer because of "/tmp/".
    for (size_t n : {size_t(1023), size_t(1024), size_t(5000)}) {
        const std::string name = "/tmp/" + std::string(n, 'x');
        for (const char *type : {"file:F", "file:s"}) {
            // Bare, quoted and surrounded by blanks: the name must come out the same from each
            // form.
            for (const std::string &line : {name, "\"" + name + "\"", "  " + name + " "}) {
                const std::string want = "{'file': '" + name + "'}";
                // ArgCase holds plain pointers, so the strings behind line and want must live
                // until check returns; both do.
                check({type, line.c_str(), want.c_str(), false});
            }
        }
        // The option parser has its own limit for one value, and says so.
        const std::string opts = "e1000,id=" + std::string(n, 'n');
        // An id of 1023 characters is accepted and one of 1024 is refused. The condition here and
        // the fails argument below must use the same limit, since it decides whether want is JSON
        // or an error text.
        const std::string want = n <= 1023
                                     ? "{'driver': 'e1000', 'id': '" + std::string(n, 'n') + "'}"
                                     : "Value of parameter 'id' is too long (at most 1023 "
                                       "characters)\n";
        check({"device:O", opts.c_str(), want.c_str(), n > 1023});

        // The splitter counts the command word as args[0], so two file names make three words. The
        // quotes are dropped, which leaves args[1] and args[2] equal.
        const std::string line = "screendump " + name + " \"" + name + "\"";
        char *args[HMP_MAX_ARGS];
        int nb = 0;
        ASSERT_EQ(parse_cmdline(line.c_str(), &nb, args), 0);
        ASSERT_EQ(nb, 3);
        EXPECT_EQ(std::string(args[1]), name);
        EXPECT_EQ(std::string(args[2]), name);
        // The words belong to the caller, who frees the first nb entries; the rest of the array
        // was not filled.
        free_cmdline_args(args, nb);
    }
}

TEST_F(HmpArguments, TheLastFormatAndSizeAreRemembered)
{
    const char *fmt = "fmt:/";
    // The first step names both format and size, so the result does not depend on what was
    // remembered before. The count is not remembered: after /5i an empty format gives 1. A size
    // given with i is not kept either: /3xb sets 1, /ih reports 2, and the following /d is back at
    // 1.
    const ArgCase steps[] = {
        {fmt, "/1xw", "{'count': 1, 'format': 120, 'size': 4}", false},
        {fmt, "/3xb", "{'count': 3, 'format': 120, 'size': 1}", false},
        {fmt, "", "{'count': 1, 'format': 120, 'size': 1}", false},
        {fmt, "/5i", "{'count': 5, 'format': 105, 'size': -1}", false},
        // The format is remembered; with i no size is.
        {fmt, "", "{'count': 1, 'format': 105, 'size': -1}", false},
        {fmt, "/ih", "{'count': 1, 'format': 105, 'size': 2}", false},
        {fmt, "/d", "{'count': 1, 'format': 100, 'size': 1}", false},
        {fmt, "/2g", "{'count': 2, 'format': 100, 'size': 8}", false},
        {fmt, "/x", "{'count': 1, 'format': 120, 'size': 8}", false},
        {fmt, "/w", "{'count': 1, 'format': 120, 'size': 4}", false},
    };
    for (const ArgCase &c : steps) {
        check(c);
    }
}

// ---- Expressions ----

// Runs the Python expressions and returns each value wrapped to 64 bits.
std::vector<int64_t> python_values(const std::vector<const char *> &exprs)
{
    // w maps a value to signed 64 bits: 0xffffffffffffffff becomes -1 and 2**63 becomes -2**63.
    // Python's // rounds down, while the monitor truncates toward zero as C does, so tdiv divides
    // the magnitudes and then sets the sign: tdiv(-7,2) is -3, where -7//2 would be -4. tmod
    // follows from it: -7 - 2 * -3 = -1.
    std::string script = "def w(x): return ((x + 2**63) % 2**64) - 2**63\n"
                         "def tdiv(a, b):\n"
                         "    q = abs(a) // abs(b)\n"
                         "    return q if (a < 0) == (b < 0) else -q\n"
                         "def tmod(a, b): return a - b * tdiv(a, b)\n";
    // One printed line for each expression, in order, so the value at index i belongs to
    // expression i.
    for (const char *e : exprs) {
        script += std::string("print(w(") + e + "))\n";
    }
    zyva_test::TempFile file("hmp-expr", script);
    std::vector<int64_t> values;
    FILE *p = popen((std::string(PYTHON3) + " " + file.path()).c_str(), "r");
    EXPECT_NE(p, nullptr);
    if (!p) {
        return values;
    }
    long long v;
    // Reading stops at the end of the output or at the first text that is no number, so a script
    // that fails early yields a short vector, which the caller catches by comparing sizes.
    while (fscanf(p, "%lld", &v) == 1) {
        values.push_back(v);
    }
    // Waits for Python and returns its exit status, so an exception in the script is reported
    // here.
    EXPECT_EQ(pclose(p), 0);
    return values;
}

class HmpExpressions : public ::testing::Test {
protected:
    // Paired with TearDown, which runs even after a fatal assertion in the test body. run_ is
    // destroyed later than that, so the current monitor does not point to a dead one.
    void SetUp() override { old_ = monitor_set_cur(run_.mon()); }
    void TearDown() override { monitor_set_cur(old_); }

    // 0 and the value, or -1 and what was printed.
    int eval(const char *text, int64_t *v, std::string *printed, std::string *rest = nullptr)
    {
        // get_expr advances this cursor; its final position is what rest returns to callers that
        // ask for it.
        const char *p = text;
        int r = get_expr(run_.mon(), v, &p);
        *printed = run_.take();
        if (rest) {
            *rest = p;
        }
        return r;
    }

    HmpRun run_;
    Monitor *old_ = nullptr;
};

TEST_F(HmpExpressions, ValuesEqualPythonsWrappedTo64Bits)
{
    struct Case {
        const char *monitor;
        const char *python;
    };
    // The Python column spells out the monitor's grouping, which is not C's: &, | and ^ share one
    // level, go left to right and bind tighter than + and -. So 6&3+1 is (6&3)+1 = 3, where C
    // gives 6&4 = 4. Python's result is wrapped only at the end, which is enough for sums and
    // products, but a quotient needs operands wrapped beforehand: 18446744073709551615 / 3 is
    // therefore written as tdiv(-1,3).
    const Case cases[] = {
        {"1+2*3", "1+(2*3)"},
        {"1+2&3", "1+(2&3)"},
        {"6&3+1", "(6&3)+1"},
        {"1|2^3&4", "((1|2)^3)&4"},
        {"-'a'", "-97"},
        {"1-2-3", "(1-2)-3"},
        {"2*3%4", "tmod(2*3,4)"},
        {"-7/2", "tdiv(-7,2)"},
        {"-7%2", "tmod(-7,2)"},
        {"7/-2", "tdiv(7,-2)"},
        {"(1+2)*3", "(1+2)*3"},
        {"010+0x10+10", "(0o10+0x10)+10"},
        {"  - - 5 ", "-(-5)"},
        {"~0^5|8", "((~0)^5)|8"},
        {"0xffffffffffffffff", "0xffffffffffffffff"},
        {"0x7fffffffffffffff+1", "0x7fffffffffffffff+1"},
        {"100000*100000*100000*100000", "((100000*100000)*100000)*100000"},
        {"3*-2", "3*(-2)"},
        {"'\xff'", "-1"},
        {"~(0x1234 ^ 0xffff) & 0xff00", "(~(0x1234^0xffff))&0xff00"},
        {"18446744073709551615 / 3", "tdiv(-1,3)"},
    };
    std::vector<const char *> exprs;
    for (const Case &c : cases) {
        exprs.push_back(c.python);
    }
    const std::vector<int64_t> want = python_values(exprs);
    // Must hold before the loop, which indexes want by case number.
    ASSERT_EQ(want.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        int64_t v = 0;
        std::string printed;
        EXPECT_EQ(eval(cases[i].monitor, &v, &printed), 0) << cases[i].monitor << printed;
        EXPECT_EQ(v, want[i]) << cases[i].monitor;
    }
}

TEST_F(HmpExpressions, TheSmallestValueByMinusOneIsItselfRemainderZero)
{
    // The true quotient is 2^63, one more than int64_t can hold. A plain C++ division here is
    // undefined and traps on x86 hosts, and the remainder can trap in the same way, so the
    // evaluator has to treat a divisor of -1 separately.
    int64_t v = 0;
    std::string printed;
    EXPECT_EQ(eval("0x8000000000000000/-1", &v, &printed), 0);
    EXPECT_EQ(v, INT64_MIN);
    EXPECT_EQ(eval("0x8000000000000000%-1", &v, &printed), 0);
    EXPECT_EQ(v, 0);
}

TEST_F(HmpExpressions, ErrorsAbandonTheWholeExpression)
{
    // An error at any depth gives -1, even when a valid part came before it, as in "2*#" or "1+".
    // The zero divisor of "5 % (2-2)" appears only once the parentheses are evaluated. The
    // register row relies on no CPU existing, which holds because the fixture creates no machine.
    const LineCase cases[] = {
        {"1/0", "division by zero\n"},
        {"5 % (2-2)", "division by zero\n"},
        {"(1+2", "')' expected\n"},
        {"'", "character constant expected\n"},
        {"'ab'", "missing terminating ' character\n"},
        {"", "unexpected end of expression\n"},
        {"1+", "unexpected end of expression\n"},
        {"0x1ffffffffffffffff", "number too large\n"},
        {"2*#", "invalid char '#' in expression\n"},
        // No CPU: no register.
        {"$eax", "unknown register\n"},
    };
    for (const LineCase &c : cases) {
        int64_t v = 0;
        std::string printed;
        EXPECT_EQ(eval(c.line, &v, &printed), -1) << c.line;
        EXPECT_EQ(printed, c.out) << c.line;
    }
    // The cursor stops at the first character past the expression.
    int64_t v = 0;
    std::string printed;
    std::string rest;
    // The blank after the 2 is consumed too, so the cursor rests on the r. A letter that cannot
    // continue the expression ends it without an error, which lets further arguments follow on the
    // same line.
    EXPECT_EQ(eval(" 1 + 2 rest", &v, &printed, &rest), 0);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(rest, "rest");
}

TEST_F(HmpExpressions, RegistersAreTheSelectedCpusSignExtended)
{
    // Local to this test, so that the CPU is gone again for tests that expect none.
    X86Machine m;
    m.enter_real(0xf000, 0xfff0, 0x1234);
    // Bit 31 is set to show the sign extension: $eax + 1 must be -2147483647, where a
    // zero-extended register would give 2147483649.
    m.reg(R_EAX) = 0x80000000;
    m.reg(R_EBP) = 0x42;
    struct Case {
        const char *expr;
        int64_t value;
    };
    // In real mode a segment's base is its selector times 16, so $cs.base is 0xf000 * 16 =
    // 0xf0000. $eip is the bare offset 0xfff0, while $pc adds the base: 0xf0000 + 0xfff0 =
    // 0xffff0. $sp and $fp read the stack pointer and EBP.
    const Case cases[] = {
        {"$eax", -2147483648LL}, {"$eax + 1", -2147483647LL},
        {"$sp", 0x1234},         {"$fp", 0x42},
        {"$cs", 0xf000},         {"$cs.base", 0xf0000},
        {"$ds.limit", 0xffff},   {"$eip", 0xfff0},
        {"$pc", 0xffff0},
    };
    for (const Case &c : cases) {
        int64_t v = 0;
        std::string printed;
        EXPECT_EQ(eval(c.expr, &v, &printed), 0) << c.expr << printed;
        EXPECT_EQ(v, c.value) << c.expr;
    }
    int64_t v = 0;
    std::string printed;
    // A CPU is present this time, so the error comes from the name itself; the text is the same as
    // without a CPU.
    EXPECT_EQ(eval("$nosuch", &v, &printed), -1);
    EXPECT_EQ(printed, "unknown register\n");
}

} // namespace
