// The disk exerciser's command set: byte-range reads and writes with fill
// and verification patterns, vectored and asynchronous requests, zero,
// compressed and VM-state transfers, discards, flushes, truncation,
// allocation maps, reopening, timing, breakpoints and fault injection.
#include "util/osdep.h"

#include "block/zyva-io.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <getopt.h>
#include <string>
#include <sys/time.h>
#include <vector>

#include "block/accounting.h"
#include "block/aio.h"
#include "block/block-backend.h"
#include "block/block-int.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/main-loop.h"
#include "util/option.h"
#include "util/oslib.h"
#include "util/timer.h"
#include "zobject/zdict.h"

namespace {

using Handler = int (*)(BlockBackend *blk, int argc, char **argv);

// Set on a row whose handler runs whether or not there is a backend; init_check_command lets it
// through before looking at anything else. The cast is there because 0x80000000 is an unsigned
// literal that does not fit a 32-bit int.
constexpr int CMD_FLAG_GLOBAL = static_cast<int>(0x80000000);
// A handler with this flag may be called with a null blk and must not use it.
constexpr int CMD_NOFILE_OK = 0x00000001;
// The largest request the exerciser issues.
constexpr int64_t MAX_REQ = 0x7FFFFE00;

// One row of the command table. command() checks the word count, obtains the permissions and calls
// the handler; help_f prints the texts. Handlers get argv with the command's own name at index 0,
// as main does.
struct ExerciserCommand {
    const char *name;
    const char *altname;
    Handler handler;
    // Both limits count the words after the command name, options included, and an argmax of -1
    // means no upper limit. A handler that reads argv[1] without a check of its own relies on
    // argmin being at least 1.
    int argmin;
    int argmax;
    int canpush;
    int flags;
    const char *args;
    const char *oneline;
    // Prints the extended help. May be null, in which case help_f stops after the one-line form.
    void (*help)();
    // Permission bits the backend must hold before the handler runs, or 0 for a command that asks
    // for none.
    uint64_t perm;
};

// The table lives inside the function so that it is constructed on first use. Registration runs
// from static initializers, where a plain global vector in another translation unit might not
// exist yet.
std::vector<ExerciserCommand> &cmdtab()
{
    static std::vector<ExerciserCommand> t;
    return t;
}

// Keeps the table sorted by name after each insertion, which is the order in which help lists the
// commands. Both the insertion and the sort move rows, so a pointer obtained from find_command
// does not survive another registration.
void add_command(const ExerciserCommand &ci)
{
    // A row that wants permissions must also be one that requires a backend, because command()
    // passes blk straight to the permission calls. The assertion stops a row that combines perm
    // with either of the two flags.
    assert(ci.perm == 0 || (ci.flags & (CMD_FLAG_GLOBAL | CMD_NOFILE_OK)) == 0);
    auto &t = cmdtab();
    t.push_back(ci);
    std::sort(t.begin(), t.end(), [](const ExerciserCommand &a, const ExerciserCommand &b) {
        return strcmp(a.name, b.name) < 0;
    });
}

// Matches the full name or the alias exactly and with regard to case; abbreviations are not
// accepted. For example "r" finds read through its altname, while "rea" finds nothing and gives
// null.
const ExerciserCommand *find_command(const char *word)
{
    for (const ExerciserCommand &c : cmdtab()) {
        if (!strcmp(c.name, word) || (c.altname && !strcmp(c.altname, word))) {
            return &c;
        }
    }
    return nullptr;
}

// The row being run. command() sets it just before calling the handler, since usage() takes the
// name and argument summary from here and not from a parameter.
const ExerciserCommand *current;
// The context zyva_io_command holds while its command runs.
AioContext *command_ctx;

// The main loop gives up the big lock and takes it back, and the big lock
// comes before a context's lock: the wait must not hold the command's.
void wait_in_main_loop()
{
    // The pointer is tested again after the wait instead of being remembered. A command started
    // from inside the main loop replaces command_ctx for its own run and puts the old value back,
    // so the context taken again below is the one released here.
    if (command_ctx) {
        aio_context_release(command_ctx);
    }
    main_loop_wait(false);
    if (command_ctx) {
        aio_context_acquire(command_ctx);
    }
}

// Returns 0 so that a handler can end with "return usage()". A wrong option therefore counts as a
// completed command, and zyva_io_command returns false for it as it does after a successful one.
int usage()
{
    printf("%s %s -- %s\n", current->name, current->args ? current->args : "", current->oneline);
    return 0;
}

// Numbers.

int64_t parse_size_arg(const char *s)
{
    // Folds value and error into one signed number: zero and above is the size, below zero is an
    // errno code. A value above INT64_MAX would turn negative in the cast and look like an error
    // code, so it becomes -ERANGE first.
    uint64_t v;
    int r = zyva_strtosz(s, nullptr, &v);
    if (r == 0 && v > INT64_MAX) {
        return -ERANGE;
    }
    return r < 0 ? r : static_cast<int64_t>(v);
}

// Expects the negative result of parse_size_arg together with the word it came from. It only
// prints; the caller still has to return.
void print_size_error(int64_t err, const char *word)
{
    if (err == -ERANGE) {
        printf("Parsing error: argument too large -- %s\n", word);
    } else if (err == -EINVAL) {
        printf("Parsing error: non-numeric argument, or extraneous/unrecognized suffix -- %s\n",
               word);
    } else {
        printf("Parsing error: %s\n", word);
    }
}

// The pattern byte of -P, or -1 after its message.
int parse_pattern_byte(const char *s)
{
    // Base 0 lets the byte be written in decimal, hex or octal: "171" and "0xab" both give 171,
    // and "010" gives 8. errno is cleared first because strtol leaves it alone on success, end ==
    // s catches a word without digits, and *end catches trailing text such as "12x".
    char *end;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (errno || end == s || *end || v < 0 || v > 255) {
        printf("%s is not a valid pattern byte\n", s);
        return -1;
    }
    return static_cast<int>(v);
}

// Formatting.

std::string format_size(uint64_t value)
{
    // The units run from largest to smallest, so the first one that value reaches is the right
    // one. 1536 reaches only the last entry and prints as "1.500 KiB".
    static constexpr struct {
        int shift;
        const char *unit;
    } units[] = {{60, " EiB"}, {50, " PiB"}, {40, " TiB"},
                 {30, " GiB"}, {20, " MiB"}, {10, " KiB"}};
    char buf[64];
    const char *unit = " bytes";
    double v = static_cast<double>(value);
    bool scaled = false;
    for (const auto &u : units) {
        if (value >= (1ULL << u.shift)) {
            snprintf(buf, sizeof(buf), "%.3f", v / static_cast<double>(1ULL << u.shift));
            unit = u.unit;
            scaled = true;
            break;
        }
    }
    // Below 1024 the number is printed with %f, so 100 first becomes "100.000000". The cut at
    // ".000" further down then leaves "100 bytes".
    if (!scaled) {
        snprintf(buf, sizeof(buf), "%f", v);
    }
    std::string s = buf;
    // Drops a fraction of zeros, turning "2.000" into "2". As the text has already been rounded to
    // three places, a size slightly above a whole unit also prints as whole: 1073741825 gives "1
    // GiB".
    size_t dot = s.find(".000");
    if (dot != std::string::npos) {
        s.resize(dot);
    }
    return s + unit;
}

// Uses two layouts. From one second up, or always when machine is set, it is hours:minutes:seconds
// with hundredths, so 3725.5 seconds gives "1:02:05.50". Otherwise it is a fraction with four
// places, so 123456 microseconds gives "0.1234 sec". Extra digits are cut off, not rounded.
std::string format_time(const timeval &t, bool machine)
{
    char buf[64];
    unsigned s = static_cast<unsigned>(t.tv_sec);
    unsigned u = static_cast<unsigned>(t.tv_usec);
    if (machine || s) {
        snprintf(buf, sizeof(buf), "%u:%02u:%02u.%02u", s / 3600, (s / 60) % 60, s % 60, u / 10000);
    } else {
        snprintf(buf, sizeof(buf), "0.%04u sec", u / 100);
    }
    return buf;
}

timeval now()
{
    timeval t;
    zyva_gettimeofday(&t);
    return t;
}

// Subtracts with one borrow: 5.200000 minus 3.700000 first gives 2 seconds and -500000
// microseconds, then 1.500000. One borrow is enough as long as both inputs have tv_usec between 0
// and 999999.
timeval tsub(timeval a, const timeval &b)
{
    a.tv_sec -= b.tv_sec;
    a.tv_usec -= b.tv_usec;
    if (a.tv_usec < 0) {
        a.tv_usec += 1000000;
        a.tv_sec--;
    }
    return a;
}

void print_io_report(const char *op, const timeval &t, int64_t offset, int64_t count, int64_t total,
                     int cnt, bool machine)
{
    double secs = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    double rate = static_cast<double>(total) / secs;
    double ops = cnt / secs;
    if (machine) {
        printf("%lld,%d,%s,%.3f,%.3f\n", static_cast<long long>(total), cnt,
               format_time(t, true).c_str(), rate, ops);
        return;
    }
    printf("%s %lld/%lld bytes at offset %lld\n", op, static_cast<long long>(total),
           static_cast<long long>(count), static_cast<long long>(offset));
    printf("%s, %d ops; %s (%s/sec and %.4f ops/sec)\n",
           format_size(static_cast<uint64_t>(total)).c_str(), cnt, format_time(t, false).c_str(),
           format_size(static_cast<uint64_t>(rate)).c_str(), ops);
}

// Prints 16 bytes a row, labelled with the position on the device and not in the buffer: 20 bytes
// read at 512 give the rows 00000200 and 00000210. The second row holds four bytes and is not
// padded, so its text column starts further left. Anything but letters and digits shows as a dot.
void dump_hex(const uint8_t *p, int64_t offset, int64_t len)
{
    for (int64_t i = 0; i < len; i += 16) {
        int64_t n = std::min<int64_t>(16, len - i);
        printf("%08llx:  ", static_cast<unsigned long long>(offset + i));
        for (int64_t j = 0; j < n; j++) {
            printf("%02x ", p[i + j]);
        }
        printf(" ");
        for (int64_t j = 0; j < n; j++) {
            printf("%c", isalnum(p[i + j]) ? p[i + j] : '.');
        }
        printf("\n");
    }
}

// Buffers.

uint8_t *alloc_buf(BlockBackend *blk, size_t len, int fill)
{
    // A length of 0 is raised to 1 for the allocation only, so that an empty request still has a
    // buffer; build_iovec's callers take null to mean failure. memset keeps the true length. The
    // caller frees the result with zyva_vfree.
    auto *b = static_cast<uint8_t *>(blk_blockalign(blk, len ? len : 1));
    memset(b, fill, len);
    return b;
}

// One buffer of the words' total size, the vector's elements back to back in
// it; null after its message.
uint8_t *build_iovec(BlockBackend *blk, IOVector *ziov, char **words, int n, int fill)
{
    // All words are parsed and checked before anything is allocated or ziov is initialised. After
    // a null return there is thus nothing to release, and callers must not call
    // zyva_iovec_destroy.
    std::vector<int64_t> lens;
    int64_t total = 0;
    for (int i = 0; i < n; i++) {
        int64_t len = parse_size_arg(words[i]);
        if (len < 0) {
            print_size_error(len, words[i]);
            return nullptr;
        }
        if (len > MAX_REQ) {
            printf("Argument '%s' exceeds maximum size %llu\n", words[i],
                   static_cast<unsigned long long>(MAX_REQ));
            return nullptr;
        }
        // The sum has the same limit as a single element. Two lengths of 1073741824 each pass the
        // check above, but after the first only 1073741312 bytes remain, so the second is refused.
        if (len > MAX_REQ - total) {
            printf("The total number of bytes exceed the maximum size %llu\n",
                   static_cast<unsigned long long>(MAX_REQ));
            return nullptr;
        }
        lens.push_back(len);
        total += len;
    }
    uint8_t *buf = alloc_buf(blk, static_cast<size_t>(total), fill);
    zyva_iovec_init(ziov, n);
    uint8_t *p = buf;
    // The elements divide the buffer without gaps: for "1k 512" they start at bytes 0 and 1024 of
    // a 1536-byte buffer. That lets the callers fill, verify and dump it as one piece while the
    // request is still vectored.
    for (int64_t len : lens) {
        zyva_iovec_add(ziov, p, static_cast<size_t>(len));
        p += len;
    }
    return buf;
}

// Synchronous requests.

struct Waiter {
    // Set by waiter_cb and polled by wait_for. ret means nothing until this is true.
    bool done = false;
    int ret = 0;
};

// Stores the result before raising done, so that whoever sees done also finds the final ret.
void waiter_cb(void *opaque, int ret)
{
    auto *w = static_cast<Waiter *>(opaque);
    w->ret = ret;
    w->done = true;
}

// Turns an asynchronous request into a blocking one by running the main loop until waiter_cb has
// fired. The Waiter sits on the caller's stack and the request holds a pointer to it, so returning
// any earlier would leave the callback writing to a dead frame. Other events are handled during
// the wait too.
int wait_for(Waiter &w)
{
    while (!w.done) {
        wait_in_main_loop();
    }
    return w.ret;
}

// Returns 1 on success and a negative errno on failure. The byte total is the size of the vector
// and is set in both cases, so callers have to look at the return value first.
int do_preadv(BlockBackend *blk, IOVector *ziov, int64_t offset, int64_t *total)
{
    Waiter w;
    blk_aio_preadv(blk, offset, ziov, 0, waiter_cb, &w);
    int r = wait_for(w);
    *total = static_cast<int64_t>(ziov->size);
    return r < 0 ? r : 1;
}

// The write counterpart of do_preadv, with the same results; flags go unchanged to the block layer
// and carry BDRV_REQ_FUA when writev is given -f.
int do_pwritev(BlockBackend *blk, IOVector *ziov, int64_t offset, int flags, int64_t *total)
{
    Waiter w;
    blk_aio_pwritev(blk, offset, ziov, flags, waiter_cb, &w);
    int r = wait_for(w);
    *total = static_cast<int64_t>(ziov->size);
    return r < 0 ? r : 1;
}

// The low nine bits are zero exactly for multiples of 512: 1536 & 511 is 0, while 1000 & 511 is
// 488. Used for VM-state and compressed transfers; ordinary reads and writes skip it.
bool check_sector_aligned(int64_t offset, int64_t count)
{
    if (offset & 511) {
        printf("%lld is not a sector-aligned value for 'offset'\n", static_cast<long long>(offset));
        return false;
    }
    if (count & 511) {
        printf("%lld is not a sector-aligned value for 'count'\n", static_cast<long long>(count));
        return false;
    }
    return true;
}

// Parses offset and count words; false after the message.
bool parse_off_count(char **words, int64_t *offset, int64_t *count, int64_t limit)
{
    *offset = parse_size_arg(words[0]);
    // The two words are checked in order, and the first bad one ends the parse after its message.
    // A caller may use the two outputs only after a true result.
    if (*offset < 0) {
        print_size_error(*offset, words[0]);
        return false;
    }
    *count = parse_size_arg(words[1]);
    if (*count < 0) {
        print_size_error(*count, words[1]);
        return false;
    }
    // The limit is what lets callers cast count to int for the block calls: MAX_REQ is 0x7FFFFE00,
    // just below the largest 32-bit int, 0x7FFFFFFF.
    if (*count > limit) {
        printf("length cannot exceed %llu, given %s\n", static_cast<unsigned long long>(MAX_REQ),
               words[1]);
        return false;
    }
    return true;
}

// Commands.

int read_f(BlockBackend *blk, int argc, char **argv)
{
    // Everything is validated before the buffer is allocated, so the early returns have nothing to
    // free. From the allocation on there is a single way out, past zyva_vfree.
    bool Cflag = false, qflag = false, vflag = false, Pflag = false, sflag = false, lflag = false,
         bflag = false;
    int pattern = 0;
    int64_t pattern_offset = 0, pattern_count = 0;
    int c;
    // The leading "+" makes getopt stop at the first word that is not an option, without
    // reordering argv. When the loop ends, optind is the index of the offset word.
    while ((c = getopt(argc, argv, "+bCl:pP:qs:v")) != -1) {
        switch (c) {
        case 'b':
            bflag = true;
            break;
        case 'C':
            Cflag = true;
            break;
        case 'l':
            lflag = true;
            pattern_count = parse_size_arg(optarg);
            if (pattern_count < 0) {
                print_size_error(pattern_count, optarg);
                return 0;
            }
            break;
        // Accepted without effect, so that command lines that still pass it keep working.
        case 'p':
            break;
        case 'P':
            Pflag = true;
            pattern = parse_pattern_byte(optarg);
            if (pattern < 0) {
                return 0;
            }
            break;
        case 'q':
            qflag = true;
            break;
        case 's':
            sflag = true;
            pattern_offset = parse_size_arg(optarg);
            if (pattern_offset < 0) {
                print_size_error(pattern_offset, optarg);
                return 0;
            }
            break;
        case 'v':
            vflag = true;
            break;
        default:
            return usage();
        }
    }
    if (optind != argc - 2) {
        return usage();
    }
    int64_t offset, count;
    if (!parse_off_count(argv + optind, &offset, &count, MAX_REQ)) {
        return 0;
    }
    // -l and -s only narrow the range that -P checks, so without a pattern they are a usage error.
    // This has to wait until all options are read, as they may come in any order.
    if (!Pflag && (lflag || sflag)) {
        return usage();
    }
    // Without -l the check runs from the -s offset to the end of the data: a 4096-byte read with
    // -s 1k verifies 3072 bytes.
    if (!lflag) {
        pattern_count = count - pattern_offset;
    }
    // A start beyond the data makes the default count negative: -s 8k on a 4k read gives -4096. An
    // explicit length can overrun as well: -s 1k -l 4k on the same read ends at 5120, beyond 4096.
    if (pattern_count < 0 || pattern_offset + pattern_count > count) {
        printf("pattern verification range exceeds end of read data\n");
        return 0;
    }
    if (bflag && !check_sector_aligned(offset, count)) {
        return 0;
    }
    // The buffer is filled with 0xab before the read, so its contents are defined even where the
    // read stores nothing.
    uint8_t *buf = alloc_buf(blk, static_cast<size_t>(count), 0xab);
    timeval t1 = now();
    int ret = bflag ? blk_load_vmstate(blk, buf, offset, static_cast<int>(count))
                    : blk_pread(blk, offset, buf, static_cast<int>(count));
    timeval t2 = now();
    if (ret < 0) {
        printf("read failed: %s\n", strerror(-ret));
    } else {
        int64_t total = ret;
        if (Pflag) {
            // The message gives the start and length of the whole checked range, not the place of
            // the first wrong byte, and is printed once. A mismatch does not end the command: the
            // dump and the statistics still follow.
            for (int64_t i = 0; i < pattern_count; i++) {
                if (buf[pattern_offset + i] != pattern) {
                    printf("Pattern verification failed at offset %lld, %lld bytes\n",
                           static_cast<long long>(offset + pattern_offset),
                           static_cast<long long>(pattern_count));
                    break;
                }
            }
        }
        // -q also suppresses the dump that -v asks for, but not error messages or a failed pattern
        // check.
        if (!qflag) {
            if (vflag) {
                dump_hex(buf, offset, count);
            }
            print_io_report("read", tsub(t2, t1), offset, count, total, 1, Cflag);
        }
    }
    zyva_vfree(buf);
    return 0;
}

// Checks the complete buffer of a vectored read, where there is no -s or -l. Like the check in
// read_f, it names the request's start and length and not the byte that differed.
bool verify_whole(const uint8_t *buf, size_t len, int pattern, int64_t offset)
{
    for (size_t i = 0; i < len; i++) {
        if (buf[i] != pattern) {
            printf("Pattern verification failed at offset %lld, %zd bytes\n",
                   static_cast<long long>(offset), static_cast<ssize_t>(len));
            return false;
        }
    }
    return true;
}

int readv_f(BlockBackend *blk, int argc, char **argv)
{
    bool Cflag = false, qflag = false, vflag = false, Pflag = false;
    int pattern = 0, c;
    while ((c = getopt(argc, argv, "+CP:qv")) != -1) {
        switch (c) {
        case 'C':
            Cflag = true;
            break;
        case 'P':
            Pflag = true;
            pattern = parse_pattern_byte(optarg);
            if (pattern < 0) {
                return 0;
            }
            break;
        case 'q':
            qflag = true;
            break;
        case 'v':
            vflag = true;
            break;
        default:
            return usage();
        }
    }
    // At least two words must remain, the offset and one length. Each further word adds an element
    // to the vector.
    if (optind > argc - 2) {
        return usage();
    }
    int64_t offset = parse_size_arg(argv[optind]);
    if (offset < 0) {
        print_size_error(offset, argv[optind]);
        return 0;
    }
    // Steps past the offset, so that argv + optind and argc - optind describe just the lengths.
    optind++;
    IOVector ziov;
    uint8_t *buf = build_iovec(blk, &ziov, argv + optind, argc - optind, 0xab);
    if (!buf) {
        return 0;
    }
    timeval t1 = now();
    int64_t total;
    int ret = do_preadv(blk, &ziov, offset, &total);
    timeval t2 = now();
    if (ret < 0) {
        printf("readv failed: %s\n", strerror(-ret));
    } else {
        if (Pflag) {
            verify_whole(buf, ziov.size, pattern, offset);
        }
        if (!qflag) {
            if (vflag) {
                dump_hex(buf, offset, static_cast<int64_t>(ziov.size));
            }
            print_io_report("read", tsub(t2, t1), offset, static_cast<int64_t>(ziov.size), total, 1,
                            Cflag);
        }
    }
    // Reached on success and on a failed read alike, since the vector and the buffer exist from
    // build_iovec onwards. The vector's elements point into buf, so neither may be used after
    // this.
    zyva_iovec_destroy(&ziov);
    zyva_vfree(buf);
    return 0;
}

// One command for four kinds of write: VM state, zeroes, compressed and plain. The option checks
// come first, then the numbers, then the buffer, so a refused combination touches neither memory
// nor the device.
int write_f(BlockBackend *blk, int argc, char **argv)
{
    bool bflag = false, cflag = false, Cflag = false, qflag = false, zflag = false, Pflag = false;
    int flags = 0, pattern = 0xcd, c;
    while ((c = getopt(argc, argv, "+bcCfpP:quz")) != -1) {
        switch (c) {
        case 'b':
            bflag = true;
            break;
        case 'c':
            cflag = true;
            break;
        case 'C':
            Cflag = true;
            break;
        case 'f':
            flags |= BDRV_REQ_FUA;
            break;
        case 'p':
            break;
        case 'P':
            Pflag = true;
            pattern = parse_pattern_byte(optarg);
            if (pattern < 0) {
                return 0;
            }
            break;
        case 'q':
            qflag = true;
            break;
        case 'u':
            flags |= BDRV_REQ_ALLOW_UNMAP;
            break;
        case 'z':
            zflag = true;
            break;
        default:
            return usage();
        }
    }
    if (optind != argc - 2) {
        return usage();
    }
    if (bflag && zflag) {
        printf("-b and -z cannot be specified at the same time\n");
        return 0;
    }
    // FUA travels in flags, and the VM-state and compressed calls below take no flags argument, so
    // the request could not be honoured there.
    if ((flags & BDRV_REQ_FUA) && (bflag || cflag)) {
        printf("-f and -b or -c cannot be specified at the same time\n");
        return 0;
    }
    if ((flags & BDRV_REQ_ALLOW_UNMAP) && !zflag) {
        printf("-u requires -z to be specified\n");
        return 0;
    }
    // A zero write has no data buffer, so there is nothing a pattern could fill.
    if (zflag && Pflag) {
        printf("-z and -P cannot be specified at the same time\n");
        return 0;
    }
    int64_t offset, count;
    if (!parse_off_count(argv + optind, &offset, &count, MAX_REQ)) {
        return 0;
    }
    if ((bflag || cflag) && !check_sector_aligned(offset, count)) {
        return 0;
    }
    // A null buffer marks the zero write, and the cleanup at the end tests for it.
    uint8_t *buf = zflag ? nullptr : alloc_buf(blk, static_cast<size_t>(count), pattern);
    int n = static_cast<int>(count);
    timeval t1 = now();
    int ret;
    // The zero and compressed calls are judged only by whether they fail, so their report uses the
    // requested count. The VM-state and plain calls replace total with their own return value.
    int64_t total = count;
    // The order of the tests decides when options are combined: -b comes before -c, and -z comes
    // before -c.
    if (bflag) {
        ret = blk_save_vmstate(blk, buf, offset, n);
        total = ret;
    } else if (zflag) {
        ret = blk_pwrite_zeroes(blk, offset, n, flags);
    } else if (cflag) {
        ret = blk_pwrite_compressed(blk, offset, buf, n);
    } else {
        ret = blk_pwrite(blk, offset, buf, n, flags);
        total = ret;
    }
    timeval t2 = now();
    if (ret < 0) {
        printf("write failed: %s\n", strerror(-ret));
    } else if (!qflag) {
        print_io_report("wrote", tsub(t2, t1), offset, count, total, 1, Cflag);
    }
    if (buf) {
        zyva_vfree(buf);
    }
    return 0;
}

// Like write_f for plain data, but with one vector element per length word. The pattern is known
// before build_iovec runs, as the buffer is filled when it is allocated.
int writev_f(BlockBackend *blk, int argc, char **argv)
{
    bool Cflag = false, qflag = false;
    int flags = 0, pattern = 0xcd, c;
    while ((c = getopt(argc, argv, "+CfqP:")) != -1) {
        switch (c) {
        case 'C':
            Cflag = true;
            break;
        case 'f':
            flags |= BDRV_REQ_FUA;
            break;
        case 'q':
            qflag = true;
            break;
        case 'P':
            pattern = parse_pattern_byte(optarg);
            if (pattern < 0) {
                return 0;
            }
            break;
        default:
            return usage();
        }
    }
    if (optind > argc - 2) {
        return usage();
    }
    int64_t offset = parse_size_arg(argv[optind]);
    if (offset < 0) {
        print_size_error(offset, argv[optind]);
        return 0;
    }
    optind++;
    IOVector ziov;
    uint8_t *buf = build_iovec(blk, &ziov, argv + optind, argc - optind, pattern);
    if (!buf) {
        return 0;
    }
    timeval t1 = now();
    int64_t total;
    int ret = do_pwritev(blk, &ziov, offset, flags, &total);
    timeval t2 = now();
    if (ret < 0) {
        printf("writev failed: %s\n", strerror(-ret));
    } else if (!qflag) {
        print_io_report("wrote", tsub(t2, t1), offset, static_cast<int64_t>(ziov.size), total, 1,
                        Cflag);
    }
    zyva_iovec_destroy(&ziov);
    zyva_vfree(buf);
    return 0;
}

// An asynchronous request, freed by its completion.
struct AioCommandState {
    // The state is on the heap because the handler returns while the request is still running, and
    // the block layer keeps using ziov, buf and acct until the completion callback.
    BlockBackend *blk;
    // Initialised together with buf by build_iovec, and left untouched when zflag is set. The two
    // are released together.
    IOVector ziov;
    int64_t offset;
    uint8_t *buf;
    bool qflag, vflag, Cflag, Pflag, zflag;
    // Filled by block_acct_start before the request is submitted and closed by the completion as
    // done or failed.
    BlockAcctCookie acct;
    int pattern;
    // The time of submission. The completion subtracts it from its own time, so the report covers
    // queueing as well as the transfer.
    timeval t1;
};

// Runs when the write or zero write ends and is the last user of the state. The time is taken
// first, so that accounting and printing do not count towards the request. Failures are printed
// even with -q.
void aio_write_done(void *opaque, int ret)
{
    auto *ctx = static_cast<AioCommandState *>(opaque);
    timeval t2 = now();
    if (ret < 0) {
        printf("aio_write failed: %s\n", strerror(-ret));
        block_acct_failed(blk_get_stats(ctx->blk), &ctx->acct);
    } else {
        block_acct_done(blk_get_stats(ctx->blk), &ctx->acct);
        if (!ctx->qflag) {
            // A zero write never built a vector, so its size comes from the accounting cookie
            // instead.
            int64_t n = ctx->zflag ? ctx->acct.bytes : static_cast<int64_t>(ctx->ziov.size);
            print_io_report("wrote", tsub(t2, ctx->t1), ctx->offset, n, n, 1, ctx->Cflag);
        }
    }
    // The same test decides the cleanup: for a zero write there is no buffer to free and no
    // initialised vector to destroy.
    if (!ctx->zflag) {
        zyva_vfree(ctx->buf);
        zyva_iovec_destroy(&ctx->ziov);
    }
    delete ctx;
}

// Completion of aio_read. The pattern check and the dump must come before the buffer is freed
// below. A pattern mismatch only prints a message; the accounting still records the request as
// done, because the read itself succeeded.
void aio_read_done(void *opaque, int ret)
{
    auto *ctx = static_cast<AioCommandState *>(opaque);
    timeval t2 = now();
    if (ret < 0) {
        printf("readv failed: %s\n", strerror(-ret));
        block_acct_failed(blk_get_stats(ctx->blk), &ctx->acct);
    } else {
        if (ctx->Pflag) {
            verify_whole(ctx->buf, ctx->ziov.size, ctx->pattern, ctx->offset);
        }
        block_acct_done(blk_get_stats(ctx->blk), &ctx->acct);
        if (!ctx->qflag) {
            if (ctx->vflag) {
                dump_hex(ctx->buf, ctx->offset, static_cast<int64_t>(ctx->ziov.size));
            }
            int64_t n = static_cast<int64_t>(ctx->ziov.size);
            print_io_report("read", tsub(t2, ctx->t1), ctx->offset, n, n, 1, ctx->Cflag);
        }
    }
    zyva_vfree(ctx->buf);
    zyva_iovec_destroy(&ctx->ziov);
    delete ctx;
}

// Until the request is submitted this function owns ctx, so each early return deletes it. Once
// blk_aio_preadv has been called it belongs to aio_read_done and must not be touched here again.
int aio_read_f(BlockBackend *blk, int argc, char **argv)
{
    auto *ctx = new AioCommandState{};
    ctx->blk = blk;
    int c;
    while ((c = getopt(argc, argv, "+CP:iqv")) != -1) {
        switch (c) {
        case 'C':
            ctx->Cflag = true;
            break;
        case 'P':
            ctx->Pflag = true;
            ctx->pattern = parse_pattern_byte(optarg);
            if (ctx->pattern < 0) {
                delete ctx;
                return 0;
            }
            break;
        // Takes effect as soon as the option is reached: it adds an invalid read to the statistics
        // and ends the command, without looking at later options or the offset and without issuing
        // a request.
        case 'i':
            printf("injecting invalid read request\n");
            block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_READ);
            delete ctx;
            return 0;
        case 'q':
            ctx->qflag = true;
            break;
        case 'v':
            ctx->vflag = true;
            break;
        default:
            delete ctx;
            return usage();
        }
    }
    if (optind > argc - 2) {
        delete ctx;
        return usage();
    }
    ctx->offset = parse_size_arg(argv[optind]);
    if (ctx->offset < 0) {
        print_size_error(ctx->offset, argv[optind]);
        delete ctx;
        return 0;
    }
    optind++;
    ctx->buf = build_iovec(blk, &ctx->ziov, argv + optind, argc - optind, 0xab);
    // A bad length is counted as an invalid read, whereas a bad offset above only prints its
    // message.
    if (!ctx->buf) {
        block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_READ);
        delete ctx;
        return 0;
    }
    // The start time and the accounting cookie have to be in place before submission, because the
    // completion reads both.
    ctx->t1 = now();
    block_acct_start(blk_get_stats(blk), &ctx->acct, static_cast<int64_t>(ctx->ziov.size),
                     BLOCK_ACCT_READ);
    blk_aio_preadv(blk, ctx->offset, &ctx->ziov, 0, aio_read_done, ctx);
    return 0;
}

