// Register blocks: the bit rules of each register, the access masks of
// narrow accesses, the hooks, reset and the guest-error lines.
#include "util/osdep.h"

#include <string>
#include <vector>

#include "hw/register.h"
#include "util/log.h"
#include "util/main-loop.h"
#include "zdev-test.h"

namespace {

// Builds a block of four described registers on a bare device and accesses it mostly through the
// dispatch of its memory region, then compares the stored words, the hook calls and the log text.
// SetUp takes the iothread lock, points the global log at a memory stream, creates the block and
// resets the registers; TearDown undoes this. Register addresses are byte offsets while storage is
// an array of 32-bit words, so an address is divided by 4 to get its index. Tests also set words
// directly where a start value must bypass the bit rules.
#define TYPE_TREG_DEV "treg-dev"

enum : hwaddr {
    R_CTRL = 0x0,
    R_STATUS = 0x4,
    R_CONFIG = 0x8,
    // Offset 0xc is left out on purpose of the layout: it has a storage word but no description,
    // which gives the tests an unimplemented address.
    R_HOOKED = 0x10,
    // Counts words, not descriptions: the last register at 0x10 has index 4, so five words are
    // needed.
    NUM_REGS = 5,
};

std::vector<std::string> hook_log;

uint64_t hooked_pre_write(RegisterInstance *reg, uint64_t val)
{
    hook_log.push_back("pre " + std::to_string(val));
    // The returned value is what gets stored, so bit 31 shows in the register that this hook ran.
    return val | 0x80000000;
}

void hooked_post_write(RegisterInstance *reg, uint64_t val)
{
    hook_log.push_back("post " + std::to_string(val));
}

uint64_t hooked_post_read(RegisterInstance *reg, uint64_t val)
{
    // Changes only what the reader gets; the stored word keeps its value.
    return val ^ 0xffff;
}

// The order matters to the tests: HOOKED is entry 3 here but word 4 in storage. CTRL resets to
// 0xf5 so that its read-only and its write-one-to-clear bits both start with ones in them.
const RegisterDescription treg_regs[] = {
    {.name = "CTRL", .ro = 0x0f, .w1c = 0xf0, .reset = 0xf5, .addr = R_CTRL},
    {.name = "STATUS", .cor = 0xffff, .addr = R_STATUS},
    {.name = "CONFIG",
     .reset = 0x12000000,
     .rsvd = 0xff000000,
     .unimp = 0x00010000,
     .addr = R_CONFIG},
    {.name = "HOOKED",
     .reset = 7,
     .pre_write = hooked_pre_write,
     .post_write = hooked_post_write,
     .post_read = hooked_post_read,
     .addr = R_HOOKED},
};

const MemoryRegionOps treg_ops = {
    .read = register_block_read,
    .write = register_block_write,
    .endianness = DEVICE_LITTLE_ENDIAN,
    .valid = {.min_access_size = 1, .max_access_size = 4},
};

struct TregDev {
    Device parent_obj;
    // Both arrays are indexed by address / 4, so slot 3 stays without a register.
    uint32_t regs[NUM_REGS];
    RegisterInstance info[NUM_REGS];
    RegisterBlock *block;
};

#define TREG_DEV(obj) OBJECT_CHECK(TregDev, (obj), TYPE_TREG_DEV)

const TypeRegistration treg_type = {
    .name = TYPE_TREG_DEV,
    .parent = TYPE_DEVICE,
    .instance_size = sizeof(TregDev),
};

void register_treg_type()
{
    type_register_static(&treg_type);
}

type_init(register_treg_type)

    // Collects the log stream while a test runs.
    class RegisterBlockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        zdev_test_init();
        // Held until TearDown, so the block is created, accessed and freed under the lock.
        zyva_mutex_lock_iothread();
        hook_log.clear();
        saved_file_ = zyva_logfile.load();
        saved_level_ = zyva_loglevel.load();
        // The stream brings the buffer pointer and length up to date only on a flush or close,
        // which is why log() flushes first.
        log_ = open_memstream(&log_buf_, &log_len_);
        zyva_logfile.store(log_);
        zyva_loglevel.store(LOG_GUEST_ERROR | LOG_UNIMP);

