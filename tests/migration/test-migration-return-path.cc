// The source's return path and its switch to postcopy in-process, against
// a scripted destination on a socket pair: the far end records the main
// stream and writes return-path messages once the RAM handler is set up.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

#include "block/block-backend.h"
#include "block/block-fixture.h"
#include "block/named-backend.h"
#include "command-output.h"
#include "exec/memory.h"
#include "exec/ram_addr.h"
#include "exec/ramblock.h"
#include "io/channel-socket.h"
#include "machine-run-state.h"
#include "main-loop-pump.h"
#include "migration-object-env.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/ram.h"
#include "migration/register.h"
#include "migration/savevm.h"
#include "migration/transport.h"
#include "migration/zyva-file.h"
#include "util/main-loop.h"
#include "util/timer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The tables below depend on this size: it is the "blocklen=10000" in the expected texts, and
// 0xf000 is the start of the block's last 4 KiB page. Change it and those rows change too.
constexpr uint64_t BLOCK_SIZE = 0x10000;
constexpr const char *BLOCK_NAME = "rp.ram";

// Appends the low bytes of v, most significant first, so put_be(out, 0x0102, 2) appends 01 02.
// Bits above the width asked for are dropped.
void put_be(Bytes &out, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; i--) {
        out.push_back(uint8_t(v >> (8 * i)));
    }
}

// A return-path message with the header's length taken from the payload
// unless given.
Bytes rp_msg(uint16_t type, const Bytes &payload, int len = -1)
{
    Bytes out;
    put_be(out, type, 2);
    // A negative len means count the payload. An explicit one lets the header promise more than
    // follows, as the "cut short" row does with 4 promised and 2 sent.
    put_be(out, len < 0 ? payload.size() : size_t(len), 2);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Bytes be32_payload(uint32_t v)
{
    Bytes p;
    put_be(p, v, 4);
    return p;
}

// The 12-byte form with no block name: it refers to the block named by the request before it, so
// sent first it has nothing to refer to.
Bytes req_pages(uint64_t start, uint32_t len)
{
    Bytes p;
    put_be(p, start, 8);
    put_be(p, len, 4);
    return rp_msg(MIG_RP_MSG_REQ_PAGES, p);
}

// name_len other than the id's length makes a message whose name byte
// lies.
Bytes req_pages_id(const std::string &id, uint64_t start, uint32_t len, int name_len = -1)
{
    Bytes p;
    put_be(p, start, 8);
    put_be(p, len, 4);
    // The name goes without a terminator, so its length byte is all that tells where it ends. For
    // "rp.ram" the payload is 8 + 4 + 1 + 6 = 19 bytes.
    p.push_back(uint8_t(name_len < 0 ? id.size() : size_t(name_len)));
    p.insert(p.end(), id.begin(), id.end());
    return rp_msg(MIG_RP_MSG_REQ_PAGES_ID, p);
}

Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The farewell of a destination that is content: a SHUT whose value is zero. A nonzero value is
// reported as the sibling's error.
const Bytes shut_ok = rp_msg(MIG_RP_MSG_SHUT, be32_payload(0));

// The destination: records the main stream and, once set_up holds (or at
// once without it), writes the script; with close_after it then ends its
// writing half, so a message cut short stays short.
class ScriptedDestination {
public:
    // Both threads start here. The flag behind set_up is polled from the writer thread, so it must
    // outlive this object, whose destructor joins that thread.
    ScriptedDestination(Bytes script, std::atomic<bool> *set_up, bool close_after = false)
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_), 0);
        writer_ = std::thread([this, script = std::move(script), set_up, close_after] {
            // The wait is bounded so that the join in the destructor returns even when the flag is
            // never raised; after the deadline the script is written anyway.
            const int64_t deadline = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + PUMP_WAIT_MS;
            while (set_up && !*set_up && zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) < deadline) {
                g_usleep(1000);
            }
            // A write may take only part of the script, so the position moves by what was
            // accepted. An interrupted write leaves it where it was and is tried again.
            for (size_t at = 0; at < script.size();) {
                ssize_t n = write(fd_[1], script.data() + at, script.size() - at);
                if (n <= 0 && errno != EINTR) {
                    break;
                }
                at += n > 0 ? size_t(n) : 0;
            }
            if (close_after) {
                // Only the writing direction is shut: the source reads end of file after the
                // script, while the reader thread goes on recording the main stream.
                shutdown(fd_[1], SHUT_WR);
            }
        });
        reader_ = std::thread([this] {
            uint8_t buf[65536];
            ssize_t n;
            while ((n = read(fd_[1], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
                std::lock_guard<std::mutex> lock(mutex_);
                // An interrupted read enters the loop with n at -1; clamping it to 0 appends
                // nothing instead of forming a range that runs backwards.
                stream_.insert(stream_.end(), buf, buf + std::max(n, ssize_t(0)));
            }
            // Set after the last append, so whoever sees it true finds the complete stream.
            ended_ = true;
        });
    }
    ~ScriptedDestination()
    {
        // The shutdown wakes a reader blocked in read(). The descriptor is closed only after both
        // joins, since its number could otherwise be reused while a thread still works on it.
        shutdown(fd_[1], SHUT_RDWR);
        writer_.join();
        reader_.join();
        close(fd_[1]);
    }
    ScriptedDestination(const ScriptedDestination &) = delete;
    ScriptedDestination &operator=(const ScriptedDestination &) = delete;

    // The near end, for the migration (which takes it over).
    ZIOChannel *channel() { return ZIO_CHANNEL(zio_channel_socket_new_fd(fd_[0], &error_abort)); }

    // Returns a copy taken under the lock: the reader thread may be appending, so this is a
    // snapshot that can end in the middle of a record.
    Bytes stream()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stream_;
    }
    // All of it, once the migration closed its end (bounded).
    Bytes whole_stream()
    {
        const int64_t deadline = zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) + PUMP_WAIT_MS;
        while (!ended_ && zyva_clock_get_ms(ZYVA_CLOCK_REALTIME) < deadline) {
            g_usleep(1000);
        }
        EXPECT_TRUE(ended_) << "the stream did not end";
        return stream();
    }

