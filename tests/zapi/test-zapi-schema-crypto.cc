// The crypto schema module: algorithm numbers, the options of an encrypted
// block layer and the description of an open LUKS layer.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/hash.h"
#include "zapi-gen/zapi-visit-crypto.h"
#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

// The numbers asserted here and the name lists below describe the same order from two sides:
// "3des" is the fifth cipher name, which is index 4, and "twofish-256" is the twelfth, index 11.
TEST(CryptoSchema, AlgorithmsAreNumberedInTheirListedOrder)
{
    static_assert(CRYPTO_CIPHER_ALGORITHM_3DES == 4 && CRYPTO_CIPHER_ALGORITHM_TWOFISH_256 == 11);
    static_assert(CRYPTO_CIPHER_MODE_XTS == 2 && CRYPTO_IV_GEN_ALGORITHM_ESSIV == 2);
    static_assert(ZCRYPTO_HASH_ALG_RIPEMD160 == 6 && CRYPTO_BLOCK_FORMAT_LUKS == 1);
    static_assert(CRYPTO_TLS_CREDS_ENDPOINT_SERVER == 1 && CRYPTO_SECRET_FORMAT_BASE64 == 1);
    struct Case {
        const ZEnumLookup *lookup;
        std::vector<std::string> names;
    };
    // Each list must be complete, because the comparison takes the length from the lookup table
    // itself; a new algorithm needs its name added here.
    const Case cases[] = {
        {&ZCryptoHash_lookup, {"md5", "sha1", "sha224", "sha256", "sha384", "sha512", "ripemd160"}},
        {&CryptoCipherAlgorithm_lookup,
         {"aes-128", "aes-192", "aes-256", "des-rfb", "3des", "cast5-128", "serpent-128",
          "serpent-192", "serpent-256", "twofish-128", "twofish-192", "twofish-256"}},
        {&CryptoCipherMode_lookup, {"ecb", "cbc", "xts", "ctr"}},
        {&CryptoIVGenAlgorithm_lookup, {"plain", "plain64", "essiv"}},
        {&CryptoBlockFormat_lookup, {"zcow", "luks"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(std::vector<std::string>(c.lookup->array, c.lookup->array + c.lookup->size),
                  c.names);
    }
}

TEST(CryptoSchema, OpenAndCreateOptionsTakeTheirFormatsMembers)
{
    // The create flag chooses which of the two option types reads the text, so the same members
    // can be tried against both.
    struct Case {
        bool create;
        const char *json;
        const char *result; // "=": read and written back unchanged
    };
    // The 'format' member decides which other members are accepted. 'iter-time' is part of a valid
    // luks creation but is refused for zcow, and without 'format' the reader cannot choose, so its
    // absence is an error even when 'key-secret' is present.
    const Case cases[] = {
        {false, "{'format': 'zcow'}", "="},
        {false, "{'format': 'luks', 'key-secret': 'sec0'}", "="},
        // The creation members belong to the creation options only.
        {false, "{'format': 'luks', 'cipher-alg': 'aes-256'}",
         "Parameter 'cipher-alg' is unexpected"},
        {true, "{'format': 'luks'}", "="},
        {true,
         "{'format': 'luks', 'key-secret': 's', 'cipher-alg': 'twofish-128', "
         "'cipher-mode': 'xts', 'ivgen-alg': 'essiv', 'ivgen-hash-alg': 'sha256', "
         "'hash-alg': 'sha512', 'iter-time': 2000}",
         "="},
        {true, "{'format': 'zcow', 'iter-time': 1}", "Parameter 'iter-time' is unexpected"},
        {true, "{'format': 'luks', 'cipher-mode': 'gcm'}", "Invalid parameter 'gcm'"},
        {true, "{'format': 'aes'}", "Invalid parameter 'aes'"},
        {true, "{'key-secret': 's'}", "Parameter 'format' is missing"},
    };
    for (const Case &c : cases) {
        // The two types have their own visitor and free functions with different signatures, so
        // the choice is made between two whole calls and only the resulting strings meet.
        const std::string got = c.create ? read_outcome(visit_type_CryptoBlockCreateOptions,
                                                        zapi_free_CryptoBlockCreateOptions, c.json)
                                         : read_outcome(visit_type_CryptoBlockOpenOptions,
                                                        zapi_free_CryptoBlockOpenOptions, c.json);
        EXPECT_EQ(got, c.result) << c.json;
    }

    Error *err = nullptr;
    CryptoBlockCreateOptions *opts = read_json(visit_type_CryptoBlockCreateOptions,
                                               "{'format': 'luks', 'hash-alg': 'sha1'}", &err);
    ASSERT_NE(opts, nullptr) << take_message(&err);
    // The base member key-secret leads the LUKS creation options.
    const CryptoBlockOptionsLUKS &base = opts->u.luks;
    // Only 'hash-alg' was given, so its flag alone is set among those checked here, and the key
    // secret from the base is absent.
    EXPECT_FALSE(base.has_key_secret);
    EXPECT_TRUE(opts->u.luks.has_hash_alg);
    EXPECT_EQ(opts->u.luks.hash_alg, ZCRYPTO_HASH_ALG_SHA1);
    EXPECT_FALSE(opts->u.luks.has_iter_time);
    zapi_free_CryptoBlockCreateOptions(opts);
}

TEST(CryptoSchema, LuksInfoListsItsSlotsAndTheEssivHash)
{
    // g_new0 fills the record with zeros, which leaves each presence flag false and each pointer
    // null. The steps below set only what they want written.
    auto *info = g_new0(CryptoBlockInfo, 1);
    info->format = CRYPTO_BLOCK_FORMAT_ZCOW;
    ZObject *out = write_json(visit_type_CryptoBlockInfo, info);
    // With the zcow format the writer emits the tag alone and does not look into the luks part of
    // the union.
    EXPECT_TRUE(equals_json(out, "{'format': 'zcow'}")) << json_text(out);
    zobject_unref(out);

    // The same record is turned into a LUKS one by changing its tag. The luks part is still all
    // zeros from the allocation, so members not set below count as absent.
    info->format = CRYPTO_BLOCK_FORMAT_LUKS;
    CryptoBlockInfoLUKS &luks = info->u.luks;
    luks.cipher_alg = CRYPTO_CIPHER_ALGORITHM_AES_256;
    luks.cipher_mode = CRYPTO_CIPHER_MODE_XTS;
    luks.ivgen_alg = CRYPTO_IV_GEN_ALGORITHM_ESSIV;
    // The hash is optional, so the flag must be set along with the value; a value without its flag
    // is not written, as the inactive slots below show.
    luks.has_ivgen_hash_alg = true;
    luks.ivgen_hash_alg = ZCRYPTO_HASH_ALG_SHA256;
    luks.hash_alg = ZCRYPTO_HASH_ALG_SHA1;
    luks.payload_offset = 2 * 1024 * 1024;
    luks.master_key_iters = 1000;
    // The string is a heap copy because the record takes it over and releases it when it is freed
    // at the end.
    luks.uuid = g_strdup("0f0e0d0c-0b0a-4908-8706-050403020100");
    // Eight slots, slot 0 first; only slot 0 is active.
    CryptoBlockInfoLUKSSlotList **tail = &luks.slots;
    // The tail pointer refers to the link that the next node must fill, first the list head and
    // then the last node's next. Nodes are thus appended in slot order, and the zeroed next of the
    // final node ends the list.
    for (int i = 0; i < 8; i++) {
        auto *node = g_new0(CryptoBlockInfoLUKSSlotList, 1);
        node->value = g_new0(CryptoBlockInfoLUKSSlot, 1);
        node->value->active = i == 0;
        // The iteration and stripe counts are filled in for each slot, but only slot 0 has their
        // flags set, so the expected text shows them for that slot alone.
        node->value->has_iters = node->value->has_stripes = i == 0;
        node->value->iters = 1 << 16;
        node->value->stripes = 4000;
        // The offset is counted in units of 512 bytes: slot 0 gives 8 * 512 = 4096, slot 1 gives
        // 520 * 512 = 266240, and slot 7 gives 3592 * 512 = 1839104.
        node->value->key_offset = (8 + i * 512) * 512;
        *tail = node;
        tail = &node->next;
    }
    out = write_json(visit_type_CryptoBlockInfo, info);
    EXPECT_TRUE(equals_json(
        out, "{'format': 'luks', 'cipher-alg': 'aes-256', 'cipher-mode': 'xts', "
             "'ivgen-alg': 'essiv', 'ivgen-hash-alg': 'sha256', 'hash-alg': 'sha1', "
             "'payload-offset': 2097152, 'master-key-iters': 1000, "
             "'uuid': '0f0e0d0c-0b0a-4908-8706-050403020100', 'slots': ["
             "{'active': true, 'iters': 65536, 'stripes': 4000, 'key-offset': 4096}, "
             "{'active': false, 'key-offset': 266240}, {'active': false, 'key-offset': 528384}, "
             "{'active': false, 'key-offset': 790528}, {'active': false, 'key-offset': 1052672}, "
             "{'active': false, 'key-offset': 1314816}, {'active': false, 'key-offset': 1576960}, "
             "{'active': false, 'key-offset': 1839104}]}"))
        << json_text(out);
    zobject_unref(out);
    // Freeing the record also releases the slot list and the uuid; the written object was separate
    // and had its own reference dropped above.
    zapi_free_CryptoBlockInfo(info);
}

} // namespace
