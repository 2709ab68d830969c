// The schema generator refuses schemas it cannot map to C++, with a message
// that names the file and the problem.
#include "util/osdep.h"

#include <string>

#include <gtest/gtest.h>

namespace {

// Runs the schema generator as a separate process in check mode on small schemas and looks at how
// it ends and what it writes to standard error. check puts the schema files into a new temporary
// directory, starts the generator, gathers both results into a GenRun and removes the files again.
// module wraps bare definitions into a complete module text, so a case states only what it is
// about. The tables pair a faulty schema with a part of the message it must cause, while a valid
// schema shows that correct input passes silently.
struct GenRun {
    // 0 for a normal exit with code 0 and 1 for any other end, so this is not the generator's own
    // exit code.
    int status;
    std::string err;
};

// Runs the generator's check on a schema of the module "m" with the given
// text; top replaces the top file, second is the text of a module "n".
GenRun check(const std::string &module, const char *top = nullptr, const char *second = nullptr)
{
    // Each call gets a directory of its own, so the schemas of two runs cannot mix.
    char *dir = g_dir_make_tmp("zapi-gen-XXXXXX", nullptr);
    EXPECT_NE(dir, nullptr);
    std::string top_path = std::string(dir) + "/schema.json";
    std::string mod_path = std::string(dir) + "/m.json";
    // The length -1 makes GLib measure the text up to its terminating null. Without top, the top
    // file lists just the module m.
    g_file_set_contents(top_path.c_str(), top ? top : "{\"modules\": [\"m\"]}", -1, nullptr);
    g_file_set_contents(mod_path.c_str(), module.c_str(), -1, nullptr);
    // The path is built even without second because the cleanup uses it. Removing a file that was
    // not written merely fails there, with no effect.
    std::string second_path = std::string(dir) + "/n.json";
    if (second) {
        g_file_set_contents(second_path.c_str(), second, -1, nullptr);
    }
    // The arguments reach the program directly and not through a shell, so paths need no quoting.
    // The null entry ends the array.
    const char *argv[] = {ZYVA_PYTHON, ZYVA_ZAPI_GEN, "--schema", top_path.c_str(), "--check",
                          nullptr};
    char *out = nullptr, *err = nullptr;
    int wait = 0;
    GError *gerr = nullptr;
    // The call waits for the generator to end and returns both outputs as allocated strings.
    // Without a search flag, the interpreter must be given as a path and is not looked up in PATH.
    EXPECT_TRUE(g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT,
                             nullptr, nullptr, &out, &err, &wait, &gerr))
        << (gerr ? gerr->message : "");
    g_clear_error(&gerr);
    // wait holds the raw status of the process, which has to be decoded before it means success or
    // failure. err stays null if the process could not be started, and a std::string cannot be
    // built from null, hence the empty text.
    GenRun run = {g_spawn_check_wait_status(wait, nullptr) ? 0 : 1, err ? err : ""};
    g_free(out);
    g_free(err);
    // The files go first because rmdir removes only an empty directory.
    unlink(mod_path.c_str());
    unlink(second_path.c_str());
    unlink(top_path.c_str());
    rmdir(dir);
    g_free(dir);
    return run;
}

// definitions is inserted as it stands: several objects need commas between them, and an empty
// text gives an empty list.
std::string module(const char *definitions)
{
    return std::string("{\"module\": \"m\", \"definitions\": [") + definitions + "]}";
}

TEST(ZapiGenErrors, AValidSchemaPasses)
{
    // The member class? is optional and its name is a C++ keyword, so the row also shows that such
    // a name is accepted.
    GenRun r = check(module(R"(
        {"enum": "E", "values": ["a", "b"]},
        {"struct": "S", "members": {"e": "E", "class?": ["str"]}},
        {"command": "c", "args": {"s": "S"}, "returns": ["S"]},
        {"event": "EV", "data": "S"})"));
    EXPECT_EQ(r.status, 0) << r.err;
    // Success has to be silent as well, so a mere warning would fail the test.
    EXPECT_EQ(r.err, "");
}

TEST(ZapiGenErrors, NameClashesAreRefused)
{
    struct Case {
        const char *definitions;
        const char *message;
    };
    // Different schema names can fall together once mapped to C++. a-b and a_b both become a_b,
    // and the value x of FooBar and the value bar-x of Foo both become FOO_BAR_X. Other rows clash
    // with names the generator makes itself, such as has_x, TList or UKind.
    const Case cases[] = {
        {R"({"struct": "S", "members": {"a-b": "int", "a_b": "int"}})",
         "'S': member 'a_b' and member 'a-b' both use the field 'a_b'"},
        {R"({"struct": "S", "members": {"x?": "int", "has-x": "int"}})",
         "'S': member 'has-x' and the presence flag of 'x' both use the field 'has_x'"},
        {R"({"struct": "B", "members": {"x": "int"}},
            {"struct": "S", "base": "B", "members": {"x": "str"}})",
         "'S': member 'x' and member 'x' both use the field 'x'"},
        {R"({"enum": "FooBar", "values": ["x"]}, {"enum": "Foo", "values": ["bar-x"]})",
         "both use the C name 'FOO_BAR_X'"},
        {R"({"enum": "E", "values": ["a-b", "a.b"]})", "both use the C name 'E_A_B'"},
        {R"({"struct": "T", "members": {}}, {"struct": "TList", "members": {}},
            {"struct": "U", "members": {"l": ["T"]}})",
         "both use the C name 'TList'"},
        {R"({"struct": "S", "members": {}}, {"enum": "S", "values": []})",
         "the name 'S' is already defined"},
        {R"({"simple-union": "U", "branches": {"a": "int"}}, {"enum": "UKind", "values": []})",
         "its kind enumeration 'UKind' clashes with a defined type"},
        {R"({"struct": "intList", "members": {}})", "both use the C name 'intList'"},
        {R"({"enum": "ZapiEvent", "values": []})", "both use the C name 'ZapiEvent'"},
        {R"({"command": "c-d"}, {"command": "c_d"})", "both use the C name 'zmp_marshal_c_d'"},
        {R"({"command": "c"}, {"command": "c"})", "command 'c' is defined twice"},
        {R"({"struct": "zapi_obj_x", "members": {}})", "are reserved"},
        {R"({"alternate": "A", "branches": {"a-b": "str", "a_b": "int"}})",
         "branches 'a-b' and 'a_b' both use the field 'a_b'"},
    };
    for (const Case &c : cases) {
        GenRun r = check(module(c.definitions));
        EXPECT_EQ(r.status, 1) << c.definitions;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Searching backwards from position 0 can match only at the very start, which makes this a
        // test for the prefix.
        EXPECT_EQ(r.err.rfind("zapi-gen: ", 0), 0u) << r.err;
    }
}

