// The description interpreter: versions, element counts and sizes,
// pointers, hooks, subsections on the stream and the JSON description.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "migration/zjson.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing::ElementsAre;
using testing::HasSubstr;

// Runs fn with stderr redirected through gtest's capture and returns the text. The flush pushes
// out what stdio may still hold before the capture is read. Captures cannot nest, so fn must not
// call this helper again.
std::string capture_stderr(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// ---- Versions ----

struct Versioned {
    uint32_t a;
    uint32_t b;
};

// The third argument of b is the version that introduced it. A version 2 stream therefore holds
// four bytes for a and nothing for b, while a version 3 stream holds eight.
const VMStateField versioned_fields[] = {
    VMSTATE_UINT32(a, Versioned),
    VMSTATE_UINT32_V(b, Versioned, 3),
    VMSTATE_END_OF_LIST(),
};

// Accepts stream versions 2 and 3. There is no load_state_old here, so version 1 is refused until
// a test copies this description and adds one.
const VMStateDescription vmstate_versioned = {
    .name = "versioned",
    .version_id = 3,
    .minimum_version_id = 2,
    .fields = versioned_fields,
};

TEST(VMStateLoadTest, AFieldNewerThanTheStreamIsSkippedAndKeepsItsValue)
{
    Versioned v = {1, 2};
    Bytes bytes;
    // Saving always writes every field.
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_versioned, &v, &bytes), 0);
    // Integers go out big-endian, so a = 1 becomes 0, 0, 0, 1, and b follows directly with no name
    // or length in between.
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 1, 0, 0, 0, 2}));

    // 77 is a value that no stream here carries, so finding it afterwards shows that b was not
    // written. The version 2 input ends after a, and an attempt to read b would run off its end.
    Versioned back = {0, 77};
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_versioned, &back, Bytes{0, 0, 0, 5}, 2), 0);
    EXPECT_EQ(back.a, 5u);
    EXPECT_EQ(back.b, 77u);
    // The same record now takes the version 3 bytes, so b is read and replaces the 77.
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_versioned, &back, bytes, 3), 0);
    EXPECT_EQ(back.b, 2u);
}

// Counts calls of load_old, so that a refused version can be told from one that was handed to the
// old loader.
int old_loads;

// Reads one byte where the field table would read four. With a stream of nines a becomes 9,
// whereas the ordinary path would give 0x09090909, so the value shows which path ran.
int load_old(ZYVAFile *f, void *opaque, int version_id)
{
    old_loads++;
    static_cast<Versioned *>(opaque)->a = zyva_file_get_byte(f);
    return 0;
}

TEST(VMStateLoadTest, VersionsOutsideTheRangeAreRefusedOrGoTheOldPath)
{
    Versioned v = {};
    // One stream serves the whole test. The refusals must leave it in place, the direct read takes
    // one byte, and the old loader takes the next.
    ZYVAFile *f = zyva_file_new_input_buffer(Bytes{9, 9, 9, 9});
    int ret = 0;
    std::string err =
        capture_stderr([&] { ret = vmstate_load_state(f, &vmstate_versioned, &v, 4); });
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_THAT(err,
                HasSubstr("versioned: incoming version_id 4 is too new for local version_id 3\n"));
    err = capture_stderr([&] { ret = vmstate_load_state(f, &vmstate_versioned, &v, 1); });
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_THAT(err, HasSubstr("versioned: incoming version_id 1 is too old for local minimum "
                               "version_id  2\n"));
    // Nothing of the record was read.
    EXPECT_EQ(zyva_file_get_byte(f), 9);

    // Works on a copy so that the shared description keeps refusing version 1. The copy accepts
    // version 1 through load_old, while 2 and 3 remain with the field table.
    VMStateDescription with_old = vmstate_versioned;
    with_old.minimum_version_id_old = 1;
    with_old.load_state_old = load_old;
    EXPECT_EQ(vmstate_load_state(f, &with_old, &v, 1), 0);
    EXPECT_EQ(old_loads, 1);
    EXPECT_EQ(v.a, 9u);
    // Version 0 lies below minimum_version_id_old as well, so even the copy with an old loader
    // refuses it and the counter stays at 1.
    err = capture_stderr([&] { ret = vmstate_load_state(f, &with_old, &v, 0); });
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(old_loads, 1);
    zyva_file_close(f);
}

// ---- Hooks ----

struct Hooked {
    // The *_result members are what the hooks will return, set by the test beforehand. The post_*
    // members are what the post-load hook records, so one object both steers and observes a run.
    uint32_t value;
    int pre_load_result;
    int post_load_result;
    int pre_save_result;
    // A count is needed besides the result, because a post-load hook that returned 0 and one that
    // did not run would otherwise look the same.
    int post_loads;
    int post_load_version;
};

