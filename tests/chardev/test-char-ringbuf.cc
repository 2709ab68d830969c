// Ring buffer and memory devices: the ring's size rules, overwriting the
// oldest bytes, ringbuf-read and ringbuf-write with their errors and
// formats, through the machine protocol too, and writers on two threads.
#include "util/osdep.h"

#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "frontend-recorder.h"
#include "locked-chardev-test.h"
#include "take-error.h"
#include "util/option.h"
#include "zapi-gen/zapi-commands-char.h"
#include "zapi/zapi-schema-test.h"

namespace {

class RingbufTest : public LockedChardevTest {
protected:
    // A device from a "chardev" option text; null with the message in err.
    Chardev *from_opts(const char *text, std::string *err = nullptr)
    {
        ZyvaOpts *opts = zyva_opts_from_string(&zyva_chardev_opts, text, true, &error_abort);
        Error *local_err = nullptr;
        Chardev *chr = zyva_chr_new_from_opts(opts, &local_err);
        zyva_opts_del(opts);
        if (err) {
            *err = take_error(local_err);
        } else {
            EXPECT_EQ(take_error(local_err), "");
        }
        return chr;
    }

    // A device as chardev-add makes it, with "size" when has_size.
    Chardev *added(const char *id, ChardevBackendKind kind, bool has_size, int64_t size,
                   std::string *err)
    {
        ChardevRingbuf opts{};
        opts.has_size = has_size;
        opts.size = size;
        ChardevBackend backend{};
        backend.type = kind;
        backend.u.ringbuf.data = &opts;
        Error *local_err = nullptr;
        Chardev *chr = zyva_chardev_new(
            id, kind == CHARDEV_BACKEND_KIND_MEMORY ? TYPE_CHARDEV_MEMORY : TYPE_CHARDEV_RINGBUF,
            &backend, &local_err);
        *err = take_error(local_err);
        return chr;
    }

    void write(const char *id, const char *data, bool base64 = false)
    {
        zmp_ringbuf_write(id, data, base64, DATA_FORMAT_BASE64, &error_abort);
    }

