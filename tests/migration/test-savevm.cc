// Saved-state streams: the loader's checks on crafted streams, and the
// save drivers on test handlers whose streams are read back record by
// record.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hw/boards.h"
#include "migration/blocker.h"
#include "migration/register.h"
#include "migration/savevm-registry.h"
#include "migration/savevm.h"
#include "migration/vmstate.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "migration/migration.h"
#include "util/error.h"
#include "util/module.h"
#include "zom/object.h"
#include "migration-object-env.h"

namespace {

using testing::HasSubstr;

// Runs fn and returns what it wrote to stderr. Captures cannot be nested, so fn must not start one
// of its own. A fatal assertion inside fn leaves only fn, and the capture still ends.
std::string capture_stderr(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// Builds a stream byte by byte.
struct Bytes {
    std::vector<uint8_t> b;
    // Keeps the low eight bits only. be16() counts on that: for 0x1234 it passes 0x12 and then the
    // whole value, of which 0x34 is stored. The reference returned lets records be chained in
    // stream order.
    Bytes &u8(unsigned v)
    {
        b.push_back(uint8_t(v));
        return *this;
    }
    Bytes &be16(unsigned v) { return u8(v >> 8).u8(v); }
    Bytes &be32(uint32_t v) { return be16(v >> 16).be16(v & 0xffff); }
    Bytes &raw(const std::string &s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // The length is a single byte, so strings of up to 255 bytes can be described correctly.
    Bytes &counted(const std::string &s) { return u8(unsigned(s.size())).raw(s); }
    // Magic and version take 8 bytes, the same 8 that parse() skips.
    Bytes &header() { return be32(ZYVA_VM_FILE_MAGIC).be32(ZYVA_VM_FILE_VERSION); }
    Bytes &config(const std::string &name)
    {
        // Unlike an id string, the machine name has a 32-bit length. Neither is followed by a
        // terminator.
        return u8(VM_RECORD_CONFIGURATION).be32(uint32_t(name.size())).raw(name);
    }
    // Writes the section header only. Payload and footer are left to the caller, so a case can
    // omit or falsify them.
    Bytes &full(uint32_t section_id, const std::string &id, uint32_t instance, uint32_t version)
    {
        return u8(VM_RECORD_SECTION_FULL).be32(section_id).counted(id).be32(instance).be32(version);
    }
    Bytes &footer(uint32_t section_id) { return u8(VM_RECORD_SECTION_FOOTER).be32(section_id); }
};

// Only value travels in the stream. loaded_version is set on load and shows which version the
// handler was told.
struct Dev {
    uint32_t value;
    int loaded_version;
};

int dev_post_load(void *opaque, int version_id)
{
    static_cast<Dev *>(opaque)->loaded_version = version_id;
    return 0;
}

// One 32-bit field, thus 4 payload bytes with the high byte first. parse() and the crafted streams
// rely on that size.
const VMStateField dev_fields[] = {VMSTATE_UINT32(value, Dev), VMSTATE_END_OF_LIST()};

// Versions 1 to 3 load. Version 4 is refused by the loader before the payload, and version 0 when
// the payload is to be read, which gives a different message.
const VMStateDescription vmstate_tdev = {
    .name = "tdev",
    .version_id = 3,
    .minimum_version_id = 1,
    .post_load = dev_post_load,
    .fields = dev_fields,
};

bool not_needed(void *opaque)
{
    return false;
}

// Has the same fields as tdev, so the needed callback alone decides that it is left out of a
// stream.
const VMStateDescription vmstate_unneeded = {
    .name = "unneeded",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = not_needed,
    .fields = dev_fields,
};

// Feeds the bytes to the loader and gives back its result. err is replaced by the stderr text of
// this load alone, so one string can serve several loads.
int load_stream(const std::vector<uint8_t> &bytes, std::string *err)
{
    ZYVAFile *f = zyva_file_new_input_buffer(bytes);
    int ret = 0;
    *err = capture_stderr([&] { ret = zyva_loadvm_state(f); });
    zyva_file_close(f);
    return ret;
}

std::vector<uint8_t> save_with(const std::function<void(ZYVAFile *)> &fn)
{
    GByteArray *out = g_byte_array_new();
    ZYVAFile *f = zyva_file_new_output_buffer(out);
    fn(f);
    // The file is closed before the array is read, so that bytes still buffered in the file have
    // arrived. The array is copied next, as it is released before the return.
    zyva_file_close(f);
    std::vector<uint8_t> bytes(out->data, out->data + out->len);
    g_byte_array_unref(out);
    return bytes;
}

class SaveVMTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The types are registered with the migration object.
        if (!current_machine) {
            // Made once per process and kept. The loader compares the name in a stream with this
            // machine's name, which is why the good streams carry "none".
            current_machine = MACHINE(object_new(MACHINE_TYPE_NAME("none")));
        }
    }
    void SetUp() override
    {
        // With descriptions not suppressed, the loader reports a stream that lacks one. Tests that
        // expect this message rely on the setting.
        current_machine->suppress_vmdesc = false;
        ASSERT_EQ(vmstate_register(nullptr, 0, &vmstate_tdev, &dev_), 0);
        // Section ids come from a running counter and differ from test to test, so crafted streams
        // take theirs from this entry and not from a constant.
        se_ = savevm_find_entry("tdev", 0);
        ASSERT_NE(se_, nullptr);
    }
    void TearDown() override
    {
        vmstate_unregister(nullptr, &vmstate_tdev, &dev_);
        // The migration object is shared by the whole process. The options that tests here change
        // are put back whether or not the test passed.
        migration_get_current()->send_configuration = true;
        migration_get_current()->send_section_footer = true;
        migration_get_current()->enabled_capabilities[MIGRATION_CAPABILITY_BLOCK] = false;
    }
    // A stream that loads tdev with value 0x11223344 at version v.
    Bytes good_stream(uint32_t v = 3)
    {
        // Only the version in the section header changes with v, the payload being the same 4
        // bytes. The stream stops at its end byte and has no description, so a test that wants one
        // appends it.
        Bytes s;
        s.header().config("none").full(uint32_t(se_->section_id), "tdev", 0, v);
        s.be32(0x11223344).footer(uint32_t(se_->section_id)).u8(VM_RECORD_EOF);
        return s;
    }
    Dev dev_{};
    SaveStateEntry *se_ = nullptr;
};

TEST_F(SaveVMTest, LoadsAWellFormedStreamAndSkipsItsDescription)
{
    Bytes s = good_stream();
    std::string desc = "{ \"page_size\" : 4096 }";
    // The loader has to consume the description by its length. The empty stderr below shows that
    // it was found and taken without complaint.
    s.u8(VM_RECORD_VMDESCRIPTION).be32(uint32_t(desc.size())).raw(desc);
    std::string err;
    EXPECT_EQ(load_stream(s.b, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(dev_.value, 0x11223344u);
    EXPECT_EQ(dev_.loaded_version, 3);
}

// One row of the table. Streams are built when the row runs, because the section id is known only
// at run time. The message is a substring of the stderr text, not the whole of it.
struct LoadCase {
    const char *what;
    std::function<Bytes(SaveVMTest *, uint32_t sid)> build;
    int result;
    const char *message;
};

TEST_F(SaveVMTest, LoaderRefusals)
{
    // Each stream is sound up to the point where the loader must stop, so that just one check can
    // refuse it. The first row, for instance, pairs a wrong magic with the valid version 3.
    // Several streams end right there, which also shows that the refusal comes before any further
    // read.
    const LoadCase cases[] = {
        {"wrong magic", [](auto, auto) { return Bytes().be32(0x12345678).be32(3); }, -EINVAL,
         "Not a migration stream"},
        {"version 2", [](auto, auto) { return Bytes().be32(ZYVA_VM_FILE_MAGIC).be32(2); }, -ENOTSUP,
         "SaveVM v2 format is obsolete and don't work anymore"},
        {"version 4", [](auto, auto) { return Bytes().be32(ZYVA_VM_FILE_MAGIC).be32(4); }, -ENOTSUP,
         "Unsupported migration stream version"},
        {"no configuration", [](auto, auto) { return Bytes().header().u8(VM_RECORD_EOF); }, -EINVAL,
         "Configuration section missing"},
        {"machine name longer than the local one",
         [](auto, auto) { return Bytes().header().config("nonex").u8(VM_RECORD_EOF); }, -EINVAL,
         "Machine type received is 'nonex' and local is 'none'"},
        // Equal to the local name within the local name's bytes and its
        // terminator, but one byte longer.
        {"machine name with a NUL past the local one",
         [](auto, auto) {
             // The explicit length of 5 takes in the terminator of the literal. The length field
             // says 5 and the fifth byte is 0, so the message prints the same name on both sides
             // although the load is refused.
             return Bytes().header().config(std::string("none", 5)).u8(VM_RECORD_EOF);
         },
         -EINVAL, "Machine type received is 'none' and local is 'none'"},
        {"machine name differs",
         [](auto, auto) { return Bytes().header().config("nine").u8(VM_RECORD_EOF); }, -EINVAL,
         "Machine type received is 'nine' and local is 'none'"},
        {"unknown record type", [](auto, auto) { return Bytes().header().config("none").u8(0x42); },
         -EINVAL, "Unknown savevm section type 66"},
        {"empty id string",
         [](auto, auto) {
             // Section 7 follows the record type, then an id length of 0, which is refused like an
             // id that cannot be read.
             return Bytes().header().config("none").u8(VM_RECORD_SECTION_FULL).be32(7).u8(0);
         },
         -EINVAL, "Unable to read ID string for section 7"},
        {"stream ends in a section header",
         [](auto, auto) {
             // The id string is whole but the instance and version after it are absent. The read
             // error itself is returned here, -EIO, which the message prints as -5.
             return Bytes()
                 .header()
                 .config("none")
                 .u8(VM_RECORD_SECTION_FULL)
                 .be32(7)
                 .counted("tdev");
         },
         -EIO, "Failed to read instance/version ID: -5"},
        {"unknown id string",
         [](auto, uint32_t sid) {
             // No payload is needed, since the lookup by id and instance fails first.
             return Bytes().header().config("none").full(sid, "nosuch", 0, 1);
         },
         -EINVAL, "Unknown savevm section or instance 'nosuch' 0"},
        {"unknown instance",
         [](auto, uint32_t sid) { return Bytes().header().config("none").full(sid, "tdev", 5, 1); },
         -EINVAL, "Unknown savevm section or instance 'tdev' 5"},
        {"version above the handler's",
         [](auto, uint32_t sid) { return Bytes().header().config("none").full(sid, "tdev", 0, 4); },
         -EINVAL, "savevm: unsupported version 4 for 'tdev' v3"},
        {"payload refused (below the minimum version)",
         [](auto, uint32_t sid) { return Bytes().header().config("none").full(sid, "tdev", 0, 0); },
         -EINVAL, "error while loading state for instance 0x0 of device 'tdev'"},
        {"footer missing",
         [](auto, uint32_t sid) {
             // The 4 bytes of be32(1) are the payload of tdev. The end byte then stands where the
             // footer's type byte should be.
             return Bytes()
                 .header()
                 .config("none")
                 .full(sid, "tdev", 0, 3)
                 .be32(1)
                 .u8(VM_RECORD_EOF);
         },
         -EINVAL, "Missing section footer for tdev"},
        {"footer of another section",
         [](auto, uint32_t sid) {
             // The footer has the right type but names sid + 9, so this passes the type check and
             // fails on the id.
             return Bytes().header().config("none").full(sid, "tdev", 0, 3).be32(1).footer(sid + 9);
         },
         -EINVAL, "Mismatched section id in footer for tdev"},
        {"footer unreadable",
         [](auto, uint32_t sid) {
             // The stream ends after the payload. The message shows the read error -5, yet the
             // result is -EINVAL, unlike the cut section header above.
             return Bytes().header().config("none").full(sid, "tdev", 0, 3).be32(1);
         },
         -EINVAL, "Read section footer failed: -5"},
        {"part of an unknown section",
         [](auto, auto) {
             // A PART record carries just the section id and relies on an earlier START or FULL to
             // introduce it. None came before, and 0x777 is printed in decimal as 1911.
             return Bytes().header().config("none").u8(VM_RECORD_SECTION_PART).be32(0x777);
         },
         -EINVAL, "Unknown savevm section 1911"},
        {"command 0",
         [](auto, auto) {
             // A command record is a 16-bit command followed by a 16-bit length. The length of 2
             // reappears in the message.
             return Bytes().header().config("none").u8(VM_RECORD_COMMAND).be16(0).be16(2);
         },
         -EINVAL, "MIG_CMD 0x0 unknown (len 0x2)"},
        {"command past the last",
         [](auto, auto) {
             // Command 7, used in the last row, is still known, so 8 is the first number past the
             // end.
             return Bytes().header().config("none").u8(VM_RECORD_COMMAND).be16(8).be16(0);
         },
         -EINVAL, "MIG_CMD 0x8 unknown (len 0x0)"},
        {"PING of length 3",
         [](auto, auto) {
             // Command 2 is PING and wants exactly 4 bytes. The three given are present in the
             // stream, so it is the declared length that is refused, with -ERANGE.
             return Bytes()
                 .header()
                 .config("none")
                 .u8(VM_RECORD_COMMAND)
                 .be16(2)
                 .be16(3)
                 .u8(0)
                 .u8(0)
                 .u8(0);
         },
         -ERANGE, "PING received with bad length - expecting 4, got 3"},
        {"a package outside an incoming migration",
         [](auto, auto) {
             // The record is well formed, with the 4 bytes it declares. It is refused because this
             // load was not started as an incoming migration.
             return Bytes().header().config("none").u8(VM_RECORD_COMMAND).be16(7).be16(4).be32(0);
         },
         -EINVAL, "PACKAGED received outside an incoming migration"},
    };
    for (const LoadCase &c : cases) {
        // Names the row in a failure report. The rows share one fixture and its registered entry.
        SCOPED_TRACE(c.what);
        std::string err;
        EXPECT_EQ(load_stream(c.build(this, uint32_t(se_->section_id)).b, &err), c.result);
        EXPECT_THAT(err, HasSubstr(c.message));
    }
}

TEST_F(SaveVMTest, AcceptsAMachineNameThatIsALeadingPartOfTheLocalOne)
{
    Bytes s;
    // Only the bytes received are compared: "no" equals the first two bytes of "none" and passes,
    // while the longer "nonex" in the table above is refused.
    s.header().config("no").u8(VM_RECORD_EOF);
    std::string err;
    EXPECT_EQ(load_stream(s.b, &err), 0);
    // The stream ends at its end byte: the missing description is only
    // reported.
    EXPECT_THAT(err, HasSubstr("Expected vmdescription section, but got 0"));
}

TEST_F(SaveVMTest, AVersionAtOrBelowTheHandlersReachesIt)
{
    for (uint32_t v : {1u, 2u, 3u}) {
        SCOPED_TRACE(v);
        // good_stream() has no description, and suppressing it tells the loader not to expect one.
        current_machine->suppress_vmdesc = true;
        std::string err;
        EXPECT_EQ(load_stream(good_stream(v).b, &err), 0);
        // The handler is given the version from the stream, not its own version 3.
        EXPECT_EQ(dev_.loaded_version, int(v));
    }
}

TEST_F(SaveVMTest, FootersOffOnBothEndsAndOnOnlyAtTheDestination)
{
    migration_get_current()->send_section_footer = false;
    dev_.value = 0xabcd;
    std::vector<uint8_t> stream =
        save_with([](ZYVAFile *f) { EXPECT_EQ(zyva_savevm_state(f, nullptr), 0); });
    // Cleared so that the value checked after the load can only have come from the stream.
    dev_.value = 0;
    std::string err;
    EXPECT_EQ(load_stream(stream, &err), 0);
    EXPECT_EQ(dev_.value, 0xabcdu);

    // The setting is read at load time too. The same bytes now lack footers the loader insists on,
    // and it stops at the first section. The expected text leaves out the name, as it need not be
    // tdev's section that comes first.
    migration_get_current()->send_section_footer = true;
    EXPECT_EQ(load_stream(stream, &err), -EINVAL);
    EXPECT_THAT(err, HasSubstr("Missing section footer for"));
}

TEST_F(SaveVMTest, A255ByteIdStringRoundTrips)
{
    std::string id(255, 'q');
    static Dev other;
    // The description's name is the id string.
    static std::string name;
    // The text must be in place before c_str() is taken below, and must not change while the
    // description points into it. Hence the static storage.
    name = id;
    static VMStateDescription long_desc;
    // A copy of tdev's description under another name, so it has the same field and post_load but
    // is found by its own id.
    long_desc = vmstate_tdev;
    long_desc.name = name.c_str();
    ASSERT_EQ(vmstate_register(nullptr, 0, &long_desc, &other), 0);
    other.value = 77;
    std::vector<uint8_t> stream =
        save_with([](ZYVAFile *f) { EXPECT_EQ(zyva_savevm_state(f, nullptr), 0); });
    auto at = std::search(stream.begin(), stream.end(), id.begin(), id.end());
    ASSERT_NE(at, stream.end());
    // The byte in front of the id is its length, and 255 is the largest value it can hold. One
    // more would not fit the format.
    EXPECT_EQ(*(at - 1), 255);
    other.value = 0;
    std::string err;
    EXPECT_EQ(load_stream(stream, &err), 0) << err;
    EXPECT_EQ(other.value, 77u);
    // The fixture removes only tdev, so an entry added by a test is removed by that test.
    vmstate_unregister(nullptr, &long_desc, &other);
}

// ---- Save drivers on test live handlers ----

struct Live {
    const char *name;
    // The scripted return values of live_iterate(), one per call. When they run out it returns 1,
    // so an empty list means that the handler is finished at once.
    std::vector<int> iterate_results;
    size_t calls = 0;
    // Both handlers of a test write to one log, which records the order of calls across them.
    std::vector<std::string> *log;
};

int live_setup(ZYVAFile *f, void *opaque)
{
    auto *l = static_cast<Live *>(opaque);
    l->log->push_back(std::string("setup ") + l->name);
    // This one byte is the whole payload of a START section, and parse() counts on exactly one.
    zyva_file_put_byte(f, 0xee);
    return 0;
}

// Writes no bytes, so PART sections have an empty payload. A result of 0 means there is more to
// do, 1 that the handler is done, and a negative value is an error.
int live_iterate(ZYVAFile *f, void *opaque)
{
    auto *l = static_cast<Live *>(opaque);
    l->log->push_back(std::string("iterate ") + l->name);
    int r = l->calls < l->iterate_results.size() ? l->iterate_results[l->calls] : 1;
    l->calls++;
    return r;
}

int live_complete(ZYVAFile *f, void *opaque)
{
    auto *l = static_cast<Live *>(opaque);
    l->log->push_back(std::string("complete ") + l->name);
    return 0;
}

const SaveVMHandlers live_ops = {
    .save_live_complete_precopy = live_complete,
    .save_live_iterate = live_iterate,
    .save_setup = live_setup,
};

// The records of a stream: one letter per section type, in order, with
// footers and the end byte checked along the way.
struct Parsed {
    std::string types;
    bool config = false;
    bool eof = false;
    std::string vmdesc;
};

// Walks a stream and returns what it found. It assumes 8 header bytes, a footer after each section
// and the payload sizes of the handlers in this file, so a handler with another payload needs a
// change here. Reads through at() throw when the stream is too short, which fails the test.
Parsed parse(const std::vector<uint8_t> &b, bool with_config)
{
    Parsed p;
    size_t at = 8;
    auto be32 = [&] {
        uint32_t v = uint32_t(b.at(at)) << 24 | uint32_t(b.at(at + 1)) << 16 |
                     uint32_t(b.at(at + 2)) << 8 | b.at(at + 3);
        at += 4;
        return v;
    };
    if (with_config && at < b.size() && b[at] == VM_RECORD_CONFIGURATION) {
        p.config = true;
        at++;
        // The right side of += is evaluated first, so the 4 bytes be32() steps over are kept. With
        // the type byte at 8, at is 9, becomes 13 after the length, and then 17 past the name
        // "none".
        at += be32();
    }
    // Payloads are those of the handlers below: tdev 4 bytes, live ones
    // one byte at START, nothing otherwise.
    while (at < b.size()) {
        uint8_t type = b[at++];
        if (type == VM_RECORD_EOF) {
            p.eof = true;
            break;
        }
        uint32_t sid = be32();
        size_t payload = 0;
        if (type == VM_RECORD_SECTION_START || type == VM_RECORD_SECTION_FULL) {
            size_t n = b.at(at++);
            // Skips the id string and the 8 bytes of instance and version. PART and END records
            // have none of these and go straight to the payload.
            at += n + 8;
            payload = type == VM_RECORD_SECTION_START ? 1 : 4;
        }
        // The record type is used as an index, so the letters must stand in the order of the type
        // values: START, PART, END, FULL from 1.
        p.types += "?SPEF"[type];
        at += payload;
        EXPECT_EQ(b.at(at), VM_RECORD_SECTION_FOOTER);
        at++;
        EXPECT_EQ(be32(), sid);
    }
    // A description comes after the end byte, if at all, as a type byte, a 32-bit length and the
    // text.
    if (p.eof && at < b.size()) {
        EXPECT_EQ(b[at], VM_RECORD_VMDESCRIPTION);
        at++;
        uint32_t len = be32();
        p.vmdesc.assign(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + len));
    }
    return p;
}

class DriverTest : public SaveVMTest {
protected:
    void SetUp() override
    {
        // tdev is registered first and stands ahead of the live handlers in the list. The order of
        // sections seen in the tests is thus due to the save drivers, not to registration.
        SaveVMTest::SetUp();
        a_ = {"live-a", {}, 0, &log_};
        b_ = {"live-b", {}, 0, &log_};
        ASSERT_EQ(register_savevm_live(nullptr, "live-a", 0, 1, &live_ops, &a_), 0);
        ASSERT_EQ(register_savevm_live(nullptr, "live-b", 0, 1, &live_ops, &b_), 0);
    }
    void TearDown() override
    {
        // Entries are removed while a_ and b_, whose addresses they hold, still exist.
        unregister_savevm(nullptr, "live-a", &a_);
        unregister_savevm(nullptr, "live-b", &b_);
        SaveVMTest::TearDown();
    }
    std::vector<std::string> log_;
    Live a_, b_;
};

// In the first pass live-a returns 0, so the pass stops with 0 and live-b is not called. The
// second starts with live-a again, which returns 1, and so does live-b, so the pass returns 1.
// That makes two STARTs and three PARTs.
TEST_F(DriverTest, AZeroFromIterateEndsThePassAndTheNextStartsAtTheHead)
{
    a_.iterate_results = {0, 1};
    std::vector<uint8_t> stream = save_with([](ZYVAFile *f) {
        zyva_savevm_state_setup(f);
        EXPECT_EQ(zyva_savevm_state_iterate(f, false), 0);
        EXPECT_EQ(zyva_savevm_state_iterate(f, false), 1);
    });
    EXPECT_EQ(log_, (std::vector<std::string>{"setup live-a", "setup live-b", "iterate live-a",
                                              "iterate live-a", "iterate live-b"}));
    Bytes prefix;
    prefix.header();
    // Setup writes no stream header when called on its own, so 8 bytes are put in front for
    // parse() to skip.
    stream.insert(stream.begin(), prefix.b.begin(), prefix.b.end());
    EXPECT_EQ(parse(stream, false).types, "SSPPP");
}

// With an error already set on the file, the pass returns 0 without calling a handler, as the
// empty log shows.
TEST_F(DriverTest, IterationOfAStreamInErrorWritesNothing)
{
    std::vector<uint8_t> stream = save_with([](ZYVAFile *f) {
        zyva_file_set_error(f, -EIO);
        EXPECT_EQ(zyva_savevm_state_iterate(f, false), 0);
    });
    EXPECT_TRUE(stream.empty());
    EXPECT_TRUE(log_.empty());
}

TEST_F(DriverTest, AWholeSaveHasStartsPartsEndsFullsAndADescription)
{
    ASSERT_EQ(vmstate_register(nullptr, 0, &vmstate_unneeded, &dev_), 0);
    std::vector<uint8_t> stream =
        save_with([](ZYVAFile *f) { EXPECT_EQ(zyva_savevm_state(f, nullptr), 0); });
    vmstate_unregister(nullptr, &vmstate_unneeded, &dev_);
    Parsed p = parse(stream, true);
    EXPECT_TRUE(p.config);
    EXPECT_TRUE(p.eof);
    // The unneeded description gives neither a section nor an entry.
    EXPECT_EQ(p.types, "SSPPEEF");
    EXPECT_THAT(p.vmdesc, HasSubstr("\"name\" : \"tdev\""));
    EXPECT_THAT(p.vmdesc, testing::Not(HasSubstr("unneeded")));
    EXPECT_EQ(migration_get_current()->state, MIGRATION_STATUS_COMPLETED);
}

TEST_F(DriverTest, IterableOnlyCompletionWritesEndSectionsOnly)
{
    std::vector<uint8_t> stream = save_with(
        [](ZYVAFile *f) { EXPECT_EQ(zyva_savevm_state_complete_precopy(f, true, false), 0); });
    Bytes prefix;
    prefix.header();
    stream.insert(stream.begin(), prefix.b.begin(), prefix.b.end());
    Parsed p = parse(stream, false);
    EXPECT_EQ(p.types, "EE");
    EXPECT_FALSE(p.eof);
}

TEST_F(DriverTest, ADeviceOnlyStreamHasNoLiveHandlerAndNoConfiguration)
{
    std::vector<uint8_t> stream =
        save_with([](ZYVAFile *f) { EXPECT_EQ(zyva_save_device_state(f), 0); });
    // The parser is told to look for a configuration, so the false below means that there is none
    // and not that it was skipped.
    Parsed p = parse(stream, true);
    EXPECT_FALSE(p.config);
    EXPECT_EQ(p.types, "F");
    EXPECT_TRUE(p.eof);
    // The end byte is the last byte, so no description follows it in this kind of stream.
    EXPECT_EQ(stream.back(), VM_RECORD_EOF);
    EXPECT_TRUE(log_.empty());
}

TEST_F(DriverTest, BlockCapabilityFailsTheSaveBeforeAByte)
{
    migration_get_current()->enabled_capabilities[MIGRATION_CAPABILITY_BLOCK] = true;
    Error *err = nullptr;
    std::vector<uint8_t> stream =
        save_with([&](ZYVAFile *f) { EXPECT_EQ(zyva_savevm_state(f, &err), -EINVAL); });
    // The refusal comes before even the header is written. The state is still set to failed.
    EXPECT_TRUE(stream.empty());
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "Block migration and snapshots are incompatible");
    error_free(err);
    EXPECT_EQ(migration_get_current()->state, MIGRATION_STATUS_FAILED);
}

TEST_F(DriverTest, ABlockerFailsTheSave)
{
    Error *reason = nullptr;
    error_set_generic(&reason, "blocked for the test");
    // The text of the reason becomes the error of the save. The blocker is removed before reason
    // is freed, and err is a separate object with its own release.
    migrate_add_blocker(reason, nullptr);
    Error *err = nullptr;
    save_with([&](ZYVAFile *f) { EXPECT_EQ(zyva_savevm_state(f, &err), -EINVAL); });
    migrate_del_blocker(reason);
    error_free(reason);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_message(err), "blocked for the test");
    error_free(err);
}