int hooked_pre_load(void *opaque)
{
    return static_cast<Hooked *>(opaque)->pre_load_result;
}

// Records the call and the version before returning the planned result, so the evidence is there
// even when the hook reports a failure.
int hooked_post_load(void *opaque, int version_id)
{
    auto *h = static_cast<Hooked *>(opaque);
    h->post_loads++;
    h->post_load_version = version_id;
    return h->post_load_result;
}

int hooked_pre_save(void *opaque)
{
    return static_cast<Hooked *>(opaque)->pre_save_result;
}

const VMStateField hooked_fields[] = {
    VMSTATE_UINT32(value, Hooked),
    VMSTATE_END_OF_LIST(),
};

// The range 1 to 2 lets a test load as version 1 and see that the post-load hook receives the
// stream's version, not the description's own 2.
const VMStateDescription vmstate_hooked = {
    .name = "hooked",
    .version_id = 2,
    .minimum_version_id = 1,
    .pre_load = hooked_pre_load,
    .post_load = hooked_post_load,
    .pre_save = hooked_pre_save,
    .fields = hooked_fields,
};

TEST(VMStateHooksTest, HookResultsAreReturnedUnchanged)
{
    const Bytes bytes = {0, 0, 0, 42};
    Hooked h = {};
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_hooked, &h, bytes, 1), 0);
    EXPECT_EQ(h.value, 42u);
    EXPECT_EQ(h.post_load_version, 1);

    // Assigning a fresh aggregate also zeroes the members that are not named, which clears the
    // value and the counters left by the previous step.
    h = {.pre_load_result = -EPERM};
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_hooked, &h, bytes), -EPERM);
    // A value of 0 instead of 42 shows that a non-zero pre-load result ends the load before the
    // first field is read.
    EXPECT_EQ(h.value, 0u);
    EXPECT_EQ(h.post_loads, 0);

    // A positive result counts as a failure too and is passed on as it is. The value is already 42
    // by then, because post-load runs after the fields and nothing is rolled back.
    h = {.post_load_result = 3};
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_hooked, &h, bytes), 3);
    EXPECT_EQ(h.value, 42u);

    h = {.pre_save_result = -ENOSPC};
    Bytes saved;
    int ret = 0;
    std::string err =
        capture_stderr([&] { ret = vmstate_save_to_bytes(&vmstate_hooked, &h, &saved); });
    EXPECT_EQ(ret, -ENOSPC);
    EXPECT_THAT(err, HasSubstr("pre-save failed: hooked\n"));
    // The pre-save hook runs before the first field is written, so its failure leaves no partial
    // record in the output.
    EXPECT_TRUE(saved.empty());
}

TEST(VMStateHooksTest, AFailedFieldLatchesTheStreamAndSkipsPostLoad)
{
    // Two bytes of a four-byte field: the stream's latch fails the field.
    Hooked h = {};
    ZYVAFile *f = zyva_file_new_input_buffer(Bytes{0, 1});
    int ret = 0;
    std::string err = capture_stderr([&] { ret = vmstate_load_state(f, &vmstate_hooked, &h, 2); });
    EXPECT_EQ(ret, -EIO);
    // The error stays on the stream as well as in the return value, so a caller that checks the
    // stream later still finds it.
    EXPECT_EQ(zyva_file_get_error(f), -EIO);
    EXPECT_THAT(err, HasSubstr("Failed to load hooked:value\n"));
    // The post-load hook may rely on a complete record, so it must not run once a field has
    // failed.
    EXPECT_EQ(h.post_loads, 0);
    zyva_file_close(f);
}

// ---- Counts, sizes and pointers ----

struct Shapes {
    // Each of the three counts has a different width or sign, and the array or pointer that
    // depends on a count is described by a macro for that count's type.
    uint8_t count8;
    uint16_t count16;
    int32_t count32;
    // Lives inside the record with the other members right behind it, so count8 may not exceed 4
    // when it comes from a stream.
    uint8_t small[4];
    uint16_t words[8];
    // Null in a fresh record. The field's ALLOC macro makes the loader allocate heap_len elements,
    // and whoever loaded the record frees them.
    uint32_t *heap;
    int32_t heap_len;
    uint8_t *blob;
    int32_t blob_len;
    // Pointers to single values whose storage belongs to the caller. Loading fills what they point
    // to, and a null entry is allowed.
    uint32_t *elems[3];
};

