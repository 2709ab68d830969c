// blk-tool: the test helper through which outside tools reach the images
// of the block layer.
//
//   blk-tool info FILE               format, virtual size, cluster size, backing file
//   blk-tool read FILE OFF LEN       the bytes to standard output
//   blk-tool write FILE OFF          standard input to its end, written and flushed
//   blk-tool map FILE                one line per block-status extent: offset length flags
//   blk-tool create FMT FILE SIZE    a new image through the format's legacy
//                                    creation options (-o K=V,...)
//   blk-tool amend [-p] FILE -o K=V,...
//                                    the format's amend with its creation
//                                    options; -p prints "progress: DONE/TOTAL"
//                                    lines
//   blk-tool check [-r leaks|all] FILE
//                                    the driver's consistency check (repairing
//                                    leaks, or everything, with -r): its
//                                    messages on standard error, the counts
//                                    as "key: N" lines; exit 0 when clean, 2
//                                    with corruptions or check errors left or
//                                    a failed check, 3 with only leaks left
//   blk-tool io FILE LINE...         each LINE run through the disk exerciser
//                                    (zyva_io_command), its output on
//                                    standard output
//   blk-tool serve [-w] [--name N] FILE
//                                    FILE over NBD on 127.0.0.1: prints
//                                    "port N" with the bound port and serves
//                                    (writable with -w, export name "" unless
//                                    --name) until SIGTERM or SIGINT
//
// Options may stand anywhere: -f FMT names the format (probed otherwise,
// as -drive does), -o K=V,... gives the node's runtime options (for create,
// the format's creation options), --object TYPE,K=V,... (repeatable)
// creates a user object as -object does, such as the secret that holds an
// image's password.  The tests' "testcow" format is known
// besides the program's own.  FILE is taken as -drive file= takes it,
// "json:" names too; sizes and offsets take k, M, G and T suffixes.  Exit
// status 0, or 1 with the error's text on standard error.
#include "util/osdep.h"

#include <algorithm>
#include <string>
#include <vector>

#include "block/block-int.h"
#include "block/cow-driver.h"
#include "block/block-backend.h"
#include "block/nbd.h"
#include "block/zyva-io.h"
#include "util/sockets.h"
#include "zapi-gen/zapi-commands-block.h"
#include "zapi-gen/zapi-types-sockets.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include "util/cutils.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"
#include "util/option.h"
#include "zobject/zdict.h"
#include "zom/object-interfaces.h"

namespace {

constexpr size_t CHUNK = 1 << 20;

struct Args {
    const char *fmt = nullptr;
    const char *opts = nullptr;
    const char *repair = nullptr;
    bool progress = false;
    std::vector<const char *> operands;
    std::vector<const char *> objects;
    bool writable = false;
    const char *name = nullptr;
};

[[noreturn]] void fail(const char *fmt, ...) ZYVA_PRINTF(1, 2);
void fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    exit(1);
}

[[noreturn]] void fail_err(Error *err)
{
    fail("%s", error_get_message(err));
}

uint64_t parse_size(const char *text)
{
    uint64_t value;
    if (zyva_strtosz(text, nullptr, &value) < 0) {
        fail("Invalid size '%s'", text);
    }
    return value;
}

// The node options of -f and -o.
ZDict *node_options(const Args &a)
{
    ZDict *options = zdict_new();
    if (a.fmt) {
        zdict_put_str(options, "driver", a.fmt);
    }
    if (a.opts) {
        gchar **pairs = g_strsplit(a.opts, ",", -1);
        for (gchar **p = pairs; *p; p++) {
            if (!**p) {
                continue;
            }
            const char *eq = strchr(*p, '=');
            if (!eq) {
                fail("Invalid option '%s'", *p);
            }
            std::string key(*p, size_t(eq - *p));
            zdict_put_str(options, key.c_str(), eq + 1);
        }
        g_strfreev(pairs);
    }
    return options;
}

BlockBackend *open_image(const Args &a, int flags)
{
    Error *err = nullptr;
    BlockBackend *blk = blk_new_open(a.operands[1], nullptr, node_options(a), flags, &err);
    if (!blk) {
        fail_err(err);
    }
    return blk;
}

void close_image(BlockBackend *blk)
{
    blk_unref(blk);
    bdrv_close_all();
}

