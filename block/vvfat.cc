// The "vvfat" protocol ("fat:" names): a host directory shown as a FAT12 or
// FAT16 hard disk or floppy.  At open the tree is walked once and the
// partition table, boot sector, FAT and every directory cluster are built
// in memory; file clusters are read from the host files when asked for.
// Every host path is relative to one directory descriptor of the root.
#include "util/osdep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "block/block-int.h"
#include "block/image-format.h"
#include "vvfat-int.h"
#include "util/coroutine-lock.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/module.h"
#include "util/option.h"
#include "zobject/zdict.h"

namespace vvfat {

// vvfat_parse_filename stores its results under these names and vvfat_open reads them back by the
// same names, so a renamed option must change in all three places. "label" has no form in a "fat:"
// name and can only be given as an option. The empty last entry ends the list.
ZyvaOptsList runtime_opts = {
    .name = "vvfat",
    .implied_opt_name = nullptr,
    .merge_lists = false,
    .head = {},
    .desc =
        {
            {.name = "dir",
             .type = ZYVA_OPT_STRING,
             .help = "Host directory to map to the vvfat device"},
            {.name = "fat-type", .type = ZYVA_OPT_NUMBER, .help = "FAT type (12, 16 or 32)"},
            {.name = "floppy",
             .type = ZYVA_OPT_BOOL,
             .help = "Create a floppy rather than a hard disk image"},
            {.name = "label",
             .type = ZYVA_OPT_STRING,
             .help = "Use a volume label other than ZYVA VVFAT"},
            {.name = "rw", .type = ZYVA_OPT_BOOL, .help = "Make the image writable"},
            {},
        },
};

// Writes byte by byte, so the result doesn't depend on host byte order or alignment. The boot
// sector needs this, since it has 16-bit fields at odd offsets such as 11, 17 and 19.
void put_le16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// The low half goes first: 0x12345678 is stored as 78 56 34 12.
void put_le32(uint8_t *p, uint32_t v)
{
    put_le16(p, uint16_t(v));
    put_le16(p + 2, uint16_t(v >> 16));
}

// FAT entries outside the served FAT are ignored: the caller sized it.
void fat_set(VvfatState *s, uint32_t cluster, uint32_t value)
{
    // Two 12-bit entries share three bytes, so entry n starts at byte n * 3 / 2 and each write
    // must keep the neighbour's four bits. Cluster 2 starts at byte 3 and owns all of it plus the
    // low half of byte 4; cluster 3 starts at byte 4 and owns its high half plus all of byte 5.
    if (s->fat_type == 12) {
        size_t off = size_t(cluster) * 3 / 2;
        if (off + 1 >= s->fat.size()) {
            return;
        }
        uint8_t *p = &s->fat[off];
        // Odd entry: setting cluster 3 to 0x123 puts 3 in the high half of byte 4 and 0x12 in byte
        // 5.
        if (cluster & 1) {
            p[0] = uint8_t((p[0] & 0x0F) | ((value & 0x0F) << 4));
            p[1] = uint8_t(value >> 4);
        } else {
            p[0] = uint8_t(value);
            p[1] = uint8_t((p[1] & 0xF0) | ((value >> 8) & 0x0F));
        }
        return;
    }
    size_t size = s->fat_type == 32 ? 4 : 2;
    size_t off = size_t(cluster) * size;
    if (off + size > s->fat.size()) {
        return;
    }
    if (size == 4) {
        put_le32(&s->fat[off], value);
    } else {
        put_le16(&s->fat[off], uint16_t(value));
    }
}

// Entries past the table read as 0 (free).
uint32_t fat_get(const VvfatState *s, const std::vector<uint8_t> &fat, uint32_t cluster)
{
    // The table is a parameter, so a copy other than s->fat can be decoded, while the entry width
    // still comes from the state. There is no 32-bit case because vvfat_open refuses that type.
    if (s->fat_type == 12) {
        size_t off = size_t(cluster) * 3 / 2;
        if (off + 1 >= fat.size()) {
            return 0;
        }
        // The inverse of fat_set: an odd entry is the upper twelve bits of the two bytes, an even
        // one the lower twelve.
        uint32_t v = fat[off] | uint32_t(fat[off + 1]) << 8;
        return cluster & 1 ? v >> 4 : v & 0xFFF;
    }
    size_t off = size_t(cluster) * 2;
    if (off + 2 > fat.size()) {
        return 0;
    }
    return fat[off] | uint32_t(fat[off + 1]) << 8;
}

// A CHS triple of a disk sector; true when its cylinder overflowed.
bool sector_to_chs(const VvfatState *s, uint8_t *chs, uint32_t sector)
{
    // With 63 sectors per track and 16 heads, sector 63 gives head_track 1 and sec 0, hence
    // cylinder 0, head 1, and the bytes 01 01 00.
    uint32_t head_track = sector / uint32_t(s->sectors_per_track);
    uint32_t sec = sector % uint32_t(s->sectors_per_track);
    uint32_t cyl = head_track / uint32_t(s->heads);
    uint32_t head = head_track % uint32_t(s->heads);
    // A cylinder outside the geometry can't be expressed, so all three bytes become 0xFF and the
    // caller learns that the sector must be addressed by its LBA number.
    if (cyl >= uint32_t(s->cylinders)) {
        chs[0] = chs[1] = chs[2] = 0xFF;
        return true;
    }
    chs[0] = uint8_t(head);
    // CHS sectors count from 1 and take the low six bits; the top two bits of this byte are bits 8
    // and 9 of the cylinder.
    chs[1] = uint8_t((sec + 1) | ((cyl >> 8) << 6));
    chs[2] = uint8_t(cyl);
    return false;
}

// Fills in the one partition entry, which spans from the boot sector to the end of the disk. It
// must run after init_directories, which clears first_sectors. A floppy must not get it, because
// its boot sector lies in sector 0, where these bytes would overwrite it.
void init_mbr(VvfatState *s, uint32_t disk_sectors)
{
    uint8_t *m = s->first_sectors;
    put_le32(m + 440, 0xBE1AFDFA);
    uint8_t *p = m + 446;
    p[0] = 0x80;
    bool lba = sector_to_chs(s, p + 1, s->offset_to_bootsector);
    // The bitwise |= evaluates its right side even when lba is already true, so the end triple
    // gets written in either case.
    lba |= sector_to_chs(s, p + 5, disk_sectors - 1);
    put_le32(p + 8, s->offset_to_bootsector);
    put_le32(p + 12, disk_sectors - s->offset_to_bootsector);
    // The partition type follows the FAT width and whether a CHS triple overflowed. With 1024
    // cylinders, 16 heads and 63 sectors, the last sector 1032191 lies in cylinder 1023 and still
    // fits, so a FAT16 disk gets 0x06.
    p[4] = s->fat_type == 12 ? 0x01 : s->fat_type == 16 ? (lba ? 0x0E : 0x06) : (lba ? 0x0C : 0x0B);
    m[510] = 0x55;
    m[511] = 0xAA;
}

// Packs hours, minutes and two-second units into 5, 6 and 5 bits: 13:45:30 gives 15 + 45 * 32 + 13
// * 2048 = 28079, or 0x6DAF. An odd second is rounded down.
uint16_t fat_time(const struct tm &t)
{
    return uint16_t(t.tm_sec / 2 + t.tm_min * 32 + t.tm_hour * 2048);
}

// Packs years since 1980, month and day into 7, 4 and 5 bits. tm_mon counts from 0 and tm_year
// from 1900, hence the corrections: 5 March 2024 gives 5 + 3 * 32 + 44 * 512 = 22629, or 0x5865.
uint16_t fat_date(const struct tm &t)
{
    return uint16_t(t.tm_mday + (t.tm_mon + 1) * 32 + (t.tm_year + 1900 - 1980) * 512);
}

// Rotates the sum right by one bit before adding each byte of the padded name. A guest uses the
// result to tie long-name entries to their short entry, so it must be taken from the final name,
// after make_short_name has added any "~n" tail.
uint8_t short_name_checksum(const DirEntry &e)
{
    uint8_t sum = 0;
    for (uint8_t c : e.name) {
        sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + c);
    }
    return sum;
}

