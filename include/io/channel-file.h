// File channels ("zio-channel-file"): one descriptor of a file, pipe or
// device, opened by path or adopted; and zio_channel_new_fd(), which picks
// the socket or the file kind for a descriptor.
#pragma once

#include "io/channel.h"

#define TYPE_ZIO_CHANNEL_FILE "zio-channel-file"

struct ZIOChannelFile {
    ZIOChannel parent;
    // -1 when none.
    int fd;
};

#define ZIO_CHANNEL_FILE(obj) OBJECT_CHECK(ZIOChannelFile, (obj), TYPE_ZIO_CHANNEL_FILE)

// A channel owning fd; never fails.
ZIOChannelFile *zio_channel_file_new_fd(int fd);
// Opens path (close-on-exec); null with "Unable to open PATH: ..." on
// failure.
ZIOChannelFile *zio_channel_file_new_path(const char *path, int flags, mode_t mode,
                                          Error **errp);

// A socket channel for a socket descriptor (null with its error when it
// cannot be adopted), a file channel for anything else.
ZIOChannel *zio_channel_new_fd(int fd, Error **errp);