private:
    int fd_[2] = {-1, -1};
    // Both threads are started in the constructor's body, when the members declared after them
    // already exist, and are joined before any member is destroyed.
    std::thread writer_;
    std::thread reader_;
    std::mutex mutex_;
    Bytes stream_;
    // Atomic because whole_stream() polls it without taking mutex_.
    std::atomic<bool> ended_{false};
};

// A live handler set up after "ram": its setup says the RAM handler is
// ready for page requests.  Optionally it keeps bytes pending and fails
// its final send.
struct Marker {
    // Raised by the setup handler and polled by the destination's writer thread and the tests. It
    // stays true afterwards, so a test running several migrations must clear it before each.
    std::atomic<bool> set_up{false};
    bool endless = false;
    bool fail_complete = false;
};

int marker_setup(ZYVAFile *f, void *opaque)
{
    zyva_file_put_be32(f, 0);
    static_cast<Marker *>(opaque)->set_up = true;
    return 0;
}

int marker_iterate(ZYVAFile *f, void *)
{
    zyva_file_put_be32(f, 0);
    return 1;
}

int marker_complete(ZYVAFile *f, void *opaque)
{
    zyva_file_put_be32(f, 0);
    // The four bytes go out either way; the failure is reported through the return value alone,
    // which the "stream error" row expects to see as an errored stream.
    return static_cast<Marker *>(opaque)->fail_complete ? -EIO : 0;
}

void marker_pending(ZYVAFile *, void *opaque, uint64_t, uint64_t *, uint64_t *compatible,
                    uint64_t *)
{
    // Adds 1 MiB to the running count at each query, leaving in place what is already there.
    // Iterating never lowers it, so this handler always has something left to send.
    if (static_cast<Marker *>(opaque)->endless) {
        *compatible += 1 << 20;
    }
}

