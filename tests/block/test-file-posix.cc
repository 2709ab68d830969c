// The host file drivers against the host itself: what raw-over-file writes
// equals the same pwrites (threads and native, buffered and direct, odd
// vectors, past 4 GiB), host errors come back as theirs, the share lock as
// another process sees it, reopen moving the lock, inactivation letting it
// go, and creation.
#include "util/osdep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "../util/trace-capture.h"
#include "block-fixture.h"
#include "block/block-backend.h"
#include "block/named-backend.h"
#include "util/coroutine.h"
#include "util/iov.h"
#include "page-cache.h"

namespace {

constexpr int64_t MIB = 1 << 20;

// mkstemp fills in the six X's inside the string's own buffer and creates the file, so the
// returned name belongs to an existing, empty, closed file. Callers that need the name free unlink
// it first.
std::string temp_path(const char *what)
{
    std::string path = std::string("/tmp/zyva-") + what + "-XXXXXX";
    int fd = mkstemp(path.data());
    EXPECT_GE(fd, 0);
    close(fd);
    return path;
}

// Only the length is set: a 6 GiB image takes no data blocks, and its holes read as zeroes. The
// file must exist already. A failed ASSERT here leaves this helper, not the calling test.
void make_sparse(const std::string &path, int64_t size)
{
    ASSERT_EQ(truncate(path.c_str(), size), 0);
}

// Collects the command's standard output; its exit status is dropped. Trailing newlines go, so
// that a script's one-word answer compares equal to a plain literal. If popen fails the result
// stays empty.
std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[256];
    while (p && fgets(buf, sizeof(buf), p)) {
        out += buf;
    }
    if (p) {
        pclose(p);
    }
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The lock is looked at from a separate python process, since a process may see its own locks
// differently. The words are joined unquoted for the shell, so path must hold no blanks or shell
// characters; names from temp_path with a plain tag do not.
std::string lock_script(const char *cmd, const std::string &path, const char *kind = "")
{
    return run(std::string("python3 ") + OFD_LOCK_SCRIPT + " " + cmd + " " + path + " " + kind);
}

// Another process that holds a lock until released.
struct Holder {
    pid_t pid = -1;
    // Write end of the child's standard input. Closing it is the signal to release the lock, so it
    // stays open as long as the Holder lives.
    int in_fd = -1;
    // The child's first output line without its newline; tests require "locked" before they rely
    // on the lock. It stays empty if the child ends without printing.
    std::string status;

    // Returns only when the child has printed a whole line or closed its output, so a test never
    // races with the child taking its lock.
    Holder(const std::string &path, const char *kind)
    {
        int in[2], out[2];
        EXPECT_EQ(pipe(in), 0);
        EXPECT_EQ(pipe(out), 0);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // Without this close the child would itself hold the write end of its standard input,
            // and would never see end of file when the parent closes in_fd.
            close(in[1]);
            close(out[0]);
            execlp("python3", "python3", OFD_LOCK_SCRIPT, "hold", path.c_str(), kind, nullptr);
            // Reached only if execlp fails. _exit skips the exit handlers and the flush of stdio
            // buffers that the child inherited from the test process.
            _exit(127);
        }
        close(in[0]);
        // The parent must give up its copy of the write end, or the read loop below would block
        // for good if the child died before printing a newline.
        close(out[1]);
        in_fd = in[1];
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') {
            status += c;
        }
        close(out[0]);
    }
    ~Holder()
    {
        // The order matters: the child waits for its input to end, so waiting for it before the
        // close would deadlock. After waitpid the process is gone and its locks with it, which the
        // checks following a Holder's scope depend on.
        close(in_fd);
        int st;
        waitpid(pid, &st, 0);
    }
};

class FilePosixTest : public BlockTest {
protected:
    // Asks the host by trying: a fresh file is opened with aio=native, and success means native
    // mode can be tested. A failure with any other message than the AIO one is itself a test
    // failure, so an unrelated open error is not taken for a missing feature.
    static bool native_available()
    {
        std::string path = temp_path("native-probe");
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "file");
        zdict_put_str(options, "filename", path.c_str());
        zdict_put_str(options, "aio", "native");
        Error *err = nullptr;
        BlockNode *bs = bdrv_open(nullptr, nullptr, options, 0, &err);
        bool ok = bs != nullptr;
        if (!ok) {
            EXPECT_EQ(take_error(err), "Could not initialize AIO");
        }
        bdrv_unref(bs);
        unlink(path.c_str());
        return ok;
    }
    // "raw" gives two nodes, the file options going to the lower one through the "file." prefix.
    // Any other driver name is opened directly with nothing above it, which the tests of locks and
    // host errors use. The default errp is for opens that must succeed; a test that expects a
    // refusal passes its own.
    static BlockNode *open_file(const std::string &path, const char *aio, int flags,
                                const char *driver = "raw", Error **errp = &error_abort)
    {
        ZDict *options = zdict_new();
        if (!strcmp(driver, "raw")) {
            zdict_put_str(options, "driver", "raw");
            zdict_put_str(options, "file.driver", "file");
            zdict_put_str(options, "file.filename", path.c_str());
            zdict_put_str(options, "file.aio", aio);
        } else {
            zdict_put_str(options, "driver", driver);
            zdict_put_str(options, "filename", path.c_str());
            zdict_put_str(options, "aio", aio);
        }
        return bdrv_open(nullptr, nullptr, options, flags, errp);
    }
    // A backend named name over a raw image at path, holding perm.
    static BlockBackend *image_backend(const char *name, const std::string &path, int flags,
                                       uint64_t perm)
    {
        BlockNode *bs = open_file(path, "threads", flags);
        BlockBackend *blk = named_backend(name, bs);
        // The backend keeps the node alive from here on, so the reference from opening is dropped;
        // drop_backend is then enough to close the image.
        bdrv_unref(bs);
        EXPECT_EQ(blk_set_perm(blk, perm, BLK_PERM_ALL, &error_abort), 0);
        return blk;
    }
    // The node's descriptor, found by the path it has open.
    static int node_fd(const std::string &path)
    {
        // Standard streams are skipped and the first match wins. The link text is compared as it
        // is, so path must be absolute and free of symbolic links. The result is -1 if no
        // descriptor below 1024 matches.
        for (int fd = 3; fd < 1024; fd++) {
            char link[64], target[4096];
            snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
            // readlink does not terminate its result; one byte is kept back for the terminator
            // written at target[n].
            ssize_t n = readlink(link, target, sizeof(target) - 1);
            if (n > 0) {
                target[n] = '\0';
                if (path == target) {
                    return fd;
                }
            }
        }
        return -1;
    }
};