// Order matters here: a count must come before the field that uses it, since a load reads the
// stream front to back and needs the count in the record by then. Moving heap ahead of heap_len
// would size it from whatever the record held before.
const VMStateField shapes_fields[] = {
    VMSTATE_UINT8(count8, Shapes),
    VMSTATE_VARRAY_UINT8_INPLACE(small, Shapes, count8, 0, vmstate_info_uint8, uint8_t),
    VMSTATE_UINT16(count16, Shapes),
    VMSTATE_UINT16_VARRAY_UINT16(words, Shapes, count16),
    VMSTATE_INT32(heap_len, Shapes),
    VMSTATE_VARRAY_INT32_ALLOC(heap, Shapes, heap_len, 0, vmstate_info_uint32, uint32_t),
    VMSTATE_INT32(blob_len, Shapes),
    VMSTATE_VBUFFER_ALLOC(blob, Shapes, 0, nullptr, blob_len),
    VMSTATE_ARRAY_OF_POINTER(elems, Shapes, 3, 0, vmstate_info_uint32, uint32_t *),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_shapes = {
    .name = "shapes",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = shapes_fields,
};

TEST(VMStateFieldsTest, VariableCountsSizesAndPointersRoundTrip)
{
    uint32_t heap[2] = {0x11111111, 0x22222222};
    uint8_t blob[3] = {7, 8, 9};
    uint32_t e0 = 0xa0a0a0a0, e2 = 0xc2c2c2c2;
    // count8 is 0, so small adds no bytes at all, and count16 = 2 sends just two of the eight
    // words. The null in the middle of elems is there to show how a missing element is written.
    Shapes s = {.count8 = 0,
                .count16 = 2,
                .words = {0x0102, 0x0304},
                .heap = heap,
                .heap_len = 2,
                .blob = blob,
                .blob_len = 3,
                .elems = {&e0, nullptr, &e2}};
    Bytes bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_shapes, &s, &bytes), 0);
    // The stream is 35 bytes: 1 for count8, 2 + 4 for the words, 4 + 8 for heap, 4 + 3 for blob
    // and 4 + 1 + 4 for elems. The single 0x30 stands in the place of the null pointer, so the
    // loader can tell it from a four-byte value.
    const Bytes expected = {
        0,                               // count8, and no elements
        0,    2,    1,    2,    3,    4, // count16 and two words
        0,    0,    0,    2,    0x11, 0x11, 0x11, 0x11, 0x22, 0x22,
        0x22, 0x22, 0,    0,    0,    3,    7,    8,    9, // blob
        0xa0, 0xa0, 0xa0, 0xa0, 0x30, 0xc2, 0xc2, 0xc2, 0xc2,
    };
    EXPECT_EQ(bytes, expected);

    uint32_t b0 = 0, b2 = 0;
    // elems must already point at storage, with the null in the same slot as in the saved record.
    // heap and blob start as null and are allocated during the load.
    Shapes back = {.elems = {&b0, nullptr, &b2}};
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_shapes, &back, bytes), 0);
    EXPECT_EQ(back.words[1], 0x0304);
    ASSERT_NE(back.heap, nullptr);
    EXPECT_EQ(back.heap[1], 0x22222222u);
    ASSERT_NE(back.blob, nullptr);
    EXPECT_EQ(back.blob[2], 9);
    EXPECT_EQ(b0, e0);
    EXPECT_EQ(b2, e2);
    // These two buffers were allocated by the load and belong to the test now. The elements behind
    // elems are locals and must not be freed.
    g_free(back.heap);
    g_free(back.blob);
}

TEST(VMStateFieldsTest, ALoadedCountBeyondAnInRecordArrayIsRefused)
{
    // A stream may bring any count; elements beyond the array's four bytes
    // would overwrite the rest of the record.
    Shapes s = {};
    // All 200 promised elements are really present in the stream, so the load cannot fail for lack
    // of data. The refusal has to come from comparing 200 x 1 bytes with the 4 bytes of small.
    Bytes bytes = {200};
    bytes.resize(201, 0x5a);
    ZYVAFile *f = zyva_file_new_input_buffer(bytes);
    int ret = 0;
    std::string err = capture_stderr([&] { ret = vmstate_load_state(f, &vmstate_shapes, &s, 1); });
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(zyva_file_get_error(f), -EINVAL);
    EXPECT_THAT(err, HasSubstr("shapes/small: 200 elements of 1 bytes exceed the 4 bytes"));
    // The load stops at small, so count16, the next field in the table, keeps its zero.
    EXPECT_EQ(s.count16, 0);
    zyva_file_close(f);

    // A negative count is refused before anything is allocated.
    Bytes negative = {0, 0, 0, 0xff, 0xff, 0xff, 0xfe};
    // The seven bytes read as count8 = 0, count16 = 0 and heap_len = 0xfffffffe, which is -2 as a
    // signed 32-bit number. Both earlier arrays are empty, so heap is the first field that can
    // object.
    f = zyva_file_new_input_buffer(negative);
    err = capture_stderr([&] { ret = vmstate_load_state(f, &vmstate_shapes, &s, 1); });
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_THAT(err, HasSubstr("shapes/heap: invalid element count -2"));
    EXPECT_EQ(s.heap, nullptr);
    zyva_file_close(f);
}

