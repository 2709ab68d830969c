// Line editor: what keys and escape sequences do to the line, what reaches
// the terminal (a long line's edits included), history, completion,
// password lines, and lines that lost characters for want of room.
//
// Beside exact echo strings for a few inputs, every edit case is checked by
// playing the echoed bytes on a small model of an ANSI terminal line: the
// screen must show the prompt and the line, with the cursor where the
// editor has it.
#include "util/osdep.h"
#include "util/readline.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr const char PROMPT[] = "(zyva) ";

// What an ANSI terminal does with the sequences the editor sends: one
// screen row, the rows scrolled off above it, and a cursor column.
struct Screen {
    std::vector<std::string> rows_above;
    std::string row;
    size_t col = 0;

    void play(std::string_view bytes)
    {
        for (size_t i = 0; i < bytes.size(); i++) {
            char c = bytes[i];
            if (c == '\033') {
                size_t end = bytes.find_first_of("ABCDHJK", i);
                ASSERT_NE(end, std::string_view::npos) << "unterminated sequence";
                escape(bytes.substr(i, end + 1 - i));
                i = end;
            } else if (c == '\n') {
                rows_above.push_back(row);
                row.clear();
                col = 0;
            } else {
                if (col >= row.size()) {
                    row.resize(col + 1, ' ');
                }
                row[col++] = c;
            }
        }
    }

    // The count of a cursor move, ESC [ n C or ESC [ n D: 1 without one.
    static size_t count_of(std::string_view seq)
    {
        std::string_view digits = seq.substr(2, seq.size() - 3);
        if (digits.empty()) {
            return 1;
        }
        size_t n = 0;
        for (char d : digits) {
            EXPECT_TRUE(d >= '0' && d <= '9') << "bad count in " << std::string(seq.substr(1));
            n = n * 10 + size_t(d - '0');
        }
        EXPECT_GT(n, 0u);
        return n;
    }

    void escape(std::string_view seq)
    {
        if (seq.back() == 'D' && seq.find(';') == std::string_view::npos) {
            size_t n = count_of(seq);
            ASSERT_GE(col, n) << "cursor moved left of the margin";
            col -= n;
        } else if (seq.back() == 'C') {
            col += count_of(seq);
        } else if (seq == "\033[K") {
            if (col < row.size()) {
                row.resize(col);
            }
        } else if (seq == "\033[2J") {
            rows_above.clear();
            row.clear();
        } else if (seq == "\033[1;1H") {
            col = 0;
        } else {
            ADD_FAILURE() << "unexpected sequence " << std::string(seq.substr(1));
        }
    }
};

// The owner of one editor: a human monitor as far as the editor can tell.
struct Term {
    ReadLineState *rs;
    std::string out;
    int flushes = 0;
    std::vector<std::string> lines;
    bool password = false;
    // What the completion finder offers, and where the candidates start.
    std::vector<std::string> candidates;
    int completion_index = 0;
    std::vector<std::string> completion_requests;

    Term() : rs(readline_init(print, flush, this, complete)) { start(); }
    ~Term() { readline_free(rs); }
    Term(const Term &) = delete;
    Term &operator=(const Term &) = delete;

    void start()
    {
        readline_start(rs, PROMPT, password, line_done, this);
        readline_show_prompt(rs);
    }

    void type(std::string_view bytes)
    {
        for (char c : bytes) {
            readline_handle_byte(rs, static_cast<uint8_t>(c));
        }
    }

    // The echo of `bytes`, typed now.
    std::string echo_of(std::string_view bytes)
    {
        out.clear();
        type(bytes);
        return out;
    }

    std::string line() const { return std::string(rs->cmd_buf, rs->cmd_buf_size); }

    std::vector<std::string> history() const
    {
        std::vector<std::string> h;
        for (unsigned i = 0; i < READLINE_MAX_CMDS; i++) {
            if (const char *e = readline_get_history(rs, i)) {
                h.push_back(e);
            }
        }
        return h;
    }

