// The log primitives, the replay lock and the reading of the event stream.
#include "util/osdep.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <sys/stat.h>
#include <time.h>

#include "replay/replay-internal.h"
#include "sysemu/runstate.h"
#include "util/error-report.h"
#include "util/main-loop.h"

ReplayState replay_state;
FILE *replay_file;

namespace {

// The replay lock.  The vCPU thread holds it while it runs guest code and
// gives it up between two runs only for a moment, so a plain mutex would go
// back to it nearly every time: the main loop, with a timer due or an event
// of the log to take, would wait for many runs (for ever, with a guest that
// never idles).  Here a thread that finds others waiting queues behind them
// unless the first of them has waited less than BARGE_NS; the vCPU keeps
// the lock across a burst of runs, and a waiter is served after BARGE_NS
// and at most one run more.  Not recursive; taken before the big lock,
// never under it.
class ReplayLock {
public:
    void lock()
    {
        std::unique_lock guard(mutex_);
        if (!held_ && (waiting_ == 0 || host_ns() - head_since_ < BARGE_NS)) {
            held_ = true;
            return;
        }
        if (waiting_++ == 0) {
            head_since_ = host_ns();
        }
        const uint64_t ticket = next_ticket_++;
        turn_.wait(guard, [&] { return !held_ && serving_ == ticket; });
        held_ = true;
        serving_++;
        // The next waiter's wait starts now.
        if (--waiting_ != 0) {
            head_since_ = host_ns();
        }
    }

    void unlock()
    {
        std::unique_lock guard(mutex_);
        held_ = false;
        if (waiting_ != 0) {
            guard.unlock();
            turn_.notify_all();
        }
    }

private:
    // Short beside the period of the main loop's usual timers (the CMOS
    // clock's interrupt at its usual 1024 Hz), long beside a vCPU's run.
    static constexpr int64_t BARGE_NS = 250000;

