#include "util/osdep.h"

#include "region-fixture.h"

#include <mutex>

#include "util/main-loop.h"
#include "util/module.h"

void RegionTest::SetUp()
{
    static std::once_flag once;
    std::call_once(once, [] { module_call_init(MODULE_INIT_ZOM); });
    zyva_mutex_lock_iothread();
}

void RegionTest::TearDown()
{
    zyva_mutex_unlock_iothread();
}

namespace {

// Kept reachable so that storage the tests never free is not reported as
// leaked.
std::vector<void *> &kept_storage = *new std::vector<void *>;

} // namespace

MemoryRegion *new_region_storage()
{
    kept_storage.push_back(g_new0(MemoryRegion, 1));
    return static_cast<MemoryRegion *>(kept_storage.back());
}

AddressSpace *new_address_space_storage()
{
    kept_storage.push_back(g_new0(AddressSpace, 1));
    return static_cast<AddressSpace *>(kept_storage.back());
}

MemoryRegion *make_container(const char *name, uint64_t size)
{
    MemoryRegion *mr = new_region_storage();
    memory_region_init(mr, nullptr, name, size);
    return mr;
}

MemoryRegion *make_io(const char *name, uint64_t size, const MemoryRegionOps *ops, void *opaque)
{
    MemoryRegion *mr = new_region_storage();
    memory_region_init_io(mr, nullptr, ops, opaque, name, size);
    return mr;
}

MemoryRegion *make_alias(const char *name, MemoryRegion *orig, hwaddr offset, uint64_t size)
{
    MemoryRegion *mr = new_region_storage();
    memory_region_init_alias(mr, nullptr, name, orig, offset, size);
    return mr;
}

AddressSpace *make_address_space(MemoryRegion *root, const char *name)
{
    AddressSpace *as = new_address_space_storage();
    address_space_init(as, root, name);
    return as;
}

namespace {

RecordingListener *rl_of(MemoryListener *l)
{
    return container_of(l, RecordingListener, listener);
}

std::string section_text(MemoryRegionSection *s)
{
    char buf[128];
    snprintf(buf, sizeof(buf), " %s %" PRIx64 "+%" PRIx64, s->mr ? memory_region_name(s->mr) : "-",
             s->offset_within_address_space, int128_getlo(s->size));
    return buf;
}

void log_plain(MemoryListener *l, const char *what)
{
    RecordingListener *rl = rl_of(l);
    rl->log->push_back(rl->tag + ":" + what);
}

void log_section(MemoryListener *l, const char *what, MemoryRegionSection *s,
                 const std::string &extra = "")
{
    RecordingListener *rl = rl_of(l);
    rl->log->push_back(rl->tag + ":" + what + section_text(s) + extra);
}

std::string masks(uint8_t old_mask, uint8_t new_mask)
{
    return " " + std::to_string(old_mask) + "->" + std::to_string(new_mask);
}

std::string hex_pair(hwaddr a, hwaddr b)
{
    char buf[64];
    snprintf(buf, sizeof(buf), " @%" PRIx64 "+%" PRIx64, a, b);
    return buf;
}

} // namespace

void recording_listener_init(RecordingListener *rl, const char *tag, std::vector<std::string> *log,
                             int priority)
{
    rl->listener = MemoryListener{};
    rl->listener.priority = priority;
    rl->tag = tag;
    rl->log = log;
    MemoryListener &l = rl->listener;
    l.begin = [](MemoryListener *l) { log_plain(l, "begin"); };
    l.commit = [](MemoryListener *l) { log_plain(l, "commit"); };
    l.region_add = [](MemoryListener *l, MemoryRegionSection *s) { log_section(l, "add", s); };
    l.region_del = [](MemoryListener *l, MemoryRegionSection *s) { log_section(l, "del", s); };
    l.region_nop = [](MemoryListener *l, MemoryRegionSection *s) { log_section(l, "nop", s); };
    l.log_start = [](MemoryListener *l, MemoryRegionSection *s, uint8_t o, uint8_t n) {
        log_section(l, "log_start", s, masks(o, n));
    };
    l.log_stop = [](MemoryListener *l, MemoryRegionSection *s, uint8_t o, uint8_t n) {
        log_section(l, "log_stop", s, masks(o, n));
    };
    l.log_sync = [](MemoryListener *l, MemoryRegionSection *s) { log_section(l, "log_sync", s); };
    l.log_global_start = [](MemoryListener *l) { log_plain(l, "log_global_start"); };
    l.log_global_stop = [](MemoryListener *l) { log_plain(l, "log_global_stop"); };
    l.eventfd_add = [](MemoryListener *l, MemoryRegionSection *s, bool match, uint64_t data,
                       EventNotifier *e) {
        log_section(l, "eventfd_add", s, match ? " =" + std::to_string(data) : " any");
    };
    l.eventfd_del = [](MemoryListener *l, MemoryRegionSection *s, bool match, uint64_t data,
                       EventNotifier *e) {
        log_section(l, "eventfd_del", s, match ? " =" + std::to_string(data) : " any");
    };
    l.coalesced_mmio_add = [](MemoryListener *l, MemoryRegionSection *s, hwaddr a, hwaddr n) {
        log_section(l, "coalesced_add", s, hex_pair(a, n));
    };
    l.coalesced_mmio_del = [](MemoryListener *l, MemoryRegionSection *s, hwaddr a, hwaddr n) {
        log_section(l, "coalesced_del", s, hex_pair(a, n));
    };
}

std::string view_text(AddressSpace *as)
{
    std::string text;
    FlatView *view = address_space_get_flatview(as);
    for (unsigned i = 0; i < view->nr; i++) {
        const FlatRange *fr = &view->ranges[i];
        char buf[160];
        char size[32];
        if (int128_gethi(fr->addr.size)) {
            snprintf(size, sizeof(size), "2^64");
        } else {
            snprintf(size, sizeof(size), "%" PRIx64, int128_getlo(fr->addr.size));
        }
        snprintf(buf, sizeof(buf), "%s%s@%" PRIx64 "+%s:%" PRIx64 "%s", text.empty() ? "" : " ",
                 memory_region_name(fr->mr), int128_getlo(fr->addr.start), size,
                 fr->offset_in_region, fr->readonly ? " ro" : "");
        text += buf;
    }
    flatview_unref(view);
    return text;
}

void rebuild_counter_start(RebuildCounter *c)
{
    c->listener = MemoryListener{};
    c->listener.begin = [](MemoryListener *l) {
        container_of(l, RebuildCounter, listener)->begins++;
    };
    c->as = make_address_space(make_container("counter-root", 0x1000), "counter");
    memory_listener_register(&c->listener, c->as);
    // Registration itself replays through begin.
    c->begins = 0;
}

void rebuild_counter_stop(RebuildCounter *c)
{
    memory_listener_unregister(&c->listener);
    address_space_destroy(c->as);
}