const SaveVMHandlers marker_ops = {
    .save_live_complete_precopy = marker_complete,
    .save_live_iterate = marker_iterate,
    .save_setup = marker_setup,
    .save_live_pending = marker_pending,
};

// pump_until, the big lock released between passes: the migration thread
// takes it at each pending query.
template <typename Pred> bool pump_released(Pred pred)
{
    // The caller must hold the big lock. It is dropped for a millisecond so the migration thread
    // can get in, and taken again before pred runs, so pred may read migration state. Polling with
    // the lock held throughout would starve the thread being waited for.
    return pump_until([&] {
        zyva_mutex_unlock_iothread();
        g_usleep(1000);
        zyva_mutex_lock_iothread();
        return pred();
    });
}

// Where needle first occurs in hay at or after from; npos when absent.
size_t find(const Bytes &hay, const Bytes &needle, size_t from = 0)
{
    // A start beyond the end is clamped to hay.size(), which gives npos instead of an iterator
    // outside the vector.
    auto it = std::search(hay.begin() + long(std::min(from, hay.size())), hay.end(), needle.begin(),
                          needle.end());
    return it == hay.end() ? std::string::npos : size_t(it - hay.begin());
}

// The record as it stands in the main stream: a marker byte, the command and the data's length in
// two bytes each, then the data. A ping with its four-byte value is thus 1 + 2 + 2 + 4 = 9 bytes.
Bytes command(MigCommand cmd, const Bytes &data)
{
    Bytes out{VM_RECORD_COMMAND};
    put_be(out, cmd, 2);
    put_be(out, data.size(), 2);
    return out + data;
}

// Gives each test a running machine, one RAM block and the marker handler. The big lock is held
// from SetUp to TearDown, so test bodies run under it and must wait through pump_released().
class ReturnPathTest : public BlockTest {
protected:
    static void SetUpTestSuite()
    {
        BlockTest::SetUpTestSuite();
        // The static makes the registration happen once per process, even if the suite is set up
        // again. It comes before any SetUp, which puts "ram" ahead of the marker in the order of
        // handlers.
        static bool registered = (ram_migration_init(), true);
        (void)registered;
    }

    void SetUp() override
    {
        BlockTest::SetUp();
        zyva_mutex_lock_iothread();
        test_machine_set_running();
        MigrationState *s = migration_get_current();
        // The migration state is one object shared by all tests, so each starts with every
        // capability off and turns on just those it needs.
        for (bool &on : s->enabled_capabilities) {
            on = false;
        }
        // No rate limit to sleep out.
        s->parameters.max_bandwidth = uint64_t(1) << 40;
        memory_region_init(&mr_, nullptr, BLOCK_NAME, BLOCK_SIZE);
        rb_ = ram_block_alloc_fixed(BLOCK_SIZE, false, &mr_, &error_abort);
        // This id is what a REQ_PAGES_ID message must carry to find the block.
        ram_block_set_idstr(rb_, BLOCK_NAME, nullptr);
        register_savevm_live(nullptr, "marker", 0, 1, &marker_ops, &marker_);
    }
    void TearDown() override
    {
        // Undone in the reverse order of SetUp: the handler first, then the block, then the region
        // it was allocated for. The lock is released last, after the shared state is reset.
        unregister_savevm(nullptr, "marker", &marker_);
        ram_block_free(rb_);
        object_unparent(OBJECT(&mr_));
        MigrationState *s = migration_get_current();
        for (bool &on : s->enabled_capabilities) {
            on = false;
        }
        s->parameters.max_bandwidth = DEFAULT_MIGRATE_MAX_BANDWIDTH;
        s->state = MIGRATION_STATUS_NONE;
        test_machine_set_running();
        zyva_mutex_unlock_iothread();
    }

