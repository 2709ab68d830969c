// Postcopy state, notifiers, discard batches, and the destination's page
// service on userfaultfd.
//
// The page service: at listen every RAM block is registered with one
// userfault descriptor, so that the first touch of a page not yet present
// (by a vCPU, a device, or the kernel writing into guest RAM) waits in the
// kernel.  The "postcopy/fault" thread reads those faults and asks the
// source for each whole host page over the return path; the thread that
// loads the stream places every host page it receives with one copy ioctl,
// which makes the page appear at once for every thread and wakes the ones
// waiting on it.  A page is marked received only after it is placed, so a
// fault seen meanwhile may ask once more; the source then sends the page
// again and its placing finds it present, which counts as placed.
#include "util/osdep.h"

#include "migration/postcopy-ram.h"

#include <linux/userfaultfd.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include "exec/ramblock.h"
#include "host/userfaultfd.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "migration/ram.h"
#include "migration/savevm.h"
#include "sysemu/sysemu.h"
#include "trace/trace-migration.h"
#include "util/error-report.h"
#include "util/rcu.h"

namespace {

std::atomic<int> incoming_postcopy_state{POSTCOPY_INCOMING_NONE};
NotifierWithReturnList postcopy_notifier_list;

} // namespace

PostcopyState postcopy_state_get()
{
    return PostcopyState(incoming_postcopy_state.load());
}

PostcopyState postcopy_state_set(PostcopyState new_state)
{
    return PostcopyState(incoming_postcopy_state.exchange(new_state));
}

void postcopy_infrastructure_init()
{
    notifier_with_return_list_init(&postcopy_notifier_list);
}

void postcopy_add_notifier(NotifierWithReturn *nn)
{
    notifier_with_return_list_add(&postcopy_notifier_list, nn);
}

void postcopy_remove_notifier(NotifierWithReturn *nn)
{
    notifier_with_return_remove(nn);
}

int postcopy_notify(PostcopyNotifyReason reason, Error **errp)
{
    PostcopyNotifyData pnd{reason, errp};
    return notifier_with_return_list_notify(&postcopy_notifier_list, &pnd);
}

PostcopyDiscardState *postcopy_discard_send_init(MigrationState *, const char *name)
{
    PostcopyDiscardState *pds = g_new0(PostcopyDiscardState, 1);
    pds->ramblock_name = name;
    return pds;
}

void postcopy_discard_send_range(MigrationState *ms, PostcopyDiscardState *pds,
                                 unsigned long start, unsigned long length)
{
    constexpr uint64_t page_size = 4096;
    pds->start_list[pds->cur_entry] = uint64_t(start) * page_size;
    pds->length_list[pds->cur_entry] = uint64_t(length) * page_size;
    trace_postcopy_discard_send_range(pds->ramblock_name, start, length);
    pds->cur_entry++;
    pds->nsentwords++;
    if (pds->cur_entry == MAX_DISCARDS_PER_COMMAND) {
        zyva_savevm_send_postcopy_ram_discard(ms->to_dst_file, pds->ramblock_name, pds->cur_entry,
                                              pds->start_list, pds->length_list);
        pds->nsentcmds++;
        pds->cur_entry = 0;
    }
}

void postcopy_discard_send_finish(MigrationState *ms, PostcopyDiscardState *pds)
{
    if (pds->cur_entry) {
        zyva_savevm_send_postcopy_ram_discard(ms->to_dst_file, pds->ramblock_name, pds->cur_entry,
                                              pds->start_list, pds->length_list);
        pds->nsentcmds++;
    }
    trace_postcopy_discard_send_finish(pds->ramblock_name, pds->nsentwords, pds->nsentcmds);
    g_free(pds);
}

