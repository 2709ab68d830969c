// The 2D virtio GPU on the virtio test transport over test RAM, its
// outputs on real consoles watched by recording listeners: the command
// table with its refusals, transfers, scanouts, flushes, attach limits,
// short requests and fences; the device's properties, configuration
// events, front-end resizes, cursor queue, reset and saved state.  Wire
// layouts and codes come from the kernel's virtio GPU header.
#include "util/osdep.h"

#include "../virtio/virtio-test-transport.h"

#include "hw/virtio/virtio-gpu.h"
#include "hw/zdev-properties.h"
#include "log-capture.h"
#include "migration/vmstate-test-util.h"
#include "recording-listener.h"
#include "util/error.h"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>
#include <unistd.h>

#include <linux/types.h>
#include <linux/virtio_config.h>

// The kernel's names are enumerators that would clash with ours.
namespace kernel {
#include <linux/virtio_gpu.h>
} // namespace kernel

namespace {

// Paired by position with kernel_codes, so a code added to one list needs its partner at the same
// index in the other.
constexpr uint32_t our_codes[] = {
    VIRTIO_GPU_CMD_GET_DISPLAY_INFO,         VIRTIO_GPU_CMD_RESOURCE_CREATE_2D,
    VIRTIO_GPU_CMD_RESOURCE_UNREF,           VIRTIO_GPU_CMD_SET_SCANOUT,
    VIRTIO_GPU_CMD_RESOURCE_FLUSH,           VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D,
    VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING,  VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING,
    VIRTIO_GPU_CMD_UPDATE_CURSOR,            VIRTIO_GPU_CMD_MOVE_CURSOR,
    VIRTIO_GPU_RESP_OK_NODATA,               VIRTIO_GPU_RESP_OK_DISPLAY_INFO,
    VIRTIO_GPU_RESP_ERR_UNSPEC,              VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY,
    VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID,  VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID,
    VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER,   VIRTIO_GPU_FLAG_FENCE,
    VIRTIO_GPU_EVENT_DISPLAY};

constexpr uint32_t kernel_codes[] = {
    kernel::VIRTIO_GPU_CMD_GET_DISPLAY_INFO,        kernel::VIRTIO_GPU_CMD_RESOURCE_CREATE_2D,
    kernel::VIRTIO_GPU_CMD_RESOURCE_UNREF,          kernel::VIRTIO_GPU_CMD_SET_SCANOUT,
    kernel::VIRTIO_GPU_CMD_RESOURCE_FLUSH,          kernel::VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D,
    kernel::VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING, kernel::VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING,
    kernel::VIRTIO_GPU_CMD_UPDATE_CURSOR,           kernel::VIRTIO_GPU_CMD_MOVE_CURSOR,
    kernel::VIRTIO_GPU_RESP_OK_NODATA,              kernel::VIRTIO_GPU_RESP_OK_DISPLAY_INFO,
    kernel::VIRTIO_GPU_RESP_ERR_UNSPEC,             kernel::VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY,
    kernel::VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID, kernel::VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID,
    kernel::VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER,  VIRTIO_GPU_FLAG_FENCE,
    VIRTIO_GPU_EVENT_DISPLAY};

// Runs during constant evaluation: the static_assert below stops the build at the first pair that
// differs, so no test has to run to find a wrong code.
constexpr bool same_codes()
{
    for (size_t i = 0; i < std::size(kernel_codes); i++) {
        if (our_codes[i] != kernel_codes[i]) {
            return false;
        }
    }
    return true;
}
static_assert(same_codes());
// The tests copy these structures byte for byte into guest RAM, so their sizes must match the
// kernel's layout exactly.
static_assert(sizeof(kernel::virtio_gpu_ctrl_hdr) == sizeof(VirtioGpuCtrlHdr));
static_assert(sizeof(kernel::virtio_gpu_resource_create_2d) == sizeof(VirtioGpuResourceCreate2d));
static_assert(sizeof(kernel::virtio_gpu_set_scanout) == sizeof(VirtioGpuSetScanout));
static_assert(sizeof(kernel::virtio_gpu_transfer_to_host_2d) == sizeof(VirtioGpuTransferToHost2d));
// Equal sizes would not reveal two fields that had changed places, so the position of a field
// inside the structure is pinned as well.
static_assert(offsetof(kernel::virtio_gpu_transfer_to_host_2d, offset) ==
              offsetof(VirtioGpuTransferToHost2d, offset));
static_assert(sizeof(kernel::virtio_gpu_resp_display_info) == sizeof(VirtioGpuRespDisplayInfo));
static_assert(sizeof(kernel::virtio_gpu_update_cursor) == sizeof(VirtioGpuUpdateCursor));
static_assert(offsetof(kernel::virtio_gpu_update_cursor, resource_id) ==
              offsetof(VirtioGpuUpdateCursor, resource_id));
static_assert(sizeof(kernel::virtio_gpu_config) == sizeof(VirtioGpuConfig));
// The default format of create() is the bare number 2, which this line ties to the kernel's name
// for it.
static_assert(kernel::VIRTIO_GPU_FORMAT_B8G8R8X8_UNORM == 2);

// Guest addresses of the rings and buffers. REQ is the highest of the low ones because requests
// can be long: the largest attach here starts at 0x10000 and takes 32 + 16385 * 16 bytes, ending
// at 0x50030, well below PAGES.
constexpr uint64_t CTRL_RING = 0x1000;
constexpr uint64_t CURSOR_RING = 0x4000;
constexpr uint64_t REQ = 0x10000;
constexpr uint64_t RESP = 0x8000;
// Four 4 KiB pages in the second RAM region, out of order.
constexpr uint64_t PAGES = 0x300000;
// Each control request takes two descriptors, so the 64 entries hold 32 pairs.
constexpr unsigned CTRL_NUM = 64;
constexpr unsigned CURSOR_NUM = 16;

// What came back for one control request. When answered is false the other two members stay zero.
struct Reply {
    bool answered;
    uint32_t used_len;
    VirtioGpuCtrlHdr hdr;
};

class VirtioGpuTest : public VirtioTest {
public:
    // g is set only once realize has succeeded, so a refused device goes straight to the base
    // class. The reset comes before the consoles are closed because it drops the resources and the
    // surfaces the scanouts refer to.
    void TearDown() override
    {
        if (g) {
            virtio_reset(m.vdev);
            for (uint32_t i = 0; i < g->conf.max_outputs; i++) {
                graphic_console_close(g->scanout[i].con);
            }
        }
        VirtioTest::TearDown();
    }