TEST_F(DriverTest, AFailingHandlerFailsTheSaveWithTheErrnoText)
{
    // The negative result of the first live-a iteration is returned by the save unchanged and
    // turned into text by strerror.
    a_.iterate_results = {-ENOSPC};
    Error *err = nullptr;
    save_with([&](ZYVAFile *f) { EXPECT_EQ(zyva_savevm_state(f, &err), -ENOSPC); });
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(error_get_message(err)),
              std::string("Error while writing VM state: ") + strerror(ENOSPC));
    error_free(err);
    EXPECT_EQ(migration_get_current()->state, MIGRATION_STATUS_FAILED);
}

void old_style_save(ZYVAFile *f, void *opaque)
{
    // Eight bytes, which the description must report as size 8. Without a field list they appear
    // there as one buffer named data.
    for (int i = 0; i < 8; i++) {
        zyva_file_put_byte(f, i);
    }
}

int old_style_load(ZYVAFile *f, void *opaque, int version_id)
{
    uint8_t buf[8];
    // Has to consume exactly what old_style_save() wrote, or the footer check after it fails. The
    // bytes themselves are not compared, and a short read is an error.
    return zyva_file_get_buffer(f, buf, 8) == 8 ? 0 : -EIO;
}

const SaveVMHandlers old_style_ops = {.save_state = old_style_save, .load_state = old_style_load};

