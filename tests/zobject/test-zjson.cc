// JSON writer, and round trips through Python's json module as the outside
// oracle: documents we write must read back in Python as the same values,
// and documents Python writes must survive our parser and writer.
#include "util/osdep.h"

#include "zobject/zjson.h"
#include "zobject/zbool.h"
#include "zobject/zdict.h"
#include "zobject/zlist.h"
#include "zobject/znull.h"
#include "zobject/znum.h"
#include "zobject/zstring.h"

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef PYTHON3
// The build can define PYTHON3 to choose another interpreter; otherwise the shell finds it on the
// path.
#define PYTHON3 "python3"
#endif

namespace {

// Copies the text by its stated length and releases the writer's string, so callers have nothing
// to free.
std::string to_json(const ZObject *obj, bool pretty = false)
{
    ZString *s = pretty ? zobject_to_json_pretty(obj) : zobject_to_json(obj);
    std::string r(zstring_get_str(s), zstring_get_length(s));
    zobject_unref(s);
    return r;
}

// Parses test input, which may use single quotes. The caller owns the returned reference.
ZObject *json(const char *text)
{
    ZObject *obj = zobject_from_json(text, &error_abort);
    EXPECT_NE(obj, nullptr) << text;
    return obj;
}

TEST(JSONWriterTest, CompactAndIndentedForms)
{
    // An empty container still gets a line break in the indented form. Members appear in the
    // dictionary's bucket order, not input order, which is why "timestamp" moves ahead of "event"
    // and "data".
    const struct {
        const char *in, *compact, *pretty;
    } cases[] = {
        {"{'a': 1, 'b': [true, null]}", "{\"a\": 1, \"b\": [true, null]}",
         "{\n    \"a\": 1,\n    \"b\": [\n        true,\n        null\n    ]\n}"},
        {"{}", "{}", "{\n}"},
        {"[]", "[]", "[\n]"},
        {"[{}, []]", "[{}, []]", "[\n    {\n    },\n    [\n    ]\n]"},
        {"{'data': {}, 'event': 'E', 'timestamp': {'seconds': 1, 'microseconds': 2}}",
         "{\"timestamp\": {\"seconds\": 1, \"microseconds\": 2}, \"event\": \"E\", \"data\": {}}",
         "{\n    \"timestamp\": {\n        \"seconds\": 1,\n        \"microseconds\": 2\n    },\n"
         "    \"event\": \"E\",\n    \"data\": {\n    }\n}"},
        {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615"},
        {"'x'", "\"x\"", "\"x\""},
        {"false", "false", "false"},
    };
    for (const auto &c : cases) {
        ZObject *obj = json(c.in);
        EXPECT_EQ(to_json(obj), c.compact) << c.in;
        EXPECT_EQ(to_json(obj, true), c.pretty) << c.in;
        zobject_unref(obj);
    }
}

TEST(JSONWriterTest, WriteJsonAppendsAtALevel)
{
    ZString *out = zstring_from_str("x = ");
    ZObject *obj = json("[1]");
    // The text is appended after what is already there. Level 1 does not indent the opening
    // bracket, but puts the element at level 2 (8 spaces) and the closing bracket at level 1 (4
    // spaces).
    zobject_write_json(obj, out, true, 1);
    EXPECT_STREQ(zstring_get_str(out), "x = [\n        1\n    ]");
    zobject_unref(obj);
    zobject_unref(out);
}

TEST(JSONWriterTest, StringsAreWrittenAsAscii)
{
    // Code points above U+FFFF become surrogate pairs: U+1F600 minus 0x10000 is 0xF600, whose
    // upper ten bits give D83D and lower ten DE00. A stray byte, a cut-off sequence and an encoded
    // surrogate each give one U+FFFD, while C0 80 stands for U+0000.
    const struct {
        std::string bytes;
        const char *text;
    } cases[] = {
        {"\xc3\xa9", "\"\\u00E9\""},
        {"\xf0\x9f\x98\x80", "\"\\uD83D\\uDE00\""},
        {"\xf4\x8f\xbf\xbd", "\"\\uDBFF\\uDFFD\""},
        {"\xff", "\"\\uFFFD\""},
        {"a\xe2\x82", "\"a\\uFFFD\""},
        {"\xed\xa0\x80", "\"\\uFFFD\""},
        {"\xc0\x80", "\"\\u0000\""},
        {"\t\n\r\b\f\"\\", "\"\\t\\n\\r\\b\\f\\\"\\\\\""},
        {"/", "\"/\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001F\\u007F\""},
        {" ~", "\" ~\""},
        {"'", "\"'\""},
    };
    for (const auto &c : cases) {
        ZString *s = zstring_from_str(c.bytes.c_str());
        EXPECT_EQ(to_json(s), c.text) << c.bytes;
        zobject_unref(s);
    }

    ZDict *d = zdict_new();
    // Keys take the same escaping as string values.
    zdict_put_int(d, "k\xc3\xa9\"", 1);
    EXPECT_EQ(to_json(d), "{\"k\\u00E9\\\"\": 1}");
    zobject_unref(d);
}

TEST(JSONWriterTest, DoublesAreShortestAndNonFiniteIsNull)
{
    // JSON has no notation for NaN or the infinities, so they are written as null. An integral
    // double such as 2.0 loses its point, which same_value below has to allow for.
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {0.1, "0.1"}, {1e20, "1e+20"}, {1e-7, "1e-07"}, {2.0, "2"}, {-0.5, "-0.5"},
        {NAN, "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
    };
    for (const auto &c : cases) {
        ZNum *n = znum_from_double(c.value);
        EXPECT_EQ(to_json(n), c.text) << c.value;
        zobject_unref(n);
    }

    ZList *l = zlist_new();
    zlist_append_obj(l, znum_from_double(INFINITY));
    zlist_append_obj(l, znum_from_double(1e-300));
    std::string text = to_json(l);
    EXPECT_EQ(text, "[null, 1e-300]");
    ZObject *back = json(text.c_str());
    // The infinity does not survive a round trip: it reads back as the shared null object, so
    // comparing pointers is enough.
    EXPECT_EQ(zlist_peek(zobject_to<ZList>(back)), &znull_singleton);
    zobject_unref(back);
    zobject_unref(l);
}

// Runs a Python program with the given files and returns its output.
class PythonOracle : public testing::Test {
protected:
    // Gives each test its own directory. GLib replaces the X characters with a unique suffix and
    // returns a string that must be released with g_free, so it is copied first.
    void SetUp() override
    {
        GError *gerr = nullptr;
        char *dir = g_dir_make_tmp("zyva-zjson-XXXXXX", &gerr);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        g_free(dir);
    }

    void TearDown() override
    {
        // The files must go first, since rmdir removes only an empty directory. A test that calls
        // run twice lists prog.py twice, and the second unlink simply finds nothing.
        for (const auto &f : files_) {
            unlink(f.c_str());
        }
        rmdir(dir_.c_str());
    }

    std::string write_file(const std::string &name, const std::string &content)
    {
        std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before anyone uses the path. Binary mode keeps the bytes as given.
        std::ofstream(path, std::ios::binary) << content;
        files_.push_back(path);
        return path;
    }

    // Writes the program to prog.py, runs it through the shell and returns its standard output.
    // Arguments are joined with blanks and not quoted, so they must contain no blanks or shell
    // characters. Each call overwrites the previous prog.py.
    std::string run(const std::string &program, const std::vector<std::string> &args)
    {
        std::string cmd = std::string(PYTHON3) + " " + write_file("prog.py", program);
        for (const auto &a : args) {
            cmd += " " + a;
        }
        FILE *p = popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        std::string out;
        char buf[65536];
        size_t n;
        // Reads to end of file before pclose, so the child can finish writing however much it
        // prints.
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
            out.append(buf, n);
        }
        // A failed assert or an exception in the Python program gives a non-zero status, so it
        // fails the test here.
        EXPECT_EQ(pclose(p), 0) << out;
        return out;
    }

    std::string dir_;
    std::vector<std::string> files_;
};

// Splits at newlines only. The newline that ends the text does not produce an extra empty line, so
// the count equals the number of printed documents.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        r.push_back(line);
    }
    return r;
}

