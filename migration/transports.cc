// The migration transports: sockets (tcp: and unix:), an inherited or
// handed-over descriptor (fd:) and a shell command's pipes (exec:).
#include "util/osdep.h"

#include "migration/transport.h"

#include <cerrno>
#include <fcntl.h>

#include "io/channel-command.h"
#include "io/channel-file.h"
#include "io/channel-socket.h"
#include "io/net-listener.h"
#include "io/task.h"
#include "migration/incoming.h"
#include "migration/migration.h"
#include "monitor/monitor.h"
#include "util/cutils.h"
#include "util/error.h"
#include "util/sockets.h"
#include "util/startup-fds.h"
#include "zapi-gen/zapi-types-sockets.h"
#include "zom/object.h"

#include "trace/trace-migration.h"

namespace {

// ---- Sockets ----

struct SocketConnectData {
    MigrationState *s;
    // The inet host, for TLS; null for unix.
    char *hostname;
};

void socket_connect_data_free(void *opaque)
{
    auto *data = static_cast<SocketConnectData *>(opaque);
    g_free(data->hostname);
    g_free(data);
}

void socket_outgoing_migration(ZIOTask *task, void *opaque)
{
    auto *data = static_cast<SocketConnectData *>(opaque);
    ZIOChannel *sioc = ZIO_CHANNEL(zio_task_get_source(task));
    Error *err = nullptr;
    if (zio_task_propagate_error(task, &err)) {
        trace_migration_socket_outgoing_error(error_get_message(err));
    } else {
        trace_migration_socket_outgoing_connected(data->hostname);
    }
    migration_channel_connect(data->s, sioc, data->hostname, err);
    object_unref(OBJECT(sioc));
}

// Takes saddr.
void socket_start_outgoing_migration(MigrationState *s, SocketAddress *saddr)
{
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    auto *data = g_new0(SocketConnectData, 1);
    data->s = s;
    if (saddr->type == SOCKET_ADDRESS_TYPE_INET) {
        data->hostname = g_strdup(saddr->u.inet.host);
    }
    zio_channel_set_name(ZIO_CHANNEL(sioc), "migration-socket-outgoing");
    zio_channel_socket_connect_async(sioc, saddr, socket_outgoing_migration, data,
                                     socket_connect_data_free, nullptr);
    zapi_free_SocketAddress(saddr);
}

void socket_accept_incoming_migration(ZIONetListener *listener, ZIOChannelSocket *cioc,
                                      void *opaque)
{
    trace_migration_socket_incoming_accepted();
    zio_channel_set_name(ZIO_CHANNEL(cioc), "migration-socket-incoming");
    migration_channel_process_incoming(ZIO_CHANNEL(cioc));
    if (migration_has_all_channels()) {
        // Only the first client is taken.
        zio_net_listener_disconnect(listener);
        object_unref(OBJECT(listener));
    }
}

// Takes saddr.
void socket_start_incoming_migration(SocketAddress *saddr, Error **errp)
{
    ZIONetListener *listener = zio_net_listener_new();
    zio_net_listener_set_name(listener, "migration-socket-listener");
    if (zio_net_listener_open_sync(listener, saddr, errp) < 0) {
        object_unref(OBJECT(listener));
    } else {
        zio_net_listener_set_client_func(listener, socket_accept_incoming_migration, nullptr,
                                         nullptr);
    }
    zapi_free_SocketAddress(saddr);
}

SocketAddress *tcp_address(const char *host_port, Error **errp)
{
    auto *saddr = g_new0(SocketAddress, 1);
    saddr->type = SOCKET_ADDRESS_TYPE_INET;
    if (inet_parse(&saddr->u.inet, host_port, errp) < 0) {
        zapi_free_SocketAddress(saddr);
        return nullptr;
    }
    return saddr;
}

SocketAddress *unix_address(const char *path)
{
    auto *saddr = g_new0(SocketAddress, 1);
    saddr->type = SOCKET_ADDRESS_TYPE_UNIX;
    saddr->u.z_unix.path = g_strdup(path);
    return saddr;
}

// ---- Descriptors and commands on the incoming side ----

gboolean accept_incoming_readable(ZIOChannel *ioc, GIOCondition condition, void *opaque)
{
    migration_channel_process_incoming(ioc);
    object_unref(OBJECT(ioc));
    return G_SOURCE_REMOVE;
}

// Watches ioc (whose reference goes to the watch) for its first data.
void watch_incoming(ZIOChannel *ioc)
{
    zio_channel_add_watch_full(ioc, G_IO_IN, accept_incoming_readable, nullptr, nullptr, nullptr);
}

// A descriptor number: digits only, with the usual 0x and 0 prefixes.
bool parse_fd_number(const char *str, int *fd)
{
    if (!g_ascii_isdigit(str[0])) {
        return false;
    }
    int32_t value;
    if (zyva_strtoint(str, nullptr, 0, &value) < 0 || value < 0) {
        return false;
    }
    *fd = value;
    return true;
}

const char *const shell = "/bin/sh";

} // namespace