struct Pattern {
    int64_t offset;
    size_t size;
    // Split into elements at addresses that are only 2-byte aligned.
    bool odd_vector;
};

// Each pattern goes to the oracle by plain pwrite and to the node by c, then is read back through
// c. Comparing the two files is left to the caller, once the node is flushed. Later patterns may
// overlap earlier ones, so both sides must see them in the same order.
void write_patterns(BlockChild *c, int oracle_fd, const std::vector<Pattern> &patterns)
{
    // A fixed seed gives every mode the same bytes and makes a failure repeatable.
    std::mt19937 rng(42);
    for (const Pattern &p : patterns) {
        // The spare 8 bytes leave room for the shift by 2 below.
        std::vector<uint8_t> buf(p.size + 8);
        for (auto &b : buf) {
            b = uint8_t(rng());
        }
        uint8_t *data = buf.data() + (p.odd_vector ? 2 : 0);
        ASSERT_EQ(pwrite(oracle_fd, data, p.size, p.offset), ssize_t(p.size));
        IOVector qiov;
        zyva_iovec_init(&qiov, 3);
        if (p.odd_vector) {
            // The division comes first, then the result is rounded down to even, so that the
            // second and third elements also start at even addresses. The last one takes the
            // remainder: 65536 splits into 21844, 21844 and 21848, and 7 into 2, 2 and 3.
            size_t third = p.size / 3 & ~size_t(1);
            zyva_iovec_add(&qiov, data, third);
            zyva_iovec_add(&qiov, data + third, third);
            zyva_iovec_add(&qiov, data + 2 * third, p.size - 2 * third);
        } else {
            zyva_iovec_add(&qiov, data, p.size);
        }
        EXPECT_EQ(bdrv_pwritev(c, p.offset, &qiov), int(p.size)) << p.offset;
        zyva_iovec_destroy(&qiov);

        // Reading back through the same node also puts the odd offsets and lengths through the
        // read path, into one plain buffer.
        std::vector<uint8_t> back(p.size);
        ASSERT_EQ(bdrv_pread(c, p.offset, back.data(), int(p.size)), int(p.size));
        EXPECT_EQ(memcmp(back.data(), data, p.size), 0) << p.offset;
    }
}

