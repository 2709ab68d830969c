// The destination's postcopy page service in-process: the host check and
// its refusals through the userfaultfd seam, the source's discard batches,
// faults on registered blocks asked for over a socketpair return path,
// placing pages, and the postcopy loop of the "ram" handler's loader.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../host/uffd-probe.h"
#include "exec/memory.h"
#include "exec/ramblock.h"
#include "host/userfaultfd.h"
#include "io/channel-socket.h"
#include "migration-object-env.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/postcopy-ram.h"
#include "migration/ram.h"
#include "migration/register.h"
#include "migration/savevm-registry.h"
#include "migration/savevm.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file-channel.h"
#include "migration/zyva-file.h"
#include "ram-stream.h"
#include "sysemu/sysemu.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace {

using testing::HasSubstr;

// Exercises the page service with the test playing the source: it reads the requests that the
// fault thread writes and answers them by placing pages or by feeding a handmade stream to the
// "ram" loader. A thread that touches a page not yet placed sleeps until it is, so the touching is
// done by helper threads while the test thread serves them. Blocks are added first, then the
// service is started, then memory is touched. The incoming state, the postcopy state and the
// opener hook are global to the process, so the fixture resets them around a test.
constexpr uint64_t PAGE = RAM_PAGE_SIZE;

uint64_t get_be(const uint8_t *p, int bytes)
{
    // The first byte ends up highest: {0x01, 0x02} gives 0x0102. More than 8 bytes would push the
    // leading ones out of the result.
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) {
        v = v << 8 | p[i];
    }
    return v;
}

// A page record: header (with the id unless it is a continue record) and
// data.
std::vector<uint8_t> record(uint64_t offset, uint64_t flags, const char *name,
                            std::vector<uint8_t> data)
{
    // The flags share the low bits of the offset, so the offset must be a multiple of PAGE: 0x2000
    // with flag 0x40 is sent as 0x2040. The data is a whole page for a PAGE record and a single
    // fill byte for a ZERO one.
    return cat({be(offset | flags, 8), name ? id(name) : std::vector<uint8_t>{}, data});
}

std::vector<uint8_t> page_of(uint8_t v)
{
    return std::vector<uint8_t>(PAGE, v);
}

// What the fault thread sent on the return path.
struct RpMessage {
    uint16_t type = 0;
    uint64_t start = 0;
    uint32_t len = 0;
    // Empty for REQ_PAGES.
    std::string name;
};

bool read_exact(int fd, uint8_t *buf, size_t n)
{
    // A stream socket may hand over fewer bytes than asked for, so the loop goes on until n have
    // arrived. The timeout starts afresh for each piece; n of 0 succeeds without a read.
    for (size_t got = 0; got < n;) {
        // A minute: a loaded machine may be slow to schedule the thread.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1) {
            return false;
        }
        ssize_t r = read(fd, buf + got, n - got);
        // An end of file also makes poll return 1, and shows up here as a read of 0.
        if (r <= 0) {
            return false;
        }
        got += size_t(r);
    }
    return true;
}

// A thread that reads one byte of guest memory, which may wait for the
// page service.
struct Toucher {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> done{false};
    // Not atomic: it is written before done is set, so read it only after join or once done is
    // true.
    uint8_t seen = 0;
    // Declared last because members are initialised in this order: the thread starts at once and
    // writes to the three fields above.
    std::thread thread;

    explicit Toucher(const uint8_t *at)
        : thread([this, at] {
              tid = pid_t(syscall(SYS_gettid));
              // The volatile read makes the compiler perform the load, which is what raises the
              // fault.
              seen = *static_cast<const volatile uint8_t *>(at);
              done = true;
          })
    {
    }
    // The join waits for the read to finish, so the page must be placed before a Toucher goes out
    // of scope.
    ~Toucher() { join(); }
    void join()
    {
        if (thread.joinable()) {
            thread.join();
        }
    }
    pid_t wait_tid()
    {
        // Zero means the thread has not stored its id yet; no Linux thread id is 0.
        while (!tid) {
            std::this_thread::yield();
        }
        return tid;
    }
};

class PostcopyRamTest : public testing::Test {
protected:
    static void SetUpTestSuite() { register_ram_handler(); }

