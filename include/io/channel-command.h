// Command channels ("zio-channel-command"): a pair of pipe descriptors to a
// child process.  Spawning is not offered: only channels over descriptors
// that the caller already has are made.
#pragma once

#include "io/channel.h"

#define TYPE_ZIO_CHANNEL_COMMAND "zio-channel-command"

struct ZIOChannelCommand {
    ZIOChannel parent;
    // Both -1 when none; they may be the same descriptor.
    int writefd;
    int readfd;
    // -1 when unknown; the child is never waited for.
    int64_t pid;
};

#define ZIO_CHANNEL_COMMAND(obj) OBJECT_CHECK(ZIOChannelCommand, (obj), TYPE_ZIO_CHANNEL_COMMAND)

// A channel owning the descriptors.
ZIOChannelCommand *zio_channel_command_new_pid(int writefd, int readfd, int64_t pid);
// Always null with ENOSYS "Command spawn not supported on this platform".
ZIOChannelCommand *zio_channel_command_new_spawn(const char *const argv[], int flags,
                                                 Error **errp);
