// The write side of the virtual FAT disk ("fat:rw:DIR").  Guest sectors go
// to a temporary zcow overlay; after every write the file system the guest
// now sees is walked, and when it is whole its differences from the host
// tree (renames, new directories, rewritten and new files, deletions) are
// carried out on the host directory.  The in-memory FAT, directory table and
// mappings are then rebuilt from what the guest wrote and the overlay is
// emptied.  Every host call is relative to the root's directory descriptor,
// and every name the guest gives is checked before it becomes a host path.
#include "util/osdep.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "block/block-int.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/log.h"
#include "util/option.h"
#include "zobject/zdict.h"
#include "vvfat-int.h"

namespace vvfat {

namespace {

// Limit on directory path, slash and name taken together. The test uses >=, so the largest sum
// that passes is 259; in the root, whose path is ".", that leaves 257 bytes for a name.
constexpr size_t MAX_PATH_LEN = 260;

// Options the overlay takes whatever its parent says: it is always written
// and never flushed (it dies with the node).
void overlay_options(int *child_flags, ZDict *child_options, int parent_flags,
                     ZDict *parent_options)
{
    (void)parent_options;
    zdict_set_default_str(child_options, BDRV_OPT_READ_ONLY, "off");
    zdict_set_default_str(child_options, BDRV_OPT_CACHE_NO_FLUSH, "on");
    *child_flags = (parent_flags | BDRV_O_RDWR | BDRV_O_NO_FLUSH) &
                   ~(BDRV_O_SNAPSHOT | BDRV_O_NO_BACKING | BDRV_O_COPY_ON_READ | BDRV_O_NO_IO);
}

// A copy of child_file with its option inheritance replaced. vvfat_child_perm recognises the
// overlay by the address of this object, so the overlay must be opened with this very role and not
// with another copy.
const BlockChildRole child_vvfat_overlay = [] {
    BlockChildRole role = child_file;
    role.inherit_options = overlay_options;
    return role;
}();

// The write target's state: the disk whose commit its writes run.
struct WriteTargetState {
    // Null once either side is torn down: write_target_close and disable_write_target both cut the
    // link, and a write that arrives afterwards fails with -EIO.
    BlockNode *disk;
};

// Covers two cases that directory() must tell apart: a first byte of 0 ends the directory, while
// 0xE5 marks a single deleted entry with more possibly following.
bool entry_is_free(const DirEntry &e)
{
    return e.name[0] == 0 || e.name[0] == 0xE5;
}

bool entry_is_long_name(const DirEntry &e)
{
    return e.attributes == ATTR_LONG_NAME;
}

bool entry_is_dot(const DirEntry &e)
{
    return e.name[0] == '.';
}

// The attribute value of a long-name entry includes the volume bit 0x08, so long names have to be
// excluded before the bit is tested.
bool entry_is_volume(const DirEntry &e)
{
    return !entry_is_long_name(e) && (e.attributes & 0x08);
}

// An item whose clusters are not consecutive has several mappings. The first holds a negative
// first_mapping_index and the others hold the index of that first one, so any run leads to the
// item's primary mapping in one step.
int primary_of(const std::vector<Mapping> &mapping, int index)
{
    int first = mapping[size_t(index)].first_mapping_index;
    return first < 0 ? index : first;
}

// A guest name may become one host path component only.
bool name_is_safe(const std::string &name)
{
    // The name is appended to a path that goes to openat, renameat and unlinkat. A ".." or an
    // embedded slash would make it reach outside the directory the guest placed it in, so such
    // names make the whole check fail.
    if (name.empty() || name == "." || name == "..") {
        return false;
    }
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') {
            return false;
        }
    }
    return true;
}

// Collects a name from long-name entries, last part first.
struct LongName {
    // UTF-16 units of the name, 13 for each part, sized when the part flagged 0x40 arrives. That
    // part comes first on disk but holds the end of the name.
    std::vector<gunichar2> chars;
    // Number of the part read last, or -1 when no name is being collected. Parts must count down
    // by one from the flagged one.
    int sequence = -1;
    // Checksum of the short name this long name belongs to. The parts must agree on it, and
    // directory() compares it with the short entry that follows.
    uint8_t checksum = 0;
    // Units really used in chars. It starts as the full capacity and shrinks when the flagged part
    // contains a terminator.
    size_t length = 0;
    std::string utf8;
    bool complete = false;

    // Called after each entry that ends or interrupts a long name, so that parts left over from
    // one entry cannot attach themselves to a later one.
    void reset()
    {
        sequence = -1;
        complete = false;
        utf8.clear();
    }

    // 0, or a negative code for an entry out of order.
    int add(const DirEntry &e)
    {
        const auto *b = reinterpret_cast<const uint8_t *>(&e);
        int seq = b[0] & 0x3F;
        if (b[0] & 0x40) {
            if (seq == 0) {
                return -1;
            }
            sequence = seq;
            checksum = b[13];
            chars.assign(size_t(seq) * 13, 0);
            length = size_t(seq) * 13;
            complete = false;
        } else {
            if (sequence < 0 || seq != sequence - 1) {
                return -1;
            }
            if (b[13] != checksum) {
                return -2;
            }
            sequence = seq;
        }
        // The type byte and the cluster field are zero in a valid long-name part, so anything else
        // there is taken as damage.
        if (b[12] || b[26] || b[27]) {
            return -3;
        }
        static constexpr uint8_t pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        size_t at = size_t(seq - 1) * 13;
        // Units are stored low byte first. For a 15-character name, part 2 arrives first: chars
        // gets room for 26 units, at is 13, and the terminator is met at i = 2, so length becomes
        // 15. Part 1 then fills units 0 to 12.
        for (unsigned i = 0; i < 13; i++) {
            gunichar2 c = gunichar2(b[pos[i]] | b[pos[i] + 1] << 8);
            if (c == 0) {
                if (b[0] & 0x40) {
                    length = at + i;
                }
                break;
            }
            chars[at + i] = c;
        }
        if (seq == 1) {
            // Part 1 comes last, so the name can be converted now. Conversion fails on malformed
            // UTF-16 such as a lone surrogate, and the entry is then refused rather than given a
            // damaged host name.
            gchar *u = g_utf16_to_utf8(chars.data(), glong(length), nullptr, nullptr, nullptr);
            if (!u) {
                return -4;
            }
            utf8 = u;
            g_free(u);
            complete = true;
        }
        return 0;
    }
};

