// The standard field types of saved state: their bytes on the stream and
// what loading them stores or refuses.
#include "util/osdep.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "migration/vmstate-test-util.h"
#include "migration/vmstate.h"
#include "migration/zyva-file-buffer.h"
#include "migration/zyva-file.h"
#include "util/intrusive-tailq.h"
#include "util/timer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

std::string capture_stderr(const std::function<void()> &fn)
{
    testing::internal::CaptureStderr();
    fn();
    fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// One element through a field type.
Bytes put_one(const VMStateInfo &info, void *pv, size_t size, const VMStateField *field = nullptr)
{
    static const VMStateField plain = {.name = "x"};
    GByteArray *out = g_byte_array_new();
    ZYVAFile *f = zyva_file_new_output_buffer(out);
    EXPECT_EQ(info.put(f, pv, size, field ? field : &plain, nullptr), 0) << info.name;
    EXPECT_EQ(zyva_file_close(f), 0);
    Bytes bytes(out->data, out->data + out->len);
    g_byte_array_unref(out);
    return bytes;
}

// The result of get, and the stream's error, after reading bytes.
struct GetResult {
    int ret;
    int stream_error;
    size_t left;
};

GetResult get_one(const VMStateInfo &info, const Bytes &bytes, void *pv, size_t size,
                  const VMStateField *field = nullptr)
{
    static const VMStateField plain = {.name = "x"};
    ZYVAFile *f = zyva_file_new_input_buffer(bytes);
    int ret = info.get(f, pv, size, field ? field : &plain);
    GetResult r{ret, zyva_file_get_error(f), size_t(f->buf_size - f->buf_index)};
    zyva_file_close(f);
    return r;
}

TEST(VMStateTypesTest, IntegersAreBigEndianInTheirOwnWidth)
{
    struct Case {
        const VMStateInfo *info;
        const char *name;
        uint64_t value;
        Bytes bytes;
    };
    const Case cases[] = {
        {&vmstate_info_int8, "int8", 0xfe, {0xfe}},
        {&vmstate_info_uint8, "uint8", 0x7f, {0x7f}},
        {&vmstate_info_int16, "int16", 0x8001, {0x80, 0x01}},
        {&vmstate_info_uint16, "uint16", 0x1234, {0x12, 0x34}},
        {&vmstate_info_int32, "int32", 0xfffffffe, {0xff, 0xff, 0xff, 0xfe}},
        {&vmstate_info_uint32, "uint32", 0x01020304, {1, 2, 3, 4}},
        {&vmstate_info_int64, "int64", 0x8000000000000001, {0x80, 0, 0, 0, 0, 0, 0, 1}},
        {&vmstate_info_uint64, "uint64", 0x0102030405060708, {1, 2, 3, 4, 5, 6, 7, 8}},
    };
    for (const Case &c : cases) {
        size_t width = c.bytes.size();
        EXPECT_STREQ(c.info->name, c.name);
        uint64_t held = c.value;
        EXPECT_EQ(put_one(*c.info, &held, width), c.bytes) << c.name;
        // Loading stores exactly the width of the type.
        uint64_t loaded = 0xaaaaaaaaaaaaaaaaull;
        EXPECT_EQ(get_one(*c.info, c.bytes, &loaded, width).ret, 0) << c.name;
        uint64_t mask = width == 8 ? ~0ull : (1ull << (8 * width)) - 1;
        EXPECT_EQ(loaded & mask, c.value) << c.name;
        EXPECT_EQ(loaded & ~mask, 0xaaaaaaaaaaaaaaaaull & ~mask) << c.name;
    }
}

TEST(VMStateTypesTest, BoolReadsAnyNonZeroByteAsTrue)
{
    bool b = false;
    EXPECT_EQ(get_one(vmstate_info_bool, {0x02}, &b, 1).ret, 0);
    EXPECT_TRUE(b);
    EXPECT_EQ(put_one(vmstate_info_bool, &b, 1), Bytes{0x01});
    EXPECT_EQ(get_one(vmstate_info_bool, {0x00}, &b, 1).ret, 0);
    EXPECT_FALSE(b);
    EXPECT_EQ(put_one(vmstate_info_bool, &b, 1), Bytes{0x00});
}

TEST(VMStateTypesTest, Int32LeAcceptsOnlyZeroToTheCurrentValue)
{
    struct Case {
        int32_t loaded;
        bool accepted;
    };
    const Case cases[] = {{10, true}, {0, true}, {5, true}, {11, false}, {-1, false}};
    for (const Case &c : cases) {
        int32_t current = 10;
        uint32_t be = uint32_t(c.loaded);
        Bytes bytes = {uint8_t(be >> 24), uint8_t(be >> 16), uint8_t(be >> 8), uint8_t(be)};
        int ret = 0;
        std::string err =
            capture_stderr([&] { ret = get_one(vmstate_info_int32_le, bytes, &current, 4).ret; });
        if (c.accepted) {
            EXPECT_EQ(ret, 0) << c.loaded;
            EXPECT_EQ(current, c.loaded);
            EXPECT_EQ(err, "");
        } else {
            EXPECT_EQ(ret, -EINVAL) << c.loaded;
            EXPECT_EQ(current, 10);
            EXPECT_THAT(err, HasSubstr("Invalid value " + std::to_string(c.loaded) +
                                       " expecting positive value <= 10\n"));
        }
    }
}

TEST(VMStateTypesTest, EqualityChecksCompareAndStoreNothing)
{
    const VMStateField hinted = {.name = "n", .err_hint = "both sides need the same size"};
    struct Case {
        const VMStateInfo *info;
        const char *name;
        size_t width;
        uint64_t current;
        Bytes loaded;
        const char *mismatch;
    };
    const Case cases[] = {
        {&vmstate_info_uint8_equal, "uint8 equal", 1, 0x12, {0x13}, "12 != 13\n"},
        {&vmstate_info_uint16_equal, "uint16 equal", 2, 0xbeef, {0xbe, 0xee}, "beef != beee\n"},
        {&vmstate_info_uint32_equal, "uint32 equal", 4, 7, {0, 0, 0, 8}, "7 != 8\n"},
        {&vmstate_info_int32_equal,
         "int32 equal",
         4,
         1,
         {0xff, 0xff, 0xff, 0xff},
         "1 != ffffffff\n"},
        {&vmstate_info_uint64_equal,
         "int64 equal",
         8,
         0x100000000ull,
         {0, 0, 0, 2, 0, 0, 0, 0},
         "100000000 != 200000000\n"},
    };
    for (const Case &c : cases) {
        EXPECT_STREQ(c.info->name, c.name);
        uint64_t held = c.current;
        Bytes same = put_one(*c.info, &held, c.width);
        EXPECT_EQ(same.size(), c.width);
        EXPECT_EQ(get_one(*c.info, same, &held, c.width).ret, 0) << c.name;

        int ret = 0;
        std::string err =
            capture_stderr([&] { ret = get_one(*c.info, c.loaded, &held, c.width).ret; });
        EXPECT_EQ(ret, -EINVAL) << c.name;
        EXPECT_EQ(held, c.current) << c.name;
        EXPECT_THAT(err, HasSubstr(c.mismatch)) << c.name;
        EXPECT_THAT(err, Not(HasSubstr("same size")));

        // With a hint, the hint follows on its own line.
        err = capture_stderr([&] { get_one(*c.info, c.loaded, &held, c.width, &hinted); });
        EXPECT_THAT(err, HasSubstr(std::string(c.mismatch) + "both sides need the same size\n"))
            << c.name;
    }
}

TEST(VMStateTypesTest, TheNullPointerMarkerIsOneByte)
{
    EXPECT_STREQ(vmstate_info_nullptr.name, "uint64");
    EXPECT_EQ(put_one(vmstate_info_nullptr, nullptr, 8), Bytes{VMS_NULLPTR_MARKER});
    EXPECT_EQ(get_one(vmstate_info_nullptr, {0x30}, nullptr, 8).ret, 0);

    int ret = 0;
    std::string err =
        capture_stderr([&] { ret = get_one(vmstate_info_nullptr, {0x31}, nullptr, 8).ret; });
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_THAT(err, HasSubstr("vmstate: get_nullptr expected VMS_NULLPTR_MARKER"));

    GByteArray *out = g_byte_array_new();
    ZYVAFile *f = zyva_file_new_output_buffer(out);
    uint64_t not_null = 0;
    err =
        capture_stderr([&] { ret = vmstate_info_nullptr.put(f, &not_null, 8, nullptr, nullptr); });
    EXPECT_EQ(ret, -EINVAL);
    EXPECT_THAT(err, HasSubstr("vmstate: put_nullptr must be called with pv == NULL"));
    zyva_file_close(f);
    EXPECT_EQ(out->len, 0u);
    g_byte_array_unref(out);
}

TEST(VMStateTypesTest, DoublesTravelAsTheirIeeeBits)
{
    // 1.5 is 0x3ff8000000000000 in IEEE 754 double precision.
    const Bytes one_and_a_half = {0x3f, 0xf8, 0, 0, 0, 0, 0, 0};
    for (const VMStateInfo *info : {&vmstate_info_float64, &vmstate_info_cpudouble}) {
        double d = 1.5;
        EXPECT_EQ(put_one(*info, &d, 8), one_and_a_half) << info->name;
        double back = 0;
        EXPECT_EQ(get_one(*info, {0xc0, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18}, &back, 8).ret,
                  0);
        EXPECT_EQ(back, -3.141592653589793) << info->name;
    }
    EXPECT_STREQ(vmstate_info_cpudouble.name, "CPU_Double_U");
}

TEST(VMStateTypesTest, AShortBufferKeepsItsTailAndLatchesTheStream)
{
    uint8_t buf[6] = {9, 9, 9, 9, 9, 9};
    GetResult r = get_one(vmstate_info_buffer, {1, 2, 3}, buf, sizeof(buf));
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.stream_error, -EIO);
    EXPECT_THAT(buf, ElementsAre(1, 2, 3, 9, 9, 9));
    EXPECT_EQ(put_one(vmstate_info_buffer, buf, 4), (Bytes{1, 2, 3, 9}));
}