// Follows the ownership rule of aio_read_f, with two ways to submit: a zero write described by a
// single length, or a vectored write of pattern data. Both finish in aio_write_done, which uses
// zflag to tell them apart.
int aio_write_f(BlockBackend *blk, int argc, char **argv)
{
    auto *ctx = new AioCommandState{};
    ctx->blk = blk;
    int flags = 0, c;
    // The default fill has to be set before the options are parsed, as -P overwrites it.
    ctx->pattern = 0xcd;
    while ((c = getopt(argc, argv, "+CfiqP:uz")) != -1) {
        switch (c) {
        case 'C':
            ctx->Cflag = true;
            break;
        case 'f':
            flags |= BDRV_REQ_FUA;
            break;
        case 'q':
            ctx->qflag = true;
            break;
        case 'u':
            flags |= BDRV_REQ_ALLOW_UNMAP;
            break;
        case 'P':
            ctx->Pflag = true;
            ctx->pattern = parse_pattern_byte(optarg);
            if (ctx->pattern < 0) {
                delete ctx;
                return 0;
            }
            break;
        case 'i':
            printf("injecting invalid write request\n");
            block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_WRITE);
            delete ctx;
            return 0;
        case 'z':
            ctx->zflag = true;
            break;
        default:
            delete ctx;
            return usage();
        }
    }
    if (optind > argc - 2) {
        delete ctx;
        return usage();
    }
    // Combinations are checked after the loop, so the order in which the options were typed does
    // not matter. Only the first conflict found is printed.
    const char *err = nullptr;
    if (ctx->zflag && optind != argc - 2) {
        err = "-z supports only a single length parameter\n";
    } else if ((flags & BDRV_REQ_ALLOW_UNMAP) && !ctx->zflag) {
        err = "-u requires -z to be specified\n";
    } else if (ctx->zflag && ctx->Pflag) {
        err = "-z and -P cannot be specified at the same time\n";
    }
    if (err) {
        printf("%s", err);
        delete ctx;
        return 0;
    }
    ctx->offset = parse_size_arg(argv[optind]);
    if (ctx->offset < 0) {
        print_size_error(ctx->offset, argv[optind]);
        delete ctx;
        return 0;
    }
    optind++;
    // This path builds neither vector nor buffer. The length is checked against MAX_REQ here
    // because build_iovec, which does it for the other path, is not called, and the value is then
    // cast to int.
    if (ctx->zflag) {
        int64_t count = parse_size_arg(argv[optind]);
        if (count < 0) {
            print_size_error(count, argv[optind]);
            delete ctx;
            return 0;
        }
        if (count > MAX_REQ) {
            printf("length cannot exceed %llu, given %s\n",
                   static_cast<unsigned long long>(MAX_REQ), argv[optind]);
            delete ctx;
            return 0;
        }
        ctx->t1 = now();
        block_acct_start(blk_get_stats(blk), &ctx->acct, count, BLOCK_ACCT_WRITE);
        blk_aio_pwrite_zeroes(blk, ctx->offset, static_cast<int>(count), flags, aio_write_done,
                              ctx);
        return 0;
    }
    ctx->buf = build_iovec(blk, &ctx->ziov, argv + optind, argc - optind, ctx->pattern);
    if (!ctx->buf) {
        block_acct_invalid(blk_get_stats(blk), BLOCK_ACCT_WRITE);
        delete ctx;
        return 0;
    }
    ctx->t1 = now();
    block_acct_start(blk_get_stats(blk), &ctx->acct, static_cast<int64_t>(ctx->ziov.size),
                     BLOCK_ACCT_WRITE);
    blk_aio_pwritev(blk, ctx->offset, &ctx->ziov, flags, aio_write_done, ctx);
    return 0;
}

