// Character devices under record and replay: bytes a device receives are
// queued as asynchronous events naming the device by its registration
// index; the results of writes and synchronous reads are logged in line.
#include "util/osdep.h"

#include <algorithm>
#include <vector>

#include "chardev/char.h"
#include "replay/replay-internal.h"
#include "util/error-report.h"

namespace {

// The log names a device in one byte.
constexpr size_t MAX_CHAR_DRIVERS = 256;

// Filled on the main thread as devices are created; kept for the run.
std::vector<Chardev *> &char_drivers = *new std::vector<Chardev *>;

struct CharEvent {
    size_t driver;
    uint8_t *buf;
    size_t len;
};

[[noreturn]] void missing_driver()
{
    error_report("Replay: cannot find char driver");
    exit(1);
}

} // namespace

void replay_register_char_driver(Chardev *chr)
{
    if (replay_mode.load() == REPLAY_MODE_NONE) {
        return;
    }
    if (char_drivers.size() >= MAX_CHAR_DRIVERS) {
        error_report("Replay: too many character devices");
        exit(1);
    }
    char_drivers.push_back(chr);
}

void replay_chr_be_write(Chardev *chr, const uint8_t *buf, int len)
{
    size_t driver = 0;
    while (driver < char_drivers.size() && char_drivers[driver] != chr) {
        driver++;
    }
    if (driver == char_drivers.size()) {
        missing_driver();
    }
    auto *event = g_new0(CharEvent, 1);
    event->driver = driver;
    event->len = size_t(std::max(len, 0));
    event->buf = static_cast<uint8_t *>(g_memdup2(buf, event->len));
    replay_add_event(REPLAY_ASYNC_EVENT_CHAR_READ, event, nullptr, 0);
}

void replay_event_char_read_run(void *opaque)
{
    auto *event = static_cast<CharEvent *>(opaque);
    // A device unregistered since is gone from the list: its bytes are lost.
    if (event->driver < char_drivers.size() && char_drivers[event->driver]) {
        zyva_chr_be_write_impl(char_drivers[event->driver], event->buf, int(event->len));
    }
    replay_event_char_read_free(event);
}

void replay_event_char_read_free(void *opaque)
{
    auto *event = static_cast<CharEvent *>(opaque);
    g_free(event->buf);
    g_free(event);
}

void replay_event_char_read_save(void *opaque)
{
    auto *event = static_cast<CharEvent *>(opaque);
    replay_put_byte(uint8_t(event->driver));
    replay_put_array(event->buf, event->len);
}

void *replay_event_char_read_load()
{
    size_t driver = replay_get_byte();
    if (driver >= char_drivers.size()) {
        missing_driver();
    }
    auto *event = g_new0(CharEvent, 1);
    event->driver = driver;
    replay_get_array_alloc(&event->buf, &event->len);
    return event;
}

void replay_char_write_event_save(int res, int offset)
{
    assert(replay_mutex_locked());
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_WRITE);
    replay_put_dword(uint32_t(res));
    replay_put_dword(uint32_t(offset));
}

void replay_char_write_event_load(int *res, int *offset)
{
    assert(replay_mutex_locked());
    replay_account_executed_instructions();
    if (!replay_next_event_is(EVENT_CHAR_WRITE)) {
        error_report("Missing character write event in the replay log");
        exit(1);
    }
    *res = int(replay_get_dword());
    *offset = int(replay_get_dword());
    replay_finish_event();
}

void replay_char_read_all_save_buf(const uint8_t *buf, int len)
{
    assert(replay_mutex_locked());
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_READ_ALL);
    replay_put_array(buf, size_t(len));
}

void replay_char_read_all_save_error(int res)
{
    assert(res < 0);
    assert(replay_mutex_locked());
    replay_save_instructions();
    replay_put_event(EVENT_CHAR_READ_ALL_ERROR);
    replay_put_dword(uint32_t(res));
}

int replay_char_read_all_load(uint8_t *buf, int max)
{
    assert(replay_mutex_locked());
    replay_account_executed_instructions();
    if (replay_next_event_is(EVENT_CHAR_READ_ALL)) {
        uint32_t len = replay_get_dword();
        // The caller asked for max bytes when recording too: a longer read
        // comes from another run's log.
        if (len > uint32_t(std::max(max, 0))) {
            error_report("Replay: character read of %u bytes exceeds the buffer", len);
            exit(1);
        }
        if (len && fread(buf, 1, len, replay_file) != len) {
            error_report("replay read error");
            exit(1);
        }
        replay_finish_event();
        return int(len);
    }
    if (replay_next_event_is(EVENT_CHAR_READ_ALL_ERROR)) {
        int res = int(replay_get_dword());
        replay_finish_event();
        return res;
    }
    error_report("Missing character read all event in the replay log");
    exit(1);
}