    std::string read(const char *id, int64_t size, bool base64 = false)
    {
        char *text = zmp_ringbuf_read(id, size, base64, DATA_FORMAT_BASE64, &error_abort);
        std::string s = text;
        g_free(text);
        return s;
    }
};

TEST_F(RingbufTest, AFourByteRingKeepsTheNewestBytes)
{
    for (const char *backend : {"ringbuf", "memory"}) {
        SCOPED_TRACE(backend);
        const std::string text = std::string(backend) + ",id=r,size=4";
        ASSERT_NE(from_opts(text.c_str()), nullptr);
        write("r", "abcdef");
        EXPECT_EQ(read("r", 10), "cdef");
        EXPECT_EQ(read("r", 1), "");
        write("r", "xy");
        EXPECT_EQ(read("r", 1), "x");
        EXPECT_EQ(read("r", 1), "y");
        object_unparent(OBJECT(zyva_chr_find("r")));
    }
}

TEST_F(RingbufTest, FrontEndOutputFillsTheRing)
{
    Chardev *chr = from_opts("ringbuf,id=r,size=8");
    FrontendRecorder fe;
    fe.bind(chr);
    EXPECT_EQ(fe.write("0123456789"), 10);
    EXPECT_EQ(fe.write_all("AB"), 2);
    EXPECT_EQ(read("r", 100), "456789AB");
}

TEST_F(RingbufTest, SizeRules)
{
    std::string err;
    struct Case {
        const char *opts;
        const char *error;
        // Bytes the ring holds when created.
        int64_t size;
    };
    const Case cases[] = {
        {"ringbuf,id=r", "", 65536},
        {"ringbuf,id=r,size=0", "", 65536},
        {"ringbuf,id=r,size=1", "", 1},
        {"ringbuf,id=r,size=64k", "", 65536},
        {"ringbuf,id=r,size=1000", "size of ringbuf chardev must be power of two", 0},
        {"memory,id=r,size=3", "size of ringbuf chardev must be power of two", 0},
        // Once narrowed to 32 bits, 4G read as 0 and so as the default.
        {"ringbuf,id=r,size=4G", "size of ringbuf chardev must be at most 1073741824", 0},
        {"ringbuf,id=r,size=2G", "size of ringbuf chardev must be at most 1073741824", 0},
        {"ringbuf,id=r,size=4294967297", "size of ringbuf chardev must be at most 1073741824", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opts);
        Chardev *chr = from_opts(c.opts, &err);
        EXPECT_EQ(err, c.error);
        EXPECT_EQ(chr != nullptr, c.size != 0);
        if (!chr) {
            EXPECT_EQ(zyva_chr_find("r"), nullptr);
            continue;
        }
        // Writing one byte more than the size loses exactly the first.
        std::string data(static_cast<size_t>(c.size), 'a');
        data += 'b';
        data[0] = 'z';
        write("r", data.c_str());
        EXPECT_EQ(read("r", c.size + 10), data.substr(1));
        object_unparent(OBJECT(chr));
    }
}

TEST_F(RingbufTest, DescriptionSizes)
{
    std::string err;
    struct Case {
        bool has_size;
        int64_t size;
        const char *error;
    };
    const Case cases[] = {
        {false, 0, ""},
        {true, 16, ""},
        {true, 0, "size of ringbuf chardev must be power of two"},
        {true, -8, "size of ringbuf chardev must be power of two"},
        {true, INT64_MIN, "size of ringbuf chardev must be power of two"},
        {true, int64_t{1} << 31, "size of ringbuf chardev must be at most 1073741824"},
        {true, int64_t{1} << 40, "size of ringbuf chardev must be at most 1073741824"},
        {true, INT64_MAX, "size of ringbuf chardev must be at most 1073741824"},
    };
    for (ChardevBackendKind kind : {CHARDEV_BACKEND_KIND_RINGBUF, CHARDEV_BACKEND_KIND_MEMORY}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.size);
            Chardev *chr = added("r", kind, c.has_size, c.size, &err);
            EXPECT_EQ(err, c.error);
            if (chr) {
                object_unparent(OBJECT(chr));
            }
        }
    }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// A ring the host cannot give fails the creation instead of ending the
// program (the address-space limit makes the 1 GiB allocation fail).
TEST_F(RingbufTest, ARingTooBigToAllocateIsRefused)
{
    auto try_huge_ring = [this] {
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = 256 << 20;
        setrlimit(RLIMIT_AS, &lim);
        std::string err;
        Chardev *chr = added("r", CHARDEV_BACKEND_KIND_RINGBUF, true, int64_t{1} << 30, &err);
        fprintf(stderr, "%s\n", err.c_str());
        return chr ? 1 : 3;
    };
    EXPECT_EXIT(exit(try_huge_ring()), ::testing::ExitedWithCode(3),
                "cannot allocate 1073741824 bytes for ringbuf chardev");
}
#endif

TEST_F(RingbufTest, Base64BothWays)
{
    from_opts("ringbuf,id=r,size=16");
    write("r", "AAEC/w==", true);
    EXPECT_EQ(read("r", 4, true), "AAEC/w==");
    write("r", "hi");
    EXPECT_EQ(read("r", 16, true), "aGk=");
    // An empty ring reads as empty text in either format.
    EXPECT_EQ(read("r", 16, true), "");
}

TEST_F(RingbufTest, ATextReadEndsAtTheFirstNulAndLeavesTheRest)
{
    from_opts("ringbuf,id=r,size=16");
    // "ab", NUL, "cd", NUL, "ef" written as bytes.
    write("r", "YWIAY2QAZWY=", true);
    EXPECT_EQ(read("r", 16), "ab");
    EXPECT_EQ(read("r", 2), "cd");
    // The NUL after "cd" is still taken by the next read, which ends there.
    EXPECT_EQ(read("r", 16), "");
    EXPECT_EQ(read("r", 16), "ef");
    // Base64 takes every byte, NULs included.
    write("r", "YQBi", true);
    EXPECT_EQ(read("r", 16, true), "YQBi");
}