// Waits for outstanding requests; it does not ask the device to flush its data, which is what
// flush_f does. The drain takes no backend argument, so it is not limited to blk. It is accounted
// on blk as a flush of zero bytes.
int aio_flush_f(BlockBackend *blk, int, char **)
{
    BlockAcctCookie cookie;
    block_acct_start(blk_get_stats(blk), &cookie, 0, BLOCK_ACCT_FLUSH);
    blk_drain_all();
    block_acct_done(blk_get_stats(blk), &cookie);
    return 0;
}

// A failed flush is reported like every other failed request.
int flush_f(BlockBackend *blk, int, char **)
{
    int ret = blk_flush(blk);
    if (ret < 0) {
        printf("flush failed: %s\n", strerror(-ret));
    }
    return 0;
}

// Reads argv[1] without checking argc because its row demands exactly one argument. The row also
// asks for the resize permission on top of write, as the new length may differ in either
// direction.
int truncate_f(BlockBackend *blk, int, char **argv)
{
    int64_t offset = parse_size_arg(argv[1]);
    if (offset < 0) {
        print_size_error(offset, argv[1]);
        return 0;
    }
    Error *err = nullptr;
    if (blk_truncate(blk, offset, PREALLOC_MODE_OFF, &err) < 0) {
        error_report_err(err);
    }
    return 0;
}