namespace {

constexpr uint64_t UFFD_NEED_IOCTLS = 1ULL << _UFFDIO_COPY | 1ULL << _UFFDIO_ZEROPAGE;

// A block of huge pages, which the zero-page ioctl does not fill.
bool huge_page_block(const RAMBlock *rb)
{
    return rb->page_size != ram_page_size_host();
}

bool any_huge_page_block()
{
    bool found = false;
    rcu_read_lock();
    RAMBlock *rb;
    RAMBLOCK_FOREACH (rb) {
        found |= huge_page_block(rb);
    }
    rcu_read_unlock();
    return found;
}

void report_unavailable(const char *who, int err)
{
    if (err == ENOSYS) {
        error_report("%s: No OS support", who);
        return;
    }
    error_report("%s: userfaultfd not available: %s", who, strerror(err));
}

// A descriptor whose API is agreed: the descriptor, or -errno.
int open_userfault(uint64_t *features)
{
    int fd = uffd_open();
    if (fd < 0) {
        return fd;
    }
    int ret = uffd_api(fd, 0, features, nullptr);
    if (ret < 0) {
        close(fd);
        return ret;
    }
    return fd;
}

// A probe page registered in missing mode must take copies and zero pages.
bool probe_registration(const char *who, int fd)
{
    size_t size = ram_page_size_host();
    void *probe = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) {
        error_report("%s: mapping a probe page failed: %s", who, strerror(errno));
        return false;
    }
    uint64_t ioctls = 0;
    int ret = uffd_register(fd, probe, size, &ioctls);
    bool ok = ret == 0 && (ioctls & UFFD_NEED_IOCTLS) == UFFD_NEED_IOCTLS;
    if (ret < 0) {
        report_unavailable(who, -ret);
    } else if (!ok) {
        error_report("%s: userfaultfd places no copies or zero pages (ioctls %#" PRIx64 ")", who,
                     ioctls);
    }
    if (ret == 0) {
        uffd_unregister(fd, probe, size);
    }
    munmap(probe, size);
    return ok;
}

void unmap_tmp_pages(MigrationIncomingState *mis)
{
    for (void **page : {&mis->postcopy_tmp_page, &mis->postcopy_tmp_zero_page}) {
        if (*page) {
            munmap(*page, mis->postcopy_tmp_page_size);
            *page = nullptr;
        }
    }
    mis->postcopy_tmp_page_size = 0;
}

// Unregisters every block from fd; a block never registered is no error.
void unregister_blocks(int fd)
{
    rcu_read_lock();
    RAMBlock *rb;
    RAMBLOCK_FOREACH (rb) {
        if (rb->host) {
            uffd_unregister(fd, rb->host, rb->max_length);
        }
    }
    rcu_read_unlock();
}

// What the fault thread keeps between faults.
struct FaultRequests {
    // The block of the last request the source got: the next request for
    // it goes without the name.
    RAMBlock *last_rb = nullptr;
    // Host pages asked for and not yet seen received.  Several threads
    // touching one page give one fault each; only the first is asked for.
    std::unordered_set<uintptr_t> pending;
    size_t prune_at = 64;
};

// Drops the pending pages that have been placed since.
void prune_received(FaultRequests &req)
{
    for (auto it = req.pending.begin(); it != req.pending.end();) {
        ram_addr_t offset;
        RAMBlock *rb = ram_block_from_host(reinterpret_cast<void *>(*it), false, &offset);
        if (!rb || !rb->receivedmap || ramblock_recv_bitmap_test_byte_offset(rb, offset)) {
            it = req.pending.erase(it);
        } else {
            ++it;
        }
    }
    req.prune_at = std::max<size_t>(64, 2 * req.pending.size());
}

void request_page(MigrationIncomingState *mis, FaultRequests &req, uint64_t addr)
{
    ram_addr_t offset;
    RAMBlock *rb = ram_block_from_host(reinterpret_cast<void *>(uintptr_t(addr)), false, &offset);
    if (!rb) {
        error_report("postcopy_ram_fault_thread: fault at %#" PRIx64 " outside guest RAM", addr);
        return;
    }
    // Placed meanwhile: the copy has woken the toucher already.
    uint64_t page_offset = offset & ~uint64_t(rb->page_size - 1);
    if (rb->receivedmap && ramblock_recv_bitmap_test_byte_offset(rb, page_offset)) {
        return;
    }
    if (!req.pending.insert(uintptr_t(rb->host + page_offset)).second) {
        return;
    }
    trace_postcopy_ram_fault_thread_request(addr, rb->idstr, page_offset);
    int ret = migrate_send_rp_req_pages(mis, rb == req.last_rb ? nullptr : rb->idstr, page_offset,
                                        uint32_t(rb->page_size));
    if (ret) {
        error_report("postcopy_ram_fault_thread: asking for page %s:%#" PRIx64 " failed (%d)",
                     rb->idstr, page_offset, ret);
        req.pending.erase(uintptr_t(rb->host + page_offset));
        return;
    }
    req.last_rb = rb;
    if (req.pending.size() >= req.prune_at) {
        prune_received(req);
    }
}

