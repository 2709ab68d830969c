// The graph-edit commands through the machine-protocol dispatcher:
// "change-backing-file" over a three-layer testcow chain on host files,
// "x-blockdev-change" refusals, and "x-blockdev-set-iothread" moving a
// node between the main loop and an I/O thread.
#include "util/osdep.h"

#include <string>

#include "block/block-backend.h"
#include "command-output.h"
#include "sysemu/iothread.h"
#include "util/module.h"
#include "testcow-chain.h"
#include "zmp-reply.h"

namespace {

// Sends JSON commands that edit the block graph and compares the whole reply, then looks at the
// nodes or the host files to see what really changed. The fixture opens the top image of a chain,
// attaches it to a backend that the monitor knows as "disk", and reaches the lower layers through
// the backing links. Small helpers build requests and error replies by joining strings. Refusals
// are followed by a check that the graph, the image header or the node's context is as before.
constexpr const char *OK = R"({"return": {}})";

// The text is inserted without JSON escaping, so a description may quote names with single quotes
// but must hold no double quote or backslash.
std::string error_reply(const std::string &desc)
{
    return R"({"error": {"class": "GenericError", "desc": ")" + desc + R"("}})";
}

// The device is fixed to "disk", so only the image varies: change("other") asks to record
// "renamed.img" in node "other". Both arguments go in unescaped.
std::string change(const std::string &image, const char *backing = "renamed.img")
{
    return R"({"execute": "change-backing-file", "arguments": {"device": "disk", )"
           R"("image-node-name": ")" +
           image + R"(", "backing-file": ")" + backing + R"("}})";
}

class GraphCommandsTest : public TestcowChainTest {
protected:
    BlockNode *top = nullptr;
    BlockBackend *blk = nullptr;

    void SetUp() override
    {
        BlockTest::SetUp();
        make_chain(2);
        top = open(top_, "testcow", BDRV_O_RDWR);
        // Asks only for consistent reads and shares every permission, so this backend does not
        // block the reopening and rewriting the commands do.
        blk = blk_new(BLK_PERM_CONSISTENT_READ, BLK_PERM_ALL);
        ASSERT_EQ(blk_insert_bs(blk, top, &error_abort), 0);
        ASSERT_TRUE(monitor_add_blk(blk, "disk", &error_abort));
    }
    void TearDown() override
    {
        // The monitor's name goes before the backend, the backend before the test's own reference
        // to the top node, and the files last, once the nodes have been let go.
        monitor_remove_blk(blk);
        blk_unref(blk);
        bdrv_unref(top);
        remove_chain();
    }
    // Followed afresh on each call, with no null check, so mid() and base() need the chain to be
    // intact.
    BlockNode *mid() { return top->backing->bs; }
    BlockNode *base() { return mid()->backing->bs; }
    // The backing file name recorded in the image's header (bytes 24 on,
    // NUL-terminated), read by python3 from the file.
    static std::string recorded_backing(const std::string &path)
    {
        // Of the 280 bytes read, 24 are skipped, leaving a 256-byte name field that is cut at its
        // first NUL. The path enters the shell command unquoted and so must contain no spaces.
        std::string out = command_output(
            "python3 -c \"import sys; d=open(sys.argv[1],'rb').read(280)[24:]; "
            "print(d.split(b'\\0')[0].decode())\" " + path);
        // print ends its output with a newline, which would make the comparisons with a bare name
        // fail.
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
};

TEST_F(GraphCommandsTest, ChangeBackingFileRewritesAReadOnlyImageAndLeavesItReadOnly)
{
    ASSERT_TRUE(bdrv_is_read_only(mid()));
    EXPECT_EQ(recorded_backing(mid_), "base.img");
    // The middle image is open read-only as a backing file, so its header can be rewritten only if
    // the command makes it writable for a while; the next check sees that this was undone.
    EXPECT_TRUE(zmp_reply_is(change(mid()->node_name).c_str(), OK));
    EXPECT_TRUE(bdrv_is_read_only(mid()));
    EXPECT_EQ(recorded_backing(mid_), "renamed.img");
    // The top is writable and stays so.
    EXPECT_TRUE(zmp_reply_is(change(top->node_name, "mid2.cow").c_str(), OK));
    EXPECT_FALSE(bdrv_is_read_only(top));
    EXPECT_EQ(recorded_backing(top_), "mid2.cow");
}

TEST_F(GraphCommandsTest, ChangeBackingFileRefusals)
{
    // An image outside the disk's chain.
    create(dir_ + "/other.cow", "testcow", "base.img", "raw");
    ZDict *options = zdict_new();
    zdict_put_str(options, "driver", "testcow");
    zdict_put_str(options, "node-name", "other");
    // This image records the same backing name as the middle layer but is opened on its own, so it
    // is a valid node that "disk" does not reach.
    BlockNode *other = bdrv_open((dir_ + "/other.cow").c_str(), nullptr, options, 0, &error_abort);

    // Each request has one thing wrong. The last names an existing image, for instance, so only
    // the unknown device can cause its error.
    const struct {
        std::string request;
        std::string error;
    } cases[] = {
        {change(base()->node_name),
         "not allowing backing file change on an image without a backing file"},
        {change("other"), "'disk' and image file are not in the same chain"},
        {change("nowhere"), "Cannot find device= nor node_name=nowhere"},
        {R"({"execute": "change-backing-file", "arguments": {"device": "nodisk",
            "image-node-name": "other", "backing-file": "x"}})",
         "Cannot find device=nodisk nor node_name=nodisk"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_TRUE(zmp_reply_is(c.request.c_str(), error_reply(c.error).c_str()));
    }
    EXPECT_EQ(recorded_backing(dir_ + "/other.cow"), "base.img");
    bdrv_unref(other);

    // A reopen that fails ends the command; the image is not rewritten.
    testcow_fail_reopen(mid(), true);
    const std::string refused = "testcow refuses the reopen of '" + mid()->node_name + "'";
    EXPECT_TRUE(zmp_reply_is(change(mid()->node_name).c_str(), error_reply(refused).c_str()));
    testcow_fail_reopen(mid(), false);
    EXPECT_TRUE(bdrv_is_read_only(mid()));
    EXPECT_EQ(recorded_backing(mid_), "base.img");
}