void tcp_start_outgoing_migration(MigrationState *s, const char *host_port, Error **errp)
{
    if (SocketAddress *saddr = tcp_address(host_port, errp)) {
        socket_start_outgoing_migration(s, saddr);
    }
}

void unix_start_outgoing_migration(MigrationState *s, const char *path, Error **errp)
{
    socket_start_outgoing_migration(s, unix_address(path));
}

void tcp_start_incoming_migration(const char *host_port, Error **errp)
{
    if (SocketAddress *saddr = tcp_address(host_port, errp)) {
        socket_start_incoming_migration(saddr, errp);
    }
}

void unix_start_incoming_migration(const char *path, Error **errp)
{
    socket_start_incoming_migration(unix_address(path), errp);
}

void fd_start_outgoing_migration(MigrationState *s, const char *fdname, Error **errp)
{
    int fd = monitor_get_fd(monitor_cur(), fdname, errp);
    if (fd == -1) {
        return;
    }
    trace_migration_fd_outgoing(fd);
    ZIOChannel *ioc = zio_channel_new_fd(fd, errp);
    if (!ioc) {
        close(fd);
        return;
    }
    zio_channel_set_name(ioc, "migration-fd-outgoing");
    migration_channel_connect(s, ioc, nullptr, nullptr);
    object_unref(OBJECT(ioc));
}

void fd_start_incoming_migration(const char *fdstr, Error **errp)
{
    int fd;
    if (!parse_fd_number(fdstr, &fd)) {
        error_set_generic(errp, "Parameter 'fd' expects a file descriptor number");
        return;
    }
    // A descriptor that is not open would only show later as a stream that
    // is not a migration stream.
    if (fcntl(fd, F_GETFD) < 0) {
        error_set_errno(errp, errno, "File descriptor %d is not open", fd);
        return;
    }
    // Open, but perhaps as one of the program's own (the caller closed it
    // and the program reused the number).
    if (!startup_fd_take(fd)) {
        error_set_generic(errp,
                          "File descriptor %d was not handed to the program at start (or was "
                          "taken already)",
                          fd);
        return;
    }
    trace_migration_fd_incoming(fd);
    ZIOChannel *ioc = zio_channel_new_fd(fd, errp);
    if (!ioc) {
        close(fd);
        return;
    }
    zio_channel_set_name(ioc, "migration-fd-incoming");
    watch_incoming(ioc);
}

void exec_start_outgoing_migration(MigrationState *s, const char *command, Error **errp)
{
    trace_migration_exec_outgoing(command);
    const char *argv[] = {shell, "-c", command, nullptr};
    ZIOChannelCommand *cioc = zio_channel_command_new_spawn(argv, O_RDWR, errp);
    if (!cioc) {
        return;
    }
    zio_channel_set_name(ZIO_CHANNEL(cioc), "migration-exec-outgoing");
    migration_channel_connect(s, ZIO_CHANNEL(cioc), nullptr, nullptr);
    object_unref(OBJECT(cioc));
}

void exec_start_incoming_migration(const char *command, Error **errp)
{
    trace_migration_exec_incoming(command);
    const char *argv[] = {shell, "-c", command, nullptr};
    ZIOChannelCommand *cioc = zio_channel_command_new_spawn(argv, O_RDWR, errp);
    if (!cioc) {
        return;
    }
    zio_channel_set_name(ZIO_CHANNEL(cioc), "migration-exec-incoming");
    watch_incoming(ZIO_CHANNEL(cioc));
}