    void SetUp() override
    {
        // The tests reach the loader through the registered handler's ops and opaque pointer, the
        // way a real load finds it.
        for (SaveStateEntry *se = savevm_state.handlers.first; se; se = se->entry.next) {
            if (!strcmp(se->idstr, "ram")) {
                se_ = se;
            }
        }
        ASSERT_NE(se_, nullptr);
        mis_ = migration_incoming_current();
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
    }

    void TearDown() override
    {
        // Comes first because the fault thread uses the return path and the blocks released below.
        // It runs after tests that never started the service or already cleaned up, and must
        // return 0 for them too.
        EXPECT_EQ(postcopy_ram_incoming_cleanup(mis_), 0);
        if (loading_) {
            se_->ops->load_cleanup(se_->opaque);
        }
        if (mis_->to_src_file) {
            zyva_file_close(mis_->to_src_file);
            // The incoming state outlives the test, so it must not keep a pointer to the closed
            // file.
            mis_->to_src_file = nullptr;
        }
        if (source_fd_ >= 0) {
            close(source_fd_);
        }
        for (size_t i = 0; i < blocks_.size(); i++) {
            // The block goes before its region, which was handed to it when it was allocated. The
            // lock is taken only for the unparent and is released at the end of each round.
            ram_block_free(blocks_[i]);
            BigLockIfNeeded lock;
            object_unparent(OBJECT(owners_[i].get()));
        }
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
        // Puts back the two globals that the refusal tests change.
        enable_mlock = false;
        uffd_open_fn = uffd_open_host;
    }

    // page_size above the host's makes a block of larger host pages, each
    // several target pages.
    RAMBlock *add_block(const char *name, uint64_t size, size_t page_size = 0)
    {
        // Held by pointer so that a region keeps its address when the vector grows, since the
        // block is created with that address.
        owners_.push_back(std::make_unique<MemoryRegion>());
        MemoryRegion *mr = owners_.back().get();
        memory_region_init(mr, nullptr, name, size);
        RAMBlock *rb = ram_block_alloc_fixed(size, false, mr, &error_abort);
        ram_block_set_idstr(rb, name, nullptr);
        // Only the recorded page size changes, not how the memory was allocated; 0 keeps the size
        // the allocation set.
        if (page_size) {
            rb->page_size = page_size;
        }
        blocks_.push_back(rb);
        return rb;
    }

    // The received bitmaps, as the incoming migration's load set-up makes
    // them.
    void load_setup()
    {
        ASSERT_EQ(se_->ops->load_setup(nullptr, se_->opaque), 0);
        // Reached only if the set-up succeeded, since the ASSERT returns first, so TearDown cleans
        // up only a load that was begun.
        loading_ = true;
    }