// The host name of a short entry: 0, or a negative code.
int short_name(const DirEntry &e, std::string *out)
{
    // Strips the space padding, refuses characters that short_name_char would change, and lowers
    // the case. The 11 bytes "README  TXT" become "readme.txt", and an entry with a blank
    // extension gets no dot.
    auto part = [](const uint8_t *p, int n, std::string *dst) {
        while (n > 0 && p[n - 1] == ' ') {
            n--;
        }
        for (int i = 0; i < n; i++) {
            uint8_t c = p[i];
            if (i == 0 && dst->empty() && c == 0x05) {
                c = 0xE5;
            }
            if (short_name_char(c) != c || c >= 0x80) {
                return false;
            }
            dst->push_back(char(g_ascii_tolower(char(c))));
        }
        return true;
    };
    std::string base, ext;
    if (!part(e.name, 8, &base)) {
        return -1;
    }
    if (!part(e.name + 8, 3, &ext)) {
        return -2;
    }
    *out = ext.empty() ? base : base + "." + ext;
    return 0;
}

// What one check found: the new tables and the host changes that lead to
// them.  Nothing on the host or in the state changes until it is carried
// out.
struct Plan {
    // Operations run in the order they were added. The walk records a directory's own operation
    // before it descends, so a parent exists under its new name before anything is created in it
    // or moved into it.
    struct HostOp {
        bool mkdir;
        int old_index; // rename: the old primary mapping
        std::string path;
    };
    struct WriteOut {
        std::string path;
        // The file's clusters in chain order, so the byte at position off is found in clusters[off
        // / CLUSTER_SIZE].
        std::vector<uint32_t> clusters;
        uint32_t size;
        // First byte to rewrite, a multiple of CLUSTER_SIZE. What lies before it is already right
        // in the host file.
        uint64_t from;
    };
    struct Deletion {
        int old_index;
        bool is_dir;
        bool slot_taken; // its entry's slot now holds another entry
    };
    std::vector<DirEntry> directory;
    std::vector<Mapping> mapping;
    std::vector<HostOp> ops;
    std::vector<WriteOut> writeouts;
    std::vector<std::string> empty_files;
    std::vector<Deletion> deletions;
    // Paths the guest's tree now shows. The deletion pass skips them, because a path given up by
    // an old item may already belong to a new one.
    std::unordered_set<std::string> live;
    // Runs parallel to the old s->mapping: true once a guest entry has been matched with that old
    // item. Primary mappings that stay false become deletions.
    std::vector<bool> claimed;

    bool has_actions() const
    {
        return !ops.empty() || !writeouts.empty() || !empty_files.empty() || !deletions.empty();
    }
};

// Walks the guest's file system once and fills the plan, leaving the host alone. It does replace
// s->modified_fat, sets marks in s->used_clusters and may copy clusters into the overlay; all
// three are still there when the check fails.
struct Checker {
    BlockNode *bs;
    VvfatState *s;
    Plan &p;
    const char *why = nullptr;

    // Clusters are counted from the start of the root directory, so cluster 0 is the root's first
    // cluster. An offset computed from cluster 2, as is usual for FAT data areas, would be wrong
    // here.
    uint64_t cluster_sector(uint32_t c) const
    {
        return s->offset_to_root_dir + uint64_t(c) * SECTORS_PER_CLUSTER;
    }

    bool fail(const char *reason)
    {
        why = reason;
        return false;
    }

    // Whether the overlay holds any sector of the cluster; an error counts
    // as held.
    bool held(uint32_t c)
    {
        // The overlay may hold just part of a cluster, so the range is asked for piece by piece
        // until it is covered or an allocated piece turns up. Counting errors as held costs at
        // most a needless rewrite, whereas the opposite could lose guest data.
        int64_t off = int64_t(cluster_sector(c)) * BDRV_SECTOR_SIZE;
        int64_t end = off + CLUSTER_SIZE;
        while (off < end) {
            int64_t n = 0;
            int ret = bdrv_is_allocated(s->overlay->bs, off, end - off, &n);
            if (ret != 0 || n <= 0) {
                return true;
            }
            off += n;
        }
        return false;
    }

    // The cluster chain from FIRST in the modified FAT, each cluster marked
    // with KIND; false when it is broken or meets a used cluster.
    bool chain(uint32_t first, uint8_t kind, std::vector<uint32_t> *out)
    {
        uint32_t c = first;
        // The top eight FAT values end a chain: with a maximum of 0xFFFF that is 0xFFF8 and above.
        // The values 0xFFF0 to 0xFFF7 are reserved or mark bad clusters, and 0 and 1 are no links,
        // so these break the chain.
        uint32_t eoc = s->max_fat_value - 7;
        for (;;) {
            if (c < 2 || c >= s->cluster_count) {
                return fail("cluster out of range");
            }
            // Two files sharing a cluster are caught here, and so is a loop: the second visit
            // finds the mark set by the first, which guarantees that the walk ends. Root clusters
            // are marked beforehand, so a chain leading into the root fails too.
            if (s->used_clusters[c] & (USED_DIR | USED_FILE)) {
                fprintf(stderr, "cluster %u used more than once\n", c);
                return fail("cluster used more than once");
            }
            s->used_clusters[c] |= kind;
            out->push_back(c);
            uint32_t next = fat_get(s, s->modified_fat, c);
            if (next >= eoc) {
                return true;
            }
            if (next < 2 || next > s->max_fat_value - 16) {
                return fail("broken cluster chain");
            }
            c = next;
        }
    }

