// The outgoing migration in-process, over a socket pair whose far end a
// reader thread drains: a cancel while a live handler still has data, and
// a hand-over whose image inactivation fails part-way.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "block/block-fixture.h"
#include "block/named-backend.h"
#include "io/channel-socket.h"
#include "machine-run-state.h"
#include "main-loop-pump.h"
#include "migration-object-env.h"
#include "migration/blocker.h"
#include "migration/incoming.h"
#include "zapi-gen/zapi-commands-migration.h"
#include "migration/migration.h"
#include "migration/register.h"
#include "migration/transport.h"
#include "migration/zyva-file.h"
#include "block/block-backend.h"
#include "migration/zyva-file-buffer.h"
#include "util/main-loop.h"
#include "util/timer.h"

namespace {

// The far end of the pair, read until the near end goes.
class Drain {
public:
    Drain()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_), 0);
        reader_ = std::thread([this] {
            char buf[65536];
            ssize_t n;
            while ((n = read(fd_[1], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
                bytes += n > 0 ? size_t(n) : 0;
            }
        });
    }
    ~Drain()
    {
        // The migration closed its end; this makes sure of it.
        shutdown(fd_[1], SHUT_RDWR);
        reader_.join();
        close(fd_[1]);
    }
    Drain(const Drain &) = delete;
    Drain &operator=(const Drain &) = delete;

    // The near end, for the migration (which takes it over).
    ZIOChannel *channel() { return ZIO_CHANNEL(zio_channel_socket_new_fd(fd_[0], &error_abort)); }

    std::atomic<size_t> bytes{0};

private:
    int fd_[2] = {-1, -1};
    std::thread reader_;
};

// A live handler that always has more to send: the migration stays in
// its rounds until cancelled.
struct EndlessHandler {
    std::atomic<int> iterations{0};
    // Pending bytes equal to the threshold asked with, rather than 1 MiB.
    bool at_threshold = false;
    std::atomic<uint64_t> threshold_seen{0};
};

void endless_pending(ZYVAFile *, void *opaque, uint64_t threshold, uint64_t *precopy, uint64_t *,
                     uint64_t *)
{
    auto *h = static_cast<EndlessHandler *>(opaque);
    if (!h->at_threshold) {
        *precopy += 1 << 20;
        return;
    }
    // Zero pending would complete: the first window measures nothing.
    *precopy += threshold ? threshold : 1;
    if (threshold > h->threshold_seen) {
        h->threshold_seen = threshold;
    }
}

int endless_iterate(ZYVAFile *f, void *opaque)
{
    static const uint8_t chunk[4096] = {};
    zyva_file_put_buffer(f, chunk, sizeof(chunk));
    static_cast<EndlessHandler *>(opaque)->iterations++;
    return 0;
}

int endless_setup(ZYVAFile *f, void *)
{
    zyva_file_put_be32(f, 0);
    return 0;
}

int endless_complete(ZYVAFile *f, void *)
{
    zyva_file_put_be32(f, 0);
    return 0;
}

const SaveVMHandlers endless_ops = {
    .save_live_complete_precopy = endless_complete,
    .save_live_iterate = endless_iterate,
    .save_setup = endless_setup,
    .save_live_pending = endless_pending,
};

int refuse_inactivation(BlockChild *)
{
    return -EPERM;
}

const BlockChildRole refusing_role = {.inactivate = refuse_inactivation};

class OutgoingTest : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        zyva_mutex_lock_iothread();
        test_machine_set_running();
    }
    void TearDown() override
    {
        MigrationState *s = migration_get_current();
        s->state = MIGRATION_STATUS_NONE;
        zyva_mutex_unlock_iothread();
    }

    static void start(ZIOChannel *ioc)
    {
        MigrationState *s = migration_get_current();
        migrate_init(s);
        migration_channel_connect(s, ioc, nullptr, nullptr);
        object_unref(OBJECT(ioc));
    }

    static BlockNode *open_node(const char *name)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "recording");
        zdict_put_str(options, "node-name", name);
        return bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
    }

    static bool ended(int want)
    {
        MigrationState *s = migration_get_current();
        return s->state == want && !s->cleanup_bh && !s->to_dst_file;
    }
};

TEST_F(OutgoingTest, ACancelInTheRoundsLeavesTheGuestRunningWithoutAMessage)
{
    EndlessHandler handler;
    register_savevm_live(nullptr, "endless", 0, 1, &endless_ops, &handler);
    MigrationState *s = migration_get_current();
    // No rate limit to sleep out.
    s->parameters.max_bandwidth = uint64_t(1) << 40;
    {
        Drain drain;
        testing::internal::CaptureStderr();
        start(drain.channel());
        // Rounds that reached the peer: a few rounds may still sit in the
        // stream's buffer, and the reader may not have run yet.
        ASSERT_TRUE(pump_until([&] { return handler.iterations > 2 && drain.bytes.load() > 0; }));
        EXPECT_EQ(s->state, MIGRATION_STATUS_ACTIVE);
        migrate_fd_cancel(s);
        EXPECT_TRUE(pump_until([] { return ended(MIGRATION_STATUS_CANCELLED); }));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "");
        EXPECT_TRUE(runstate_is_running());
    }
    unregister_savevm(nullptr, "endless", &handler);
    s->parameters.max_bandwidth = DEFAULT_MIGRATE_MAX_BANDWIDTH;
}

