// Test helper: turns chosen trace events on, sends the log to a temporary
// file, and hands back what was printed.
#pragma once

#include "util/osdep.h"

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trace/control.h"
#include "util/error.h"
#include "util/log.h"
#include "util/module.h"

class TraceCapture {
public:
    explicit TraceCapture(std::initializer_list<const char *> events) : events_(events)
    {
        static bool registered;
        if (!registered) {
            module_call_init(MODULE_INIT_TRACE);
            registered = true;
        }
        dir_ = g_dir_make_tmp("trace-capture-XXXXXX", nullptr);
        EXPECT_NE(dir_, nullptr);
        path_ = std::string(dir_) + "/log";
        zyva_set_log_filename(path_.c_str(), &error_abort);
        zyva_set_log(0);
        for (const char *name : events_) {
            TraceEvent *ev = trace_find_event(name);
            EXPECT_NE(ev, nullptr) << name;
            trace_event_switch(ev, true);
        }
    }

    ~TraceCapture() { stop(); }

    // Everything printed since the start; later calls return "".
    std::string stop()
    {
        if (!dir_) {
            return "";
        }
        for (const char *name : events_) {
            trace_event_switch(trace_find_event(name), false);
        }
        zyva_log_flush();
        std::stringstream text;
        text << std::ifstream(path_).rdbuf();
        zyva_log_close();
        unlink(path_.c_str());
        rmdir(dir_);
        g_free(dir_);
        dir_ = nullptr;
        return text.str();
    }

private:
    std::vector<const char *> events_;
    char *dir_ = nullptr;
    std::string path_;
};

// The lines of a captured log that belong to `event`, without their time
// prefix ("event field ...").
inline std::vector<std::string> trace_lines(const std::string &log, const std::string &event)
{
    std::vector<std::string> out;
    std::string key = ":" + event + " ";
    for (size_t pos = 0; pos < log.size();) {
        size_t end = log.find('\n', pos);
        if (end == std::string::npos) {
            end = log.size();
        }
        std::string line = log.substr(pos, end - pos);
        size_t at = line.find(key);
        if (at != std::string::npos) {
            out.push_back(line.substr(at + 1));
        }
        pos = end + 1;
    }
    return out;
}