    // The old primary mapping of kind DIR (or file) that starts at C and is
    // not yet claimed, else -1.
    int claim(uint32_t c, bool dir)
    {
        // An old item is recognised by its first cluster and not by its name, which is how a
        // rename is told from a deletion plus a new file. Index 0 is the root, which cannot be
        // claimed, and a negative index means no mapping.
        int m = find_mapping(s, c);
        if (m <= 0) {
            return -1;
        }
        const Mapping &om = s->mapping[size_t(m)];
        if (om.begin != c || om.first_mapping_index >= 0 || p.claimed[size_t(m)] ||
            bool(om.mode & MODE_DIRECTORY) != dir) {
            return -1;
        }
        // Marked at once so that a second entry cannot match the same old item, and so that
        // deletions() leaves it out.
        p.claimed[size_t(m)] = true;
        return m;
    }

    // Adds the mappings of one item, one per run of consecutive clusters.
    void add_mappings(const std::vector<uint32_t> &clusters, const Mapping &first)
    {
        // Clusters 5, 6, 9 give two mappings: 5 up to but not including 7 at offset 0, then 9 up
        // to 10 at offset 2 * CLUSTER_SIZE with first_mapping_index set to the first one. These
        // indices refer to the unsorted table; install_plan translates them.
        int primary = int(p.mapping.size());
        for (size_t k = 0; k < clusters.size();) {
            size_t run = 1;
            while (k + run < clusters.size() && clusters[k + run] == clusters[k] + run) {
                run++;
            }
            Mapping m = first;
            m.begin = clusters[k];
            m.end = clusters[k] + uint32_t(run);
            m.first_mapping_index = k == 0 ? -1 : primary;
            if (m.mode & MODE_DIRECTORY) {
                m.first_dir_index = first.first_dir_index + uint32_t(k) * ENTRIES_PER_CLUSTER;
            } else {
                m.offset = uint32_t(k) * CLUSTER_SIZE;
            }
            p.mapping.push_back(std::move(m));
            k += run;
        }
    }

    bool file(const DirEntry &e, uint32_t dir_index, const std::string &path)
    {
        // An empty file owns no cluster and so gets no mapping. It is scheduled only when the host
        // lacks an empty regular file at that path; otherwise an unchanged empty file would
        // trigger a commit after every write.
        if (e.begin == 0) {
            if (e.size != 0) {
                return fail("file without clusters");
            }
            struct stat st;
            if (fstatat(s->root_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0 ||
                !S_ISREG(st.st_mode) || st.st_size != 0) {
                p.empty_files.push_back(path);
            }
            return true;
        }
        std::vector<uint32_t> clusters;
        if (!chain(e.begin, USED_FILE, &clusters)) {
            return false;
        }
        // The size rounded up to whole clusters must equal the chain length. While the guest has
        // updated the FAT but not yet the entry, or the reverse, the two disagree and the commit
        // waits for a later write.
        if (clusters.size() != (uint64_t(e.size) + CLUSTER_SIZE - 1) / CLUSTER_SIZE) {
            return fail("file size and cluster chain differ");
        }
        int om = claim(e.begin, false);
        // UINT64_MAX means that nothing needs writing. The steps below only lower it, so the file
        // is finally rewritten from the earliest position that differs.
        uint64_t from = UINT64_MAX;
        if (om < 0) {
            from = 0;
        } else {
            if (s->mapping[size_t(om)].path != path) {
                p.ops.push_back({false, om, path});
            }
            // With 8192-byte clusters, growing from 10000 to 30000 bytes starts at 8192, the
            // cluster in which the old end lay. Shrinking from 20000 to 8192 also gives 8192,
            // which equals the new size, so write_file copies nothing and just truncates.
            uint32_t old_size = s->mapping[size_t(om)].file_size;
            if (old_size != e.size) {
                from = uint64_t(std::min(old_size, e.size)) / CLUSTER_SIZE * CLUSTER_SIZE;
            }
        }
        for (size_t k = 0; k < clusters.size(); k++) {
            uint32_t c = clusters[k];
            uint64_t pos = uint64_t(k) * CLUSTER_SIZE;
            if (held(c)) {
                from = std::min(from, pos);
                continue;
            }
            int m = find_mapping(s, c);
            // A cluster counts as unchanged when it belongs to the claimed file and still stands
            // at the same position in it. If a run begins at cluster 10 with offset 0, cluster 12
            // must be the third of the chain; a reordered chain fails this and is copied.
            bool own = om >= 0 && m > 0 && primary_of(s->mapping, m) == om &&
                       !(s->mapping[size_t(m)].mode & MODE_DIRECTORY) &&
                       s->mapping[size_t(m)].offset +
                               uint64_t(c - s->mapping[size_t(m)].begin) * CLUSTER_SIZE ==
                           pos;
            if (own) {
                continue;
            }
            // Bytes this file now shows from elsewhere (another file's old
            // cluster, or a cluster that was free) are kept in the overlay
            // so that rewriting their old owner cannot change them.
            std::vector<uint8_t> buf(CLUSTER_SIZE);
            // The copy holds the bytes the guest already reads at this place, so its view does not
            // change. If this check fails later on, the next one finds the cluster held and still
            // schedules it for writing.
            if (read_sectors(bs, cluster_sector(c), SECTORS_PER_CLUSTER, buf.data()) < 0 ||
                bdrv_pwrite(s->overlay, int64_t(cluster_sector(c)) * BDRV_SECTOR_SIZE, buf.data(),
                            CLUSTER_SIZE) < 0) {
                return fail("could not copy a cluster");
            }
            from = std::min(from, pos);
        }
        // A read-only host file is rewritten neither in place nor by a new
        // file of the same name.
        if (from != UINT64_MAX) {
            struct stat st;
            bool exists = fstatat(s->root_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            // For a known file the flag kept in its mapping decides. For a new one the host is
            // asked, and a file there with none of the three write bits counts as read-only. A
            // pure rename leaves from at UINT64_MAX and is not stopped here.
            if ((om >= 0 && s->mapping[size_t(om)].read_only) ||
                (om < 0 && exists && !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)))) {
                return fail("a read-only host file would change");
            }
        }
        Mapping first;
        first.dir_index = dir_index;
        first.path = path;
        first.mode = MODE_NORMAL;
        first.file_size = e.size;
        first.read_only = om >= 0 && s->mapping[size_t(om)].read_only;
        add_mappings(clusters, first);
        if (from != UINT64_MAX) {
            p.writeouts.push_back({path, std::move(clusters), e.size, from});
        }
        return true;
    }

