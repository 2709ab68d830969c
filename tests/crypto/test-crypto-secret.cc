// "secret" objects: inline and file input, base64, AES-256-CBC encrypted
// input made by openssl, and the lookup errors.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "crypto/secret.h"
#include "crypto-test.h"
#include "temp-file.h"
#include "take-error.h"
#include "zom/object-interfaces.h"
#include "zom/zom-test.h"

#include <gtest/gtest.h>

namespace {

// Creates secret objects by id under the objects root and reads them back as raw bytes, text or
// base64. make() builds an object from property pairs and gives null with an Error when loading
// fails; value() copies a loaded secret into a std::string. Encrypted input needs its key secret
// to exist first, because the data secret refers to it by id through "keyid". Cleanup after each
// test lets ids such as "s0" be used again.
class CryptoSecretTest : public ::testing::Test {
protected:
    void SetUp() override { zom_test_init(); }
    void TearDown() override { user_creatable_cleanup(); }

    // The props are alternating names and values, passed as C strings, so a std::string needs
    // c_str(). The null added after them ends the list; an odd count would make that null stand in
    // for a value.
    template <typename... Props> Object *make(const char *id, Error **errp, Props... props)
    {
        return object_new_with_props(TYPE_ZCRYPTO_SECRET, object_get_objects_root(), id, errp,
                                     props..., nullptr);
    }