int length_f(BlockBackend *blk, int, char **)
{
    int64_t size = blk_getlength(blk);
    if (size < 0) {
        printf("getlength: %s\n", strerror(static_cast<int>(-size)));
        return 0;
    }
    printf("%s\n", format_size(static_cast<uint64_t>(size)).c_str());
    return 0;
}

// The root node, or null after the report the requests print without a
// medium.
BlockNode *root_or_report(BlockBackend *blk, const char *what)
{
    BlockNode *bs = blk_bs(blk);
    // A backend can exist without a node under it. Handlers that go on to use the node itself come
    // through here, so that they do not follow a null pointer.
    if (!bs) {
        printf("%s failed: %s\n", what, strerror(ENOMEDIUM));
    }
    return bs;
}

int info_f(BlockBackend *blk, int, char **)
{
    BlockNode *bs = root_or_report(blk, "info");
    if (!bs) {
        return 0;
    }
    if (bs->drv && bs->drv->format_name) {
        printf("format name: %s\n", bs->drv->format_name);
    }
    if (bs->drv && bs->drv->protocol_name) {
        printf("format name: %s\n", bs->drv->protocol_name);
    }
    // Zeroed first, so that fields the driver does not fill read as 0. If the driver cannot give
    // the information, the command ends quietly with just the names printed.
    BlockDriverInfo bdi = {};
    if (bdrv_get_info(bs, &bdi) < 0) {
        return 0;
    }
    printf("cluster size: %s\n", format_size(static_cast<uint64_t>(bdi.cluster_size)).c_str());
    printf("vm state offset: %s\n",
           format_size(static_cast<uint64_t>(bdi.vm_state_offset)).c_str());
    return 0;
}