    static void start(ZIOChannel *ioc, bool start_postcopy = false)
    {
        MigrationState *s = migration_get_current();
        migrate_init(s);
        // Must follow migrate_init(), which clears the flag, and precede the connect, which sets
        // the migration going.
        s->start_postcopy = start_postcopy;
        migration_channel_connect(s, ioc, nullptr, nullptr);
        // Gives up the test's own reference, so that the socket can close when the migration is
        // done with it; whole_stream() waits for that close.
        object_unref(OBJECT(ioc));
    }

    static bool ended()
    {
        MigrationState *s = migration_get_current();
        // An idle status alone comes too early: the clean-up bottom half may still be scheduled
        // and the two files open. Waiting for all of them keeps one migration's end out of the
        // next one's start.
        return migration_is_idle() && !s->cleanup_bh && !s->to_dst_file && !s->rp_from_dst_file;
    }

    // A guest's disk on a file image, holding its write lock.
    BlockBackend *open_disk()
    {
        // mkstemp() replaces the X's in image_ with the name it chose, so the array must hold the
        // template again before another call.
        int fd = mkstemp(image_);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "file");
        zdict_put_str(options, "filename", image_);
        zdict_put_str(options, "node-name", "disk");
        node_ = bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &error_abort);
        BlockBackend *disk = named_backend("disk0", node_);
        // The backend keeps the node alive from here on. node_ is only a borrowed pointer, valid
        // until close_disk().
        bdrv_unref(node_);
        EXPECT_EQ(blk_set_perm(disk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL,
                               &error_abort),
                  0);
        return disk;
    }
    void close_disk(BlockBackend *disk)
    {
        monitor_remove_blk(disk);
        blk_unref(disk);
        unlink(image_);
    }
    // What another process's write lock on the image meets.
    std::string lock_probe()
    {
        std::string out =
            command_output(std::string("python3 ") + OFD_LOCK_SCRIPT + " probe '" + image_ + "'");
        // Without its trailing newline the answer can be compared directly with "free" or "write".
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

    // A writable array and not a literal, because mkstemp() edits it in place.
    char image_[32] = "/tmp/zyva-rp-disk-XXXXXX";
    BlockNode *node_ = nullptr;

    MemoryRegion mr_{};
    RAMBlock *rb_ = nullptr;
    Marker marker_;
};

struct RpCase {
    const char *name;
    Bytes script;
    // Within the migration's messages; null: it completes with none.
    const char *error;
    // The destination stops writing after the script.
    bool close_after = false;
};

