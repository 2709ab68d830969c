// TAP interfaces through /dev/net/tun.
#include "util/osdep.h"

#include "host/tap-linux.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>

#include <atomic>

// Moves Ethernet frames from a TAP descriptor to the main loop through a fixed pool of buffers. A
// reader thread takes a buffer from the free list, reads a frame into it, puts it on the output
// queue and signals an eventfd; tap_adapter_read takes it off the queue, and
// tap_adapter_free_buffer returns it to the free list. Each list has a mutex for its links and a
// semaphore that counts its entries. Outgoing frames are written straight to the descriptor.
// Closing sets the stop flag, wakes the reader wherever it waits and joins it before anything is
// released.
struct TapAdapter {
    int fd;
    // Counts filled buffers for the main loop (semaphore mode).
    int tap_semaphore;
    // Wakes the reader's poll for the stop.
    int stop_event;
    sem_t output_queue_semaphore;
    sem_t free_list_semaphore;
    pthread_mutex_t output_queue_lock;
    pthread_mutex_t free_list_lock;
    TapBuffer buffers[TAP_NUM_BUFFERS];
    TapBuffer *free_list;
    TapBuffer *output_queue_front;
    TapBuffer *output_queue_back;
    pthread_t thread;
    std::atomic<bool> stop;
    char ifname[IFNAMSIZ];
};

