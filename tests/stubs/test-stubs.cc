// The fixed answers of the features this build leaves out.
#include "util/osdep.h"

#include "crypto/pbkdf.h"
#include "hw/xen/xen.h"
#include "monitor/monitor-reg.h"
#include "sysemu/cpu-model.h"
#include "sysemu/tpm.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(StubsTest, Pbkdf2FailsWithEnosys)
{
    const auto hash = static_cast<ZCryptoHash>(0);
    EXPECT_FALSE(zcrypto_pbkdf2_hash_supported(hash));

    const uint8_t key[] = "password", salt[] = "salt";
    uint8_t out[20] = {};
    Error *err = nullptr;
    EXPECT_EQ(zcrypto_pbkdf2(hash, key, sizeof(key) - 1, salt, sizeof(salt) - 1, 1000, out,
                             sizeof(out), &err),
              -1);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR);
    EXPECT_EQ(std::string(error_get_message(err)),
              std::string("No crypto library supporting PBKDF in this build: ") + strerror(ENOSYS));
    error_free(err);

    // A discarded error still fails the call.
    EXPECT_EQ(zcrypto_pbkdf2(hash, key, 8, salt, 4, 1, out, sizeof(out), nullptr), -1);
}

TEST(StubsTest, CpuModelQueriesAreNotSupported)
{
    using Query = void *(*)(Error **);
    Query queries[] = {
        [](Error **errp) -> void * {
            return arch_query_cpu_model_comparison(nullptr, nullptr, errp);
        },
        [](Error **errp) -> void * {
            return arch_query_cpu_model_baseline(nullptr, nullptr, errp);
        },
    };
    for (Query q : queries) {
        Error *err = nullptr;
        EXPECT_EQ(q(&err), nullptr);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(error_get_class(err), ERROR_CLASS_GENERIC_ERROR);
        EXPECT_STREQ(error_get_message(err), "this feature or command is not currently supported");
        error_free(err);
    }
}

TEST(StubsTest, TpmHasNothingToSetUpOrList)
{
    EXPECT_EQ(tpm_stub_init(), 0);
    tpm_stub_cleanup();
    Error *err = nullptr;
    EXPECT_EQ(zmp_query_tpm(&err), nullptr);
    EXPECT_EQ(zmp_query_tpm_types(&err), nullptr);
    EXPECT_EQ(zmp_query_tpm_models(&err), nullptr);
    EXPECT_EQ(err, nullptr);
}

TEST(StubsTest, MonitorKnowsNoExtraRegisters)
{
    uint64_t val = 0x1234;
    EXPECT_EQ(target_monitor_reg_lookup(nullptr, "eax", &val), -1);
    EXPECT_EQ(val, 0x1234u);
}

TEST(StubsTest, XenHooksTakeTheNonXenPath)
{
    EXPECT_EQ(xen_stub_slot_pirq(nullptr, 0), -1);
    EXPECT_FALSE(xen_stub_is_pirq_msi(0xffffffffu));
    EXPECT_EQ(xen_stub_interrupt_controller(), nullptr);

    MemoryRegion *ram = nullptr;
    xen_stub_hvm_init(nullptr, &ram);
    EXPECT_EQ(ram, nullptr);
    xen_stub_set_irq(nullptr, 3, 1);
    xen_piix3_write_config_stub(0x60, 0xff, 1);
    xen_stub_inject_msi(0xfee00000u, 0x41);
    xen_stub_ram_alloc(0, 4096, nullptr);
    xen_stub_register_framebuffer(nullptr);
    xen_stub_modified_memory(0, UINT64_MAX);

    Error *err = nullptr;
    zmp_xen_set_global_dirty_log(true, &err);
    EXPECT_EQ(err, nullptr);
}

} // namespace