    // A return path over a socketpair whose far end the test reads.
    void open_return_path()
    {
        int fd[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
        ZIOChannel *ioc = ZIO_CHANNEL(zio_channel_socket_new_fd(fd[0], &error_abort));
        mis_->to_src_file = zyva_file_open_channel_output(ioc);
        // The file keeps the channel alive from here, and closing the file in TearDown ends this
        // side. The far descriptor stays with the test, which closes it itself.
        object_unref(OBJECT(ioc));
        source_fd_ = fd[1];
    }

    // Set-up as advise and listen make it: the received bitmaps, the
    // temporary page, the return path and the fault thread.
    void start_service()
    {
        // Blocks must be added before this call so that the service covers them. The fault thread
        // starts last because it needs the bitmaps and has to have a return path to write its
        // requests to.
        load_setup();
        open_return_path();
        ASSERT_EQ(ram_postcopy_incoming_init(mis_), 0);
        ASSERT_EQ(postcopy_ram_enable_notify(mis_), 0);
    }

    RpMessage next_request()
    {
        RpMessage m;
        uint8_t head[4];
        if (!read_exact(source_fd_, head, 4)) {
            ADD_FAILURE() << "no request on the return path";
            return m;
        }
        m.type = uint16_t(get_be(head, 2));
        // The header is a 2-byte type and a 2-byte body length. The body is an 8-byte start and a
        // 4-byte length, and for a named request a length byte and the name. A request naming
        // "pc-a" has 8 + 4 + 1 + 4 = 17 body bytes; one without a name has 12.
        std::vector<uint8_t> body(get_be(head + 2, 2));
        if (!read_exact(source_fd_, body.data(), body.size()) || body.size() < 12) {
            ADD_FAILURE() << "short request";
            return m;
        }
        m.start = get_be(body.data(), 8);
        m.len = uint32_t(get_be(body.data() + 8, 4));
        if (body.size() > 12) {
            m.name.assign(reinterpret_cast<char *>(&body[13]), body[12]);
        }
        return m;
    }

    void expect_request(uint16_t type, const std::string &name, uint64_t start, uint32_t len)
    {
        // Waits for the next request and takes it off the socket, so calls must follow the order
        // in which the faults are raised. On a failed read the default message makes the
        // comparisons below fail as well.
        RpMessage m = next_request();
        EXPECT_EQ(m.type, type);
        EXPECT_EQ(m.name, name);
        EXPECT_EQ(m.start, start);
        EXPECT_EQ(m.len, len);
    }

    // One section through the loader in the current postcopy state.
    int load(const std::vector<uint8_t> &bytes)
    {
        ZYVAFile *f = zyva_file_new_input_buffer(bytes);
        int ret = se_->ops->load_state(f, se_->opaque, RAM_SAVE_VERSION);
        zyva_file_close(f);
        return ret;
    }

    SaveStateEntry *se_ = nullptr;
    MigrationIncomingState *mis_ = nullptr;
    bool loading_ = false;
    int source_fd_ = -1;
    std::vector<std::unique_ptr<MemoryRegion>> owners_;
    // Runs parallel to owners_: the entry at an index is the block of the region at the same
    // index.
    std::vector<RAMBlock *> blocks_;
};

struct RefusalCase {
    const char *name;
    // A positive errno for the replaced opener to fail with; 0 leaves the host's own opener in
    // place.
    int open_errno;
    bool mlock;
    const char *message;
};

class PostcopyHostRefuses : public PostcopyRamTest,
                            public testing::WithParamInterface<RefusalCase> {};

TEST_P(PostcopyHostRefuses, WithItsReason)
{
    const RefusalCase &c = GetParam();
    // The lambda below captures nothing, so it can reach the case's errno only through a static.
    // It is assigned separately because a static initialiser would run for the first case alone.
    static int open_errno;
    open_errno = c.open_errno;
    if (open_errno) {
        uffd_open_fn = [] { return -open_errno; };
    }
    enable_mlock = c.mlock;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(postcopy_ram_supported_by_host(mis_));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr(c.message));
    // One newline means one line of output: the refusal is reported once, with no further message
    // after it.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PostcopyHostRefuses,
    testing::Values(
        RefusalCase{"unprivileged", EPERM, false,
                    "postcopy_ram_supported_by_host: userfaultfd not available: Operation not "
                    "permitted"},
        RefusalCase{"seccomp", ENOSYS, false, "postcopy_ram_supported_by_host: No OS support"},
        RefusalCase{"no_device_access", EACCES, false,
                    "postcopy_ram_supported_by_host: userfaultfd not available: Permission denied"},
        RefusalCase{"locked_memory", 0, true,
                    "postcopy_ram_supported_by_host: not possible with locked memory"}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

TEST_F(PostcopyRamTest, AWorkingHostSupportsPostcopySilently)
{
    SKIP_WITHOUT_USERFAULTFD();
    add_block("pc-ok", 0x10000);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(postcopy_ram_supported_by_host(mis_));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PostcopyRamTest, NotificationFailsCleanlyWhenTheOpenIsRefused)
{
    add_block("pc-r", 0x10000);
    uffd_open_fn = [] { return -EPERM; };
    testing::internal::CaptureStderr();
    // The opener hook is consulted here as well as in the host check, so a refusal at this later
    // point must also return an error and leave no fault thread marked as running for the clean-up
    // to stop.
    EXPECT_EQ(postcopy_ram_enable_notify(mis_), -1);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("postcopy_ram_enable_notify: userfaultfd not available"));
    EXPECT_FALSE(mis_->have_fault_thread);
}

// The source's batches: ranges in bytes, 12 to a command, the rest at
// finish, nothing for a block without ranges.
TEST_F(PostcopyRamTest, DiscardRangesGoTwelveToACommand)
{
    MigrationState *ms = migration_get_current();
    GByteArray *out = g_byte_array_new();
    // The current migration state is shared, so its output file is swapped for a buffer and put
    // back once the commands are written.
    ZYVAFile *saved = ms->to_dst_file;
    ms->to_dst_file = zyva_file_new_output_buffer(out);

    PostcopyDiscardState *none = postcopy_discard_send_init(ms, "pc-none");
    postcopy_discard_send_finish(ms, none);
    // Without the flush, bytes still held in the file's buffer would go unnoticed and the length
    // would be 0 regardless.
    zyva_file_flush(ms->to_dst_file);
    EXPECT_EQ(out->len, 0u);

    PostcopyDiscardState *pds = postcopy_discard_send_init(ms, "pc-d");
    for (unsigned long i = 0; i < 25; i++) {
        // Start and length are in target pages and differ for each range, so a lost or swapped one
        // shows. For i = 2 the range starts at page 6 and is 3 pages long, sent as 0x6000 and
        // 0x3000.
        postcopy_discard_send_range(ms, pds, 3 * i, i + 1);
    }
    EXPECT_EQ(pds->nsentwords, 25u);
    // 25 ranges fill two commands of 12; the last range waits for the finish call.
    EXPECT_EQ(pds->nsentcmds, 2u);
    postcopy_discard_send_finish(ms, pds);
    zyva_file_close(ms->to_dst_file);
    ms->to_dst_file = saved;

    std::vector<size_t> counts;
    unsigned long range = 0;
    const uint8_t *p = out->data;
    const uint8_t *end = out->data + out->len;
    // A command starts with 5 bytes: the record type, a 2-byte command and a 2-byte payload
    // length.
    while (p + 5 <= end) {
        EXPECT_EQ(p[0], VM_RECORD_COMMAND);
        EXPECT_EQ(get_be(p + 1, 2), uint64_t(MIG_CMD_POSTCOPY_RAM_DISCARD));
        size_t len = get_be(p + 3, 2);
        const uint8_t *data = p + 5;
        ASSERT_LE(data + len, end);
        // The payload opens with 7 bytes: a zero, the name length 4, the name and a closing zero.
        // The length is given to std::string explicitly because the text starts with a zero byte.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(data), 7),
                  std::string("\0\4pc-d\0", 7));
        // A range takes 16 bytes, 8 for the start and 8 for the length, so a full command carries
        // 7 + 16 * 12 = 199 bytes and the last one 7 + 16 = 23.
        size_t pairs = (len - 7) / 16;
        EXPECT_EQ(len, 7 + 16 * pairs);
        // range is not reset between commands, so the order is checked across all 25.
        for (size_t i = 0; i < pairs; i++, range++) {
            EXPECT_EQ(get_be(data + 7 + 16 * i, 8), 3 * range * PAGE);
            EXPECT_EQ(get_be(data + 15 + 16 * i, 8), (range + 1) * PAGE);
        }
        counts.push_back(pairs);
        p = data + len;
    }
    EXPECT_EQ(p, end);
    EXPECT_EQ(counts, (std::vector<size_t>{12, 12, 1}));
    g_byte_array_free(out, TRUE);
}