    // The device with the properties, or false with the error.
    bool make_gpu(std::vector<std::pair<const char *, const char *>> props = {})
    {
        // Properties have to be set between creation and realize, which is why the device is made
        // unrealized first.
        Device *d = make_unrealized(TYPE_VIRTIO_GPU);
        for (auto &[name, value] : props) {
            Error *err = nullptr;
            object_property_parse(OBJECT(d), value, name, &err);
            EXPECT_EQ(err, nullptr);
        }
        // On failure g stays null and the rings are left alone, and the caller can compare
        // realize_error with the message it expects.
        if (!realize(d)) {
            return false;
        }
        g = VIRTIO_GPU(d);
        ctrl = ring_at(CTRL_RING, CTRL_NUM);
        cursor = ring_at(CURSOR_RING, CURSOR_NUM);
        // Queue 0 carries control requests and queue 1 cursor requests.
        set_rings(0, ctrl);
        set_rings(1, cursor);
        return true;
    }

    // One request of len bytes from req, with resp_len writable bytes.
    Reply submit(const void *req, size_t len, size_t resp_len = sizeof(VirtioGpuCtrlHdr))
    {
        // Plays the driver's part for one request: buffers, descriptors, the available entry and
        // last the available index. Then it calls the handler directly and reads the used ring as
        // soon as that returns.
        memcpy(test_ram(REQ), req, len);
        // The filler keeps an earlier answer at the same address from being taken for the new one.
        memset(test_ram(RESP), 0xEE, resp_len);
        // Request n uses descriptors 2(n mod 32) and the one after it, so request 33 gets 2 and 3
        // again. Reuse works because each request is finished before the next is submitted.
        unsigned d = 2 * (avail_idx % (CTRL_NUM / 2));
        put_desc(ctrl, d, REQ, uint32_t(len), VRING_DESC_F_NEXT, uint16_t(d + 1));
        put_desc(ctrl, d + 1, RESP, uint32_t(resp_len), VRING_DESC_F_WRITE);
        // Read before the handler runs, since a change in the used index is the sole sign of an
        // answer.
        uint16_t used_before = ram_r16(ctrl.used + 2);
        ram_w16(ctrl.avail + 4 + 2 * (avail_idx % CTRL_NUM), uint16_t(d));
        avail_idx++;
        ram_w16(ctrl.avail + 2, avail_idx);
        virtio_gpu_handle_ctrl(g, g->ctrl_vq);
        Reply r{};
        uint16_t used = ram_r16(ctrl.used + 2);
        r.answered = used != used_before;
        if (r.answered) {
            // Used entries start 4 bytes into the ring and hold a 4-byte id and then a 4-byte
            // length, so the length of entry k is at 8 + 8k. The newest entry is the one just
            // before the index.
            r.used_len = ram_r32(ctrl.used + 8 + 8 * ((used - 1) % CTRL_NUM));
            memcpy(&r.hdr, test_ram(RESP), sizeof(r.hdr));
        }
        return r;
    }

    // Gives the response type, or 0 if the device did not answer, as Reply starts out zeroed.
    template <typename T> uint32_t run(const T &req) { return submit(&req, sizeof(req)).hdr.type; }

    uint32_t create(uint32_t id, uint32_t w, uint32_t h, uint32_t format = 2)
    {
        VirtioGpuResourceCreate2d c{{VIRTIO_GPU_CMD_RESOURCE_CREATE_2D}, id, format, w, h};
        return run(c);
    }

    // Attaches the entries after a 32-byte header.
    uint32_t attach(uint32_t id, const std::vector<VirtioGpuMemEntry> &ents)
    {
        std::vector<uint8_t> buf(sizeof(VirtioGpuResourceAttachBacking) +
                                 ents.size() * sizeof(VirtioGpuMemEntry));
        VirtioGpuResourceAttachBacking ab{{VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING}, id,
                                          uint32_t(ents.size())};
        memcpy(buf.data(), &ab, sizeof(ab));
        // An empty vector may have a null data(), which memcpy does not accept even for zero
        // bytes.
        if (!ents.empty()) {
            memcpy(buf.data() + sizeof(ab), ents.data(), ents.size() * sizeof(ents[0]));
        }
        return submit(buf.data(), buf.size()).hdr.type;
    }

    // Four pages for a 64x64 resource; page i holds rows 16i..16i+15.
    std::vector<VirtioGpuMemEntry> four_pages()
    {
        std::vector<VirtioGpuMemEntry> e;
        for (uint64_t i = 0; i < 4; i++) {
            // Entry 0 is at 0x303000 and entry 3 at 0x300000, so a copy that ran on from the first
            // address instead of following the entries would fetch the wrong rows.
            e.push_back({PAGES + (3 - i) * 0x1000, 0x1000, 0});
        }
        return e;
    }

    // The pixel the pattern puts at (x, y).
    static uint32_t pattern(uint32_t x, uint32_t y) { return 0xFF000000u | y << 16 | x << 8 | (x ^ y); }

    // Writes the pattern through the same reversed page order as four_pages(). Pixel (5, 40) is in
    // row 8 of page 2, so it goes to 0x301000 + 8 * 256 + 20 = 0x301814.
    void fill_pattern()
    {
        for (uint32_t y = 0; y < 64; y++) {
            for (uint32_t x = 0; x < 64; x++) {
                uint64_t page = PAGES + (3 - y / 16) * 0x1000;
                ram_w32(page + (y % 16) * 256 + x * 4, pattern(x, y));
            }
        }
    }

    uint32_t transfer(uint32_t id, VirtioGpuRect r, uint64_t offset = 0)
    {
        VirtioGpuTransferToHost2d t{{VIRTIO_GPU_CMD_TRANSFER_TO_HOST_2D}, r, offset, id, 0};
        return run(t);
    }

