// Main-loop sources that fire when a channel's descriptors are ready.
//
// Each is a GSource polling the descriptors through GPollFD records, so
// readiness is level-triggered: a condition that holds (a socket with room
// to write) fires at every main-loop pass until the callback returns false.
// The callback has the ZIOChannelFunc signature and gets the requested
// conditions that hold; G_IO_HUP and G_IO_ERR reach it when it asked for
// them.  When only a hang-up or error holds that it did not ask for, it
// gets every bit it asked for, so its next transfer sees the end of stream
// or the failure instead of the loop waking for nothing forever.
//
// Every source holds a channel reference until it is finalized.  None is
// attached here: the caller attaches it (zio_channel_add_watch_full).
#pragma once

#include "io/channel.h"

// One descriptor (file channels).
GSource *zio_watch_new_handle(ZIOChannel *ioc, int fd, GIOCondition condition);
// A socket; makes the socket non-blocking, as every socket that is watched
// must be.
GSource *zio_watch_new_socket(ZIOChannel *ioc, int fd, GIOCondition condition);
// A read and a write descriptor (command channels): the read one is polled
// for the condition's G_IO_IN, the write one for its G_IO_OUT; the two may
// be the same descriptor.
GSource *zio_watch_new_handle_pair(ZIOChannel *ioc, int readfd, int writefd,
                                   GIOCondition condition);