int discard_f(BlockBackend *blk, int argc, char **argv)
{
    bool Cflag = false, qflag = false;
    int c;
    while ((c = getopt(argc, argv, "+Cq")) != -1) {
        switch (c) {
        case 'C':
            Cflag = true;
            break;
        case 'q':
            qflag = true;
            break;
        default:
            return usage();
        }
    }
    if (optind != argc - 2) {
        return usage();
    }
    int64_t offset, count;
    // Has its own limit: count may go up to 2147483647, the largest value that fits the int passed
    // to blk_pdiscard, which is a little above MAX_REQ.
    if (!parse_off_count(argv + optind, &offset, &count, INT32_MAX)) {
        return 0;
    }
    timeval t1 = now();
    int ret = blk_pdiscard(blk, offset, static_cast<int>(count));
    timeval t2 = now();
    if (ret < 0) {
        printf("discard failed: %s\n", strerror(-ret));
    } else if (!qflag) {
        print_io_report("discard", tsub(t2, t1), offset, count, count, 1, Cflag);
    }
    return 0;
}

// Counts how many bytes of a range are allocated. Each query describes one stretch of uniform
// state starting at pos, and sum collects only the allocated stretches.
int alloc_f(BlockBackend *blk, int argc, char **argv)
{
    BlockNode *bs = root_or_report(blk, "alloc");
    if (!bs) {
        return 0;
    }
    int64_t offset = parse_size_arg(argv[1]);
    if (offset < 0) {
        print_size_error(offset, argv[1]);
        return 0;
    }
    // Without a count word a single 512-byte sector is examined.
    int64_t count = 512;
    if (argc == 3) {
        count = parse_size_arg(argv[2]);
        if (count < 0) {
            print_size_error(count, argv[2]);
            return 0;
        }
    }
    int64_t remaining = count, sum = 0, pos = offset;
    while (remaining) {
        int64_t num;
        int ret = bdrv_is_allocated(bs, pos, remaining, &num);
        if (ret < 0) {
            printf("is_allocated failed: %s\n", strerror(-ret));
            return 0;
        }
        pos += num;
        remaining -= num;
        if (ret) {
            sum += num;
        }
        // A stretch of length zero means that nothing more can be reported, and without this exit
        // the loop would never end. The total shrinks to what was covered: asking for 4096 when
        // only 1024 bytes exist leaves remaining at 3072, and count becomes 1024.
        if (num == 0) {
            count -= remaining;
            remaining = 0;
        }
    }
    printf("%lld/%lld bytes allocated at offset %s\n", static_cast<long long>(sum),
           static_cast<long long>(count), format_size(static_cast<uint64_t>(offset)).c_str());
    return 0;
}

