// The null drivers, and nodes moved to an I/O thread's context.
#include "util/osdep.h"

#include <fcntl.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "block-fixture.h"
#include "sysemu/iothread.h"
#include "util/module.h"
#include "util/timer.h"

namespace {

// The object types (the I/O thread's among them) register once a process.
void register_types()
{
    // The comma operator runs the module call and yields true, so a function-local static can hold
    // the result and later calls skip it. Both I/O thread tests call this first, so either can run
    // alone or in any order.
    static bool types = (module_call_init(MODULE_INIT_ZOM), true);
    (void)types;
}

class NullTest : public BlockTest {
protected:
    // Parses the JSON into options and opens the node with error_abort, so a refused open ends the
    // process instead of failing an expectation. Options that are meant to be refused go through
    // open_error instead.
    static BlockNode *open_null(const char *json, int flags = BDRV_O_RDWR)
    {
        return bdrv_open(nullptr, nullptr, opts(json), flags, &error_abort);
    }
};

TEST_F(NullTest, ReadsLeaveTheBufferOrClearItAndStatusSaysWhich)
{
    for (const char *drv : {"null-co", "null-aio"}) {
        // The closing brace is left off so that the two opens below can end the same object
        // differently, one of them after adding read-zeroes.
        std::string base = std::string("{\"driver\": \"") + drv + "\"";
        BlockNode *plain = open_null((base + "}").c_str());
        BlockNode *zeroes = open_null((base + ", \"read-zeroes\": true}").c_str());
        // No size was given, so the length is the driver's default of 1 << 30, or 1073741824
        // bytes.
        EXPECT_EQ(bdrv_getlength(plain), int64_t(1) << 30) << drv;
        EXPECT_EQ(plain->exact_filename, std::string(drv) + "://");
        BlockChild *cp = link(plain);
        BlockChild *cz = link(zeroes);
        // The 0xcc fill is a marker. The plain node's read reports 4096 bytes yet must leave every
        // marker in place, and the second read into the same buffer must then replace all of them
        // with zeroes.
        std::vector<uint8_t> buf(4096, 0xcc);
        EXPECT_EQ(bdrv_pread(cp, 0, buf.data(), 4096), 4096);
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0xcc), 4096) << drv;
        EXPECT_EQ(bdrv_pread(cz, 0, buf.data(), 4096), 4096);
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), 4096) << drv;
        EXPECT_EQ(bdrv_pwrite(cp, 0, buf.data(), 4096), 4096);
        EXPECT_EQ(bdrv_flush(plain), 0);

        int64_t pnum, map;
        BlockNode *file;
        // Without read-zeroes the status promises nothing about content: it has a valid offset but
        // neither the zero nor the allocated flag. The mapping is the identity, so the query at
        // 4096 maps to 4096 in the node itself.
        EXPECT_EQ(bdrv_block_status(plain, 4096, 8192, &pnum, &map, &file),
                  BDRV_BLOCK_OFFSET_VALID);
        EXPECT_EQ(file, plain);
        EXPECT_EQ(map, 4096);
        EXPECT_EQ(bdrv_is_allocated(plain, 0, 4096, &pnum), 0);
        EXPECT_EQ(bdrv_block_status(zeroes, 0, 4096, &pnum, &map, &file),
                  BDRV_BLOCK_OFFSET_VALID | BDRV_BLOCK_READS_ZERO | BDRV_BLOCK_ALLOCATED_HERE);
        // The allocated flag is what differs here: the same query gives 0 on the plain node and 1
        // on this one.
        EXPECT_EQ(bdrv_is_allocated(zeroes, 0, 4096, &pnum), 1);
        // The linked nodes get no bdrv_unref of their own; unlinking the child is the whole
        // cleanup. The next test links nothing and so has to drop its node itself.
        unlink_child(cp);
        unlink_child(cz);
    }
}

TEST_F(NullTest, StatusAtTheEndAndForNothing)
{
    BlockNode *bs = open_null("{\"driver\": \"null-co\", \"size\": 8192}");
    // Starting from -1 shows that the call itself stores the zero expected below.
    int64_t pnum = -1;
    // Offset 8192 is exactly the size, so no byte is left to describe: the end-of-file flag comes
    // back with a count of 0.
    EXPECT_EQ(bdrv_block_status(bs, 8192, 512, &pnum, nullptr, nullptr), BDRV_BLOCK_AT_EOF);
    EXPECT_EQ(pnum, 0);
    // An empty request inside the node also gives a count of 0, but without the end-of-file flag.
    EXPECT_EQ(bdrv_block_status(bs, 0, 0, &pnum, nullptr, nullptr), 0);
    EXPECT_EQ(pnum, 0);
    bdrv_unref(bs);
}