TEST_F(RingbufTest, BadBase64WritesNothing)
{
    from_opts("ringbuf,id=r,size=16");
    write("r", "ok");
    Error *err = nullptr;
    zmp_ringbuf_write("r", "not*base64", true, DATA_FORMAT_BASE64, &err);
    EXPECT_NE(take_error(err), "");
    EXPECT_EQ(read("r", 16), "ok");
}

TEST_F(RingbufTest, CommandErrors)
{
    from_opts("ringbuf,id=r,size=16");
    from_opts("null,id=n");
    Error *err = nullptr;

    zmp_ringbuf_write("nope", "x", false, DATA_FORMAT_UTF8, &err);
    EXPECT_EQ(take_error(err), "Device 'nope' not found");
    zmp_ringbuf_write("n", "x", false, DATA_FORMAT_UTF8, &err);
    EXPECT_EQ(take_error(err), "n is not a ringbuf device");

    EXPECT_EQ(zmp_ringbuf_read("nope", 1, false, DATA_FORMAT_UTF8, &err), nullptr);
    EXPECT_EQ(take_error(err), "Device 'nope' not found");
    EXPECT_EQ(zmp_ringbuf_read("n", 1, false, DATA_FORMAT_UTF8, &err), nullptr);
    EXPECT_EQ(take_error(err), "n is not a ringbuf device");
    for (int64_t size : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
        EXPECT_EQ(zmp_ringbuf_read("r", size, false, DATA_FORMAT_UTF8, &err), nullptr);
        EXPECT_EQ(take_error(err), "size must be greater than zero");
    }
    // A huge size reads what there is.
    write("r", "abc");
    EXPECT_EQ(read("r", INT64_MAX), "abc");
}

// Front-end writers on another thread and ringbuf-write on this one share
// the write lock, so no byte is lost to a torn counter.
TEST_F(RingbufTest, RingbufWriteTakesTheWriteLock)
{
    Chardev *chr = from_opts("ringbuf,id=r,size=1M");
    FrontendRecorder fe;
    fe.bind(chr);
    constexpr int rounds = 20000;
    std::thread writer([&] {
        for (int i = 0; i < rounds; i++) {
            fe.write_all("a");
        }
    });
    for (int i = 0; i < rounds; i++) {
        write("r", "b");
    }
    writer.join();
    const std::string all = read("r", 1 << 20);
    ASSERT_EQ(all.size(), 2u * rounds);
    EXPECT_EQ(std::count(all.begin(), all.end(), 'a'), rounds);
    EXPECT_EQ(std::count(all.begin(), all.end(), 'b'), rounds);
}

// The commands as a management client sees them.
TEST_F(RingbufTest, OverTheMachineProtocol)
{
    using namespace zapi_schema_test;
    from_opts("memory,id=r,size=4");
    ZmpCommandList cmds = {};
    zmp_register_commands(&cmds);
    auto reply = [&](const char *request) {
        ZObject *req = parse(request);
        ZDict *answer = zmp_dispatch(&cmds, req);
        zobject_unref(req);
        std::string text = json_text(answer);
        zobject_unref(answer);
        return text;
    };
    EXPECT_EQ(reply("{'execute': 'ringbuf-write', 'arguments': {'device': 'r', 'data': 'abcdef'}}"),
              "{\"return\": {}}");
    EXPECT_EQ(reply("{'execute': 'ringbuf-read', 'arguments': {'device': 'r', 'size': 10}}"),
              "{\"return\": \"cdef\"}");
    // A byte that is not UTF-8 comes out as the replacement character.
    EXPECT_EQ(reply("{'execute': 'ringbuf-write', 'arguments': {'device': 'r', 'data': '/2E=', "
                    "'format': 'base64'}}"),
              "{\"return\": {}}");
    EXPECT_EQ(reply("{'execute': 'ringbuf-read', 'arguments': {'device': 'r', 'size': 10, "
                    "'format': 'utf8'}}"),
              "{\"return\": \"\\uFFFDa\"}");
    while (cmds.first) {
        zmp_unregister_command(&cmds, cmds.first->name);
    }
}

} // namespace