    // Reads the directory's clusters into the new table and walks its
    // entries; MAPPING_INDEX is its new mapping.
    bool directory(const std::vector<uint32_t> &clusters, const std::string &dirpath,
                   int mapping_index)
    {
        // The directory's clusters are appended as one block, and subdirectories are walked after
        // this loop. Entry n of a directory thus stays at first_dir_index + n of its mapping run,
        // even if its clusters are scattered on the disk.
        bool root = mapping_index == 0;
        size_t first = p.directory.size();
        p.directory.resize(first + clusters.size() * ENTRIES_PER_CLUSTER);
        for (size_t k = 0; k < clusters.size(); k++) {
            if (read_sectors(bs, cluster_sector(clusters[k]), SECTORS_PER_CLUSTER,
                             reinterpret_cast<uint8_t *>(&p.directory[first + k * 256])) < 0) {
                fprintf(stderr, "Error fetching direntries\n");
                return fail("could not read a directory");
            }
        }
        // The root is walked first, so its label sits at index 0 of the new table. It must match
        // the disk's own label byte for byte, which means a relabelled disk is not committed.
        if (root && memcmp(&p.directory[0], &s->label_entry, sizeof(DirEntry))) {
            return fail("the volume label changed");
        }
        struct Sub {
            std::vector<uint32_t> clusters;
            std::string path;
            size_t mapping_begin, mapping_end;
        };
        std::vector<Sub> subs;
        std::unordered_set<std::string> names;
        LongName lfn;
        size_t count = clusters.size() * ENTRIES_PER_CLUSTER;
        for (size_t i = 0; i < count; i++) {
            // Copied: the table grows below.
            DirEntry e = p.directory[first + i];
            if (e.name[0] == 0) {
                break;
            }
            // A deleted entry between the parts of a long name and its short entry makes those
            // parts orphans, so they are dropped.
            if (entry_is_free(e)) {
                lfn.reset();
                continue;
            }
            if (entry_is_long_name(e)) {
                int ret = lfn.add(e);
                if (ret < 0) {
                    fprintf(stderr, "Error in long name\n");
                    return fail("bad long name");
                }
                continue;
            }
            if (entry_is_volume(e)) {
                if (!(root && i == 0)) {
                    return fail("a volume label inside the tree");
                }
                lfn.reset();
                continue;
            }
            if (entry_is_dot(e)) {
                lfn.reset();
                continue;
            }
            std::string name;
            // A tool that knows only short names can replace the short entry and leave the long
            // parts behind. The checksum then differs, and the short name is used instead of a
            // stale long one.
            if (lfn.complete && lfn.checksum == short_name_checksum(e)) {
                name = lfn.utf8;
            } else {
                int ret = short_name(e, &name);
                if (ret < 0) {
                    fprintf(stderr, "Error in short name (%d)\n", -ret);
                    return fail("bad short name");
                }
            }
            lfn.reset();
            if (!name_is_safe(name)) {
                return fail("a name that is no single path component");
            }
            // Two entries of one name would map to a single host file, and the later would
            // overwrite the earlier, so the tree is treated as not whole.
            if (!names.insert(name).second) {
                return fail("a name repeated in one directory");
            }
            if (dirpath.size() + 1 + name.size() >= MAX_PATH_LEN) {
                fprintf(stderr, "Name too long: %s/%s\n", dirpath.c_str(), name.c_str());
                return fail("name too long");
            }
            // Items in the root get the bare name without "./". Paths are compared as whole
            // strings with those of the old mappings, so a second spelling of the same place would
            // look like a rename.
            std::string path = root ? name : dirpath + "/" + name;
            p.live.insert(path);
            uint32_t index = uint32_t(first + i);
            if (e.attributes & ATTR_DIRECTORY) {
                if (e.begin == 0) {
                    return fail("directory without clusters");
                }
                Sub sub;
                if (!chain(e.begin, USED_DIR, &sub.clusters)) {
                    return false;
                }
                // No matching old directory means a new one to create; a match under another path
                // means a rename. When first cluster and path both match, the host needs nothing
                // for the directory itself.
                int om = claim(e.begin, true);
                if (om < 0) {
                    p.ops.push_back({true, -1, path});
                } else if (s->mapping[size_t(om)].path != path) {
                    p.ops.push_back({false, om, path});
                }
                Mapping m;
                m.dir_index = index;
                m.path = path;
                m.mode = MODE_DIRECTORY;
                m.parent_mapping_index = mapping_index;
                m.read_only = om >= 0 && s->mapping[size_t(om)].read_only;
                // Relative until the table index is known, once the parent
                // is walked.
                m.first_dir_index = 0;
                sub.path = path;
                sub.mapping_begin = p.mapping.size();
                add_mappings(sub.clusters, m);
                sub.mapping_end = p.mapping.size();
                subs.push_back(std::move(sub));
            } else if (!file(e, index, path)) {
                return false;
            }
        }
        // The table now ends where this subdirectory's entries will go, so its runs, numbered from
        // 0 until now, are shifted by that amount. This must happen right before the recursive
        // call, which appends at exactly this position.
        for (Sub &sub : subs) {
            uint32_t at = uint32_t(p.directory.size());
            for (size_t i = sub.mapping_begin; i < sub.mapping_end; i++) {
                p.mapping[i].first_dir_index += at;
            }
            if (!directory(sub.clusters, sub.path, int(sub.mapping_begin))) {
                return false;
            }
        }
        return true;
    }