// Random value trees.  Strings are valid UTF-8 of code points the writer
// keeps (no surrogates or noncharacters), with U+0000 as C0 80.
class TreeGen {
public:
    // With ascii_ints_only set, the trees hold no doubles, no integers above the signed range, no
    // non-ASCII text and no empty containers. The same seed repeats the same sequence of draws.
    explicit TreeGen(uint64_t seed, bool ascii_ints_only = false)
        : rng_(seed), simple_(ascii_ints_only) {}

    // Half of the draws give a scalar, a quarter a list and a quarter a dictionary. From depth 5
    // on only scalars are made, so containers nest at most five deep and recursion ends. The
    // caller owns the tree.
    ZObject *value(int depth)
    {
        unsigned k = rng_() % 100;
        if (depth >= 5 || k < 50) {
            return scalar();
        }
        // Gives 0 to 4 members, or 1 to 5 in simple mode, because Python's indented form of an
        // empty container differs from ours.
        int n = static_cast<int>(rng_() % 5) + (simple_ ? 1 : 0);
        if (k < 75) {
            ZList *l = zlist_new();
            for (int i = 0; i < n; i++) {
                zlist_append_obj(l, value(depth + 1));
            }
            return l;
        }
        ZDict *d = zdict_new();
        for (int i = 0; i < n; i++) {
            std::string key = string();
            // A repeated key replaces the earlier value, so a dictionary may end up with fewer
            // than n members.
            zdict_put_obj(d, key.c_str(), value(depth + 1));
        }
        return d;
    }

private:
    ZObject *scalar()
    {
        // Simple mode stops at case 3, which leaves out the large unsigned integers and the
        // doubles.
        switch (rng_() % (simple_ ? 4 : 6)) {
        case 0:
            return zstring_from_str(string().c_str());
        case 1:
            // The random shift spreads the values over all magnitudes, of both signs. A shift of
            // 63 leaves just 0 or -1.
            return znum_from_int(static_cast<int64_t>(rng_()) >> (rng_() % 64));
        case 2:
            return zbool_from_bool(rng_() & 1);
        case 3:
            return znull_get();
        case 4:
            // Setting the top bit makes the value at least 2^63, which no signed 64-bit integer
            // can hold.
            return znum_from_uint(rng_() | (1ull << 63));
        default: {
            double d;
            // Random bit patterns cover the whole range of doubles, including subnormals.
            // Infinities and NaN are drawn again because they would be written as null and not
            // compare equal.
            do {
                uint64_t bits = rng_();
                memcpy(&d, &bits, sizeof(d));
            } while (!std::isfinite(d));
            if (rng_() & 1) {
                // Half of the doubles are instead 24-bit integers scaled down by up to 2^29. These
                // have short fractions or integral values, which raw bit patterns seldom give.
                d = std::ldexp(static_cast<double>(rng_() >> 40), -static_cast<int>(rng_() % 30));
            }
            return znum_from_double(d);
        }
        }
    }

