// Test support for the zcow2 driver: images from the fixture writer in a
// temporary directory, opened as files or over a recording node, and a way
// to run driver code inside a coroutine of the node.
#pragma once

#include "util/osdep.h"

#include <algorithm>
#include <string>
#include <vector>

#include "block-fixture.h"
#include "block/zcow2-fixture.h"
#include "block/zcow2.h"
#include "util/coroutine.h"

class Zcow2Test : public BlockTest {
protected:
    void SetUp() override
    {
        BlockTest::SetUp();
        char tmpl[] = "/tmp/zyva-zcow2-XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { system(("rm -rf " + dir_).c_str()); }

    std::string path(const char *name) const { return dir_ + "/" + name; }

    void make(const char *name, const Zcow2Fixture &f)
    {
        ASSERT_EQ(zcow2_fixture_write(path(name), f), "");
    }

    // Opens name as zcow2 with extra options (JSON); null with *err set on
    // failure.
    BlockNode *open(const char *name, int flags, const char *json = "{}", std::string *err = nullptr)
    {
        ZDict *options = opts(json);
        zdict_put_str(options, "driver", "zcow2");
        Error *local_err = nullptr;
        BlockNode *bs = bdrv_open(path(name).c_str(), nullptr, options, flags, &local_err);
        std::string text = take_error(local_err);
        if (err) {
            *err = text;
        } else {
            EXPECT_EQ(text, "");
        }
        return bs;
    }

    std::string open_fails(const char *name, int flags, const char *json = "{}")
    {
        std::string err;
        BlockNode *bs = open(name, flags, json, &err);
        EXPECT_EQ(bs, nullptr) << "opened " << name;
        bdrv_unref(bs);
        return err;
    }

    // A recording node holding the file's bytes, with room to grow.
    static BlockNode *recording_from_file(const std::string &file, const char *node_name,
                                          uint64_t room = 16 << 20)
    {
        std::vector<uint8_t> bytes = zcow2_fixture_read(file);
        recording_next().length = bytes.size() + room;
        recording_next().stored = bytes.size() + room;
        recording_next().byte_granular = true;
        recording_next().has_flush_to_os = false;
        BlockNode *rec = recording_open(node_name);
        RecordingState *rs = recording_state(rec);
        std::copy(bytes.begin(), bytes.end(), rs->data.begin());
        return rec;
    }

    // A zcow2 node over a named recording node.
    static BlockNode *open_over(const char *rec_name, int flags = BDRV_O_RDWR,
                                std::string *err = nullptr)
    {
        ZDict *options = zdict_new();
        zdict_put_str(options, "driver", "zcow2");
        zdict_put_str(options, "file", rec_name);
        Error *local_err = nullptr;
        BlockNode *bs = bdrv_open(nullptr, nullptr, options, flags, &local_err);
        std::string text = take_error(local_err);
        if (err) {
            *err = text;
        } else {
            EXPECT_EQ(text, "");
        }
        return bs;
    }

    // Runs f() in a coroutine of bs's context to its end.
    template <typename F> static int run_co(BlockNode *bs, F f)
    {
        struct Ctx {
            F *f;
            int ret;
            bool done;
        } c{&f, 0, false};
        Coroutine *co = zyva_coroutine_create(
            [](void *opaque) {
                auto *c = static_cast<Ctx *>(opaque);
                c->ret = (*c->f)();
                c->done = true;
            },
            &c);
        bdrv_coroutine_enter(bs, co);
        bdrv_poll_while(bs, [&] { return !c.done; });
        return c.ret;
    }

    std::string dir_;
};

// The bytes as "xx xx ..." lines of 16.
inline std::string hexdump(const uint8_t *p, size_t n)
{
    std::string out;
    char buf[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(buf, sizeof(buf), "%02x", p[i]);
        out += buf;
        out += (i % 16 == 15 || i + 1 == n) ? "\n" : " ";
    }
    return out;
}