// Appends the long-name entries of NAME; returns their count (0: none).
unsigned append_long_name(VvfatState *s, const std::string &name)
{
    // Invalid UTF-8 isn't an error for the tree: the file then gets a short name only.
    glong len = 0;
    gunichar2 *u = g_utf8_to_utf16(name.c_str(), -1, nullptr, &len, nullptr);
    if (!u) {
        fprintf(stderr, "vvfat: invalid UTF-8 name: %s\n", name.c_str());
        return 0;
    }
    // Each entry holds 13 UTF-16 units, or 26 bytes, and the division rounds up: 13 units need one
    // entry, 14 need two.
    unsigned count = unsigned((2 * len + 25) / 26);
    // A sequence number has six bits; host names never come near it.
    if (count == 0 || count > 0x3F) {
        g_free(u);
        return 0;
    }
    size_t start = s->directory.size();
    for (unsigned i = 0; i < count; i++) {
        DirEntry e = {};
        // The pieces are stored last first: the first entry on disk has the highest sequence
        // number plus the 0x40 mark, and number 1 stands right before the short entry.
        e.name[0] = uint8_t((count - i) | (i == 0 ? 0x40 : 0));
        e.attributes = ATTR_LONG_NAME;
        s->directory.push_back(e);
    }
    // Spreads the units over the slots left free by the sequence number, attribute, checksum and
    // cluster fields. For a name of 20 units, units 0 to 12 go to the second entry and 13 to 19 to
    // the first, followed by one 0 and then 0xFFFF as padding. A name that fills its entries
    // exactly gets no 0. All entries were appended before this loop, so the pointers into the
    // vector stay valid.
    for (unsigned i = 0; i < count * 13; i++) {
        static constexpr uint8_t pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        auto *e = reinterpret_cast<uint8_t *>(&s->directory[start + count - 1 - i / 13]);
        uint16_t c = i < unsigned(len) ? u[i] : i == unsigned(len) ? 0 : 0xFFFF;
        put_le16(e + pos[i % 13], c);
    }
    g_free(u);
    return count;
}

// The upper-cased character when it may stand in a short name, else 0.
uint8_t short_name_char(gunichar c)
{
    c = g_unichar_toupper(c);
    // strchr also matches the terminating zero and cuts its argument to a char, so both extra
    // tests are needed: without c < 0x80, U+0124 would be taken for '$' (0x24).
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
        (c && strchr("$%'-_@~`!(){}^#&", int(c)) && c < 0x80)) {
        return uint8_t(c);
    }
    return 0;
}