// Prints one line for each run of equal allocation state. Neighbouring answers with the same state
// are joined, so 1 MiB allocated, 1 MiB allocated and 1 MiB unallocated come out as two lines, 2
// MiB at offset 0 and 1 MiB at offset 2 MiB.
int map_f(BlockBackend *blk, int, char **)
{
    int64_t length = blk_getlength(blk);
    if (length < 0) {
        error_report("Failed to query image length: %s", strerror(static_cast<int>(-length)));
        return 0;
    }
    BlockNode *bs = blk_bs(blk);
    int64_t offset = 0, remaining = length;
    while (remaining > 0) {
        int64_t num = 0, run = 0;
        // Each query is capped at MAX_REQ, so an image longer than that takes several; the inner
        // loop joins them again.
        int first = bdrv_is_allocated(bs, offset, std::min(remaining, MAX_REQ), &num);
        int ret = first;
        // When the state changes, the differing stretch is not added to run. The next round of the
        // outer loop queries it again and starts a new run with it.
        while (ret >= 0 && ret == first && num > 0) {
            run += num;
            if (run >= remaining) {
                break;
            }
            ret = bdrv_is_allocated(bs, offset + run, std::min(remaining - run, MAX_REQ), &num);
        }
        if (ret < 0) {
            error_report("Failed to get allocation status: %s", strerror(-ret));
            return 0;
        }
        // No progress at all while bytes should remain. Going on would repeat the same query for
        // ever, so the command stops with an error.
        if (run == 0) {
            error_report("Unexpected end of image");
            return 0;
        }
        printf("%s (0x%llx) bytes %s at offset %s (0x%llx)\n",
               format_size(static_cast<uint64_t>(run)).c_str(),
               static_cast<unsigned long long>(run), first ? "    allocated" : "not allocated",
               format_size(static_cast<uint64_t>(offset)).c_str(),
               static_cast<unsigned long long>(offset));
        offset += run;
        remaining -= run;
    }
    return 0;
}

// Collects the -o options. It is static and outlives the command, so reopen_f resets it on each
// way out once option parsing has begun; otherwise leftovers would be applied by the next reopen.
ZyvaOptsList reopen_opts = {
    .name = "reopen",
    .implied_opt_name = nullptr,
    .merge_lists = true,
    .head = {},
    .desc =
        {
            {},
        },
};

int reopen_f(BlockBackend *blk, int argc, char **argv)
{
    BlockNode *bs = root_or_report(blk, "reopen");
    if (!bs) {
        return 0;
    }
    // Starts from the node's current flags and cache mode, so whatever no option mentions stays as
    // it is.
    int flags = bs->open_flags;
    bool writethrough = !blk_enable_write_cache(blk);
    bool has_rw = false;
    ZyvaOpts *opts = nullptr;
    int c;
    while ((c = getopt(argc, argv, "+c:o:rw")) != -1) {
        switch (c) {
        case 'c':
            if (bdrv_parse_cache_mode(optarg, &flags, &writethrough) < 0) {
                error_report("Invalid cache option: %s", optarg);
                zyva_opts_reset(&reopen_opts);
                return 0;
            }
            break;
        case 'o':
            if (!zyva_opts_parse_noisily(&reopen_opts, optarg, false)) {
                zyva_opts_reset(&reopen_opts);
                return 0;
            }
            break;
        // -r and -w share one guard, so giving either of them twice is refused as well as giving
        // both.
        case 'r':
        case 'w':
            if (has_rw) {
                error_report("Only one -r/-w option may be given");
                zyva_opts_reset(&reopen_opts);
                return 0;
            }
            flags = c == 'r' ? flags & ~BDRV_O_RDWR : flags | BDRV_O_RDWR;
            has_rw = true;
            break;
        default:
            zyva_opts_reset(&reopen_opts);
            return usage();
        }
    }
    if (optind != argc) {
        zyva_opts_reset(&reopen_opts);
        return usage();
    }
    // Compares the wanted cache mode with the present one and refuses a change while a device is
    // attached. This comes before permissions or the node are touched, so a refusal leaves
    // everything as it was.
    if (writethrough != !blk_enable_write_cache(blk) && blk_get_attached_dev(blk)) {
        error_report("Cannot change cache.writeback: Device attached");
        zyva_opts_reset(&reopen_opts);
        return 0;
    }
    // Applies whenever the resulting flags are read-only, with or without -r. The backend gives up
    // its write permissions so that it does not stand in the way of a read-only node, and the
    // drain before it lets running requests finish while they still hold them. A later write
    // command asks for them again in command().
    if (!(flags & BDRV_O_RDWR)) {
        uint64_t perm, shared;
        bdrv_drain(bs);
        blk_get_perm(blk, &perm, &shared);
        blk_set_perm(blk, perm & ~(BLK_PERM_WRITE | BLK_PERM_WRITE_UNCHANGED), shared,
                     &error_abort);
    }
    // The options are copied into a dictionary before the list is reset. Without -o there is no
    // entry, and a null dictionary is passed on.
    opts = zyva_opts_find(&reopen_opts, nullptr);
    ZDict *dict = opts ? zyva_opts_to_dict(opts, nullptr) : nullptr;
    zyva_opts_reset(&reopen_opts);
    Error *err = nullptr;
    // The node and its children stay quiet from building the queue until the reopen is finished,
    // so that no request runs against a half-changed configuration. The section must be closed on
    // failure too, so err is looked at only afterwards.
    bdrv_subtree_drained_begin(bs);
    BlockReopenQueue *queue = bdrv_reopen_queue(nullptr, bs, dict, flags);
    bdrv_reopen_multiple(bdrv_get_aio_context(bs), queue, &err);
    bdrv_subtree_drained_end(bs);
    if (err) {
        error_report_err(err);
    } else {
        // The write cache setting belongs to the backend, not the node, and is changed only once
        // the reopen has succeeded.
        blk_set_enable_write_cache(blk, !writethrough);
    }
    return 0;
}

// argv[1] is the event and argv[2] the tag by which resume, wait_break and remove_break later
// refer to the stopped request. A backend without a node is turned into -ENOMEDIUM, so that it
// goes through the same error message as a failing call.
int break_f(BlockBackend *blk, int, char **argv)
{
    int ret = blk_bs(blk) ? bdrv_debug_breakpoint(blk_bs(blk), argv[1], argv[2]) : -ENOMEDIUM;
    if (ret < 0) {
        printf("Could not set breakpoint: %s\n", strerror(-ret));
    }
    return 0;
}

int remove_break_f(BlockBackend *blk, int, char **argv)
{
    int ret = blk_bs(blk) ? bdrv_debug_remove_breakpoint(blk_bs(blk), argv[1]) : -ENOMEDIUM;
    if (ret < 0) {
        printf("Could not remove breakpoint %s: %s\n", argv[1], strerror(-ret));
    }
    return 0;
}

int resume_f(BlockBackend *blk, int, char **argv)
{
    int ret = blk_bs(blk) ? bdrv_debug_resume(blk_bs(blk), argv[1]) : -ENOMEDIUM;
    if (ret < 0) {
        printf("Could not resume request: %s\n", strerror(-ret));
    }
    return 0;
}

// Whether a node of the chain of "file" children has the debugging hooks.
bool chain_has_debug_hooks(BlockNode *bs)
{
    // The walk stops at the first driver with the hook, at a node without a driver, or past the
    // end of the chain. Only the first case leaves both bs and its drv set, which is what the
    // return tests.
    while (bs && bs->drv && !bs->drv->debug_is_suspended) {
        bs = bs->file ? bs->file->bs : nullptr;
    }
    return bs && bs->drv;
}

// Without any node that could suspend a request the wait would never end.
int wait_break_f(BlockBackend *blk, int, char **argv)
{
    BlockNode *bs = blk_bs(blk);
    if (!chain_has_debug_hooks(bs)) {
        printf("%s\n", strerror(ENOTSUP));
        return 0;
    }
    // Each pass blocks until the backend's context has something to handle. The check above shows
    // only that a node can suspend requests; if none ever stops under this tag, the loop goes on
    // waiting.
    while (!bdrv_debug_is_suspended(bs, argv[1])) {
        aio_poll(blk_get_aio_context(blk), true);
    }
    return 0;
}

int abort_f(BlockBackend *, int, char **)
{
    abort();
}