void *postcopy_ram_fault_thread(void *opaque)
{
    auto *mis = static_cast<MigrationIncomingState *>(opaque);
    rcu_register_thread();
    FaultRequests req;
    pollfd fds[2] = {{mis->userfault_fd, POLLIN, 0}, {mis->userfault_quit_fd, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            error_report("postcopy_ram_fault_thread: poll failed: %s", strerror(errno));
            break;
        }
        if (fds[1].revents) {
            break;
        }
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            error_report("postcopy_ram_fault_thread: userfault descriptor failed");
            break;
        }
        uint64_t addrs[16];
        int n;
        while ((n = uffd_read_faults(mis->userfault_fd, addrs, 16)) > 0) {
            for (int i = 0; i < n; i++) {
                request_page(mis, req, addrs[i]);
            }
        }
        if (n < 0) {
            error_report("postcopy_ram_fault_thread: reading faults failed: %s", strerror(-n));
            break;
        }
    }
    rcu_unregister_thread();
    return nullptr;
}

// Where a host page goes must be a whole host page of the block.
bool place_range_ok(const char *who, void *host, RAMBlock *rb)
{
    uint8_t *at = static_cast<uint8_t *>(host);
    if (at < rb->host || uintptr_t(at - rb->host) >= rb->max_length ||
        uintptr_t(at - rb->host) % rb->page_size) {
        error_report("%s: %p is not a host page of %s", who, host, rb->idstr);
        return false;
    }
    return true;
}

} // namespace

bool postcopy_ram_supported_by_host(MigrationIncomingState *)
{
    static const char who[] = "postcopy_ram_supported_by_host";
    // Locked memory is present from the start: no first touch to catch.
    if (enable_mlock) {
        error_report("%s: not possible with locked memory (-realtime mlock=on)", who);
        return false;
    }
    uint64_t features = 0;
    int fd = open_userfault(&features);
    if (fd < 0) {
        report_unavailable(who, -fd);
        return false;
    }
    bool ok = probe_registration(who, fd);
    if (ok && any_huge_page_block() && !(features & UFFD_FEATURE_MISSING_HUGETLBFS)) {
        error_report("%s: userfaultfd does not serve huge pages", who);
        ok = false;
    }
    close(fd);
    return ok;
}

int postcopy_ram_incoming_init(MigrationIncomingState *mis, size_t)
{
    if (!postcopy_get_tmp_page(mis)) {
        return -1;
    }
    return 0;
}

int postcopy_ram_incoming_cleanup(MigrationIncomingState *mis)
{
    trace_postcopy_ram_incoming_cleanup(mis->have_fault_thread);
    if (mis->have_fault_thread) {
        uint64_t one = 1;
        if (write(mis->userfault_quit_fd, &one, sizeof(one)) != sizeof(one)) {
            error_report("postcopy_ram_incoming_cleanup: waking the fault thread failed: %s",
                         strerror(errno));
        }
        zyva_thread_join(&mis->fault_thread);
        // Touchers still waiting (a failed migration) go on with fresh pages.
        unregister_blocks(mis->userfault_fd);
        close(mis->userfault_fd);
        close(mis->userfault_quit_fd);
        mis->userfault_fd = -1;
        mis->userfault_quit_fd = -1;
        mis->have_fault_thread = false;
    }
    unmap_tmp_pages(mis);
    return 0;
}

int postcopy_ram_prepare_discard(MigrationIncomingState *)
{
    postcopy_state_set(POSTCOPY_INCOMING_DISCARD);
    return 0;
}