// Builds the short entry of NAME with an 8.3 name unique in its directory.
void make_short_name(VvfatState *s, DirEntry *e, const std::string &name)
{
    // Characters up to the first dot make the base and those after the last dot the extension;
    // anything dropped sets lossy, which forces a numbered tail. "archive.tar.gz" becomes ARCHIV~1
    // with extension GZ, and ".bashrc" becomes BASHRC~1. E points into s->directory, so nothing
    // may be appended there during the call.
    memset(e->name, ' ', 11);
    std::vector<gunichar> chars;
    // A name that isn't valid UTF-8 is taken byte by byte, so that it still gets an entry. Bytes
    // from 0x80 up then yield no usable character and mark the name lossy.
    if (g_utf8_validate(name.c_str(), -1, nullptr)) {
        for (const char *p = name.c_str(); *p; p = g_utf8_next_char(p)) {
            chars.push_back(g_utf8_get_char(p));
        }
    } else {
        for (unsigned char c : name) {
            chars.push_back(c);
        }
    }
    bool lossy = false;
    size_t base = 0, ext = 0;
    ssize_t first_dot = -1, last_dot = -1;
    bool seen = false;
    for (size_t i = 0; i < chars.size(); i++) {
        if (chars[i] != '.') {
            seen |= short_name_char(chars[i]) != 0;
            continue;
        }
        if (!seen) {
            // A leading dot is no extension dot.
            lossy = true;
            continue;
        }
        lossy |= last_dot >= 0;
        last_dot = ssize_t(i);
        if (first_dot < 0) {
            first_dot = ssize_t(i);
        }
    }
    size_t base_end = first_dot < 0 ? chars.size() : size_t(first_dot);
    for (size_t i = 0; i < base_end; i++) {
        // The only dots found here are those before the first usable character, which were already
        // counted as a loss.
        if (chars[i] == '.') {
            continue;
        }
        uint8_t c = short_name_char(chars[i]);
        if (!c || base >= 8) {
            lossy = true;
        } else {
            e->name[base++] = c;
        }
    }
    if (last_dot >= 0) {
        // Characters between the first and the last dot are lost.
        for (size_t i = size_t(last_dot) + 1; i < chars.size(); i++) {
            uint8_t c = short_name_char(chars[i]);
            if (!c || ext >= 3) {
                lossy = true;
            } else {
                e->name[8 + ext++] = c;
            }
        }
    }
    if (e->name[0] == 0xE5) {
        e->name[0] = 0x05;
    }
    // Names are only added while a directory is read: a tail once taken
    // stays taken, so the search for the same stem resumes where it ended.
    std::string stem(reinterpret_cast<const char *>(e->name), 11);
    stem += char('0' + base);
    // The reference stays valid because nothing else is inserted into the map before it is used
    // again. It spares a directory full of similar names from testing ~1, ~2 and so on anew for
    // each file.
    unsigned &start = s->next_tail[stem];
    // Number 0 means the plain name, tried first only when nothing was lost. If the host has both
    // "foo.txt" and "FOO.TXT", the one read second finds FOO.TXT taken and becomes FOO~1.TXT.
    for (unsigned n = std::max(start, lossy ? 1U : 0U); n < 999999; n++) {
        if (n > 0) {
            char tail[9];
            int tl = snprintf(tail, sizeof(tail), "~%u", n);
            // The tail follows the base directly if there is room and otherwise overwrites its
            // end: a base of 7 with "~1" puts the tail at 6, and "~10" at 5.
            memcpy(e->name + std::min<size_t>(base, size_t(8 - tl)), tail, size_t(tl));
        }
        std::string key(reinterpret_cast<const char *>(e->name), 11);
        if (!s->dir_names.count(key)) {
            start = n;
            break;
        }
    }
    s->dir_names.emplace(reinterpret_cast<const char *>(e->name), 11);
}

// Called after each entry as well as at the end of a directory, so a huge host tree is stopped
// early instead of first filling memory.
bool fits(VvfatState *s, Error **errp)
{
    // Every directory cluster holds 256 entries and every mapping one
    // cluster at least: both are bounded by the disk before they grow.
    if (s->directory.size() > uint64_t(s->cluster_count) * ENTRIES_PER_CLUSTER ||
        s->mapping.size() > s->cluster_count) {
        error_set_generic(errp, "Directory does not fit in FAT%d (capacity %.2f MB)", s->fat_type,
                          double(s->sector_count) / 2000.0);
        return false;
    }
    return true;
}