        dev_ = TREG_DEV(object_new(TYPE_TREG_DEV));
        block_ = register_init_block(DEVICE(dev_), treg_regs, ARRAY_SIZE(treg_regs), dev_->info,
                                     dev_->regs, &treg_ops, false, 0x20);
        // Gives each register its reset value. The reset of HOOKED runs its post-write hook, so
        // the hook log is cleared once more afterwards.
        for (int i = 0; i < block_->num_elements; i++) {
            register_reset(block_->r[i]);
        }
        hook_log.clear();
    }

    void TearDown() override
    {
        // The block goes before the device, whose arrays it points into.
        register_free_block(block_);
        object_unref(OBJECT(dev_));
        // The global log must stop pointing at the stream before the stream is closed. The buffer
        // outlives the close and is freed separately.
        zyva_logfile.store(saved_file_);
        zyva_loglevel.store(saved_level_);
        fclose(log_);
        free(log_buf_);
        zyva_mutex_unlock_iothread();
    }

    uint64_t read(hwaddr addr, unsigned size)
    {
        uint64_t v = 0;
        // The dispatch is expected to succeed even at unimplemented addresses; those show up in
        // the log and not in the transaction result.
        EXPECT_EQ(memory_region_dispatch_read(&block_->mem, addr, &v, size, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_OK);
        return v;
    }

    void write(hwaddr addr, uint64_t v, unsigned size)
    {
        EXPECT_EQ(memory_region_dispatch_write(&block_->mem, addr, v, size, MEMTXATTRS_UNSPECIFIED),
                  MEMTX_OK);
    }

    // The log written since the last call.
    std::string log()
    {
        fflush(log_);
        // Starts at the part not yet returned. The buffer may move as it grows, so a position is
        // kept rather than a pointer.
        std::string text(log_buf_ + log_seen_, log_len_ - log_seen_);
        log_seen_ = log_len_;
        return text;
    }

    uint32_t reg(hwaddr addr) const { return dev_->regs[addr / 4]; }

    TregDev *dev_;
    RegisterBlock *block_;

private:
    FILE *saved_file_;
    uint32_t saved_level_;
    FILE *log_;
    char *log_buf_ = nullptr;
    size_t log_len_ = 0;
    size_t log_seen_ = 0;
};

TEST_F(RegisterBlockTest, ReadOnlyAndWriteOneToClearBits)
{
    EXPECT_EQ(reg(R_CTRL), 0xf5u);
    write(R_CTRL, 0xffffffff, 4);
    // Bits 0 to 3 are read-only and keep 5, the ones written to bits 4 to 7 clear them, and the
    // remaining bits take the ones written.
    EXPECT_EQ(reg(R_CTRL), 0xffffff05u);
    // Writing 0 keeps write-one-to-clear bits.
    dev_->regs[R_CTRL / 4] = 0xf5;
    write(R_CTRL, 0x0, 4);
    EXPECT_EQ(reg(R_CTRL), 0xf5u);
    write(R_CTRL, 0x30, 4);
    // 0x30 clears bits 4 and 5 only, so 0xf becomes 0xc in that digit.
    EXPECT_EQ(reg(R_CTRL), 0xc5u);
    EXPECT_EQ(log(), "");
}

TEST_F(RegisterBlockTest, NarrowAccessesOnlyTouchTheirBytes)
{
    dev_->regs[R_STATUS / 4] = 0x12345678;
    write(R_STATUS, 0xab, 1);
    // A one-byte write at the register start replaces the lowest byte, 0x78, and leaves the other
    // three.
    EXPECT_EQ(reg(R_STATUS), 0x123456abu);
    write(R_STATUS, 0xcdef, 2);
    EXPECT_EQ(reg(R_STATUS), 0x1234cdefu);

    // Clear-on-read bits go only where the read reaches.
    dev_->regs[R_STATUS / 4] = 0xa5a5a5a5;
    EXPECT_EQ(read(R_STATUS, 1), 0xa5u);
    EXPECT_EQ(reg(R_STATUS), 0xa5a5a500u);
    EXPECT_EQ(read(R_STATUS, 4), 0xa5a5a500u);
    // The full read returns all four bytes but clears only the low 16 bits, the ones marked
    // clear-on-read.
    EXPECT_EQ(reg(R_STATUS), 0xa5a50000u);
}