struct Unallocated {
    int32_t len;
    uint32_t *items;
};

// This is the plain VARRAY macro, not the ALLOC one that Shapes uses for heap. The loader writes
// through items as it finds it, so the record must provide the storage beforehand.
const VMStateField unallocated_fields[] = {
    VMSTATE_INT32(len, Unallocated),
    VMSTATE_VARRAY_INT32(items, Unallocated, len, 0, vmstate_info_uint32, uint32_t),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_unallocated = {
    .name = "unallocated",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = unallocated_fields,
};

TEST(VMStateFieldsTest, ACountForAFieldWithoutStorageFailsTheLoad)
{
    // The record has not allocated its elements, and this field does not
    // allocate them on load: the stream's count cannot be honoured.
    Unallocated u = {};
    // A count of 1 followed by a complete element. The stream is long enough, which leaves the
    // null items pointer as the reason for the refusal.
    const Bytes bytes = {0, 0, 0, 1, 0, 0, 0, 9};
    ZYVAFile *f = zyva_file_new_input_buffer(bytes);
    int ret = 0;
    std::string err =
        capture_stderr([&] { ret = vmstate_load_state(f, &vmstate_unallocated, &u, 1); });
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_EQ(zyva_file_get_error(f), -EINVAL);
    EXPECT_THAT(err, HasSubstr("unallocated/items: 1 elements for a field without storage"));
    zyva_file_close(f);

    // No elements need no storage.
    u = {};
    // With len = 0 there is nothing to store, so the same null pointer is accepted and the load
    // succeeds.
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_unallocated, &u, Bytes{0, 0, 0, 0}), 0);
}

struct Checked {
    uint32_t n;
};

// The limit is exclusive: 9 passes and 10 fails, which are the two values the test loads.
bool n_is_small(void *opaque, int version_id)
{
    return static_cast<Checked *>(opaque)->n < 10;
}

// The check has to follow n in the table, because it looks at the value the load has just put into
// the record. Placed first, it would judge the old value.
const VMStateField checked_fields[] = {
    VMSTATE_UINT32(n, Checked),
    VMSTATE_VALIDATE("n is small", n_is_small),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_checked = {
    .name = "checked",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = checked_fields,
};

TEST(VMStateFieldsTest, AValidationEntryFailsALoadThatBreaksIt)
{
    Checked c = {3};
    Bytes bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_checked, &c, &bytes), 0);
    // Four bytes are n alone. The validation entry is a check without data and adds nothing to the
    // stream.
    EXPECT_EQ(bytes.size(), 4u);
    EXPECT_EQ(vmstate_load_from_bytes(&vmstate_checked, &c, Bytes{0, 0, 0, 9}), 0);
    int ret = 0;
    std::string err = capture_stderr([&] {
        ret = vmstate_load_from_bytes(&vmstate_checked, &c, Bytes{0, 0, 0, 10});
    });
    // A failed validation returns -1, unlike the count checks above, which return -EINVAL.
    EXPECT_EQ(ret, -1);
    EXPECT_THAT(err, HasSubstr("Input validation failed: checked/n is small\n"));
}

// Nothing in the record stands for the three bytes between the two members. They exist in the
// stream layout alone.
struct Unused {
    uint16_t before;
    uint16_t after;
};