void need(const Args &a, size_t n, const char *usage)
{
    if (a.operands.size() != n) {
        fail("usage: blk-tool %s", usage);
    }
}

void cmd_info(const Args &a)
{
    need(a, 2, "info FILE");
    BlockBackend *blk = open_image(a, 0);
    BlockNode *bs = blk_bs(blk);
    printf("format: %s\n", bdrv_get_format_name(bs));
    printf("virtual-size: %" PRId64 "\n", bdrv_getlength(bs));
    BlockDriverInfo bdi;
    if (bdrv_get_info(bs, &bdi) == 0 && bdi.cluster_size > 0) {
        printf("cluster-size: %d\n", bdi.cluster_size);
    }
    if (!bs->backing_file.empty()) {
        printf("backing-file: %s\n", bs->backing_file.c_str());
    }
    close_image(blk);
}

void cmd_read(const Args &a)
{
    need(a, 4, "read FILE OFF LEN");
    int64_t offset = int64_t(parse_size(a.operands[2]));
    uint64_t len = parse_size(a.operands[3]);
    BlockBackend *blk = open_image(a, 0);
    std::vector<uint8_t> buf(CHUNK);
    while (len) {
        size_t n = std::min<uint64_t>(len, CHUNK);
        int ret = blk_pread(blk, offset, buf.data(), int(n));
        if (ret < 0) {
            fail("read failed: %s", strerror(-ret));
        }
        if (fwrite(buf.data(), 1, n, stdout) != n) {
            fail("write to standard output failed");
        }
        offset += int64_t(n);
        len -= n;
    }
    close_image(blk);
}

void cmd_write(const Args &a)
{
    need(a, 3, "write FILE OFF");
    int64_t offset = int64_t(parse_size(a.operands[2]));
    BlockBackend *blk = open_image(a, BDRV_O_RDWR);
    std::vector<uint8_t> buf(CHUNK);
    for (;;) {
        size_t n = fread(buf.data(), 1, CHUNK, stdin);
        if (n == 0) {
            break;
        }
        int ret = blk_pwrite(blk, offset, buf.data(), int(n), 0);
        if (ret < 0) {
            fail("write failed: %s", strerror(-ret));
        }
        offset += int64_t(n);
    }
    int ret = blk_flush(blk);
    if (ret < 0) {
        fail("flush failed: %s", strerror(-ret));
    }
    close_image(blk);
}

void cmd_map(const Args &a)
{
    need(a, 2, "map FILE");
    BlockBackend *blk = open_image(a, 0);
    BlockNode *bs = blk_bs(blk);
    int64_t length = bdrv_getlength(bs);
    if (length < 0) {
        fail("Could not get image size: %s", strerror(-int(length)));
    }
    for (int64_t offset = 0; offset < length;) {
        int64_t bytes = std::min(length - offset, BDRV_REQUEST_MAX_BYTES);
        int64_t pnum;
        int ret = bdrv_block_status_above(bs, nullptr, offset, bytes, &pnum, nullptr, nullptr);
        if (ret < 0) {
            fail("block status failed at offset %" PRId64 ": %s", offset, strerror(-ret));
        }
        if (pnum <= 0) {
            break;
        }
        printf("0x%" PRIx64 " 0x%" PRIx64 " 0x%x\n", offset, pnum, ret);
        offset += pnum;
    }
    close_image(blk);
}

void cmd_create(const Args &a)
{
    need(a, 4, "create FMT FILE SIZE");
    uint64_t size = parse_size(a.operands[3]);
    Error *err = nullptr;
    bdrv_img_create(a.operands[2], a.operands[1], nullptr, nullptr, a.opts, size, 0, true, &err);
    if (err) {
        fail_err(err);
    }
}

bool serve_stop;
int serve_pipe[2] = {-1, -1};

// Any thread may take the signal: it only wakes the main loop.
void serve_signal_handler(int)
{
    char c = 0;
    [[maybe_unused]] ssize_t n = write(serve_pipe[1], &c, 1);
}

void serve_signal(void *)
{
    char buf[16];
    while (read(serve_pipe[0], buf, sizeof(buf)) > 0) {
    }
    serve_stop = true;
}