TEST_F(FilePosixTest, WritesEqualTheSamePwritesInEveryMode)
{
    bool native = native_available();
    // The offsets and lengths are chosen for their edges. 12305 for 3000 bytes stays inside one
    // 4096-byte block; 5 MiB - 100 for 200 bytes straddles a block boundary. The last one starts
    // on the final byte of a 512-byte sector and covers the two sectors after it (511 + 1025 =
    // 1536), overwriting part of the pattern before it.
    const std::vector<Pattern> patterns = {
        {0, 4096, false},
        {4096 * 3 + 17, 3000, false},
        {MIB, 65536, true},
        {2 * MIB + 1, 7, true},
        {5 * MIB - 100, 200, false},
        {(int64_t(5) << 30), 8192, true},
        {(int64_t(5) << 30) + 511, 1025, false},
    };
    struct Mode {
        const char *aio;
        int flags;
    };
    // With BDRV_O_NOCACHE the host may demand aligned offsets, lengths and addresses, so the
    // unaligned patterns must be adapted on their way down and still leave the oracle's bytes.
    const Mode modes[] = {
        {"threads", 0},
        {"threads", BDRV_O_NOCACHE},
        {"native", 0},
        {"native", BDRV_O_NOCACHE},
    };
    for (const Mode &m : modes) {
        // Only the native rounds are left out. The skip is reported after the loop, so the thread
        // modes are tested on every host.
        if (!strcmp(m.aio, "native") && !native) {
            continue;
        }
        std::string image = temp_path("image");
        std::string oracle = temp_path("oracle");
        // Sparse, past 4 GiB.
        make_sparse(image, int64_t(6) << 30);
        make_sparse(oracle, int64_t(6) << 30);
        int oracle_fd = open(oracle.c_str(), O_WRONLY);
        BlockNode *bs = open_file(image, m.aio, BDRV_O_RDWR | m.flags);
        // Tests that link a node let it go with unlink_child alone; bdrv_unref is called only for
        // nodes that were never linked.
        BlockChild *c = link(bs);
        write_patterns(c, oracle_fd, patterns);
        // cmp opens the files by itself, so the data is flushed and the node let go before the
        // comparison.
        EXPECT_EQ(bdrv_flush(bs), 0);
        unlink_child(c);
        close(oracle_fd);
        // The written regions, below and past 4 GiB (the holes between
        // are holes in both).
        std::string low = "cmp -s -n 8M " + image + " " + oracle;
        // Skips 5 GiB in both files and compares 1 MiB, which covers the two high patterns, ending
        // at 5 GiB + 8192. The 8M range covers the low ones, ending at 5 MiB + 100. Neither reads
        // through gigabytes of holes.
        std::string high = "cmp -s -i 5G -n 1M " + image + " " + oracle;
        // cmp exits with 0 only for equal ranges; a cmp that cannot run fails the check too.
        EXPECT_EQ(system(low.c_str()), 0) << m.aio << " flags " << m.flags;
        EXPECT_EQ(system(high.c_str()), 0) << m.aio << " flags " << m.flags;
        struct stat a, b;
        stat(image.c_str(), &a);
        stat(oracle.c_str(), &b);
        EXPECT_EQ(a.st_size, b.st_size);
        unlink(image.c_str());
        unlink(oracle.c_str());
    }
    if (!native) {
        GTEST_SKIP() << "no io_uring on this host: native mode not run";
    }
}

// Argument and result of one read_co coroutine. It must stay at the same address until done is
// set, because the request writes into buf and ret; the tests therefore size their vectors before
// starting any read and never grow them.
struct ReadCo {
    BlockChild *child;
    int64_t offset;
    uint8_t buf[4096];
    // 0 on success, not a byte count, unlike bdrv_pread.
    int ret;
    // Set last, after ret and buf are final; the polling loops look only at this.
    bool done;
};

// iov and qiov live on the coroutine's stack. They stay valid while the read is suspended, since
// this function does not return before bdrv_co_preadv does. The vector borrows iov and so needs no
// destroy.
void read_co(void *opaque)
{
    auto *r = static_cast<ReadCo *>(opaque);
    struct iovec iov = {r->buf, sizeof(r->buf)};
    IOVector qiov;
    zyva_iovec_init_external(&qiov, &iov, 1);
    r->ret = bdrv_co_preadv(r->child, r->offset, sizeof(r->buf), &qiov, BlockRequestFlags(0));
    r->done = true;
}

TEST_F(FilePosixTest, MoreNativeRequestsThanTheRingHoldsAllComplete)
{
    if (!native_available()) {
        GTEST_SKIP() << "no io_uring on this host";
    }
    std::string image = temp_path("ring");
    make_sparse(image, 4 * MIB);
    {
        int fd = open(image.c_str(), O_WRONLY);
        // Stamps each 4096-byte block with its own number, so a completion delivered to the wrong
        // request shows up as a wrong value. 1024 blocks fill the 4 MiB image; the test reads the
        // first 300.
        for (int i = 0; i < 1024; i++) {
            uint32_t v = uint32_t(i);
            pwrite(fd, &v, sizeof(v), int64_t(i) * 4096);
        }
        close(fd);
    }
    BlockNode *bs = open_file(image, "native", 0);
    BlockChild *c = link(bs, BLK_PERM_CONSISTENT_READ);
    std::vector<ReadCo> reads(300);
    for (size_t i = 0; i < reads.size(); i++) {
        reads[i] = {};
        reads[i].child = c;
        reads[i].offset = int64_t(i) * 4096;
        // Entering runs the coroutine up to its first suspension, so the loop can put all 300
        // reads in flight before anything waits for completions.
        zyva_coroutine_enter(zyva_coroutine_create(read_co, &reads[i]));
    }
    // The condition says whether to go on waiting: true while at least one read is unfinished. A
    // request lost when the ring is full would keep this from ending.
    bdrv_poll_while(bs, [&] {
        for (const ReadCo &r : reads) {
            if (!r.done) {
                return true;
            }
        }
        return false;
    });
    for (size_t i = 0; i < reads.size(); i++) {
        uint32_t v;
        memcpy(&v, reads[i].buf, sizeof(v));
        EXPECT_EQ(reads[i].ret, 0);
        EXPECT_EQ(v, uint32_t(i));
    }
    unlink_child(c);
    unlink(image.c_str());
}