    ZYVA_PRINTF(2, 3) static void print(void *opaque, const char *fmt, ...)
    {
        va_list ap;
        va_start(ap, fmt);
        g_autofree char *text = g_strdup_vprintf(fmt, ap);
        va_end(ap);
        static_cast<Term *>(opaque)->out += text;
    }

    static void flush(void *opaque) { static_cast<Term *>(opaque)->flushes++; }

    static void line_done(void *opaque, const char *str, void *readline_opaque)
    {
        auto *t = static_cast<Term *>(readline_opaque);
        EXPECT_EQ(opaque, t);
        t->lines.push_back(str);
        t->start();
    }

    static void complete(void *opaque, const char *cmdline)
    {
        auto *t = static_cast<Term *>(opaque);
        t->completion_requests.push_back(cmdline);
        for (const std::string &c : t->candidates) {
            readline_add_completion(t->rs, c.c_str());
        }
        readline_set_completion_index(t->rs, t->completion_index);
    }
};

struct EditCase {
    const char *what;
    std::string input;
    std::string line;
    int cursor;
};

const EditCase edit_cases[] = {
    {"plain text", "abc", "abc", 3},
    {"ESC [ D then insert", "abc\033[DX", "abXc", 3},
    {"ESC [ C stops at the end", "abc\033[C", "abc", 3},
    {"ESC [ C moves right", "abc\001\033[C", "abc", 1},
    {"ESC [ D stops at the start", "\033[D", "", 0},
    {"Ctrl-A", "abc\001X", "Xabc", 1},
    {"Ctrl-E", "abc\001\005X", "abcX", 4},
    {"Ctrl-D deletes at the cursor", "abc\001\004", "bc", 0},
    {"Ctrl-D at the end", "abc\004", "abc", 3},
    {"backspace", "abc\010", "ab", 2},
    {"delete key", "abc\177", "ab", 2},
    {"backspace mid-line", "abc\033[D\177", "ac", 1},
    {"backspace at the start", "abc\001\010", "abc", 0},
    {"other control bytes are ignored", "a\002\003\006\016\021\032b", "ab", 2},
    {"ESC [ 3 ~ deletes at the cursor", "abc\033[D\033[D\033[3~", "ac", 1},
    {"ESC [ 3 ~ at the end", "abc\033[3~", "abc", 3},
    {"ESC [ 1 ~ to the start", "abc\033[1~X", "Xabc", 1},
    {"ESC O H to the start", "abc\033OHX", "Xabc", 1},
    {"ESC [ 4 ~ to the end", "abc\001\033[4~X", "abcX", 4},
    {"ESC O F to the end", "abc\001\033OFX", "abcX", 4},
    {"unknown ~ parameter", "abc\001\033[2~\033[34~", "abc", 0},
    {"oversized parameter", "abc\001\033[99999999999999999999993~", "abc", 0},
    {"unknown CSI final byte", "abc\033[Zd", "abcd", 4},
    {"unknown SS3 byte", "abc\033OAd", "abcd", 4},
    {"ESC then another byte drops it", "ab\033xc", "abc", 3},
    {"single-byte CSI", "abc\233DX", "abXc", 3},
    {"single-byte CSI starts a new parameter", "abc\001\033[3~\2334~X", "bcX", 3},
    {"bytes above 127 are inserted", "a\351\377", "a\351\377", 3},
    {"Ctrl-W with trailing blanks", "foo bar  \027", "foo ", 4},
    {"Ctrl-W of the only word", "foo\027", "", 0},
    {"Ctrl-W on an empty line", "\027", "", 0},
    {"Ctrl-W of blanks only", "   \027", "", 0},
    {"Ctrl-W mid-word", "foo bar\033[D\033[D\027", "foo ar", 4},
    {"Ctrl-W at the start", "foo\001\027", "foo", 0},
    {"Ctrl-L keeps the line", "ab\014c", "abc", 3},
};