const VMStateField unused_fields[] = {
    VMSTATE_UINT16(before, Unused),
    VMSTATE_UNUSED(3),
    VMSTATE_UINT16(after, Unused),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_unused = {
    .name = "unused",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = unused_fields,
};

TEST(VMStateFieldsTest, UnusedBytesAreZerosInTheirPlace)
{
    Unused u = {0x0102, 0x0304};
    Unused back = {};
    Bytes bytes;
    ASSERT_EQ(vmstate_save_then_load(&vmstate_unused, &u, &back, &bytes), 0);
    // Two bytes of before, three zeros, two bytes of after. The second member arrives intact only
    // if the loader steps over exactly the three bytes the saver wrote.
    EXPECT_EQ(bytes, (Bytes{1, 2, 0, 0, 0, 3, 4}));
    EXPECT_EQ(back.after, 0x0304);
}

// Serves as a nested record in several ways: behind a pointer in Grid, and as array elements with
// and without a subsection in Machine.
struct Reg {
    uint64_t lo;
    uint64_t hi;
};

const VMStateField reg_fields[] = {
    VMSTATE_UINT64(lo, Reg),
    VMSTATE_UINT64(hi, Reg),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_reg = {
    .name = "reg", .version_id = 1, .minimum_version_id = 1, .fields = reg_fields};

struct Grid {
    uint8_t cells[2][3];
    uint32_t regs[6];
    // A buffer of lane_words x 2 bytes that the caller owns. The loader fills it without
    // allocating, so it must be large enough for the count in the stream.
    uint8_t *lanes;
    int32_t lane_words;
    Reg *reg;
};

// The sub-array macro takes a first index and a count, so 2, 3 covers regs[2] to regs[4] and
// leaves the other elements alone. lane_words precedes lanes because it gives the buffer its
// length.
const VMStateField grid_fields[] = {
    VMSTATE_UINT8_2DARRAY(cells, Grid, 2, 3),
    VMSTATE_UINT32_SUB_ARRAY(regs, Grid, 2, 3),
    VMSTATE_INT32(lane_words, Grid),
    // lane_words words of two bytes each.
    VMSTATE_VBUFFER_MULTIPLY(lanes, Grid, 0, nullptr, lane_words, 2),
    VMSTATE_STRUCT_POINTER(reg, Grid, vmstate_reg, Reg),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_grid = {
    .name = "grid", .version_id = 1, .minimum_version_id = 1, .fields = grid_fields};

TEST(VMStateFieldsTest, TwoDimensionalSubArraysMultipliedBuffersAndRecordPointers)
{
    uint8_t lanes[4] = {1, 2, 3, 4};
    Reg reg = {5, 6};
    Grid g = {.cells = {{1, 2, 3}, {4, 5, 6}},
              .regs = {0, 0, 7, 8, 9, 0},
              .lanes = lanes,
              .lane_words = 2,
              .reg = &reg};
    Bytes bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_grid, &g, &bytes), 0);
    // The total is 42 bytes: 6 cells, 3 x 4 for the registers, 4 for lane_words, 2 x 2 for the
    // lanes and 2 x 8 for the record behind reg. The pointers themselves leave no trace in the
    // stream.
    const Bytes expected = {1, 2, 3, 4, 5, 6,                                // cells, row by row
                            0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 9,              // regs[2..4]
                            0, 0, 0, 2, 1, 2, 3, 4,                          // 2 x 2 bytes
                            0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 6}; // *reg
    EXPECT_EQ(bytes, expected);

    uint8_t lanes_back[4] = {};
    Reg reg_back = {};
    // Both pointers need storage before the load. lane_words may start at 0, since it is read from
    // the stream before the buffer is.
    Grid back = {.lanes = lanes_back, .reg = &reg_back};
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_grid, &back, bytes), 0);
    EXPECT_EQ(back.cells[1][2], 6);
    EXPECT_EQ(back.regs[0], 0u);
    EXPECT_EQ(back.regs[4], 9u);
    EXPECT_EQ(lanes_back[3], 4);
    EXPECT_EQ(reg_back.hi, 6u);
}

struct MustExist {
    uint32_t v;
};

// Refuses its field whatever the record or version, which contradicts VMS_MUST_EXIST and so
// provokes the failure the test wants.
bool never(void *opaque, int version_id)
{
    return false;
}

TEST(VMStateFieldsDeathTest, AMustExistFieldRefusedOnSaveIsAnInternalError)
{
    // The entry is spelled out by hand to combine the must-exist flag with an existence hook that
    // says no.
    const VMStateField fields[] = {
        VMStateField{.name = "v",
                     .offset = 0,
                     .size = 4,
                     .info = &vmstate_info_uint32,
                     .flags = VMS_SINGLE | VMS_MUST_EXIST,
                     .field_exists = never},
        VMSTATE_END_OF_LIST(),
    };
    const VMStateDescription vmsd = {
        .name = "must", .version_id = 1, .minimum_version_id = 1, .fields = fields};
    MustExist m = {};
    Bytes bytes;
    // gtest runs the statement in a child process, so the child can die there while the test
    // program goes on and matches the message.
    EXPECT_DEATH(vmstate_save_to_bytes(&vmsd, &m, &bytes),
                 "Output state validation failed: must/v");
}

// ---- Subsections ----

struct Device2 {
    uint8_t base;
    uint8_t extra;
    bool extra_needed;
    uint8_t more;
};

bool extra_needed(void *opaque)
{
    return static_cast<Device2 *>(opaque)->extra_needed;
}

// Decides from the value itself: a zero is left out of the stream, and the receiver then keeps
// what it already has.
bool more_needed(void *opaque)
{
    return static_cast<Device2 *>(opaque)->more != 0;
}

const VMStateField extra_fields[] = {
    VMSTATE_UINT8(extra, Device2),
    VMSTATE_END_OF_LIST(),
};