TEST_F(NullTest, LatencyDelaysEveryRequest)
{
    for (const char *json : {"{\"driver\": \"null-co\", \"latency-ns\": 2000000}",
                             "{\"driver\": \"null-aio\", \"latency-ns\": 2000000}"}) {
        BlockNode *bs = open_null(json);
        BlockChild *c = link(bs);
        uint8_t buf[512];
        // The clock is read right before the request, so opening and linking don't count towards
        // the 2000000 ns (2 ms). Just the lower bound is checked, because a busy machine may take
        // longer.
        int64_t start = zyva_clock_get_ns(ZYVA_CLOCK_REALTIME);
        EXPECT_EQ(bdrv_pread(c, 0, buf, 512), 512);
        EXPECT_GE(zyva_clock_get_ns(ZYVA_CLOCK_REALTIME) - start, 2000000) << json;
        unlink_child(c);
    }
    // 9223372036854775808 is 2^63, one more than the largest int64_t, and the open has to refuse
    // it.
    EXPECT_EQ(open_error(nullptr, opts("{\"driver\": \"null-co\", "
                                       "\"latency-ns\": 9223372036854775808}")),
              "latency-ns is invalid");
}

TEST_F(NullTest, ANodeMovedToAnIoThreadServesItsRequestsThere)
{
    register_types();
    IOThread *iothread = iothread_create("null-io", &error_abort);
    AioContext *ctx = iothread_get_aio_context(iothread);
    // mkstemp replaces the X characters in place, so this must be a writable array. The descriptor
    // serves just to size the file to 1 << 20 bytes, enough for the request at 8192; the nodes
    // open the file again by path.
    char path[] = "/tmp/zyva-iothread-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);

    for (const char *aio : {"threads", "native"}) {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "raw");
        zdict_put_str(options, "file.driver", "file");
        zdict_put_str(options, "file.filename", path);
        zdict_put_str(options, "file.aio", aio);
        Error *err = nullptr;
        BlockNode *bs = bdrv_open(nullptr, nullptr, options, BDRV_O_RDWR, &err);
        // The requested AIO mode may be unavailable where the test runs. That failure is accepted
        // with exactly this message, and the loop goes on to the next mode.
        if (!bs) {
            EXPECT_EQ(take_error(err), "Could not initialize AIO");
            continue;
        }
        BlockChild *c = link(bs);
        // The move is made with the node's present context held, here the main one. On the way
        // back the same rule means holding ctx.
        aio_context_acquire(zyva_get_aio_context());
        bdrv_set_aio_context(bs, ctx);
        aio_context_release(zyva_get_aio_context());
        // The move was asked of the raw node, but its file child has to follow, or the two would
        // run in different contexts.
        EXPECT_EQ(bdrv_get_aio_context(bs->file->bs), ctx);

        // From here the node belongs to ctx, so this thread holds that context while it issues
        // requests and until the node has moved back.
        aio_context_acquire(ctx);
        uint8_t out[4096], in[4096];
        memset(out, 0x3c, sizeof(out));
        EXPECT_EQ(bdrv_pwrite(c, 8192, out, 4096), 4096) << aio;
        EXPECT_EQ(bdrv_pread(c, 8192, in, 4096), 4096) << aio;
        EXPECT_EQ(memcmp(in, out, 4096), 0) << aio;
        // The node returns to the main context before it is unlinked, so nothing of it is left in
        // the I/O thread when that is destroyed after the loop.
        bdrv_set_aio_context(bs, zyva_get_aio_context());
        aio_context_release(ctx);
        unlink_child(c);
    }
    unlink(path);
    iothread_destroy(iothread);
}

// Whether a thread other than the caller can take the context now.
bool free_elsewhere(AioContext *ctx)
{
    // The attempt needs a thread of its own because the lock is recursive: a caller that already
    // holds it could take it again and learn nothing. Joining before the return makes the plain
    // bool safe to read.
    bool took = false;
    std::thread other([&] {
        if (zyva_rec_mutex_trylock(&ctx->lock) == 0) {
            took = true;
            zyva_rec_mutex_unlock(&ctx->lock);
        }
    });
    other.join();
    return took;
}

