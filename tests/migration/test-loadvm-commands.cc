// The destination's command records on crafted streams: the return path
// and ping, the postcopy steps with their state checks, discards,
// packages nested in the record loop, and the listen thread that loads
// the rest of a postcopy stream and ends the incoming migration.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "../host/uffd-probe.h"
#include "exec/memory.h"
#include "exec/ramblock.h"
#include "host/userfaultfd.h"
#include "hw/boards.h"
#include "io/channel-socket.h"
#include "migration-object-env.h"
#include "main-loop-pump.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/postcopy-ram.h"
#include "migration/savevm-registry.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file-channel.h"
#include "migration/zyva-file.h"
#include "sysemu/runstate.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "zom/object.h"

namespace {

using testing::HasSubstr;

std::string capture_stderr(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

struct Bytes {
    std::vector<uint8_t> b;
    Bytes &u8(unsigned v)
    {
        b.push_back(uint8_t(v));
        return *this;
    }
    Bytes &be16(unsigned v) { return u8(v >> 8).u8(v); }
    Bytes &be32(uint32_t v) { return be16(v >> 16).be16(v & 0xffff); }
    Bytes &be64(uint64_t v) { return be32(uint32_t(v >> 32)).be32(uint32_t(v)); }
    Bytes &raw(const std::string &s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes &add(const Bytes &o)
    {
        b.insert(b.end(), o.b.begin(), o.b.end());
        return *this;
    }
    Bytes &zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
    // A command record whose length field says len.
    Bytes &cmd(MigCommand c, uint16_t len, const Bytes &data = {})
    {
        return u8(VM_RECORD_COMMAND).be16(c).be16(len).add(data);
    }
    Bytes &cmd(MigCommand c, const Bytes &data = {})
    {
        return cmd(c, uint16_t(data.b.size()), data);
    }
    Bytes &eof() { return u8(VM_RECORD_EOF); }
    // The package's size, then its bytes (outside the record's length).
    Bytes &package(const Bytes &inner)
    {
        return cmd(MIG_CMD_PACKAGED, Bytes().be32(uint32_t(inner.b.size()))).add(inner);
    }
    // A discard record of len bytes: version, counted id, nil, then the
    // bytes given.
    Bytes &discard(uint16_t len, const std::string &id, const Bytes &rest = {}, int version = 0,
                   int nil = 0)
    {
        Bytes d;
        d.u8(unsigned(version)).u8(unsigned(id.size())).raw(id).u8(unsigned(nil)).add(rest);
        return cmd(MIG_CMD_POSTCOPY_RAM_DISCARD, len, d);
    }
};

Bytes stream_of(const Bytes &records)
{
    Bytes s;
    s.be32(ZYVA_VM_FILE_MAGIC).be32(ZYVA_VM_FILE_VERSION);
    s.u8(VM_RECORD_CONFIGURATION).be32(4).raw("none");
    return s.add(records);
}

std::string read_status_field(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return line;
        }
    }
    return "";
}

// VmPeak in KiB.
long vm_peak_kib()
{
    std::string line = read_status_field("VmPeak:");
    return line.empty() ? -1 : strtol(line.c_str() + strlen("VmPeak:"), nullptr, 10);
}

// A RAM block of pages filled with 0x5a, freed with its owner.
struct TestBlock {
    static constexpr uint64_t PAGE = 4096;
    MemoryRegion owner;
    RAMBlock *rb;
    TestBlock(const char *name, uint64_t pages)
    {
        memory_region_init(&owner, nullptr, name, pages * PAGE);
        rb = ram_block_alloc_fixed(pages * PAGE, false, &owner, &error_abort);
        ram_block_set_idstr(rb, name, nullptr);
        memset(rb->host, 0x5a, pages * PAGE);
    }
    ~TestBlock()
    {
        ram_block_free(rb);
        BigLockIfNeeded lock;
        object_unparent(OBJECT(&owner));
    }
};

struct Dev {
    uint32_t value;
};

const VMStateField dev_fields[] = {VMSTATE_UINT32(value, Dev), VMSTATE_END_OF_LIST()};

const VMStateDescription vmstate_tdev = {
    .name = "tdev",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = dev_fields,
};

struct Loaded {
    int ret;
    std::string err;
    PostcopyState state;
};

class LoadvmCommandTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The run command's bottom half goes to the main loop.
        static bool main_loop = (zyva_init_main_loop(&error_abort), true);
        (void)main_loop;
        if (!current_machine) {
            current_machine = MACHINE(object_new(MACHINE_TYPE_NAME("none")));
        }
    }
    void SetUp() override
    {
        // The destination then expects no description after the end.
        current_machine->suppress_vmdesc = true;
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
        saved_autostart_ = autostart;
        autostart = 0;
        saved_runstate_ = runstate_get();
    }
    void TearDown() override
    {
        MigrationIncomingState *mis = migration_incoming_current();
        if (mis->to_src_file) {
            zyva_file_close(mis->to_src_file);
            mis->to_src_file = nullptr;
        }
        mis->state = MIGRATION_STATUS_NONE;
        zyva_event_reset(&mis->main_thread_load_event);
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
        migration_get_current()->enabled_capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = false;
        autostart = saved_autostart_;
        runstate_set(saved_runstate_);
    }

    // Loads the stream as an incoming migration's.  When the stream
    // started a listen thread, waits (bounded) for it to end the
    // migration, which closes the stream.
    Loaded load_incoming(ZYVAFile *f)
    {
        // As the incoming coroutine, on the main loop's thread.
        BigLockIfNeeded lock;
        MigrationIncomingState *mis = migration_incoming_current();
        mis->from_src_file = f;
        mis->state = MIGRATION_STATUS_ACTIVE;
        Loaded out{};
        out.err = capture_stderr([&] { out.ret = zyva_loadvm_state(f); });
        out.state = postcopy_state_get();
        // The thread clears its flag after closing the stream.
        if (mis->have_listen_thread) {
            EXPECT_TRUE(pump_until([&] { return !mis->have_listen_thread; }))
                << "the listen thread did not end";
        } else if (mis->from_src_file) {
            mis->from_src_file = nullptr;
            zyva_file_close(f);
        }
        return out;
    }
    Loaded load_incoming(const Bytes &records)
    {
        return load_incoming(zyva_file_new_input_buffer(stream_of(records).b));
    }

    int saved_autostart_ = 1;
    RunState saved_runstate_ = RUN_STATE_PRELAUNCH;
};