TEST_F(PostcopyRamTest, TheFirstDiscardMovesTheStateToDiscard)
{
    postcopy_state_set(POSTCOPY_INCOMING_ADVISE);
    EXPECT_EQ(postcopy_ram_prepare_discard(mis_), 0);
    EXPECT_EQ(postcopy_state_get(), POSTCOPY_INCOMING_DISCARD);
}

TEST_F(PostcopyRamTest, SetUpMapsATemporaryPageOfTheLargestPageSize)
{
    add_block("pc-t", 0x10000, 4 * PAGE);
    ASSERT_EQ(ram_postcopy_incoming_init(mis_), 0);
    auto *tmp = static_cast<uint8_t *>(postcopy_get_tmp_page(mis_));
    ASSERT_NE(tmp, nullptr);
    // A second call must return the same mapping, not make another.
    EXPECT_EQ(postcopy_get_tmp_page(mis_), tmp);
    EXPECT_EQ(mis_->postcopy_tmp_page_size, 4 * PAGE);
    // Writing the last of the 16384 bytes shows that the mapping covers the whole large page and
    // not just one target page.
    tmp[4 * PAGE - 1] = 1;
    EXPECT_EQ(postcopy_ram_incoming_cleanup(mis_), 0);
    EXPECT_EQ(mis_->postcopy_tmp_page, nullptr);
    EXPECT_EQ(mis_->postcopy_tmp_zero_page, nullptr);
}