TEST_F(FilePosixTest, NativeRequestsStartedWhilePluggedGoInAtUnplug)
{
    if (!native_available()) {
        GTEST_SKIP() << "no io_uring on this host";
    }
    std::string image = temp_path("plug");
    make_sparse(image, 4 * MIB);
    {
        int fd = open(image.c_str(), O_WRONLY);
        for (int i = 0; i < 300; i++) {
            // The constant keeps every stamp non-zero, block 0's included, so a buffer still
            // holding its initial zeroes cannot pass for a finished read.
            uint32_t v = uint32_t(i) ^ 0x5A5A5A5A;
            pwrite(fd, &v, sizeof(v), int64_t(i) * 4096);
        }
        close(fd);
    }
    BlockNode *bs = open_file(image, "native", 0);
    BlockChild *c = link(bs, BLK_PERM_CONSISTENT_READ);
    AioContext *ctx = bdrv_get_aio_context(bs);
    auto all_done = [](const std::vector<ReadCo> &reads) {
        return std::all_of(reads.begin(), reads.end(), [](const ReadCo &r) { return r.done; });
    };
    // A batch that fits the ring waits for unplug; one that overflows it
    // goes in as the ring fills, and its rest at unplug.
    for (size_t count : {size_t(8), size_t(300)}) {
        // Names the batch size in failures, as both sizes run the same checks.
        SCOPED_TRACE(count);
        std::vector<ReadCo> reads(count);
        // Plug and unplug must pair, and the wait for completions has to come after the unplug:
        // requests held back by the plug would not finish before it.
        bdrv_io_plug(bs);
        for (size_t i = 0; i < reads.size(); i++) {
            reads[i] = {};
            reads[i].child = c;
            reads[i].offset = int64_t(i) * 4096;
            zyva_coroutine_enter(zyva_coroutine_create(read_co, &reads[i]));
        }
        // Checked for the small batch only; with 300 reads some may rightly be finished by now.
        if (count == 8) {
            // Non-blocking turns of the event loop, which give a request that was wrongly
            // submitted early the chance to complete and be noticed.
            for (int i = 0; i < 10; i++) {
                aio_poll(ctx, false);
            }
            EXPECT_TRUE(std::none_of(reads.begin(), reads.end(), [](const ReadCo &r) {
                return r.done;
            })) << "nothing was submitted before unplug";
        }
        bdrv_io_unplug(bs);
        bdrv_poll_while(bs, [&] { return !all_done(reads); });
        for (size_t i = 0; i < reads.size(); i++) {
            uint32_t v;
            memcpy(&v, reads[i].buf, sizeof(v));
            EXPECT_EQ(reads[i].ret, 0);
            EXPECT_EQ(v, uint32_t(i) ^ 0x5A5A5A5A) << i;
        }
    }
    unlink_child(c);
    unlink(image.c_str());
}

TEST_F(FilePosixTest, AFailedPoolReadIsTheHostErrorNotZeroes)
{
    std::string image = temp_path("isdir");
    make_sparse(image, MIB);
    BlockNode *bs = open_file(image, "threads", 0, "file");
    BlockChild *c = link(bs, BLK_PERM_CONSISTENT_READ);
    // The node's descriptor now reads a directory.
    int fd = node_fd(image);
    ASSERT_GE(fd, 0);
    int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
    // dup2 swaps what the number refers to behind the node's back. The node goes on using the same
    // descriptor number, and the kernel answers its next read with EISDIR.
    ASSERT_GE(dup2(dir, fd), 0);
    close(dir);
    std::vector<uint8_t> buf(4096, 0xee);
    EXPECT_EQ(bdrv_pread(c, 0, buf.data(), 4096), -EISDIR);
    unlink_child(c);
    unlink(image.c_str());
}

// A file of random bytes, and the same bytes for comparison.
std::vector<uint8_t> random_file(const std::string &path, size_t size)
{
    std::vector<uint8_t> bytes(size);
    // The same seed each time, so the content depends only on size.
    std::mt19937 rng(7);
    for (auto &b : bytes) {
        b = uint8_t(rng());
    }
    // There is no O_CREAT: the file must exist, as temp_path leaves it.
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    EXPECT_EQ(write(fd, bytes.data(), size), ssize_t(size));
    // Clean pages: a write-back starting under a test would lock a page
    // for a moment, and a read that must not wait gives way to it.
    EXPECT_EQ(fdatasync(fd), 0);
    close(fd);
    return bytes;
}

// Where a read went, from the trace: "cached" when the page cache gave the
// whole range at once, "pool" when a pool thread read it; the node's other
// paths ("ring") show neither.
std::string read_path(const std::string &log, size_t len)
{
    // Only a complete read counts. For 4096 bytes the line must end in "count 4096 ret 4096"; the
    // newline in the pattern keeps a longer number from matching, and a short or failed attempt
    // does not match at all.
    std::regex cached("file_read_cached .* count " + std::to_string(len) + " ret " +
                      std::to_string(len) + "\n");
    if (std::regex_search(log, cached)) {
        return "cached";
    }
    // Looked at only after the cached case, since a cache attempt that fell short can be followed
    // by a pool submission in the same log.
    return log.find("paio_submit") != std::string::npos ? "pool" : "ring";
}