void cmd_serve(const Args &a)
{
    need(a, 2, "serve [-w] [--name N] FILE");
    if (pipe2(serve_pipe, O_NONBLOCK | O_CLOEXEC) < 0) {
        fail("pipe failed: %s", strerror(errno));
    }
    struct sigaction act = {};
    act.sa_handler = serve_signal_handler;
    sigemptyset(&act.sa_mask);
    sigaction(SIGTERM, &act, nullptr);
    sigaction(SIGINT, &act, nullptr);
    signal(SIGPIPE, SIG_IGN);
    zyva_set_fd_handler(serve_pipe[0], serve_signal, nullptr, nullptr);

    BlockBackend *blk = open_image(a, a.writable ? BDRV_O_RDWR : 0);
    Error *err = nullptr;
    SocketAddress *addr = socket_parse("127.0.0.1:0", &err);
    if (!addr) {
        fail_err(err);
    }
    nbd_server_start(addr, nullptr, &err);
    zapi_free_SocketAddress(addr);
    if (err) {
        fail_err(err);
    }
    BlockNode *bs = blk_bs(blk);
    bool writable = a.writable && !bdrv_is_read_only(bs);
    NbdExport *exp =
        nbd_export_new(bs, 0, -1, writable ? 0 : NBD_FLAG_READ_ONLY, nullptr, false, nullptr, &err);
    if (!exp) {
        fail_err(err);
    }
    nbd_export_set_name(exp, a.name ? a.name : "");
    nbd_export_put(exp);
    int port = nbd_server_port();
    if (port < 0) {
        fail("Could not determine the server's port");
    }
    printf("port %d\n", port);
    fflush(stdout);
    zyva_mutex_lock_iothread();
    while (!serve_stop) {
        main_loop_wait(false);
    }
    zyva_mutex_unlock_iothread();
    zmp_nbd_server_stop(nullptr);
    zyva_set_fd_handler(serve_pipe[0], nullptr, nullptr, nullptr);
    close_image(blk);
}

void cmd_check(const Args &a)
{
    need(a, 2, "check [-r leaks|all] FILE");
    int fix = 0;
    if (a.repair) {
        if (!strcmp(a.repair, "leaks")) {
            fix = BDRV_FIX_LEAKS;
        } else if (!strcmp(a.repair, "all")) {
            fix = BDRV_FIX_LEAKS | BDRV_FIX_ERRORS;
        } else {
            fail("Unknown option value for -r (expecting 'leaks' or 'all'): %s", a.repair);
        }
    }
    BlockBackend *blk = open_image(a, BDRV_O_CHECK | (fix ? BDRV_O_RDWR : 0));
    BlockNode *bs = blk_bs(blk);
    if (!bs->drv->check) {
        fail("This image format does not support checks");
    }
    BdrvCheckResult r = {};
    int ret = bs->drv->check(bs, &r, BdrvCheckMode(fix));
    printf("corruptions: %d\nleaks: %d\ncheck-errors: %d\ncorruptions-fixed: %d\n"
           "leaks-fixed: %d\nimage-end-offset: %" PRId64 "\nallocated-clusters: %" PRIu64
           "\ntotal-clusters: %" PRIu64 "\nfragmented-clusters: %" PRIu64
           "\ncompressed-clusters: %" PRIu64 "\n",
           r.corruptions, r.leaks, r.check_errors, r.corruptions_fixed, r.leaks_fixed,
           r.image_end_offset, r.allocated_clusters, r.total_clusters, r.fragmented_clusters,
           r.compressed_clusters);
    fflush(stdout);
    close_image(blk);
    if (ret < 0 || r.corruptions || r.check_errors) {
        exit(2);
    }
    exit(r.leaks ? 3 : 0);
}

void print_progress(BlockNode *, int64_t done, int64_t total, void *)
{
    printf("progress: %" PRId64 "/%" PRId64 "\n", done, total);
}