    // Resource id 0 asks for the output to be switched off.
    uint32_t set_scanout(uint32_t scanout, uint32_t id, VirtioGpuRect r)
    {
        VirtioGpuSetScanout s{{VIRTIO_GPU_CMD_SET_SCANOUT}, r, scanout, id};
        return run(s);
    }

    // Counts 64 pixels to a row whatever the image's width, so it suits the 64-wide resources
    // alone. The resource must exist, as the lookup is not checked.
    uint32_t pixel(uint32_t id, uint32_t x, uint32_t y)
    {
        VirtioGpuResource *res = virtio_gpu_find_resource(g, id);
        return pixman_image_get_data(res->image)[y * 64 + x];
    }

    // Sends one cursor command as a single device-readable descriptor. There is no response
    // buffer, so callers look at the used ring or the scanout's state for the effect.
    void cursor_request(const VirtioGpuUpdateCursor &c)
    {
        // A page away from the start of REQ, leaving the beginning of the last control request in
        // place.
        uint64_t at = REQ + 0x1000;
        memcpy(test_ram(at), &c, sizeof(c));
        // With one descriptor per request the same number serves as descriptor index and available
        // slot.
        unsigned d = cursor_idx % CURSOR_NUM;
        put_desc(cursor, d, at, sizeof(c), 0);
        ram_w16(cursor.avail + 4 + 2 * d, uint16_t(d));
        cursor_idx++;
        ram_w16(cursor.avail + 2, cursor_idx);
        virtio_gpu_handle_cursor(g, g->cursor_vq);
    }

