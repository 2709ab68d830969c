// Captures what the log facility prints under a mask for the life of the
// object: the stream and mask in force before come back at its end.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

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

// What fn prints to the log under mask; the test fails when fn prints
// anything on the standard error stream instead.
template <typename Fn> std::string log_under(uint32_t mask, Fn &&fn)
{
    testing::internal::CaptureStderr();
    std::string text;
    {
        LogCapture log(mask);
        fn();
        text = log.text();
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    return text;
}