TEST_F(RegisterBlockTest, AccessesAwayFromARegisterStartAreUnimplemented)
{
    struct Case {
        hwaddr addr;
        unsigned size;
        bool is_write;
        const char *line;
    };
    // 0xc has no description at all, while 0x1 and 0x5 lie inside CTRL and STATUS. An access has
    // to begin at the address of a register to reach it.
    const Case cases[] = {
        {0xc, 4, false, "treg-dev:  read to unimplemented register at address: 0xc\n"},
        {0xc, 4, true, "treg-dev: write to unimplemented register at address: 0xc\n"},
        {0x1, 1, false, "treg-dev:  read to unimplemented register at address: 0x1\n"},
        {0x5, 1, true, "treg-dev: write to unimplemented register at address: 0x5\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        uint32_t before[NUM_REGS];
        // Compared after the access to show that no word changed, neighbours included.
        memcpy(before, dev_->regs, sizeof(before));
        if (c.is_write) {
            write(c.addr, 0xffffffff, c.size);
        } else {
            EXPECT_EQ(read(c.addr, c.size), 0u);
        }
        EXPECT_EQ(log(), c.line);
        EXPECT_EQ(memcmp(before, dev_->regs, sizeof(before)), 0);
    }

    // Without the log item nothing is written.
    zyva_loglevel.store(0);
    read(0xc, 4);
    EXPECT_EQ(log(), "");
}

TEST_F(RegisterBlockTest, ReservedAndUnimplementedBitsAreLogged)
{
    write(R_CONFIG, 0x34000001, 4);
    EXPECT_EQ(reg(R_CONFIG), 0x12000001u);
    // The reserved byte holds 0x12 and 0x34 is written: 0x12 ^ 0x34 = 0x26 are the changed bits
    // that get logged. The stored byte stays 0x12 while bit 0 is taken over.
    EXPECT_EQ(log(), "treg-dev: change of value in reserved bitfields: 0x26000000)\n");

    write(R_CONFIG, 0x12010000, 4);
    // The unimplemented bit is stored all the same; it only causes a log line. The reserved byte
    // is written with its current value, so nothing is said about it.
    EXPECT_EQ(reg(R_CONFIG), 0x12010000u);
    EXPECT_EQ(log(), "treg-dev:CONFIG writing 0x12010000 to unimplemented bits: 0x10000\n");

    zyva_loglevel.store(LOG_GUEST_ERROR);
    write(R_CONFIG, 0x12010000, 4);
    EXPECT_EQ(log(), "");
}

TEST_F(RegisterBlockTest, HooksAdjustWhatIsStoredAndRead)
{
    write(R_HOOKED, 0x5, 4);
    EXPECT_EQ(reg(R_HOOKED), 0x80000005u);
    // 2147483653 is 0x80000005: the post-write hook gets the value after the pre-write hook has
    // set bit 31.
    EXPECT_EQ(hook_log, (std::vector<std::string>{"pre 5", "post 2147483653"}));
    // 0x80000005 ^ 0xffff gives 0x8000fffa.
    EXPECT_EQ(read(R_HOOKED, 4), 0x8000fffau);
    // The hook sees the value already cut to the access.
    EXPECT_EQ(read(R_HOOKED, 1), 0xfau);
}

TEST_F(RegisterBlockTest, ResetStoresTheResetValueAndRunsThePostWriteHook)
{
    dev_->regs[R_HOOKED / 4] = 0;
    RegisterInstance *hooked = &dev_->info[R_HOOKED / 4];
    EXPECT_EQ(hooked->access, &treg_regs[3]);
    register_reset(hooked);
    EXPECT_EQ(reg(R_HOOKED), 7u);
    // No "pre" entry and no bit 31: a reset stores its value without going through the pre-write
    // hook.
    EXPECT_EQ(hook_log, std::vector<std::string>{"post 7"});

    // Nothing happens to a register without storage.
    RegisterInstance bare = {};
    bare.access = &treg_regs[3];
    register_reset(&bare);
    // The description has a post-write hook, but with no data pointer it is not run, so the count
    // stays at 1.
    EXPECT_EQ(hook_log.size(), 1u);
}

TEST_F(RegisterBlockTest, UndefinedStateAndDebugLines)
{
    RegisterInstance undefined = {};
    uint32_t storage = 0x77;
    // Storage is present but the description is missing, which is what makes the state undefined:
    // writes are dropped and reads give 0.
    undefined.data = &storage;
    undefined.data_size = 4;
    register_write(&undefined, 0x10, UINT64_MAX, "pfx", false);
    EXPECT_EQ(storage, 0x77u);
    EXPECT_EQ(log(), "pfx: write to undefined device state (written value: 0x10)\n");
    EXPECT_EQ(register_read(&undefined, UINT64_MAX, "pfx", false), 0u);
    EXPECT_EQ(log(), "pfx: read from undefined device state\n");

    // Debug lines are written whatever the log mask says.
    zyva_loglevel.store(0);
    register_write(&dev_->info[R_STATUS / 4], 0x42, 0xff, "dbg", true);
    // The value is returned as it was before this read clears the low byte in storage.
    EXPECT_EQ(register_read(&dev_->info[R_STATUS / 4], 0xff, "dbg", true), 0x42u);
    EXPECT_EQ(log(), "dbg:STATUS: write of value 0x42\ndbg:STATUS: read of value 0x42\n");
}

TEST_F(RegisterBlockTest, BlockLayout)
{
    // Follows the number of descriptions, not the five storage words.
    EXPECT_EQ(block_->num_elements, 4);
    EXPECT_STREQ(block_->prefix, TYPE_TREG_DEV);
    EXPECT_EQ(memory_region_size(&block_->mem), 0x20u);
    EXPECT_EQ(block_->mem.opaque, block_);
    for (int i = 0; i < block_->num_elements; i++) {
        RegisterInstance *r = block_->r[i];
        // The block lists registers in description order, while the device arrays go by address:
        // r[3] is HOOKED and points at info[4].
        EXPECT_EQ(r, &dev_->info[treg_regs[i].addr / 4]);
        EXPECT_EQ(r->data, &dev_->regs[treg_regs[i].addr / 4]);
        EXPECT_EQ(r->data_size, 4u);
        EXPECT_EQ(r->owner, DEVICE(dev_));
        EXPECT_STREQ(object_get_type_name(OBJECT(r)), TYPE_REGISTER);
    }
    auto *dc = reinterpret_cast<DeviceClass *>(object_class_by_name(TYPE_REGISTER));
    EXPECT_FALSE(dc->user_creatable);
}

} // namespace