// A small read that the page cache holds is done in the node's context
// without the pool (or the ring); one the cache does not hold, a long one
// and one with the cache off go there as before.  Every one reads the
// file's bytes.
TEST_F(FilePosixTest, SmallReadsThePageCacheHoldsAreDoneAtOnce)
{
    bool native = native_available();
    std::string image = temp_path("cached");
    constexpr size_t SIZE = 2 * MIB;
    std::vector<uint8_t> bytes = random_file(image, SIZE);
    struct Case {
        const char *what;
        int64_t offset;
        size_t len;
        int flags;
        // Empty the page cache before the read instead of filling it.
        bool drop;
        // Whether the cache should serve the read; for a dropped range this is decided again at
        // run time.
        bool cached;
    };
    // 64 KiB is the longest read expected from the cache and 68 KiB must go the usual way although
    // its pages are warm, so the limit is held between the two.
    const Case cases[] = {
        {"4 KiB in the cache", 8192, 4096, 0, false, true},
        {"512 bytes in the cache", 3 * 512, 512, 0, false, true},
        {"64 KiB in the cache", 65536, 65536, 0, false, true},
        {"68 KiB in the cache", 0, 65536 + 4096, 0, false, false},
        {"4 KiB not in the cache", MIB + 4096, 4096, 0, true, false},
        {"4 KiB with the cache off", 4096, 4096, BDRV_O_NOCACHE, false, false},
    };
    for (const char *aio : {"threads", "native"}) {
        if (!strcmp(aio, "native") && !native) {
            continue;
        }
        for (const Case &k : cases) {
            SCOPED_TRACE(std::string(aio) + ": " + k.what);
            BlockNode *bs = open_file(image, aio, k.flags);
            BlockChild *c = link(bs, BLK_PERM_CONSISTENT_READ);
            bool cached = k.cached;
            if (!k.drop) {
                // Read once past the node, so the cache holds the range.
                std::vector<uint8_t> warm(k.len);
                // A descriptor of its own, so that warming does not pass through the node being
                // tested.
                int fd = open(image.c_str(), O_RDONLY);
                ASSERT_EQ(pread(fd, warm.data(), k.len, k.offset), ssize_t(k.len));
                close(fd);
            } else {
                ASSERT_TRUE(page_cache_drop(image));
                // A host that keeps the pages anyway reads them at once.
                cached = page_cache_holds_any(image, k.offset, k.len);
            }
            // The filler shows up if a read reports success without writing the buffer.
            std::vector<uint8_t> buf(k.len, 0xee);
            // Started only after the open and the warming, so the log holds nothing but the one
            // read being judged.
            TraceCapture trace({"file_read_cached", "paio_submit"});
            EXPECT_EQ(bdrv_pread(c, k.offset, buf.data(), int(k.len)), int(k.len));
            std::string where = read_path(trace.stop(), k.len);
            EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + k.offset));
            if (cached) {
                EXPECT_EQ(where, "cached");
            } else {
                // strcmp is non-zero for "native", hence the ring. This also holds for the read
                // with the cache off.
                EXPECT_EQ(where, strcmp(aio, "threads") ? "ring" : "pool");
            }
            unlink_child(c);
        }
    }
    unlink(image.c_str());
}

// A guest's scatter list may have more elements than one host call takes:
// that read goes to the pool, and the next one is tried in the cache again.
TEST_F(FilePosixTest, AVectorLongerThanOneCallTakesLeavesTheNextReadCached)
{
    std::string image = temp_path("longvec");
    // The pages just written are still in the page cache, so this test needs no warming read.
    std::vector<uint8_t> bytes = random_file(image, 65536);
    BlockNode *bs = open_file(image, "threads", 0, "file");
    BlockChild *c = link(bs, BLK_PERM_CONSISTENT_READ);
    // More than the 1024 elements Linux takes in one preadv. At 4 bytes each the request is only
    // 4608 bytes, well within the cached size, so the element count alone sends it to the pool.
    constexpr size_t ELEMENTS = 1152;
    std::vector<uint8_t> buf(ELEMENTS * 4, 0xee);
    IOVector qiov;
    zyva_iovec_init(&qiov, ELEMENTS);
    for (size_t i = 0; i < ELEMENTS; i++) {
        zyva_iovec_add(&qiov, buf.data() + 4 * i, 4);
    }
    {
        // The inner scope ends this capture before the next one begins, so each log belongs to one
        // read.
        TraceCapture trace({"file_read_cached", "paio_submit"});
        EXPECT_EQ(bdrv_preadv(c, 4096, &qiov), int(buf.size()));
        EXPECT_EQ(read_path(trace.stop(), buf.size()), "pool");
    }
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), bytes.begin() + 4096));
    zyva_iovec_destroy(&qiov);
    std::vector<uint8_t> next(4096);
    TraceCapture trace({"file_read_cached", "paio_submit"});
    // A plain read right after the long vector: the earlier refusal must not have turned cache
    // reads off for the node.
    EXPECT_EQ(bdrv_pread(c, 8192, next.data(), 4096), 4096);
    EXPECT_EQ(read_path(trace.stop(), 4096), "cached");
    unlink_child(c);
    unlink(image.c_str());
}

// The end of the file may move under an open node (another program
// truncates it): what lies past it reads as zeroes, as the pool has always
// answered, not as what the cache last held.
TEST_F(FilePosixTest, ACachedReadPastTheEndOfAShrunkFileReadsZeroes)
{
    std::string image = temp_path("shrunk");
    std::vector<uint8_t> bytes = random_file(image, 8192);
    BlockNode *bs = open_file(image, "threads", 0, "file");
    BlockChild *c = link(bs, BLK_PERM_CONSISTENT_READ);
    std::vector<uint8_t> buf(4096, 0xee);
    // The whole second page is read once while the file still has it, so stale bytes would be
    // there to return.
    ASSERT_EQ(bdrv_pread(c, 4096, buf.data(), 4096), 4096);
    // 6000 lies inside the second page: the next read of 4096..8191 gets 6000 - 4096 = 1904 bytes
    // from the file and 2192 zeroes, and still reports the full 4096.
    ASSERT_EQ(truncate(image.c_str(), 6000), 0);
    ASSERT_EQ(bdrv_pread(c, 4096, buf.data(), 4096), 4096);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + (6000 - 4096), bytes.begin() + 4096));
    EXPECT_TRUE(std::all_of(buf.begin() + (6000 - 4096), buf.end(), [](uint8_t b) { return !b; }));
    unlink_child(c);
    unlink(image.c_str());
}

