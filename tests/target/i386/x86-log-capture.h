// Test helper: sends the log, with a chosen mask, to a temporary file and
// hands back what was printed.  The file goes away with the capture.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "util/error.h"
#include "util/log.h"

class X86LogCapture {
  public:
    explicit X86LogCapture(int mask) { start(mask); }
    X86LogCapture(const X86LogCapture &) = delete;
    X86LogCapture &operator=(const X86LogCapture &) = delete;

    ~X86LogCapture()
    {
        stop();
        unlink(path_);
    }

    // Flushes the log, turns it off and closes it; later calls do nothing.
    void stop()
    {
        if (!open_) {
            return;
        }
        open_ = false;
        zyva_log_flush();
        zyva_set_log(0);
        zyva_log_close();
    }

    // Stops the capture and returns everything printed.
    std::string text()
    {
        stop();
        std::stringstream text;
        text << std::ifstream(path_).rdbuf();
        return text.str();
    }

  private:
    void start(int mask)
    {
        int fd = mkstemp(path_);
        ASSERT_GE(fd, 0);
        close(fd);
        zyva_set_log_filename(path_, &error_abort);
        zyva_set_log(mask);
        open_ = true;
    }

    char path_[32] = "/tmp/zyva-x86-log-XXXXXX";
    bool open_ = false;
};