    // Null until make_gpu succeeds, which TearDown relies on.
    VirtioGpu *g = nullptr;
    Ring ctrl{};
    Ring cursor{};
    // Runs on without being reduced to the ring size; the remainder is taken where a slot is
    // needed.
    uint16_t cursor_idx = 0;
};

// A second device inside a test.
struct GpuInstance : VirtioGpuTest {
    // testing::Test leaves TestBody pure virtual, so an empty one is needed before a test can make
    // an instance itself. GoogleTest does not run SetUp or TearDown for such an instance; the test
    // must call TearDown.
    void TestBody() override {}
    using VirtioGpuTest::SetUp;
    using VirtioGpuTest::TearDown;
};

constexpr VirtioGpuRect FULL{0, 0, 64, 64};

TEST_F(VirtioGpuTest, CreateRefusals)
{
    // One 64x64 image charges 16384 bytes; a total equal to the limit is refused.
    ASSERT_TRUE(make_gpu({{"max_hostmem", "32768"}}));
    struct Row {
        const char *what;
        uint32_t id, w, h, format;
        uint32_t answer;
    };
    // The order matters, since each row meets the ids and the charge left by those before it.
    // After "first", another 16384 bytes would reach 32768 and is refused, while 64 * 63 * 4 =
    // 16128 brings the total to 32512 and fits. The 0x80000000 by 0 image has no pixel bytes at
    // all, yet must still be refused.
    const Row rows[] = {
        {"first", 1, 64, 64, 2, VIRTIO_GPU_RESP_OK_NODATA},
        {"reaches the limit", 2, 64, 64, 2, VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY},
        {"just under", 3, 64, 63, 2, VIRTIO_GPU_RESP_OK_NODATA},
        {"id 0", 0, 8, 8, 2, VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID},
        {"repeated id", 1, 8, 8, 2, VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID},
        {"format 5", 4, 1, 1, 5, VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER},
        {"width past int", 5, 0x80000000, 0, 2, VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY},
        // 16 GiB, which 32-bit arithmetic would charge as nothing.
        {"65536 square", 6, 65536, 65536, 2, VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY},
        {"65536 by 65537", 7, 65536, 65537, 2, VIRTIO_GPU_RESP_ERR_OUT_OF_MEMORY},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(create(row.id, row.w, row.h, row.format), row.answer) << row.what;
    }
    // Only the two accepted images are charged, 32512 bytes in all; a refusal that left its charge
    // behind would show here.
    EXPECT_EQ(g->hostmem, 16384u + 64 * 63 * 4);
    // A refused create must not leave a half-made resource that later commands could find.
    for (uint32_t refused : {2u, 6u, 7u}) {
        EXPECT_EQ(virtio_gpu_find_resource(g, refused), nullptr) << refused;
    }
    EXPECT_EQ(pixman_image_get_format(virtio_gpu_find_resource(g, 1)->image), PIXMAN_x8r8g8b8);
}

TEST_F(VirtioGpuTest, RefusalsAreLoggedAsGuestErrorsOnly)
{
    ASSERT_TRUE(make_gpu());
    {
        LogCapture log(LOG_GUEST_ERROR);
        EXPECT_EQ(create(0, 8, 8), VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID);
        // Resource 1 does not exist either, so the answer also shows that the scanout id is
        // checked before the resource.
        EXPECT_EQ(set_scanout(3, 1, FULL), VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID);
        EXPECT_EQ(log.text(), "virtio_gpu_resource_create_2d: resource id 0 is not allowed\n"
                              "virtio_gpu_set_scanout: illegal scanout id specified 3");
    }
    // With an empty mask the command gets the same refusal but writes no text. The block above
    // ends the first capture before this one begins.
    LogCapture quiet(0);
    EXPECT_EQ(create(0, 8, 8), VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID);
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(VirtioGpuTest, FormatTable)
{
    struct Row {
        uint32_t virtio;
        pixman_format_code_t pixman;
    };
    // Virtio names the channels in memory order and pixman from the high bits of the word down, so
    // B, G, R, X in memory is x8r8g8b8 on a little-endian host. Formats not in the table, such as
    // 5 and 0, give 0, and create answers format 5 with INVALID_PARAMETER.
    constexpr Row rows[] = {
        {1, PIXMAN_a8r8g8b8},   {2, PIXMAN_x8r8g8b8},   {3, PIXMAN_b8g8r8a8},
        {4, PIXMAN_b8g8r8x8},   {67, PIXMAN_a8b8g8r8},  {68, PIXMAN_r8g8b8x8},
        {121, PIXMAN_r8g8b8a8}, {134, PIXMAN_x8b8g8r8}, {5, pixman_format_code_t(0)},
        {0, pixman_format_code_t(0)},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(virtio_gpu_get_pixman_format(row.virtio), row.pixman) << row.virtio;
    }
}

TEST_F(VirtioGpuTest, TransfersCopyFromTheBacking)
{
    ASSERT_TRUE(make_gpu());
    ASSERT_EQ(create(1, 64, 64), VIRTIO_GPU_RESP_OK_NODATA);
    // Resource 1 exists but has no backing yet, and that gets the same answer as an unknown id.
    EXPECT_EQ(transfer(1, FULL), VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID);
    fill_pattern();
    ASSERT_EQ(attach(1, four_pages()), VIRTIO_GPU_RESP_OK_NODATA);
    // Full width at the origin copies the whole image, whatever the height.
    EXPECT_EQ(transfer(1, {0, 0, 64, 1}), VIRTIO_GPU_RESP_OK_NODATA);
    EXPECT_EQ(pixel(1, 0, 0), pattern(0, 0));
    // Row 63 lies far outside the one-row rectangle, so its pixel shows that the whole image was
    // copied.
    EXPECT_EQ(pixel(1, 63, 63), pattern(63, 63));
    EXPECT_EQ(pixel(1, 5, 40), pattern(5, 40));

    // A rectangle with an offset: row k comes from offset + 256 k.
    memset(pixman_image_get_data(virtio_gpu_find_resource(g, 1)->image), 0, 64 * 64 * 4);
    // The offset 776 is row 3, pixel 2 of the backing, and the next row comes from 776 + 256 =
    // 1032, which is row 4, pixel 2.
    EXPECT_EQ(transfer(1, {2, 3, 4, 2}, 3 * 256 + 8), VIRTIO_GPU_RESP_OK_NODATA);
    EXPECT_EQ(pixel(1, 2, 3), pattern(2, 3));
    EXPECT_EQ(pixel(1, 5, 4), pattern(5, 4));
    // The rectangle covers columns 2 to 5, so column 6 must still hold the zero written above.
    EXPECT_EQ(pixel(1, 6, 4), 0u);

    // Rows starting past the backing's end are skipped, earlier ones copied.
    memset(pixman_image_get_data(virtio_gpu_find_resource(g, 1)->image), 0, 64 * 64 * 4);
    // The offset is 15872, the start of backing row 62. Image rows 0 and 1 receive rows 62 and 63,
    // and row 2 would start at 16384, exactly the backing's end, so it is left alone.
    EXPECT_EQ(transfer(1, {0, 0, 8, 4}, 0x4000 - 2 * 256), VIRTIO_GPU_RESP_OK_NODATA);
    EXPECT_EQ(pixel(1, 0, 0), pattern(0, 62));
    EXPECT_EQ(pixel(1, 0, 1), pattern(0, 63));
    EXPECT_EQ(pixel(1, 0, 2), 0u);
    // Here every row starts beyond the 16 KiB backing, and the command still succeeds.
    EXPECT_EQ(transfer(1, {0, 0, 8, 2}, uint64_t(1) << 40), VIRTIO_GPU_RESP_OK_NODATA);

    struct Row {
        VirtioGpuRect r;
        uint32_t answer;
    };
    // In the third row y + height is 0xFFFFFFF0 + 0x20, which wraps to 0x10 in 32 bits and would
    // pass a plain comparison with 64. An empty rectangle at the far corner touches no pixel and
    // is accepted.
    constexpr Row bounds[] = {
        {{0, 0, 65, 1}, VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER},
        {{1, 0, 64, 1}, VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER},
        {{0, 0xFFFFFFF0, 8, 0x20}, VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER},
        {{64, 64, 0, 0}, VIRTIO_GPU_RESP_OK_NODATA},
    };
    for (const Row &row : bounds) {
        EXPECT_EQ(transfer(1, row.r), row.answer) << row.r.x << "," << row.r.y;
    }
    // Detach: transfers are refused again.
    VirtioGpuResourceDetachBacking det{{VIRTIO_GPU_CMD_RESOURCE_DETACH_BACKING}, 1, 0};
    EXPECT_EQ(run(det), VIRTIO_GPU_RESP_OK_NODATA);
    // The first detach took the backing away, so a second finds nothing to detach and is refused
    // like an unknown id.
    EXPECT_EQ(run(det), VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID);
    EXPECT_EQ(transfer(1, FULL), VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID);
}

TEST_F(VirtioGpuTest, AttachLimits)
{
    ASSERT_TRUE(make_gpu());
    ASSERT_EQ(create(1, 64, 64), VIRTIO_GPU_RESP_OK_NODATA);
    ASSERT_EQ(create(2, 64, 64), VIRTIO_GPU_RESP_OK_NODATA);
    ASSERT_EQ(create(3, 64, 64), VIRTIO_GPU_RESP_OK_NODATA);
    // The entries all name the same 16 bytes: the limit is on their number, and nothing requires
    // them to be distinct.
    std::vector<VirtioGpuMemEntry> many(VIRTIO_GPU_MAX_BACKING_ENTRIES, {PAGES, 16, 0});
    EXPECT_EQ(attach(1, many), VIRTIO_GPU_RESP_OK_NODATA);
    EXPECT_EQ(virtio_gpu_find_resource(g, 1)->iov_cnt, VIRTIO_GPU_MAX_BACKING_ENTRIES);
    // A resource that already has a backing refuses another until the first is detached.
    EXPECT_EQ(attach(1, four_pages()), VIRTIO_GPU_RESP_ERR_UNSPEC);
    many.push_back({PAGES, 16, 0});
    EXPECT_EQ(attach(2, many), VIRTIO_GPU_RESP_ERR_UNSPEC);
    EXPECT_EQ(virtio_gpu_find_resource(g, 2)->iov, nullptr);
    // An entry running past the end of RAM maps short and fails the attach.
    EXPECT_EQ(attach(3, {{PAGES, 16, 0}, {TEST_RAM2_BASE + TEST_RAM_SIZE - 8, 16, 0}}),
              VIRTIO_GPU_RESP_ERR_UNSPEC);
    EXPECT_EQ(virtio_gpu_find_resource(g, 3)->iov, nullptr);
    EXPECT_EQ(attach(9, four_pages()), VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID);
    // Fewer entries than announced.
    VirtioGpuResourceAttachBacking ab{{VIRTIO_GPU_CMD_RESOURCE_ATTACH_BACKING}, 3, 2};
    // Sends the header alone although it announces two entries. Resource 3 exists and has no
    // backing after the failed attach, so neither an unknown id nor an earlier backing can be the
    // cause of the refusal.
    EXPECT_EQ(run(ab), VIRTIO_GPU_RESP_ERR_UNSPEC);
}

TEST_F(VirtioGpuTest, ShortRequestsAndFences)
{
    ASSERT_TRUE(make_gpu());
    VirtioGpuResourceCreate2d c{{VIRTIO_GPU_CMD_RESOURCE_CREATE_2D}, 1, 2, 8, 8};
    // A short header: no answer, and the element is not kept in use.
    Reply r = submit(&c, 20);
    EXPECT_FALSE(r.answered);
    // The element must be given back to the queue even though no used entry was written, or each
    // such request would take up a place for good.
    EXPECT_EQ(g->ctrl_vq->inuse, 0u);
    // A short create: answered OK_NODATA, and nothing created.
    r = submit(&c, 30);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.hdr.type, VIRTIO_GPU_RESP_OK_NODATA);
    EXPECT_EQ(virtio_gpu_find_resource(g, 1), nullptr);
    // An unknown command.
    VirtioGpuCtrlHdr unknown{0x0200, 0, 0, 0, 0};
    EXPECT_EQ(run(unknown), VIRTIO_GPU_RESP_ERR_UNSPEC);

    c.hdr.flags = VIRTIO_GPU_FLAG_FENCE;
    c.hdr.fence_id = 0x1122334455667788;
    c.hdr.ctx_id = 7;
    // Id 1 is still free because the short create made nothing, so the complete request can use
    // it.
    r = submit(&c, sizeof(c));
    ASSERT_TRUE(r.answered);
    // The answer is a bare header of 24 bytes.
    EXPECT_EQ(r.used_len, 24u);
    EXPECT_EQ(r.hdr.type, VIRTIO_GPU_RESP_OK_NODATA);
    EXPECT_EQ(r.hdr.flags, VIRTIO_GPU_FLAG_FENCE);
    EXPECT_EQ(r.hdr.fence_id, 0x1122334455667788u);
    EXPECT_EQ(r.hdr.ctx_id, 7u);
    // Without the flag nothing is echoed.
    c.hdr.flags = 0;
    // Id 1 is now taken, so a new id is needed for the create to succeed. The fence and context
    // ids stay set in the request, which makes the zeros in the answer meaningful.
    c.resource_id = 2;
    r = submit(&c, sizeof(c));
    EXPECT_EQ(r.hdr.fence_id, 0u);
    EXPECT_EQ(r.hdr.ctx_id, 0u);
}

TEST_F(VirtioGpuTest, ScanoutsAndFlushes)
{
    ASSERT_TRUE(make_gpu({{"max_outputs", "2"}}));
    ASSERT_EQ(create(1, 64, 64), VIRTIO_GPU_RESP_OK_NODATA);
    fill_pattern();
    ASSERT_EQ(attach(1, four_pages()), VIRTIO_GPU_RESP_OK_NODATA);
    ASSERT_EQ(transfer(1, FULL), VIRTIO_GPU_RESP_OK_NODATA);
    RecordingListener l(g->scanout[0].con);
    l.attach();
    // Discards whatever attaching the listener recorded.
    l.take();

    EXPECT_EQ(set_scanout(0, 1, {8, 4, 32, 16}), VIRTIO_GPU_RESP_OK_NODATA);
    EXPECT_EQ(g->enable, 1);
    DisplaySurface *ds = zyva_console_surface(g->scanout[0].con);
    ASSERT_NE(ds, nullptr);
    EXPECT_EQ(ds, g->scanout[0].ds);
    EXPECT_EQ(surface_width(ds), 32);
    EXPECT_EQ(surface_height(ds), 16);
    // The surface begins inside the resource's image: its first pixel is the image's pixel (8, 4),
    // not (0, 0).
    EXPECT_EQ(static_cast<uint32_t *>(surface_data(ds))[0], pattern(8, 4));
    // The same rectangle again keeps the surface.
    EXPECT_EQ(set_scanout(0, 1, {8, 4, 32, 16}), VIRTIO_GPU_RESP_OK_NODATA);
    EXPECT_EQ(zyva_console_surface(g->scanout[0].con), ds);

    // A flush is clipped to the scanout and moved to its origin.
    l.take();
    VirtioGpuResourceFlush f{{VIRTIO_GPU_CMD_RESOURCE_FLUSH}, {0, 0, 16, 8}, 1, 0};
    EXPECT_EQ(run(f), VIRTIO_GPU_RESP_OK_NODATA);
    // The flushed area 0..15 by 0..7 meets the scanout, which starts at (8, 4), in columns 8..15
    // and rows 4..7. Less the scanout's origin that is 8 by 4 at (0, 0).
    EXPECT_EQ(l.take(), std::vector<std::string>{"update 0 0 8 4"});
    // 60 + 8 = 68 passes the 64-pixel width of the resource, so the flush is refused and not
    // clipped.
    f.r = {60, 0, 8, 8};
    EXPECT_EQ(run(f), VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER);
    // The rectangle is still out of range, but the resource is looked up first and decides the
    // answer.
    f.resource_id = 9;
    EXPECT_EQ(run(f), VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID);

    struct Row {
        const char *what;
        uint32_t scanout, id;
        VirtioGpuRect r;
        uint32_t answer;
    };
    // The wrapping row has x + width = 0x10 in 32 bits, which would look like a fit. The last two
    // rows switch output 1 on and off again, and the checks after the loop depend on that order.
    const Row rows[] = {
        {"scanout past the outputs", 2, 1, FULL, VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID},
        {"unknown resource", 1, 9, FULL, VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID},
        {"past the right edge", 1, 1, {40, 0, 32, 8}, VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER},
        {"wrapping", 1, 1, {0xFFFFFFF0, 0, 0x20, 8}, VIRTIO_GPU_RESP_ERR_INVALID_PARAMETER},
        {"output 1", 1, 1, FULL, VIRTIO_GPU_RESP_OK_NODATA},
        {"output 1 off", 1, 0, FULL, VIRTIO_GPU_RESP_OK_NODATA},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(set_scanout(row.scanout, row.id, row.r), row.answer) << row.what;
    }
    EXPECT_EQ(g->scanout[1].ds, nullptr);
    EXPECT_EQ(g->scanout[1].width, 0u);
    // Bit i stands for output i. Output 1 set its bit and cleared it again, which leaves bit 0
    // alone.
    EXPECT_EQ(virtio_gpu_find_resource(g, 1)->scanout_bitmask, 1u);

    // Output 0 cannot be switched off, but its bit is cleared.
    EXPECT_EQ(set_scanout(0, 0, FULL), VIRTIO_GPU_RESP_ERR_INVALID_SCANOUT_ID);
    EXPECT_EQ(virtio_gpu_find_resource(g, 1)->scanout_bitmask, 0u);
    EXPECT_EQ(zyva_console_surface(g->scanout[0].con), ds);

    // Unref: the picture stays, held by the surface.
    VirtioGpuResourceUnref u{{VIRTIO_GPU_CMD_RESOURCE_UNREF}, 1, 0};
    EXPECT_EQ(run(u), VIRTIO_GPU_RESP_OK_NODATA);
    EXPECT_EQ(run(u), VIRTIO_GPU_RESP_ERR_INVALID_RESOURCE_ID);
    EXPECT_EQ(static_cast<uint32_t *>(surface_data(ds))[1], pattern(9, 4));
    // The charge ends with the resource, although the surface still keeps the pixels alive.
    EXPECT_EQ(g->hostmem, 0u);
}

TEST_F(VirtioGpuTest, MaxOutputs)
{
    struct Row {
        const char *value;
        bool ok;
    };
    // 16 is the largest count accepted. A count of 0 also realizes and gives a device without
    // outputs.
    constexpr Row rows[] = {{"16", true}, {"17", false}, {"0", true}};
    for (const Row &row : rows) {
        GpuInstance t;
        bool ok = t.make_gpu({{"max_outputs", row.value}});
        EXPECT_EQ(ok, row.ok) << row.value;
        if (ok) {
            uint32_t n = uint32_t(atoi(row.value));
            // Offset 8 of the configuration space holds the number of scanouts.
            EXPECT_EQ(virtio_config_readl(t.m.vdev, 8), n);
            for (uint32_t i = 0; i < n; i++) {
                EXPECT_NE(t.g->scanout[i].con, nullptr);
                EXPECT_EQ(zyva_console_get_head(t.g->scanout[i].con), i);
            }
        } else {
            EXPECT_EQ(t.realize_error, "invalid max_outputs > 16");
        }
        // Called for refused devices too; their g is null, so just the base class's part runs.
        t.TearDown();
    }
}

TEST_F(VirtioGpuTest, ConfigurationAndResizes)
{
    ASSERT_TRUE(make_gpu({{"xres", "640"}, {"yres", "480"}}));
    // The configuration space is four 32-bit words: pending events, events to clear, number of
    // scanouts and number of capability sets.
    EXPECT_EQ(virtio_config_readl(m.vdev, 0), 0u);
    EXPECT_EQ(virtio_config_readl(m.vdev, 4), 0u);
    EXPECT_EQ(virtio_config_readl(m.vdev, 8), 1u);
    EXPECT_EQ(virtio_config_readl(m.vdev, 12), 0u);

    // Asks for the longer response and copies it from RAM, since submit() keeps just the header of
    // an answer.
    auto display_info = [this] {
        VirtioGpuCtrlHdr h{VIRTIO_GPU_CMD_GET_DISPLAY_INFO, 0, 0, 0, 0};
        Reply r = submit(&h, sizeof(h), sizeof(VirtioGpuRespDisplayInfo));
        EXPECT_EQ(r.used_len, sizeof(VirtioGpuRespDisplayInfo));
        VirtioGpuRespDisplayInfo info;
        memcpy(&info, test_ram(RESP), sizeof(info));
        return info;
    };
    VirtioGpuRespDisplayInfo info = display_info();
    EXPECT_EQ(info.hdr.type, VIRTIO_GPU_RESP_OK_DISPLAY_INFO);
    EXPECT_EQ(info.pmodes[0].enabled, 1u);
    EXPECT_EQ(info.pmodes[0].r.width, 640u);
    EXPECT_EQ(info.pmodes[0].r.height, 480u);
    for (unsigned i = 1; i < VIRTIO_GPU_MAX_SCANOUTS; i++) {
        EXPECT_EQ(info.pmodes[i].enabled, 0u);
        EXPECT_EQ(info.pmodes[i].r.width, 0u);
    }

    ZyvaUIInfo ui{0, 0, 800, 600};
    EXPECT_EQ(virtio_gpu_ui_info(g, 0, &ui), 0);
    // A front-end resize sets the display event, which tells the driver to ask for the display
    // information again.
    EXPECT_EQ(virtio_config_readl(m.vdev, 0), VIRTIO_GPU_EVENT_DISPLAY);
    // Writing a bit to the clear word removes it from the pending events, and the clear word
    // itself reads back as zero.
    virtio_config_writel(m.vdev, 4, VIRTIO_GPU_EVENT_DISPLAY);
    EXPECT_EQ(virtio_config_readl(m.vdev, 0), 0u);
    EXPECT_EQ(virtio_config_readl(m.vdev, 4), 0u);
    info = display_info();
    EXPECT_EQ(info.pmodes[0].r.width, 800u);
    EXPECT_EQ(info.pmodes[0].r.height, 600u);

    // A zero width switches the output off even though the height is not zero.
    ui = {0, 0, 0, 600};
    EXPECT_EQ(virtio_gpu_ui_info(g, 0, &ui), 0);
    info = display_info();
    EXPECT_EQ(info.pmodes[0].enabled, 0u);
    EXPECT_EQ(info.pmodes[0].r.width, 0u);

    ui = {0, 0, 320, 200};
    // There is one output, so head 1 is refused and its requested state must stay unchanged.
    EXPECT_EQ(virtio_gpu_ui_info(g, 1, &ui), -1);
    EXPECT_EQ(g->req_state[1].width, 0u);
}

TEST_F(VirtioGpuTest, CursorQueue)
{
    ASSERT_TRUE(make_gpu());
    ASSERT_EQ(create(1, 32, 32), VIRTIO_GPU_RESP_OK_NODATA);
    ASSERT_EQ(create(2, 64, 64), VIRTIO_GPU_RESP_OK_NODATA);
    fill_pattern();
    ASSERT_EQ(attach(2, four_pages()), VIRTIO_GPU_RESP_OK_NODATA);
    ASSERT_EQ(transfer(2, FULL), VIRTIO_GPU_RESP_OK_NODATA);

    VirtioGpuUpdateCursor c{};
    c.hdr.type = VIRTIO_GPU_CMD_UPDATE_CURSOR;
    // Resource 1 is 32x32 while the cursor is 64x64. The cursor and its hot spot are set up all
    // the same, but its pixels stay zero.
    c.resource_id = 1;
    c.hot_x = 3;
    c.hot_y = 4;
    cursor_request(c);
    ZyvaCursor *cur = g->scanout[0].current_cursor;
    ASSERT_NE(cur, nullptr);
    EXPECT_EQ(cur->width, 64);
    EXPECT_EQ(cur->hot_x, 3);
    EXPECT_EQ(cur->data[0], 0u);
    EXPECT_EQ(ram_r16(cursor.used + 2), 1);
    // The used length is 0, as cursor commands write no answer.
    EXPECT_EQ(ram_r32(cursor.used + 8), 0u);

    c.resource_id = 2;
    cursor_request(c);
    // cur was taken after the first update, so the comparison also shows that the second one
    // refilled the same cursor object. 16384 is 64 * 64 * 4.
    EXPECT_EQ(memcmp(cur->data, pixman_image_get_data(virtio_gpu_find_resource(g, 2)->image),
                     16384),
              0);
    EXPECT_EQ(g->scanout[0].cursor.resource_id, 2u);

    // A move on an output that does not exist is returned untouched.
    VirtioGpuUpdateCursor mv{};
    mv.hdr.type = VIRTIO_GPU_CMD_MOVE_CURSOR;
    mv.pos = {5, 100, 100, 0};
    cursor_request(mv);
    // Two updates and this move make three used entries: a command with a bad output is still
    // returned to the driver.
    EXPECT_EQ(ram_r16(cursor.used + 2), 3);
    mv.pos = {0, 10, 20, 0};
    cursor_request(mv);
    EXPECT_EQ(g->scanout[0].cursor.pos.x, 10u);
    EXPECT_EQ(g->scanout[0].cursor.pos.y, 20u);
    // The move carried resource id 0, yet the scanout keeps 2: a move changes the position and
    // nothing else checked here.
    EXPECT_EQ(g->scanout[0].cursor.resource_id, 2u);
}

TEST_F(VirtioGpuTest, ResetFreesEveryResource)
{
    ASSERT_TRUE(make_gpu());
    ASSERT_EQ(create(1, 64, 64), VIRTIO_GPU_RESP_OK_NODATA);
    ASSERT_EQ(attach(1, four_pages()), VIRTIO_GPU_RESP_OK_NODATA);
    ASSERT_EQ(set_scanout(0, 1, FULL), VIRTIO_GPU_RESP_OK_NODATA);
    // Has neither backing nor scanout, so the reset has to free a bare resource as well as one in
    // full use.
    ASSERT_EQ(create(2, 8, 8), VIRTIO_GPU_RESP_OK_NODATA);
    virtio_reset(m.vdev);
    EXPECT_EQ(g->reslist, nullptr);
    EXPECT_EQ(g->hostmem, 0u);
    EXPECT_EQ(g->enable, 0);
    EXPECT_EQ(g->scanout[0].resource_id, 0u);
    EXPECT_EQ(g->scanout[0].ds, nullptr);
    // The rings start over, as a driver's would.
    memset(test_ram(CTRL_RING), 0, 0x3000);
    avail_idx = 0;
    set_rings(0, ctrl);
    // Id 1 is accepted again, so nothing of the old resource is left to clash with it.
    EXPECT_EQ(create(1, 64, 64), VIRTIO_GPU_RESP_OK_NODATA);
}

class VirtioGpuStateTest : public VirtioGpuTest {
public:
    // One 64x64 resource with the pattern on output 0 and a cursor.
    void prepare()
    {
        ASSERT_EQ(create(1, 64, 64), VIRTIO_GPU_RESP_OK_NODATA);
        fill_pattern();
        ASSERT_EQ(attach(1, four_pages()), VIRTIO_GPU_RESP_OK_NODATA);
        ASSERT_EQ(transfer(1, FULL), VIRTIO_GPU_RESP_OK_NODATA);
        ASSERT_EQ(set_scanout(0, 1, FULL), VIRTIO_GPU_RESP_OK_NODATA);
        vmsd = DEVICE_GET_CLASS(m.vdev)->vmsd;
        // The saved stream is kept in bytes, which the tests load as it is or after editing a
        // copy.
        ASSERT_EQ(vmstate_save_to_bytes(vmsd, m.vdev, &bytes), 0);
    }

