// Captures what the log facility prints under a mask for the life of the
// object: the stream and mask in force before come back at its end.
#pragma once

#include "util/osdep.h"

#include <cstdio>
#include <string>

#include "util/log.h"

class LogCapture {
public:
    explicit LogCapture(uint32_t mask)
        : saved_file_(zyva_logfile.load()), saved_level_(zyva_loglevel.load())
    {
        file_ = open_memstream(&buf_, &len_);
        zyva_logfile.store(file_);
        zyva_loglevel.store(mask);
    }
    ~LogCapture()
    {
        zyva_logfile.store(saved_file_);
        zyva_loglevel.store(saved_level_);
        fclose(file_);
        free(buf_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Everything printed so far.
    std::string text()
    {
        fflush(file_);
        return std::string(buf_, len_);
    }

private:
    FILE *saved_file_;
    uint32_t saved_level_;
    FILE *file_;
    char *buf_ = nullptr;
    size_t len_ = 0;
};