// Appends the entries of one host directory to s->directory and queues a mapping for each
// subdirectory and each file that isn't empty. It doesn't recurse: the loop in init_directories
// reaches the new mappings later. The mapping's begin must already be set, since the "." entry
// needs it.
bool read_directory(VvfatState *s, int mapping_index, Error **errp)
{
    Mapping *m = &s->mapping[size_t(mapping_index)];
    // Copied because the push_back into s->mapping below may move the vector and leave m dangling.
    const std::string dirpath = m->path;
    const uint32_t begin = m->begin;
    const bool root = mapping_index == 0;
    int fd = openat(s->root_fd, dirpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        // fdopendir takes over the descriptor only when it succeeds; after a failure it still has
        // to be closed here.
        if (fd >= 0) {
            close(fd);
        }
        m->end = m->begin;
        error_set_generic(errp, "Could not read directory %s", dirpath.c_str());
        return false;
    }
    // The root starts at index 0, so that its first entry is the volume label which
    // init_directories put there.
    uint32_t first = root ? 0 : uint32_t(s->directory.size());
    m->first_dir_index = first;
    // Short names need to be unique within one directory only, so both tables start afresh.
    s->dir_names.clear();
    s->next_tail.clear();
    if (root) {
        // Reserves the label's eleven bytes, so no file in the root gets the same short name.
        s->dir_names.emplace(reinterpret_cast<const char *>(s->directory[0].name), 11);
    }
    uint32_t parent_begin = 0;
    if (!root) {
        // For a directory right below the root this is 0, which is the value FAT expects in ".."
        // there.
        parent_begin = s->mapping[size_t(m->parent_mapping_index)].begin;
        // "." and ".." must be the first two entries, whatever order readdir returns. They are
        // made here with their clusters, and the loop adds the timestamps when it meets them.
        for (const char *dot : {".", ".."}) {
            DirEntry e = {};
            memset(e.name, ' ', 11);
            memcpy(e.name, dot, strlen(dot));
            s->dir_names.emplace(reinterpret_cast<const char *>(e.name), 11);
            e.attributes = ATTR_DIRECTORY;
            e.begin = uint16_t(dot[1] ? parent_begin : begin);
            s->directory.push_back(e);
        }
    }
    bool ok = true;
    while (struct dirent *de = readdir(dir)) {
        std::string name = de->d_name;
        bool dotname = name == "." || name == "..";
        if (root && s->directory.size() >= s->root_entries - 1) {
            error_set_generic(errp, "Too many entries in root directory");
            ok = false;
            break;
        }
        if (dotname) {
            if (root) {
                continue;
            }
        }
        std::string path = root ? name : dirpath + "/" + name;
        struct stat st;
        // Flags of 0 follow symbolic links, so the target's type and size are shown. A dangling
        // link, or a file that vanished after readdir, is left out without an error.
        if (fstatat(s->root_fd, path.c_str(), &st, 0) < 0) {
            continue;
        }
        bool is_dir = S_ISDIR(st.st_mode);
        DirEntry *e;
        size_t index;
        if (dotname) {
            index = first + (name == ".." ? 1 : 0);
            e = &s->directory[index];
        } else {
            // The long-name entries must stand directly before their short entry. The checksum
            // depends on the finished short name, so it is patched into them afterwards;
            // reserved[1] is their checksum byte.
            size_t lfn_start = s->directory.size();
            unsigned lfn = append_long_name(s, name);
            DirEntry se = {};
            index = s->directory.size();
            s->directory.push_back(se);
            e = &s->directory[index];
            make_short_name(s, e, name);
            uint8_t sum = short_name_checksum(*e);
            for (unsigned i = 0; i < lfn; i++) {
                s->directory[lfn_start + i].reserved[1] = sum;
            }
        }
        e->attributes = is_dir ? ATTR_DIRECTORY : ATTR_ARCHIVE;
        e->reserved[0] = e->reserved[1] = 0;
        struct tm t;
        localtime_r(&st.st_ctime, &t);
        e->ctime = fat_time(t);
        e->cdate = fat_date(t);
        localtime_r(&st.st_atime, &t);
        e->adate = fat_date(t);
        localtime_r(&st.st_mtime, &t);
        e->mtime = fat_time(t);
        e->mdate = fat_date(t);
        e->begin_hi = 0;
        if (dotname) {
            e->begin = uint16_t(name == ".." ? parent_begin : begin);
        } else {
            // The cluster isn't known yet. It is filled in when the entry's mapping is placed; an
            // empty file gets no mapping and keeps 0, the FAT sign for no data.
            e->begin = 0;
        }
        if (!is_dir && st.st_size > MAX_FILE_SIZE) {
            error_set_generic(errp, "File %s is larger than 2GB", path.c_str());
            ok = false;
            break;
        }
        e->size = is_dir ? 0 : uint32_t(st.st_size);
        if (!dotname && (is_dir || st.st_size > 0)) {
            Mapping nm;
            nm.dir_index = uint32_t(index);
            nm.path = path;
            nm.file_size = e->size;
            nm.mode = is_dir ? MODE_DIRECTORY : MODE_UNDEFINED;
            // Only directories record their parent, which is read back when their ".." entry is
            // made.
            nm.parent_mapping_index = is_dir ? mapping_index : -1;
            nm.read_only = !(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH));
            s->mapping.push_back(std::move(nm));
        }
        if (!fits(s, errp)) {
            ok = false;
            break;
        }
    }
    // Also closes fd, which belongs to the stream.
    closedir(dir);
    if (!ok) {
        return false;
    }
    size_t n = s->directory.size() - first;
    // Rounds up to whole clusters: 300 entries become 512, or two clusters. The added entries are
    // zero, and a zero first name byte tells a guest that the directory ends there.
    n = (n + ENTRIES_PER_CLUSTER - 1) / ENTRIES_PER_CLUSTER * ENTRIES_PER_CLUSTER;
    if (root && s->fat_type != 32) {
        // The FAT12/16 root has a fixed size. Its 512 entries of 32 bytes fill exactly two
        // clusters, so root takes numbers 0 and 1 and the first file or subdirectory gets 2, where
        // FAT data numbering starts.
        n = std::max<size_t>(n, s->root_entries);
    }
    s->directory.resize(first + n, DirEntry{});
    // Fetched again, because the vector may have moved since the start.
    m = &s->mapping[size_t(mapping_index)];
    m->end = m->begin + uint32_t(n * 32 / CLUSTER_SIZE);
    if (!root) {
        // Fills in the first cluster in the parent's entry for this directory, which was written
        // before the cluster was known.
        s->directory[m->dir_index].begin = uint16_t(m->begin);
    }
    return fits(s, errp);
}

