// The operating-system layer: aligned memory, prealloc, sockets with errno,
// files, page protection, time, thread ids and the executable's directory.
#include "util/osdep.h"

#include "util/oslib.h"
#include "util/pagesize.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// getpagesize() returns an int; the cast makes it a size_t, so sums, products and comparisons with
// sizes stay unsigned. The tests use this value as the yardstick for the layer's own page-size
// variables.
size_t page_size()
{
    return static_cast<size_t>(getpagesize());
}

// msync fails with ENOMEM exactly when part of the range is not mapped.
bool is_mapped(void *p, size_t len)
{
    // MS_ASYNC makes this a cheap probe that does not wait for I/O. p must be page-aligned: msync
    // also fails, with EINVAL, on an unaligned address, and that would read here as "not mapped".
    return msync(p, len, MS_ASYNC) == 0;
}

TEST(OslibTest, PageSizeIsTheHosts)
{
    EXPECT_EQ(zyva_getpagesize(), page_size());
    EXPECT_EQ(host_page_size, page_size());
    // The mask is the negated page size, so its low bits are clear. With 4096-byte pages it is
    // ...f000: and-ing with it rounds an address down to its page, and and-ing with its
    // complement, 0xfff, gives the offset inside the page.
    EXPECT_EQ(zyva_real_host_page_mask, -static_cast<intptr_t>(page_size()));
}

TEST(OslibDeathTest, MemalignOfSizeZeroAborts)
{
    // EXPECT_DEATH runs the call in a child process and matches the child's stderr, so the abort
    // does not end the test program. Both the fatal and the "try" variant must refuse size 0.
    EXPECT_DEATH(zyva_memalign(4096, 0), "size != 0");
    EXPECT_DEATH(zyva_try_memalign(64, 0), "size != 0");
}

TEST(OslibTest, MemalignGivesAlignedZeroedMemoryThatVfreeUnmaps)
{
    const size_t page = page_size();
    // The alignments run from below a page to 2 MiB, and the sizes fall below, just above and
    // exactly on page boundaries. An alignment smaller than a page must still give a page-aligned
    // block, hence the std::max in the check.
    for (size_t alignment : {size_t{1}, size_t{64}, page, size_t{64} << 10, size_t{2} << 20}) {
        for (size_t size : {size_t{1}, page + 1, 3 * page}) {
            SCOPED_TRACE(testing::Message() << "alignment " << alignment << " size " << size);
            auto *p = static_cast<unsigned char *>(zyva_memalign(alignment, size));
            ASSERT_NE(p, nullptr);
            EXPECT_TRUE(ZYVA_PTR_IS_ALIGNED(p, std::max(alignment, page)));
            // The block occupies whole pages: with 4096-byte pages, size 4097 rounds up to 8192,
            // so both pages must be mapped.
            size_t len = ROUND_UP(size, page);
            EXPECT_TRUE(is_mapped(p, len));
            for (size_t i = 0; i < size; i++) {
                ASSERT_EQ(p[i], 0) << i;
            }
            // Writing all size bytes shows that the block is writable to its end, not merely
            // readable as zeros.
            memset(p, 0xa5, size);
            zyva_vfree(p);
            // A single page is probed because msync on a longer range fails as soon as one page of
            // it is missing. This way the answer is about the block's first page itself.
            EXPECT_FALSE(is_mapped(p, page));
        }
    }
    zyva_vfree(nullptr);
}

TEST(OslibTest, TryMemalignReturnsNullWhenTheHostRefuses)
{
    errno = 0;
    // Adding a page's worth of rounding to SIZE_MAX - 10 would wrap around to a tiny size, so
    // success here would mean a block far too small. The next request, 2^62 bytes, does not wrap
    // but is more than the address space can hold.
    EXPECT_EQ(zyva_try_memalign(4096, SIZE_MAX - 10), nullptr);
    EXPECT_EQ(zyva_try_memalign(4096, size_t{1} << 62), nullptr);
    EXPECT_EQ(errno, ENOMEM);
}

TEST(OslibDeathTest, MemalignFailureIsFatalWithItsMessage)
{
    // 12 is ENOMEM on Linux. The pattern fixes the message, the errno after it and the closing
    // newline.
    EXPECT_DEATH(zyva_memalign(4096, size_t{1} << 62), "^Failed to allocate memory: 12\n");
}

TEST(OslibTest, AnonRamIsZeroedPagesAndFreeUnmapsThem)
{
    const size_t size = 4 * page_size();
    // The alignment argument works both ways: the caller passes in the wanted value, 0 for no
    // wish, and reads back the one actually used, here one page.
    uint64_t alignment = 0;
    auto *p = static_cast<unsigned char *>(zyva_anon_ram_alloc(size, &alignment, false));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(ZYVA_PTR_IS_ALIGNED(p, page_size()));
    EXPECT_EQ(alignment, page_size());
    for (size_t i = 0; i < size; i++) {
        ASSERT_EQ(p[i], 0);
    }
    // Touching the last byte shows that the whole requested length is writable before the block is
    // given back.
    p[size - 1] = 1;
    zyva_anon_ram_free(p, size);
    EXPECT_FALSE(is_mapped(p, size));

    // Size 0 gives null instead of aborting as zyva_memalign does, and a null alignment pointer is
    // accepted. Freeing null must do nothing, even with a non-zero size.
    EXPECT_EQ(zyva_anon_ram_alloc(0, nullptr, false), nullptr);
    zyva_anon_ram_free(nullptr, size);
}