int postcopy_ram_enable_notify(MigrationIncomingState *mis)
{
    static const char who[] = "postcopy_ram_enable_notify";
    if (mis->have_fault_thread) {
        error_report("%s: the fault thread runs already", who);
        return -1;
    }
    int fd = open_userfault(nullptr);
    if (fd < 0) {
        report_unavailable(who, -fd);
        return -1;
    }
    int quit_fd = eventfd(0, EFD_CLOEXEC);
    if (quit_fd < 0) {
        error_report("%s: opening the quit eventfd failed: %s", who, strerror(errno));
        close(fd);
        return -1;
    }
    trace_postcopy_ram_enable_notify();
    int ret = 0;
    rcu_read_lock();
    RAMBlock *rb;
    RAMBLOCK_FOREACH (rb) {
        if (!rb->host) {
            continue;
        }
        uint64_t ioctls = 0;
        ret = uffd_register(fd, rb->host, rb->max_length, &ioctls);
        if (ret < 0) {
            error_report("%s: registering %s failed: %s", who, rb->idstr, strerror(-ret));
            break;
        }
        if (!(ioctls & 1ULL << _UFFDIO_COPY)) {
            error_report("%s: %s takes no page copies", who, rb->idstr);
            ret = -1;
            break;
        }
    }
    rcu_read_unlock();
    if (ret < 0) {
        unregister_blocks(fd);
        close(quit_fd);
        close(fd);
        return -1;
    }
    mis->userfault_fd = fd;
    mis->userfault_quit_fd = quit_fd;
    mis->have_fault_thread = true;
    zyva_thread_create(&mis->fault_thread, "postcopy/fault", postcopy_ram_fault_thread, mis,
                       ZYVA_THREAD_JOINABLE);
    return 0;
}

int postcopy_place_page(MigrationIncomingState *mis, void *host, void *from, RAMBlock *rb)
{
    if (!mis->have_fault_thread || !place_range_ok("postcopy_place_page", host, rb)) {
        return -EINVAL;
    }
    trace_postcopy_place_page(host);
    int ret = uffd_copy(mis->userfault_fd, host, from, rb->page_size);
    // Present already: a page asked for twice, or touched before listen.
    if (ret < 0 && ret != -EEXIST) {
        error_report("postcopy_place_page: %s host: %p from: %p (size: %zu)", strerror(-ret), host,
                     from, rb->page_size);
        return ret;
    }
    ramblock_recv_bitmap_set_range(rb, host, rb->page_size / RAM_PAGE_SIZE);
    return 0;
}

int postcopy_place_page_zero(MigrationIncomingState *mis, void *host, RAMBlock *rb)
{
    if (!mis->have_fault_thread || !place_range_ok("postcopy_place_page_zero", host, rb)) {
        return -EINVAL;
    }
    if (huge_page_block(rb)) {
        if (!mis->postcopy_tmp_zero_page || mis->postcopy_tmp_page_size < rb->page_size) {
            error_report("postcopy_place_page_zero: no zero page of %zu bytes", rb->page_size);
            return -ENOMEM;
        }
        return postcopy_place_page(mis, host, mis->postcopy_tmp_zero_page, rb);
    }
    trace_postcopy_place_page_zero(host);
    int ret = uffd_zeropage(mis->userfault_fd, host, rb->page_size);
    if (ret < 0 && ret != -EEXIST) {
        error_report("postcopy_place_page_zero: %s host: %p", strerror(-ret), host);
        return ret;
    }
    ramblock_recv_bitmap_set_range(rb, host, rb->page_size / RAM_PAGE_SIZE);
    return 0;
}

void *postcopy_get_tmp_page(MigrationIncomingState *mis)
{
    if (mis->postcopy_tmp_page) {
        return mis->postcopy_tmp_page;
    }
    size_t size = std::max(ram_block_largest_page_size(), ram_page_size_host());
    void *page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        error_report("postcopy_get_tmp_page: mapping %zu bytes failed: %s", size, strerror(errno));
        return nullptr;
    }
    mis->postcopy_tmp_page = page;
    mis->postcopy_tmp_page_size = size;
    // Only huge-page blocks place zeroes by copy.
    if (size != ram_page_size_host()) {
        void *zero = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (zero == MAP_FAILED) {
            error_report("postcopy_get_tmp_page: mapping %zu bytes failed: %s", size,
                         strerror(errno));
            unmap_tmp_pages(mis);
            return nullptr;
        }
        mis->postcopy_tmp_zero_page = zero;
    }
    return page;
}