TEST_F(PostcopyRamTest, AFaultAsksForItsHostPageAndPlacingWakesTheToucher)
{
    SKIP_WITHOUT_USERFAULTFD();
    RAMBlock *a = add_block("pc-a", 0x10000);
    RAMBlock *b = add_block("pc-b", 0x10000);
    start_service();
    EXPECT_TRUE(mis_->have_fault_thread);

    std::vector<uint8_t> data = page_of(0x5a);
    {
        // The address lies 0x10 into its page, so the request must be rounded down from 0x3010 to
        // 0x3000.
        Toucher t(a->host + 3 * PAGE + 0x10);
        // The first request names its block.
        expect_request(MIG_RP_MSG_REQ_PAGES_ID, "pc-a", 3 * PAGE, PAGE);
        // The request has been sent, but the thread must still sleep and the page must not count
        // as received until it is placed.
        EXPECT_FALSE(t.done);
        EXPECT_FALSE(ramblock_recv_bitmap_test_byte_offset(a, 3 * PAGE));
        EXPECT_EQ(postcopy_place_page(mis_, a->host + 3 * PAGE, data.data(), a), 0);
        t.join();
        EXPECT_EQ(t.seen, 0x5a);
        EXPECT_TRUE(ramblock_recv_bitmap_test_byte_offset(a, 3 * PAGE));
    }
    {
        // The same block again: no name.
        Toucher t(a->host + 5 * PAGE);
        expect_request(MIG_RP_MSG_REQ_PAGES, "", 5 * PAGE, PAGE);
        EXPECT_EQ(postcopy_place_page_zero(mis_, a->host + 5 * PAGE, a), 0);
    }
    {
        // Offset 0xffff is the block's last byte, in page 15 at 0xf000. The block differs from the
        // one in the last request, so its name is sent again.
        Toucher t(b->host + 0xffff);
        expect_request(MIG_RP_MSG_REQ_PAGES_ID, "pc-b", 15 * PAGE, PAGE);
        EXPECT_EQ(postcopy_place_page(mis_, b->host + 15 * PAGE, data.data(), b), 0);
    }
    // Placed already: a second copy of a page asked for twice is no error.
    EXPECT_EQ(postcopy_place_page(mis_, a->host + 3 * PAGE, page_of(1).data(), a), 0);
    // The second copy, filled with 1, must not have replaced the data that the toucher already
    // saw.
    EXPECT_EQ(a->host[3 * PAGE], 0x5a);
    EXPECT_EQ(a->host[5 * PAGE + 7], 0);
    EXPECT_EQ(b->host[0xffff], 0x5a);

    // Unregistered at clean-up: what was never placed reads as zeroes.
    EXPECT_EQ(postcopy_ram_incoming_cleanup(mis_), 0);
    EXPECT_FALSE(mis_->have_fault_thread);
    EXPECT_EQ(a->host[0], 0);
}

TEST_F(PostcopyRamTest, APageIsNotAskedForTwiceWhileItsRequestIsPending)
{
    SKIP_WITHOUT_USERFAULTFD();
    RAMBlock *a = add_block("pc-p", 0x10000);
    start_service();
    Toucher first(a->host + 7 * PAGE);
    expect_request(MIG_RP_MSG_REQ_PAGES_ID, "pc-p", 7 * PAGE, PAGE);
    // A second toucher of the same page faults before the next page's
    // toucher, so a repeated request would come first.
    Toucher second(a->host + 7 * PAGE + 100);
    // Makes sure the second thread is asleep in its fault before the third one starts; otherwise
    // the third could fault first and the next request would prove nothing.
    ASSERT_TRUE(wait_until_waiting_on_userfault(second.wait_tid()));
    Toucher third(a->host + 8 * PAGE);
    expect_request(MIG_RP_MSG_REQ_PAGES, "", 8 * PAGE, PAGE);
    std::vector<uint8_t> data = page_of(0x42);
    // One placement has to wake both threads that wait on page 7.
    EXPECT_EQ(postcopy_place_page(mis_, a->host + 7 * PAGE, data.data(), a), 0);
    EXPECT_EQ(postcopy_place_page(mis_, a->host + 8 * PAGE, data.data(), a), 0);
    for (Toucher *t : {&first, &second, &third}) {
        t->join();
        EXPECT_EQ(t->seen, 0x42);
    }
}