void cmd_amend(const Args &a)
{
    need(a, 2, "amend [-p] FILE -o K=V,...");
    if (!a.opts) {
        fail("amend needs options (-o K=V,...)");
    }
    // The options given are the format's creation options, not the node's.
    Args open_args = a;
    open_args.opts = nullptr;
    BlockBackend *blk = open_image(open_args, BDRV_O_RDWR);
    BlockNode *bs = blk_bs(blk);
    if (!bs->drv->amend_options || !bs->drv->create_opts) {
        fail("Format driver '%s' does not support option amendment", bs->drv->format_name);
    }
    Error *err = nullptr;
    ZyvaOpts *opts = zyva_opts_create(bs->drv->create_opts, nullptr, false, &error_abort);
    if (!zyva_opts_do_parse(opts, a.opts, nullptr, &err)) {
        fail_err(err);
    }
    int ret = bs->drv->amend_options(bs, opts, a.progress ? print_progress : nullptr, nullptr);
    zyva_opts_del(opts);
    fflush(stdout);
    if (ret < 0) {
        fail("Error while amending options: %s", strerror(-ret));
    }
    close_image(blk);
}

void cmd_io(const Args &a)
{
    if (a.operands.size() < 3) {
        fail("usage: blk-tool io FILE LINE...");
    }
    BlockBackend *blk = open_image(a, BDRV_O_RDWR);
    // The commands run the main loop as the monitor's do, with the big lock.
    zyva_mutex_lock_iothread();
    for (size_t i = 2; i < a.operands.size(); i++) {
        zyva_io_command(blk, a.operands[i]);
    }
    // Asynchronous requests still running finish and report before the end.
    blk_drain_all();
    zyva_mutex_unlock_iothread();
    fflush(stdout);
    close_image(blk);
}

struct Command {
    const char *name;
    void (*run)(const Args &a);
};

const Command commands[] = {
    {"info", cmd_info},     {"read", cmd_read},   {"write", cmd_write}, {"map", cmd_map},
    {"create", cmd_create}, {"serve", cmd_serve}, {"check", cmd_check}, {"amend", cmd_amend},
    {"io", cmd_io},
};

} // namespace

constexpr char kUsage[] = "usage: blk-tool info|read|write|map|create|serve|check|amend|io "
                          "[-f FMT] [-r leaks|all] [-o K=V,...] [--object TYPE,K=V,...] OPERANDS";

int main(int argc, char **argv)
{
    // Asked for, the usage is an answer, not an error.
    if (argc == 2 && (!strcmp(argv[1], "--help") || !strcmp(argv[1], "-h") ||
                      !strcmp(argv[1], "help"))) {
        printf("%s\n", kUsage);
        return 0;
    }
    Args a;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--object")) {
            if (i + 1 == argc) {
                fail("option %s needs a value", argv[i]);
            }
            a.objects.push_back(argv[++i]);
            continue;
        }
        if (!strcmp(argv[i], "-p")) {
            a.progress = true;
            continue;
        }
        if (!strcmp(argv[i], "-r")) {
            if (i + 1 == argc) {
                fail("option %s needs a value", argv[i]);
            }
            a.repair = argv[++i];
            continue;
        }
        if (!strcmp(argv[i], "-f") || !strcmp(argv[i], "-o")) {
            if (i + 1 == argc) {
                fail("option %s needs a value", argv[i]);
            }
            (argv[i][1] == 'f' ? a.fmt : a.opts) = argv[i + 1];
            i++;
            continue;
        }
        if (!strcmp(argv[i], "-w")) {
            a.writable = true;
            continue;
        }
        if (!strcmp(argv[i], "--name")) {
            if (i + 1 == argc) {
                fail("option %s needs a value", argv[i]);
            }
            a.name = argv[++i];
            continue;
        }
        a.operands.push_back(argv[i]);
    }
    if (a.operands.empty()) {
        fail("%s", kUsage);
    }

    module_call_init(MODULE_INIT_TRACE);
    module_call_init(MODULE_INIT_ZOM);
    zyva_init_main_loop(&error_fatal);
    bdrv_init();
    for (const char *text : a.objects) {
        Error *err = nullptr;
        ZyvaOpts *opts = zyva_opts_from_string(&zyva_object_opts, text, true, &err);
        Object *obj = opts ? user_creatable_add_opts(opts, &err) : nullptr;
        if (!obj) {
            fail_err(err);
        }
        object_unref(obj);
    }
    // The tests' copy-on-write format, for chains.
    testcow_register();
    for (const Command &c : commands) {
        if (!strcmp(c.name, a.operands[0])) {
            c.run(a);
            return 0;
        }
    }
    fail("unknown command '%s'", a.operands[0]);
}