    // The offset of the first resource record after the virtio state.
    size_t resource_at()
    {
        // Adding to i instead of subtracting from the size keeps the bound right for a stream
        // shorter than 20 bytes.
        for (size_t i = 0; i + 20 <= bytes.size(); i++) {
            // The record's five big-endian words as prepare() makes them: id 1, width 64, height
            // 64, format 2 and 4 backing entries. Changing prepare() means changing these bytes.
            static const uint8_t head[] = {0, 0, 0, 1, 0, 0, 0, 64, 0, 0, 0, 64, 0, 0, 0, 2,
                                           0, 0, 0, 4};
            if (memcmp(bytes.data() + i, head, sizeof(head)) == 0) {
                return i;
            }
        }
        ADD_FAILURE() << "no resource record";
        return 0;
    }

    const VMStateDescription *vmsd = nullptr;
    std::vector<uint8_t> bytes;
};

TEST_F(VirtioGpuStateTest, SaveAndLoadRestoresTheResourceAndTheSurface)
{
    ASSERT_TRUE(make_gpu());
    prepare();
    // Empties the device first, so whatever is found after the load came from the stream.
    virtio_reset(m.vdev);
    ASSERT_EQ(vmstate_load_from_bytes(vmsd, m.vdev, bytes), 0);
    VirtioGpuResource *res = virtio_gpu_find_resource(g, 1);
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->iov_cnt, 4u);
    EXPECT_EQ(res->addrs[0], PAGES + 0x3000);
    // The guest address is mapped again on load, giving a pointer into this process's RAM.
    EXPECT_EQ(res->iov[0].iov_base, test_ram(PAGES + 0x3000));
    EXPECT_EQ(res->scanout_bitmask, 1u);
    EXPECT_EQ(g->hostmem, 16384u);
    EXPECT_EQ(pixel(1, 7, 9), pattern(7, 9));
    DisplaySurface *ds = zyva_console_surface(g->scanout[0].con);
    ASSERT_NE(ds, nullptr);
    // The surface uses the restored image's own pixels, not a copy of them.
    EXPECT_EQ(surface_data(ds), pixman_image_get_data(res->image));
}

