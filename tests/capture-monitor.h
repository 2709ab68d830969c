// A monitor whose output is only collected (skip_flush), for tests of what
// subsystems print for the current monitor's command: nothing reaches a
// device, everything stays in its outbuf with every newline as CR LF.
#pragma once

#include "util/osdep.h"

#include <string>

#include "monitor/monitor-internal.h"
#include "zobject/zstring.h"

class CaptureMonitor {
public:
    enum Kind { Human, MachineProtocol };

    explicit CaptureMonitor(Kind kind = Human)
    {
        monitor_data_init(&mon_, true, false);
        mon_.flags = kind == MachineProtocol ? MONITOR_USE_CONTROL : 0;
    }
    ~CaptureMonitor()
    {
        // No parser was ever set up.
        mon_.flags = 0;
        monitor_data_destroy(&mon_);
    }
    CaptureMonitor(const CaptureMonitor &) = delete;
    CaptureMonitor &operator=(const CaptureMonitor &) = delete;

    Monitor *get() { return &mon_; }
    // Everything printed, as it would leave: lines end in CR LF.
    std::string out() { return monitor_outbuf(&mon_); }
    // The same as a terminal shows it: CR LF as LF.
    std::string lines()
    {
        std::string s = out();
        std::string r;
        for (size_t i = 0; i < s.size(); i++) {
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
                continue;
            }
            r += s[i];
        }
        return r;
    }
    void clear()
    {
        zobject_unref(mon_.outbuf);
        mon_.outbuf = zstring_new();
    }

private:
    Monitor mon_;
};
