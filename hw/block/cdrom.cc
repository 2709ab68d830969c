// READ TOC formats 0 and 2 for a medium with one data track in one session.
#include "util/osdep.h"

#include "hw/block/cdrom.h"

#include <span>

namespace {

// ADR 1 (current position), control 4 (data track).
constexpr uint8_t ADR_CONTROL_DATA = 0x14;
// The lead-out's descriptor of format 0, ADR 1 with control 6.
constexpr uint8_t ADR_CONTROL_LEADOUT = 0x16;
constexpr uint8_t TRACK_LEADOUT = 0xaa;
// Two seconds of pre-gap precede block 0.
constexpr int MSF_OFFSET = 150;
constexpr int FRAMES_PER_SECOND = 75;
constexpr int FRAMES_PER_MINUTE = 60 * FRAMES_PER_SECOND;

// Four bytes of an address: 0 and minute, second, frame, or the block
// number big-endian.
uint8_t *put_address(uint8_t *q, int lba, bool msf)
{
    if (msf) {
        int64_t f = int64_t(lba) + MSF_OFFSET;
        *q++ = 0;
        *q++ = uint8_t(f / FRAMES_PER_MINUTE);
        *q++ = uint8_t((f / FRAMES_PER_SECOND) % 60);
        *q++ = uint8_t(f % FRAMES_PER_SECOND);
        return q;
    }
    uint32_t v = uint32_t(lba);
    *q++ = uint8_t(v >> 24);
    *q++ = uint8_t(v >> 16);
    *q++ = uint8_t(v >> 8);
    *q++ = uint8_t(v);
    return q;
}

void put_be16(uint8_t *q, int v)
{
    q[0] = uint8_t(v >> 8);
    q[1] = uint8_t(v);
}

} // namespace

int cdrom_build_toc(int nb_sectors, std::span<uint8_t> buf, bool msf, int start_track)
{
    g_assert(buf.size() >= CDROM_TOC_BUF_MIN);
    if (start_track > 1 && start_track != TRACK_LEADOUT) {
        return -1;
    }
    uint8_t *q = buf.data() + 2;
    *q++ = 1; // first track
    *q++ = 1; // last track
    if (start_track <= 1) {
        *q++ = 0;
        *q++ = ADR_CONTROL_DATA;
        *q++ = 1;
        *q++ = 0;
        q = put_address(q, 0, msf);
    }
    *q++ = 0;
    *q++ = ADR_CONTROL_LEADOUT;
    *q++ = TRACK_LEADOUT;
    *q++ = 0;
    q = put_address(q, nb_sectors, msf);

    int len = int(q - buf.data());
    put_be16(buf.data(), len - 2);
    return len;
}

int cdrom_build_toc_raw(int nb_sectors, std::span<uint8_t> buf, bool msf, int session_num)
{
    g_assert(buf.size() >= CDROM_TOC_BUF_MIN);
    uint8_t *q = buf.data() + 2;
    *q++ = 1; // first session
    *q++ = 1; // last session

    // Session, ADR/control, TNO, POINT, then min, sec, frame, zero and
    // PMIN, PSEC, PFRAME; the last four bytes of the lead-out and track 1
    // entries hold an address.
    auto descriptor = [&q](uint8_t point) {
        *q++ = 1;
        *q++ = ADR_CONTROL_DATA;
        *q++ = 0;
        *q++ = point;
        *q++ = 0;
        *q++ = 0;
        *q++ = 0;
    };
    descriptor(0xa0); // first track number in PMIN, disc type in PSEC
    *q++ = 0;
    *q++ = 1;
    *q++ = 0;
    *q++ = 0;
    descriptor(0xa1); // last track number in PMIN
    *q++ = 0;
    *q++ = 1;
    *q++ = 0;
    *q++ = 0;
    descriptor(0xa2); // lead-out start
    q = put_address(q, nb_sectors, msf);
    descriptor(1); // track 1 start
    q = put_address(q, 0, msf);

    int len = int(q - buf.data());
    put_be16(buf.data(), len - 2);
    return len;
}