    // The deletions of old items no entry claims, each with what its old
    // entry slot now holds.
    void deletions()
    {
        // Starts after the root at index 0 and considers primary mappings only, so an item in
        // several runs is listed once. It has to follow the walk, which fills claimed and the
        // directory marks it depends on.
        for (size_t m = 1; m < s->mapping.size(); m++) {
            const Mapping &om = s->mapping[m];
            if (om.first_mapping_index >= 0 || p.claimed[m]) {
                continue;
            }
            bool taken = false;
            // The old slot's cluster: the directory run that held the entry.
            for (const Mapping &d : s->mapping) {
                if (!(d.mode & MODE_DIRECTORY)) {
                    continue;
                }
                uint64_t n = uint64_t(d.end - d.begin) * ENTRIES_PER_CLUSTER;
                if (om.dir_index < d.first_dir_index || om.dir_index >= d.first_dir_index + n) {
                    continue;
                }
                // With 256 entries per cluster, take entry 300 in a run that begins at cluster 5
                // with first_dir_index 256. The relative index is 44, which gives cluster 5, its
                // sector 2 and byte 384 within that sector.
                uint32_t c = d.begin + (om.dir_index - d.first_dir_index) / ENTRIES_PER_CLUSTER;
                // Only a cluster that is still a directory's holds entries.
                if (c < s->last_cluster_of_root_directory || (s->used_clusters[c] & USED_DIR)) {
                    DirEntry slot;
                    uint64_t sector = cluster_sector(c) +
                                      (om.dir_index - d.first_dir_index) % ENTRIES_PER_CLUSTER / 16;
                    uint8_t buf[512];
                    if (read_sectors(bs, sector, 1, buf) == 0) {
                        memcpy(&slot, buf + (om.dir_index - d.first_dir_index) % 16 * 32, 32);
                        taken = !entry_is_free(slot);
                    }
                }
                break;
            }
            p.deletions.push_back({int(m), bool(om.mode & MODE_DIRECTORY), taken});
        }
    }

    // True when the guest's file system is whole; the plan is then filled.
    bool run()
    {
        std::vector<uint8_t> fat(size_t(s->sectors_per_fat) * 512);
        if (read_sectors(bs, s->offset_to_fat, s->sectors_per_fat, fat.data()) < 0) {
            fprintf(stderr, "Could not copy fat\n");
            return fail("could not read the FAT");
        }
        s->modified_fat = std::move(fat);
        // The marks of the previous check go, but WRITTEN stays: it gathers over several guest
        // writes until a commit clears it.
        for (uint8_t &u : s->used_clusters) {
            u &= uint8_t(~(USED_DIR | USED_FILE));
        }
        p.claimed.assign(s->mapping.size(), false);
        std::vector<uint32_t> root;
        // The root is a fixed area with no chain to follow, so its clusters are listed and marked
        // by hand.
        for (uint32_t c = 0; c < s->last_cluster_of_root_directory; c++) {
            root.push_back(c);
            s->used_clusters[c] |= USED_DIR;
        }
        // Goes in first and begins at cluster 0, so it holds index 0 before and after sorting.
        // claim(), clear_target() and deletions() all rely on index 0 being the root.
        Mapping rm;
        rm.path = ".";
        rm.mode = MODE_DIRECTORY;
        rm.begin = 0;
        rm.end = s->last_cluster_of_root_directory;
        p.mapping.push_back(rm);
        if (!directory(root, ".", 0)) {
            return false;
        }
        // A cluster that is allocated or written but reached from no entry means the guest is in
        // the middle of an update, for instance with file data on disk before the entry that names
        // it. Committing now would empty the overlay and lose that data.
        for (uint32_t c = s->last_cluster_of_root_directory; c < s->cluster_count; c++) {
            uint8_t u = s->used_clusters[c];
            if (!(u & (USED_DIR | USED_FILE)) &&
                (fat_get(s, s->modified_fat, c) != 0 || (u & WRITTEN))) {
                return fail("a cluster in use by nothing");
            }
        }
        deletions();
        return true;
    }
};