    std::string value(const char *id)
    {
        uint8_t *data = nullptr;
        size_t len = 0;
        // A failed lookup returns the same empty string as an empty secret would, so tests should
        // compare the result with non-empty text, as those below do.
        if (zcrypto_secret_lookup(id, &data, &len, &error_abort) < 0) {
            return "";
        }
        // The lookup puts a zero byte after the data and does not count it in len. This is an
        // EXPECT because ASSERT macros return without a value and can't be used in a function that
        // returns a string; it also lets g_free run after a mismatch.
        EXPECT_EQ(data[len], 0);
        // Building from pointer and length keeps any zero bytes inside the secret.
        std::string s(reinterpret_cast<char *>(data), len);
        g_free(data);
        return s;
    }
};

TEST_F(CryptoSecretTest, InlineRawData)
{
    ASSERT_NE(make("s0", &error_abort, "data", "letmein"), nullptr);
    EXPECT_EQ(value("s0"), "letmein");
    char *utf8 = zcrypto_secret_lookup_as_utf8("s0", &error_abort);
    EXPECT_STREQ(utf8, "letmein");
    g_free(utf8);
    char *b64 = zcrypto_secret_lookup_as_base64("s0", &error_abort);
    EXPECT_STREQ(b64, "bGV0bWVpbg==");
    g_free(b64);
}

TEST_F(CryptoSecretTest, FileInputIsTakenWhole)
{
    // Both newlines must survive: a newline at the end of a file is part of the secret and is not
    // trimmed.
    zyva_test::TempFile file("secret", std::string("pass\nword\n"));
    ASSERT_NE(make("s0", &error_abort, "file", file.path().c_str()), nullptr);
    EXPECT_EQ(value("s0"), "pass\nword\n");
}

TEST_F(CryptoSecretTest, Base64Input)
{
    ASSERT_NE(make("s0", &error_abort, "data", "aGVsbG8=", "format", "base64"), nullptr);
    EXPECT_EQ(value("s0"), "hello");
    Error *err = nullptr;
    // "!" is outside the base64 alphabet, so decoding fails while the object is being created.
    EXPECT_EQ(make("s1", &err, "data", "!!!", "format", "base64"), nullptr);
    EXPECT_FALSE(take_error(err).empty());
    // A failed creation must leave nothing behind under its id, otherwise a later attempt with
    // that id would collide.
    EXPECT_EQ(object_resolve_path_component(object_get_objects_root(), "s1"), nullptr);
}

TEST_F(CryptoSecretTest, LoadErrors)
{
    zyva_test::TempFile file("secret", std::string("x"));
    const struct {
        std::vector<const char *> props;
        const char *message;
    } cases[] = {
        {{"data", "a", "file", file.path().c_str()}, "'file' and 'data' are mutually exclusive"},
        {{}, "Either 'file' or 'data' must be provided"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        Object *obj = nullptr;
        // make() fixes its number of arguments at compile time, so a list sized at run time has to
        // be unpacked by hand. The rows here have either no entries or four.
        if (c.props.empty()) {
            obj = make("bad", &err);
        } else {
            obj = make("bad", &err, c.props[0], c.props[1], c.props[2], c.props[3]);
        }
        EXPECT_EQ(obj, nullptr);
        EXPECT_EQ(take_error(err), c.message);
    }
    Error *err = nullptr;
    EXPECT_EQ(make("bad", &err, "file", "/nonexistent/zyva-secret"), nullptr);
    // rfind with position 0 tests for a prefix. The rest of the message is left open, since the
    // reason for the failed read is worded by the system.
    EXPECT_EQ(take_error(err).rfind("Unable to read /nonexistent/zyva-secret: ", 0), 0u);
}

TEST_F(CryptoSecretTest, LookupErrors)
{
    Error *err = nullptr;
    // These stay unset because every lookup in this test fails and neither is read afterwards.
    uint8_t *data;
    size_t len;
    EXPECT_EQ(zcrypto_secret_lookup("missing", &data, &len, &err), -1);
    EXPECT_EQ(take_error(err), "No secret with id 'missing'");

    // The container sits under the same root as the secrets, so its id is found and the lookup has
    // to fail on the type instead.
    Object *other = object_new_with_props("container", object_get_objects_root(), "notsecret",
                                          &error_abort, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(zcrypto_secret_lookup("notsecret", &data, &len, &err), -1);
    EXPECT_EQ(take_error(err), "Object with id 'notsecret' is not a secret");
    object_unparent(other);

    Object *s = make("s0", &error_abort, "data", "x");
    // Clearing "loaded" drops the data but keeps the object, which gives a third error, distinct
    // from a missing id and a wrong type.
    object_property_set_bool(s, false, "loaded", &error_abort);
    EXPECT_EQ(zcrypto_secret_lookup("s0", &data, &len, &err), -1);
    EXPECT_EQ(take_error(err), "Secret with id 's0' has no data");
}

TEST_F(CryptoSecretTest, NonUtf8ValueFailsOnlyAsText)
{
    // "/w==" decodes to the single byte 0xff, which never occurs in valid UTF-8. Only the text
    // lookup is affected; raw bytes and base64 still work.
    ASSERT_NE(make("s0", &error_abort, "data", "/w==", "format", "base64"), nullptr);
    Error *err = nullptr;
    EXPECT_EQ(zcrypto_secret_lookup_as_utf8("s0", &err), nullptr);
    EXPECT_EQ(take_error(err), "Data from secret s0 is not valid UTF-8");
    EXPECT_EQ(value("s0"), "\xff");
    char *b64 = zcrypto_secret_lookup_as_base64("s0", &error_abort);
    EXPECT_STREQ(b64, "/w==");
    g_free(b64);
}

// Key and IV are each kept in two encodings of the same bytes: base64 for the secret's properties,
// hex for the openssl command line. Change both forms together, or decryption will no longer
// match.
const char key_b64[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY="; // "0123456789abcdef" twice
const char key_hex[] = "3031323334353637383961626364656630313233343536373839616263646566";
const char iv_b64[] = "AAECAwQFBgcICQoLDA0ODw==";
const char iv_hex[] = "000102030405060708090a0b0c0d0e0f";

TEST_F(CryptoSecretTest, OpensslEncryptedInputDecrypts)
{
    if (!crypto_test::have_tool("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    // The lengths 5, 16 and 33 cover the padding cases. Five bytes get 11 of padding, 16 get a
    // whole extra block, and 33 get 15, which makes 16, 32 and 48 bytes of ciphertext.
    for (std::string plain : {"short", "exactly sixteen!", "a longer secret of several blocks"}) {
        // The text goes inside single quotes in the shell, so it must not contain one. printf '%s'
        // adds no newline, and -A keeps the base64 on one line.
        std::string b64 = crypto_test::run_command("printf '%s' '" + plain +
                                                   "' | openssl enc -aes-256-cbc -a -A -K " +
                                                   key_hex + " -iv " + iv_hex);
        ASSERT_FALSE(b64.empty());
        // The key comes first because s0 looks it up by id and decrypts while it is being created.
        ASSERT_NE(make("key", &error_abort, "data", key_b64, "format", "base64"), nullptr);
        ASSERT_NE(make("s0", &error_abort, "data", b64.c_str(), "format", "base64", "keyid", "key",
                       "iv", iv_b64),
                  nullptr);
        EXPECT_EQ(value("s0"), plain);
        // The next round creates "key" and "s0" again, so both must be gone by then.
        user_creatable_cleanup();
    }
}

TEST_F(CryptoSecretTest, EncryptedInputErrors)
{
    ASSERT_NE(make("key", &error_abort, "data", key_b64, "format", "base64"), nullptr);
    // This has 31 characters, one short of the 32 that AES-256 needs.
    ASSERT_NE(make("short", &error_abort, "data", "0123456789012345678901234567890"), nullptr);
    // Each row spoils one thing and keeps the rest valid, so the message points to a single cause.
    // The long base64 value is one full 16-byte block, the short IV decodes to 12 bytes, and
    // "AAAA" decodes to 3.
    const struct {
        std::vector<const char *> props;
        std::string message;
    } cases[] = {
        {{"keyid", "short", "iv", iv_b64, "data", "AAAAAAAAAAAAAAAAAAAAAA==", "format", "base64"},
         "Key should be 32 bytes in length"},
        {{"keyid", "key", "data", "AAAAAAAAAAAAAAAAAAAAAA==", "format", "base64"},
         "IV is required to decrypt secret"},
        {{"keyid", "key", "iv", "AAECAwQFBgcICQoL", "data", "AAAAAAAAAAAAAAAAAAAAAA==", "format",
          "base64"},
         "IV should be 16 bytes in length not 12"},
        {{"keyid", "key", "iv", iv_b64, "data", "AAAA", "format", "base64"},
         "Length 3 must be a multiple of block size 16"},
        // Nothing to decrypt: refused, no padding byte read before the buffer.
        {{"keyid", "key", "iv", iv_b64, "data", "", "format", "raw"},
         "Encrypted secret data is empty"},
    };
    for (const auto &c : cases) {
        Error *err = nullptr;
        const auto &p = c.props;
        // Rows hold eight entries, or six where the IV is left out. A row of any other size needs
        // its own branch, because the entries are indexed directly.
        Object *obj = p.size() == 8
                          ? make("s0", &err, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7])
                          : make("s0", &err, p[0], p[1], p[2], p[3], p[4], p[5]);
        EXPECT_EQ(obj, nullptr);
        EXPECT_EQ(take_error(err), c.message);
    }
}

TEST_F(CryptoSecretTest, WrongPaddingCountIsReported)
{
    if (!crypto_test::have_tool("openssl")) {
        GTEST_SKIP() << "openssl is not installed";
    }
    // One block whose last byte decrypts to 0x20.
    std::string b64 = crypto_test::run_command(
        "printf '0123456789abcde\\040' | openssl enc -aes-256-cbc -nopad -a -A -K " +
        std::string(key_hex) + " -iv " + iv_hex);
    ASSERT_NE(make("key", &error_abort, "data", key_b64, "format", "base64"), nullptr);
    Error *err = nullptr;
    EXPECT_EQ(
        make("s0", &err, "data", b64.c_str(), "format", "base64", "keyid", "key", "iv", iv_b64),
        nullptr);
    EXPECT_EQ(take_error(err), "Incorrect number of padding bytes (32) found on decrypted data");
}

} // namespace
