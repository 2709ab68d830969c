// The records of the virtual FAT disk, shared by its read side
// (vvfat.cc) and its write side (vvfat-write.cc).
#pragma once

#include "util/osdep.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "block/block-int.h"
#include "util/coroutine-lock.h"

namespace vvfat {

constexpr unsigned SECTORS_PER_CLUSTER = 16;
constexpr unsigned CLUSTER_SIZE = SECTORS_PER_CLUSTER * 512;
constexpr unsigned ENTRIES_PER_CLUSTER = CLUSTER_SIZE / 32;
constexpr unsigned ROOT_ENTRIES = 512;
constexpr unsigned FIRST_SECTORS = 64;
constexpr int64_t MAX_FILE_SIZE = 0x7FFFFFFF;

constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_ARCHIVE = 0x20;
constexpr uint8_t ATTR_VOLUME = 0x28;
constexpr uint8_t ATTR_LONG_NAME = 0x0F;

constexpr int MODE_UNDEFINED = 0;
constexpr int MODE_NORMAL = 1;
constexpr int MODE_DIRECTORY = 4;
constexpr int MODE_DELETED = 8;

struct __attribute__((packed)) DirEntry {
    uint8_t name[11];
    uint8_t attributes;
    uint8_t reserved[2];
    uint16_t ctime;
    uint16_t cdate;
    uint16_t adate;
    uint16_t begin_hi;
    uint16_t mtime;
    uint16_t mdate;
    uint16_t begin;
    uint32_t size;
};
static_assert(sizeof(DirEntry) == 32);

struct Mapping {
    uint32_t begin = 0;
    uint32_t end = 0;
    uint32_t dir_index = 0;
    int first_mapping_index = -1;
    uint32_t offset = 0;           // files: host offset of the first cluster
    int parent_mapping_index = -1; // directories
    uint32_t first_dir_index = 0;  // directories
    uint32_t file_size = 0;
    std::string path; // relative to the root descriptor; "." for the root
    int mode = MODE_UNDEFINED;
    bool read_only = false;
};

struct VvfatState {
    CoMutex lock;
    uint8_t first_sectors[FIRST_SECTORS * 512];
    int fat_type;
    std::vector<uint8_t> fat;
    std::vector<DirEntry> directory;
    std::vector<Mapping> mapping;
    uint8_t volume_label[11];
    uint32_t offset_to_bootsector;
    uint32_t sectors_per_fat;
    uint32_t last_cluster_of_root_directory;
    uint32_t root_entries;
    uint32_t sector_count;
    uint32_t cluster_count;
    uint32_t max_fat_value;
    uint32_t offset_to_fat;
    uint32_t offset_to_root_dir;
    int cylinders, heads, sectors_per_track;
    int root_fd;
    int current_fd;
    int current_mapping;    // -1 = none
    const uint8_t *cluster; // current cluster's bytes
    std::vector<uint8_t> cluster_buffer;
    int64_t current_cluster; // -1 = none
    // The short names of the directory being read, and per name before its
    // tail the lowest tail not yet known to be taken.
    std::unordered_set<std::string> dir_names;
    std::unordered_map<std::string, unsigned> next_tail;

    // Write support ("rw"): guest sectors wait in the overlay until the
    // file system they make up is consistent, then go to the host tree.
    std::string overlay_name;
    BlockChild *overlay;
    BlockNode *write_target;
    std::vector<uint8_t> modified_fat;
    // Per cluster: USED_DIR and USED_FILE from the last check, WRITTEN
    // since the last commit.
    std::vector<uint8_t> used_clusters;
    DirEntry label_entry;
    Error *migration_blocker;
    // A commit step failed: the host tree may be half changed, so no
    // further commit is tried and writes are refused.
    bool commit_failed;
};

constexpr uint8_t USED_DIR = 1;
constexpr uint8_t USED_FILE = 2;
constexpr uint8_t WRITTEN = 4;

inline VvfatState *state_of(BlockNode *bs)
{
    return static_cast<VvfatState *>(bs->opaque);
}

// Read side (vvfat.cc).
uint32_t fat_get(const VvfatState *s, const std::vector<uint8_t> &fat, uint32_t cluster);
uint8_t short_name_char(gunichar c);
uint8_t short_name_checksum(const DirEntry &e);
int find_mapping(const VvfatState *s, uint32_t cluster);
void close_current_file(VvfatState *s);
// Sectors as the guest sees them (the overlay's first); the lock is held.
int read_sectors(BlockNode *bs, uint64_t sector, uint64_t count, uint8_t *buf);

// Write side (vvfat-write.cc).
int enable_write_target(BlockNode *bs, Error **errp);
int vvfat_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags);
void vvfat_child_perm(BlockNode *bs, BlockChild *c, const BlockChildRole *role,
                      BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                      uint64_t *nperm, uint64_t *nshared);
void disable_write_target(BlockNode *bs);

} // namespace vvfat