TEST(VMStateTypesTest, AnUnusedBufferIsZerosAndIsSkippedExactly)
{
    Bytes zeros = put_one(vmstate_info_unused_buffer, nullptr, 3000);
    EXPECT_EQ(zeros, Bytes(3000, 0));

    Bytes stream(3000, 0xff);
    stream.push_back(0x42);
    ZYVAFile *f = zyva_file_new_input_buffer(stream);
    static const VMStateField plain = {.name = "unused"};
    EXPECT_EQ(vmstate_info_unused_buffer.get(f, nullptr, 3000, &plain), 0);
    EXPECT_EQ(zyva_file_get_byte(f), 0x42);
    EXPECT_EQ(zyva_file_get_error(f), 0);
    zyva_file_close(f);
}

TEST(VMStateTypesTest, ABitmapIsOneBigEndianWordPerSixtyFourBits)
{
    unsigned long bits[2] = {0x8000000000000001ul, 0x1};
    Bytes bytes = put_one(vmstate_info_bitmap, bits, 65);
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 1}));
    // Bit 64 is the least significant bit of the second word.
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));

    unsigned long back[2] = {};
    EXPECT_EQ(get_one(vmstate_info_bitmap, bytes, back, 65).ret, 0);
    EXPECT_EQ(back[0], bits[0]);
    EXPECT_EQ(back[1], bits[1]);
    EXPECT_EQ(put_one(vmstate_info_bitmap, bits, 64).size(), 8u);
}

