// The cylinder/head/sector geometry of a hard disk nobody gave one to, and
// the BIOS translation that goes with it.
//
// A medium that knows its geometry says so.  Otherwise a partition table
// written under some geometry tells it: the first entry whose end head and
// end sector are plausible gives heads and sectors, and the size gives the
// cylinders.  More than 16 heads means the table was written under a BIOS
// translation, so the disk itself gets the geometry made from its size
// (16 heads, 63 sectors) and the translation that maps one to the other.
#include "util/osdep.h"

#include "hw/block/block.h"
#include "block/block-backend.h"
#include "trace/trace-hw_block.h"

#include <algorithm>

namespace {

constexpr int MBR_SIZE = 512;
constexpr int MBR_PARTITIONS = 0x1be;
constexpr int MBR_ENTRY_SIZE = 16;
// Within an entry.
constexpr int ENTRY_END_HEAD = 5;
constexpr int ENTRY_END_SECTOR = 6;
constexpr int ENTRY_NR_SECTS = 12;

constexpr uint32_t LCHS_MAX_CYLS = 16383;

uint32_t load_le32(const uint8_t *p)
{
    return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The geometry the partition table was written under; false when there is
// no table or no usable entry.
bool guess_disk_lchs(BlockBackend *blk, uint32_t *pcyls, uint32_t *pheads, uint32_t *psecs)
{
    uint64_t nb_sectors;
    blk_get_total_sectors(blk, &nb_sectors);

    uint8_t buf[MBR_SIZE];
    if (blk_pread_unthrottled(blk, 0, buf, MBR_SIZE) < 0) {
        return false;
    }
    if (buf[510] != 0x55 || buf[511] != 0xaa) {
        return false;
    }
    for (int i = 0; i < 4; i++) {
        const uint8_t *p = buf + MBR_PARTITIONS + i * MBR_ENTRY_SIZE;
        uint32_t nr_sects = load_le32(p + ENTRY_NR_SECTS);
        if (!nr_sects || !p[ENTRY_END_HEAD]) {
            continue;
        }
        uint32_t heads = p[ENTRY_END_HEAD] + 1u;
        uint32_t secs = p[ENTRY_END_SECTOR] & 0x3f;
        if (!secs) {
            continue;
        }
        uint64_t cyls = nb_sectors / (uint64_t(heads) * secs);
        if (cyls < 1 || cyls > LCHS_MAX_CYLS) {
            continue;
        }
        *pcyls = uint32_t(cyls);
        *pheads = heads;
        *psecs = secs;
        trace_hd_geometry_lchs_guess(blk, int(cyls), int(heads), int(secs));
        return true;
    }
    return false;
}

// 16 heads and 63 sectors, and as many cylinders as fit (2 to 16383).
void guess_chs_for_size(BlockBackend *blk, uint32_t *pcyls, uint32_t *pheads, uint32_t *psecs)
{
    uint64_t nb_sectors;
    blk_get_total_sectors(blk, &nb_sectors);
    uint64_t cyls = nb_sectors / (16 * 63);
    *pcyls = uint32_t(std::clamp<uint64_t>(cyls, 2, LCHS_MAX_CYLS));
    *pheads = 16;
    *psecs = 63;
}

} // namespace

void hd_geometry_guess(BlockBackend *blk, uint32_t *pcyls, uint32_t *pheads, uint32_t *psecs,
                       BiosAtaTranslation *ptrans)
{
    BiosAtaTranslation translation;
    HDGeometry geo;
    uint32_t cyls, heads, secs;

    if (blk_probe_geometry(blk, &geo) == 0) {
        *pcyls = geo.cylinders;
        *pheads = geo.heads;
        *psecs = geo.sectors;
        translation = BIOS_ATA_TRANSLATION_NONE;
    } else if (!guess_disk_lchs(blk, &cyls, &heads, &secs)) {
        guess_chs_for_size(blk, pcyls, pheads, psecs);
        translation = hd_bios_chs_auto_trans(*pcyls, *pheads, *psecs);
    } else if (heads > 16) {
        guess_chs_for_size(blk, pcyls, pheads, psecs);
        translation = uint64_t(*pcyls) * *pheads <= 131072 ? BIOS_ATA_TRANSLATION_LARGE
                                                           : BIOS_ATA_TRANSLATION_LBA;
    } else {
        *pcyls = cyls;
        *pheads = heads;
        *psecs = secs;
        translation = BIOS_ATA_TRANSLATION_NONE;
    }
    if (ptrans) {
        *ptrans = translation;
    }
    trace_hd_geometry_guess(blk, *pcyls, *pheads, *psecs, translation);
}

BiosAtaTranslation hd_bios_chs_auto_trans(uint32_t cyls, uint32_t heads, uint32_t secs)
{
    if (cyls <= 1024 && heads <= 16 && secs <= 63) {
        return BIOS_ATA_TRANSLATION_NONE;
    }
    return BIOS_ATA_TRANSLATION_LBA;
}
