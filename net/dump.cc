// Packet captures: the pcap writer and the "filter-dump" net filter, which
// records every frame it sees in its direction and lets it continue.
// Stamps follow the virtual clock, so a stopped machine stamps alike.
#include "util/osdep.h"

#include "net/dump.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <climits>

#include "net/filter.h"
#include "sysemu/rtc-options.h"
#include "util/cutils.h"
#include "util/error-report.h"
#include "util/error.h"
#include "util/iov.h"
#include "util/oslib.h"
#include "util/timer.h"
#include "zapi/visitor.h"

namespace {

// Writes Ethernet frames to a pcap file and wraps that writer in a net filter. Setup opens the
// file and puts down one global header; after that a record header and the frame's leading bytes
// go out together for each frame received, until cleanup closes the descriptor. A descriptor of -1
// means no capture is open: the writer then drops frames quietly and cleanup does nothing, so a
// failed open and a capture stopped by a write error need no separate handling.
constexpr uint32_t kPcapMagic = 0xa1b2c3d4;
constexpr uint16_t kPcapMajor = 2;
constexpr uint16_t kPcapMinor = 4;
constexpr uint32_t kLinkTypeEthernet = 1;
constexpr uint32_t kDefaultMaxlen = 65536;
// Record arrays up to this many elements are built on the stack.
constexpr int kStackIov = 16;

// Fields in the host's order, which is little-endian.
struct PcapFileHeader {
    uint32_t magic;
    uint16_t version_major;
    uint16_t version_minor;
    int32_t thiszone;
    uint32_t sigfigs;
    uint32_t snaplen;
    uint32_t linktype;
};
// The struct goes to disk as raw memory, so padding between fields would shift what a pcap reader
// sees.
static_assert(sizeof(PcapFileHeader) == 24);

struct PcapRecordHeader {
    int32_t ts_sec;
    int32_t ts_usec;
    uint32_t caplen;
    uint32_t len;
};
static_assert(sizeof(PcapRecordHeader) == 16);

// The clock base's date now as seconds since 1970, read in the zone it is
// kept in, so the result does not depend on TZ.
int64_t clock_base_seconds()
{
    struct tm tm;
    zyva_get_timedate(&tm, 0);
    if (rtc_date_offset != -1 || rtc_utc) {
        return mktime_utc(&tm);
    }
    // mktime takes the fields as local time, and a negative tm_isdst makes it work out for that
    // date whether summer time applies.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

struct FilterDumpState {
    NetFilterState parent_obj;

    PcapDumpState ds;
    char *filename;
    uint32_t maxlen;
};

#define FILTER_DUMP(obj) OBJECT_CHECK(FilterDumpState, (obj), TYPE_FILTER_DUMP)

ssize_t filter_dump_receive_iov(NetFilterState *nf, NetClientState *sender, unsigned flags,
                                const struct iovec *iov, int iovcnt, NetPacketSent *sent_cb)
{
    // The writer's result is dropped: a stopped or failing capture must not hold up traffic, and 0
    // passes the frame on.
    pcap_dump_write_packet(&FILTER_DUMP(nf)->ds, iov, iovcnt);
    return 0;
}

void filter_dump_setup(NetFilterState *nf, Error **errp)
{
    FilterDumpState *nfds = FILTER_DUMP(nf);
    if (!nfds->filename) {
        error_set_generic(errp, "dump filter needs 'file' property set!");
        return;
    }
    // The writer takes an int, so the unsigned property is clamped first: 4294967295 becomes
    // 2147483647 instead of turning negative.
    net_dump_state_init(&nfds->ds, nfds->filename, int(MIN(nfds->maxlen, uint32_t(INT_MAX))), errp);
}

void filter_dump_cleanup(NetFilterState *nf)
{
    net_dump_state_cleanup(&FILTER_DUMP(nf)->ds);
}

void get_maxlen(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint32_t value = FILTER_DUMP(obj)->maxlen;
    visit_type_uint32(v, name, &value, errp);
}

void set_maxlen(Object *obj, Visitor *v, const char *name, void *opaque, Error **errp)
{
    uint32_t value;
    if (!visit_type_uint32(v, name, &value, errp)) {
        return;
    }
    if (value == 0) {
        error_set_generic(errp, "Property '%s.%s' doesn't take value '%u'",
                          object_get_type_name(obj), name, value);
        return;
    }
    FILTER_DUMP(obj)->maxlen = value;
}

char *get_file(Object *obj, Error **errp)
{
    return g_strdup(FILTER_DUMP(obj)->filename);
}

// A null value clears the name, which filter_dump_setup then refuses. A change made after setup
// does not move a capture that is already open.
void set_file(Object *obj, const char *value, Error **errp)
{
    FilterDumpState *nfds = FILTER_DUMP(obj);
    g_free(nfds->filename);
    nfds->filename = g_strdup(value);
}

void filter_dump_instance_init(Object *obj)
{
    FilterDumpState *nfds = FILTER_DUMP(obj);
    nfds->maxlen = kDefaultMaxlen;
    // Finalisation closes nothing for a filter that never opened its file.
    nfds->ds.fd = -1;
}

void filter_dump_instance_finalize(Object *obj)
{
    g_free(FILTER_DUMP(obj)->filename);
}

void filter_dump_class_init(ObjectClass *klass, void *data)
{
    object_class_property_add(klass, "maxlen", "uint32", get_maxlen, set_maxlen, nullptr, nullptr,
                              &error_abort);
    object_class_property_add_str(klass, "file", get_file, set_file, &error_abort);
    NetFilterClass *nfc = NETFILTER_CLASS(klass);
    nfc->setup = filter_dump_setup;
    nfc->cleanup = filter_dump_cleanup;
    nfc->receive_iov = filter_dump_receive_iov;
}

const TypeRegistration filter_dump_info = {
    .name = TYPE_FILTER_DUMP,
    .parent = TYPE_NETFILTER,
    .instance_size = sizeof(FilterDumpState),
    .instance_init = filter_dump_instance_init,
    .instance_finalize = filter_dump_instance_finalize,
    .class_init = filter_dump_class_init,
};

void register_types()
{
    type_register_static(&filter_dump_info);
}

} // namespace

type_init(register_types)