struct CommandCase {
    const char *what;
    Bytes records;
    bool postcopy_ram;
    PostcopyState before;
    // A return path is open before the stream starts.
    bool return_path;
    int result;
    // Expected in the error output; empty: no output at all.
    std::string message;
    PostcopyState after;
};

TEST_F(LoadvmCommandTest, CraftedCommandStreams)
{
    constexpr auto NONE = POSTCOPY_INCOMING_NONE;
    constexpr auto ADVISE = POSTCOPY_INCOMING_ADVISE;
    constexpr auto DISCARD = POSTCOPY_INCOMING_DISCARD;
    // The host's refusal, whatever this kernel allows.
    UffdOpenFn *saved_open = uffd_open_fn;
    uffd_open_fn = [] { return -EPERM; };
    const std::string id17(17, 'r');
    const std::string id255(255, 'q');
    const CommandCase cases[] = {
        {"a second OPEN_RETURN_PATH is only a message", Bytes().cmd(MIG_CMD_OPEN_RETURN_PATH).eof(),
         false, NONE, true, 0, "CMD_OPEN_RETURN_PATH called when RP already open", NONE},
        {"OPEN_RETURN_PATH on a stream without one", Bytes().cmd(MIG_CMD_OPEN_RETURN_PATH).eof(),
         false, NONE, false, -1, "CMD_OPEN_RETURN_PATH failed", NONE},
        {"PING without a return path", Bytes().cmd(MIG_CMD_PING, Bytes().be32(0x1234)).eof(), false,
         NONE, false, -1, "CMD_PING (0x1234) received with no return path", NONE},
        {"an empty advise without RAM postcopy", Bytes().cmd(MIG_CMD_POSTCOPY_ADVISE).eof(), false,
         NONE, false, 0, "", ADVISE},
        {"a second advise", Bytes().cmd(MIG_CMD_POSTCOPY_ADVISE).cmd(MIG_CMD_POSTCOPY_ADVISE).eof(),
         false, NONE, false, -1, "CMD_POSTCOPY_ADVISE in wrong postcopy state (1)", ADVISE},
        {"an empty advise with RAM postcopy", Bytes().cmd(MIG_CMD_POSTCOPY_ADVISE).eof(), true,
         NONE, false, -EINVAL, "RAM postcopy is enabled but have 0 byte advise", ADVISE},
        {"an advise of 8 bytes", Bytes().cmd(MIG_CMD_POSTCOPY_ADVISE, Bytes().be64(4096)).eof(),
         true, NONE, false, -EINVAL, "CMD_POSTCOPY_ADVISE invalid length (8)", ADVISE},
        {"a 16-byte advise without RAM postcopy",
         Bytes().cmd(MIG_CMD_POSTCOPY_ADVISE, Bytes().be64(4096).be64(4096)).eof(), false, NONE,
         false, -EINVAL, "RAM postcopy is disabled but have 16 byte advise", ADVISE},
        {"a 16-byte advise the host refuses leaves state none",
         Bytes().cmd(MIG_CMD_POSTCOPY_ADVISE, Bytes().be64(4096).be64(4096)).eof(), true, NONE,
         false, -1,
         "postcopy_ram_supported_by_host: userfaultfd not available: Operation not permitted",
         NONE},
        {"a discard before the advise", Bytes().discard(25, "pc.ram", Bytes().zeros(16)).eof(),
         false, NONE, false, -1, "CMD_POSTCOPY_RAM_DISCARD in wrong postcopy state (0)", NONE},
        {"a discard of 19 bytes", Bytes().discard(19, "pc.ram", Bytes().zeros(10)).eof(), false,
         DISCARD, false, -1, "CMD_POSTCOPY_RAM_DISCARD invalid length (19)", DISCARD},
        {"a discard of version 1", Bytes().discard(25, "pc.ram", Bytes().zeros(16), 1).eof(), false,
         DISCARD, false, -1, "CMD_POSTCOPY_RAM_DISCARD invalid version (1)", DISCARD},
        {"a discard with an empty id", Bytes().discard(20, "", Bytes().zeros(17)).eof(), false,
         DISCARD, false, -1, "CMD_POSTCOPY_RAM_DISCARD Failed to read RAMBlock ID", DISCARD},
        {"a discard without its nil byte",
         Bytes().discard(25, "pc.ram", Bytes().zeros(16), 0, 7).eof(), false, DISCARD, false, -1,
         "CMD_POSTCOPY_RAM_DISCARD missing nil (7)", DISCARD},
        // 34 - 3 - 255 is a negative multiple of 16.
        {"a discard whose id overruns its record", Bytes().discard(34, id255).eof(), false, DISCARD,
         false, -1, "CMD_POSTCOPY_RAM_DISCARD invalid length (34)", DISCARD},
        {"a discard with a part of a range", Bytes().discard(26, "pc.ram", Bytes().zeros(17)).eof(),
         false, DISCARD, false, -1, "CMD_POSTCOPY_RAM_DISCARD invalid length (26)", DISCARD},
        {"a discard of no range, then the next record", Bytes().discard(20, id17).eof(), false,
         DISCARD, false, 0, "", DISCARD},
        {"a discard in an unknown block",
         Bytes().discard(25, "nosuch", Bytes().be64(0).be64(4096)).eof(), false, DISCARD, false, -1,
         "ram_discard_range: Failed to find block 'nosuch'", DISCARD},
        {"a discard cut short in its range", Bytes().discard(25, "nosuch", Bytes().be64(0)), false,
         DISCARD, false, -EIO, "", DISCARD},
        {"a listen before the advise", Bytes().cmd(MIG_CMD_POSTCOPY_LISTEN).eof(), false, NONE,
         false, -1, "CMD_POSTCOPY_LISTEN in wrong postcopy state (0)", POSTCOPY_INCOMING_LISTENING},
        {"a run before the listen",
         Bytes().cmd(MIG_CMD_POSTCOPY_ADVISE).cmd(MIG_CMD_POSTCOPY_RUN).eof(), false, NONE, false,
         -1, "CMD_POSTCOPY_RUN in wrong postcopy state (1)", POSTCOPY_INCOMING_RUNNING},
        {"a package's end record continues the outer loop",
         Bytes().package(Bytes().eof()).cmd(MIG_CMD_POSTCOPY_ADVISE).eof(), false, NONE, false, 0,
         "", ADVISE},
        {"a command inside a package",
         Bytes().package(Bytes().cmd(MIG_CMD_POSTCOPY_ADVISE).eof()).eof(), false, NONE, false, 0,
         "", ADVISE},
        {"an error inside a package ends both loops",
         Bytes().package(Bytes().u8(0x42).eof()).cmd(MIG_CMD_POSTCOPY_ADVISE).eof(), false, NONE,
         false, -EINVAL, "Unknown savevm section type 66", NONE},
        {"a package with fewer bytes than its size",
         Bytes().cmd(MIG_CMD_PACKAGED, Bytes().be32(100)).zeros(10), false, NONE, false, -EAGAIN,
         "CMD_PACKAGED: Buffer receive fail ret=10 length=100", NONE},
    };
    for (const CommandCase &c : cases) {
        SCOPED_TRACE(c.what);
        migration_get_current()->enabled_capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] =
            c.postcopy_ram;
        postcopy_state_set(c.before);
        MigrationIncomingState *mis = migration_incoming_current();
        GByteArray *rp = g_byte_array_new();
        if (c.return_path) {
            mis->to_src_file = zyva_file_new_output_buffer(rp);
        }
        Loaded got = load_incoming(c.records);
        EXPECT_EQ(got.ret, c.result);
        if (c.message.empty()) {
            EXPECT_EQ(got.err, "");
        } else {
            EXPECT_THAT(got.err, HasSubstr(c.message));
        }
        EXPECT_EQ(got.state, c.after);
        EXPECT_FALSE(mis->have_listen_thread);
        if (mis->to_src_file) {
            zyva_file_close(mis->to_src_file);
            mis->to_src_file = nullptr;
        }
        g_byte_array_unref(rp);
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
    }
    uffd_open_fn = saved_open;
}