// Makes room for an item at PATH: a deleted old item or an empty file that
// stands there goes; anything else refuses the change.
bool clear_target(VvfatState *s, const Plan &p, const std::string &path)
{
    struct stat st;
    // A path that does not exist is the simple case. Any other error refuses the change, since
    // nothing is then known about what stands there.
    if (fstatat(s->root_fd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0) {
        return errno == ENOENT;
    }
    bool deleted = false;
    for (size_t m = 1; m < s->mapping.size(); m++) {
        if (s->mapping[m].first_mapping_index < 0 && s->mapping[m].path == path) {
            // The item standing here is still part of the guest's tree and has not been moved
            // away, so removing it would destroy live data.
            if (p.claimed[m]) {
                return false;
            }
            deleted = true;
        }
    }
    if (S_ISDIR(st.st_mode)) {
        return deleted && unlinkat(s->root_fd, path.c_str(), AT_REMOVEDIR) == 0;
    }
    // Empty files have no mapping, so one that stands in the way cannot be recognised as deleted.
    // It is let go because it holds no content.
    if (!deleted && !(S_ISREG(st.st_mode) && st.st_size == 0)) {
        return false;
    }
    return unlinkat(s->root_fd, path.c_str(), 0) == 0;
}

// After a rename the old items below it live under the new name.
void move_paths(VvfatState *s, const std::string &from, const std::string &to)
{
    // The slash test keeps a rename of "a" to "b" from touching "ab": "a/x" becomes "b/x" while
    // "ab" stays. Later operations and deletions look up their paths in these mappings and would
    // otherwise use names that are gone.
    for (Mapping &m : s->mapping) {
        if (m.path == from) {
            m.path = to;
        } else if (m.path.size() > from.size() && m.path.compare(0, from.size(), from) == 0 &&
                   m.path[from.size()] == '/') {
            m.path = to + m.path.substr(from.size());
        }
    }
}

// Copies the file from w.from on, as the guest sees it, then sets its length. O_NOFOLLOW makes the
// open fail if a symbolic link stands at the name, so a write cannot be led to the link's target.
int write_file(BlockNode *bs, const Plan::WriteOut &w)
{
    VvfatState *s = state_of(bs);
    int fd = openat(s->root_fd, w.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        int err = errno;
        fprintf(stderr, "Could not open %s... (%s, %d)\n", w.path.c_str(), strerror(err), err);
        return -err;
    }
    std::vector<uint8_t> buf(CLUSTER_SIZE);
    int ret = 0;
    for (uint64_t off = w.from; off < w.size; off += CLUSTER_SIZE) {
        uint32_t c = w.clusters[off / CLUSTER_SIZE];
        uint64_t sector = s->offset_to_root_dir + uint64_t(c) * SECTORS_PER_CLUSTER;
        // The last cluster is cut to the file's size. For 10000 bytes and 8192-byte clusters the
        // second round has n = 1808, which needs 4 sectors, and just the 1808 bytes go to the
        // host.
        size_t n = size_t(std::min<uint64_t>(CLUSTER_SIZE, w.size - off));
        if (read_sectors(bs, sector, (n + 511) / 512, buf.data()) < 0) {
            ret = -1;
            break;
        }
        size_t done = 0;
        while (done < n) {
            ssize_t r = pwrite(fd, buf.data() + done, n - done, off_t(off + done));
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                ret = -2;
                break;
            }
            done += size_t(r);
        }
        if (ret < 0) {
            break;
        }
    }
    // The loop does not shorten anything, so a file that became smaller gets its new end here.
    if (ret == 0 && ftruncate(fd, off_t(w.size)) < 0) {
        fprintf(stderr, "ftruncate(): %s\n", strerror(errno));
        ret = -4;
    }
    close(fd);
    return ret;
}

// Carries the plan out on the host; 0, or a negative step code.
int apply_to_host(BlockNode *bs, Plan &p)
{
    // Renames and new directories come first because the write-outs use new paths, whose parents
    // must already exist. Deletions come last, when the paths taken over by new items are settled.
    VvfatState *s = state_of(bs);
    for (const Plan::HostOp &op : p.ops) {
        // An item below a renamed directory may have moved with it.
        if (!op.mkdir && s->mapping[size_t(op.old_index)].path == op.path) {
            continue;
        }
        if (!clear_target(s, p, op.path)) {
            fprintf(stderr, "Error handling renames (%d)\n", -2);
            return -2;
        }
        if (op.mkdir) {
            if (mkdirat(s->root_fd, op.path.c_str(), 0777) < 0) {
                fprintf(stderr, "Error handling renames (%d)\n", -5);
                return -5;
            }
            continue;
        }
        std::string from = s->mapping[size_t(op.old_index)].path;
        if (renameat(s->root_fd, from.c_str(), s->root_fd, op.path.c_str()) < 0) {
            fprintf(stderr, "Error handling renames (%d)\n", -2);
            return -2;
        }
        move_paths(s, from, op.path);
    }
    for (const Plan::WriteOut &w : p.writeouts) {
        if (write_file(bs, w) < 0) {
            fprintf(stderr, "Error handling commits (%d)\n", -3);
            return -3;
        }
    }
    for (const std::string &path : p.empty_files) {
        int fd = openat(s->root_fd, path.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            fprintf(stderr, "Error handling commits (%d)\n", -7);
            return -7;
        }
        close(fd);
    }
    // Directories that are not empty yet wait for a later round.
    std::vector<Plan::Deletion> left = p.deletions;
    // For directories "a" and "a/b", removing "a" first fails as not empty and is deferred, while
    // "a/b" goes; the next round then removes "a". A round that removes nothing ends the loop, and
    // a directory that still has contents stays without being an error.
    for (bool progress = true; progress && !left.empty();) {
        progress = false;
        std::vector<Plan::Deletion> deferred;
        for (const Plan::Deletion &d : left) {
            const std::string &path = s->mapping[size_t(d.old_index)].path;
            // Whatever the guest shows under this name stays.
            if (p.live.count(path)) {
                continue;
            }
            if (!d.is_dir && !d.slot_taken) {
                continue;
            }
            int ret = unlinkat(s->root_fd, path.c_str(), d.is_dir ? AT_REMOVEDIR : 0);
            if (ret < 0 && d.is_dir && (errno == ENOTEMPTY || errno == EEXIST)) {
                deferred.push_back(d);
                continue;
            }
            if (ret < 0 && errno != ENOENT) {
                fprintf(stderr, "Error deleting\n");
                return -4;
            }
            progress = true;
        }
        left = std::move(deferred);
    }
    return 0;
}

// Old indices would point at the wrong mappings after sorting. With first clusters 0, 9, 5 the
// order is 0, 2, 1, so where maps index 1 to 2 and index 2 to 1. No two mappings begin at the same
// cluster, because chain() refuses shared ones.
void install_plan(VvfatState *s, Plan &p)
{
    // Sorted by first cluster; stored indices follow their mappings.
    std::vector<size_t> order(p.mapping.size());
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return p.mapping[a].begin < p.mapping[b].begin; });
    std::vector<int> where(order.size());
    for (size_t i = 0; i < order.size(); i++) {
        where[order[i]] = int(i);
    }
    std::vector<Mapping> sorted;
    sorted.reserve(order.size());
    for (size_t i : order) {
        Mapping m = std::move(p.mapping[i]);
        if (m.first_mapping_index >= 0) {
            m.first_mapping_index = where[size_t(m.first_mapping_index)];
        }
        if (m.parent_mapping_index >= 0) {
            m.parent_mapping_index = where[size_t(m.parent_mapping_index)];
        }
        sorted.push_back(std::move(m));
    }
    close_current_file(s);
    s->mapping = std::move(sorted);
    s->directory = std::move(p.directory);
    s->fat = s->modified_fat;
}

