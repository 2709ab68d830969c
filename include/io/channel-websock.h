// "zio-channel-websock": the server end of an RFC 6455 websocket over
// another channel, its master.  After the HTTP upgrade handshake the user's
// writes leave as unmasked binary frames and the payload of the client's
// masked binary frames is what the user reads; pings are answered and a
// close frame ends the stream.  All of it runs in the main loop.
#pragma once

#include "util/osdep.h"

#include "io/channel.h"
#include "io/task.h"
#include "util/buffer.h"

#define TYPE_ZIO_CHANNEL_WEBSOCK "zio-channel-websock"
#define ZIO_CHANNEL_WEBSOCK(obj) OBJECT_CHECK(ZIOChannelWebsock, (obj), TYPE_ZIO_CHANNEL_WEBSOCK)

struct ZIOChannelWebsock {
    ZIOChannel parent;
    ZIOChannel *master;
    // Read from the master, not yet decoded (during the handshake: the request).
    Buffer encoded_input;
    // Replies and frames not yet written to the master.
    Buffer encoded_output;
    // Unmasked binary payload waiting for the user.
    Buffer decoded_input;
    size_t payload_remain;
    // Bytes of encoded_output to write before the last queued pong is out.
    size_t pong_pending;
    uint8_t mask[4];
    guint flush_watch_id;
    // The flush watch's first error, reported by every later read and write.
    Error *stored_error;
    bool at_eof;
    uint8_t opcode;
};

ZIOChannelWebsock *zio_channel_websock_new_server(ZIOChannel *master);
// Runs the upgrade handshake in the default context; func learns the
// outcome through zio_task_propagate_error.
void zio_channel_websock_handshake(ZIOChannelWebsock *ioc, ZIOTaskFunc *func, void *opaque,
                                   GDestroyNotify destroy);