TEST(ReadLine, KeysAndSequencesEditTheLine)
{
    for (const EditCase &c : edit_cases) {
        Term t;
        t.type(c.input);
        EXPECT_EQ(t.line(), c.line) << c.what;
        EXPECT_EQ(t.rs->cmd_buf_index, c.cursor) << c.what;
        EXPECT_EQ(t.rs->esc_state, READLINE_ESC_NORM) << c.what;
        EXPECT_TRUE(t.lines.empty()) << c.what;
    }
}

TEST(ReadLine, TheTerminalShowsThePromptLineAndCursor)
{
    for (const EditCase &c : edit_cases) {
        Term t;
        t.type(c.input);
        Screen s;
        s.play(t.out);
        EXPECT_EQ(s.row, PROMPT + c.line) << c.what;
        EXPECT_EQ(s.col, strlen(PROMPT) + c.cursor) << c.what;
    }
}

TEST(ReadLine, EveryByteFlushes)
{
    Term t;
    int before = t.flushes;
    t.type("ab\033[D");
    EXPECT_EQ(t.flushes - before, 5);
}

struct EchoCase {
    const char *what;
    std::string before; // typed first, echo not checked
    std::string input;
    std::string echo;
};

TEST(ReadLine, EchoRedrawsFromTheFirstChangedCharacter)
{
    const EchoCase cases[] = {
        {"first byte", "", "a", "a"},
        {"second byte", "a", "b", "b"},
        {"cursor moves only", "abc", "\033[D\033[D", "\033[D\033[D"},
        {"insert mid-line", "abc\033[D", "X", "Xc\033[D"},
        {"delete at the start", "abc\001", "\033[3~", "bc\033[K\033[2D"},
        {"partial sequence draws nothing", "abc", "\033[", ""},
        {"Ctrl-A", "abc", "\001", "\033[3D"},
        {"Ctrl-E", "abc\001", "\005", "\033[3C"},
        {"insert before two", "abc\033[D\033[D", "X", "Xbc\033[2D"},
        {"backspace at the end", "abc", "\177", "\033[D\033[K"},
        {"clear screen", "ab", "\014", "\033[2J\033[1;1H(zyva) ab"},
        {"enter", "ab", "\r", "\n(zyva) "},
    };
    for (const EchoCase &c : cases) {
        Term t;
        t.type(c.before);
        EXPECT_EQ(t.echo_of(c.input), c.echo) << c.what;
    }
}

// A line typed a byte at a time echoes each byte once, however long.
TEST(ReadLine, ALongLineEchoesWhatEachKeyAdds)
{
    Term t;
    const std::string line(4000, 'x');
    EXPECT_EQ(t.echo_of(line), line);
    EXPECT_EQ(t.line(), line);
}

TEST(ReadLine, CarriageReturnOrLineFeedDeliversTheLine)
{
    Term t;
    t.type("abc\033[DX\r");
    t.type("second\n");
    t.type("\r");
    EXPECT_EQ(t.lines, (std::vector<std::string>{"abXc", "second", ""}));
    EXPECT_EQ(t.line(), "");
    EXPECT_EQ(t.rs->cmd_buf_index, 0);
}

TEST(ReadLine, PasswordLineIsEchoedAsAsterisksAndNotKept)
{
    Term t;
    t.password = true;
    t.out.clear();
    t.start();
    t.type("s3cr3t");
    Screen s;
    s.play(t.out);
    EXPECT_EQ(s.row, "(zyva) ******");
    EXPECT_EQ(t.out.find("s3cr"), std::string::npos);
    t.type("\r");
    EXPECT_EQ(t.lines, std::vector<std::string>{"s3cr3t"});
    EXPECT_TRUE(t.history().empty());
    // Recall has nothing to bring back.
    t.type("\033[A");
    EXPECT_EQ(t.line(), "");
}