// Commits the guest's file system when it is whole: 0 when committed, 1
// when nothing needed doing, -1 when it is not whole, else a failed step.
int try_commit(BlockNode *bs)
{
    // The caller must hold s->lock, as both callers do: the check and the rebuild use the shared
    // tables and marks in several steps.
    VvfatState *s = state_of(bs);
    if (s->commit_failed) {
        return -EACCES;
    }
    close_current_file(s);
    Plan p;
    Checker check{bs, s, p};
    if (!check.run()) {
        return -1;
    }
    // The old tables and the overlay both stay, so what the guest wrote remains visible through
    // the overlay.
    if (!p.has_actions()) {
        return 1;
    }
    int ret = apply_to_host(bs, p);
    close_current_file(s);
    if (ret < 0) {
        // The host tree may be half changed: stop here rather than guess.
        s->commit_failed = true;
        error_report("vvfat: commit to the host directory failed; further writes are refused");
        return ret;
    }
    // The new tables go in before the overlay is emptied, because afterwards they alone describe
    // what the overlay used to show.
    install_plan(s, p);
    if (s->overlay->bs->drv && s->overlay->bs->drv->make_empty) {
        ret = s->overlay->bs->drv->make_empty(s->overlay->bs);
        if (ret < 0) {
            s->commit_failed = true;
            return ret;
        }
    }
    // With the overlay emptied no cluster counts as written any more. A WRITTEN mark left on a
    // cluster the guest later frees would make the following checks fail.
    std::fill(s->used_clusters.begin(), s->used_clusters.end(), 0);
    return 0;
}

// The data is ignored, since the guest's bytes are already in the overlay; a write to this node
// just triggers a commit. A result of 1, nothing to do, is reported as success.
int write_target_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov,
                            int flags)
{
    (void)offset;
    (void)bytes;
    (void)qiov;
    (void)flags;
    auto *wt = static_cast<WriteTargetState *>(bs->opaque);
    if (!wt->disk) {
        return -EIO;
    }
    VvfatState *s = state_of(wt->disk);
    zyva_co_mutex_lock(&s->lock);
    int ret = try_commit(wt->disk);
    zyva_co_mutex_unlock(&s->lock);
    return ret > 0 ? 0 : ret;
}

// Clears the pointers on both sides, so that neither the disk nor this node keeps one to a node
// that is gone.
void write_target_close(BlockNode *bs)
{
    auto *wt = static_cast<WriteTargetState *>(bs->opaque);
    if (wt->disk) {
        VvfatState *s = state_of(wt->disk);
        s->write_target = nullptr;
        wt->disk = nullptr;
    }
}

BlockDriver vvfat_write_target = {
    .format_name = "vvfat_write_target",
    .instance_size = sizeof(WriteTargetState),
    .close = write_target_close,
    .co_pwritev = write_target_co_pwritev,
};

} // namespace

// Sets up the overlay first and the write target second. The overlay's name is stored in the state
// early, and disable_write_target removes the file whenever that name is set.
int enable_write_target(BlockNode *bs, Error **errp)
{
    VvfatState *s = state_of(bs);
    s->used_clusters.assign(s->cluster_count, 0);
    int ret = get_tmp_filename(&s->overlay_name);
    if (ret < 0) {
        error_set_errno(errp, -ret, "can't create temporary file");
        s->overlay_name.clear();
        return ret;
    }
    BlockDriver *zcow = bdrv_find_format("zcow");
    if (!zcow) {
        error_set_generic(errp, "Failed to locate zcow driver");
        return -ENOENT;
    }
    ZyvaOpts *opts = zyva_opts_create(zcow->create_opts, nullptr, false, &error_abort);
    zyva_opt_set_number(opts, "size", uint64_t(bs->total_sectors) * BDRV_SECTOR_SIZE, &error_abort);
    zyva_opt_set(opts, "backing_file", "fat:", &error_abort);
    ret = bdrv_create(zcow, s->overlay_name.c_str(), opts, errp);
    zyva_opts_del(opts);
    if (ret < 0) {
        return ret;
    }
    ZDict *options = zdict_new();
    zdict_put_str(options, "write-target.driver", "zcow");
    s->overlay = bdrv_open_child(s->overlay_name.c_str(), options, "write-target", bs,
                                 &child_vvfat_overlay, false, errp);
    zobject_unref(options);
    if (!s->overlay) {
        return -EINVAL;
    }
    BlockNode *target = bdrv_new_open_driver(&vvfat_write_target, nullptr, BDRV_O_RDWR, errp);
    if (!target) {
        return -EINVAL;
    }
    // Both links are set before the node is attached. If attaching fails and the unref below
    // closes the node, write_target_close finds the disk and clears s->write_target.
    static_cast<WriteTargetState *>(target->opaque)->disk = bs;
    s->write_target = target;
    Error *local_err = nullptr;
    bdrv_set_backing_hd(bs, target, &local_err);
    // Drops the reference from opening the node; from here on the backing link keeps it alive.
    bdrv_unref(target);
    if (local_err) {
        error_propagate(errp, local_err);
        return -EINVAL;
    }
    return 0;
}

// Each part is skipped when it was not set up, so this also suits a half-finished
// enable_write_target. The overlay is released before its file is unlinked.
void disable_write_target(BlockNode *bs)
{
    VvfatState *s = state_of(bs);
    if (s->write_target) {
        static_cast<WriteTargetState *>(s->write_target->opaque)->disk = nullptr;
        s->write_target = nullptr;
    }
    if (s->overlay) {
        bdrv_unref_child(bs, s->overlay);
        s->overlay = nullptr;
    }
    if (!s->overlay_name.empty()) {
        unlink(s->overlay_name.c_str());
        s->overlay_name.clear();
    }
}

