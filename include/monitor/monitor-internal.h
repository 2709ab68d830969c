// The monitor's own records: the session, the list of monitors and the
// functions the monitor's files share (monitor/monitor.cc: the core and the
// human session; monitor-zmp.cc: the machine protocol; monitor-event.cc:
// events; monitor-fd.cc: descriptors).  Tests use it to build a monitor
// whose output is only collected (monitor_data_init with skip_flush).
//
// Threads and locks: monitor_lock guards mon_list and the event-throttling
// state; out_lock guards outbuf, out_watch and mux_out; zmp_queue_lock the
// two queues.  monitor_lock is taken before any zmp_queue_lock.
// suspend_cnt and connection change only atomically (the monitor I/O
// thread reads them while the main thread changes them).
#pragma once

#include "util/osdep.h"

#include <atomic>

#include "chardev/char-fe.h"
#include "monitor/monitor.h"
#include "util/intrusive-list.h"
#include "util/intrusive-tailq.h"
#include "util/thread.h"
#include "zapi-gen/zapi-types-misc.h"
#include "zapi/zmp/dispatch.h"
#include "zobject/json-streamer.h"

struct HmpCommand;
struct ReadLineState;
struct ZString;
struct IOThread;
struct BottomHalf;

// A descriptor stored under a name by "getfd".
struct MonFd {
    char *name;
    int fd;
    IListLink<MonFd> link;
};

struct Monitor {
    CharFrontEnd chr;
    // 1 once a human monitor saw its device open; until then multiplexer
    // focus changes only adjust suspend_cnt.
    int reset_seen;
    int flags;
    // Input is read only while it is 0.
    int suspend_cnt;
    // Output stays in outbuf and never reaches a device.
    bool skip_flush;
    // MONITOR_USE_OOB: the device's handlers and the writing of replies
    // run in the monitor I/O thread.
    bool use_io_thread;

    ZyvaMutex out_lock;
    ZString *outbuf;
    // The pending write watch, 0 when none.
    unsigned out_watch;
    // 1 while a multiplexer gave the focus to another front end: output is
    // held back.
    int mux_out;

    // The line editor of an interactive human monitor, else null.
    ReadLineState *rs;

    // Machine protocol only.
    JSONMessageParser parser;
    // zmp_cap_negotiation_commands or zmp_commands.
    ZmpCommandList *commands;
    bool zmp_caps[ZMP_CAPABILITY__MAX];
    // The open connection has had its greeting (changed only atomically:
    // the device may announce a client from two threads).
    bool zmp_greeted;
    ZyvaMutex zmp_queue_lock;
    // ZmpRequest records waiting for the main thread.
    GQueue *zmp_requests;
    // Replies and events (ZObject) waiting for the monitor I/O thread.
    GQueue *zmp_responses;
    // Counts the connections that closed: a reply computed for an earlier
    // connection is dropped, so a new client never reads a stranger's.
    unsigned connection;

    // Canonical object path of the selected CPU, or null.
    char *mon_cpu_path;
    const HmpCommand *cmd_table;
    // Descriptors stored by name, newest first.
    IListHead<MonFd> fds;
    ITailLink<Monitor> link;
};

// Descriptors one request may bring: as many as a socket device holds.
constexpr int ZMP_REQUEST_MAX_FDS = 16;

// One request queued for the main thread.
struct ZmpRequest {
    Monitor *mon;
    // The request's "id" (a reference), or null.
    ZObject *id;
    // The request, its "id" removed.
    ZDict *req;
    // The monitor was suspended for this request.
    bool need_resume;
    // Monitor::connection when the request arrived.
    unsigned connection;
    // The descriptors that came with the request's bytes, -1 once taken;
    // those left after its dispatch are closed.
    int fds[ZMP_REQUEST_MAX_FDS];
    int nfds;
};

// While the calling thread dispatches a machine-protocol request: true,
// and *fd is the next descriptor that came with it (-1 when none is left).
bool monitor_take_request_fd(int *fd);
// Closes the descriptors pending on mon's device.
void monitor_close_passed_fds(Monitor *mon);

// At most this many in-band requests wait in one monitor's queue.
constexpr unsigned ZMP_REQ_QUEUE_LEN_MAX = 8;

// ---- monitor.cc ----

extern ZyvaMutex monitor_lock;
// Every live monitor; new ones at the head.  Guarded by monitor_lock.
extern ITailHead<Monitor> mon_list;
// Sessions whose device is open, of both kinds.
extern std::atomic<int> mon_refcount;
// The monitor I/O thread and the two bottom halves of the machine protocol.
extern IOThread *mon_iothread;
extern BottomHalf *zmp_dispatcher_bh;
extern BottomHalf *zmp_respond_bh;

void monitor_data_init(Monitor *mon, bool skip_flush, bool use_io_thread);
void monitor_data_destroy(Monitor *mon);
void monitor_list_append(Monitor *mon);
int monitor_can_read(void *opaque);
// The text collected in outbuf (a skip_flush monitor's whole output).
const char *monitor_outbuf(Monitor *mon);

// ---- monitor-zmp.cc ----

extern ZmpCommandList zmp_commands;
extern ZmpCommandList zmp_cap_negotiation_commands;

void monitor_init_zmp_commands();
// Installs the machine protocol on a new monitor (monitor_init's step for
// MONITOR_USE_CONTROL); lists the monitor, from the I/O thread when it
// uses it.
void monitor_zmp_setup(Monitor *mon);
void monitor_json_emitter(Monitor *mon, const ZObject *data);
void monitor_zmp_bh_dispatcher(void *opaque);
void monitor_zmp_bh_responder(void *opaque);
// Drops every queued request and response of mon (its connection closed).
void monitor_zmp_cleanup_queues(Monitor *mon);
// Past "zmp_capabilities": the session takes commands and events.
bool monitor_zmp_in_command_mode(Monitor *mon);

// Commands the monitor registers beside the schema's; their owners
// (device management, networking) define them.
void zmp_device_add(ZDict *args, ZObject **ret, Error **errp);
void zmp_netdev_add(ZDict *args, ZObject **ret, Error **errp);

// ---- monitor-event.cc ----

void monitor_zapi_event_init();

// ---- monitor-fd.cc ----

// Closes and frees every named descriptor of mon.
void monitor_fds_free(Monitor *mon);