namespace {

// Links the buffer before posting, so a thread let through by the semaphore finds it on the list.
void buffer_put_free(TapAdapter *tap, TapBuffer *buf)
{
    pthread_mutex_lock(&tap->free_list_lock);
    buf->next = tap->free_list;
    tap->free_list = buf;
    pthread_mutex_unlock(&tap->free_list_lock);
    sem_post(&tap->free_list_semaphore);
}

// Null once the adapter stops.
TapBuffer *buffer_take_free(TapAdapter *tap)
{
    // An interrupted wait is repeated; going on without a count could meet an empty list.
    while (sem_wait(&tap->free_list_semaphore) != 0) {
    }
    // The post made by tap_adapter_close has no buffer behind it, so the flag must be tested
    // before the list is touched.
    if (tap->stop.load()) {
        return nullptr;
    }
    pthread_mutex_lock(&tap->free_list_lock);
    TapBuffer *buf = tap->free_list;
    tap->free_list = buf->next;
    pthread_mutex_unlock(&tap->free_list_lock);
    buf->next = nullptr;
    return buf;
}

void buffer_put_output(TapAdapter *tap, TapBuffer *buf)
{
    pthread_mutex_lock(&tap->output_queue_lock);
    // The back pointer is null exactly when the queue is empty; then the buffer becomes the front
    // as well. Adding at the back keeps frames in arrival order.
    if (tap->output_queue_back) {
        tap->output_queue_back->next = buf;
    } else {
        tap->output_queue_front = buf;
    }
    tap->output_queue_back = buf;
    pthread_mutex_unlock(&tap->output_queue_lock);
    sem_post(&tap->output_queue_semaphore);
}

// A frame into buf, retried until one arrives; false once stopped.  The
// descriptor does not block: a burst is read without a poll per frame.
bool read_frame(TapAdapter *tap, TapBuffer *buf)
{
    for (;;) {
        if (tap->stop.load()) {
            return false;
        }
        ssize_t n = read(tap->fd, buf->data, sizeof(buf->data));
        // A frame that fills the extra byte was longer than a buffer: it is
        // dropped rather than passed on cut.
        if (n > 0 && static_cast<size_t>(n) <= TAP_BUFSIZE) {
            buf->read_size = n;
            return true;
        }
        // An oversized frame or an interrupted read leads straight to another read, without
        // polling.
        if (n > 0 || (n < 0 && errno == EINTR)) {
            continue;
        }
        // Nothing to read now: sleep without a timeout until a frame or the stop event comes.
        struct pollfd fds[2] = {{tap->fd, POLLIN, 0}, {tap->stop_event, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return false;
        }
        if (tap->stop.load() || fds[1].revents) {
            return false;
        }
        // A broken descriptor would make poll return at once each time, so the thread ends instead
        // of spinning.
        if (fds[0].revents & (POLLERR | POLLNVAL)) {
            return false;
        }
    }
}

// Runs until the stop or a failure of the descriptor. A buffer held at that point is not put back;
// it is part of the adapter and goes with it.
void *tap_reader_thread(void *opaque)
{
    auto *tap = static_cast<TapAdapter *>(opaque);
    for (;;) {
        TapBuffer *buf = buffer_take_free(tap);
        if (!buf) {
            return nullptr;
        }
        if (!read_frame(tap, buf)) {
            return nullptr;
        }
        // Queued before the eventfd is written, so a main loop woken by the count finds the frame.
        buffer_put_output(tap, buf);
        uint64_t one = 1;
        ssize_t ignored = write(tap->tap_semaphore, &one, sizeof(one));
        (void)ignored;
    }
}

// Ends a failed open: closes what was opened, deletes the adapter and returns the negative errno.
// The caller must not use tap afterwards.
int fail(TapAdapter *tap, const char **what, const char *step)
{
    // Saved first, because close may change errno.
    int err = -errno;
    *what = step;
    if (tap->tap_semaphore >= 0) {
        close(tap->tap_semaphore);
    }
    if (tap->stop_event >= 0) {
        close(tap->stop_event);
    }
    if (tap->fd >= 0) {
        close(tap->fd);
    }
    delete tap;
    return err;
}

} // namespace

int tap_adapter_open(TapAdapter **out, const char *ifname, const char **what)
{
    auto *tap = new TapAdapter{};
    // -1 marks a descriptor as not open, which is what fail tests before closing.
    tap->fd = tap->tap_semaphore = tap->stop_event = -1;
    // The name needs room for its terminating zero, so IFNAMSIZ - 1 characters is the longest
    // accepted.
    if (strlen(ifname) >= IFNAMSIZ) {
        errno = ENAMETOOLONG;
        return fail(tap, what, "interface name");
    }
    tap->fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (tap->fd < 0) {
        return fail(tap, what, "/dev/net/tun");
    }
    unsigned int features = 0;
    if (ioctl(tap->fd, TUNGETFEATURES, &features) < 0) {
        return fail(tap, what, "TUNGETFEATURES");
    }
    if (!(features & IFF_TAP)) {
        errno = ENOTSUP;
        return fail(tap, what, "TUNGETFEATURES");
    }
    struct ifreq ifr = {};
    // IFF_NO_PI leaves out the packet information header, so reads and writes carry bare frames.
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    g_strlcpy(ifr.ifr_name, ifname, sizeof(ifr.ifr_name));
    if (ioctl(tap->fd, TUNSETIFF, &ifr) < 0) {
        return fail(tap, what, "TUNSETIFF");
    }
    // Taken from ifr and not from the argument: the kernel writes the real name back, such as tap0
    // for a request of tap%d.
    g_strlcpy(tap->ifname, ifr.ifr_name, sizeof(tap->ifname));
    // With EFD_SEMAPHORE a read takes one count only, so the descriptor stays readable while
    // further counts remain.
    tap->tap_semaphore = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    tap->stop_event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (tap->tap_semaphore < 0 || tap->stop_event < 0) {
        return fail(tap, what, "eventfd");
    }
    sem_init(&tap->output_queue_semaphore, 0, 0);
    sem_init(&tap->free_list_semaphore, 0, 0);
    pthread_mutex_init(&tap->output_queue_lock, nullptr);
    pthread_mutex_init(&tap->free_list_lock, nullptr);
    // Pushed in index order, so the last buffer is taken first.
    for (TapBuffer &buf : tap->buffers) {
        buffer_put_free(tap, &buf);
    }
    int err = pthread_create(&tap->thread, nullptr, tap_reader_thread, tap);
    if (err) {
        // pthread_create returns its error instead of setting errno, where fail looks for it.
        errno = err;
        sem_destroy(&tap->output_queue_semaphore);
        sem_destroy(&tap->free_list_semaphore);
        return fail(tap, what, "reader thread");
    }
    *out = tap;
    return 0;
}

const char *tap_adapter_ifname(const TapAdapter *tap)
{
    return tap->ifname;
}

// The adapter keeps ownership of this descriptor and closes it in tap_adapter_close.
int tap_adapter_semaphore_fd(const TapAdapter *tap)
{
    return tap->tap_semaphore;
}

ssize_t tap_adapter_write(TapAdapter *tap, const uint8_t *buf, size_t size)
{
    ssize_t n;
    do {
        n = write(tap->fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -errno : n;
}

// Returns the frame's size and lends its buffer, or returns 0 at once with buf untouched when no
// frame is queued. The buffer must come back through tap_adapter_free_buffer, or the reader runs
// out of them.
int tap_adapter_read(TapAdapter *tap, TapBuffer **buf)
{
    if (sem_trywait(&tap->output_queue_semaphore) != 0) {
        return 0;
    }
    pthread_mutex_lock(&tap->output_queue_lock);
    TapBuffer *front = tap->output_queue_front;
    tap->output_queue_front = front->next;
    // Taking the last frame must clear the back pointer too, or the next one would be linked
    // behind a buffer that has left the queue.
    if (!tap->output_queue_front) {
        tap->output_queue_back = nullptr;
    }
    pthread_mutex_unlock(&tap->output_queue_lock);
    front->next = nullptr;
    *buf = front;
    return front->read_size;
}

void tap_adapter_free_buffer(TapAdapter *tap, TapBuffer *buf)
{
    buffer_put_free(tap, buf);
}

void tap_adapter_close(TapAdapter *tap)
{
    // Set before both wake-ups, so the reader sees it whichever one it wakes from.
    tap->stop.store(true);
    uint64_t one = 1;
    ssize_t ignored = write(tap->stop_event, &one, sizeof(one));
    (void)ignored;
    // Wakes a reader waiting for a free buffer.
    sem_post(&tap->free_list_semaphore);
    // The reader uses the descriptors, semaphores and mutexes released below, so it must have
    // ended first.
    pthread_join(tap->thread, nullptr);
    close(tap->fd);
    close(tap->tap_semaphore);
    close(tap->stop_event);
    sem_destroy(&tap->output_queue_semaphore);
    sem_destroy(&tap->free_list_semaphore);
    pthread_mutex_destroy(&tap->output_queue_lock);
    pthread_mutex_destroy(&tap->free_list_lock);
    delete tap;
}