int vvfat_co_pwritev(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    (void)flags;
    VvfatState *s = state_of(bs);
    // g_try_malloc returns null for a size of 0, which would look like a lack of memory, hence the
    // minimum of 1. The flat copy serves the entry checks below; the overlay gets the original
    // vector.
    uint8_t *buf = static_cast<uint8_t *>(g_try_malloc(bytes ? bytes : 1));
    if (!buf) {
        return -ENOMEM;
    }
    zyva_iovec_to_buf(qiov, 0, buf, bytes);
    int ret = 0;
    zyva_co_mutex_lock(&s->lock);
    uint64_t first = offset / BDRV_SECTOR_SIZE;
    uint64_t nb = bytes / BDRV_SECTOR_SIZE;
    // First and last cluster touched. With 16 sectors per cluster and the root at sector 100, a
    // write of 17 sectors at 116 gives c0 = 1 and c1 = 2. Division rounds toward zero, so sector
    // 97 would also yield cluster 0; the two tests below turn such cases into -1.
    int64_t c0 = (int64_t(first) - int64_t(s->offset_to_root_dir)) / int64_t(SECTORS_PER_CLUSTER);
    int64_t c1 =
        (int64_t(first + nb) - 1 - int64_t(s->offset_to_root_dir)) / int64_t(SECTORS_PER_CLUSTER);
    // Sectors before the root directory belong to no cluster.
    if (int64_t(first) < int64_t(s->offset_to_root_dir)) {
        c0 = -1;
    }
    if (int64_t(first + nb) - 1 < int64_t(s->offset_to_root_dir)) {
        c1 = -1;
    }
    if (!s->overlay) {
        ret = -EACCES;
        goto out;
    }
    if (s->commit_failed) {
        ret = -EACCES;
        goto out;
    }
    close_current_file(s);
    // Judged by the first sector, so a write that begins in the boot sectors and runs on into the
    // FAT is refused as a whole.
    if (first < s->offset_to_fat) {
        if (zyva_log_mask_has(LOG_GUEST_ERROR)) {
            zyva_log("vvfat: write to the boot sectors refused\n");
        }
        ret = -1;
        goto out;
    }
    // Every touched cluster is checked, not only the first of a mapping.
    for (int64_t c = std::max<int64_t>(c0, 0); c <= c1 && c < int64_t(s->cluster_count); c++) {
        int m = find_mapping(s, uint32_t(c));
        if (m < 0) {
            continue;
        }
        const Mapping &mp = s->mapping[size_t(m)];
        if (mp.read_only) {
            fprintf(stderr, "Tried to write to write-protected file %s\n", mp.path.c_str());
            ret = -1;
            goto out;
        }
        if (!(mp.mode & MODE_DIRECTORY)) {
            continue;
        }
        uint64_t cs = s->offset_to_root_dir + uint64_t(c) * SECTORS_PER_CLUSTER;
        // The part of the write that lies in this cluster. Both ends are needed because a write
        // may start or stop in the middle of one.
        uint64_t lo = std::max(cs, first), hi = std::min(cs + SECTORS_PER_CLUSTER, first + nb);
        for (uint64_t sec = lo; sec < hi; sec++) {
            const auto *entries = reinterpret_cast<const DirEntry *>(buf + (sec - first) * 512);
            size_t base = mp.first_dir_index + size_t(c - mp.begin) * ENTRIES_PER_CLUSTER +
                          size_t(sec - cs) * 16;
            for (size_t k = 0; k < 16; k++) {
                const DirEntry &e = entries[k];
                // Long-name entries have the read-only bit 0x01 among their attributes and would
                // be mistaken for protected files. Other entries with that bit must equal the
                // known entry in the same slot, so a guest may write a sector back unchanged but
                // not alter a protected entry.
                if (entry_is_long_name(e) || !(e.attributes & 0x01)) {
                    continue;
                }
                if (base + k >= s->directory.size() ||
                    memcmp(&e, &s->directory[base + k], sizeof(DirEntry))) {
                    warn_report("tried to write to write-protected file");
                    ret = -1;
                    goto out;
                }
            }
        }
    }
    // Reached after all the checks have passed, so a refused write leaves no part of itself in the
    // overlay.
    ret = bdrv_co_pwritev(s->overlay, int64_t(offset), unsigned(bytes), qiov, BlockRequestFlags(0));
    if (ret < 0) {
        fprintf(stderr, "Error writing to zcow backend\n");
        goto out;
    }
    for (int64_t c = std::max<int64_t>(c0, 0); c <= c1 && c < int64_t(s->cluster_count); c++) {
        // Must precede try_commit, whose check uses the mark to find written clusters that no
        // entry owns yet.
        s->used_clusters[size_t(c)] |= WRITTEN;
    }
    // The result is dropped on purpose: the guest's write has succeeded, and a file system that is
    // not whole yet is normal between writes. A failure on the host sets commit_failed, which
    // refuses the next write.
    try_commit(bs);
    ret = 0;
out:
    zyva_co_mutex_unlock(&s->lock);
    g_free(buf);
    return ret;
}

void vvfat_child_perm(BlockNode *bs, BlockChild *c, const BlockChildRole *role,
                      BlockReopenQueue *reopen_queue, uint64_t perm, uint64_t shared,
                      uint64_t *nperm, uint64_t *nshared)
{
    (void)bs;
    (void)c;
    (void)reopen_queue;
    (void)perm;
    (void)shared;
    // The overlay is read and written by this node, so other users are allowed no more than writes
    // that leave its content unchanged. Other children, such as the write target set as backing
    // node, need no permission at all.
    if (role == &child_vvfat_overlay) {
        *nperm = BLK_PERM_CONSISTENT_READ | BLK_PERM_WRITE;
        *nshared = BLK_PERM_WRITE_UNCHANGED;
    } else {
        *nperm = 0;
        *nshared = BLK_PERM_ALL;
    }
}

} // namespace vvfat