// The start falls on the wanted alignment (a page at least).
TEST(OslibTest, AnonRamStartsOnTheWantedAlignment)
{
    // The extra byte forces a fourth page: 3 * 4096 + 1 = 12289 bytes occupy 16384. The mapping
    // checks below therefore cover four pages.
    const size_t size = 3 * page_size() + 1;
    for (uint64_t want : {uint64_t(0), uint64_t(page_size()), uint64_t(1) << 16,
                          uint64_t(2) << 20, uint64_t(32) << 20}) {
        for (bool shared : {false, true}) {
            uint64_t alignment = want;
            auto *p = static_cast<unsigned char *>(zyva_anon_ram_alloc(size, &alignment, shared));
            ASSERT_NE(p, nullptr) << want;
            // A wish of 0 or of one page yields page alignment; the larger wishes of 64 KiB, 2 MiB
            // and 32 MiB must be met as given and reported back unchanged.
            const uint64_t got = std::max<uint64_t>(want, page_size());
            EXPECT_EQ(alignment, got);
            EXPECT_TRUE(ZYVA_PTR_IS_ALIGNED(p, got)) << want;
            EXPECT_TRUE(is_mapped(p, 4 * page_size()));
            p[size - 1] = 1;
            zyva_anon_ram_free(p, size);
            EXPECT_FALSE(is_mapped(p, 4 * page_size()));
        }
    }
    // Not a power of two: refused, nothing mapped.
    uint64_t odd = 3 * page_size();
    // Three pages are 12288 bytes, or 0x3000, which has two bits set and so is not a power of two.
    // The refusal must also leave the caller's alignment variable as it was.
    errno = 0;
    EXPECT_EQ(zyva_anon_ram_alloc(page_size(), &odd, false), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(odd, 3 * page_size());
}

// A shared block is the same pages in a child after fork; a private one is
// the child's own copy.
TEST(OslibTest, SharedAnonRamShowsAChildsWrite)
{
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared" : "private");
        const size_t size = 2 * page_size();
        // volatile makes the parent read the bytes from memory again after the child has run,
        // instead of reusing the 1 it stored itself.
        auto *p = static_cast<volatile unsigned char *>(zyva_anon_ram_alloc(size, nullptr, shared));
        ASSERT_NE(p, nullptr);
        // Written before the fork, so both processes start from 1. Afterwards a shared block shows
        // the child's 0x5a, while a private one still holds 1. The last byte is left untouched by
        // the parent and so reads 0 in the private case.
        p[0] = 1;
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            p[0] = 0x5a;
            p[size - 1] = 0xa5;
            // _exit ends the child without running exit handlers or flushing stdio buffers
            // inherited from the parent, and without going on to the remaining tests.
            _exit(0);
        }
        int status = 0;
        // Waiting for the child orders its writes before the reads below; without it the parent
        // could look too early.
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(p[0], shared ? 0x5a : 1);
        EXPECT_EQ(p[size - 1], shared ? 0xa5 : 0);
        zyva_anon_ram_free(const_cast<unsigned char *>(p), size);
    }
}

// Which of four pages of a fresh anonymous mapping prealloc backs, as "1"
// for a resident page and "0" for one never touched.
struct PreallocCase {
    size_t offset; // of the area in the mapping
    size_t size;
    // One character per page of the mapping, lowest address first; prealloc_residency builds its
    // strings in the same form.
    const char *resident;
};

std::vector<PreallocCase> prealloc_cases()
{
    // With 4096-byte pages, offset 4095 and size 2 cover bytes 4095 and 4096, hence pages 0 and 1.
    // The last two cases straddle a boundary: offset 4196 with size 8092 ends at byte 12287, the
    // last of page 2, and one byte more reaches page 3.
    const size_t page = page_size();
    return {
        {0, 1, "1000"},
        {0, page, "1000"},
        {0, page + 1, "1100"},
        // Unaligned areas touch every page they overlap, the last one too.
        {page - 1, 2, "1100"},
        {100, page, "1100"},
        {100, 2 * page, "1110"},
        {page + 100, 2 * page - 100, "0110"},
        {page + 100, 2 * page - 99, "0111"},
    };
}