// Differs from the default only by its priority, which puts it ahead of tdev although it is
// registered later.
const VMStateDescription vmstate_high = {
    .name = "high",
    .version_id = 1,
    .minimum_version_id = 1,
    .priority = MIG_PRI_PCI_BUS,
    .fields = dev_fields,
};

TEST_F(SaveVMTest, OldStyleHandlerAndPrioritiesInTheDescription)
{
    int opaque = 0;
    static Dev high;
    ASSERT_EQ(register_savevm_live(nullptr, "old", 0, 1, &old_style_ops, &opaque), 0);
    ASSERT_EQ(vmstate_register(nullptr, 0, &vmstate_high, &high), 0);
    std::vector<uint8_t> stream =
        save_with([](ZYVAFile *f) { EXPECT_EQ(zyva_savevm_state(f, nullptr), 0); });
    std::string text(stream.begin(), stream.end());
    // The description is the last part of the stream, so the text from its opening brace on is
    // just the JSON. Searching that alone avoids the same names in the section headers.
    size_t desc = text.find("{ \"page_size\"");
    ASSERT_NE(desc, std::string::npos);
    std::string vmdesc = text.substr(desc);
    EXPECT_THAT(vmdesc, HasSubstr("{ \"name\" : \"old\", \"instance_id\" : 0, \"size\" : 8, "
                                  "\"fields\" : [ { \"name\" : \"data\", \"size\" : 8, "
                                  "\"type\" : \"buffer\" } ] }"));
    // Entries are described in save order, so the higher priority shows up as the smaller offset.
    EXPECT_LT(vmdesc.find("\"high\""), vmdesc.find("\"tdev\""));
    std::string err;
    // Loading the stream back runs old_style_load() and the footer checks on real output, not only
    // on crafted bytes.
    EXPECT_EQ(load_stream(stream, &err), 0) << err;
    unregister_savevm(nullptr, "old", &opaque);
    vmstate_unregister(nullptr, &vmstate_high, &high);
}

} // namespace