// A parent whose stream form is a sum and a difference of two members.
struct Pair {
    uint32_t a;
    uint32_t b;
};

struct PairTmp {
    Pair *parent;
    uint32_t sum;
    uint32_t diff;
};

int pair_tmp_pre_save(void *opaque)
{
    auto *tmp = static_cast<PairTmp *>(opaque);
    tmp->sum = tmp->parent->a + tmp->parent->b;
    tmp->diff = tmp->parent->a - tmp->parent->b;
    return 0;
}

int pair_tmp_post_load(void *opaque, int version_id)
{
    auto *tmp = static_cast<PairTmp *>(opaque);
    tmp->parent->a = (tmp->sum + tmp->diff) / 2;
    tmp->parent->b = (tmp->sum - tmp->diff) / 2;
    return 0;
}

const VMStateField pair_tmp_fields[] = {
    VMSTATE_UINT32(sum, PairTmp),
    VMSTATE_UINT32(diff, PairTmp),
    VMSTATE_END_OF_LIST(),
};

// Loaded at the field's own version, 0.
const VMStateDescription vmstate_pair_tmp = {
    .name = "pair/tmp",
    .version_id = 0,
    .minimum_version_id = 0,
    .post_load = pair_tmp_post_load,
    .pre_save = pair_tmp_pre_save,
    .fields = pair_tmp_fields,
};