// Runs a whole migration for each row. Nothing is left pending by the marker, so precopy can
// finish by itself, and it is the complaint from the return path that has to turn the outcome into
// a failure.
TEST_F(ReturnPathTest, EachBadMessageFailsTheCompletionWithItsText)
{
    const std::string id = BLOCK_NAME;
    // The name-byte rows claim 7 and 2 bytes for a six-byte name: 13 + 7 = 20 and 13 + 2 = 15
    // against the 19 sent. Of the overruns, 0xf000 + 0x2000 passes the end by one page, while
    // 0xfffffffffffff000 + 0x2000 wraps round to 0x1000, which a plain comparison of the sum would
    // accept. The "misaligned length" row names no block, yet expects the alignment text, so
    // alignment has to be checked before the block is looked up.
    const RpCase cases[] = {
        {"type 0", rp_msg(0, {}), "RP: Received invalid message 0x0000 length 0x0000"},
        {"type 5", rp_msg(5, be32_payload(0)), "RP: Received invalid message 0x0005 length 0x0004"},
        {"shut of 3", rp_msg(MIG_RP_MSG_SHUT, {0, 0, 0}),
         "RP: Received 'SHUT' message (0x0001) withincorrect length 3 expecting 4"},
        {"req pages of 600", rp_msg(MIG_RP_MSG_REQ_PAGES, Bytes(600)),
         "RP: Received 'REQ_PAGES' message (0x0004) withincorrect length 600 expecting 12"},
        {"req pages id of 600", rp_msg(MIG_RP_MSG_REQ_PAGES_ID, Bytes(600)),
         "RP: Received 'REQ_PAGES_ID' message (0x0003) withincorrect length 600 expecting "
         "18446744073709551615"},
        {"name byte too big", req_pages_id(id, 0, 4096, 7),
         "RP: Req_Page_id with length 19 expecting 20"},
        {"name byte too small", req_pages_id(id, 0, 4096, 2),
         "RP: Req_Page_id with length 19 expecting 15"},
        {"no name byte", rp_msg(MIG_RP_MSG_REQ_PAGES_ID, Bytes(12)),
         "RP: Req_Page_id with length 12 expecting 13"},
        {"cut short", rp_msg(MIG_RP_MSG_PONG, {0, 0}, 4),
         "RP: Failed reading data for message 0x0002 read 2 expected 4", true},
        {"sibling error", rp_msg(MIG_RP_MSG_SHUT, be32_payload(5)),
         "RP: Sibling indicated error 5"},
        {"unknown block", req_pages_id("nosuch", 0, 4096),
         "ram_save_queue_pages no block 'nosuch'"},
        {"no previous block", req_pages(0, 4096), "ram_save_queue_pages no previous block"},
        {"past the end", req_pages_id(id, 0xf000, 0x2000),
         "ram_save_queue_pages request overrun start=f000 len=2000 blocklen=10000"},
        {"unnamed past the end", req_pages_id(id, 0, 4096) + req_pages(0x10000, 0x1000),
         "ram_save_queue_pages request overrun start=10000 len=1000 blocklen=10000"},
        {"start near 2^64", req_pages_id(id, 0xfffffffffffff000, 0x2000),
         "ram_save_queue_pages request overrun start=fffffffffffff000 len=2000 blocklen=10000"},
        {"misaligned start", req_pages_id(id, 0x800, 0x1000),
         "migrate_handle_rp_req_pages: Misaligned page request, start: 800 len: 4096"},
        {"misaligned length", req_pages(0, 0x10),
         "migrate_handle_rp_req_pages: Misaligned page request, start: 0 len: 16"},
    };
    MigrationState *s = migration_get_current();
    s->enabled_capabilities[MIGRATION_CAPABILITY_RETURN_PATH] = true;
    for (const RpCase &c : cases) {
        // Left true by the previous row, the flag would let the script out before this migration's
        // RAM handler is set up.
        marker_.set_up = false;
        {
            ScriptedDestination dst(c.script, &marker_.set_up, c.close_after);
            // Capturing starts before the migration and stops after ended() holds, so that
            // messages printed by its threads in between are all caught.
            testing::internal::CaptureStderr();
            start(dst.channel());
            EXPECT_TRUE(pump_released(ended)) << c.name;
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(s->state, MIGRATION_STATUS_FAILED) << c.name;
            EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
            EXPECT_TRUE(s->rp_error) << c.name;
            // The images came back and the guest runs again.
            EXPECT_FALSE(s->block_inactive) << c.name;
            EXPECT_TRUE(runstate_is_running()) << c.name;
        }
        // Each row starts from a running guest, even if the checks on the previous one failed.
        test_machine_set_running();
    }
}