    std::string string()
    {
        std::string s;
        int n = static_cast<int>(rng_() % 10);
        for (int i = 0; i < n; i++) {
            if (simple_) {
                static const char named[] = "\t\n\r\b\f\"\\/";
                s += rng_() % 8 ? static_cast<char>(0x20 + rng_() % 95) : named[rng_() % 8];
                continue;
            }
            append_utf8(s, code_point());
        }
        return s;
    }

    uint32_t code_point()
    {
        switch (rng_() % 6) {
        case 0:
        case 1:
            return 0x20 + rng_() % 96;  // printable ASCII and DEL
        case 2:
            return rng_() % 0x20;  // controls and U+0000
        case 3:
            return 0x80 + rng_() % 0x780;
        case 4: {
            uint32_t cp = 0x800 + rng_() % (0x10000 - 0x800);
            // The last test masks off bit 0 and everything above 16 bits, so it matches the two
            // values that end each plane, here U+FFFE and U+FFFF.
            bool bad = (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0xfdd0 && cp <= 0xfdef) ||
                       (cp & 0xfffe) == 0xfffe;
            return bad ? 0x4e2d : cp;
        }
        default: {
            uint32_t cp = 0x10000 + rng_() % 0x100000;
            // Stepping back by 2 leaves the noncharacters but stays in the plane: 0x1FFFF becomes
            // 0x1FFFD.
            return (cp & 0xfffe) == 0xfffe ? cp - 2 : cp;
        }
        }
    }