TEST(ReadLine, UpAndDownWalkTheHistory)
{
    struct Step {
        const char *keys;
        const char *line;
    };
    // clang-format off
    const Step steps[] = {
        {"\033[A", "three"},
        {"\033[A", "two"},
        {"\033[A", "one"},
        {"\033[A", "one"},    // the oldest stays
        {"\033[B", "two"},
        {"\033[B", "three"},
        {"\033[B", ""},       // past the newest: an empty new line
        {"\033[B", ""},
        {"\033[F", "three"},  // F recalls like A
        {"\033[F", "two"},
        {"\033[E", "three"},  // E walks on like B
        {"\233A", "two"},     // the single-byte CSI
    };
    // clang-format on
    Term t;
    t.type("one\rtwo\rthree\r");
    for (const Step &s : steps) {
        t.type(s.keys);
        EXPECT_EQ(t.line(), s.line) << "after " << std::string(s.keys + 1);
        EXPECT_EQ(t.rs->cmd_buf_index, static_cast<int>(strlen(s.line)));
    }
}

TEST(ReadLine, RecallOnAnEmptyHistoryDoesNothing)
{
    Term t;
    t.type("\033[A\033[B\033[A");
    EXPECT_EQ(t.line(), "");
    EXPECT_EQ(t.rs->hist_entry, -1);
}

TEST(ReadLine, RecalledLineCanBeEditedAndEntered)
{
    Term t;
    t.type("info\r\033[A registers\r");
    EXPECT_EQ(t.lines, (std::vector<std::string>{"info", "info registers"}));
    EXPECT_EQ(t.history(), (std::vector<std::string>{"info", "info registers"}));
}

TEST(ReadLine, RepeatedLinesMoveToTheNewestPlace)
{
    Term t;
    t.type("a\rb\ra\ra\r");
    EXPECT_EQ(t.history(), (std::vector<std::string>{"b", "a"}));
    // Entering a recalled older line moves it too.
    t.type("\033[A\033[A\r");
    EXPECT_EQ(t.history(), (std::vector<std::string>{"a", "b"}));
}

TEST(ReadLine, EmptyLinesAreNotKept)
{
    Term t;
    t.type("\r\r");
    EXPECT_TRUE(t.history().empty());
    EXPECT_EQ(t.lines.size(), 2u);
}

TEST(ReadLine, ALineEnteredAfterBrowsingRecallsFromTheNewestAgain)
{
    Term t;
    t.type("one\rtwo\rthree\r");
    // Back to "one", erased, entered empty.
    t.type("\033[A\033[A\033[A\001\004\004\004\r");
    t.type("\033[A");
    EXPECT_EQ(t.line(), "three");
}

TEST(ReadLine, SixtyFifthDistinctLineDropsTheOldest)
{
    Term t;
    for (int i = 1; i <= 65; i++) {
        t.type("cmd" + std::to_string(i) + "\r");
    }
    std::vector<std::string> h = t.history();
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h.front(), "cmd2");
    EXPECT_EQ(h.back(), "cmd65");
    EXPECT_EQ(readline_get_history(t.rs, 64), nullptr);
    EXPECT_EQ(readline_get_history(t.rs, ~0u), nullptr);
    // A repeat of a kept line still only moves it.
    t.type("cmd2\r");
    h = t.history();
    ASSERT_EQ(h.size(), 64u);
    EXPECT_EQ(h.front(), "cmd3");
    EXPECT_EQ(h.back(), "cmd2");
}

// Fills the line in one step, through a completion that inserts `text`
// (and a blank where there is room).
void insert_by_completion(Term &t, const std::string &text)
{
    t.candidates = {text};
    t.completion_index = 0;
    t.type("\t");
    t.candidates.clear();
}

TEST(ReadLine, FullLineAcceptsNoMoreWhereverTheCursorIs)
{
    std::string full(READLINE_CMD_BUF_SIZE - 1, 'a');
    for (const char *move : {"", "\001", "\005\033[D\033[D"}) {
        Term t;
        insert_by_completion(t, full);
        ASSERT_EQ(t.line(), full);
        t.type(move);
        t.type("b");
        EXPECT_EQ(t.line(), full) << std::string(move);
    }
}