TEST_F(ReturnPathTest, PongsRequestsAndAShutOfZeroComplete)
{
    const std::string id = BLOCK_NAME;
    const RpCase cases[] = {
        {"shut 0", shut_ok, nullptr},
        {"pong", rp_msg(MIG_RP_MSG_PONG, be32_payload(1)) + shut_ok, nullptr},
        // The last page, then the same block without its name.
        {"requests", req_pages_id(id, 0xf000, 0x1000) + req_pages(0, 0x2000) + shut_ok, nullptr},
    };
    MigrationState *s = migration_get_current();
    s->enabled_capabilities[MIGRATION_CAPABILITY_RETURN_PATH] = true;
    for (const RpCase &c : cases) {
        marker_.set_up = false;
        // The counter is global and other migrations may have raised it, so only the difference is
        // compared.
        const int64_t requests = ram_counters.postcopy_requests;
        {
            ScriptedDestination dst(c.script, &marker_.set_up);
            testing::internal::CaptureStderr();
            start(dst.channel());
            EXPECT_TRUE(pump_released(ended)) << c.name;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
            EXPECT_EQ(s->state, MIGRATION_STATUS_COMPLETED) << c.name;
            EXPECT_FALSE(s->rp_error) << c.name;
            // Opened, then pinged.
            const Bytes stream = dst.whole_stream();
            // The ping is then searched for from this position, so one found earlier in the stream
            // would not count.
            size_t open = find(stream, command(MIG_CMD_OPEN_RETURN_PATH, {}));
            ASSERT_NE(open, std::string::npos) << c.name;
            EXPECT_NE(find(stream, command(MIG_CMD_PING, be32_payload(1)), open), std::string::npos)
                << c.name;
        }
        // Only the "requests" row asks for pages. Its first request ends exactly at the block's
        // end, 0xf000 + 0x1000 = 0x10000, and is accepted; with the unnamed one that makes 2.
        EXPECT_EQ(ram_counters.postcopy_requests - requests,
                  std::string(c.name) == "requests" ? 2 : 0);
        // The next row needs a running guest, whatever state the completed migration left behind.
        test_machine_set_running();
    }
}

// A destination that never answers: cancel ends the return path's read
// and the clean-up joins its thread.
TEST_F(ReturnPathTest, ACancelEndsASilentReturnPath)
{
    MigrationState *s = migration_get_current();
    s->enabled_capabilities[MIGRATION_CAPABILITY_RETURN_PATH] = true;
    // Keeps data pending so that the migration does not run out of work before the cancel arrives.
    marker_.endless = true;
    {
        // An empty script without close_after: the writer thread finishes at once but leaves the
        // socket open, so the source's read gets neither data nor an end of file.
        ScriptedDestination dst({}, nullptr);
        start(dst.channel());
        // The cancel is sent only once setup has gone through, so it meets a migration under way
        // and not one still connecting.
        ASSERT_TRUE(pump_released([&] { return marker_.set_up.load(); }));
        migrate_fd_cancel(s);
        EXPECT_TRUE(pump_released(ended));
        EXPECT_EQ(s->state, MIGRATION_STATUS_CANCELLED);
        EXPECT_FALSE(s->rp_thread_running);
    }
}

