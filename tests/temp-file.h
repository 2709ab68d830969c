// A file of given bytes under /tmp, for tests that hand a path to the code
// under test; removed with the object.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zyva_test {

class TempFile {
public:
    // Named "/tmp/zyva-<what>-XXXXXX".
    TempFile(const char *what, std::string_view bytes)
    {
        std::string tmpl = std::string("/tmp/zyva-") + what + "-XXXXXX";
        int fd = mkstemp(tmpl.data());
        EXPECT_GE(fd, 0) << tmpl;
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(fd);
        path_ = tmpl;
    }
    TempFile(const char *what, const std::vector<uint8_t> &bytes)
        : TempFile(what,
                   std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()))
    {
    }
    ~TempFile() { unlink(path_.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    const std::string &path() const { return path_; }
    // The name without its directory.
    std::string base() const { return path_.substr(path_.rfind('/') + 1); }

private:
    std::string path_;
};

} // namespace zyva_test