// The name starts with the owner's name and a slash. The loader uses that prefix to tell its own
// subsections from data that belongs to someone else.
const VMStateDescription vmstate_extra = {
    .name = "dev/extra",
    .version_id = 1,
    .minimum_version_id = 1,
    .needed = extra_needed,
    .fields = extra_fields,
};

const VMStateField more_fields[] = {
    VMSTATE_UINT8(more, Device2),
    VMSTATE_END_OF_LIST(),
};

// Accepts versions 1 and 2, which the low-byte test relies on: 0x102 taken whole would be 258 and
// far too new.
const VMStateDescription vmstate_more = {
    .name = "dev/more",
    .version_id = 2,
    .minimum_version_id = 1,
    .needed = more_needed,
    .fields = more_fields,
};

const VMStateDescription *const dev_subsections[] = {&vmstate_extra, &vmstate_more, nullptr};
// Plays a loader that has not heard of dev/more. The null entry ends the list.
const VMStateDescription *const dev_extra_only[] = {&vmstate_extra, nullptr};

const VMStateField dev_fields[] = {
    VMSTATE_UINT8(base, Device2),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_dev = {
    .name = "dev",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = dev_fields,
    .subsections = dev_subsections,
};

// Builds the expected bytes of a subsection independently of the saver: the marker 5, one byte of
// name length, the name without a terminator, a four-byte version and the body. For dev/extra with
// one byte of body that makes 1 + 1 + 9 + 4 + 1 = 16 bytes. The name must fit a one-byte length.
Bytes subsection(const std::string &name, uint32_t version, const Bytes &body)
{
    Bytes b = {5, uint8_t(name.size())};
    for (char c : name) {
        b.push_back(uint8_t(c));
    }
    // Sends the version from the highest byte down, so 0x102 becomes 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) {
        b.push_back(uint8_t(version >> shift));
    }
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

TEST(VMStateSubsectionTest, NeededSubsectionsFollowTheRecord)
{
    Device2 d = {.base = 1, .extra = 2, .extra_needed = true, .more = 3};
    Bytes bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_dev, &d, &bytes), 0);
    Bytes expected = {1};
    // The order follows dev_subsections, so extra comes before more.
    for (const Bytes &sub : {subsection("dev/extra", 1, {2}), subsection("dev/more", 2, {3})}) {
        expected.insert(expected.end(), sub.begin(), sub.end());
    }
    EXPECT_EQ(bytes, expected);

    Device2 back = {};
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_dev, &back, bytes), 0);
    EXPECT_EQ(back.extra, 2);
    EXPECT_EQ(back.more, 3);

    // Absent subsections leave their fields as they were.
    d.extra_needed = false;
    // A zero makes more_needed say no. With the other hook off as well, the stream shrinks to the
    // single byte of base.
    d.more = 0;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_dev, &d, &bytes), 0);
    EXPECT_EQ(bytes, Bytes{1});
    back.extra = 50;
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_dev, &back, bytes), 0);
    EXPECT_EQ(back.extra, 50);
}

TEST(VMStateSubsectionTest, ASubsectionTheLoaderDoesNotKnowFailsWithEnoent)
{
    // extra_needed stays false, so the stream carries dev/more as its one subsection, which is the
    // one the older list lacks.
    Device2 d = {.base = 1, .more = 3};
    Bytes bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_dev, &d, &bytes), 0);
    VMStateDescription older = vmstate_dev;
    older.subsections = dev_extra_only;
    Device2 back = {};
    EXPECT_EQ(vmstate_load_from_bytes(&older, &back, bytes), -ENOENT);
}

TEST(VMStateSubsectionTest, AMarkerThatIsNotOursIsLeftForTheCaller)
{
    struct Case {
        const char *what;
        Bytes tail;
    };
    // Each tail starts with the marker 5 but cannot be a subsection of dev. The first has another
    // prefix, the second has a three-letter name with no room for "dev/", and the third promises
    // 20 letters and has 4.
    const Case cases[] = {
        {"other prefix", subsection("cpu/extra", 1, {2})},
        {"name too short", {5, 3, 'd', 'e', 'v'}},
        {"name cut short", {5, 20, 'd', 'e', 'v', '/'}},
    };
    for (const Case &c : cases) {
        Bytes bytes = {7};
        bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
        Device2 back = {};
        ZYVAFile *f = zyva_file_new_input_buffer(bytes);
        EXPECT_EQ(vmstate_load_state(f, &vmstate_dev, &back, 1), 0) << c.what;
        EXPECT_EQ(back.base, 7) << c.what;
        // Reading 5 next shows that the loader only looked ahead: the marker is still in the
        // stream for the code that owns it.
        EXPECT_EQ(zyva_file_get_byte(f), 5) << c.what;
        zyva_file_close(f);
    }
}