TEST_F(VirtioGpuStateTest, LoadRefusals)
{
    ASSERT_TRUE(make_gpu());
    prepare();
    size_t at = resource_at();
    struct Row {
        const char *what;
        size_t field;
        uint32_t value;
    };
    // Fields of the resource record: id, width, height, format, count.
    const Row rows[] = {
        {"format 5", 12, 5},
        {"16385 backing entries", 16, VIRTIO_GPU_MAX_BACKING_ENTRIES + 1},
        {"a 2^32-entry table", 16, 0xFFFFFFFF},
    };
    for (const Row &row : rows) {
        // A fresh copy for each row, so that a refusal is due to that row's field alone.
        std::vector<uint8_t> edited = bytes;
        for (int i = 0; i < 4; i++) {
            // The stream is big-endian, so the high byte goes first: 16385 becomes 00 00 40 01.
            edited[at + row.field + size_t(i)] = uint8_t(row.value >> (24 - 8 * i));
        }
        virtio_reset(m.vdev);
        EXPECT_NE(vmstate_load_from_bytes(vmsd, m.vdev, edited), 0) << row.what;
        // A refused load must not leave its resource in the list.
        EXPECT_EQ(virtio_gpu_find_resource(g, 1), nullptr) << row.what;
    }
}

// The process's peak of address space, in KiB.
long vm_peak_kib()
{
    // Gives -1 when the file cannot be opened or has no such line. The peak does not fall when
    // memory is released, so the growth between two readings also shows a large allocation that
    // was already freed.
    FILE *status = fopen("/proc/self/status", "r");
    if (!status) {
        return -1;
    }
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof(line), status)) {
        if (sscanf(line, "VmPeak: %ld kB", &kib) == 1) {
            break;
        }
    }
    fclose(status);
    return kib;
}