TEST_F(OutgoingTest, PendingBytesEqualToTheThresholdKeepTheRoundsGoing)
{
    EndlessHandler handler;
    handler.at_threshold = true;
    register_savevm_live(nullptr, "endless", 0, 1, &endless_ops, &handler);
    MigrationState *s = migration_get_current();
    s->parameters.max_bandwidth = uint64_t(1) << 40;
    {
        Drain drain;
        start(drain.channel());
        // A window of 100 ms has been measured, and more rounds followed.
        ASSERT_TRUE(pump_until([&] { return handler.threshold_seen > 0; }));
        int seen = handler.iterations;
        ASSERT_TRUE(pump_until([&] { return handler.iterations > seen + 2; }));
        EXPECT_EQ(s->state, MIGRATION_STATUS_ACTIVE);
        EXPECT_EQ(s->threshold_size, handler.threshold_seen.load());
        migrate_fd_cancel(s);
        EXPECT_TRUE(pump_until([] { return ended(MIGRATION_STATUS_CANCELLED); }));
    }
    unregister_savevm(nullptr, "endless", &handler);
    s->parameters.max_bandwidth = DEFAULT_MIGRATE_MAX_BANDWIDTH;
}

TEST_F(OutgoingTest, AnInactivationFailingPartWayReactivatesBeforeTheGuestRuns)
{
    // disk0's node is inactivated first; disk1's has a second parent that
    // refuses.
    BlockNode *first = open_node("first");
    BlockBackend *disk = named_backend("disk0", first);
    bdrv_unref(first);
    // As a guest's disk device holds it.
    ASSERT_EQ(
        blk_set_perm(disk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort),
        0);
    // The link takes over the open's reference.
    BlockNode *second = open_node("second");
    BlockBackend *disk1 = named_backend("disk1", second);
    BlockChild *refuser = bdrv_root_attach_child(second, "refuser", &refusing_role, 0, BLK_PERM_ALL,
                                                 nullptr, &error_abort);

    {
        Drain drain;
        testing::internal::CaptureStderr();
        start(drain.channel());
        EXPECT_TRUE(pump_until([] { return ended(MIGRATION_STATUS_FAILED); }))
            << migration_get_current()->state;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("bdrv_inactivate_all() failed"), std::string::npos) << err;
    }
    EXPECT_TRUE(runstate_is_running());
    EXPECT_FALSE(bdrv_get_flags(first) & BDRV_O_INACTIVE);
    EXPECT_FALSE(migration_get_current()->block_inactive);
    // The restarted guest writes its disk.
    uint8_t buf[512] = {0x5a};
    EXPECT_EQ(blk_pwrite(disk, 0, buf, sizeof(buf), 0), int(sizeof(buf)));

    bdrv_root_unref_child(refuser);
    for (BlockBackend *blk : {disk, disk1}) {
        monitor_remove_blk(blk);
        blk_unref(blk);
    }
}

TEST_F(OutgoingTest, AStreamThatBreaksFailsTheMigrationAndTheGuestRunsAgain)
{
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    close(fd[1]);
    start(ZIO_CHANNEL(zio_channel_socket_new_fd(fd[0], &error_abort)));
    EXPECT_TRUE(pump_until([] { return ended(MIGRATION_STATUS_FAILED); }))
        << migration_get_current()->state;
    EXPECT_TRUE(runstate_is_running());
}

TEST_F(OutgoingTest, ABlockerRefusesMigrateAndStartsNothing)
{
    Error *reason = nullptr;
    error_set_generic(&reason, "a device holds host state");
    ASSERT_EQ(migrate_add_blocker(reason, &error_abort), 0);
    Error *err = nullptr;
    zmp_migrate("exec:true", false, false, false, false, false, false, &err);
    EXPECT_EQ(take_error(err), "a device holds host state");
    EXPECT_EQ(migration_get_current()->state, MIGRATION_STATUS_NONE);
    migrate_del_blocker(reason);
    error_free(reason);
}

TEST(ReturnPathSender, WithoutAReturnPathNothingIsSent)
{
    MigrationIncomingState *mis = migration_incoming_current();
    ASSERT_EQ(mis->to_src_file, nullptr);
    EXPECT_EQ(migrate_send_rp_pong(mis, 1), -EIO);
    EXPECT_EQ(migrate_send_rp_req_pages(mis, "pc.ram", 0, 4096), -EIO);
}

TEST(ReturnPathSender, MessagesAreTypeLengthAndBigEndianPayload)
{
    MigrationIncomingState *mis = migration_incoming_current();
    GByteArray *out = g_byte_array_new();
    mis->to_src_file = zyva_file_new_output_buffer(out);
    EXPECT_EQ(migrate_send_rp_shut(mis, 1), 0);
    EXPECT_EQ(migrate_send_rp_pong(mis, 0x01020304), 0);
    EXPECT_EQ(migrate_send_rp_req_pages(mis, nullptr, 0x1122334455667788, 0x1000), 0);
    EXPECT_EQ(migrate_send_rp_req_pages(mis, "ab", 0x2000, 0x10), 0);
    zyva_file_close(mis->to_src_file);
    mis->to_src_file = nullptr;
    const std::vector<uint8_t> want = {
        0, 1,  0, 4,  0,    0,    0,    1, // SHUT
        0, 2,  0, 4,  1,    2,    3,    4, // PONG
        0, 4,  0, 12, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0, 0,    0x10, 0,   0,   3,
        0, 15, 0, 0,  0,    0,    0,    0,    0x20, 0,    0,    0,    0, 0x10, 2,    'a', 'b',
    };
    EXPECT_EQ(std::vector<uint8_t>(out->data, out->data + out->len), want);
    g_byte_array_unref(out);
}

} // namespace