TEST(VMStateSubsectionTest, OnlyTheLowByteOfASubsectionVersionCounts)
{
    Bytes bytes = {1};
    Bytes sub = subsection("dev/more", 0x102, {9});
    bytes.insert(bytes.end(), sub.begin(), sub.end());
    Device2 back = {};
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_dev, &back, bytes), 0);
    EXPECT_EQ(back.more, 9);
}

TEST(VMStateSubsectionTest, TheListEndsAtAnEntryWithoutANeededHook)
{
    const VMStateDescription always = {
        .name = "dev/always", .version_id = 1, .minimum_version_id = 1, .fields = more_fields};
    // The first entry has no needed hook, and the saver treats that as the end of the list.
    // dev/more behind it is not written although d.more is 3.
    const VMStateDescription *const list[] = {&always, &vmstate_more, nullptr};
    VMStateDescription vmsd = vmstate_dev;
    vmsd.subsections = list;
    Device2 d = {.base = 1, .more = 3};
    Bytes bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmsd, &d, &bytes), 0);
    EXPECT_EQ(bytes, Bytes{1});
    // Asked about directly, a description without the hook counts as needed. It is the walk
    // through a subsection list that stops at such an entry.
    EXPECT_TRUE(vmstate_save_needed(&always, &d));
    d.more = 0;
    EXPECT_FALSE(vmstate_save_needed(&vmstate_more, &d));
}

// ---- The JSON description ----

std::string describe(const VMStateDescription *vmsd, void *opaque)
{
    GByteArray *out = g_byte_array_new();
    ZYVAFile *f = zyva_file_new_output_buffer(out);
    ZJSON *json = zjson_new();
    EXPECT_EQ(vmstate_save_state(f, vmsd, opaque, json), 0);
    // The text must be finished before it is fetched, and it is copied into a std::string because
    // the writer that holds it is destroyed next. The file is closed before the array it writes to
    // is released.
    zjson_finish(json);
    std::string text = zjson_get_str(json);
    zjson_destroy(json);
    zyva_file_close(f);
    g_byte_array_unref(out);
    return text;
}

