// The port a listening socket character device took, read back from its
// filename ("disconnected:tcp:HOST:PORT,server"), for devices made on
// port 0.
#pragma once

#include "util/osdep.h"

#include <string>

#include "chardev/char.h"

inline uint16_t listening_port(Chardev *chr)
{
    std::string name = chr->filename;
    size_t end = name.rfind(",server");
    size_t colon = name.rfind(':', end);
    return uint16_t(std::stoi(name.substr(colon + 1, end - colon - 1)));
}