    // Encodes one code point in one to four bytes. U+00E9 takes the second form: 0xc0 | 3 gives
    // C3, and 0x80 | 0x29 gives A9.
    static void append_utf8(std::string &s, uint32_t cp)
    {
        // The strings are handed on through c_str(), so a plain zero byte would cut them short.
        if (cp == 0) {
            s += "\xc0\x80";
        } else if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xc0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3f));
        } else if (cp < 0x10000) {
            s += static_cast<char>(0xe0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            s += static_cast<char>(0x80 | (cp & 0x3f));
        } else {
            s += static_cast<char>(0xf0 | (cp >> 18));
            s += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
            s += static_cast<char>(0x80 | (cp & 0x3f));
        }
    }

    std::mt19937_64 rng_;
    bool simple_;
};

// Value equality in which numbers compare by their mathematical value: a
// double with an integral value is written without a point and reads back
// as an integer.
bool same_value(const ZObject *a, const ZObject *b)
{
    const ZNum *na = zobject_to<ZNum>(a);
    const ZNum *nb = zobject_to<ZNum>(b);
    // Only pairs with at least one double are compared here; two integers go on to the exact
    // comparison at the end.
    if (na && nb && (na->kind == ZNUM_DOUBLE || nb->kind == ZNUM_DOUBLE)) {
        // A plain double would round 2^64 - 1 up to 2^64 and make different numbers look equal. A
        // long double with a 64-bit significand, as on x86, holds each int64_t and uint64_t
        // exactly.
        auto exact = [](const ZNum *n) -> long double {
            switch (n->kind) {
            case ZNUM_I64:
                return n->u.i64;
            case ZNUM_U64:
                return n->u.u64;
            default:
                return n->u.dbl;
            }
        };
        return exact(na) == exact(nb);
    }
    // A null arrives when the dictionary walk below finds no such key in b, and it counts as a
    // difference.
    if (!a || !b || zobject_type(a) != zobject_type(b)) {
        return false;
    }
    if (const ZList *la = zobject_to<ZList>(a)) {
        const ZListEntry *x = zlist_first(la);
        const ZListEntry *y = zlist_first(zobject_to<ZList>(b));
        for (; x && y; x = zlist_next(x), y = zlist_next(y)) {
            if (!same_value(zlist_entry_obj(x), zlist_entry_obj(y))) {
                return false;
            }
        }
        // Both lists must run out together; otherwise one is a mere prefix of the other.
        return !x && !y;
    }
    if (const ZDict *da = zobject_to<ZDict>(a)) {
        const ZDict *db = zobject_to<ZDict>(b);
        // With equal sizes, finding each key of a in b is enough, and no walk the other way is
        // needed. Member order is ignored.
        if (zdict_size(da) != zdict_size(db)) {
            return false;
        }
        for (const ZDictEntry *e = zdict_first(da); e; e = zdict_next(da, e)) {
            if (!same_value(zdict_entry_value(e), zdict_get(db, zdict_entry_key(e)))) {
                return false;
            }
        }
        return true;
    }
    return zobject_is_equal(a, b);
}