bool init_directories(VvfatState *s, const std::string &dirname, Error **errp)
{
    memset(s->first_sectors, 0, sizeof(s->first_sectors));
    s->cluster_buffer.assign(CLUSTER_SIZE, 0);
    // One FAT sector describes CLUSTER_SIZE * 8 / fat_type data sectors, and the 1 accounts for
    // that FAT sector itself. For FAT16 with 1032129 sectors, i is 4097 and the FAT gets 252
    // sectors, or 64512 entries, enough for the 64472 clusters counted below.
    uint32_t i = 1 + CLUSTER_SIZE * 8 / uint32_t(s->fat_type);
    s->sectors_per_fat = (s->sector_count + i) / i;
    s->offset_to_fat = s->offset_to_bootsector + 1;
    s->offset_to_root_dir = s->offset_to_fat + 2 * s->sectors_per_fat;

    DirEntry label = {};
    memcpy(label.name, s->volume_label, 11);
    label.attributes = ATTR_VOLUME;
    // The label must be entry 0: read_directory and vvfat_open both take it from there.
    s->directory.push_back(label);

    // One copy is kept in memory; read_sectors serves it for both FATs on the disk.
    s->fat.assign(size_t(s->sectors_per_fat) * 512, 0);
    s->max_fat_value = s->fat_type == 12 ? 0xFFF : s->fat_type == 16 ? 0xFFFF : 0x0FFFFFFF;
    s->root_entries = ENTRIES_PER_CLUSTER * 2;
    s->cluster_count = (s->sector_count - s->offset_to_root_dir) / SECTORS_PER_CLUSTER;

    Mapping root;
    root.path = ".";
    root.mode = MODE_DIRECTORY;
    s->mapping.push_back(root);
    (void)dirname;

    uint32_t next_free = 0;
    // The vector serves as a work queue: reading a directory appends its children, and the loop
    // goes on until no mapping is left. Clusters are handed out in the same order, so the mappings
    // are sorted by begin without gaps or overlaps, which find_mapping relies on.
    for (size_t k = 0; k < s->mapping.size(); k++) {
        Mapping *m = &s->mapping[k];
        m->begin = next_free;
        if (m->mode & MODE_DIRECTORY) {
            if (!read_directory(s, int(k), errp)) {
                return false;
            }
            m = &s->mapping[k];
        } else {
            m->mode = MODE_NORMAL;
            // Rounds up: a file of 10000 bytes takes two clusters of 8192. Empty files are never
            // queued, so each mapping has at least one.
            m->end = m->begin + (m->file_size + CLUSTER_SIZE - 1) / CLUSTER_SIZE;
            s->directory[m->dir_index].begin = uint16_t(m->begin);
        }
        next_free = m->end;
        if (next_free > s->cluster_count) {
            error_set_generic(errp, "Directory does not fit in FAT%d (capacity %.2f MB)",
                              s->fat_type, double(s->sector_count) / 2000.0);
            return false;
        }
        // The root is found by its fixed place and has no chain; its numbers 0 and 1 are the
        // reserved FAT entries set below. Other mappings are contiguous, so clusters 5 to 7 are
        // chained as 5 to 6, 6 to 7 and 7 to the end mark.
        if (k > 0) {
            for (uint32_t c = m->begin; c < m->end; c++) {
                fat_set(s, c, c + 1 == m->end ? s->max_fat_value : c + 1);
            }
        }
    }
    // Swapping with an empty container gives the memory back, which clear() needn't do.
    std::unordered_set<std::string>().swap(s->dir_names);
    std::unordered_map<std::string, unsigned>().swap(s->next_tail);
    s->last_cluster_of_root_directory = s->mapping[0].end;
    fat_set(s, 0, s->max_fat_value);
    fat_set(s, 1, s->max_fat_value);
    bool floppy = s->offset_to_bootsector == 0;
    // The low byte of entry 0 repeats the media byte of the boot sector. This must follow the
    // fat_set of entry 0, which would overwrite it.
    s->fat[0] = floppy ? 0xF0 : 0xF8;

    // On a hard disk this is the first sector of the partition, on a floppy sector 0 of the disk.
    uint8_t *b = s->first_sectors + size_t(s->offset_to_bootsector) * 512;
    b[0] = 0xEB;
    b[1] = 0x3E;
    b[2] = 0x90;
    memcpy(b + 3, "MSWIN4.1", 8);
    put_le16(b + 11, 512);
    b[13] = SECTORS_PER_CLUSTER;
    put_le16(b + 14, 1);
    b[16] = 2;
    put_le16(b + 17, uint16_t(s->root_entries));
    // The 16-bit count is 0 when the size doesn't fit, and the 32-bit field at 32 holds it
    // instead. The FAT12 disk with 64449 sectors uses this field, the FAT16 disk with 1032129 the
    // other.
    put_le16(b + 19, s->sector_count > 0xFFFF ? 0 : uint16_t(s->sector_count));
    b[21] = floppy ? 0xF0 : 0xF8;
    put_le16(b + 22, uint16_t(s->sectors_per_fat));
    put_le16(b + 24, uint16_t(s->sectors_per_track));
    put_le16(b + 26, uint16_t(s->heads));
    put_le32(b + 28, s->offset_to_bootsector);
    put_le32(b + 32, s->sector_count > 0xFFFF ? s->sector_count : 0);
    b[36] = floppy ? 0 : 0x80;
    b[38] = 0x29;
    put_le32(b + 39, 0xFABE1AFD);
    memcpy(b + 43, s->volume_label, 11);
    memcpy(b + 54, s->fat_type == 12 ? "FAT12   " : "FAT16   ", 8);
    b[510] = 0x55;
    b[511] = 0xAA;
    s->current_mapping = -1;
    return true;
}

void vvfat_parse_filename(const char *filename, ZDict *options, Error **errp)
{
    if (!strstart(filename, "fat:", nullptr)) {
        error_set_generic(errp, "File name string must start with 'fat:'");
        return;
    }
    // Flags are found by their colons, and neighbours may share one: "fat:floppy:rw:/srv" has both
    // ":floppy:" and ":rw:". The path is what follows the last colon. Type 0 leaves the choice to
    // vvfat_open.
    int fat_type = strstr(filename, ":32:")   ? 32
                   : strstr(filename, ":16:") ? 16
                   : strstr(filename, ":12:") ? 12
                                              : 0;
    bool floppy = strstr(filename, ":floppy:");
    bool rw = strstr(filename, ":rw:");
    const char *colon = strrchr(filename, ':');
    const char *dir = colon + 1;
    // A drive letter in front of the path: "fat:c:/dir".
    if (colon - filename >= 2 && colon[-2] == ':' && g_ascii_isalpha(colon[-1])) {
        dir = colon - 1;
    }
    zdict_put_str(options, "dir", dir);
    zdict_put_int(options, "fat-type", fat_type);
    zdict_put_bool(options, "floppy", floppy);
    zdict_put_bool(options, "rw", rw);
}

