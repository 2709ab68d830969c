// The human dumps: sizes for humans, snapshot table rows and the nested
// format-specific members.
#include "util/osdep.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "block/block-info.h"
#include "block/snapshot.h"

namespace {

int append(void *opaque, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    *static_cast<std::string *>(opaque) += text;
    g_free(text);
    return 0;
}

TEST(HumanReadableSize, Table)
{
    const struct {
        int64_t size;
        const char *text;
    } cases[] = {
        {0, "0"},          {999, "999"},         {1000, "1.0K"},
        {1536, "1.5K"},    {10240, "10K"},       {1 << 20, "1.0M"},
        {1024000 - 1, "1000K"}, {int64_t(3) << 40, "3.0T"}, {int64_t(5000) << 40, "5000T"},
    };
    for (const auto &c : cases) {
        char buf[128];
        EXPECT_STREQ(get_human_readable_size(buf, sizeof(buf), c.size), c.text) << c.size;
    }
}

TEST(SnapshotRow, HeaderAndClockColumns)
{
    std::string out;
    bdrv_snapshot_dump(append, &out, nullptr);
    EXPECT_EQ(out, "ID        TAG                 VM SIZE                DATE       VM CLOCK");

    const struct {
        uint64_t clock_ns;
        const char *column;
    } cases[] = {
        {(3600ull + 2 * 60 + 3) * 1000000000 + 4000000, "01:02:03.004"},
        {100ull * 3600 * 1000000000, "100:00:00.000"},
    };
    for (const auto &c : cases) {
        BlockSnapshotInfo row = {};
        g_strlcpy(row.id_str, "1", sizeof(row.id_str));
        g_strlcpy(row.name, "tag", sizeof(row.name));
        row.vm_state_size = 1536;
        row.vm_clock_nsec = c.clock_ns;
        out.clear();
        bdrv_snapshot_dump(append, &out, &row);
        EXPECT_EQ(out.substr(0, 37), "1         tag                    1.5K") << out;
        // The clock column is 15 wide, right-aligned, last.
        EXPECT_EQ(out.substr(out.size() - 15), std::string(15 - strlen(c.column), ' ') + c.column);
    }
}

TEST(ImageInfoDump, BackingNamesAndSpecificMembers)
{
    ImageInfoSpecificZcow2 zcow2 = {};
    zcow2.compat = const_cast<char *>("1.1");
    zcow2.has_lazy_refcounts = true;
    zcow2.lazy_refcounts = false;
    zcow2.refcount_bits = 16;
    ImageInfoSpecific spec = {};
    spec.type = IMAGE_INFO_SPECIFIC_KIND_ZCOW2;
    spec.u.zcow2.data = &zcow2;

    ImageInfo info = {};
    info.filename = const_cast<char *>("top.img");
    info.format = const_cast<char *>("zcow2");
    info.virtual_size = 1 << 20;
    info.has_backing_filename = true;
    info.backing_filename = const_cast<char *>("base.img");
    info.has_format_specific = true;
    info.format_specific = &spec;

    std::string out;
    bdrv_image_info_dump(append, &out, &info);
    EXPECT_EQ(out, "image: top.img\nfile format: zcow2\nvirtual size: 1.0M (1048576 bytes)\n"
                   "disk size: unavailable\nbacking file: base.img (cannot determine actual "
                   "path)\nFormat specific information:\n    compat: 1.1\n"
                   "    lazy refcounts: false\n    refcount bits: 16\n");

    info.has_full_backing_filename = true;
    info.full_backing_filename = const_cast<char *>("/d/base.img");
    info.has_format_specific = false;
    info.has_dirty_flag = true;
    info.dirty_flag = true;
    out.clear();
    bdrv_image_info_dump(append, &out, &info);
    EXPECT_NE(out.find("cleanly shut down: no\nbacking file: base.img (actual path: "
                       "/d/base.img)\n"),
              std::string::npos)
        << out;
}

} // namespace
