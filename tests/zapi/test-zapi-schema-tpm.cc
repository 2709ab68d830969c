// The tpm schema module: the TPM description on the wire and the three
// queries, which answer with empty lists in this build.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-visit-tpm.h"
#include "zapi-schema-test.h"

namespace {

using namespace zapi_schema_test;

TEST(TpmSchema, EnumerationsKeepTheirOrder)
{
    // TpmType and the kind of TpmTypeOptions are separate enumerations; the emulator is 1 in both.
    static_assert(TPM_MODEL_TPM_TIS == 0 && TPM_MODEL_TPM_CRB == 1 && TPM_MODEL__MAX == 2);
    static_assert(TPM_TYPE_PASSTHROUGH == 0 && TPM_TYPE_EMULATOR == 1);
    static_assert(TPM_TYPE_OPTIONS_KIND_EMULATOR == 1 && TPM_TYPE_OPTIONS_KIND__MAX == 2);
    EXPECT_STREQ(TpmModel_lookup.array[TPM_MODEL_TPM_CRB], "tpm-crb");
    EXPECT_STREQ(TpmType_lookup.array[TPM_TYPE_PASSTHROUGH], "passthrough");
}

TEST(TpmSchema, InfoReadsTheOptionsOfItsKind)
{
    Error *err = nullptr;
    TPMInfo *info = read_json(visit_type_TPMInfo,
                              "{'id': 'tpm0', 'model': 'tpm-crb', "
                              "'options': {'type': 'emulator', 'data': {'chardev': 'chr0'}}}",
                              &err);
    ASSERT_NE(info, nullptr) << take_message(&err);
    EXPECT_STREQ(info->id, "tpm0");
    EXPECT_EQ(info->model, TPM_MODEL_TPM_CRB);
    // The kind must be confirmed first: it says which union member, and so which data pointer, may
    // be followed.
    ASSERT_EQ(info->options->type, TPM_TYPE_OPTIONS_KIND_EMULATOR);
    EXPECT_STREQ(info->options->u.emulator.data->chardev, "chr0");
    zapi_free_TPMInfo(info);

    // Both passthrough options may be left out, but the 'data' object itself must be there, even
    // if empty.
    info = read_json(visit_type_TPMInfo,
                     "{'id': 't', 'model': 'tpm-tis', "
                     "'options': {'type': 'passthrough', 'data': {}}}",
                     &err);
    ASSERT_NE(info, nullptr) << take_message(&err);
    // pt points into info and dies with it. The absent path is checked twice, as a false flag and
    // as a null pointer.
    const TPMPassthroughOptions *pt = info->options->u.passthrough.data;
    EXPECT_FALSE(pt->has_path);
    EXPECT_EQ(pt->path, nullptr);
    EXPECT_FALSE(pt->has_cancel_path);
    zapi_free_TPMInfo(info);
}

TEST(TpmSchema, InfoFailuresLeaveNothingBehind)
{
    struct Case {
        const char *json;
        const char *error;
    };
    // The messages give the full path from the outer record, such as options.data.chardev. Missing
    // 'data' and empty 'data' are different faults: the first names the wrapper, the second the
    // member required inside it. In the last case 'path' is valid and only 'x' is refused, so a
    // partly filled record has to be given up.
    const Case cases[] = {
        {"{'id': 't', 'model': 'tpm-tis', 'options': {'type': 'emulator'}}",
         "Parameter 'options.data' is missing"},
        {"{'id': 't', 'model': 'tpm-tis', 'options': {'type': 'swtpm', 'data': {}}}",
         "Invalid parameter 'swtpm'"},
        {"{'id': 't', 'model': 'tpm-tis', 'options': {'type': 'emulator', 'data': {}}}",
         "Parameter 'options.data.chardev' is missing"},
        {"{'id': 't', 'model': 'tpm-tis', "
         "'options': {'type': 'passthrough', 'data': {'path': '/dev/tpm0', 'x': 1}}}",
         "Parameter 'options.data.x' is unexpected"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        // A failed read returns null, so the test has no record to free; whatever was built before
        // the fault must be released by the reader.
        EXPECT_EQ(read_json(visit_type_TPMInfo, c.json, &err), nullptr) << c.json;
        EXPECT_EQ(take_message(&err), c.error) << c.json;
    }
}

TEST(TpmSchema, InfoWritesTypeAndDataAndOnlyPresentMembers)
{
    EXPECT_TRUE(writes_back(visit_type_TPMInfo, zapi_free_TPMInfo,
                            "{'id': 'tpm0', 'model': 'tpm-tis', 'options': "
                            "{'type': 'passthrough', 'data': {'path': '/dev/tpm0'}}}"));
    // Absent optional members are not written.
    auto *info = g_new0(TPMInfo, 1);
    info->id = g_strdup("t");
    // model is left at the zero from g_new0, which is TPM_MODEL_TPM_TIS and is written as
    // 'tpm-tis'.
    info->options = g_new0(TpmTypeOptions, 1);
    info->options->type = TPM_TYPE_OPTIONS_KIND_PASSTHROUGH;
    // The wrapped union holds only a pointer, so the options record needs its own allocation
    // before its members are set; zapi_free_TPMInfo releases the whole nest.
    info->options->u.passthrough.data = g_new0(TPMPassthroughOptions, 1);
    // Flag and string are set together: the flag makes the writer emit the member, the string
    // supplies its value. path has neither and is left out.
    info->options->u.passthrough.data->has_cancel_path = true;
    info->options->u.passthrough.data->cancel_path = g_strdup("/c");
    ZObject *out = write_json(visit_type_TPMInfo, info);
    EXPECT_TRUE(equals_json(out, "{'id': 't', 'model': 'tpm-tis', 'options': "
                                 "{'type': 'passthrough', 'data': {'cancel-path': '/c'}}}"))
        << json_text(out);
    zobject_unref(out);
    zapi_free_TPMInfo(info);
}

using TpmCommands = SchemaCommands;

TEST_F(TpmCommands, QueriesFollowRockerAndAnswerEmptyLists)
{
    // The count of 4 takes in the anchor command and the three TPM queries after it.
    EXPECT_EQ(run_from("query-rocker-of-dpa-groups", 4),
              (std::vector<std::string>{"query-rocker-of-dpa-groups", "query-tpm-models",
                                        "query-tpm-types", "query-tpm"}));
    for (const char *cmd : {"query-tpm-models", "query-tpm-types", "query-tpm"}) {
        // Both spellings of a call without arguments are tried: no 'arguments' member, and an
        // empty object. They must give the same answer.
        const std::string plain = std::string("{'execute': '") + cmd + "'}";
        const std::string empty = std::string("{'execute': '") + cmd + "', 'arguments': {}}";
        // The reply is compared as text, so spacing counts too. An empty answer is an empty list,
        // not null and not an error.
        EXPECT_EQ(reply_of(plain.c_str()), "{\"return\": []}") << cmd;
        EXPECT_EQ(reply_of(empty.c_str()), "{\"return\": []}") << cmd;
    }
    // The query takes no filter, so even a plausible id is refused as unexpected and not silently
    // ignored.
    EXPECT_EQ(error_of("{'execute': 'query-tpm', 'arguments': {'id': 'tpm0'}}"),
              "Parameter 'id' is unexpected");
}

} // namespace