// Closes the descriptors and releases the large buffers, but doesn't end the life of the state
// object: both callers run the destructor and clear the memory afterwards.
void vvfat_free(VvfatState *s)
{
    if (s->current_fd >= 0) {
        close(s->current_fd);
    }
    if (s->root_fd >= 0) {
        close(s->root_fd);
    }
    s->current_fd = s->root_fd = -1;
    std::vector<uint8_t>().swap(s->fat);
    std::vector<DirEntry>().swap(s->directory);
    std::vector<Mapping>().swap(s->mapping);
    std::vector<uint8_t>().swap(s->cluster_buffer);
}

int vvfat_open(BlockNode *bs, ZDict *options, int flags, Error **errp)
{
    (void)flags;
    VvfatState *s = state_of(bs);
    // The state is raw zeroed memory: give the C++ members a life.
    new (s) VvfatState();
    // 0 is a valid descriptor, so both must be -1 before the first jump to fail, or vvfat_free
    // would close descriptor 0.
    s->root_fd = s->current_fd = -1;
    ZyvaOpts *opts = zyva_opts_create(&runtime_opts, nullptr, false, &error_abort);
    int ret = -EINVAL;
    // These are declared up here because C++ forbids a goto that jumps over an initialisation.
    bool floppy, rw = false;
    const char *dirname, *label;
    std::string dirpath;
    if (!zyva_opts_absorb_dict(opts, options, errp)) {
        goto fail;
    }
    dirname = zyva_opt_get(opts, "dir");
    if (!dirname) {
        error_set_generic(errp, "vvfat block driver requires a 'dir' option");
        goto fail;
    }
    label = zyva_opt_get(opts, "label");
    // The label is a field of 11 bytes padded with spaces and has no terminating zero.
    memset(s->volume_label, ' ', 11);
    if (label) {
        if (strlen(label) > 11) {
            error_set_generic(errp, "vvfat label cannot be longer than 11 bytes");
            goto fail;
        }
        memcpy(s->volume_label, label, strlen(label));
    } else {
        memcpy(s->volume_label, "ZYVA VVFAT", 10);
    }
    floppy = zyva_opt_get_bool(opts, "floppy", false);
    s->fat_type = int(zyva_opt_get_number(opts, "fat-type", 0));
    // The default floppy has 80 * 2 * 36 = 5760 sectors, or 2.88 MB. Asking for FAT12 explicitly
    // gives 18 sectors per track instead, which makes 1.44 MB.
    if (floppy) {
        s->cylinders = 80;
        s->heads = 2;
        if (!s->fat_type) {
            s->fat_type = 12;
            s->sectors_per_track = 36;
        } else {
            s->sectors_per_track = s->fat_type == 12 ? 18 : 36;
        }
        s->offset_to_bootsector = 0;
    } else {
        if (!s->fat_type) {
            s->fat_type = 16;
        }
        // The partition starts after one full track of 63 sectors, the first of which holds the
        // partition table.
        s->offset_to_bootsector = 63;
        s->heads = 16;
        s->sectors_per_track = 63;
        // Fewer cylinders keep a FAT12 disk to about 4000 clusters, which 12-bit numbers can
        // address. With 1024 cylinders the FAT16 disk has about 504 MB.
        s->cylinders = s->fat_type == 12 ? 64 : 1024;
    }
    // The FAT32 layout would keep the FAT16 boot sector (no root cluster,
    // no FSInfo) over 32-bit entries, which nothing reads right.
    if (s->fat_type == 32) {
        error_set_generic(errp, "vvfat does not support FAT32; use fat-type 12 or 16");
        goto fail;
    }
    if (s->fat_type != 12 && s->fat_type != 16) {
        error_set_generic(errp, "Valid FAT types are only 12, 16 and 32");
        goto fail;
    }
    s->current_cluster = -1;
    fprintf(stderr, "vvfat %s chs %d,%d,%d\n", dirname, s->cylinders, s->heads,
            s->sectors_per_track);
    s->sector_count =
        uint32_t(s->cylinders * s->heads * s->sectors_per_track) - s->offset_to_bootsector;
    if (zyva_opt_get_bool(opts, "rw", false)) {
        if (bdrv_is_read_only(bs)) {
            error_set_generic(errp, "Unable to set VVFAT to 'rw' when drive is read-only");
            ret = -EPERM;
            goto fail;
        }
        rw = true;
    } else if (!bdrv_is_read_only(bs)) {
        error_report("Opening non-rw vvfat images without an explicit read-only=on option is "
                     "deprecated. Future versions will refuse to open the image instead of "
                     "automatically marking the image read-only.");
        ret = bdrv_set_read_only(bs, true, errp);
        if (ret < 0) {
            goto fail;
        }
    }
    bs->total_sectors = int64_t(s->cylinders) * s->heads * s->sectors_per_track;
    dirpath = dirname;
    // Drops one trailing slash but leaves "/" itself alone.
    if (dirpath.size() > 1 && dirpath.back() == '/') {
        dirpath.pop_back();
    }
    s->root_fd = open(dirpath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s->root_fd < 0) {
        error_set_generic(errp, "Could not read directory %s", dirpath.c_str());
        ret = -EIO;
        goto fail;
    }
    if (!init_directories(s, dirpath, errp)) {
        // ret has to be set again here, since a successful bdrv_set_read_only may have replaced
        // the initial -EINVAL.
        ret = -EIO;
        goto fail;
    }
    // Cuts off the rest that doesn't fill a whole cluster. init_directories needed the uncut value
    // to compute the layout.
    s->sector_count = s->offset_to_root_dir + SECTORS_PER_CLUSTER * s->cluster_count;
    s->label_entry = s->directory[0];
    if (rw) {
        ret = enable_write_target(bs, errp);
        if (ret < 0) {
            goto fail;
        }
        // This is the last step that can fail, so the fail path never has to remove a blocker that
        // was added.
        ret = img_add_migration_blocker(bs, "vvfat (rw)", &s->migration_blocker, errp);
        if (ret < 0) {
            goto fail;
        }
    }
    if (!floppy) {
        init_mbr(s, uint32_t(bs->total_sectors));
    }
    zyva_co_mutex_init(&s->lock);
    zyva_opts_del(opts);
    return 0;

// Reached from any stage of opening, so the clean-up has to cope with a state that is only partly
// set up. At the end the memory is zeroed again, apart from the two descriptors.
fail:
    zyva_opts_del(opts);
    disable_write_target(bs);
    vvfat_free(s);
    s->~VvfatState();
    memset(static_cast<void *>(s), 0, sizeof(*s));
    s->root_fd = s->current_fd = -1;
    return ret;
}

