// The CMOS disk bytes of PC boards: what a PC BIOS reads of the first two
// disks (type 47 with a user geometry) and of the BIOS translation of all
// four IDE drives.
#include "util/osdep.h"

#include "hw/ide.h"
#include "hw/ide/internal.h"
#include "hw/timer/mc146818rtc.h"

namespace {

// Hard disk types, drive 0 in the high nibble; 0xF: see the extended type.
constexpr int CMOS_DISK_TYPES = 0x12;
constexpr int CMOS_DISK0_EXT_TYPE = 0x19;
constexpr int CMOS_DISK1_EXT_TYPE = 0x1a;
// Nine bytes per drive: cylinders, heads, write precompensation, control
// byte, landing zone, sectors per track.
constexpr int CMOS_DISK0_PARAMS = 0x1b;
constexpr int CMOS_DISK1_PARAMS = 0x24;
// Two bits per IDE drive 0-3: the BIOS translation less one.
constexpr int CMOS_DISK_TRANSLATION = 0x39;
// The user-defined type.
constexpr uint8_t DISK_TYPE_USER = 47;

void cmos_init_hd(ISADevice *rtc, int type_ofs, int info_ofs, int16_t cyls, int8_t heads,
                  int8_t secs)
{
    rtc_set_memory(rtc, type_ofs, DISK_TYPE_USER);
    rtc_set_memory(rtc, info_ofs, cyls & 0xff);
    rtc_set_memory(rtc, info_ofs + 1, (cyls >> 8) & 0xff);
    rtc_set_memory(rtc, info_ofs + 2, uint8_t(heads));
    // No write precompensation.
    rtc_set_memory(rtc, info_ofs + 3, 0xff);
    rtc_set_memory(rtc, info_ofs + 4, 0xff);
    // More than 8 heads.
    rtc_set_memory(rtc, info_ofs + 5, 0xc0 | ((uint8_t(heads) > 8) << 3));
    rtc_set_memory(rtc, info_ofs + 6, cyls & 0xff);
    rtc_set_memory(rtc, info_ofs + 7, (cyls >> 8) & 0xff);
    rtc_set_memory(rtc, info_ofs + 8, uint8_t(secs));
}

} // namespace

void ide_cmos_init(ISADevice *rtc, IDEBus *bus0, IDEBus *bus1)
{
    int16_t cyls;
    int8_t heads, secs;
    uint8_t types = 0;
    if (bus0 && ide_get_geometry(bus0, 0, &cyls, &heads, &secs) >= 0) {
        cmos_init_hd(rtc, CMOS_DISK0_EXT_TYPE, CMOS_DISK0_PARAMS, cyls, heads, secs);
        types |= 0xf0;
    }
    if (bus0 && ide_get_geometry(bus0, 1, &cyls, &heads, &secs) >= 0) {
        cmos_init_hd(rtc, CMOS_DISK1_EXT_TYPE, CMOS_DISK1_PARAMS, cyls, heads, secs);
        types |= 0x0f;
    }
    rtc_set_memory(rtc, CMOS_DISK_TYPES, types);

    uint8_t trans = 0;
    IDEBus *buses[2] = {bus0, bus1};
    for (int i = 0; i < 4; i++) {
        IDEBus *bus = buses[i / 2];
        if (!bus || ide_get_geometry(bus, i % 2, &cyls, &heads, &secs) < 0) {
            continue;
        }
        int t = ide_get_bios_chs_trans(bus, i % 2);
        // Auto is settled at realize; none when nothing was.
        int bits = t > 0 ? t - 1 : 0;
        trans |= uint8_t((bits & 3) << (i * 2));
    }
    rtc_set_memory(rtc, CMOS_DISK_TRANSLATION, trans);
}