TEST_F(PostcopyRamTest, PlacingRefusesWhatIsNotAHostPageOfTheBlock)
{
    SKIP_WITHOUT_USERFAULTFD();
    RAMBlock *a = add_block("pc-x", 0x10000);
    std::vector<uint8_t> data = page_of(1);
    // Without the service nothing can be placed.
    testing::internal::CaptureStderr();
    EXPECT_EQ(postcopy_place_page(mis_, a->host, data.data(), a), -EINVAL);
    testing::internal::GetCapturedStderr();
    start_service();
    testing::internal::CaptureStderr();
    // The block covers offsets 0 to 0xffff: 0x800 is inside its first page, and 0x10000 is the
    // first offset past its end.
    EXPECT_EQ(postcopy_place_page(mis_, a->host + 0x800, data.data(), a), -EINVAL);
    EXPECT_EQ(postcopy_place_page_zero(mis_, a->host + 0x10000, a), -EINVAL);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("is not a host page of pc-x"));
}

// Host pages of two target pages: each is placed once whole, a zero one
// by a copy of zeroes; small pages as they come.  A toucher waiting
// before the load gets its page from the loop.
TEST_F(PostcopyRamTest, TheLoopPlacesWholeHostPages)
{
    SKIP_WITHOUT_USERFAULTFD();
    RAMBlock *h = add_block("pc-h", 0x10000, 2 * PAGE);
    RAMBlock *s = add_block("pc-s", 0x10000);
    start_service();
    postcopy_state_set(POSTCOPY_INCOMING_LISTENING);
    // The request is read before the load starts, so the thread is known to be waiting when the
    // stream brings its page.
    Toucher t(s->host + 2 * PAGE + 1);
    expect_request(MIG_RP_MSG_REQ_PAGES_ID, "pc-s", 2 * PAGE, PAGE);

    // The first two records fill one host page of pc-h with different bytes, and the next two make
    // a zero one. A ZERO record stands for a page filled with its one data byte, so 0x22 and 0x33
    // give pages that are not zero.
    std::vector<uint8_t> stream = cat({
        record(0, RAM_SAVE_FLAG_PAGE, "pc-h", page_of(0x11)),
        record(PAGE, RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_CONTINUE, nullptr, {0x22}),
        record(2 * PAGE, RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_CONTINUE, nullptr, {0}),
        record(3 * PAGE, RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_CONTINUE, nullptr, {0}),
        record(0, RAM_SAVE_FLAG_ZERO, "pc-s", {0x33}),
        record(PAGE, RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_CONTINUE, nullptr, {0}),
        record(2 * PAGE, RAM_SAVE_FLAG_PAGE | RAM_SAVE_FLAG_CONTINUE, nullptr, page_of(0x44)),
        EOS,
    });
    EXPECT_EQ(load(stream), 0);
    t.join();
    EXPECT_EQ(t.seen, 0x44);
    for (uint64_t at = 0; at < 3 * PAGE; at += PAGE) {
        EXPECT_TRUE(ramblock_recv_bitmap_test_byte_offset(h, at)) << at;
        EXPECT_TRUE(ramblock_recv_bitmap_test_byte_offset(s, at)) << at;
    }
    // The loop above stops at the third page. Page 3 completes the second host page of pc-h, while
    // page 4 of pc-h and page 3 of pc-s were never sent.
    EXPECT_TRUE(ramblock_recv_bitmap_test_byte_offset(h, 3 * PAGE));
    EXPECT_FALSE(ramblock_recv_bitmap_test_byte_offset(h, 4 * PAGE));
    EXPECT_FALSE(ramblock_recv_bitmap_test_byte_offset(s, 3 * PAGE));
    // Only placed pages are read here, since this thread would sleep on one still missing with
    // nobody left to serve it.
    EXPECT_EQ(h->host[PAGE - 1], 0x11);
    EXPECT_EQ(h->host[PAGE], 0x22);
    EXPECT_EQ(h->host[4 * PAGE - 1], 0);
    EXPECT_EQ(s->host[PAGE - 1], 0x33);
    EXPECT_EQ(s->host[PAGE], 0);
    EXPECT_EQ(s->host[3 * PAGE - 1], 0x44);
}