// python3 re-reads the text and prints it back in its own compact form.
std::string python_json(const std::string &text)
{
    // mkstemp replaces the six X characters in place, so the path has to be a writable array and
    // not a string literal.
    char path[] = "/tmp/zyva-vmstate-json-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    close(fd);
    // The separators drop the blanks between tokens, and dumps keeps the order of the keys, so the
    // result can be compared as plain text. The timeout stops a hanging interpreter from blocking
    // the test.
    std::string cmd = std::string("timeout 20 python3 -c 'import json,sys; "
                                  "print(json.dumps(json.load(open(sys.argv[1])), "
                                  "separators=(\",\", \":\")))' ") +
                      path;
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    // python3 exits with an error when the text is not valid JSON, so this check is the syntax
    // test. The original text is printed to show what it could not parse.
    EXPECT_EQ(pclose(p), 0) << text;
    unlink(path);
    // print ends its output with a newline that is not part of the JSON.
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TEST(VMStateJsonTest, OneFieldIsNameTypeAndSize)
{
    struct One {
        uint32_t a;
    };
    const VMStateField fields[] = {VMSTATE_UINT32(a, One), VMSTATE_END_OF_LIST()};
    const VMStateDescription vmsd = {
        .name = "one", .version_id = 4, .minimum_version_id = 1, .fields = fields};
    One one = {};
    // Compared as raw text, blanks included, to fix the writer's own spacing. The other
    // description test goes through python_json, which hides it.
    EXPECT_EQ(describe(&vmsd, &one),
              "{ \"vmsd_name\" : \"one\", \"version\" : 4, \"fields\" : [ { \"name\" : \"a\", "
              "\"type\" : \"uint32\", \"size\" : 4 } ] }");
}

// Makes the subsection present for each element of the array, so their descriptions have the same
// shape.
bool reg_extra_needed(void *opaque)
{
    return true;
}

const VMStateField reg_extra_fields[] = {
    VMSTATE_UINT64(hi, Reg),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_reg_extra = {.name = "regsub/extra",
                                              .version_id = 1,
                                              .minimum_version_id = 1,
                                              .needed = reg_extra_needed,
                                              .fields = reg_extra_fields};
const VMStateDescription *const regsub_subsections[] = {&vmstate_reg_extra, nullptr};

const VMStateDescription vmstate_regsub = {.name = "regsub",
                                           .version_id = 1,
                                           .minimum_version_id = 1,
                                           .fields = reg_fields,
                                           .subsections = regsub_subsections};

struct Machine {
    uint32_t x;
    uint32_t words[4];
    uint8_t count;
    uint8_t bytes[4];
    Reg regs[2];
    Reg subs[4];
    // Described twice in the table below: once under its own name and once under the name x.
    uint32_t x2;
};

// The last entry repeats the name x but points at x2, which is how the test gets two fields with
// one name. count stands before bytes because it gives the number of elements.
const VMStateField machine_fields[] = {
    VMSTATE_UINT32(x, Machine),
    VMSTATE_UINT32_ARRAY(words, Machine, 4),
    VMSTATE_UINT8(count, Machine),
    VMSTATE_VARRAY_UINT8_INPLACE(bytes, Machine, count, 0, vmstate_info_uint8, uint8_t),
    VMSTATE_STRUCT_ARRAY(regs, Machine, 2, 0, vmstate_reg, Reg),
    VMSTATE_STRUCT_ARRAY(subs, Machine, 4, 0, vmstate_regsub, Reg),
    VMSTATE_UINT32(x2, Machine),
    VMStateField{.name = "x",
                 .offset = offsetof(Machine, x2),
                 .size = 4,
                 .info = &vmstate_info_uint32,
                 .flags = VMS_SINGLE},
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_machine = {
    .name = "machine", .version_id = 1, .minimum_version_id = 1, .fields = machine_fields};

TEST(VMStateJsonTest, ArraysNestedRecordsAndRepeatedNames)
{
    // A zeroed record means count = 0, so bytes has no elements and must be missing from the
    // description.
    Machine m = {};
    std::string text = describe(&vmstate_machine, &m);
    const std::string reg_entry =
        "\"vmsd_name\":\"reg\",\"version\":1,\"fields\":[{\"name\":\"lo\",\"type\":\"uint64\","
        "\"size\":8},{\"name\":\"hi\",\"type\":\"uint64\",\"size\":8}]";
    // The size is everything one element puts on the stream: 16 bytes of lo and hi, then 1 marker,
    // 1 length, 12 letters of "regsub/extra", 4 of version and 8 of body, 42 in all. The size in a
    // regs entry is 16, as vmstate_reg has no subsection.
    auto regsub = [&](int i) {
        return "{\"name\":\"subs\",\"index\":" + std::to_string(i) +
               ",\"type\":\"struct\",\"struct\":{\"vmsd_name\":\"regsub\",\"version\":1,"
               "\"fields\":[{\"name\":\"lo\",\"type\":\"uint64\",\"size\":8},{\"name\":\"hi\","
               "\"type\":\"uint64\",\"size\":8}],\"subsections\":[{\"vmsd_name\":\"regsub/extra\","
               "\"version\":1,\"fields\":[{\"name\":\"hi\",\"type\":\"uint64\",\"size\":8}]}]},"
               "\"size\":" +
               std::to_string(16 + 1 + 1 + 12 + 4 + 8) + "}";
    };
    std::string expected = "{\"vmsd_name\":\"machine\",\"version\":1,\"fields\":["
                           // Two fields named x: x[0] and x[1].
                           "{\"name\":\"x[0]\",\"type\":\"uint32\",\"size\":4},"
                           // A plain array is one entry with its length and one element's size.
                           "{\"name\":\"words\",\"array_len\":4,\"type\":\"uint32\",\"size\":4},"
                           // A count of 0 writes nothing and has no entry.
                           "{\"name\":\"count\",\"type\":\"uint8\",\"size\":1},"
                           "{\"name\":\"regs\",\"array_len\":2,\"type\":\"struct\",\"struct\":{" +
                           reg_entry + "},\"size\":16}," +
                           // Records with subsections are described one by one.
                           regsub(0) + "," + regsub(1) + "," + regsub(2) + "," + regsub(3) + "," +
                           "{\"name\":\"x2\",\"type\":\"uint32\",\"size\":4},"
                           "{\"name\":\"x[1]\",\"type\":\"uint32\",\"size\":4}]}";
    EXPECT_EQ(python_json(text), expected) << text;
}

TEST(VMStateJsonTest, TheWriterSeparatesAndNestsAsItGoes)
{
    // The outer braces in the result come from the writer itself, as no call here opens them.
    // zjson_finish has to run before the text is read.
    ZJSON *json = zjson_new();
    json_prop_int(json, "a", -5);
    json_start_array(json, "list");
    // Items of an array carry no name, so null is passed here and for the 7 below. The writer then
    // leaves out the name and colon but still puts the comma between items.
    json_start_object(json, nullptr);
    json_prop_str(json, "s", "t");
    json_end_object(json);
    json_prop_int(json, nullptr, 7);
    json_end_array(json);
    zjson_finish(json);
    EXPECT_STREQ(zjson_get_str(json), "{ \"a\" : -5, \"list\" : [ { \"s\" : \"t\" }, 7 ] }");
    zjson_destroy(json);
}

} // namespace
