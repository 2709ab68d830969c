// The "globalstate" section: when a source sends it, and how the
// destination parses the run state it carries.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "migration/global-state.h"
#include "migration/savevm-registry.h"
#include "migration/savevm.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "migration/migration.h"
#include "migration-object-env.h"

namespace {

using testing::HasSubstr;

std::string capture_stderr(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

std::string device_state()
{
    GByteArray *out = g_byte_array_new();
    ZYVAFile *f = zyva_file_new_output_buffer(out);
    EXPECT_EQ(zyva_save_device_state(f), 0);
    zyva_file_close(f);
    std::string s(reinterpret_cast<char *>(out->data), out->len);
    g_byte_array_unref(out);
    return s;
}

// A device-state stream holding one globalstate section with this buffer.
std::vector<uint8_t> stream_with(const std::string &buffer)
{
    SaveStateEntry *se = savevm_find_entry("globalstate", 0);
    EXPECT_NE(se, nullptr);
    std::vector<uint8_t> b;
    auto be32 = [&](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            b.push_back(uint8_t(v >> shift));
        }
    };
    be32(ZYVA_VM_FILE_MAGIC);
    be32(ZYVA_VM_FILE_VERSION);
    b.push_back(VM_RECORD_SECTION_FULL);
    be32(uint32_t(se->section_id));
    b.push_back(11);
    for (char c : std::string("globalstate")) {
        b.push_back(uint8_t(c));
    }
    be32(0);
    be32(1);
    be32(uint32_t(buffer.size() + 1));
    std::string padded = buffer;
    padded.resize(100, '\0');
    b.insert(b.end(), padded.begin(), padded.end());
    b.push_back(VM_RECORD_SECTION_FOOTER);
    be32(uint32_t(se->section_id));
    b.push_back(VM_RECORD_EOF);
    return b;
}

int load(const std::vector<uint8_t> &bytes, std::string *err)
{
    ZYVAFile *f = zyva_file_new_input_buffer(bytes);
    int ret = 0;
    *err = capture_stderr([&] { ret = zyva_loadvm_state(f); });
    zyva_file_close(f);
    return ret;
}

class GlobalStateTest : public testing::Test {
protected:
    static void SetUpTestSuite() { register_global_state(); }
    void SetUp() override { migration_get_current()->send_configuration = false; }
    void TearDown() override
    {
        migration_get_current()->send_configuration = true;
        migration_get_current()->store_global_state = true;
    }
};

TEST_F(GlobalStateTest, ARunningSourceSendsTheSectionOnlyWhenAskedTo)
{
    ASSERT_EQ(global_state_store(), 0);
    migration_get_current()->store_global_state = false;
    EXPECT_EQ(device_state().find("globalstate"), std::string::npos);
    migration_get_current()->store_global_state = true;
    std::string with = device_state();
    EXPECT_NE(with.find("globalstate"), std::string::npos);
    EXPECT_NE(with.find("running"), std::string::npos);
}

TEST_F(GlobalStateTest, ADestinationParsesTheRunState)
{
    std::string err;
    EXPECT_EQ(load(stream_with("prelaunch"), &err), 0) << err;
    EXPECT_TRUE(global_state_received());
    EXPECT_EQ(global_state_get_runstate(), RUN_STATE_PRELAUNCH);
}

TEST_F(GlobalStateTest, RefusedRunStates)
{
    const struct {
        std::string buffer;
        const char *message;
    } cases[] = {
        {"sleeping-in", "invalid parameter value: sleeping-in"},
        // 100 bytes and no terminator: nothing past the buffer is read.
        {std::string(100, 'r'), "Received run state is not terminated"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        std::string err;
        EXPECT_EQ(load(stream_with(c.buffer), &err), -EINVAL);
        EXPECT_THAT(err, HasSubstr(c.message));
    }
}

} // namespace