TEST_F(ReturnPathTest, PostcopySendsThePackageBetweenPingsAndCompletesAtTheShut)
{
    BlockBackend *disk = open_disk();
    MigrationState *s = migration_get_current();
    // The return-path capability stays off, yet the stream is expected to open a return path:
    // postcopy brings its own.
    s->enabled_capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = true;
    const Bytes ping4 = command(MIG_CMD_PING, be32_payload(4));
    // Takes the place of the marker's flag as the writer's signal. Declared outside the inner
    // block so that it outlives the writer thread.
    std::atomic<bool> switched{false};
    {
        ScriptedDestination dst(req_pages_id(BLOCK_NAME, 0, 0x1000) + shut_ok, &switched);
        // Straight into postcopy: no RAM page went in precopy.
        start(dst.channel(), true);
        // Ping 4 is the last record expected of the switch. Holding the script back until it shows
        // up means the page request and the SHUT reach a source that has already switched.
        EXPECT_TRUE(pump_released([&] { return find(dst.stream(), ping4) != std::string::npos; }));
        switched = true;
        EXPECT_TRUE(pump_released(ended));
        EXPECT_EQ(s->state, MIGRATION_STATUS_COMPLETED);
        EXPECT_FALSE(s->rp_error);
        EXPECT_TRUE(s->postcopy_after_devices);
        EXPECT_GE(s->downtime, 0);

        const Bytes stream = dst.whole_stream();
        // Sixteen bytes: the summary of the RAM blocks' page sizes, then the target's page size.
        Bytes advice;
        put_be(advice, ram_pagesize_summary(), 8);
        put_be(advice, RAM_PAGE_SIZE, 8);
        // Version 0, the id of rp.ram, its terminator, then (start, length).
        Bytes discard = {0, 6, 'r', 'p', '.', 'r', 'a', 'm', 0};
        // The range is the whole block, 0 to 0x10000, because nothing was sent in precopy. With
        // the nine bytes above, the data comes to 25 bytes.
        put_be(discard, 0, 8);
        put_be(discard, BLOCK_SIZE, 8);
        // The package record is matched by its header alone, command and a data length of 4, as
        // the four bytes that follow depend on how much device state was gathered.
        const Bytes in_order[] = {
            command(MIG_CMD_OPEN_RETURN_PATH, {}),
            command(MIG_CMD_PING, be32_payload(1)),
            command(MIG_CMD_POSTCOPY_ADVISE, advice),
            command(MIG_CMD_POSTCOPY_RAM_DISCARD, discard),
            command(MIG_CMD_PING, be32_payload(2)),
            {VM_RECORD_COMMAND, 0, MIG_CMD_PACKAGED, 0, 4},
            command(MIG_CMD_POSTCOPY_LISTEN, {}),
            command(MIG_CMD_PING, be32_payload(3)),
            command(MIG_CMD_POSTCOPY_RUN, {}),
            ping4,
        };
        size_t at = 0;
        for (size_t i = 0; i < std::size(in_order); i++) {
            size_t next = find(stream, in_order[i], at);
            ASSERT_NE(next, std::string::npos) << "record " << i;
            // Moving past each match enforces the order of the records without requiring them to
            // be adjacent; RAM and device data may lie between them.
            at = next + in_order[i].size();
        }
    }
    EXPECT_EQ(runstate_get(), RUN_STATE_POSTMIGRATE);
    // The destination may take the image over.
    EXPECT_TRUE(bdrv_get_flags(node_) & BDRV_O_INACTIVE);
    EXPECT_EQ(lock_probe(), "free");
    close_disk(disk);
}

