// Checked base64 decoding.
#include "util/osdep.h"

#include "util/base64.h"

#include "util/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The test vectors of RFC 4648, section 10, and the same with newlines.
TEST(Zbase64Decode, Rfc4648Vectors)
{
    struct Case {
        const char *in;
        const char *out;
    };
    static const Case cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"Zm9v\nYmFy\n", "foobar"},
    };
    for (const Case &c : cases) {
        // Both lengths must give the same result: SIZE_MAX leaves the decoder to find the
        // terminator, while strlen gives the exact count without it.
        for (size_t len : {SIZE_MAX, strlen(c.in)}) {
            Error *err = nullptr;
            // A nonzero start value makes the empty vector meaningful, since its length of 0 must
            // have been written by the call.
            size_t out_len = 12345;
            uint8_t *out = zbase64_decode(c.in, len, &out_len, &err);
            // Even empty input must yield a non-null buffer, which the caller then owns and frees.
            ASSERT_NE(out, nullptr) << c.in;
            EXPECT_EQ(err, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), out_len), c.out) << c.in;
            g_free(out);
        }
    }
}

// Round trip through GLib's encoder: 256 bytes are 85 groups of three plus one byte, so the text
// has 86 * 4 = 344 characters and ends in "==".
TEST(Zbase64Decode, DecodesEveryByteValue)
{
    // "AAECAwQFBgc..." is the base64 of bytes 0..255.
    uint8_t bytes[256];
    for (int i = 0; i < 256; i++) {
        bytes[i] = i;
    }
    gchar *text = g_base64_encode(bytes, sizeof(bytes));
    size_t out_len = 0;
    uint8_t *out = zbase64_decode(text, SIZE_MAX, &out_len, &error_abort);
    // Stops the test on a mismatch, because the memcmp below reads 256 bytes from out.
    ASSERT_EQ(out_len, sizeof(bytes));
    EXPECT_EQ(memcmp(out, bytes, sizeof(bytes)), 0);
    g_free(out);
    g_free(text);
}

TEST(Zbase64Decode, Errors)
{
    struct Case {
        const char *in;
        // Given explicitly because strlen stops at an embedded NUL: "Zm9v\0YmFy" occupies 4 + 1 +
        // 4 + 1 = 10 bytes, but strlen reports 4.
        size_t in_size; // bytes of in, with its terminator
        size_t len;     // the length given
        const char *msg;
    };
    // With an explicit length, the byte at in[len] decides the message: length 4 of "Zm9vYmFy"
    // lands on 'Y', so the terminator is missing, whereas length 9 of "Zm9v\0YmFy" lands on the
    // terminator and leaves the NUL at index 4 as the error.
    static const Case cases[] = {
        {"Zm9v YmFy", 10, SIZE_MAX, "Base64 data contains invalid characters"},
        {"Zm9v\tYmFy", 10, SIZE_MAX, "Base64 data contains invalid characters"},
        {"Zm9v\r\nYmFy", 11, SIZE_MAX, "Base64 data contains invalid characters"},
        {"Zm9v-_", 7, SIZE_MAX, "Base64 data contains invalid characters"},
        {"Zm9v\xc3\xa9", 7, SIZE_MAX, "Base64 data contains invalid characters"},
        {"Zm9vYmFy", 9, 4, "Base64 data is not NUL terminated"},
        {"Zm9v\0YmFy", 10, 9, "Base64 data contains embedded NUL characters"},
        {"Zm9v\0", 6, 5, "Base64 data contains embedded NUL characters"},
    };
    for (const Case &c : cases) {
        // A copy of exactly the given bytes, so that a read past them shows.
        std::vector<char> copy(c.in, c.in + c.in_size);
        Error *err = nullptr;
        // Starts nonzero so that the check for 0 proves the failure path resets the length.
        size_t out_len = 12345;
        uint8_t *out = zbase64_decode(copy.data(), c.len, &out_len, &err);
        EXPECT_EQ(out, nullptr) << c.msg;
        EXPECT_EQ(out_len, 0u);
        // Must be fatal, as the message is read from err next.
        ASSERT_NE(err, nullptr) << c.msg;
        EXPECT_STREQ(error_get_message(err), c.msg);
        error_free(err);
    }
}

} // namespace