// Runs every case, each on a mapping of its own; the kernel's residency
// report is the oracle.
std::vector<std::string> prealloc_residency()
{
    // Failures are returned as text instead of asserted, because this also runs in a forked child
    // whose test results the parent would not see. A failed case still adds an entry, so results
    // keep the index of their case, and the text matches no expected pattern.
    const size_t page = page_size();
    std::vector<std::string> out;
    for (const PreallocCase &c : prealloc_cases()) {
        void *map =
            mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            out.emplace_back("mmap failed");
            continue;
        }
        // With huge pages, one touch could back more than the page it falls in and blur the
        // pattern. Small pages keep residency tied to the pages that were really touched.
        madvise(map, 4 * page, MADV_NOHUGEPAGE);
        os_mem_prealloc(-1, static_cast<char *>(map) + c.offset, c.size, 1, nullptr);
        unsigned char resident[4];
        std::string text = "mincore failed";
        // mincore fills one byte per page, which is why the array has four entries. Only bit 0
        // means "resident"; the other bits are reserved and are masked off.
        if (mincore(map, 4 * page, resident) == 0) {
            text.clear();
            for (unsigned char r : resident) {
                text += (r & 1) ? '1' : '0';
            }
        }
        out.push_back(text);
        munmap(map, 4 * page);
    }
    return out;
}

void expect_prealloc_residency(const std::vector<std::string> &got)
{
    std::vector<PreallocCase> cases = prealloc_cases();
    // The sizes must agree before the loop indexes both vectors. This also catches a report that
    // holds a single error line instead of one line per case.
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); i++) {
        EXPECT_EQ(got[i], cases[i].resident)
            << "offset " << cases[i].offset << " size " << cases[i].size;
    }
}

TEST(OslibTest, PreallocTouchesEveryPageOfTheRoundedArea)
{
    expect_prealloc_residency(prealloc_residency());
}

// Kernels before 5.14 know no MADV_POPULATE_WRITE.  A child process, whose
// system-call filter refuses that advice as they do, runs the cases through
// the page-touching fallback and sends its findings back.
TEST(OslibTest, PreallocFallbackTouchesEveryPageOfTheRoundedArea)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // Calls from another architecture are allowed at once, since their numbers mean something
        // else. A number other than madvise jumps three instructions ahead to the final ALLOW. For
        // madvise, args[2] is the advice: MADV_POPULATE_WRITE falls through to the EINVAL return,
        // anything else skips it. MADV_NOHUGEPAGE, which prealloc_residency needs, thus still
        // works. The word load reads the low half of the 64-bit argument, as x86-64 is
        // little-endian.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_madvise, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_POPULATE_WRITE, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        // len counts instructions, not bytes.
        sock_fprog prog{.len = sizeof(filter) / sizeof(filter[0]), .filter = filter};
        std::string report;
        // An unprivileged process may install a filter only after giving up new privileges. A
        // filter cannot be removed again, so it is installed in the child and the other tests stay
        // unaffected.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            report = "no filter\n";
        } else if (madvise(nullptr, 0, MADV_POPULATE_WRITE) == 0 || errno != EINVAL) {
            // On an empty range, a kernel that knows the advice returns 0, so only EINVAL proves
            // that the refusal is in force. Otherwise the cases would take the populate path and
            // the test would pass without trying the fallback. This line is no case result, so the
            // parent's count check fails on it.
            report = "filter ineffective\n";
        } else {
            for (const std::string &line : prealloc_residency()) {
                report += line + "\n";
            }
        }
        // A short or failed write turns into exit status 1, so the parent does not judge a
        // truncated report.
        ssize_t n = write(fds[1], report.data(), report.size());
        _exit(n == ssize_t(report.size()) ? 0 : 1);
    }
    // The parent must drop its own copy of the write end; while any copy is open, read does not
    // report end of file and the loop below would hang.
    close(fds[1]);
    std::string report;
    char buf[256];
    ssize_t n;
    // The pipe is drained before waitpid, so a child blocked on a full pipe could not leave both
    // processes waiting for each other.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        report.append(buf, size_t(n));
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (report == "no filter\n") {
        GTEST_SKIP() << "the host allows no system-call filter";
    }
    std::vector<std::string> got;
    // Each line ends in a newline, and the text between newlines is one result. For "1000\n1100\n"
    // the first newline is at 4, giving "1000", and the search resumes at 5.
    for (size_t pos = 0, nl; (nl = report.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        got.push_back(report.substr(pos, nl - pos));
    }
    expect_prealloc_residency(got);
}