struct LoopCase {
    const char *name;
    std::vector<uint8_t> stream;
    // Parts of the error output, in the order they must appear.
    std::vector<const char *> messages;
};

class PostcopyLoopRefuses : public PostcopyRamTest, public testing::WithParamInterface<LoopCase> {};

// No host page is complete in these streams, so none is placed and the
// refusals need no userfaultfd.
TEST_P(PostcopyLoopRefuses, BadRecord)
{
    const LoopCase &c = GetParam();
    add_block("pc-h", 0x10000, 2 * PAGE);
    load_setup();
    ASSERT_EQ(ram_postcopy_incoming_init(mis_), 0);
    // The postcopy state makes the loader take its postcopy loop, which is why the flag errors
    // below say "postcopy mode".
    postcopy_state_set(POSTCOPY_INCOMING_RUNNING);
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(c.stream), -EINVAL);
    std::string err = testing::internal::GetCapturedStderr();
    size_t at = 0;
    for (const char *m : c.messages) {
        size_t found = err.find(m, at);
        EXPECT_NE(found, std::string::npos) << "no \"" << m << "\" in:\n" << err;
        // The next search starts where this match began, so a message may share its line with the
        // one before but may not come earlier. A missing message leaves the position unchanged.
        at = found == std::string::npos ? at : found;
    }
}

// A host page of pc-h is two target pages. The first case sends page 0 and then page 3 where page
// 1 must follow; the second starts at page 1, the latter half of a host page. The cases refused on
// flags or on the offset past the end carry no page data, as the header is enough to reject them.
INSTANTIATE_TEST_SUITE_P(
    Cases, PostcopyLoopRefuses,
    testing::Values(
        LoopCase{"skipped_target_page",
                 cat({record(0, RAM_SAVE_FLAG_PAGE, "pc-h", page_of(1)),
                      record(3 * PAGE, RAM_SAVE_FLAG_ZERO | RAM_SAVE_FLAG_CONTINUE, nullptr, {0})}),
                 {"Non-sequential target page"}},
        LoopCase{"host_page_entered_in_the_middle",
                 record(PAGE, RAM_SAVE_FLAG_ZERO, "pc-h", {0}),
                 {"Non-sequential target page (nil)/"}},
        LoopCase{"unknown_flags", be(0x01, 8),
                 {"Unknown combination of migration flags: 0x1 (postcopy mode)"}},
        LoopCase{"xbzrle_in_postcopy", record(0, RAM_SAVE_FLAG_XBZRLE, "pc-h", {}),
                 {"Unknown combination of migration flags: 0x40 (postcopy mode)"}},
        LoopCase{"offset_past_block", record(0x10000, RAM_SAVE_FLAG_PAGE, "pc-h", {}),
                 {"Illegal RAM offset 10000"}},
        LoopCase{"unknown_block", record(0, RAM_SAVE_FLAG_ZERO, "nosuch", {0}),
                 {"Can't find block nosuch", "Illegal RAM offset 0"}}),
    [](const testing::TestParamInfo<LoopCase> &info) { return std::string(info.param.name); });

// With postcopy advised, a block of another page size carries the
// sender's page size in the block list, which must match.
TEST_F(PostcopyRamTest, AdvisedLoadChecksTheSendersPageSize)
{
    add_block("pc-m", 0x10000, 2 * PAGE);
    load_setup();
    postcopy_state_set(POSTCOPY_INCOMING_ADVISE);
    // The first word is the total RAM size with the flag in its low bits. The list then holds the
    // block's id, its length and 8 more bytes for the sender's page size.
    auto mem_size = [](uint64_t page_size) {
        return cat({be(0x10000 | RAM_SAVE_FLAG_MEM_SIZE, 8), id("pc-m"), be(0x10000, 8),
                    be(page_size, 8), EOS});
    };
    EXPECT_EQ(load(mem_size(2 * PAGE)), 0);
    testing::internal::CaptureStderr();
    // The block was given 2 * PAGE, 8192 bytes, so a sender that reports 4096 must be refused
    // although the block length agrees.
    EXPECT_EQ(load(mem_size(PAGE)), -EINVAL);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("Mismatched RAM page size pc-m (local) 8192 != 4096"));
}

} // namespace
