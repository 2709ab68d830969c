// The block-core schema module: node options of every driver, node
// references, image-creation options, image descriptions and throttle
// limits on the wire; the module's commands and events.
#include "util/osdep.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zapi-gen/zapi-events-block-core.h"
#include "zapi-gen/zapi-visit-block-core.h"
#include "zapi-schema-test.h"
#include "zobject/zdict.h"

namespace {

using namespace zapi_schema_test;

// The numbers are checked at compile time, so a reordered or inserted enum value stops the build
// before any test runs; only the name lookups below need a run. Counting starts at 0, so each
// __MAX value is one past the last real entry: BLOCKDEV_DRIVER_VXHS is 36 and BLOCKDEV_DRIVER__MAX
// is 37.
TEST(BlockCoreSchema, StoredNumbersFollowTheListedOrder)
{
    // The driver order is not alphabetical: zcow, zcow2 and zed hold 21 to 23, ahead of quorum at
    // 24. Sorting the list by name would renumber them and fail here.
    static_assert(BLOCKDEV_DRIVER_FILE == 5 && BLOCKDEV_DRIVER_ZCOW == 21);
    static_assert(BLOCKDEV_DRIVER_ZCOW2 == 22 && BLOCKDEV_DRIVER_ZED == 23);
    static_assert(BLOCKDEV_DRIVER_QUORUM == 24 && BLOCKDEV_DRIVER_VXHS == 36);
    static_assert(BLOCKDEV_DRIVER__MAX == 37);
    static_assert(BLKDEBUG_EVENT_L1_UPDATE == 0 && BLKDEBUG_EVENT_COR_WRITE == 45);
    static_assert(BLKDEBUG_EVENT__MAX == 46);
    static_assert(BLOCK_JOB_VERB_SET_SPEED == 3 && BLOCK_JOB_VERB_FINALIZE == 6);
    static_assert(BLOCK_JOB_STATUS_CONCLUDED == 9 && BLOCK_JOB_STATUS_NULL == 10);
    static_assert(BLOCKDEV_ON_ERROR_AUTO == 4 && MIRROR_SYNC_MODE_INCREMENTAL == 3);
    static_assert(PREALLOC_MODE_FALLOC == 2 && BLOCKDEV_ZCOW2_VERSION_V3 == 1);
    static_assert(BLOCKDEV_VHDX_SUBFORMAT_FIXED == 1 && BLOCKDEV_VPC_SUBFORMAT_FIXED == 1);
    static_assert(BLOCK_ERROR_ACTION_STOP == 2 && BLOCK_DEVICE_IO_STATUS_NOSPACE == 2);
    static_assert(DIRTY_BITMAP_STATUS_LOCKED == 3 && NEW_IMAGE_MODE_ABSOLUTE_PATHS == 1);
    static_assert(IMAGE_INFO_SPECIFIC_KIND_LUKS == 2 && BLOCKDEV_DETECT_ZEROES_OPTIONS_UNMAP == 2);
    // The lookup arrays are indexed by the enum value, so number and wire name have to move
    // together. The names also mix styles, "null-aio" with a hyphen and "host_device" with an
    // underscore, so a wire name cannot be derived from its constant by one fixed rule.
    EXPECT_STREQ(BlockdevDriver_lookup.array[BLOCKDEV_DRIVER_NULL_AIO], "null-aio");
    EXPECT_STREQ(BlockdevDriver_lookup.array[BLOCKDEV_DRIVER_HOST_DEVICE], "host_device");
    EXPECT_STREQ(BlkdebugEvent_lookup.array[BLKDEBUG_EVENT_PWRITEV_RMW_AFTER_TAIL],
                 "pwritev_rmw_after_tail");
    // This status is the ordinary four-letter string "null", not a null pointer in the table.
    EXPECT_STREQ(BlockJobStatus_lookup.array[BLOCK_JOB_STATUS_NULL], "null");
    EXPECT_STREQ(BlockdevOnError_lookup.array[BLOCKDEV_ON_ERROR_ENOSPC], "enospc");
}

// One node description per driver name: each reaches its variant record
// and comes back unchanged.
TEST(BlockCoreSchema, EveryDriverReadsItsOwnOptions)
{
    // The samples stand in enum order, because the loop below uses one index for both this array
    // and the driver names. Some values sit on a type's edge: latency-ns 18446744073709551615 is
    // the largest uint64 and has to survive without turning negative, and snap-id 4294967295 is
    // the largest uint32. Others exercise nesting, such as the quorum whose children are one name
    // and one inline raw node.
    const char *const nodes[] = {
        "{'driver': 'blkdebug', 'image': 'img', 'align': 512, 'max-transfer': 65536, "
        "'inject-error': [{'event': 'read_aio', 'errno': 5, 'once': true}], "
        "'set-state': [{'event': 'cor_write', 'new_state': 2}]}",
        "{'driver': 'blkverify', 'test': 't', 'raw': 'r'}",
        "{'driver': 'bochs', 'file': 'f'}",
        "{'driver': 'cloop', 'file': 'f'}",
        "{'driver': 'dmg', 'file': 'f'}",
        "{'driver': 'file', 'filename': '/d.img', 'locking': 'off', 'aio': 'native'}",
        "{'driver': 'ftp', 'url': 'ftp://h/x', 'readahead': 65536}",
        "{'driver': 'ftps', 'url': 'ftps://h/x', 'sslverify': false}",
        "{'driver': 'gluster', 'volume': 'v', 'path': '/p', 'server': [{'type': 'unix', "
        "'path': '/s'}, {'type': 'inet', 'host': 'h', 'port': '24007'}]}",
        "{'driver': 'host_cdrom', 'filename': '/dev/sr0'}",
        "{'driver': 'host_device', 'filename': '/dev/sda', 'pr-manager': 'pr0'}",
        "{'driver': 'http', 'url': 'http://h/x', 'cookie': 'c'}",
        "{'driver': 'https', 'url': 'https://h/x', 'sslverify': true, 'cookie-secret': 's'}",
        "{'driver': 'iscsi', 'transport': 'iser', 'portal': 'p', 'target': 't', "
        "'header-digest': 'none-crc32c'}",
        "{'driver': 'luks', 'file': 'f', 'key-secret': 'k'}",
        "{'driver': 'nbd', 'server': {'type': 'inet', 'host': 'h', 'port': '10809'}, "
        "'export': 'e'}",
        "{'driver': 'nfs', 'server': {'type': 'inet', 'host': 'h'}, 'path': '/p', 'user': 1000}",
        "{'driver': 'null-aio', 'size': 1024}",
        "{'driver': 'null-co', 'latency-ns': 18446744073709551615}",
        "{'driver': 'nvme', 'device': '0000:01:00.0', 'namespace': 1}",
        "{'driver': 'parallels', 'file': 'f'}",
        "{'driver': 'zcow', 'file': 'f', 'backing': null, "
        "'encrypt': {'format': 'aes', 'key-secret': 'k'}}",
        "{'driver': 'zcow2', 'file': 'f', 'overlap-check': 'cached', 'l2-cache-size': 1048576, "
        "'encrypt': {'format': 'luks'}}",
        "{'driver': 'zed', 'file': 'f', 'backing': 'b'}",
        "{'driver': 'quorum', 'children': ['a', {'driver': 'raw', 'file': 'b'}], "
        "'vote-threshold': 1, 'read-pattern': 'fifo'}",
        "{'driver': 'raw', 'node-name': 'n', 'discard': 'unmap', 'cache': {'direct': true}, "
        "'read-only': true, 'force-share': false, 'detect-zeroes': 'unmap', "
        "'file': {'driver': 'file', 'filename': '/x.img'}, 'offset': 512}",
        "{'driver': 'rbd', 'pool': 'p', 'image': 'i', 'server': [{'host': 'h', 'port': '6789'}]}",
        "{'driver': 'replication', 'file': 'f', 'mode': 'secondary', 'top-id': 't'}",
        "{'driver': 'sheepdog', 'server': {'type': 'unix', 'path': '/s'}, 'vdi': 'v', "
        "'snap-id': 4294967295}",
        "{'driver': 'ssh', 'server': {'host': 'h', 'port': '22'}, 'path': '/p', "
        "'host-key-check': {'mode': 'hash', 'type': 'sha1', 'hash': 'ab'}}",
        "{'driver': 'throttle', 'throttle-group': 'g', 'file': 'f'}",
        "{'driver': 'vdi', 'file': 'f'}",
        "{'driver': 'vhdx', 'file': 'f'}",
        "{'driver': 'vmdk', 'file': 'f', 'backing': null}",
        "{'driver': 'vpc', 'file': 'f'}",
        "{'driver': 'vvfat', 'dir': '/d', 'fat-type': 16, 'label': 'L', 'rw': true}",
        "{'driver': 'vxhs', 'vdisk-id': 'v', 'server': {'host': 'h', 'port': '9999'}}",
    };
    // Ties the samples to the enum: a driver added without a node description here breaks the
    // build instead of going untested.
    static_assert(ARRAY_SIZE(nodes) == BLOCKDEV_DRIVER__MAX);
    // The checks in this loop are EXPECTs with the sample streamed in, so one bad driver does not
    // hide the results of those after it.
    for (size_t i = 0; i < ARRAY_SIZE(nodes); i++) {
        EXPECT_EQ(read_outcome(visit_type_BlockdevOptions, zapi_free_BlockdevOptions, nodes[i]),
                  "=")
            << nodes[i];
        // Guards the order of the samples. The quotes are part of the searched text, so that
        // 'zcow' is not satisfied by 'zcow2', nor 'http' by 'https'.
        const std::string driver = std::string("'") + BlockdevDriver_lookup.array[i] + "'";
        EXPECT_NE(std::string(nodes[i]).find(driver), std::string::npos) << driver;
    }
}

// Failures inside nested values are reported by path, with dots for members and zero-based
// brackets for list items, as in 'file.filename' and 'set-state[0].new_state'. The exact text is
// compared, so rewording a message or changing how paths are built shows up here.
TEST(BlockCoreSchema, NodeOptionErrorsNameTheMember)
{
    struct Case {
        const char *json;
        const char *error;
    };
    // Several rows use a member or value that is valid for a neighbouring driver, which shows that
    // the check follows the chosen variant: zcow2 accepts 'backing' but raw does not, ftps accepts
    // 'sslverify' but ftp does not, and zcow2 encryption may be 'luks' while zcow's may not. In
    // the blkdebug row the hyphenated 'new-state' does not count as 'new_state', and the missing
    // member is what gets reported. The snap-id 4294967296 is one above the largest uint32.
    const Case cases[] = {
        {"{'file': 'f'}", "Parameter 'driver' is missing"},
        {"{'driver': 'zcow3', 'file': 'f'}", "Invalid parameter 'zcow3'"},
        {"{'driver': 'raw', 'file': 'f', 'backing': null}", "Parameter 'backing' is unexpected"},
        {"{'driver': 'raw', 'file': null}",
         "Invalid parameter type for 'file', expected: BlockdevRef"},
        {"{'driver': 'raw', 'file': 1}",
         "Invalid parameter type for 'file', expected: BlockdevRef"},
        {"{'driver': 'raw', 'file': {'driver': 'file'}}", "Parameter 'file.filename' is missing"},
        {"{'driver': 'zcow2', 'file': 'f', 'backing': 2}",
         "Invalid parameter type for 'backing', expected: BlockdevRefOrNull"},
        {"{'driver': 'quorum', 'children': ['a', 1], 'vote-threshold': 1}",
         "Invalid parameter type for 'null', expected: BlockdevRef"},
        {"{'driver': 'quorum', 'vote-threshold': 1}", "Parameter 'children' is missing"},
        {"{'driver': 'zcow2', 'file': 'f', 'overlap-check': 1}",
         "Invalid parameter type for 'overlap-check', expected: Zcow2OverlapChecks"},
        {"{'driver': 'zcow2', 'file': 'f', 'overlap-check': ['all']}",
         "Invalid parameter type for 'overlap-check', expected: Zcow2OverlapChecks"},
        {"{'driver': 'zcow', 'file': 'f', 'encrypt': {'format': 'luks'}}",
         "Invalid parameter 'luks'"},
        {"{'driver': 'ftp', 'url': 'u', 'sslverify': true}", "Parameter 'sslverify' is unexpected"},
        {"{'driver': 'ssh', 'server': {'host': 'h', 'port': 22}, 'path': '/p'}",
         "Invalid parameter type for 'server.port', expected: string"},
        {"{'driver': 'ssh', 'server': {'host': 'h', 'port': '22'}, 'path': '/p', "
         "'host-key-check': {'mode': 'hash', 'type': 'md5'}}",
         "Parameter 'host-key-check.hash' is missing"},
        {"{'driver': 'blkdebug', 'image': 'i', 'set-state': [{'event': 'l2_load', "
         "'new-state': 1}]}",
         "Parameter 'set-state[0].new_state' is missing"},
        {"{'driver': 'sheepdog', 'server': {'type': 'unix', 'path': '/s'}, 'vdi': 'v', "
         "'snap-id': 4294967296}",
         "Parameter 'snap-id' expects uint32_t"},
        {"{'driver': 'nfs', 'server': {'type': 'tcp', 'host': 'h'}, 'path': '/p'}",
         "Invalid parameter 'tcp'"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        // A failed read has to return null as well as set the error. No partly filled object
        // reaches the caller, so there is nothing to free in this loop.
        EXPECT_EQ(read_json(visit_type_BlockdevOptions, c.json, &err), nullptr) << c.json;
        EXPECT_EQ(take_message(&err), c.error) << c.json;
    }
}

// A reference is an alternate: its type field records which JSON kind was read and thereby which
// union arm is valid. A string selects the name, an object an inline definition, and null has no
// arm to read. The test checks the type first each time, since reading another arm would
// reinterpret its bytes.
TEST(BlockCoreSchema, NodeReferencesHoldANameANodeOrNull)
{
    Error *err = nullptr;
    BlockdevOptions *opts = read_json(visit_type_BlockdevOptions,
                                      "{'driver': 'zcow2', 'file': 'disk0', 'backing': null, "
                                      "'overlap-check': {'template': 'all', 'main-header': false}}",
                                      &err);
    // This has to be an ASSERT because the following lines dereference opts. The streamed
    // take_message call is evaluated only when the assertion fails.
    ASSERT_NE(opts, nullptr) << take_message(&err);
    ASSERT_EQ(opts->driver, BLOCKDEV_DRIVER_ZCOW2);
    // This reference, and flags further down, point into opts, so neither may be used after opts
    // is freed.
    const BlockdevOptionsZcow2 &zcow2 = opts->u.zcow2;
    ASSERT_EQ(zcow2.file->type, ZTYPE_ZSTRING);
    EXPECT_STREQ(zcow2.file->u.reference, "disk0");
    // An explicit null counts as given: has_backing is true and the type is ZTYPE_ZNULL. Leaving
    // the member out would instead leave the flag false, so code that reads these options can tell
    // the two apart.
    ASSERT_TRUE(zcow2.has_backing);
    EXPECT_EQ(zcow2.backing->type, ZTYPE_ZNULL);
    ASSERT_TRUE(zcow2.has_overlap_check);
    // overlap-check is an alternate too. An object fills the flags arm with separate switches,
    // while a plain string, read at the end of this test, fills the mode arm.
    ASSERT_EQ(zcow2.overlap_check->type, ZTYPE_ZDICT);
    const Zcow2OverlapCheckFlags &flags = zcow2.overlap_check->u.flags;
    // The wire name is 'template', but that word is reserved in C++, so the field is called
    // z_template and its presence flag has_z_template.
    EXPECT_TRUE(flags.has_z_template);
    EXPECT_EQ(flags.z_template, ZCOW2_OVERLAP_CHECK_MODE_ALL);
    // A member given as false differs from an absent one: main-header was sent as false, so its
    // flag is true and its value false, whereas active_l1 was never sent and has its flag false.
    EXPECT_TRUE(flags.has_main_header);
    EXPECT_FALSE(flags.main_header);
    EXPECT_FALSE(flags.has_active_l1);
    EXPECT_FALSE(zcow2.has_encrypt);
    zapi_free_BlockdevOptions(opts);

    opts = read_json(visit_type_BlockdevOptions,
                     "{'driver': 'raw', 'file': {'driver': 'file', 'filename': '/x.img'}}", &err);
    ASSERT_NE(opts, nullptr) << take_message(&err);
    // An object in place of a name is read as a complete node description, with its own driver and
    // variant record. The type check comes first because the next line takes a reference into the
    // definition arm.
    ASSERT_EQ(opts->u.raw.file->type, ZTYPE_ZDICT);
    const BlockdevOptions &child = opts->u.raw.file->u.definition;
    EXPECT_EQ(child.driver, BLOCKDEV_DRIVER_FILE);
    EXPECT_STREQ(child.u.file.filename, "/x.img");
    // The child gets only the members written inside its own braces; without a 'node-name' there,
    // its presence flag stays false.
    EXPECT_FALSE(child.has_node_name);
    zapi_free_BlockdevOptions(opts);

    opts = read_json(visit_type_BlockdevOptions,
                     "{'driver': 'zcow2', 'file': 'f', 'overlap-check': 'constant'}", &err);
    ASSERT_NE(opts, nullptr) << take_message(&err);
    // The type is ZTYPE_ZSTRING, as for a node name, but the arm holds an enum value and not text:
    // 'constant' has already been converted to ZCOW2_OVERLAP_CHECK_MODE_CONSTANT.
    ASSERT_EQ(opts->u.zcow2.overlap_check->type, ZTYPE_ZSTRING);
    EXPECT_EQ(opts->u.zcow2.overlap_check->u.mode, ZCOW2_OVERLAP_CHECK_MODE_CONSTANT);
    zapi_free_BlockdevOptions(opts);
}

// The same driver enum selects a different set of records here than in BlockdevOptions, so a
// driver's creation members are independent of its open-time members. zcow2, for one, needs a size
// to be created but not to be opened.
TEST(BlockCoreSchema, CreationOptionsTakeTheDriversVariant)
{
    struct Case {
        const char *json;
        const char *result; // "=": read and written back unchanged
    };
    // For vmdk the variant has no members, so the driver alone is complete and even 'size' is
    // refused. The file row with size 0 shows that reading sets no lower limit above zero. The
    // sheepdog rows nest a second union: 'full' redundancy needs 'copies', and giving it
    // 'data-strips' from the erasure-coded form fails on the missing 'copies'.
    const Case cases[] = {
        {"{'driver': 'vmdk'}", "="},
        {"{'driver': 'vmdk', 'size': 1}", "Parameter 'size' is unexpected"},
        {"{'driver': 'file', 'filename': '/f', 'size': 0, 'preallocation': 'falloc'}", "="},
        {"{'driver': 'luks', 'file': 'f', 'size': 1, 'iter-time': 2000, 'cipher-alg': 'aes-128'}",
         "="},
        {"{'driver': 'sheepdog', 'location': {'server': {'type': 'unix', 'path': '/s'}, "
         "'vdi': 'v'}, 'size': 1, "
         "'redundancy': {'type': 'erasure-coded', 'data-strips': 4, 'parity-strips': 2}}",
         "="},
        {"{'driver': 'sheepdog', 'location': {'server': {'type': 'fd', 'str': '3'}, 'vdi': 'v'}, "
         "'size': 1, 'redundancy': {'type': 'full', 'copies': 3}}",
         "="},
        {"{'driver': 'sheepdog', 'location': {'server': {'type': 'fd', 'str': '3'}, 'vdi': 'v'}, "
         "'size': 1, 'redundancy': {'type': 'full', 'data-strips': 3}}",
         "Parameter 'redundancy.copies' is missing"},
        {"{'driver': 'zcow2', 'file': 'f', 'size': 65536, 'version': 'v3', 'backing-fmt': 'zed', "
         "'encrypt': {'format': 'luks', 'key-secret': 'k'}, 'refcount-bits': 16}",
         "="},
        {"{'driver': 'zcow2', 'file': 'f'}", "Parameter 'size' is missing"},
        {"{'driver': 'zcow2', 'file': 1, 'size': 1}",
         "Invalid parameter type for 'file', expected: BlockdevRef"},
        {"{'driver': 'vpc', 'file': 'f', 'size': 1, 'subformat': 'sparse'}",
         "Invalid parameter 'sparse'"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(
            read_outcome(visit_type_BlockdevCreateOptions, zapi_free_BlockdevCreateOptions, c.json),
            c.result)
            << c.json;
    }

    Error *err = nullptr;
    // This reads the smallest valid zcow2 request, the driver plus the required file and size, to
    // look at the fields directly, which the text comparison above cannot do. The size 1073741824
    // is 2^30, or 1 GiB.
    BlockdevCreateOptions *opts =
        read_json(visit_type_BlockdevCreateOptions,
                  "{'driver': 'zcow2', 'file': 'disk0', 'size': 1073741824}", &err);
    ASSERT_NE(opts, nullptr) << take_message(&err);
    EXPECT_EQ(opts->driver, BLOCKDEV_DRIVER_ZCOW2);
    const BlockdevCreateOptionsZcow2 &zcow2 = opts->u.zcow2;
    EXPECT_EQ(zcow2.file->type, ZTYPE_ZSTRING);
    EXPECT_STREQ(zcow2.file->u.reference, "disk0");
    EXPECT_EQ(zcow2.size, 1073741824u);
    // Reading adds no defaults for the optional members: each flag stays false, and code that uses
    // this struct must test the flag before it relies on the value.
    EXPECT_FALSE(zcow2.has_version || zcow2.has_backing_file || zcow2.has_backing_fmt ||
                 zcow2.has_encrypt || zcow2.has_cluster_size || zcow2.has_preallocation ||
                 zcow2.has_lazy_refcounts || zcow2.has_refcount_bits);
    zapi_free_BlockdevCreateOptions(opts);
    // The free function must accept null, so that cleanup code can call it without first checking
    // whether an object was made.
    zapi_free_BlockdevCreateOptions(nullptr);
}

// The option-list image creation reads every value as text; only sizes
// take suffixes.
TEST(BlockCoreSchema, KeyvalCreationAcceptsSizeSuffixes)
{
    struct Case {
        const char *json;
        // A null error marks a row that must succeed; any other value is the exact message
        // expected.
        const char *error;
    };
    // In the failing row 'size' still takes '1G', while 'refcount-bits' refuses '1k'. The suffix
    // rule thus belongs to the member's type and not to the input format as a whole. The number
    // '16' and the boolean 'on' arrive as text and are converted as well.
    const Case cases[] = {
        {"{'driver': 'zcow2', 'file': 'f', 'size': '1G', 'cluster-size': '64k', "
         "'refcount-bits': '16', 'lazy-refcounts': 'on'}",
         nullptr},
        {"{'driver': 'zcow2', 'file': 'f', 'size': '1G', 'refcount-bits': '1k'}",
         "Parameter 'refcount-bits' expects integer"},
    };
    for (const Case &c : cases) {
        ZObject *in = parse(c.json);
        // The visitor is built by hand because this test needs the keyval form, in which scalars
        // are strings. Plain JSON input is stricter: a string where a number belongs is a type
        // error there.
        Visitor *v = zobject_input_visitor_new_keyval(in);
        BlockdevCreateOptions *opts = nullptr;
        Error *err = nullptr;
        visit_type_BlockdevCreateOptions(v, nullptr, &opts, &err);
        // The visitor and the parsed input are released before the result is examined, so opts
        // must own everything it holds and may not point into the input.
        visit_free(v);
        zobject_unref(in);
        if (c.error) {
            // As with plain JSON, failure leaves the output pointer null, so the branch can
            // continue without freeing an object.
            EXPECT_EQ(opts, nullptr);
            EXPECT_EQ(take_message(&err), c.error) << c.json;
            continue;
        }
        ASSERT_NE(opts, nullptr) << take_message(&err);
        // Worked values: '1G' gives 1 << 30 = 1073741824 and '64k' gives 64 << 10 = 65536, so the
        // suffixes are powers of 1024. These checks run for every row without an error, so another
        // successful row would need the same numbers or expected values of its own.
        EXPECT_EQ(opts->u.zcow2.size, 1u << 30);
        EXPECT_EQ(opts->u.zcow2.cluster_size, 64u << 10);
        EXPECT_EQ(opts->u.zcow2.refcount_bits, 16);
        EXPECT_TRUE(opts->u.zcow2.has_lazy_refcounts && opts->u.zcow2.lazy_refcounts);
        zapi_free_BlockdevCreateOptions(opts);
    }
}

// Builds an image description with just its three required members used here. g_new0 clears the
// rest, so each optional member begins as absent. The strings are copied because the generated
// free function releases them with the struct, which a literal would not survive. The caller owns
// the result, or passes it on by linking it under another image.
ImageInfo *image(const char *filename, const char *format, int64_t size)
{
    auto *info = g_new0(ImageInfo, 1);
    info->filename = g_strdup(filename);
    info->format = g_strdup(format);
    info->virtual_size = size;
    return info;
}

TEST(BlockCoreSchema, ImageInfoNestsItsBackingChain)
{
    // The chain has three levels, top, mid and base, each owning the next through backing_image.
    // An optional member takes two assignments, the presence flag and the value, and both have to
    // agree. Mid gets a backing image but no backing filename, and the expected text has none for
    // it either.
    ImageInfo *top = image("top.zcow2", "zcow2", 1 << 20);
    top->has_backing_filename = true;
    top->backing_filename = g_strdup("mid.zcow2");
    top->has_backing_image = true;
    top->backing_image = image("mid.zcow2", "zcow2", 1 << 20);
    top->backing_image->has_backing_image = true;
    top->backing_image->backing_image = image("base.raw", "raw", 1 << 20);
    top->has_format_specific = true;
    top->format_specific = g_new0(ImageInfoSpecific, 1);
    // The type picks the union arm, so it has to match the arm filled in below. The facts hang off
    // a data pointer within that arm, which is why the expected JSON wraps them in a 'data' object
    // beside 'type'.
    top->format_specific->type = IMAGE_INFO_SPECIFIC_KIND_ZCOW2;
    auto *facts = g_new0(ImageInfoSpecificZcow2, 1);
    top->format_specific->u.zcow2.data = facts;
    facts->compat = g_strdup("0.10");
    facts->refcount_bits = 16;
    facts->has_encrypt = true;
    facts->encrypt = g_new0(ImageInfoSpecificZcow2Encryption, 1);
    facts->encrypt->format = BLOCKDEV_ZCOW2_ENCRYPTION_FORMAT_AES;
    top->has_snapshots = true;
    // A list is a chain of nodes that each point to a value. One zeroed node has no successor, so
    // this is a complete list with a single snapshot.
    top->snapshots = g_new0(SnapshotInfoList, 1);
    top->snapshots->value = g_new0(SnapshotInfo, 1);
    top->snapshots->value->id = g_strdup("1");
    top->snapshots->value->name = g_strdup("boot");
    // Only the clock fields are set. The state size and the date are required members, so they
    // still appear in the output, as 0. The nanosecond part 999999999 is the largest that stays
    // below a full second.
    top->snapshots->value->vm_clock_sec = 12;
    top->snapshots->value->vm_clock_nsec = 999999999;

    // Writing goes the other way from the earlier tests: a struct built in C becomes JSON. The
    // expected text uses the wire names with hyphens, so virtual_size comes out as 'virtual-size'
    // with 1 << 20 = 1048576.
    ZObject *out = write_json(visit_type_ImageInfo, top);
    EXPECT_TRUE(equals_json(
        out, "{'filename': 'top.zcow2', 'format': 'zcow2', 'virtual-size': 1048576, "
             "'backing-filename': 'mid.zcow2', "
             "'snapshots': [{'id': '1', 'name': 'boot', 'vm-state-size': 0, 'date-sec': 0, "
             "'date-nsec': 0, 'vm-clock-sec': 12, 'vm-clock-nsec': 999999999}], "
             "'backing-image': {'filename': 'mid.zcow2', 'format': 'zcow2', "
             "'virtual-size': 1048576, 'backing-image': {'filename': 'base.raw', "
             "'format': 'raw', 'virtual-size': 1048576}}, "
             "'format-specific': {'type': 'zcow2', 'data': {'compat': '0.10', "
             "'refcount-bits': 16, 'encrypt': {'format': 'aes'}}}}"))
        << json_text(out);
    // The written object is dropped before the struct it came from, and each is released by its
    // own function: a reference drop for the object, the generated free for the struct.
    zobject_unref(out);
    // Frees the three images, the snapshot list and the facts.
    zapi_free_ImageInfo(top);

    Error *err = nullptr;
    // 'zcow' is a valid driver but not a kind of this union. The unknown kind is reported first,
    // so the malformed 'data' of 1 never shows up in the message.
    EXPECT_EQ(read_json(visit_type_ImageInfoSpecific, "{'type': 'zcow', 'data': 1}", &err),
              nullptr);
    EXPECT_EQ(take_message(&err), "Invalid parameter 'zcow'");
    // The vmdk kind checks two edges in the round trip: parent-cid may be -1, and an empty
    // 'extents' list is written back as an empty list and not dropped.
    EXPECT_EQ(read_outcome(visit_type_ImageInfoSpecific, zapi_free_ImageInfoSpecific,
                           "{'type': 'vmdk', 'data': {'create-type': 'monolithicSparse', "
                           "'cid': 1, 'parent-cid': -1, 'extents': []}}"),
              "=");
}

// Limits are all optional here, and an absent one must stay distinct from one set to 0. The test
// follows two given limits through reading and then writing, and finds no others at either step.
TEST(BlockCoreSchema, ThrottleLimitsCarryOnlyTheGivenMembers)
{
    Error *err = nullptr;
    ThrottleLimits *limits =
        read_json(visit_type_ThrottleLimits, "{'bps-total': 1048576, 'iops-size': 4096}", &err);
    ASSERT_NE(limits, nullptr) << take_message(&err);
    EXPECT_TRUE(limits->has_bps_total);
    EXPECT_EQ(limits->bps_total, 1048576);
    EXPECT_TRUE(limits->has_iops_size);
    // The flags are listed by hand, so a new optional limit has to be added here to be covered on
    // the reading side. The write-back below is the second check, since it would show any extra
    // member that had its flag set.
    EXPECT_FALSE(
        limits->has_iops_total || limits->has_iops_total_max || limits->has_iops_total_max_length ||
        limits->has_iops_read || limits->has_iops_read_max || limits->has_iops_read_max_length ||
        limits->has_iops_write || limits->has_iops_write_max || limits->has_iops_write_max_length ||
        limits->has_bps_total_max || limits->has_bps_total_max_length || limits->has_bps_read ||
        limits->has_bps_read_max || limits->has_bps_read_max_length || limits->has_bps_write ||
        limits->has_bps_write_max || limits->has_bps_write_max_length);
    ZObject *out = write_json(visit_type_ThrottleLimits, limits);
    EXPECT_TRUE(equals_json(out, "{'bps-total': 1048576, 'iops-size': 4096}")) << json_text(out);
    zobject_unref(out);
    zapi_free_ThrottleLimits(limits);

    // The wire name has a hyphen; the underscore form is only the C field name and is refused as
    // an unknown member instead of being taken as a synonym.
    EXPECT_EQ(read_json(visit_type_ThrottleLimits, "{'bps_total': 1}", &err), nullptr);
    EXPECT_EQ(take_message(&err), "Parameter 'bps_total' is unexpected");
}

// The struct starts zeroed, so every presence flag is false and the optional parts are skipped.
// 'locked' is never assigned here yet appears as false, because a required member is written
// whatever its value.
TEST(BlockCoreSchema, DeviceWithoutMediumOrTrayLeavesThemOut)
{
    auto *info = g_new0(BlockInfo, 1);
    info->device = g_strdup("ide0-hd0");
    info->type = g_strdup("unknown");
    info->removable = true;
    ZObject *out = write_json(visit_type_BlockInfo, info);
    EXPECT_TRUE(equals_json(out, "{'device': 'ide0-hd0', 'type': 'unknown', 'removable': true, "
                                 "'locked': false}"))
        << json_text(out);
    zobject_unref(out);
    zapi_free_BlockInfo(info);
}

using BlockCoreCommands = SchemaCommands;

// Checks order as well as presence. The expected sequence includes the command just before this
// module's block and the one just after it, so a command slipped in at either border is noticed,
// not only one in the middle.
TEST_F(BlockCoreCommands, FollowTheRunStateCommandsInOrder)
{
    const std::vector<std::string> block_core = {"x-block-latency-histogram-set",
                                                 "query-block",
                                                 "query-blockstats",
                                                 "query-block-jobs",
                                                 "block_passwd",
                                                 "block_resize",
                                                 "blockdev-snapshot-sync",
                                                 "blockdev-snapshot",
                                                 "change-backing-file",
                                                 "block-commit",
                                                 "drive-backup",
                                                 "blockdev-backup",
                                                 "query-named-block-nodes",
                                                 "drive-mirror",
                                                 "block-dirty-bitmap-add",
                                                 "block-dirty-bitmap-remove",
                                                 "block-dirty-bitmap-clear",
                                                 "x-debug-block-dirty-bitmap-sha256",
                                                 "blockdev-mirror",
                                                 "block_set_io_throttle",
                                                 "block-stream",
                                                 "block-job-set-speed",
                                                 "block-job-cancel",
                                                 "block-job-pause",
                                                 "block-job-resume",
                                                 "block-job-complete",
                                                 "block-job-dismiss",
                                                 "block-job-finalize",
                                                 "blockdev-add",
                                                 "blockdev-del",
                                                 "x-blockdev-create",
                                                 "blockdev-open-tray",
                                                 "blockdev-close-tray",
                                                 "blockdev-remove-medium",
                                                 "blockdev-insert-medium",
                                                 "blockdev-change-medium",
                                                 "block-set-write-threshold",
                                                 "x-blockdev-change",
                                                 "x-blockdev-set-iothread"};
    // Guards the handwritten list itself. The count also feeds the request below: one command
    // before, 39 in the block and one after make 41, so adding a command means updating both
    // numbers.
    ASSERT_EQ(block_core.size(), 39u);
    std::vector<std::string> want = {"watchdog-set-action"};
    want.insert(want.end(), block_core.begin(), block_core.end());
    want.push_back("blockdev-snapshot-internal-sync");
    EXPECT_EQ(run_from("watchdog-set-action", 41), want);
}

// Each request goes through the command dispatch, not straight to a visitor. A schema message
// shows that the arguments were refused before the handler ran; the rows at the end get past that
// stage and return the handler's own result.
TEST_F(BlockCoreCommands, ArgumentsAreCheckedBeforeTheBlockLayer)
{
    struct Case {
        const char *request;
        const char *error;
    };
    // Granularity is tried on both sides of its range: 4294967296 is one above the largest uint32,
    // and -1 must be refused instead of wrapping round to a large value. In 'boundaries' the 10 is
    // accepted and 'x' is at index 1, hence 'boundaries[1]'. For the iothread, 1 is neither a
    // string nor null and fails on type, while null is accepted and the request goes on to fail on
    // the unknown node.
    const Case cases[] = {
        {"{'execute': 'query-block', 'arguments': {'x': 1}}", "Parameter 'x' is unexpected"},
        {"{'execute': 'block-dirty-bitmap-add', "
         "'arguments': {'node': 'n', 'name': 'b', 'granularity': 4294967296}}",
         "Parameter 'granularity' expects uint32_t"},
        {"{'execute': 'block-dirty-bitmap-add', "
         "'arguments': {'node': 'n', 'name': 'b', 'granularity': -1}}",
         "Parameter 'granularity' expects uint32_t"},
        {"{'execute': 'x-blockdev-set-iothread', "
         "'arguments': {'node-name': 'n', 'iothread': 1}}",
         "Invalid parameter type for 'iothread', expected: StrOrNull"},
        {"{'execute': 'drive-backup', "
         "'arguments': {'device': 'd', 'target': 't', 'sync': 'full', 'bogus': 1}}",
         "Parameter 'bogus' is unexpected"},
        {"{'execute': 'blockdev-add', 'arguments': {'driver': 'raw'}}",
         "Parameter 'file' is missing"},
        {"{'execute': 'x-blockdev-create', 'arguments': {'driver': 'vmdk', 'size': 1}}",
         "Parameter 'size' is unexpected"},
        {"{'execute': 'blockdev-change-medium', "
         "'arguments': {'filename': 'f', 'read-only-mode': 'ro'}}",
         "Invalid parameter 'ro'"},
        {"{'execute': 'block-set-write-threshold', 'arguments': {'node-name': 'n'}}",
         "Parameter 'write-threshold' is missing"},
        {"{'execute': 'x-block-latency-histogram-set', "
         "'arguments': {'device': 'd', 'boundaries': [10, 'x']}}",
         "Parameter 'boundaries[1]' expects uint64"},
        // Well-formed requests reach the block layer.
        {"{'execute': 'query-block', 'arguments': {}}", "(no error)"},
        {"{'execute': 'x-blockdev-set-iothread', "
         "'arguments': {'node-name': 'n', 'iothread': null}}",
         "Cannot find node n"},
        {"{'execute': 'blockdev-add', 'arguments': {'driver': 'null-co'}}",
         "'node-name' must be specified for the root node"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(error_of(c.request), c.error) << c.request;
    }
}

// Event numbers are positions in one list shared by all modules, so events added or removed in an
// earlier module shift these and fail the build here.
TEST(BlockCoreEventNumbers, FollowTheRunStateEvents)
{
    static_assert(ZAPI_EVENT_BLOCK_IMAGE_CORRUPTED == 10 && ZAPI_EVENT_BLOCK_IO_ERROR == 11);
    static_assert(ZAPI_EVENT_BLOCK_JOB_COMPLETED == 12 && ZAPI_EVENT_BLOCK_JOB_CANCELLED == 13);
    static_assert(ZAPI_EVENT_BLOCK_JOB_ERROR == 14 && ZAPI_EVENT_BLOCK_JOB_READY == 15);
    static_assert(ZAPI_EVENT_BLOCK_JOB_PENDING == 16 && ZAPI_EVENT_BLOCK_WRITE_THRESHOLD == 17);
    // The end of a range is exclusive, so offsets 10 to 18 cover the eight events numbered 10 to
    // 17. Copying them into std::string makes the comparison one of text and not of pointers. The
    // extra parentheses around the expected vector keep the macro from splitting its arguments at
    // the commas inside the braces.
    EXPECT_EQ(
        std::vector<std::string>(ZapiEvent_lookup.array + 10, ZapiEvent_lookup.array + 18),
        (std::vector<std::string>{"BLOCK_IMAGE_CORRUPTED", "BLOCK_IO_ERROR", "BLOCK_JOB_COMPLETED",
                                  "BLOCK_JOB_CANCELLED", "BLOCK_JOB_ERROR", "BLOCK_JOB_READY",
                                  "BLOCK_JOB_PENDING", "BLOCK_WRITE_THRESHOLD"}));
}

using BlockCoreEvents = EventRecorder;

TEST_F(BlockCoreEvents, DataLeavesOutAbsentMembers)
{
    // An optional argument is passed as a presence flag followed by its value. Here 'false,
    // nullptr' and 'false, false' leave two members out of the data entirely, with neither a null
    // nor a false in their place. The completed job below passes true with a text, so its 'error'
    // does appear.
    zapi_event_send_block_io_error("ide0-hd0", false, nullptr, IO_OPERATION_TYPE_WRITE,
                                   BLOCK_ERROR_ACTION_STOP, false, false, "No space left",
                                   &error_abort);
    zapi_event_send_block_job_completed(BLOCK_JOB_TYPE_BACKUP, "job0", 100, 100, 0, true,
                                        "Input/output error", &error_abort);
    // UINT64_MAX has to come out as 18446744073709551615; handled as a signed number it would turn
    // into -1.
    zapi_event_send_block_write_threshold("node0", UINT64_MAX, 1 << 20, &error_abort);
    // The count must be confirmed before the loop, which uses the index of each recorded event to
    // read the two three-element arrays below.
    ASSERT_EQ(emitted().size(), 3u);
    const int numbers[] = {ZAPI_EVENT_BLOCK_IO_ERROR, ZAPI_EVENT_BLOCK_JOB_COMPLETED,
                           ZAPI_EVENT_BLOCK_WRITE_THRESHOLD};
    // The entries follow the order of the three sends above, as do the numbers, so a new event
    // needs a line in both arrays at the same position.
    const char *data[] = {
        "{'device': 'ide0-hd0', 'operation': 'write', 'action': 'stop', "
        "'reason': 'No space left'}",
        "{'type': 'backup', 'device': 'job0', 'len': 100, 'offset': 100, 'speed': 0, "
        "'error': 'Input/output error'}",
        "{'node-name': 'node0', 'amount-exceeded': 18446744073709551615, "
        "'write-threshold': 1048576}",
    };
    for (size_t i = 0; i < emitted().size(); i++) {
        EXPECT_EQ(emitted()[i].event, numbers[i]);
        // Checks that the number given to the recorder and the name inside the message denote the
        // same event, by looking the name up under the expected number.
        EXPECT_STREQ(zdict_get_str(emitted()[i].dict, "event"), ZapiEvent_lookup.array[numbers[i]]);
        // Only the 'data' part is compared as a whole, so other members of the message do not
        // affect the result, while an extra or missing member within 'data' does.
        EXPECT_TRUE(equals_json(zdict_get(emitted()[i].dict, "data"), data[i]))
            << json_text(zdict_get(emitted()[i].dict, "data"));
    }
}

} // namespace