TEST(OslibTest, PreallocKeepsTheContents)
{
    const size_t page = page_size();
    const size_t len = 3 * page;
    auto *p = static_cast<unsigned char *>(zyva_memalign(page, len));
    for (size_t i = 0; i < len; i++) {
        // The pattern is non-zero at every page start: 4096 * 7 is a multiple of 256, so byte 4096
        // holds 1 again. A touch that stored a zero there instead of keeping the old byte would be
        // noticed.
        p[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    // Page-aligned and not.
    os_mem_prealloc(-1, reinterpret_cast<char *>(p), len, 1, nullptr);
    // Starts inside page 0 and ends inside page 1, so both partly covered pages must keep the
    // bytes outside the area as well as those inside.
    os_mem_prealloc(-1, reinterpret_cast<char *>(p) + 100, page + 1, 1, nullptr);
    for (size_t i = 0; i < len; i++) {
        ASSERT_EQ(p[i], static_cast<unsigned char>(i * 7 + 1)) << i;
    }
    zyva_vfree(p);
}

TEST(OslibTest, InetAtonParsesDottedAddresses)
{
    struct Case {
        const char *text;
        int ok;
        uint32_t host_order;  // when ok
    } cases[] = {
        {"10.0.2.2", 1, 0x0a000202},
        {"255.255.255.255", 1, 0xffffffff},
        {"0.0.0.0", 1, 0},
        {"127.0.0.1", 1, 0x7f000001},
        {"192.168.100.200", 1, 0xc0a864c8},
        {"", 0, 0},
        {"256.0.0.1", 0, 0},
        {"1.2.3.4.5", 0, 0},
        {"example", 0, 0},
        {"1.2.3.-4", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Cleared for each case, so no address is carried over from the one before.
        struct in_addr addr = {};
        EXPECT_EQ(zyva_inet_aton(c.text, &addr), c.ok);
        if (!c.ok) {
            continue;
        }
        EXPECT_EQ(ntohl(addr.s_addr), c.host_order);
        // The strict dotted-quad parser of the C library agrees.
        struct in_addr strict;
        ASSERT_EQ(inet_pton(AF_INET, c.text, &strict), 1);
        EXPECT_EQ(addr.s_addr, strict.s_addr);
    }
}

TEST(OslibTest, DescriptorFlags)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    zyva_set_nonblock(fds[0]);
    EXPECT_TRUE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);
    char c;
    // Nothing has been sent yet, so a blocking descriptor would hang here; EAGAIN shows that the
    // non-blocking flag takes effect.
    EXPECT_EQ(recv_errno(fds[0], &c, 1, 0), -1);
    EXPECT_EQ(errno, EAGAIN);
    zyva_set_block(fds[0]);
    EXPECT_FALSE(fcntl(fds[0], F_GETFL) & O_NONBLOCK);

    // socketpair was called without SOCK_CLOEXEC, so the flag starts clear and its later presence
    // is due to the setter.
    EXPECT_FALSE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC);
    zyva_set_cloexec(fds[1]);
    EXPECT_TRUE(fcntl(fds[1], F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(socket_set_fast_reuse(fds[0]), 0);

    // fds[0] is blocking again by now, so the receive below would wait for the data if it had to.
    EXPECT_EQ(send_errno(fds[1], "hi", 2, 0), 2);
    char buf[2];
    EXPECT_EQ(recv_errno(fds[0], buf, 2, 0), 2);
    EXPECT_EQ(memcmp(buf, "hi", 2), 0);
    EXPECT_EQ(closesocket_errno(fds[0]), 0);
    EXPECT_EQ(closesocket_errno(fds[1]), 0);
}

struct sockaddr_in loopback(uint16_t port)
{
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

// Gives the local port in host order. For a connected client socket this is the port the kernel
// picked at connect.
uint16_t bound_port(int fd)
{
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    EXPECT_EQ(getsockname_errno(fd, reinterpret_cast<struct sockaddr *>(&sa), &len), 0);
    return ntohs(sa.sin_port);
}

const struct sockaddr *as_sa(const struct sockaddr_in *sa)
{
    return reinterpret_cast<const struct sockaddr *>(sa);
}

// A listener with a backlog of 0 holding one unaccepted connection drops
// further SYNs, so a non-blocking connect to it stays pending.
TEST(OslibTest, PendingNonBlockingConnectReportsEagain)
{
    int lfd = socket_errno(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_in any = loopback(0);
    ASSERT_EQ(bind_errno(lfd, as_sa(&any), sizeof(any)), 0);
    ASSERT_EQ(listen_errno(lfd, 0), 0);
    struct sockaddr_in to = loopback(bound_port(lfd));

    int first = socket_errno(AF_INET, SOCK_STREAM, 0);
    // This blocking connect returns although nobody has called accept: the kernel completes the
    // handshake and queues the connection, which fills the listener's queue.
    ASSERT_EQ(connect_errno(first, as_sa(&to), sizeof(to)), 0);

    int fd = socket_errno(AF_INET, SOCK_STREAM, 0);
    zyva_set_nonblock(fd);
    errno = 0;
    EXPECT_EQ(connect_errno(fd, as_sa(&to), sizeof(to)), -1);
    // The system call reports a connect in progress as EINPROGRESS; the wrapper must turn that
    // into EAGAIN, so callers test one code for "not yet".
    EXPECT_EQ(errno, EAGAIN);

    // The pending connection completes once the first one is accepted.
    int accepted = accept_errno(lfd, nullptr, nullptr);
    EXPECT_GE(accepted, 0);

    closesocket_errno(accepted);
    closesocket_errno(fd);
    closesocket_errno(first);
    closesocket_errno(lfd);
}

// A listener that closed first leaves its connection in TIME_WAIT: only with
// fast reuse can a new listener bind the port at once.  A second listener
// on a port that is listening is still refused.
TEST(OslibTest, FastReuseRebindsPastTimeWaitButNotPastAListener)
{
    // Returns a listening descriptor, or -1 with errno from the failed bind or listen. errno is
    // saved around the close, which might overwrite it, because the callers check it.
    auto listener = [](uint16_t port, bool reuse) {
        int fd = socket_errno(AF_INET, SOCK_STREAM, 0);
        if (reuse) {
            EXPECT_EQ(socket_set_fast_reuse(fd), 0);
        }
        struct sockaddr_in sa = loopback(port);
        if (bind_errno(fd, as_sa(&sa), sizeof(sa)) < 0 || listen_errno(fd, 1) < 0) {
            int err = errno;
            closesocket_errno(fd);
            errno = err;
            return -1;
        }
        return fd;
    };
    // The first listener needs the option too: Linux lets a bind pass an old connection only if
    // both the old socket and the new one have SO_REUSEADDR, and accepted sockets inherit it from
    // their listener.
    int lfd = listener(0, true);
    ASSERT_GE(lfd, 0);
    int value = 0;
    socklen_t len = sizeof(value);
    ASSERT_EQ(getsockopt_errno(lfd, SOL_SOCKET, SO_REUSEADDR, &value, &len), 0);
    EXPECT_NE(value, 0);
    uint16_t port = bound_port(lfd);

    errno = 0;
    EXPECT_EQ(listener(port, true), -1);
    EXPECT_EQ(errno, EADDRINUSE);

    struct sockaddr_in to = loopback(port);
    int client = socket_errno(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect_errno(client, as_sa(&to), sizeof(to)), 0);
    int accepted = accept_errno(lfd, nullptr, nullptr);
    ASSERT_GE(accepted, 0);
    // The server side closes first and keeps TIME_WAIT once the client's
    // close arrives.
    closesocket_errno(accepted);
    char c;
    // A result of 0 is end of stream: the server's close has arrived. Closing the client only
    // after this makes the server side the one that closed first, and TIME_WAIT stays on its port.
    EXPECT_EQ(recv_errno(client, &c, 1, 0), 0);
    closesocket_errno(client);
    closesocket_errno(lfd);

    errno = 0;
    // The listener is closed by now, so what still holds the port is the connection in TIME_WAIT.
    // The same bind succeeds below once the option is set.
    EXPECT_EQ(listener(port, false), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    int again = listener(port, true);
    EXPECT_GE(again, 0) << strerror(errno);
    closesocket_errno(again);
}

// A port that is bound but not listening refuses.
TEST(OslibTest, RefusedConnectReportsEconnrefused)
{
    // Keeping the port bound stops another process from listening on it in the meantime, which
    // would make the connect succeed.
    int holder = socket_errno(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in any = loopback(0);
    ASSERT_EQ(bind_errno(holder, as_sa(&any), sizeof(any)), 0);
    struct sockaddr_in to = loopback(bound_port(holder));

    int fd = socket_errno(AF_INET, SOCK_STREAM, 0);
    errno = 0;
    EXPECT_EQ(connect_errno(fd, as_sa(&to), sizeof(to)), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    closesocket_errno(fd);

    // Non-blocking: refused at once, or pending with the refusal in SO_ERROR.
    fd = socket_errno(AF_INET, SOCK_STREAM, 0);
    zyva_set_nonblock(fd);
    errno = 0;
    EXPECT_EQ(connect_errno(fd, as_sa(&to), sizeof(to)), -1);
    if (errno == EAGAIN) {
        // A failed connect makes the socket writable just as a completed one does, so poll only
        // tells that the attempt is over; SO_ERROR tells how it ended. The timeout of 5000 ms
        // keeps the test from hanging.
        struct pollfd pfd = {fd, POLLOUT, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1);
        int err = 0;
        socklen_t len = sizeof(err);
        ASSERT_EQ(getsockopt_errno(fd, SOL_SOCKET, SO_ERROR, &err, &len), 0);
        EXPECT_EQ(err, ECONNREFUSED);
    } else {
        EXPECT_EQ(errno, ECONNREFUSED);
    }
    closesocket_errno(fd);
    closesocket_errno(holder);
}

TEST(OslibTest, SocketWrappersKeepTheHostErrno)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    int sock = socket_errno(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    int one = 1;
    char c = 0;

    struct Case {
        const char *what;
        // The wrappers return different integer types; long holds them all, so one table can serve
        // them. The lambdas capture the locals by reference and read sock and the pipe when
        // called, so the descriptors are closed only after the loop.
        std::function<long()> call;
        int want_errno;
    } cases[] = {
        {"listen on a pipe", [&] { return listen_errno(pipefd[0], 1); }, ENOTSOCK},
        {"send on a bad descriptor", [&] { return send_errno(-1, &c, 1, 0); }, EBADF},
        {"recv unconnected", [&] { return recv_errno(sock, &c, 1, MSG_DONTWAIT); }, ENOTCONN},
        {"getpeername unconnected",
         [&] { return getpeername_errno(sock, reinterpret_cast<struct sockaddr *>(&sa), &len); },
         ENOTCONN},
        {"shutdown unconnected", [&] { return shutdown_errno(sock, SHUT_RDWR); }, ENOTCONN},
        {"setsockopt bad level", [&] { return setsockopt_errno(sock, 12345, 1, &one, sizeof(one)); },
         ENOPROTOOPT},
        {"socket bad family", [&] { return socket_errno(12345, SOCK_STREAM, 0); }, EAFNOSUPPORT},
        {"close a bad descriptor", [&] { return closesocket_errno(-1); }, EBADF},
        {"ioctl on a bad descriptor", [&] { return ioctlsocket_errno(-1, FIONBIO, &one); }, EBADF},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Cleared before each call, so a code left by the previous case cannot pass for this
        // one's.
        errno = 0;
        EXPECT_EQ(k.call(), -1);
        EXPECT_EQ(errno, k.want_errno);
    }
    close(pipefd[0]);
    close(pipefd[1]);
    closesocket_errno(sock);
}

TEST(OslibTest, GettimeofdayFollowsTheRealTimeClock)
{
    // Eight-byte seconds do not run out in 2038 as 32-bit ones do, and the microsecond sums below
    // need the range.
    static_assert(sizeof(((struct timeval *)nullptr)->tv_sec) == 8);
    EXPECT_EQ(zyva_gettimeofday(nullptr), 0);

    struct timespec before, after;
    struct timeval tv;
    // The two clock readings bracket the call, so its result must lie between them whatever the
    // time is.
    clock_gettime(CLOCK_REALTIME, &before);
    EXPECT_EQ(zyva_gettimeofday(&tv, nullptr), 0);
    clock_gettime(CLOCK_REALTIME, &after);
    EXPECT_GE(tv.tv_usec, 0);
    EXPECT_LT(tv.tv_usec, 1000000);
    int64_t us = int64_t{tv.tv_sec} * 1000000 + tv.tv_usec;
    // Nanoseconds are truncated to microseconds, as tv holds no finer unit. A reading of 1500999
    // ns becomes 1500 us, so a tv_usec of 1500 from the same moment is not judged too early.
    EXPECT_GE(us, int64_t{before.tv_sec} * 1000000 + before.tv_nsec / 1000);
    EXPECT_LE(us, int64_t{after.tv_sec} * 1000000 + after.tv_nsec / 1000);
}

TEST(OslibTest, ThreadIdIsTheKernelsTid)
{
    EXPECT_EQ(zyva_get_thread_id(), static_cast<int>(syscall(SYS_gettid)));
    int main_id = zyva_get_thread_id();
    int other = 0, other_tid = -1;
    std::thread t([&] {
        other = zyva_get_thread_id();
        other_tid = static_cast<int>(syscall(SYS_gettid));
    });
    // The join makes the thread's writes to other and other_tid visible here. The main thread is
    // still alive, so its id cannot have been reused and the two ids must differ; one id cached
    // for the whole process would fail.
    t.join();
    EXPECT_EQ(other, other_tid);
    EXPECT_NE(other, main_id);
}

// Run again from a copy of this program in a deep directory, this test
// checks against the directory the copy was placed in.
TEST(OslibTest, ExecDirIsTheProgramsDirectory)
{
    zyva_init_exec_dir(nullptr);
    char *dir = zyva_get_exec_dir();
    const char *expect = getenv("ZYVA_TEST_EXPECT_EXEC_DIR");
    // Without the variable, the kernel's link to the running program gives the expected directory;
    // in the copy, the parent test has named it.
    std::string want = expect ? expect : fs::read_symlink("/proc/self/exe").parent_path().string();
    EXPECT_EQ(std::string(dir), want);
    // The returned string belongs to the caller.
    g_free(dir);
}

TEST(OslibTest, ExecDirHasNoLengthLimit)
{
    // The variable marks a run started by this test. Skipping there stops a copy from making
    // further copies.
    if (getenv("ZYVA_TEST_EXPECT_EXEC_DIR")) {
        GTEST_SKIP() << "inside the copy";
    }
    // mkdtemp writes the generated name into this buffer, so it must be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/zyva-execdir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    fs::path top = tmpl;
    fs::path deep = top;
    for (char c : {'a', 'b', 'c'}) {
        // Each name of 200 characters stays under the usual limit of 255 per component. With a
        // slash each they add 603 to the 24 characters of the top directory, 627 in all.
        deep /= std::string(200, c);
    }
    fs::create_directories(deep);
    ASSERT_GT(deep.string().size(), 600u);
    fs::path copy = deep / "test-oslib";
    fs::copy_file("/proc/self/exe", copy);
    fs::permissions(copy, fs::perms::owner_all);

    std::string filter = "--gtest_filter=OslibTest.ExecDirIsTheProgramsDirectory";
    std::string env = "ZYVA_TEST_EXPECT_EXEC_DIR=" + deep.string();
    const char *argv[] = {copy.c_str(), filter.c_str(), nullptr};
    gchar **envp = g_get_environ();
    // g_environ_setenv takes over the array and may return a different one, so the result must
    // replace envp. It is a copy of the environment, so this process does not get the variable
    // itself.
    envp = g_environ_setenv(envp, "ZYVA_TEST_EXPECT_EXEC_DIR", deep.c_str(), TRUE);
    gint status = -1;
    gchar *out = nullptr;
    GError *gerr = nullptr;
    gboolean ran = g_spawn_sync(nullptr, const_cast<gchar **>(argv), envp, G_SPAWN_DEFAULT,
                                nullptr, nullptr, &out, nullptr, &status, &gerr);
    g_strfreev(envp);
    EXPECT_TRUE(ran) << (gerr ? gerr->message : "");
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << out;
    // A run whose filter matches no test also exits with 0, so the output must show that one test
    // really ran.
    EXPECT_NE(strstr(out ? out : "", "[  PASSED  ] 1 test"), nullptr) << out;
    g_free(out);
    if (gerr) {
        g_error_free(gerr);
    }
    fs::remove_all(top);
}

TEST(OslibDeathTest, GetPidNameIsNotSupported)
{
    // The pattern is a regular expression, so the parentheses of the function's signature are
    // escaped.
    EXPECT_DEATH(zyva_get_pid_name(getpid()),
                 "zyva_get_pid_name\\(pid_t\\): code should not be reached");
}

TEST(OslibTest, SocketInitNeedsNothing)
{
    EXPECT_EQ(socket_init(), 0);
}

TEST(OslibTest, SocketsAndAcceptedConnectionsAreCloseOnExec)
{
    int lfd = zyva_socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    EXPECT_TRUE(fcntl(lfd, F_GETFD) & FD_CLOEXEC);
    struct sockaddr_in sa = loopback(0);
    ASSERT_EQ(bind(lfd, as_sa(&sa), sizeof(sa)), 0);
    ASSERT_EQ(listen(lfd, 1), 0);
    // The first address held port 0; the client needs the port the kernel chose.
    sa = loopback(bound_port(lfd));
    int cfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(cfd, as_sa(&sa), sizeof(sa)), 0);

    struct sockaddr_in peer;
    socklen_t len = sizeof(peer);
    int afd = zyva_accept(lfd, reinterpret_cast<struct sockaddr *>(&peer), &len);
    ASSERT_GE(afd, 0);
    EXPECT_TRUE(fcntl(afd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(len, sizeof(peer));
    // The peer address filled in by accept must be the client's own local end.
    EXPECT_EQ(ntohs(peer.sin_port), bound_port(cfd));

    // Nagle off; corking is not used.
    int v = 0;
    len = sizeof(v);
    EXPECT_EQ(socket_set_nodelay(afd), 0);
    ASSERT_EQ(getsockopt(afd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
    // The call reports success yet leaves TCP_CORK off. v is set to 1 beforehand, so the 0 checked
    // below must come from getsockopt, and len is reset because getsockopt uses it both ways.
    EXPECT_EQ(socket_set_cork(afd, 1), 0);
    v = 1;
    len = sizeof(v);
    ASSERT_EQ(getsockopt(afd, IPPROTO_TCP, TCP_CORK, &v, &len), 0);
    EXPECT_EQ(v, 0);

    close(afd);
    close(cfd);
    close(lfd);

    EXPECT_EQ(zyva_socket(AF_MAX + 1, SOCK_STREAM, 0), -1);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(OslibTest, OpenUsesTheModeOnlyWhenCreating)
{
    g_autofree char *dir = g_dir_make_tmp("zyva-oslib-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    const std::string path = std::string(dir) + "/f";
    // The umask belongs to the whole process and decides the final mode: under 022 the requested
    // 0640 stays 0640, while under 077 it would become 0600. It is fixed for the test and restored
    // at the end.
    mode_t old_mask = umask(022);

    int fd = zyva_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(zyva_close(fd), 0);

    // No mode is passed: without O_CREAT no file is made, so there is nothing to apply it to.
    fd = zyva_open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(zyva_close(fd), 0);
    // A second close reports the host's failure.
    EXPECT_EQ(zyva_close(fd), -1);
    EXPECT_EQ(errno, EBADF);

    EXPECT_EQ(zyva_open((path + "-missing").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(zyva_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600), -1);
    EXPECT_EQ(errno, EEXIST);

    umask(old_mask);
    fs::remove_all(dir);
}

TEST(OslibTest, WriteFullStopsAtAnErrorWithTheCountSoFar)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    int cap = fcntl(p[1], F_GETPIPE_SZ);
    ASSERT_GT(cap, 0);
    // Four times the pipe's capacity, with no reader. With a capacity of 65536, the pipe takes
    // 65536 of the 262144 bytes and then refuses more; the count so far is returned and errno
    // tells why it stopped.
    std::vector<char> data(static_cast<size_t>(cap) * 4, 'x');
    errno = 0;
    EXPECT_EQ(zyva_write_full(p[1], data.data(), data.size()), cap);
    EXPECT_EQ(errno, EAGAIN);
    close(p[0]);
    close(p[1]);
}

// An empty handler is needed: SIGUSR1 would end the process by default, and an ignored signal
// would not interrupt the write.
void ignore_signal(int)
{
}

// Signals that interrupt a write blocked on a full pipe do not cut it short.
TEST(OslibTest, WriteFullRetriesInterruptedWrites)
{
    struct sigaction sa = {}, old_sa;
    sa.sa_handler = ignore_signal;  // no SA_RESTART: writes see EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_sa), 0);

    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // 1 MiB is far more than a pipe holds by default, so the writer blocks until somebody reads.
    const std::vector<char> data(1 << 20, 'y');
    ssize_t written = -1;
    std::thread writer([&] { written = zyva_write_full(p[1], data.data(), data.size()); });
    // Nothing is read until all five signals are sent, so the writer cannot finish early: it is
    // still there to receive each one, most likely blocked in write.
    for (int i = 0; i < 5; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        pthread_kill(writer.native_handle(), SIGUSR1);
    }
    size_t total = 0;
    std::vector<char> buf(64 << 10);
    // The loop stops by count, not at end of file: this process keeps the write end open, so one
    // more read would block.
    while (total < data.size()) {
        ssize_t n = read(p[0], buf.data(), buf.size());
        ASSERT_GT(n, 0);
        total += static_cast<size_t>(n);
    }
    writer.join();
    EXPECT_EQ(written, static_cast<ssize_t>(data.size()));
    EXPECT_EQ(total, data.size());
    close(p[0]);
    close(p[1]);
    sigaction(SIGUSR1, &old_sa, nullptr);
}

// The protection of the mapping that holds addr, as the kernel lists it.
std::string protection_of(const void *addr)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    while (std::getline(maps, line)) {
        uintptr_t start, end;
        // Four permission characters and the terminating zero; the %4s in the scan keeps to that
        // size.
        char perms[5] = {};
        if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, perms) == 3 &&
            a >= start && a < end) {
            // The end address in a maps line is exclusive, so an address on the border belongs to
            // the next mapping. If no line matches, the function returns an empty string, which
            // differs from any permission text.
            return perms;
        }
    }
    return "";
}

TEST(OslibTest, MprotectChangesThePageProtection)
{
    const size_t page = page_size();
    void *p = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(zyva_mprotect_none(p, page), 0);
    // Only the first of the two pages loses its access. The kernel splits the mapping, so each
    // page is looked up with its own permissions.
    EXPECT_EQ(protection_of(p), "---p");
    EXPECT_EQ(protection_of(static_cast<char *>(p) + page), "rw-p");
    EXPECT_EQ(zyva_mprotect_rwx(p, 2 * page), 0);
    EXPECT_EQ(protection_of(p), "rwxp");
    munmap(p, 2 * page);

    // Pages that are not mapped cannot be protected.  Page 0 is never
    // mapped (the kernel keeps the lowest addresses free), whereas the pages
    // just unmapped may be taken again at once by another thread.
    std::string err;
    // Captured because the call must not only return -1 but also print the failing function and
    // the error number to stderr.
    testing::internal::CaptureStderr();
    int rc = zyva_mprotect_none(nullptr, page);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("zyva_mprotect__osdep: mprotect failed with error code " +
                       std::to_string(ENOMEM) + "\n"),
              std::string::npos)
        << err;
}

TEST(OslibDeathTest, MprotectNeedsPageAlignment)
{
    static char buf[8192];
    char *page = reinterpret_cast<char *>(ZYVA_ALIGN_UP(reinterpret_cast<uintptr_t>(buf), 4096));
    // page + 1 leaves 1 in the bits below the mask and trips the address check. The next call has
    // an aligned address but a size of 1, so it is the size check that stops it.
    EXPECT_DEATH(zyva_mprotect_none(page + 1, page_size()), "addr & ~zyva_real_host_page_mask");
    EXPECT_DEATH(zyva_mprotect_rwx(page, 1), "size & ~zyva_real_host_page_mask");
}

TEST(OslibTest, MadviseGivesTheHostsAdvice)
{
    size_t len = size_t(page_size());
    void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    // A non-zero fill makes the effect visible: had the advice been ignored, the byte below would
    // still read 0x5A.
    memset(p, 0x5A, len);
    ASSERT_EQ(zyva_madvise(p, len, MADV_DONTNEED), 0);
    EXPECT_EQ(static_cast<uint8_t *>(p)[0], 0) << "a dropped anonymous page reads as zeros";
    errno = 0;
    // -1 is no known advice. The host's EINVAL must come through, here and for the unaligned
    // address below.
    EXPECT_EQ(zyva_madvise(p, len, -1), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(zyva_madvise(static_cast<uint8_t *>(p) + 1, len, MADV_DONTNEED), -1)
        << "an unaligned address";
    EXPECT_EQ(errno, EINVAL);
    munmap(p, len);
}

TEST(OslibTest, HardwareVersionTextAndTheHostFlag)
{
    EXPECT_STREQ(zyva_hw_version(), "2.5+");
    zyva_set_hw_version("0.15");
    EXPECT_STREQ(zyva_hw_version(), "0.15");
    // The version text is shared by the whole process, so the initial value is put back for
    // whatever runs later.
    zyva_set_hw_version("2.5+");

    EXPECT_FALSE(zyva_host_flag_get());
    // Setting the flag must have no effect: the getter returns false before and after.
    zyva_host_flag_set(true);
    EXPECT_FALSE(zyva_host_flag_get());
}

} // namespace