TEST_F(LoadvmCommandTest, ADiscardReadsItsRangesAndTheNextRecordFollows)
{
    constexpr uint64_t PAGE = TestBlock::PAGE;
    TestBlock block("discard-ram", 8);
    postcopy_state_set(POSTCOPY_INCOMING_DISCARD);
    const std::string id = "discard-ram";
    // Two ranges: 3 + 11 + 2 * 16 bytes; a ping follows.
    Bytes records = Bytes()
                        .discard(uint16_t(3 + id.size() + 32), id,
                                 Bytes().be64(0).be64(PAGE).be64(3 * PAGE).be64(2 * PAGE))
                        .cmd(MIG_CMD_PING, Bytes().be32(9))
                        .eof();
    Loaded got = load_incoming(records);
    EXPECT_EQ(got.ret, -1);
    EXPECT_EQ(got.err, "CMD_PING (0x9) received with no return path\n");
    for (uint64_t page = 0; page < 8; page++) {
        SCOPED_TRACE(page);
        bool discarded = page == 0 || page == 3 || page == 4;
        EXPECT_EQ(block.rb->host[page * PAGE], discarded ? 0 : 0x5a);
        EXPECT_EQ(block.rb->host[page * PAGE + PAGE - 1], discarded ? 0 : 0x5a);
    }
}