// A device that refuses every write for lack of space: a private node of
// the kernel's full device (other tests may remove /dev/full), else that.
std::string full_device()
{
    std::string path = temp_path("full");
    // mknod refuses a name that exists, so the temporary file has to go first.
    unlink(path.c_str());
    // Making a device node needs privilege; without it the host's own device is used if there is
    // one. A caller that gets a private node must unlink it.
    if (mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0) {
        return path;
    }
    struct stat st;
    return stat("/dev/full", &st) == 0 && S_ISCHR(st.st_mode) ? "/dev/full" : "";
}

TEST_F(FilePosixTest, AWriteToAFullDeviceIsNoSpace)
{
    std::string full = full_device();
    if (full.empty()) {
        GTEST_SKIP() << "no full device";
    }
    bool native = native_available();
    for (const char *aio : {"threads", "native"}) {
        if (!strcmp(aio, "native") && !native) {
            continue;
        }
        BlockNode *bs = open_file(full, aio, BDRV_O_RDWR, "file");
        BlockChild *c = link(bs);
        uint8_t buf[512] = {};
        EXPECT_EQ(bdrv_pwrite(c, 0, buf, 512), -ENOSPC) << aio;
        unlink_child(c);
    }
    // Only the private node is removed; unlinking /dev/full would take the host's device away.
    if (full != "/dev/full") {
        unlink(full.c_str());
    }
}

TEST_F(FilePosixTest, WritersExcludeEveryOtherOpenAndReadersShare)
{
    std::string image = temp_path("share");
    make_sparse(image, MIB);

    BlockNode *reader = open_file(image, "threads", 0, "file");
    EXPECT_EQ(lock_script("probe", image), "read");
    EXPECT_EQ(lock_script("try", image, "r"), "ok");
    EXPECT_EQ(lock_script("try", image, "w"), "busy");
    BlockNode *second_reader = open_file(image, "threads", 0, "file");
    Error *err = nullptr;
    // This open is in the same process as the two readers. Classic fcntl record locks belong to
    // the process and would not clash here, so the driver cannot rely on those alone.
    EXPECT_EQ(open_file(image, "threads", BDRV_O_RDWR, "file", &err), nullptr);
    EXPECT_EQ(take_error(err), "Could not open '" + image + "': Device or resource busy");
    // Each reader holds a lock of its own, so the image is free only after both are gone.
    bdrv_unref(reader);
    bdrv_unref(second_reader);
    EXPECT_EQ(lock_script("probe", image), "free");

    BlockNode *writer = open_file(image, "threads", BDRV_O_RDWR, "file");
    EXPECT_EQ(lock_script("probe", image), "write");
    EXPECT_EQ(lock_script("try", image, "r"), "busy");
    // In one process too.
    EXPECT_EQ(open_file(image, "threads", 0, "file", &err), nullptr);
    EXPECT_EQ(take_error(err), "Could not open '" + image + "': Device or resource busy");
    bdrv_unref(writer);
    unlink(image.c_str());
}

TEST_F(FilePosixTest, ReopenMovesTheLockAndFailsWhileAnotherReads)
{
    std::string image = temp_path("reopen");
    make_sparse(image, MIB);
    BlockNode *bs = open_file(image, "threads", 0, "file");
    EXPECT_EQ(lock_script("probe", image), "read");

    // The new flags are built from the current ones, so only the write bit changes.
    ASSERT_EQ(bdrv_reopen(bs, bdrv_get_flags(bs) | BDRV_O_RDWR, &error_abort), 0);
    EXPECT_FALSE(bdrv_is_read_only(bs));
    EXPECT_EQ(lock_script("probe", image), "write");
    BlockChild *c = link(bs);
    // An actual write shows that the reopened descriptor is writable, not just the node's flags.
    uint8_t byte = 7;
    EXPECT_EQ(bdrv_pwrite(c, 0, &byte, 1), 1);
    unlink_child(c);
    unlink(image.c_str());

    image = temp_path("reopen2");
    make_sparse(image, MIB);
    bs = open_file(image, "threads", BDRV_O_RDWR, "file");
    ASSERT_EQ(bdrv_reopen(bs, bdrv_get_flags(bs) & ~BDRV_O_RDWR, &error_abort), 0);
    EXPECT_EQ(lock_script("probe", image), "read");

    {
        // A second reader fits beside our read lock, but it rules out the write lock that the
        // reopen needs.
        Holder other(image, "r");
        ASSERT_EQ(other.status, "locked");
        Error *err = nullptr;
        EXPECT_EQ(bdrv_reopen(bs, bdrv_get_flags(bs) | BDRV_O_RDWR, &err), -1);
        EXPECT_EQ(take_error(err), "Could not open '" + image + "': Device or resource busy");
        // The failed reopen must leave the node as it was, still read-only.
        EXPECT_TRUE(bdrv_is_read_only(bs));
    }
    // Our read lock is back in place.
    EXPECT_EQ(lock_script("probe", image), "read");
    // The other process has ended by now, so a refused writer proves that the remaining lock is
    // ours.
    EXPECT_EQ(lock_script("try", image, "w"), "busy");
    bdrv_unref(bs);
    unlink(image.c_str());
}