// A stream's 65536x65536 image is charged its 16 GiB and refused before
// anything is allocated for it.  In a child, whose peak starts at its size.
TEST_F(VirtioGpuStateTest, AStreamedImageOverTheLimitIsRefusedBeforeItsAllocation)
{
    ASSERT_TRUE(make_gpu());
    prepare();
    size_t at = resource_at();
    std::vector<uint8_t> edited = bytes;
    // Offsets 4 and 8 are the width and the height; the bytes 0, 1, 0, 0 are 65536 in big-endian
    // order.
    for (size_t field : {size_t(4), size_t(8)}) {
        const uint8_t big[4] = {0, 1, 0, 0};
        memcpy(edited.data() + at + field, big, 4);
    }
    auto load = [&] {
        virtio_reset(m.vdev);
        long before = vm_peak_kib();
        int r = vmstate_load_from_bytes(vmsd, m.vdev, edited);
        long grown = vm_peak_kib() - before;
        // The child reports through its exit code: 0 needs a readable peak, a refused load and
        // growth below 2^20 KiB, which is 1 GiB against the image's 16 GiB. _exit leaves without
        // running the parent's exit handlers in the child.
        _exit(before > 0 && r != 0 && grown < (1 << 20) ? 0 : 1);
    };
    EXPECT_EXIT(load(), testing::ExitedWithCode(0), "");
}

TEST_F(VirtioGpuStateTest, ADestinationOfAnotherShapeRefusesTheStream)
{
    ASSERT_TRUE(make_gpu());
    prepare();
    struct Row {
        const char *what;
        const char *prop, *value;
    };
    // The loaded image is charged as a create would be: reaching the limit fails.
    constexpr Row rows[] = {
        {"two outputs", "max_outputs", "2"},
        {"a limit of one image", "max_hostmem", "16384"},
    };
    for (const Row &row : rows) {
        // Without SetUp: the rings in RAM must stay as the stream knows them.
        GpuInstance other;
        ASSERT_TRUE(other.make_gpu({{row.prop, row.value}}));
        EXPECT_NE(vmstate_load_from_bytes(vmsd, other.m.vdev, bytes), 0) << row.what;
        other.TearDown();
    }
    // One byte more and the same stream loads.
    GpuInstance roomy;
    ASSERT_TRUE(roomy.make_gpu({{"max_hostmem", "16385"}}));
    EXPECT_EQ(vmstate_load_from_bytes(vmsd, roomy.m.vdev, bytes), 0);
    EXPECT_EQ(roomy.g->hostmem, 16384u);
    roomy.TearDown();
}

} // namespace