int sigraise_f(BlockBackend *, int, char **argv)
{
    int64_t sig = parse_size_arg(argv[1]);
    if (sig < 0) {
        print_size_error(sig, argv[1]);
        return 0;
    }
    if (sig >= 24) {
        printf("signal argument '%s' is too large to be a valid signal\n", argv[1]);
        return 0;
    }
    // The signal may end the process on the spot, and output still held in the stdio buffers would
    // then be lost.
    fflush(stdout);
    fflush(stderr);
    raise(static_cast<int>(sig));
    return 0;
}

void sleep_cb(void *opaque)
{
    *static_cast<bool *>(opaque) = true;
}

// Sleeps by running the main loop until a timer fires, so other requests and events make progress
// meanwhile. The timer holds a pointer to the local flag, and the loop ends only after the
// callback has set it, so no pending timer can outlive the frame.
int sleep_f(BlockBackend *, int, char **argv)
{
    char *end;
    errno = 0;
    long ms = strtol(argv[1], &end, 0);
    if (errno || end == argv[1] || *end || ms < 0) {
        printf("%s is not a valid number\n", argv[1]);
        return 0;
    }
    bool expired = false;
    Timer *timer = timer_new_ns(ZYVA_CLOCK_HOST, sleep_cb, &expired);
    // A wait too long to express ends never rather than overflowing.
    int64_t nowns = zyva_clock_get_ns(ZYVA_CLOCK_HOST);
    // The division checks in advance whether the delay in nanoseconds, added to the present time,
    // still fits. 250 ms becomes 250000000 ns; a value beyond the limit is replaced by the
    // distance to INT64_MAX, which makes the deadline exactly INT64_MAX.
    int64_t delta = ms > (INT64_MAX - nowns) / 1000000 ? INT64_MAX - nowns : ms * 1000000LL;
    timer_mod(timer, nowns + delta);
    while (!expired) {
        wait_in_main_loop();
    }
    timer_free(timer);
    return 0;
}

// Prints the word it is given and not the row's name, so "help r" describes the command under the
// alias the user typed.
void help_oneline(const char *word, const ExerciserCommand *ct)
{
    printf("%s ", word);
    if (ct->args) {
        printf("%s ", ct->args);
    }
    printf("-- %s\n", ct->oneline);
}

// Without an argument it lists each command under its full name in table order, which add_command
// keeps alphabetical. With one it accepts name or alias and adds the extended text where the row
// has one.
int help_f(BlockBackend *, int argc, char **argv)
{
    if (argc == 1) {
        for (const ExerciserCommand &c : cmdtab()) {
            help_oneline(c.name, &c);
        }
        printf("\nUse 'help commandname' for extended help.\n");
        return 0;
    }
    const ExerciserCommand *ct = find_command(argv[1]);
    if (!ct) {
        printf("command %s not found\n", argv[1]);
        return 0;
    }
    help_oneline(argv[1], ct);
    if (ct->help) {
        ct->help();
    }
    return 0;
}

// Extended help.

void read_help()
{
    printf("\n"
           " reads a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'read -v 512 1k' - dumps 1 kilobyte read from 512 bytes into the file\n"
           "\n"
           " Reads a segment of the currently open file, optionally dumping it to the\n"
           " standard output stream (with -v option) for subsequent inspection.\n"
           " -b, -- read from the VM state rather than the virtual disk\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -l, -- length for pattern verification (only with -P)\n"
           " -p, -- ignored for backwards compatibility\n"
           " -P, -- use a pattern to verify read data\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -s, -- start offset for pattern verification (only with -P)\n"
           " -v, -- dump buffer to standard output\n"
           "\n");
}

