// The character-device events of record/replay, until the replay layer
// exists.
//
// There is no log file: record mode appends the events to a queue in
// memory and play mode takes them back from its head, so one process can
// record a run and replay it (which is what the tests do).  Received bytes
// are delivered at once in record mode, as the real layer would deliver
// them at their place in the log.  In mode none nothing here is reached.
#include "util/osdep.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

#include "chardev/char.h"
#include "sysemu/replay.h"
#include "util/error-report.h"

namespace {

enum class CharEvent { Write, ReadAll };

struct Event {
    CharEvent kind;
    int result;
    int count;
    std::vector<uint8_t> data;
};

struct ReplayChar {
    std::mutex lock;
    std::vector<Chardev *> drivers;
    std::deque<Event> log;
};

ReplayChar &state()
{
    static auto *s = new ReplayChar;
    return *s;
}

// The next event of the log when it is of the kind; exits otherwise.
Event take(CharEvent kind, const char *missing)
{
    ReplayChar &s = state();
    std::lock_guard guard(s.lock);
    if (s.log.empty() || s.log.front().kind != kind) {
        error_report("%s", missing);
        exit(1);
    }
    Event ev = std::move(s.log.front());
    s.log.pop_front();
    return ev;
}

void put(Event ev)
{
    ReplayChar &s = state();
    std::lock_guard guard(s.lock);
    s.log.push_back(std::move(ev));
}

} // namespace

void replay_register_char_driver(Chardev *chr)
{
    if (replay_mode == REPLAY_MODE_NONE) {
        return;
    }
    ReplayChar &s = state();
    std::lock_guard guard(s.lock);
    s.drivers.push_back(chr);
}

void replay_chr_be_write(Chardev *chr, const uint8_t *buf, int len)
{
    {
        ReplayChar &s = state();
        std::lock_guard guard(s.lock);
        if (std::find(s.drivers.begin(), s.drivers.end(), chr) == s.drivers.end()) {
            error_report("Replay: cannot find char driver");
            exit(1);
        }
    }
    zyva_chr_be_write_impl(chr, buf, len);
}

void replay_char_write_event_save(int res, int offset)
{
    put({CharEvent::Write, res, offset, {}});
}

void replay_char_write_event_load(int *res, int *offset)
{
    Event ev = take(CharEvent::Write, "Missing character write event in the replay log");
    *res = ev.result;
    *offset = ev.count;
}

void replay_char_read_all_save_buf(const uint8_t *buf, int len)
{
    put({CharEvent::ReadAll, len, len, std::vector<uint8_t>(buf, buf + len)});
}

void replay_char_read_all_save_error(int res)
{
    put({CharEvent::ReadAll, res, 0, {}});
}

int replay_char_read_all_load(uint8_t *buf, int max)
{
    Event ev = take(CharEvent::ReadAll, "Missing character read all event in the replay log");
    if (ev.result < 0) {
        return ev.result;
    }
    int n = std::min(int(ev.data.size()), max);
    memcpy(buf, ev.data.data(), size_t(n));
    return n;
}