// Failures after the images were given up and before the package went:
// the images come back.
TEST_F(ReturnPathTest, AFailureBeforeThePackageReactivatesTheImages)
{
    struct Case {
        const char *name;
        // The last handler's final send fails (a stream error), else a RAM
        // block appears in precopy and has no bitmaps.
        bool fail_complete;
        const char *error;
    } cases[] = {
        {"stream error", true, "postcopy_start: Migration stream errored (pre package)\n"},
        {"block added", false,
         "migration ram resized during precopy phase\npostcopy send discard bitmap failed\n"},
    };
    MigrationState *s = migration_get_current();
    s->enabled_capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = true;
    // Holds the second row in precopy until the late block has been added.
    marker_.endless = true;
    for (const Case &c : cases) {
        BlockBackend *disk = open_disk();
        // Establishes that the lock is held beforehand, so that finding it again after the failure
        // means something.
        ASSERT_EQ(lock_probe(), "write") << c.name;
        marker_.set_up = false;
        marker_.fail_complete = c.fail_complete;
        MemoryRegion late_mr{};
        RAMBlock *late = nullptr;
        {
            ScriptedDestination dst({}, nullptr);
            testing::internal::CaptureStderr();
            // The "stream error" row asks for postcopy from the outset. The other begins in
            // precopy, since its block must turn up after setup.
            start(dst.channel(), c.fail_complete);
            if (!c.fail_complete) {
                // Once setup is over the bitmaps exist for the blocks known at that time, so a
                // block added now has none. pump_released() returns with the lock held, which
                // covers the steps below.
                ASSERT_TRUE(pump_released([&] { return marker_.set_up.load(); })) << c.name;
                memory_region_init(&late_mr, nullptr, "late", BLOCK_SIZE);
                late = ram_block_alloc_fixed(BLOCK_SIZE, false, &late_mr, &error_abort);
                ram_block_set_idstr(late, "late", nullptr);
                // Comes last: asked for earlier, the switch could happen before the block exists,
                // and then nothing would fail.
                s->start_postcopy = true;
            }
            EXPECT_TRUE(pump_released(ended)) << c.name;
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(s->state, MIGRATION_STATUS_FAILED) << c.name;
            EXPECT_NE(err.find(c.error), std::string::npos) << c.name << ": " << err;
            EXPECT_NE(err.find("migration_iteration_run: postcopy failed to start"),
                      std::string::npos)
                << c.name << ": " << err;
            // Matches just the start of the record, without a length, so a package of any kind
            // would be found. The search needs the whole stream, or it could miss one still in
            // transit.
            EXPECT_EQ(find(dst.whole_stream(), {VM_RECORD_COMMAND, 0, MIG_CMD_PACKAGED}),
                      std::string::npos)
                << c.name;
        }
        // Set only in the row that adds a block. It is freed after the migration has ended, as the
        // RAM handler may walk the blocks until then.
        if (late) {
            ram_block_free(late);
            object_unparent(OBJECT(&late_mr));
        }
        EXPECT_FALSE(bdrv_get_flags(node_) & BDRV_O_INACTIVE) << c.name;
        EXPECT_EQ(lock_probe(), "write") << c.name;
        // Writable again once the guest runs.
        test_machine_set_running();
        uint8_t buf[512] = {0x5a};
        EXPECT_EQ(blk_pwrite(disk, 0, buf, sizeof(buf), 0), int(sizeof(buf))) << c.name;
        close_disk(disk);
        // Puts the template back for the next row's open_disk(); mkstemp() refuses a name that
        // does not end in six X's.
        strcpy(image_, "/tmp/zyva-rp-disk-XXXXXX");
    }
}

// With the pause before switch-over asked for, a stop that fails comes
// before the pause: the migration still fails, rather than staying active
// and trying the switch again at every round.
TEST_F(ReturnPathTest, AStopThatFailsBeforeThePauseFailsTheMigration)
{
    BlockNode *node = recording_open("unflushable");
    BlockBackend *disk = named_backend("disk0", node);
    // The backend now holds the node, which is why node can still be used until the blk_unref() at
    // the end.
    bdrv_unref(node);
    ASSERT_EQ(
        blk_set_perm(disk, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, BLK_PERM_ALL, &error_abort),
        0);
    // Unflushed data: the stop's flush reaches the driver.
    uint8_t buf[512] = {0x5a};
    ASSERT_EQ(blk_pwrite(disk, 0, buf, sizeof(buf), 0), int(sizeof(buf)));
    // Both flush steps are made to fail, so the stop reports an error whichever of them it reaches
    // first.
    recording_state(node)->inject[REC_FLUSH_DISK] = -EIO;
    recording_state(node)->inject[REC_FLUSH_OS] = -EIO;
    MigrationState *s = migration_get_current();
    s->enabled_capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = true;
    s->enabled_capabilities[MIGRATION_CAPABILITY_PAUSE_BEFORE_SWITCHOVER] = true;
    marker_.endless = true;
    {
        ScriptedDestination dst({}, nullptr);
        testing::internal::CaptureStderr();
        start(dst.channel(), true);
        // The wait is bounded, so a migration that kept retrying the switch would show up here as
        // a failed check and not as a hang.
        EXPECT_TRUE(pump_released(ended));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s->state, MIGRATION_STATUS_FAILED);
        EXPECT_NE(err.find("migration_iteration_run: postcopy failed to start"), std::string::npos)
            << err;
    }
    // Cleared before the backend goes, so that a flush on closing succeeds.
    recording_state(node)->inject[REC_FLUSH_DISK] = 0;
    recording_state(node)->inject[REC_FLUSH_OS] = 0;
    monitor_remove_blk(disk);
    blk_unref(disk);
}

} // namespace