void readv_help()
{
    printf("\n"
           " reads a range of bytes from the given offset into multiple buffers\n"
           "\n"
           " Example:\n"
           " 'readv -v 512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n"
           "\n"
           " Reads a segment of the currently open file, optionally dumping it to the\n"
           " standard output stream (with -v option) for subsequent inspection.\n"
           " Uses multiple iovec buffers if more than one byte range is specified.\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -P, -- use a pattern to verify read data\n"
           " -v, -- dump buffer to standard output\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           "\n");
}

void write_help()
{
    printf("\n"
           " writes a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'write 512 1k' - writes 1 kilobyte at 512 bytes into the open file\n"
           "\n"
           " Writes into a segment of the currently open file, using a buffer\n"
           " filled with a set pattern (0xcdcdcdcd).\n"
           " -b, -- write to the VM state rather than the virtual disk\n"
           " -c, -- write compressed data with blk_write_compressed\n"
           " -f, -- use Force Unit Access semantics\n"
           " -p, -- ignored for backwards compatibility\n"
           " -P, -- use different pattern to fill file\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -u, -- with -z, allow unmapping\n"
           " -z, -- write zeroes using blk_co_pwrite_zeroes\n"
           "\n");
}

void writev_help()
{
    printf("\n"
           " writes a range of bytes from the given offset source from multiple buffers\n"
           "\n"
           " Example:\n"
           " 'writev 512 1k 1k' - writes 2 kilobytes at 512 bytes into the open file\n"
           "\n"
           " Writes into a segment of the currently open file, using a buffer\n"
           " filled with a set pattern (0xcdcdcdcd).\n"
           " -P, -- use different pattern to fill file\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -f, -- use Force Unit Access semantics\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           "\n");
}

void aio_read_help()
{
    printf("\n"
           " asynchronously reads a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'aio_read -v 512 1k 1k ' - dumps 2 kilobytes read from 512 bytes into the file\n"
           "\n"
           " Reads a segment of the currently open file, optionally dumping it to the\n"
           " standard output stream (with -v option) for subsequent inspection.\n"
           " The read is performed asynchronously and the aio_flush command must be\n"
           " used to ensure all outstanding aio requests have been completed.\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -P, -- use a pattern to verify read data\n"
           " -i, -- treat request as invalid, for exercising stats\n"
           " -v, -- dump buffer to standard output\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           "\n");
}

void aio_write_help()
{
    printf("\n"
           " asynchronously writes a range of bytes from the given offset source\n"
           " from multiple buffers\n"
           "\n"
           " Example:\n"
           " 'aio_write 512 1k 1k' - writes 2 kilobytes at 512 bytes into the open file\n"
           "\n"
           " Writes into a segment of the currently open file, using a buffer\n"
           " filled with a set pattern (0xcdcdcdcd).\n"
           " The write is performed asynchronously and the aio_flush command must be\n"
           " used to ensure all outstanding aio requests have been completed.\n"
           " -P, -- use different pattern to fill file\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -f, -- use Force Unit Access semantics\n"
           " -i, -- treat request as invalid, for exercising stats\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           " -u, -- with -z, allow unmapping\n"
           " -z, -- write zeroes using blk_aio_pwrite_zeroes\n"
           "\n");
}

void discard_help()
{
    printf("\n"
           " discards a range of bytes from the given offset\n"
           "\n"
           " Example:\n"
           " 'discard 512 1k' - discards 1 kilobyte from 512 bytes into the file\n"
           "\n"
           " Discards a segment of the currently open file.\n"
           " -C, -- report statistics in a machine parsable format\n"
           " -q, -- quiet mode, do not show I/O statistics\n"
           "\n");
}

void reopen_help()
{
    printf("\n"
           " Changes the open options of an already opened image\n"
           "\n"
           " Example:\n"
           " 'reopen -o lazy-refcounts=on' - activates lazy refcount writeback on a zcow2 image\n"
           "\n"
           " -r, -- Reopen the image read-only\n"
           " -w, -- Reopen the image read-write\n"
           " -c, -- Change the cache mode to the given value\n"
           " -o, -- Changes block driver options (cf. 'open' command)\n"
           "\n");
}

void sigraise_help()
{
    // The number in the example comes from the host's own SIGTERM, so it is right on the platform
    // the program runs on.
    printf("\n"
           " raises the given signal\n"
           "\n"
           " Example:\n"
           " 'sigraise %i' - raises SIGTERM\n"
           "\n"
           " Invokes raise(signal), where \"signal\" is the mandatory integer argument\n"
           " given to sigraise.\n"
           "\n",
           SIGTERM);
}

constexpr int NOLIMIT = -1;
// Shorthand for the rows that need just write permission; truncate spells its bits out because it
// adds resize.
constexpr uint64_t W = BLK_PERM_WRITE;

// Rows whose handlers take options mostly use NOLIMIT, since options count as words too, and the
// handlers check the remaining operands after getopt. Where a handler indexes argv directly, the
// limits here are its only protection, so the two must be changed together.
const ExerciserCommand command_rows[] = {
    {"abort", nullptr, abort_f, 0, 0, 0, CMD_NOFILE_OK, nullptr,
     "simulate a program crash using abort(3)", nullptr, 0},
    {"aio_flush", nullptr, aio_flush_f, 0, 0, 0, 0, nullptr,
     "completes all outstanding aio requests", nullptr, 0},
    {"aio_read", nullptr, aio_read_f, 2, NOLIMIT, 0, 0, "[-Ciqv] [-P pattern] off len [len..]",
     "asynchronously reads a number of bytes", aio_read_help, 0},
    {"aio_write", nullptr, aio_write_f, 2, NOLIMIT, 0, 0, "[-Cfiquz] [-P pattern] off len [len..]",
     "asynchronously writes a number of bytes", aio_write_help, W},
    {"alloc", "a", alloc_f, 1, 2, 0, 0, "offset [count]",
     "checks if offset is allocated in the file", nullptr, 0},
    {"break", nullptr, break_f, 2, 2, 0, 0, "event tag",
     "sets a breakpoint on event and tags the stopped request as tag", nullptr, 0},
    {"discard", "d", discard_f, 2, NOLIMIT, 0, 0, "[-Cq] off len",
     "discards a number of bytes at a specified offset", discard_help, W},
    {"flush", "f", flush_f, 0, 0, 0, 0, nullptr, "flush all in-core file state to disk", nullptr,
     0},
    {"help", "?", help_f, 0, 1, 0, CMD_FLAG_GLOBAL, "[command]", "help for one or all commands",
     nullptr, 0},
    {"info", "i", info_f, 0, 0, 0, 0, nullptr, "prints information about the current file", nullptr,
     0},
    {"length", "l", length_f, 0, 0, 0, 0, nullptr, "gets the length of the current file", nullptr,
     0},
    {"map", nullptr, map_f, 0, 0, 0, 0, "", "prints the allocated areas of a file", nullptr, 0},
    {"read", "r", read_f, 2, NOLIMIT, 0, 0, "[-abCqv] [-P pattern [-s off] [-l len]] off len",
     "reads a number of bytes at a specified offset", read_help, 0},
    {"readv", nullptr, readv_f, 2, NOLIMIT, 0, 0, "[-Cqv] [-P pattern] off len [len..]",
     "reads a number of bytes at a specified offset", readv_help, 0},
    {"remove_break", nullptr, remove_break_f, 1, 1, 0, 0, "tag", "remove a breakpoint by tag",
     nullptr, 0},
    {"reopen", nullptr, reopen_f, 0, NOLIMIT, 0, 0, "[(-r|-w)] [-c cache] [-o options]",
     "reopens an image with new options", reopen_help, 0},
    {"resume", nullptr, resume_f, 1, 1, 0, 0, "tag", "resumes the request tagged as tag", nullptr,
     0},
    {"sigraise", nullptr, sigraise_f, 1, 1, 0, CMD_NOFILE_OK, "signal", "raises a signal",
     sigraise_help, 0},
    {"sleep", nullptr, sleep_f, 1, 1, 0, CMD_NOFILE_OK, nullptr,
     "waits for the given value in milliseconds", nullptr, 0},
    {"truncate", "t", truncate_f, 1, 1, 0, 0, "off",
     "truncates the current file at the given offset", nullptr, BLK_PERM_WRITE | BLK_PERM_RESIZE},
    {"wait_break", nullptr, wait_break_f, 1, 1, 0, 0, "tag",
     "waits for the suspension of a request", nullptr, 0},
    {"write", "w", write_f, 2, NOLIMIT, 0, 0, "[-bcCfquz] [-P pattern] off len",
     "writes a number of bytes at a specified offset", write_help, W},
    {"writev", nullptr, writev_f, 2, NOLIMIT, 0, 0, "[-Cfq] [-P pattern] off len [len..]",
     "writes a number of bytes at a specified offset", writev_help, W},
};

// The table is complete before main runs.
[[maybe_unused]] const bool commands_registered = [] {
    // add_command copies each row into the table, so the lookup and the help work on the copies
    // and never on this array.
    for (const ExerciserCommand &c : command_rows) {
        add_command(c);
    }
    return true;
}();

// Global commands pass first, then those that can do without a backend; the rest need a non-null
// blk. An existing but empty backend passes, and the handler has to deal with the missing medium.
bool init_check_command(BlockBackend *blk, const ExerciserCommand *ct)
{
    if (ct->flags & CMD_FLAG_GLOBAL) {
        return true;
    }
    if (!(ct->flags & CMD_NOFILE_OK) && !blk) {
        fprintf(stderr, "no file open, try 'help open'\n");
        return false;
    }
    return true;
}

// Runs the checks in a fixed order: backend, word count, permissions. The handler may therefore
// rely on all three. A refused command returns 0 after its message.
int command(BlockBackend *blk, const ExerciserCommand *ct, int argc, char **argv)
{
    if (!init_check_command(blk, ct)) {
        return 0;
    }
    int n = argc - 1;
    // n leaves out the command name. A bare "alloc" gives n = 0 against a minimum of 1 and prints
    // "expected between 1 and 2 arguments".
    if (n < ct->argmin || (ct->argmax != -1 && n > ct->argmax)) {
        if (ct->argmax == -1) {
            fprintf(stderr, "bad argument count %d to %s, expected at least %d arguments\n", n,
                    argv[0], ct->argmin);
        } else if (ct->argmin == ct->argmax) {
            fprintf(stderr, "bad argument count %d to %s, expected %d arguments\n", n, argv[0],
                    ct->argmin);
        } else {
            fprintf(stderr, "bad argument count %d to %s, expected between %d and %d arguments\n",
                    n, argv[0], ct->argmin, ct->argmax);
        }
        return 0;
    }
    // Without a usable medium the permissions are skipped and the handler runs anyway, so that the
    // request itself reports the error. blk cannot be null here, because add_command lets only
    // rows that require a backend have perm set.
    if (ct->perm && blk_is_available(blk)) {
        uint64_t perm, shared;
        blk_get_perm(blk, &perm, &shared);
        // Non-zero if at least one needed bit is missing: a backend that holds write but not
        // resize still has to ask before truncate. The new bits are added to those already held,
        // and they are not given back when the command ends.
        if (~perm & ct->perm) {
            Error *err = nullptr;
            if (blk_set_perm(blk, perm | ct->perm, shared, &err) < 0) {
                error_report_err(err);
                return 0;
            }
        }
    }
    // glibc's getopt starts over when optind is 0.
    optind = 0;
    current = ct;
    return ct->handler(blk, argc, argv);
}

} // namespace

// Splits the line, finds the row and runs it with the backend's context held. Returns true only if
// the handler returned non-zero; an empty line, an unknown command, a usage error and a failed
// transfer that was merely printed all give false. cmd must not be null.
bool zyva_io_command(BlockBackend *blk, const char *cmd)
{
    // strtok writes terminators into the text, so it works on a copy. The words point into that
    // copy, which therefore has to stay alive until the handler returns.
    std::string line = cmd;
    std::vector<char *> words;
    // Only spaces separate words, several in a row count as one, and there is no quoting. The
    // split is finished before the handler starts, so a nested command that uses strtok's static
    // state does not disturb it.
    for (char *p = strtok(line.data(), " "); p; p = strtok(nullptr, " ")) {
        words.push_back(p);
    }
    if (words.empty()) {
        return false;
    }
    const ExerciserCommand *ct = find_command(words[0]);
    if (!ct) {
        fprintf(stderr, "command \"%s\" not found\n", words[0]);
        return false;
    }
    AioContext *ctx = blk ? blk_get_aio_context(blk) : zyva_get_aio_context();
    aio_context_acquire(ctx);
    // The previous value is kept because a command can start while another one waits in the main
    // loop. Restoring it lets the outer command take back its own context.
    AioContext *outer = command_ctx;
    command_ctx = ctx;
    // argv ends in a null pointer, as getopt's callers customarily provide, and the null is not
    // counted: "read 0 512" makes four entries and an argc of 3.
    words.push_back(nullptr);
    int ret = command(blk, ct, static_cast<int>(words.size()) - 1, words.data());
    command_ctx = outer;
    aio_context_release(ctx);
    return ret != 0;
}
