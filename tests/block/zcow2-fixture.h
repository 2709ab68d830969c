// Test support: writes small zcow2 images directly, byte by byte, as the
// format describes them, so that the driver's tests do not depend on the
// driver's own creation.
//
// Layout: the header cluster, the refcount table (one cluster), one
// refcount block, then the L1 table, then for an encrypted image its LUKS
// header; every cluster used has refcount 1.
// Broken variants come from the fields below or from patching the file.
#pragma once

#include "util/osdep.h"

#include <string>
#include <vector>

struct Zcow2FixtureExtension {
    uint32_t magic;
    std::vector<uint8_t> data;
};

struct Zcow2Fixture {
    uint64_t size = 64 << 20;
    int cluster_bits = 16;
    int version = 3;
    int refcount_order = 4;
    std::string backing_file;
    std::string backing_fmt;
    uint64_t incompatible_features = 0;
    uint64_t compatible_features = 0;
    uint64_t autoclear_features = 0;
    // Bytes after the 104 known ones (header_length grows by their count).
    std::vector<uint8_t> unknown_header_fields;
    // Written in this order after the backing format and the feature table.
    std::vector<Zcow2FixtureExtension> extensions;
    bool feature_table = true;
    // One L2 table for guest cluster 0 whose entry points at the L1 table.
    bool l2_points_at_l1 = false;
    // A LUKS-encrypted image (crypt method 2) whose header the crypto layer
    // makes with the creation options luks_options ("key-secret=ID,
    // iter-time=10,..."; the secret object must exist), named by the crypto
    // header extension.
    bool luks = false;
    std::string luks_options;
};

inline constexpr uint64_t ZCOW2_FIXTURE_REFTABLE_CLUSTER = 1;
inline constexpr uint64_t ZCOW2_FIXTURE_REFBLOCK_CLUSTER = 2;
inline constexpr uint64_t ZCOW2_FIXTURE_L1_CLUSTER = 3;

// "" or the error's text.
std::string zcow2_fixture_write(const std::string &path, const Zcow2Fixture &f);
// Overwrites bytes of a file; false on failure.
bool zcow2_fixture_patch(const std::string &path, uint64_t offset, const void *data, size_t len);
bool zcow2_fixture_patch_be32(const std::string &path, uint64_t offset, uint32_t value);
bool zcow2_fixture_patch_be64(const std::string &path, uint64_t offset, uint64_t value);
// The whole file.
std::vector<uint8_t> zcow2_fixture_read(const std::string &path);