TEST_F(GraphCommandsTest, BlockdevChangeRefusals)
{
    const std::string parent = top->node_name;
    const std::string node = mid()->node_name;
    // args is just the inside of the "arguments" object; the loop adds the command around it.
    // Requests name the parent by its node name, yet some replies say "disk", the name of the
    // backend attached to it.
    const struct {
        std::string args;
        std::string error;
    } cases[] = {
        {R"("parent": ")" + parent + R"(", "child": "backing", "node": ")" + node + R"(")",
         "The parameters child and node are in conflict"},
        {R"("parent": ")" + parent + R"(")", "Either child or node must be specified"},
        {R"("parent": ")" + parent + R"(", "child": "nope")",
         "Node '" + parent + "' does not have child 'nope'"},
        {R"("parent": ")" + parent + R"(", "child": "backing")",
         "The node disk does not support removing a child"},
        {R"("parent": ")" + parent + R"(", "node": "nope")", "Node 'nope' not found"},
        {R"("parent": ")" + parent + R"(", "node": ")" + node + R"(")",
         "The node disk does not support adding a child"},
        {R"("parent": "nope", "node": "x")", "Cannot find device=nope nor node_name=nope"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        const std::string req =
            R"({"execute": "x-blockdev-change", "arguments": {)" + c.args + "}}";
        EXPECT_TRUE(zmp_reply_is(req.c_str(), error_reply(c.error).c_str()));
    }
    EXPECT_EQ(top->backing->bs->node_name, node);
}

TEST_F(GraphCommandsTest, SetIothreadMovesANodeAndRefusesABackendsUnlessForced)
{
    // The static initialiser registers the object types once per process, even if the test is
    // repeated; object-add needs them to create an iothread.
    static bool types = (module_call_init(MODULE_INIT_ZOM), true);
    (void)types;
    ASSERT_TRUE(zmp_reply_is(
        R"({"execute": "object-add", "arguments": {"zom-type": "iothread", "id": "graph-io"}})",
        OK));
    AioContext *io_ctx = iothread_get_aio_context(iothread_by_id("graph-io"));
    const std::string name = top->node_name;
    // target is pasted in as raw JSON, so a name brings its own quotes and null has none. force is
    // an optional tail that starts with its own comma.
    auto set = [&](const char *target, const char *force = "") {
        return R"({"execute": "x-blockdev-set-iothread", "arguments": {"node-name": ")" + name +
               R"(", "iothread": )" + target + force + "}}";
    };

    EXPECT_TRUE(zmp_reply_is(
        set(R"("graph-io")").c_str(),
        error_reply("Node " + name +
                    " is associated with a BlockBackend and could be in use "
                    "(use force=true to override this check)")
            .c_str()));
    // Force is given so that the backend refusal cannot be the answer and the unknown thread has
    // to be.
    EXPECT_TRUE(zmp_reply_is(set(R"("nope")", R"(, "force": true)").c_str(),
                             error_reply("Cannot find iothread nope").c_str()));
    EXPECT_TRUE(zmp_reply_is(
        R"({"execute": "x-blockdev-set-iothread", "arguments": {"node-name": "nope", "iothread": null}})",
        error_reply("Cannot find node nope").c_str()));
    EXPECT_EQ(bdrv_get_aio_context(top), zyva_get_aio_context());

    // The node moves with its chain; null brings it back to the main loop.
    EXPECT_TRUE(zmp_reply_is(set(R"("graph-io")", R"(, "force": true)").c_str(), OK));
    EXPECT_EQ(bdrv_get_aio_context(top), io_ctx);
    EXPECT_EQ(bdrv_get_aio_context(base()), io_ctx);
    // The nodes have to leave the thread's context before object-del below removes the thread.
    EXPECT_TRUE(zmp_reply_is(set("null", R"(, "force": true)").c_str(), OK));
    EXPECT_EQ(bdrv_get_aio_context(top), zyva_get_aio_context());
    EXPECT_EQ(bdrv_get_aio_context(base()), zyva_get_aio_context());
    EXPECT_TRUE(
        zmp_reply_is(R"({"execute": "object-del", "arguments": {"id": "graph-io"}})", OK));
}

} // namespace