    static int64_t host_ns()
    {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    std::mutex mutex_;
    std::condition_variable turn_;
    bool held_ = false;
    // Waiters are served in the order of their tickets.
    uint64_t next_ticket_ = 0;
    uint64_t serving_ = 0;
    int waiting_ = 0;
    // When the first waiter's wait began.
    int64_t head_since_ = 0;
};

// Never destroyed: exit() may come from a vCPU while the main loop waits.
ReplayLock &replay_lock = *new ReplayLock;
thread_local bool replay_locked;
// "replay write error" is reported once per run.
bool write_error_reported;

[[noreturn]] void read_error()
{
    error_report("replay read error");
    exit(1);
}

void put_or_report(int c)
{
    if (putc(c, replay_file) == EOF && !write_error_reported) {
        write_error_reported = true;
        error_report("replay write error");
    }
}

// Bytes left between the read position and the end of the log.
uint64_t bytes_left()
{
    struct stat st;
    long pos = ftell(replay_file);
    if (pos < 0 || fstat(fileno(replay_file), &st) != 0 || st.st_size < pos) {
        return 0;
    }
    return uint64_t(st.st_size) - uint64_t(pos);
}

} // namespace

bool replay_write_error()
{
    return write_error_reported;
}

void replay_reset_write_error()
{
    write_error_reported = false;
}

void replay_put_byte(uint8_t byte)
{
    if (replay_file) {
        put_or_report(byte);
    }
}

void replay_put_event(uint8_t event)
{
    assert(event < EVENT_COUNT);
    replay_put_byte(event);
}

void replay_put_word(uint16_t word)
{
    replay_put_byte(word >> 8);
    replay_put_byte(word);
}

void replay_put_dword(uint32_t dword)
{
    replay_put_word(dword >> 16);
    replay_put_word(dword);
}

void replay_put_qword(int64_t qword)
{
    replay_put_dword(uint64_t(qword) >> 32);
    replay_put_dword(uint32_t(qword));
}

void replay_put_array(const uint8_t *buf, size_t size)
{
    if (!replay_file) {
        return;
    }
    replay_put_dword(uint32_t(size));
    if (size && fwrite(buf, 1, size, replay_file) != size && !write_error_reported) {
        write_error_reported = true;
        error_report("replay write error");
    }
}

uint8_t replay_get_byte()
{
    if (!replay_file) {
        return 0;
    }
    int c = getc(replay_file);
    // End of file and errors are seen by replay_check_error.
    return c == EOF ? 0 : uint8_t(c);
}

uint16_t replay_get_word()
{
    uint16_t hi = replay_get_byte();
    return uint16_t(hi << 8 | replay_get_byte());
}

uint32_t replay_get_dword()
{
    uint32_t hi = replay_get_word();
    return hi << 16 | replay_get_word();
}

int64_t replay_get_qword()
{
    uint64_t hi = replay_get_dword();
    return int64_t(hi << 32 | replay_get_dword());
}

size_t replay_get_array(uint8_t *buf, size_t capacity)
{
    if (!replay_file) {
        return 0;
    }
    size_t size = replay_get_dword();
    if (size > capacity || fread(buf, 1, size, replay_file) != size) {
        read_error();
    }
    return size;
}

void replay_get_array_alloc(uint8_t **buf, size_t *size)
{
    *buf = nullptr;
    *size = 0;
    if (!replay_file) {
        return;
    }
    size_t len = replay_get_dword();
    // A length from a foreign log must not decide a huge allocation.
    if (len > bytes_left()) {
        read_error();
    }
    if (len == 0) {
        return;
    }
    *buf = static_cast<uint8_t *>(g_malloc(len));
    if (fread(*buf, 1, len, replay_file) != len) {
        read_error();
    }
    *size = len;
}

void replay_check_error()
{
    if (!replay_file) {
        return;
    }
    if (feof(replay_file)) {
        error_report("replay file is over");
        zyva_system_vmstop_request_prepare();
        zyva_system_vmstop_request(RUN_STATE_PAUSED);
    } else if (ferror(replay_file)) {
        error_report("replay file is over or something goes wrong");
        zyva_system_vmstop_request_prepare();
        zyva_system_vmstop_request(RUN_STATE_INTERNAL_ERROR);
    }
}

void replay_fetch_data_kind()
{
    if (!replay_file || replay_state.has_unread_data) {
        return;
    }
    replay_state.data_kind = replay_get_byte();
    if (replay_state.data_kind == EVENT_INSTRUCTION) {
        uint32_t count = replay_get_dword();
        // The signed count and its accounting cannot take more.
        if (count > uint32_t(INT32_MAX)) {
            error_report("Replay: invalid instruction count %u", count);
            exit(1);
        }
        replay_state.instructions_count = int32_t(count);
    }
    replay_check_error();
    if (feof(replay_file)) {
        // A cut log ends as if its end event were next: nothing more runs.
        replay_state.data_kind = EVENT_END;
        replay_state.instructions_count = 0;
    }
    replay_state.has_unread_data = 1;
    if (replay_state.data_kind >= EVENT_COUNT) {
        error_report("Replay: unknown event kind %d", int(replay_state.data_kind));
        exit(1);
    }
}

void replay_finish_event()
{
    replay_state.has_unread_data = 0;
    replay_log_moved();
    replay_fetch_data_kind();
}

bool replay_next_event_is(int event)
{
    if (replay_state.instructions_count != 0) {
        assert(replay_state.data_kind == EVENT_INSTRUCTION);
        return event == EVENT_INSTRUCTION;
    }
    for (;;) {
        unsigned kind = replay_state.data_kind;
        if (kind == unsigned(event)) {
            return true;
        }
        if (kind < EVENT_SHUTDOWN || kind > EVENT_SHUTDOWN_LAST) {
            return false;
        }
        replay_finish_event();
        zyva_system_shutdown_request(ShutdownCause(kind - EVENT_SHUTDOWN));
    }
}

void replay_mutex_lock()
{
    if (replay_mode.load() == REPLAY_MODE_NONE) {
        return;
    }
    assert(!zyva_mutex_iothread_locked());
    assert(!replay_mutex_locked());
    replay_lock.lock();
    replay_locked = true;
}

void replay_mutex_take_at_start()
{
    assert(!replay_mutex_locked());
    // Start-up holds the big lock here; the replay lock comes first.
    const bool big_locked = zyva_mutex_iothread_locked();
    if (big_locked) {
        zyva_mutex_unlock_iothread();
    }
    replay_lock.lock();
    replay_locked = true;
    if (big_locked) {
        zyva_mutex_lock_iothread();
    }
}

void replay_mutex_unlock()
{
    if (replay_mode.load() == REPLAY_MODE_NONE) {
        return;
    }
    assert(replay_mutex_locked());
    replay_locked = false;
    replay_lock.unlock();
}

bool replay_mutex_locked()
{
    return replay_locked;
}
