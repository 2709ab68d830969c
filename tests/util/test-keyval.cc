// Key-value texts into value trees: dotted keys, list indexes, implied keys
// and the messages of malformed texts.  Expected trees are written as JSON
// and read with the JSON parser.
#include "util/osdep.h"
#include "util/keyval.h"

#include <string>

#include <gtest/gtest.h>

#include "util/error.h"
#include "zobject/zdict.h"
#include "zobject/zjson.h"

namespace {

// Feeds a table of texts to keyval_parse and checks the outcome of each. A row holds the text, an
// optional implied key and one expectation, whose "error: " prefix sends it down the failure
// branch, where the message must match exactly. Other rows have their expectation parsed as JSON,
// and the two trees are compared as objects, not as text.
struct KeyvalCase {
    std::string text;
    const char *implied;
    std::string expect; // JSON of the tree, or "error: " and the message
};

TEST(KeyvalTest, ParseTable)
{
    // These two lengths sit on either side of the limit: a key of 127 characters parses, one of
    // 128 is refused. The message says "Parameter" for an undotted key and "Parameter fragment"
    // for one part of a dotted key.
    const std::string k127(127, 'k');
    const std::string k128(128, 'k');
    // A doubled comma in a value stands for one comma, so "a=x,,y,b=" gives a the value "x,y" and
    // b an empty one. The implied key serves only a first item without '=': "file,x=1" parses,
    // "x=1,file" fails.
    const KeyvalCase cases[] = {
        {"a=1,b.c=2,b.d=3", nullptr, "{'a': '1', 'b': {'c': '2', 'd': '3'}}"},
        {"x.0=a,x.1=b", nullptr, "{'x': ['a', 'b']}"},
        {"x.1=b,x.0=a", nullptr, "{'x': ['a', 'b']}"},
        {"a.0.b=1,a.0.c=2,a.1.b=3", nullptr, "{'a': [{'b': '1', 'c': '2'}, {'b': '3'}]}"},
        {"a.0.0=x,a.0.1=y", nullptr, "{'a': [['x', 'y']]}"},
        {"x.00=a", nullptr, "{'x': ['a']}"},
        {"a=1,a=2", nullptr, "{'a': '2'}"},
        {"a=x,,y,b=", nullptr, "{'a': 'x,y', 'b': ''}"},
        {"a=1,", nullptr, "{'a': '1'}"},
        {"a==b", nullptr, "{'a': '=b'}"},
        {"", nullptr, "{}"},
        {"", "driver", "{}"},
        {"file,x=1", "driver", "{'driver': 'file', 'x': '1'}"},
        {"file=x", "driver", "{'file': 'x'}"},
        {"a,,b", "driver", "{'driver': 'a,b'}"},
        {"__com.example_foo=1,a-b_c=2", nullptr, "{'__com.example_foo': '1', 'a-b_c': '2'}"},
        {k127 + "=1", nullptr, "{'" + k127 + "': '1'}"},
        {"x=1,file", "driver", "error: Expected '=' after parameter 'file'"},
        {"a", nullptr, "error: Expected '=' after parameter 'a'"},
        {"x.0=a,x.2=b", nullptr, "error: Parameter 'x.1' missing"},
        {"a.b.0=x,a.b.2=y", nullptr, "error: Parameter 'a.b.1' missing"},
        // An index too large to be placed shows up as a missing lower one.
        {"x.0=a,x.99999999999=b", nullptr, "error: Parameter 'x.1' missing"},
        {"x.0=a,x.y=b", nullptr, "error: Parameters 'x.*' used inconsistently"},
        {"a.b.0=x,a.b.c=y", nullptr, "error: Parameters 'a.b.*' used inconsistently"},
        {"a=1,a.b=2", nullptr, "error: Parameters 'a.*' used inconsistently"},
        {"a.b=2,a=1", nullptr, "error: Parameters 'a.*' used inconsistently"},
        {"a.b=1,a.b.c=2", nullptr, "error: Parameters 'a.b.*' used inconsistently"},
        {"0=a", nullptr, "error: Invalid parameter '0'"},
        {"a b=1", nullptr, "error: Invalid parameter 'a b'"},
        {"a..b=1", nullptr, "error: Invalid parameter 'a..b'"},
        {"a.=1", nullptr, "error: Invalid parameter 'a.'"},
        {"a.-x=1", nullptr, "error: Invalid parameter 'a.-x'"},
        {"=1", nullptr, "error: Invalid parameter ''"},
        {",", nullptr, "error: Invalid parameter ''"},
        {"=1", "driver", "error: Invalid parameter ''"},
        {"_x=1", nullptr, "error: Invalid parameter '_x'"},
        {k128 + "=1", nullptr, "error: Parameter '" + k128 + "' is too long"},
        {"a." + k128 + "=1", nullptr, "error: Parameter fragment '" + k128 + "' is too long"},
        {k128 + ".a=1", nullptr, "error: Parameter fragment '" + k128 + "' is too long"},
    };
    for (const KeyvalCase &c : cases) {
        // The rows share the assertions below, so the trace is what tells which text failed.
        SCOPED_TRACE(c.text);
        Error *err = nullptr;
        ZDict *got = keyval_parse(c.text.c_str(), c.implied, &err);
        if (c.expect.starts_with("error: ")) {
            EXPECT_EQ(got, nullptr);
            ASSERT_NE(err, nullptr);
            // The prefix is put back on the message so that it compares with the whole
            // expectation.
            EXPECT_EQ(std::string("error: ") + error_get_message(err), c.expect);
            error_free(err);
            continue;
        }
        // The streamed message is evaluated only on failure, so err is not read when a tree came
        // back.
        ASSERT_NE(got, nullptr) << error_get_message(err);
        // Broken JSON in the table ends the program here instead of passing for a parser failure.
        ZObject *want = zobject_from_json(c.expect.c_str(), &error_abort);
        ZString *json = zobject_to_json(got);
        EXPECT_TRUE(zobject_is_equal(got, want)) << zstring_get_str(json);
        zobject_unref(json);
        zobject_unref(want);
        zobject_unref(got);
    }
}

} // namespace
