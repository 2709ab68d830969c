// Command channels ("zio-channel-command"): a pair of pipe descriptors to a
// child process, spawned here or given by the caller.
#pragma once

#include "io/channel.h"

#define TYPE_ZIO_CHANNEL_COMMAND "zio-channel-command"

struct ZIOChannelCommand {
    ZIOChannel parent;
    // Both -1 when none; they may be the same descriptor.
    int writefd;
    int readfd;
    // -1 when unknown.  A known child is reaped when the channel closes or
    // goes, at once when it has exited, else by a child watch of the
    // default main context.
    int64_t pid;
};

#define ZIO_CHANNEL_COMMAND(obj) OBJECT_CHECK(ZIOChannelCommand, (obj), TYPE_ZIO_CHANNEL_COMMAND)

// A channel owning the descriptors.
ZIOChannelCommand *zio_channel_command_new_pid(int writefd, int readfd, int64_t pid);
// Runs argv[0] (a path, not searched) with argv; flags' access mode picks
// the pipes: O_RDONLY reads the child's stdout, O_WRONLY writes its stdin,
// O_RDWR both.  Null with "Unable to spawn command" and the errno on
// failure.
ZIOChannelCommand *zio_channel_command_new_spawn(const char *const argv[], int flags,
                                                 Error **errp);