constexpr int kDocs = 400;

TEST_F(PythonOracle, OurDocumentsReadBackInPythonAsTheSameValues)
{
    // Python reads our compact and indented forms (as ASCII: anything else
    // fails), checks they hold the same value, and writes it back.
    static const char program[] = R"(
import json, sys
compact = open(sys.argv[1], encoding='ascii').read().split('\x1e')[:-1]
pretty = open(sys.argv[2], encoding='ascii').read().split('\x1e')[:-1]
assert len(compact) == len(pretty)
for c, p in zip(compact, pretty):
    a = json.loads(c)
    print(json.dumps(a) if a == json.loads(p) else 'MISMATCH')
)";
    TreeGen gen(20240601);
    std::vector<ZObject *> trees;
    std::string compact, pretty;
    for (int i = 0; i < kDocs; i++) {
        trees.push_back(gen.value(0));
        // The indented form contains newlines, so documents are separated by the control character
        // 1E. It cannot occur inside one, because the writer escapes controls. Each document ends
        // with it, and the Python side drops the empty piece after the last.
        compact += to_json(trees.back()) + "\x1e";
        pretty += to_json(trees.back(), true) + "\x1e";
    }
    std::vector<std::string> back = lines(run(program, {write_file("c.json", compact),
                                                        write_file("p.json", pretty)}));
    ASSERT_EQ(back.size(), trees.size());
    for (size_t i = 0; i < trees.size(); i++) {
        // The bare word cannot be mistaken for a document, since a string with that content would
        // be printed in quotes.
        ASSERT_NE(back[i], "MISMATCH") << to_json(trees[i]);
        ZObject *parsed = json(back[i].c_str());
        EXPECT_TRUE(same_value(trees[i], parsed)) << to_json(trees[i]) << "\n" << back[i];
        zobject_unref(parsed);
        zobject_unref(trees[i]);
    }
}

TEST_F(PythonOracle, CompactAndIndentedFormsMatchPythonByteForByte)
{
    // Without non-ASCII text, doubles or empty containers, Python writes
    // exactly our two forms.
    static const char program[] = R"(
import json, sys
for doc in open(sys.argv[1], encoding='ascii').read().split('\x1e')[:-1]:
    v = json.loads(doc)
    print(json.dumps([json.dumps(v), json.dumps(v, indent=4)]))
)";
    // Simple mode keeps to values that both writers spell alike. Python dictionaries keep the
    // member order they read, so our bucket order carries over to its output.
    TreeGen gen(77, true);
    std::vector<std::string> docs, pretty;
    std::string all;
    for (int i = 0; i < kDocs; i++) {
        ZObject *tree = gen.value(0);
        docs.push_back(to_json(tree));
        pretty.push_back(to_json(tree, true));
        all += docs.back() + "\x1e";
        zobject_unref(tree);
    }
    std::vector<std::string> back = lines(run(program, {write_file("d.json", all)}));
    ASSERT_EQ(back.size(), docs.size());
    for (size_t i = 0; i < docs.size(); i++) {
        // Each line holds Python's two texts in a JSON list.
        ZList *pair = zobject_to<ZList>(json(back[i].c_str()));
        ASSERT_NE(pair, nullptr);
        ASSERT_EQ(zlist_size(pair), 2u);
        const ZListEntry *e = zlist_first(pair);
        EXPECT_EQ(zobject_get_try_str(zlist_entry_obj(e)), docs[i]);
        EXPECT_EQ(zobject_get_try_str(zlist_entry_obj(zlist_next(e))), pretty[i]);
        zobject_unref(pair);
    }
}

