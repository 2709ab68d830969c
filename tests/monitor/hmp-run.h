// Running human-monitor command lines in tests: a collecting monitor,
// current while a line runs, and its output as a terminal shows it (CR LF
// as LF).
#pragma once

#include "util/osdep.h"

#include <string>

#include "capture-monitor.h"
#include "monitor/hmp.h"

class HmpRun {
public:
    // The output of one command line.
    std::string operator()(const std::string &line)
    {
        handle_hmp_command(mon_.get(), line.c_str());
        return take();
    }
    // What was printed since the last take.
    std::string take()
    {
        std::string out = mon_.lines();
        mon_.clear();
        return out;
    }
    Monitor *mon() { return mon_.get(); }

private:
    CaptureMonitor mon_;
};