// What the contexts looked like from another thread while the node was
// attached to its new one.
struct AttachSeen {
    // The defaults are the opposite of what the test expects, so a callback that didn't run can't
    // pass for a good result.
    AioContext *from = nullptr;
    bool from_free = false;
    bool to_free = true;
    int calls = 0;
};

void seen_attached(AioContext *to, void *opaque)
{
    auto *seen = static_cast<AttachSeen *>(opaque);
    // This runs inside the move, while the caller's thread is in the middle of changing contexts,
    // so the two probes catch which locks that thread holds at that moment.
    seen->from_free = free_elsewhere(seen->from);
    seen->to_free = free_elsewhere(to);
    seen->calls++;
}

// The notifier is registered and removed as an attach and detach pair, so a detach function is
// needed even with nothing to record.
void seen_detach(void *) {}

// Opposite moves must not take two contexts in opposite orders: during the
// attach only the new context is held, and the caller gets back the one it
// held, whichever side of the move that is.
TEST_F(NullTest, AMoveHoldsOneContextAtATimeAndGivesTheCallersBack)
{
    register_types();
    IOThread *iothread = iothread_create("move-io", &error_abort);
    AioContext *io = iothread_get_aio_context(iothread);
    AioContext *main_ctx = zyva_get_aio_context();
    BlockNode *bs = open_null("{\"driver\": \"null-co\", \"read-zeroes\": true}");
    BlockChild *c = link(bs);
    AttachSeen seen;
    // The notifier keeps the address of seen, so the loop resets that object in place, and the
    // removal at the end passes the same functions and pointer.
    bdrv_add_aio_context_notifier(bs, seen_attached, seen_detach, &seen);

    struct Case {
        const char *what;
        bool join; // the caller holds the destination, not the node's context
        bool to_io;
    };
    // The order matters, since each case starts where the one before left the node: main, I/O
    // thread, main, I/O thread, main. The node therefore ends in the main context before the I/O
    // thread is destroyed.
    constexpr Case cases[] = {
        {"set, main loop to I/O thread", false, true},
        {"set, I/O thread to main loop", false, false},
        {"join, main loop to I/O thread", true, true},
        {"join, I/O thread to main loop", true, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        AioContext *from = k.to_io ? main_ctx : io;
        AioContext *to = k.to_io ? io : main_ctx;
        ASSERT_EQ(bdrv_get_aio_context(bs), from);
        // bdrv_set_aio_context is called with the old context held and bdrv_join_aio_context with
        // the new one. For the join from main loop to I/O thread, held is io.
        AioContext *held = k.join ? to : from;
        // Fields not named here go back to their defaults, which also sets the call count to 0 for
        // this case.
        seen = AttachSeen{.from = from};

        aio_context_acquire(held);
        if (k.join) {
            bdrv_join_aio_context(bs, to);
        } else {
            bdrv_set_aio_context(bs, to);
        }
        // After the move the caller must still hold what it held before, and the other context
        // must have been let go.
        EXPECT_FALSE(free_elsewhere(held));
        EXPECT_TRUE(free_elsewhere(k.join ? from : to));
        aio_context_release(held);

        EXPECT_EQ(seen.calls, 1);
        // For the set cases this means the move gave up the caller's own context before the
        // attach, although the caller finds it held again afterwards.
        EXPECT_TRUE(seen.from_free);
        EXPECT_FALSE(seen.to_free);
        EXPECT_EQ(bdrv_get_aio_context(bs), to);

        // The node serves requests in its new context.
        aio_context_acquire(to);
        uint8_t buf[4096];
        // The nonzero fill makes sure that the zeroes counted below come from the read.
        memset(buf, 0xa5, sizeof(buf));
        EXPECT_EQ(bdrv_pread(c, 4096, buf, sizeof(buf)), int(sizeof(buf)));
        EXPECT_EQ(std::count(buf, buf + sizeof(buf), 0), int(sizeof(buf)));
        EXPECT_EQ(bdrv_pwrite(c, 0, buf, sizeof(buf)), int(sizeof(buf)));
        aio_context_release(to);
    }

    bdrv_remove_aio_context_notifier(bs, seen_attached, seen_detach, &seen);
    unlink_child(c);
    iothread_destroy(iothread);
}

} // namespace