    int net_dump_state_init(PcapDumpState *s, const char *filename, int len, Error **errp)
{
    // Marks the state closed before anything can fail. The real descriptor is stored only once the
    // file header is complete, so an error return leaves nothing for the writer or cleanup to use.
    s->fd = -1;
    int fd = zyva_open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_set_errno(errp, errno, "net dump: can't open %s", filename);
        return -1;
    }
    const PcapFileHeader hdr = {
        .magic = kPcapMagic,
        .version_major = kPcapMajor,
        .version_minor = kPcapMinor,
        .thiszone = 0,
        .sigfigs = 0,
        .snaplen = uint32_t(len),
        .linktype = kLinkTypeEthernet,
    };
    if (zyva_write_full(fd, &hdr, sizeof(hdr)) != ssize_t(sizeof(hdr))) {
        // errno goes into the message before zyva_close, which could overwrite it.
        error_set_errno(errp, errno, "net dump write error");
        zyva_close(fd);
        return -1;
    }
    s->fd = fd;
    s->pcap_caplen = len;
    s->start_ts = clock_base_seconds();
    return 0;
}

// Returns the full frame size whether the frame was written, cut short or dropped, so the result
// does not report capture errors.
ssize_t pcap_dump_write_packet(PcapDumpState *s, const struct iovec *iov, int cnt)
{
    size_t size = iov_size(iov, cnt);
    if (s->fd < 0) {
        return size;
    }
    // Microseconds are split over the two stamp fields: 2500000 with a start_ts of 1000 yields
    // 1002 seconds and 500000 microseconds.
    int64_t ts = zyva_clock_get_us(ZYVA_CLOCK_VIRTUAL);
    // A 1500-byte frame with a limit of 96 gives caplen 96 and len 1500: a reader finds the next
    // record by caplen and still learns the true length.
    size_t caplen = MIN(size, size_t(s->pcap_caplen));
    PcapRecordHeader hdr = {
        .ts_sec = int32_t(ts / 1000000 + s->start_ts),
        .ts_usec = int32_t(ts % 1000000),
        .caplen = uint32_t(caplen),
        .len = uint32_t(size),
    };

    struct iovec stack_iov[kStackIov];
    g_autofree struct iovec *heap_iov = nullptr;
    struct iovec *dumpiov = stack_iov;
    // The record header needs a slot besides the frame's own pieces, so 15 pieces still fit the
    // stack array and 16 go to the heap.
    if (cnt + 1 > kStackIov) {
        heap_iov = g_new(struct iovec, cnt + 1);
        dumpiov = heap_iov;
    }
    dumpiov[0] = {&hdr, sizeof(hdr)};
    unsigned n = iov_copy(&dumpiov[1], cnt, iov, cnt, 0, caplen);

    ssize_t written;
    do {
        written = writev(s->fd, dumpiov, int(n + 1));
    } while (written < 0 && errno == EINTR);
    // A partial record would make a reader take later bytes for the wrong field, so the capture
    // ends here; with fd at -1 the following frames are skipped.
    if (written != ssize_t(sizeof(hdr) + caplen)) {
        error_report("network dump write error - stopping dump");
        zyva_close(s->fd);
        s->fd = -1;
    }
    return size;
}

void net_dump_state_cleanup(PcapDumpState *s)
{
    if (s->fd >= 0) {
        zyva_close(s->fd);
        s->fd = -1;
    }
}
