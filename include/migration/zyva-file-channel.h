// Saved-state streams over an I/O channel, in either direction, each with
// a return path in the opposite direction on the same channel.
#pragma once

#include "util/osdep.h"

struct ZIOChannel;
struct ZYVAFile;

// Each stream holds a reference on the channel until it is closed.
ZYVAFile *zyva_file_open_channel_input(ZIOChannel *ioc);
ZYVAFile *zyva_file_open_channel_output(ZIOChannel *ioc);