const VMStateField pair_fields[] = {
    VMSTATE_WITH_TMP(Pair, PairTmp, vmstate_pair_tmp),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_pair = {
    .name = "pair",
    .version_id = 1,
    .minimum_version_id = 1,
    .fields = pair_fields,
};

TEST(VMStateTypesTest, ATemporaryRecordCarriesTheStreamForm)
{
    Pair p = {10, 4};
    Pair back = {};
    Bytes bytes;
    ASSERT_EQ(vmstate_save_then_load(&vmstate_pair, &p, &back, &bytes), 0);
    EXPECT_EQ(bytes, (Bytes{0, 0, 0, 14, 0, 0, 0, 6}));
    EXPECT_EQ(back.a, 10u);
    EXPECT_EQ(back.b, 4u);
}

// A list of records.
struct Item {
    uint32_t value;
    ITailLink<Item> link;
};

struct Owner {
    ITailHead<Item> items;
};

const VMStateField item_fields[] = {
    VMSTATE_UINT32(value, Item),
    VMSTATE_END_OF_LIST(),
};

const VMStateDescription vmstate_item = {
    .name = "item",
    .version_id = 2,
    .minimum_version_id = 2,
    .fields = item_fields,
};

const VMStateField owner_fields[] = {
    VMSTATE_ZTAILQ_V(items, Owner, 2, vmstate_item, Item, link),
    VMSTATE_END_OF_LIST(),
};

// The list field's version is both the one its records load at and the
// first of the owner that holds it.
const VMStateDescription vmstate_owner = {
    .name = "owner",
    .version_id = 2,
    .minimum_version_id = 1,
    .fields = owner_fields,
};

void free_items(Owner *o)
{
    while (Item *i = o->items.first) {
        itailq_remove<&Item::link>(&o->items, i);
        g_free(i);
    }
}

TEST(VMStateTypesTest, AListIsItsRecordsEachAfterAOneAndAZeroAtTheEnd)
{
    Owner empty = {};
    Bytes bytes;
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_owner, &empty, &bytes), 0);
    EXPECT_EQ(bytes, Bytes{0});

    Owner o = {};
    Item items[3] = {{11, {}}, {22, {}}, {33, {}}};
    for (Item &i : items) {
        itailq_insert_tail<&Item::link>(&o.items, &i);
    }
    ASSERT_EQ(vmstate_save_to_bytes(&vmstate_owner, &o, &bytes), 0);
    EXPECT_EQ(bytes, (Bytes{1, 0, 0, 0, 11, 1, 0, 0, 0, 22, 1, 0, 0, 0, 33, 0}));

    // Loaded records are appended after those already on the list.
    Owner back = {};
    Item *kept = g_new0(Item, 1);
    kept->value = 99;
    itailq_insert_tail<&Item::link>(&back.items, kept);
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_owner, &back, bytes), 0);
    std::vector<uint32_t> values;
    for (Item *i = back.items.first; i; i = i->link.next) {
        values.push_back(i->value);
        EXPECT_TRUE(i->link.linked);
    }
    EXPECT_THAT(values, ElementsAre(99, 11, 22, 33));
    EXPECT_EQ(back.items.last->value, 33u);
    EXPECT_EQ(back.items.last->link.prev->value, 22u);
    free_items(&back);

    // Nothing is appended from the empty list's single byte.
    ASSERT_EQ(vmstate_load_from_bytes(&vmstate_owner, &back, Bytes{0}), 0);
    EXPECT_EQ(back.items.first, nullptr);
}

TEST(VMStateTypesTest, AListAtAVersionItsRecordsCannotLoadIsRefused)
{
    const VMStateDescription newer = {
        .name = "item", .version_id = 1, .minimum_version_id = 1, .fields = item_fields};
    const VMStateDescription older = {
        .name = "item", .version_id = 4, .minimum_version_id = 3, .fields = item_fields};
    for (const auto &[vmsd, reason] :
         {std::pair{&newer, "item too new"}, {&older, "item too old"}}) {
        VMStateField field = VMSTATE_ZTAILQ_V(items, Owner, 2, vmstate_item, Item, link);
        field.vmsd = vmsd;
        Owner o = {};
        int ret = 0;
        std::string err = capture_stderr([&] {
            ret = get_one(vmstate_info_ztailq, {1, 0, 0, 0, 5, 0}, &o.items, sizeof(Item), &field)
                      .ret;
        });
        EXPECT_EQ(ret, -EINVAL) << reason;
        EXPECT_THAT(err, HasSubstr(reason));
        EXPECT_EQ(o.items.first, nullptr);
    }
}

// ---- Timers ----

void no_callback(void *opaque) {}
void no_notify(void *opaque, ClockType type) {}

TEST(VMStateTypesTest, ATimerIsItsExpiryOrMinusOne)
{
    TimerList *list = timerlist_new(ZYVA_CLOCK_VIRTUAL, no_notify, nullptr);
    Timer *t = timer_new_tl(list, SCALE_NS, no_callback, nullptr);
    EXPECT_EQ(put_one(vmstate_info_timer, t, sizeof(Timer)), Bytes(8, 0xff));

    timer_mod_ns(t, 0x123456789);
    EXPECT_EQ(put_one(vmstate_info_timer, t, sizeof(Timer)),
              (Bytes{0, 0, 0, 1, 0x23, 0x45, 0x67, 0x89}));

    // Loading -1 disarms it, any other value arms it at that expiry.
    EXPECT_EQ(get_one(vmstate_info_timer, Bytes(8, 0xff), t, sizeof(Timer)).ret, 0);
    EXPECT_FALSE(timer_pending(t));
    EXPECT_EQ(get_one(vmstate_info_timer, {0, 0, 0, 0, 0, 0, 0x10, 0}, t, sizeof(Timer)).ret, 0);
    EXPECT_TRUE(timer_pending(t));
    EXPECT_EQ(timer_expire_time_ns(t), 0x1000);
    timer_del(t);
    timer_free(t);
    timerlist_free(list);
}

} // namespace