// The name is taken from the monitor first, because the unref may end the backend. The tests
// expect the image's lock to be free afterwards.
void drop_backend(BlockBackend *blk)
{
    monitor_remove_blk(blk);
    blk_unref(blk);
}

TEST_F(FilePosixTest, InactivationLetsTheLockGoAndInvalidationTakesItBack)
{
    struct Case {
        int flags;
        uint64_t perm;
        // What the probe should print while the node is active; also the label in failures.
        const char *active;
    };
    constexpr Case cases[] = {
        {BDRV_O_RDWR, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE, "write"},
        {0, BLK_PERM_CONSISTENT_READ, "read"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.active);
        std::string image = temp_path("inactive");
        make_sparse(image, MIB);
        BlockBackend *blk = image_backend("file-mig", image, c.flags, c.perm);
        EXPECT_EQ(lock_script("probe", image), c.active);

        // Acts on all nodes, not on this backend alone, as does the invalidation below.
        ASSERT_EQ(bdrv_inactivate_all(), 0);
        // The flag is read from the file node under raw, the one that holds the descriptor and the
        // lock.
        EXPECT_TRUE(bdrv_get_flags(blk_bs(blk)->file->bs) & BDRV_O_INACTIVE);
        EXPECT_EQ(lock_script("probe", image), "free");
        // The next owner may take the image for writing.
        EXPECT_EQ(lock_script("try", image, "w"), "ok");

        bdrv_invalidate_cache_all(&error_abort);
        EXPECT_FALSE(bdrv_get_flags(blk_bs(blk)->file->bs) & BDRV_O_INACTIVE);
        EXPECT_EQ(lock_script("probe", image), c.active);
        drop_backend(blk);
        EXPECT_EQ(lock_script("probe", image), "free");
        unlink(image.c_str());
    }
}

TEST_F(FilePosixTest, InvalidationFailsWhileAnotherProcessHoldsTheImage)
{
    std::string image = temp_path("taken");
    make_sparse(image, MIB);
    BlockBackend *blk =
        image_backend("file-taken", image, BDRV_O_RDWR, BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE);
    ASSERT_EQ(bdrv_inactivate_all(), 0);
    // Stays valid throughout, since the backend keeps the raw node and its file child alive.
    BlockNode *file = blk_bs(blk)->file->bs;
    {
        // Possible only because inactivation released our write lock. A read lock is enough to
        // keep us from taking it back.
        Holder other(image, "r");
        ASSERT_EQ(other.status, "locked");
        Error *err = nullptr;
        // Returns nothing: err is the only sign of failure.
        bdrv_invalidate_cache_all(&err);
        EXPECT_EQ(take_error(err),
                  "Could not lock '" + image + "' again: Resource temporarily unavailable");
        // Both layers stay inactive, so raw is not left active over a file node without its lock.
        EXPECT_TRUE(bdrv_get_flags(file) & BDRV_O_INACTIVE);
        EXPECT_TRUE(bdrv_get_flags(blk_bs(blk)) & BDRV_O_INACTIVE);
    }
    // Once the other process is gone the image comes back.
    bdrv_invalidate_cache_all(&error_abort);
    EXPECT_FALSE(bdrv_get_flags(file) & BDRV_O_INACTIVE);
    EXPECT_EQ(lock_script("probe", image), "write");
    uint8_t byte = 5;
    EXPECT_EQ(blk_pwrite(blk, 0, &byte, 1, 0), 1);
    drop_backend(blk);
    unlink(image.c_str());
}

TEST_F(FilePosixTest, ReopenChangesNoOtherOption)
{
    std::string image = temp_path("reopen-opt");
    make_sparse(image, MIB);
    BlockNode *bs = open_file(image, "threads", 0, "file");
    // The node stays drained over both attempts, so no request is in flight while the options are
    // swapped. Begin and end must pair.
    bdrv_subtree_drained_begin(bs);
    BlockReopenQueue *q = bdrv_reopen_queue(nullptr, bs, opts("{\"aio\": \"native\"}"), 0);
    Error *err = nullptr;
    EXPECT_EQ(bdrv_reopen_multiple(bdrv_get_aio_context(bs), q, &err), -1);
    EXPECT_EQ(take_error(err), "Cannot change the option 'aio'");
    // Each attempt gets a fresh queue. Naming an option with the value it already has is accepted;
    // only a real change is refused.
    q = bdrv_reopen_queue(nullptr, bs, opts("{\"aio\": \"threads\"}"), 0);
    EXPECT_EQ(bdrv_reopen_multiple(bdrv_get_aio_context(bs), q, &error_abort), 0);
    bdrv_subtree_drained_end(bs);
    bdrv_unref(bs);
    unlink(image.c_str());
}

