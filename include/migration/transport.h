// Migration transports: a URI's rest (after "tcp:", "unix:", "fd:" or
// "exec:") becomes an I/O channel, wrapped in TLS when the tls-creds
// parameter names credentials, and is handed to the outgoing migration or
// to the incoming side.  Main thread only.
#pragma once

#include "util/osdep.h"

#include "crypto/tlscreds.h"

struct Error;
struct MigrationState;
struct ZIOChannel;

// Outgoing starters.  An error set here means nothing was started; else
// the transport calls migration_channel_connect() exactly once, possibly
// later from the main loop.
void tcp_start_outgoing_migration(MigrationState *s, const char *host_port, Error **errp);
void unix_start_outgoing_migration(MigrationState *s, const char *path, Error **errp);
void fd_start_outgoing_migration(MigrationState *s, const char *fdname, Error **errp);
void exec_start_outgoing_migration(MigrationState *s, const char *command, Error **errp);

// Incoming starters: listen or watch; the first connection or readable
// data is handed to migration_channel_process_incoming().
void tcp_start_incoming_migration(const char *host_port, Error **errp);
void unix_start_incoming_migration(const char *path, Error **errp);
// fdstr: a whole non-negative number (decimal, 0x hexadecimal, 0 octal).
void fd_start_incoming_migration(const char *fdstr, Error **errp);
void exec_start_incoming_migration(const char *command, Error **errp);

// The outgoing hand-over; error (or null) is freed here.  With tls-creds
// set, a plain channel is first wrapped and this is called again by the
// handshake's completion.
void migration_channel_connect(MigrationState *s, ZIOChannel *ioc, const char *hostname,
                               Error *error);
// The incoming hand-over; failures are printed.
void migration_channel_process_incoming(ZIOChannel *ioc);

// The tls-creds object for the endpoint, with a reference taken, or null
// with an error.
ZCryptoTLSCreds *migration_tls_get_creds(MigrationState *s, CryptoTLSCredsEndpoint endpoint,
                                         Error **errp);
void migration_tls_channel_connect(MigrationState *s, ZIOChannel *ioc, const char *hostname,
                                   Error **errp);
void migration_tls_channel_process_incoming(MigrationState *s, ZIOChannel *ioc, Error **errp);