TEST(ZapiGenErrors, BadSchemasAreRefused)
{
    struct Case {
        const char *definitions;
        const char *message;
    };
    // In the last row S refers to S2 before S2 is defined. The error must still be about the base
    // of S2, because S3 is a union and not a struct.
    const Case cases[] = {
        {R"({"struct": "S", "members": {"a": "Nope"}})", "member 'a': unknown type 'Nope'"},
        {R"({"struct": "S", "members": {}, "extra": 1})", "unknown key 'extra'"},
        {R"({"record": "S"})", "unknown kind 'record'"},
        {R"({"struct": "S", "members": {"a": "int", "a": "str"}})",
         "key 'a' appears twice in one object"},
        {R"({"struct": "S", "members": {"l": [["int"]]}})", "a list type is written [\"Element\"]"},
        {R"({"alternate": "A", "branches": {"s": "str", "e": "E"}},
            {"enum": "E", "values": ["x"]})",
         "branches 's' and 'e' both take a JSON string"},
        {R"({"alternate": "A", "branches": {"l": ["int"]}})", "cannot be an alternate branch"},
        {R"({"union": "U", "base": {"k": "int"}, "discriminator": "k", "variants": {}})",
         "the discriminator must be a mandatory enumeration member"},
        {R"({"enum": "K", "values": ["a"]},
            {"union": "U", "base": {"k": "K"}, "discriminator": "k", "variants": {"b": "K"}})",
         "variant 'b' is not a value of 'K'"},
        {R"({"enum": "K", "values": ["a"]},
            {"union": "U", "base": {"k": "K"}, "discriminator": "z", "variants": {}})",
         "the discriminator 'z' is not a member of the base"},
        {R"({"struct": "S", "base": "E", "members": {}}, {"enum": "E", "values": []})",
         "base 'E' must be a struct"},
        {R"({"command": "c", "args": {"a": "int"}, "boxed": true})",
         "a boxed command names its argument type"},
        {R"({"command": "c", "gen": "no"})", "'gen' must be true or false"},
        {R"({"event": "lower"})", "an event name is upper case"},
        {R"({"struct": "S", "members": {"t": "S2"}},
            {"struct": "S2", "base": "S3", "members": {}},
            {"union": "S3", "base": {"k": "K"}, "discriminator": "k", "variants": {}},
            {"enum": "K", "values": []})",
         "base 'S3' must be a struct"},
    };
    for (const Case &c : cases) {
        GenRun r = check(module(c.definitions));
        EXPECT_EQ(r.status, 1) << c.definitions;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The message also has to name the module file that holds the mistake.
        EXPECT_NE(r.err.find("m.json"), std::string::npos) << r.err;
    }
}

TEST(ZapiGenErrors, ModulesMayNotUseEachOtherInACycle)
{
    const char *top = "{\"modules\": [\"m\", \"n\"]}";
    // n uses M from the module m. The first check closes the cycle by letting M use N, and the
    // second gives M a plain text member, so only the use from n to m is left.
    const char *n = R"({"module": "n", "definitions": [
        {"struct": "N", "members": {"m": "M"}}]})";
    GenRun r = check(module(R"({"struct": "M", "members": {"n?": "N"}})"), top, n);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("modules use each other in a cycle: m -> n -> m"), std::string::npos)
        << r.err;
    // One way is fine, in either order of the modules.
    r = check(module(R"({"struct": "M", "members": {"s": "str"}})"), top, n);
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(ZapiGenErrors, UnreadableFilesNameTheirLine)
{
    GenRun r = check("{\"module\": \"m\",\n # a comment\n \"definitions\": [,]}");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("m.json:3: "), std::string::npos) << r.err;

    // The module itself is valid and empty, so the error can come only from the top file.
    r = check(module(""), "{\"modules\": [\"m\", \"m\"]}");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("module 'm' listed twice"), std::string::npos) << r.err;

    // check never writes a gone.json, so the listed module has no file to read.
    r = check(module(""), "{\"modules\": [\"gone\"]}");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("gone.json: cannot read"), std::string::npos) << r.err;

    // check stores this text as m.json, so the name inside the file disagrees with the name it is
    // listed under.
    r = check("{\"module\": \"other\", \"definitions\": []}");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("module is named 'other', expected 'm'"), std::string::npos) << r.err;
}

} // namespace