TEST_F(LoadvmCommandTest, AnAdviseNeedsTheSendersPageSizes)
{
    SKIP_WITHOUT_USERFAULTFD();
    TestBlock block("advise-ram", 4);
    migration_get_current()->enabled_capabilities[MIGRATION_CAPABILITY_POSTCOPY_RAM] = true;
    const struct {
        uint64_t summary, target;
        const char *message;
    } cases[] = {
        {0x201000, 4096, "Postcopy needs matching RAM page sizes (s=201000 d=1000)"},
        {4096, 8192, "Postcopy needs matching target page sizes (s=8192 d=4096)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        postcopy_state_set(POSTCOPY_INCOMING_NONE);
        Loaded got = load_incoming(
            Bytes().cmd(MIG_CMD_POSTCOPY_ADVISE, Bytes().be64(c.summary).be64(c.target)).eof());
        EXPECT_EQ(got.ret, -1);
        EXPECT_EQ(got.err, std::string(c.message) + "\n");
        EXPECT_EQ(got.state, POSTCOPY_INCOMING_ADVISE);
    }
}

TEST_F(LoadvmCommandTest, TheReturnPathOpensOnTheChannelAndPingIsAnswered)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Bytes records = Bytes()
                        .cmd(MIG_CMD_OPEN_RETURN_PATH)
                        .cmd(MIG_CMD_PING, Bytes().be32(0xfeedbeef))
                        .cmd(MIG_CMD_PING, Bytes().be32(7))
                        .eof();
    std::vector<uint8_t> bytes = stream_of(records).b;
    ASSERT_EQ(write(sv[0], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    ZIOChannelSocket *sioc = zio_channel_socket_new_fd(sv[1], &error_abort);
    ZYVAFile *f = zyva_file_open_channel_input(ZIO_CHANNEL(sioc));
    object_unref(OBJECT(sioc));
    zyva_file_set_blocking(f, true);

    Loaded got = load_incoming(f);
    EXPECT_EQ(got.ret, 0);
    EXPECT_EQ(got.err, "");
    MigrationIncomingState *mis = migration_incoming_current();
    ASSERT_NE(mis->to_src_file, nullptr);
    zyva_file_close(mis->to_src_file);
    mis->to_src_file = nullptr;

    // Two pongs: be16 type, be16 length, the value.
    const uint8_t want[] = {0, MIG_RP_MSG_PONG, 0, 4, 0xfe, 0xed, 0xbe, 0xef,
                            0, MIG_RP_MSG_PONG, 0, 4, 0,    0,    0,    7};
    uint8_t rp[sizeof(want) + 1];
    size_t have = 0;
    while (have < sizeof(want)) {
        ssize_t n = read(sv[0], rp + have, sizeof(rp) - have);
        ASSERT_GT(n, 0);
        have += size_t(n);
    }
    EXPECT_EQ(std::vector<uint8_t>(rp, rp + have), std::vector<uint8_t>(want, want + sizeof(want)));
    close(sv[0]);
}

TEST_F(LoadvmCommandTest, RunInsideAPackageEndsBothLoopsAndTheListenThreadEndsTheMigration)
{
    ASSERT_FALSE(runstate_check(RUN_STATE_PAUSED));
    static Dev dev;
    dev.value = 0;
    ASSERT_EQ(vmstate_register(nullptr, 0, &vmstate_tdev, &dev), 0);
    const uint32_t sid = uint32_t(savevm_find_entry("tdev", 0)->section_id);
    // Listen, a device's state and run; what follows the package is the
    // listen thread's.
    Bytes inner;
    inner.cmd(MIG_CMD_POSTCOPY_LISTEN);
    inner.u8(VM_RECORD_SECTION_FULL).be32(sid).u8(4).raw("tdev").be32(0).be32(1);
    inner.be32(0xc0ffee).u8(VM_RECORD_SECTION_FOOTER).be32(sid);
    inner.cmd(MIG_CMD_POSTCOPY_RUN).u8(0x42);
    Bytes records = Bytes()
                        .cmd(MIG_CMD_POSTCOPY_ADVISE)
                        .package(inner)
                        .cmd(MIG_CMD_PING, Bytes().be32(1))
                        .eof();
    GByteArray *rp = g_byte_array_new();
    MigrationIncomingState *mis = migration_incoming_current();
    mis->to_src_file = zyva_file_new_output_buffer(rp);

    Loaded got = load_incoming(records);
    EXPECT_EQ(got.ret, LOADVM_STOP);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.state, POSTCOPY_INCOMING_RUNNING);
    EXPECT_EQ(dev.value, 0xc0ffeeu);
    vmstate_unregister(nullptr, &vmstate_tdev, &dev);
    EXPECT_EQ(mis->state.load(), MIGRATION_STATUS_COMPLETED);
    // The listen thread answered the ping after the package, then shut
    // the return path with status 0 and closed both streams.
    EXPECT_EQ(mis->from_src_file, nullptr);
    EXPECT_EQ(mis->to_src_file, nullptr);
    const uint8_t want[] = {0, MIG_RP_MSG_PONG, 0, 4, 0, 0, 0, 1,
                            0, MIG_RP_MSG_SHUT, 0, 4, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(rp->data, rp->data + rp->len),
              std::vector<uint8_t>(want, want + sizeof(want)));
    g_byte_array_unref(rp);

    // The run bottom half leaves the guest paused without autostart.
    BigLockIfNeeded lock;
    EXPECT_TRUE(pump_until([] { return runstate_check(RUN_STATE_PAUSED); }));
}

// The listen thread loads a part of a section started before the package
// while the main thread loads the package's device sections: its lookup
// walks past the entries whose section ids are being set.
TEST_F(LoadvmCommandTest, TheListenThreadLoadsPartsWhileThePackageLoadsDevices)
{
    static Dev dev, part;
    dev.value = 0;
    part.value = 0;
    static const VMStateDescription vmstate_tpart = {
        .name = "tpart",
        .version_id = 1,
        .minimum_version_id = 1,
        .fields = dev_fields,
    };
    // Registered first, so that the lookup of the part passes it.
    ASSERT_EQ(vmstate_register(nullptr, 0, &vmstate_tdev, &dev), 0);
    ASSERT_EQ(vmstate_register(nullptr, 0, &vmstate_tpart, &part), 0);
    const uint32_t dev_sid = uint32_t(savevm_find_entry("tdev", 0)->section_id);
    const uint32_t part_sid = uint32_t(savevm_find_entry("tpart", 0)->section_id);
    Bytes inner;
    inner.cmd(MIG_CMD_POSTCOPY_LISTEN);
    inner.u8(VM_RECORD_SECTION_FULL).be32(dev_sid).u8(4).raw("tdev").be32(0).be32(1);
    inner.be32(0xd00d).u8(VM_RECORD_SECTION_FOOTER).be32(dev_sid);
    inner.cmd(MIG_CMD_POSTCOPY_RUN);
    Bytes records;
    records.u8(VM_RECORD_SECTION_START).be32(part_sid).u8(5).raw("tpart").be32(0).be32(1);
    records.be32(1).u8(VM_RECORD_SECTION_FOOTER).be32(part_sid);
    records.cmd(MIG_CMD_POSTCOPY_ADVISE).package(inner);
    records.u8(VM_RECORD_SECTION_PART).be32(part_sid);
    records.be32(2).u8(VM_RECORD_SECTION_FOOTER).be32(part_sid).eof();

    Loaded got = load_incoming(records);
    EXPECT_EQ(got.ret, LOADVM_STOP);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(dev.value, 0xd00du);
    EXPECT_EQ(part.value, 2u);
    EXPECT_EQ(migration_incoming_current()->state.load(), MIGRATION_STATUS_COMPLETED);
    vmstate_unregister(nullptr, &vmstate_tpart, &part);
    vmstate_unregister(nullptr, &vmstate_tdev, &dev);
    BigLockIfNeeded lock;
    EXPECT_TRUE(pump_until([] { return runstate_check(RUN_STATE_PAUSED); }));
}

TEST_F(LoadvmCommandTest, AFailedLoadInTheListenThreadAsksTheProgramToEndWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Bytes records =
                Bytes()
                    .cmd(MIG_CMD_POSTCOPY_ADVISE)
                    .package(Bytes().cmd(MIG_CMD_POSTCOPY_LISTEN).cmd(MIG_CMD_POSTCOPY_RUN))
                    .u8(0x42);
            MigrationIncomingState *mis = migration_incoming_current();
            ZYVAFile *f = zyva_file_new_input_buffer(stream_of(records).b);
            mis->from_src_file = f;
            mis->state = MIGRATION_STATUS_ACTIVE;
            if (zyva_loadvm_state(f) != LOADVM_STOP) {
                _exit(3);
            }
            // The listen thread hands the failure to the main loop as a
            // shutdown with its status; bounded in case it never does.
            for (int i = 0; i < 6000 && zyva_shutdown_request_status() < 0; i++) {
                g_usleep(10000);
            }
            _exit(std::max(zyva_shutdown_request_status(), 0));
        },
        testing::ExitedWithCode(1), "postcopy_ram_listen_thread: loadvm failed: -22");
}

TEST_F(LoadvmCommandTest, AHugePackageCostsMemoryOnlyAsItsBytesArrive)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 0xFFFFFFF0 announced, 10 present.
    EXPECT_EXIT(
        {
            Bytes records = Bytes().cmd(MIG_CMD_PACKAGED, Bytes().be32(0xfffffff0u)).zeros(10);
            long before = vm_peak_kib();
            Loaded got = load_incoming(records);
            long grown = vm_peak_kib() - before;
            fprintf(stderr, "result %d, VmPeak grew %ld KiB\n", got.ret, grown);
            fputs(got.err.c_str(), stderr);
            _exit(got.ret == -EAGAIN && before > 0 && grown < 256 * 1024 ? 0 : 2);
        },
        testing::ExitedWithCode(0), "CMD_PACKAGED: Buffer receive fail ret=10 length=4294967280");
}

} // namespace