TEST_F(FilePosixTest, CreationMakesTheFileOrLeavesNone)
{
    std::string path = temp_path("create");
    // Frees the name, so that the creation has to make the file itself.
    unlink(path.c_str());
    Error *err = nullptr;
    bdrv_img_create(path.c_str(), "raw", nullptr, nullptr, nullptr, 1000, 0, true, &err);
    EXPECT_EQ(take_error(err), "");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The length is rounded up to whole 512-byte sectors: 1000 becomes 1024. No blocks are
    // allocated for it.
    EXPECT_EQ(st.st_size, 1024);
    EXPECT_EQ(st.st_blocks, 0);
    unlink(path.c_str());

    // Larger than the file system takes: an error, and no file.
    bdrv_img_create(path.c_str(), "raw", nullptr, nullptr, nullptr, uint64_t(1) << 50, 0, true,
                    &err);
    EXPECT_EQ(take_error(err), "Could not create file: File too large");
    // The file is made before its size is set, so a refused size must also take the new file away
    // again.
    EXPECT_NE(stat(path.c_str(), &st), 0);

    // A device that cannot take the size stays.
    std::string full = full_device();
    if (!full.empty()) {
        bdrv_img_create(full.c_str(), "raw", nullptr, nullptr, nullptr, 1 << 20, 0, true, &err);
        EXPECT_EQ(take_error(err), "Could not create file: Invalid argument");
        EXPECT_EQ(stat(full.c_str(), &st), 0);
        if (full != "/dev/full") {
            unlink(full.c_str());
        }
    }
}

TEST_F(FilePosixTest, ResizeAndLengthFollowTheFile)
{
    std::string image = temp_path("resize");
    make_sparse(image, MIB);
    BlockNode *bs = open_file(image, "threads", BDRV_O_RDWR, "file");
    BlockChild *c = link(bs);
    Error *err = nullptr;
    // The refusal comes with no change of length; the same size without preallocation then
    // succeeds.
    EXPECT_EQ(bdrv_truncate(c, 2 * MIB, PREALLOC_MODE_FULL, &err), -ENOTSUP);
    EXPECT_EQ(take_error(err), "Unsupported preallocation mode 'full'");
    EXPECT_EQ(bdrv_truncate(c, 2 * MIB, PREALLOC_MODE_OFF, &error_abort), 0);
    // The node's own length and the host's st_size are both checked, so a stale stored length
    // would show.
    EXPECT_EQ(bdrv_getlength(bs), 2 * MIB);
    struct stat st;
    stat(image.c_str(), &st);
    EXPECT_EQ(st.st_size, 2 * MIB);
    EXPECT_EQ(bdrv_has_zero_init(bs), 1);
    unlink_child(c);
    unlink(image.c_str());
}

TEST_F(FilePosixTest, BlockDevicePathsGoToTheHostDeviceDriver)
{
    std::string image = temp_path("plain");
    // Compares driver addresses: a path to a regular file must give the file driver itself.
    EXPECT_EQ(bdrv_find_protocol(image.c_str(), true, &error_abort), &bdrv_file);
    unlink(image.c_str());
    for (const char *dev : {"/dev/vda", "/dev/sda", "/dev/nvme0n1", "/dev/loop0"}) {
        struct stat st;
        // The first block device present settles the test; names the host lacks are passed over.
        if (stat(dev, &st) == 0 && S_ISBLK(st.st_mode)) {
            EXPECT_STREQ(bdrv_find_protocol(dev, true, &error_abort)->format_name, "host_device");
            return;
        }
    }
    GTEST_SKIP() << "no block device to probe";
}

TEST_F(FilePosixTest, HostDeviceNamesAndTheTemporaryFlag)
{
    Error *err = nullptr;
    // BDRV_O_PROTOCOL opens the name with its protocol driver alone, so the message comes from
    // there and not from a format layer.
    EXPECT_EQ(bdrv_open("/dev/cdrom-none", nullptr, nullptr, BDRV_O_PROTOCOL, &err), nullptr);
    EXPECT_EQ(take_error(err), "Could not open CD-ROM drive");
    EXPECT_EQ(bdrv_open("D:", nullptr, nullptr, BDRV_O_PROTOCOL, &err), nullptr);
    EXPECT_EQ(take_error(err), "Could not open device: No such file or directory");
    EXPECT_EQ(bdrv_open(nullptr, nullptr,
                        opts("{\"driver\": \"host_device\", \"filename\": \"/dev/null\", "
                             "\"aio\": \"native\"}"),
                        0, &err),
              nullptr);
    // Expected whether or not the host has io_uring, so native_available is not asked first.
    EXPECT_EQ(take_error(err), "AIO is not supported on Windows host devices");
    EXPECT_EQ(bdrv_open(nullptr, nullptr, opts("{\"driver\": \"file\", \"filename\": \"/tmp\"}"), 0,
                        &err),
              nullptr);
    EXPECT_EQ(take_error(err), "Could not open '/tmp': Is a directory");

    std::string image = temp_path("temporary");
    BlockNode *bs = open_file(image, "threads", BDRV_O_TEMPORARY, "file");
    bdrv_unref(bs);
    struct stat st;
    // The test never unlinks this file itself: after the last reference is dropped, the temporary
    // flag must have had it removed.
    EXPECT_NE(stat(image.c_str(), &st), 0);
}

} // namespace