TEST_F(PythonOracle, PythonDocumentsSurviveOurParserAndWriter)
{
    // Python writes random documents, raw UTF-8 or escaped; we parse and
    // write each, and Python checks the value is unchanged.
    static const char generate[] = R"(
import json, random, struct, sys
sys.stdout.reconfigure(encoding='utf-8')
r = random.Random(int(sys.argv[1]))
def cp():
    k = r.random()
    if k < 0.35: return r.randrange(0x20, 0x80)
    if k < 0.45: return r.randrange(0, 0x20)
    if k < 0.6: return r.randrange(0x80, 0x800)
    if k < 0.85:
        c = r.randrange(0x800, 0x10000)
        bad = 0xd800 <= c <= 0xdfff or 0xfdd0 <= c <= 0xfdef or (c & 0xfffe) == 0xfffe
        return 0x4e2d if bad else c
    c = r.randrange(0x10000, 0x110000)
    return c - 2 if (c & 0xfffe) == 0xfffe else c
def text():
    return ''.join(chr(cp()) for _ in range(r.randrange(0, 10)))
def num():
    k = r.random()
    if k < 0.3: return r.randrange(-2**63, 2**63)
    if k < 0.4: return r.randrange(2**63, 2**64)
    if k < 0.5: return r.choice([0, -1, 1, 2**63 - 1, -2**63, 2**63, 2**64 - 1])
    if k < 0.8:
        while True:
            d = struct.unpack('<d', struct.pack('<Q', r.getrandbits(64)))[0]
            if d == d and abs(d) != float('inf'): return d
    return r.choice([0.1, 1e-7, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                     -0.0, 2.0, 1e20, 1e22, 123456789012345680.0, 0.5, -1.5e-10])
def value(depth):
    k = r.random()
    if depth >= 5 or k < 0.5:
        return r.choice([text, num, lambda: r.random() < 0.5, lambda: None])()
    if k < 0.75:
        return [value(depth + 1) for _ in range(r.randrange(0, 5))]
    return {text(): value(depth + 1) for _ in range(r.randrange(0, 5))}
for _ in range(int(sys.argv[2])):
    print(json.dumps(value(0), ensure_ascii=r.random() < 0.5))
)";
    // Splits at newlines only, because raw documents may contain characters such as U+2028 that
    // splitlines would also break at. Python compares 2.0 and 2 as equal, so our shorter form of
    // integral doubles passes. The verdict names up to five differing documents by index.
    static const char compare[] = R"(
import json, sys
orig = open(sys.argv[1], encoding='utf-8').read().split('\n')[:-1]
ours = open(sys.argv[2], encoding='ascii').read().split('\n')[:-1]
assert len(orig) == len(ours)
bad = [i for i, (a, b) in enumerate(zip(orig, ours)) if json.loads(a) != json.loads(b)]
print(len(orig), 'documents', len(bad), 'differ', bad[:5])
)";
    // The first argument seeds Python's generator and the second sets the number of documents, one
    // per line.
    std::string docs = run(generate, {"4242", std::to_string(kDocs)});
    std::vector<std::string> in = lines(docs);
    ASSERT_EQ(in.size(), static_cast<size_t>(kDocs));
    std::string ours;
    for (const auto &doc : in) {
        // Collects the error instead of aborting, so that a failure shows the document and the
        // message.
        Error *err = nullptr;
        ZObject *obj = zobject_from_json(doc.c_str(), &err);
        ASSERT_NE(obj, nullptr) << doc << ": " << (err ? error_get_message(err) : "no error");
        // Compact output has no raw newline, so line i of our file matches line i of the original.
        ours += to_json(obj) + "\n";
        zobject_unref(obj);
    }
    std::string verdict = run(compare, {write_file("orig.json", docs), write_file("ours.json", ours)});
    EXPECT_EQ(verdict, std::to_string(kDocs) + " documents 0 differ []\n");
}

} // namespace