// Besides closing the file this drops the cached cluster, so the next read_cluster loads its data
// anew even for the same number.
void close_current_file(VvfatState *s)
{
    if (s->current_fd >= 0) {
        close(s->current_fd);
        s->current_fd = -1;
    }
    s->current_mapping = -1;
    s->current_cluster = -1;
}

int find_mapping(const VvfatState *s, uint32_t cluster)
{
    // Counts the mappings that begin at or before CLUSTER; the last of them is the only candidate.
    // With ranges 0-2, 2-5 and 5-6, ends excluded, cluster 4 stops at lo = 2 and gives index 1,
    // while cluster 6 stops at 3, fails the end test and gives -1.
    size_t lo = 0, hi = s->mapping.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (s->mapping[mid].begin <= cluster) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo == 0) {
        return -1;
    }
    const Mapping &m = s->mapping[lo - 1];
    return cluster >= m.begin && cluster < m.end ? int(lo - 1) : -1;
}

// Makes CLUSTER current; false when its data cannot be had.
bool read_cluster(VvfatState *s, uint32_t cluster)
{
    if (s->current_cluster == int64_t(cluster)) {
        return true;
    }
    int index = s->current_mapping;
    // Tries the mapping of the last file first, so a sequential read of a file needs no search.
    if (index < 0 || cluster < s->mapping[size_t(index)].begin ||
        cluster >= s->mapping[size_t(index)].end) {
        index = find_mapping(s, cluster);
        if (index < 0) {
            return false;
        }
    }
    const Mapping &m = s->mapping[size_t(index)];
    if (m.mode & MODE_DIRECTORY) {
        size_t first = m.first_dir_index + size_t(ENTRIES_PER_CLUSTER) * (cluster - m.begin);
        if (first + ENTRIES_PER_CLUSTER > s->directory.size()) {
            return false;
        }
        if (s->current_fd >= 0) {
            close(s->current_fd);
            s->current_fd = -1;
        }
        s->current_mapping = -1;
        // Points straight into s->directory without a copy, so whatever resizes that vector must
        // also reset current_cluster, or the cached pointer dangles.
        s->cluster = reinterpret_cast<const uint8_t *>(&s->directory[first]);
        s->current_cluster = cluster;
        return true;
    }
    // Compares paths rather than indexes, so the open descriptor is kept when another mapping
    // refers to the same host file.
    if (s->current_mapping < 0 || s->current_fd < 0 ||
        s->mapping[size_t(s->current_mapping)].path != m.path) {
        if (s->current_fd >= 0) {
            close(s->current_fd);
        }
        s->current_fd = openat(s->root_fd, m.path.c_str(), O_RDONLY | O_CLOEXEC);
        if (s->current_fd < 0) {
            s->current_mapping = -1;
            s->current_cluster = -1;
            return false;
        }
    }
    s->current_mapping = index;
    uint8_t *buf = s->cluster_buffer.data();
    // The distance into the mapping gives the place in the file, because a mapping's clusters are
    // consecutive.
    off_t pos = off_t(m.offset) + off_t(CLUSTER_SIZE) * (cluster - m.begin);
    size_t got = 0;
    while (got < CLUSTER_SIZE) {
        ssize_t n = pread(s->current_fd, buf + got, CLUSTER_SIZE - got, pos + off_t(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The buffer may be partly overwritten by now, so the cluster it held before must not
            // count as cached.
            s->current_cluster = -1;
            return false;
        }
        // End of file: normal in the last cluster, and also what happens when the host file has
        // shrunk since it was scanned.
        if (n == 0) {
            break;
        }
        got += size_t(n);
    }
    // Past the file's end the cluster reads as zeroes.
    memset(buf + got, 0, CLUSTER_SIZE - got);
    s->cluster = buf;
    s->current_cluster = cluster;
    return true;
}

// Each sector comes from the overlay if that has it, and otherwise from the tables in memory or
// the host files. The caller must hold s->lock, as read_cluster changes the shared descriptor and
// buffer.
int read_sectors(BlockNode *bs, uint64_t first, uint64_t nb, uint8_t *buf)
{
    VvfatState *s = state_of(bs);
    // Sectors before this one are known not to be in the overlay.
    uint64_t unallocated_end = first;
    for (uint64_t i = 0; i < nb; i++) {
        uint64_t sector = first + i;
        uint8_t *out = buf + i * BDRV_SECTOR_SIZE;
        if (sector >= uint64_t(bs->total_sectors)) {
            return -EIO;
        }
        if (s->overlay && sector >= unallocated_end) {
            int64_t n = 0;
            int64_t want =
                int64_t(std::min<uint64_t>(nb - i, uint64_t(bs->total_sectors) - sector));
            // One query covers a run of sectors. In a read of 8 sectors from 100 where the first 5
            // aren't in the overlay, unallocated_end becomes 105 and the next query is made there.
            int ret = bdrv_is_allocated(s->overlay->bs, int64_t(sector * BDRV_SECTOR_SIZE),
                                        want * BDRV_SECTOR_SIZE, &n);
            if (ret < 0) {
                return ret;
            }
            n /= BDRV_SECTOR_SIZE;
            if (ret && n > 0) {
                if (bdrv_pread(s->overlay, int64_t(sector * BDRV_SECTOR_SIZE), out,
                               int(n * BDRV_SECTOR_SIZE)) < 0) {
                    return -EIO;
                }
                // The loop adds the remaining one, so the index moves on by n in all.
                i += uint64_t(n) - 1;
                continue;
            }
            // At least one sector is counted, since n may be 0 after the division.
            unallocated_end = sector + uint64_t(std::max<int64_t>(n, 1));
        }
        if (sector < s->offset_to_root_dir) {
            if (sector < s->offset_to_fat) {
                // The sectors between the partition table and the boot sector were zeroed at open
                // and read as such.
                memcpy(out, s->first_sectors + sector * 512, 512);
            } else {
                // The modulo maps both FAT copies to the single table: with 252 sectors per FAT
                // starting at 64, sectors 64 and 316 both give 0.
                uint64_t fs = (sector - s->offset_to_fat) % s->sectors_per_fat;
                memcpy(out, s->fat.data() + fs * 512, 512);
            }
            continue;
        }
        uint64_t cluster = (sector - s->offset_to_root_dir) / SECTORS_PER_CLUSTER;
        // A free cluster has no mapping and reads as zeroes. A host file that can't be opened or
        // read ends the same way, so the guest sees zeroes and no I/O error.
        if (cluster >= s->cluster_count || !read_cluster(s, uint32_t(cluster))) {
            memset(out, 0, 512);
            continue;
        }
        uint64_t in = (sector - s->offset_to_root_dir) % SECTORS_PER_CLUSTER;
        memcpy(out, s->cluster + in * 512, 512);
    }
    return 0;
}

int vvfat_co_preadv(BlockNode *bs, uint64_t offset, uint64_t bytes, IOVector *qiov, int flags)
{
    (void)flags;
    VvfatState *s = state_of(bs);
    // g_try_malloc returns null for a size of 0, which would look like a lack of memory.
    uint8_t *buf = static_cast<uint8_t *>(g_try_malloc(bytes ? bytes : 1));
    if (!buf) {
        return -ENOMEM;
    }
    // Held over the whole read because requests share current_fd, cluster_buffer and the cached
    // cluster. The copy to qiov can follow the unlock, since buf belongs to this request alone.
    zyva_co_mutex_lock(&s->lock);
    int ret = read_sectors(bs, offset / BDRV_SECTOR_SIZE, bytes / BDRV_SECTOR_SIZE, buf);
    zyva_co_mutex_unlock(&s->lock);
    if (ret == 0) {
        zyva_iovec_from_buf(qiov, 0, buf, bytes);
    }
    g_free(buf);
    return ret;
}

// Reports the whole range as data and gives no host offset, because the contents are put together
// at read time.
int vvfat_co_block_status(BlockNode *bs, bool want_zero, int64_t offset, int64_t bytes,
                          int64_t *pnum, int64_t *map, BlockNode **file)
{
    (void)bs;
    (void)want_zero;
    (void)offset;
    (void)map;
    (void)file;
    *pnum = bytes;
    return BDRV_BLOCK_HAS_DATA;
}

void vvfat_refresh_limits(BlockNode *bs, Error **errp)
{
    (void)errp;
    // vvfat_co_preadv divides offset and length by the sector size and relies on this alignment to
    // leave no remainder.
    bs->bl.request_alignment = BDRV_SECTOR_SIZE;
}

// Undoes vvfat_open. The explicit destructor call matches the placement new there, as the memory
// itself isn't owned by this code.
void vvfat_close(BlockNode *bs)
{
    VvfatState *s = state_of(bs);
    img_del_migration_blocker(&s->migration_blocker);
    disable_write_target(bs);
    vvfat_free(s);
    s->~VvfatState();
    memset(static_cast<void *>(s), 0, sizeof(*s));
    s->root_fd = s->current_fd = -1;
}

// The protocol name "fat" is what leads names starting with "fat:" to vvfat_parse_filename.
// instance_size only reserves raw memory; vvfat_open constructs the state in it.
static BlockDriver bdrv_vvfat = {
    .format_name = "vvfat",
    .instance_size = sizeof(VvfatState),
    .parse_filename = vvfat_parse_filename,
    .bdrv_file_open = vvfat_open,
    .close = vvfat_close,
    .co_preadv = vvfat_co_preadv,
    .co_pwritev = vvfat_co_pwritev,
    .co_block_status = vvfat_co_block_status,
    .protocol_name = "fat",
    .refresh_limits = vvfat_refresh_limits,
    .child_perm = vvfat_child_perm,
};

void bdrv_vvfat_init()
{
    bdrv_register(&bdrv_vvfat);
}

block_init(bdrv_vvfat_init);

} // namespace vvfat