// A line of exactly the most the editor holds is whole: it runs.  The
// blank a completion adds after its word is left out when there is no
// room for it, which cuts nothing.
TEST(ReadLine, AFullLineThatLostNothingRuns)
{
    Term t;
    const std::string full(READLINE_CMD_BUF_SIZE - 1, 'a');
    insert_by_completion(t, full);
    ASSERT_EQ(t.line(), full);
    t.type("\r");
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0], full);
    EXPECT_EQ(t.history().back(), full);

    const std::string typed(READLINE_CMD_BUF_SIZE - 1, 'b');
    t.type(typed + "\r");
    ASSERT_EQ(t.lines.size(), 2u);
    EXPECT_EQ(t.lines[1], typed);
}

constexpr const char TOO_LONG[] = "line too long (over 4095 characters): not run\n";

// A line that lost characters for want of room is refused at Enter: it is
// not what was typed (an 8,000-character hostfwd_add pasted in used to run
// with its port cut off).  Nothing runs, the user is told, the refused
// line stays out of the history, the prompt comes back and the next line
// runs.  However the characters were lost: typed past the end, inserted
// into a full line, brought by a completion, or lost and then deleted.
TEST(ReadLine, ALineThatLostCharactersIsRefusedAndTheNextOneRuns)
{
    const std::string full(READLINE_CMD_BUF_SIZE - 1, 'a');
    const std::string paste = "hostfwd_add tcp::" + std::string(7960, '1') + "-:22";
    struct Case {
        const char *what;
        std::string completed; // put in by a completion first
        std::string typed;
        std::string candidate; // what a tab in `typed` completes
    };
    const Case cases[] = {
        {"a pasted command", "", paste, ""},
        {"one character past the end", "", full + "b", ""},
        {"inserted at the start of a full line", full, "\001b", ""},
        {"inserted mid-line", full, "\033[D\033[Db", ""},
        {"a completion that does not fit", "", std::string(4000, 'c') + "\033[D\t",
         std::string(200, 'd')},
        {"lost, then partly deleted", full, "b\177\177\177", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Term t;
        t.type("info\r");
        if (!c.completed.empty()) {
            insert_by_completion(t, c.completed);
        }
        if (!c.candidate.empty()) {
            t.candidates = {c.candidate};
            t.completion_index = 0;
        }
        t.type(c.typed);
        t.candidates.clear();
        t.out.clear();
        t.type("\r");
        EXPECT_EQ(t.lines, std::vector<std::string>{"info"}) << "the cut line ran";
        EXPECT_EQ(t.out, std::string("\n") + TOO_LONG + PROMPT);
        EXPECT_EQ(t.history(), std::vector<std::string>{"info"});
        EXPECT_EQ(t.line(), "");
        Screen s;
        s.play(t.out);
        EXPECT_EQ(s.rows_above.back(), std::string(TOO_LONG, strlen(TOO_LONG) - 1));
        EXPECT_EQ(s.row, PROMPT);

        // The next line is whole again, and runs.
        t.type("info registers\r");
        EXPECT_EQ(t.lines, (std::vector<std::string>{"info", "info registers"}));
    }
}

// Once nothing of a cut line is left, because a history line replaced it
// or the user erased it all, the line typed or recalled in its place runs.
TEST(ReadLine, ALineThatReplacesTheCutOneRuns)
{
    const std::string full(READLINE_CMD_BUF_SIZE - 1, 'a');
    const std::string erase_all(READLINE_CMD_BUF_SIZE - 1, '\177');
    struct Case {
        const char *what;
        std::string keys;
        std::string runs;
    };
    const Case cases[] = {
        {"the previous line recalled", "\033[A", "info"},
        {"recalled, then back to an empty line", "\033[A\033[B", ""},
        {"recalled, then back to an empty line and typed", "\033[A\033[Bstop", "stop"},
        {"erased and typed again", erase_all + "stop", "stop"},
        {"erased from the start", "\001\004" + std::string(READLINE_CMD_BUF_SIZE, '\004') + "c",
         "c"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Term t;
        t.type("info\r");
        t.type(full + "b");
        t.type(c.keys);
        t.type("\r");
        EXPECT_EQ(t.lines, (std::vector<std::string>{"info", c.runs}));
    }
}

// Inserting inside a long line redraws the tail once and goes back over it
// with one sequence, not one per column: 50 keys at column 10 of a
// 4,000-character line used to echo some 800 KB.
TEST(ReadLine, InsertingInALongLineEchoesTheTailAndOneMoveBack)
{
    Term t;
    std::string line(4000, 'x');
    for (size_t i = 0; i < line.size(); i++) {
        line[i] = char('a' + i % 26);
    }
    t.type(line);
    std::string all = t.out;
    // To column 10: one move back each way.
    std::string echo = t.echo_of("\001");
    EXPECT_EQ(echo, "\033[4000D");
    all += echo;
    for (int i = 0; i < 10; i++) {
        all += t.echo_of("\033[C");
    }
    size_t tail = line.size() - 10;
    for (int i = 0; i < 50; i++) {
        echo = t.echo_of("Z");
        all += echo;
        // The key, the tail after it, one move back over the tail.
        const std::string want =
            "Z" + line.substr(size_t(10 + i)) + "\033[" + std::to_string(tail) + "D";
        EXPECT_TRUE(echo == want) << "key " << i << " echoed " << echo.size() << " bytes";
        EXPECT_LE(echo.size(), tail + 8) << i;
        line.insert(size_t(10 + i), "Z");
    }
    EXPECT_EQ(t.line(), line);
    Screen s;
    s.play(all);
    EXPECT_EQ(s.row, PROMPT + line);
    EXPECT_EQ(s.col, strlen(PROMPT) + 60);
    // And to the end in one move.
    echo = t.echo_of("\005");
    EXPECT_EQ(echo, "\033[" + std::to_string(tail) + "C");
}

TEST(ReadLine, LastFreeCharacterCanBeInsertedMidLine)
{
    Term t;
    insert_by_completion(t, std::string(READLINE_CMD_BUF_SIZE - 3, 'a'));
    ASSERT_EQ(t.rs->cmd_buf_size, READLINE_CMD_BUF_SIZE - 2);
    t.type("\033[Db");
    EXPECT_EQ(t.rs->cmd_buf_size, READLINE_CMD_BUF_SIZE - 1);
    EXPECT_EQ(t.line()[READLINE_CMD_BUF_SIZE - 3], 'b');
}

TEST(ReadLine, PromptIsCutTo255Characters)
{
    Term t;
    std::string long_prompt(300, 'p');
    readline_start(t.rs, long_prompt.c_str(), false, Term::line_done, &t);
    t.out.clear();
    readline_show_prompt(t.rs);
    EXPECT_EQ(t.out, std::string(255, 'p'));
}

TEST(ReadLine, CompletionFinderGetsTheTextLeftOfTheCursor)
{
    Term t;
    t.type("info reg\033[D\033[D\t");
    EXPECT_EQ(t.completion_requests, std::vector<std::string>{"info r"});
}

std::string pad(const std::string &s, size_t width)
{
    return s + std::string(width - s.size(), ' ');
}

struct CompletionCase {
    const char *what;
    std::string typed;
    std::vector<std::string> candidates;
    int index;
    std::string line;
    std::string listing; // printed between the line and the new prompt
};

TEST(ReadLine, TabCompletes)
{
    const CompletionCase cases[] = {
        {"no candidate", "in", {}, 2, "in", ""},
        {"one candidate adds a blank", "in", {"info"}, 2, "info ", ""},
        {"a directory gets no blank", "/us", {"/usr/"}, 3, "/usr/", ""},
        {"an empty candidate adds nothing", "in", {""}, 0, "in", ""},
        {"index inside the word", "info re", {"registers"}, 2, "info registers ", ""},
        {"index past the candidate", "in", {"i"}, 5, "in ", ""},
        {"negative index inserts only the blank", "in", {"info"}, -1, "in ", ""},
        {"negative index inserts no prefix", "i", {"inject", "info"}, -1, "i",
         "info      inject    \n"},
        {"common prefix already typed",
         "in",
         {"info", "inject"},
         2,
         "in",
         "info      inject    \n"},
        {"common prefix is inserted", "i", {"inject", "info"}, 1, "in", "info      inject    \n"},
        {"sorted by bytes", "", {"b", "B", "a"}, 0, "", "B         a         b         \n"},
        {"eight per row at the least width",
         "c",
         {"c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"},
         1,
         "c",
         "c1        c2        c3        c4        c5        c6        c7        c8        \n"
         "c9        \n"},
        {"width follows the longest",
         "x",
         {"x4", "x123456789012345678", "x2", "x3"},
         1,
         "x",
         pad("x123456789012345678", 21) + pad("x2", 21) + pad("x3", 21) + "\n" + pad("x4", 21) +
             "\n"},
        {"width is at most 80",
         "y",
         {std::string(99, 'y'), "yz"},
         1,
         "y",
         std::string(99, 'y') + "\n" + pad("yz", 80) + "\n"},
        {"duplicates count once", "in", {"info", "info"}, 2, "info ", ""},
    };
    for (const CompletionCase &c : cases) {
        Term t;
        t.type(c.typed);
        t.candidates = c.candidates;
        t.completion_index = c.index;
        std::string echo = t.echo_of("\t");
        EXPECT_EQ(t.line(), c.line) << c.what;
        EXPECT_EQ(t.rs->nb_completions, 0) << c.what;
        if (c.listing.empty()) {
            EXPECT_EQ(echo.find('\n'), std::string::npos) << c.what;
            continue;
        }
        std::string want = "\n" + c.listing + PROMPT;
        EXPECT_EQ(echo.substr(0, want.size()), want) << c.what;
        Screen s;
        s.play(echo);
        EXPECT_EQ(s.row, PROMPT + c.line) << c.what;
    }
}

TEST(ReadLine, CompletionDrawsLikeTyping)
{
    Term t;
    t.type("in");
    t.candidates = {"info"};
    t.completion_index = 2;
    t.type("\t");
    Screen s;
    s.play(t.out);
    EXPECT_EQ(s.row, "(zyva) info ");
    EXPECT_EQ(s.col, strlen("(zyva) info "));
}

TEST(ReadLine, CandidatesAreCappedAt256)
{
    Term t;
    for (int i = 0; i < 300; i++) {
        t.candidates.push_back("c" + std::to_string(i));
    }
    t.completion_index = 0;
    std::string echo = t.echo_of("\t");
    size_t listed = 0;
    for (int i = 0; i < 300; i++) {
        std::string cand = "c" + std::to_string(i) + " ";
        if (echo.find(cand) != std::string::npos) {
            listed++;
        }
    }
    EXPECT_EQ(listed, 256u);
    EXPECT_EQ(echo.find("c256 "), std::string::npos);
}

TEST(ReadLine, WithoutAFinderOrLineCallbackNothingBreaks)
{
    struct Sink {
        ZYVA_PRINTF(2, 3) static void print(void *, const char *, ...) {}
        static void flush(void *) {}
    };
    ReadLineState *rs = readline_init(Sink::print, Sink::flush, nullptr, nullptr);
    readline_start(rs, PROMPT, false, nullptr, nullptr);
    for (char c : std::string("ab\t\r")) {
        readline_handle_byte(rs, c);
    }
    EXPECT_EQ(rs->cmd_buf_size, 0);
    EXPECT_STREQ(readline_get_history(rs, 0), "ab");
    readline_free(rs);
    readline_free(nullptr);
}

} // namespace
