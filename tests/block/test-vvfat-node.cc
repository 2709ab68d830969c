// The writable virtual FAT node in the test process: its migration blocker,
// its overlay child and write target, and what its close leaves behind.
#include "util/osdep.h"

#include "block-fixture.h"
#include "migration/blocker.h"

#include <dirent.h>
#include <sys/stat.h>

namespace {

// Gives each test a fresh directory with two parts: tree, which the virtual disk serves, and tmp,
// which TMPDIR points at while the test runs. Temporary files that follow TMPDIR land in tmp
// alone, so temp_files() can count them without seeing those of other processes.
class VvfatNodeTest : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        char tmpl[] = "/tmp/zyva-vvfat-node-XXXXXX";
        dir_ = mkdtemp(tmpl);
        mkdir((dir_ + "/tree").c_str(), 0700);
        mkdir((dir_ + "/tmp").c_str(), 0700);
        old_tmpdir_ = getenv("TMPDIR") ? getenv("TMPDIR") : "";
        setenv("TMPDIR", (dir_ + "/tmp").c_str(), 1);
    }
    void TearDown() override
    {
        // SetUp stores an unset TMPDIR as an empty string, so empty means unset here; a TMPDIR
        // that was set but empty is also unset afterwards.
        if (old_tmpdir_.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", old_tmpdir_.c_str(), 1);
        }
        (void)system(("rm -rf " + dir_).c_str());
    }
    // Counts the names in tmp that start with "zyv"; the prefix test also passes over "." and
    // "..".
    size_t temp_files() const
    {
        size_t n = 0;
        DIR *d = opendir((dir_ + "/tmp").c_str());
        while (struct dirent *e = readdir(d)) {
            n += strncmp(e->d_name, "zyv", 3) == 0;
        }
        closedir(d);
        return n;
    }
    std::string dir_, old_tmpdir_;
};

TEST_F(VvfatNodeTest, RwAddsAMigrationBlockerAndAnOverlayThatCloseRemoves)
{
    // Later counts are compared with this one, so blockers that were there before the open do not
    // matter.
    size_t blockers = migrate_blocker_count();
    Error *err = nullptr;
    std::string name = "fat:rw:" + dir_ + "/tree";
    BlockNode *bs = bdrv_open(name.c_str(), nullptr, nullptr, BDRV_O_RDWR | BDRV_O_PROTOCOL, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    // The disk's own, and the one of its zcow overlay.
    EXPECT_EQ(migrate_blocker_count(), blockers + 2);
    EXPECT_EQ(temp_files(), 1u);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_STREQ(bdrv_get_format_name(bs->backing->bs), "vvfat_write_target");
    // Stays false when no child is named "write-target"; without the check after the loop, the
    // expectations inside it could be passed over unnoticed.
    bool overlay = false;
    for (BlockChild *c = bs->children.first; c; c = c->next.next) {
        if (!strcmp(c->name, "write-target")) {
            overlay = true;
            EXPECT_STREQ(bdrv_get_format_name(c->bs), "zcow");
            EXPECT_FALSE(bdrv_is_read_only(c->bs));
        }
    }
    EXPECT_TRUE(overlay);
    bdrv_unref(bs);
    EXPECT_EQ(migrate_blocker_count(), blockers);
    EXPECT_EQ(temp_files(), 0u);

    // Read-only: neither.
    name = "fat:" + dir_ + "/tree";
    bs = bdrv_open(name.c_str(), nullptr, opts("{\"read-only\":\"on\"}"), BDRV_O_PROTOCOL, &err);
    ASSERT_NE(bs, nullptr) << take_error(err);
    EXPECT_EQ(migrate_blocker_count(), blockers);
    EXPECT_EQ(bs->backing, nullptr);
    EXPECT_EQ(temp_files(), 0u);
    bdrv_unref(bs);
}

} // namespace
