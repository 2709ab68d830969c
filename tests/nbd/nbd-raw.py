#!/usr/bin/env python3
# Raw-socket cases against `blk-tool serve` for what ordinary clients never
# send.  Usage: nbd-raw.py BLK_TOOL WORKDIR CASE; exit 0 when the case holds.
import os
import socket
import struct
import subprocess
import sys

OPTS_MAGIC = 0x49484156454F5054
REP_MAGIC = 0x0003E889045565A9
REQ_MAGIC = 0x25609513
SIMPLE_MAGIC = 0x67446698
CHUNK_MAGIC = 0x668E33EF

OPT_EXPORT_NAME, OPT_ABORT, OPT_LIST, OPT_STARTTLS, OPT_INFO, OPT_GO = 1, 2, 3, 5, 6, 7
OPT_STRUCTURED_REPLY, OPT_LIST_META, OPT_SET_META = 8, 9, 10
REP_ACK, REP_SERVER, REP_INFO, REP_META = 1, 2, 3, 4
ERR = 1 << 31
REP_ERR_UNSUP, REP_ERR_POLICY, REP_ERR_INVALID = ERR | 1, ERR | 2, ERR | 3
REP_ERR_UNKNOWN, REP_ERR_BLOCK_SIZE_REQD = ERR | 6, ERR | 8
CMD_READ, CMD_WRITE, CMD_DISC, CMD_FLUSH, CMD_TRIM, CMD_BLOCK_STATUS = 0, 1, 2, 3, 4, 7
EINVAL = 22
TIMEOUT = 30


class Fail(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Fail(what)


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)

    def recv(self, n):
        buf = b""
        while len(buf) < n:
            d = self.s.recv(n - len(buf))
            if not d:
                raise EOFError("closed after %d of %d bytes" % (len(buf), n))
            buf += d
        return buf

    def closed(self):
        try:
            return self.s.recv(1) == b""
        except ConnectionResetError:
            return True

    def greeting(self, flags=3):
        g = self.recv(18)
        self.gflags = struct.unpack(">H", g[16:])[0]
        check(g[:8] == b"NBDMAGIC" and struct.unpack(">Q", g[8:16])[0] == OPTS_MAGIC,
              "greeting magic")
        self.s.sendall(struct.pack(">I", flags))

    def opt(self, code, data=b""):
        self.s.sendall(struct.pack(">QII", OPTS_MAGIC, code, len(data)) + data)

    def reply(self):
        magic, opt, typ, length = struct.unpack(">QIII", self.recv(20))
        check(magic == REP_MAGIC, "reply magic")
        return opt, typ, self.recv(length)

    def go(self, name=b"", opt=OPT_GO, infos=()):
        data = struct.pack(">I", len(name)) + name + struct.pack(">H", len(infos))
        for i in infos:
            data += struct.pack(">H", i)
        self.opt(opt, data)
        replies = []
        while True:
            r = self.reply()
            replies.append(r)
            if r[1] != REP_INFO:
                return replies

    def export_flags(self, replies):
        for _, typ, payload in replies:
            if typ == REP_INFO and struct.unpack(">H", payload[:2])[0] == 0:
                return struct.unpack(">QH", payload[2:12])
        raise Fail("no export info")

    def request(self, cmd, offset=0, length=0, flags=0, handle=1, data=b""):
        self.s.sendall(struct.pack(">IHHQQI", REQ_MAGIC, flags, cmd, handle, offset, length) + data)

    def simple(self):
        magic, err, handle = struct.unpack(">IIQ", self.recv(16))
        check(magic == SIMPLE_MAGIC, "simple reply magic 0x%x" % magic)
        return err, handle

    def chunk(self):
        magic, flags, typ, handle, length = struct.unpack(">IHHQI", self.recv(20))
        check(magic == CHUNK_MAGIC, "chunk magic 0x%x" % magic)
        return flags, typ, handle, self.recv(length)


def error_chunk(payload):
    err, mlen = struct.unpack(">IH", payload[:6])
    return err, payload[6:6 + mlen].decode()


def serve(tool, work, writable=False, fmt="raw"):
    img = os.path.join(work, "image." + fmt)
    if fmt == "raw":
        with open(img, "wb") as f:
            f.truncate(1 << 20)
    else:
        subprocess.run([tool, "create", fmt, img, "1M"], check=True)
    args = [tool, "serve", "-f", fmt] + (["-w"] if writable else []) + [img]
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = p.stdout.readline().decode()
    if not line.startswith("port "):
        p.kill()
        p.wait()
        raise Fail("no port: " + line + p.stderr.read().decode())
    return p, int(line.split()[1])


def still_alive(c):
    # Successful flushes get simple replies even with structured replies.
    c.request(CMD_FLUSH, handle=99)
    check(c.simple() == (0, 99), "connection alive")


def transmission(port, sr=False):
    c = Conn(port)
    c.greeting()
    c.sr = sr
    if sr:
        c.opt(OPT_STRUCTURED_REPLY)
        check(c.reply()[1] == REP_ACK, "structured reply ack")
    r = c.go()
    check(r[-1][1] == REP_ACK, "go ack")
    return c


def case_flags(port):
    c = Conn(port)
    c.greeting()
    check(c.gflags == 3, "greeting flags %d" % c.gflags)
    size, flags = c.export_flags(c.go())
    check(size == 1 << 20 and flags == 0x6D | 2, "flags 0x%x" % flags)
    c = Conn(port)
    c.greeting()
    c.opt(OPT_STRUCTURED_REPLY)
    c.reply()
    _, flags = c.export_flags(c.go())
    check(flags == 0x6D | 2 | 0x80, "flags with structured replies 0x%x" % flags)


def case_client_flags(port):
    c = Conn(port)
    c.greeting(flags=4)
    check(c.closed(), "closed")


def case_list_length(port):
    c = Conn(port)
    c.greeting()
    c.opt(OPT_LIST, b"x")
    _, typ, msg = c.reply()
    check(typ == REP_ERR_INVALID and msg == b"option 'list' has unexpected length", msg)
    c.opt(OPT_LIST)
    _, typ, payload = c.reply()
    check(typ == REP_SERVER and payload == b"\0\0\0\0", "list entry")
    check(c.reply()[1] == REP_ACK, "list ack")


def case_go_unknown(port):
    c = Conn(port)
    c.greeting()
    r = c.go(b"x")
    check(r[-1][1] == REP_ERR_UNKNOWN and r[-1][2] == b"export 'x' not present", r)
    check(c.go()[-1][1] == REP_ACK, "retry works")


def case_name_length(port):
    c = Conn(port)
    c.greeting()
    c.opt(OPT_GO, struct.pack(">I", 257) + b"n" * 257 + b"\0\0")
    _, typ, msg = c.reply()
    check(typ == REP_ERR_INVALID and msg == b"Invalid name length: 257", msg)
    check(c.go()[-1][1] == REP_ACK, "goes on")


def case_info_block_size(port):
    c = Conn(port)
    c.greeting()
    r = c.go(opt=OPT_INFO)
    check(r[-1][1] == REP_ERR_BLOCK_SIZE_REQD, "block size required")
    sizes = [p for _, t, p in r if t == REP_INFO and p[:2] == b"\0\3"]
    check(sizes and struct.unpack(">III", sizes[0][2:])[0] == 512, "minimum 512")
    r = c.go(infos=(1,))
    sizes = [p for _, t, p in r if t == REP_INFO and p[:2] == b"\0\3"]
    check(struct.unpack(">III", sizes[0][2:])[0] == 1, "GO minimum 1")
    check(r[-1][1] == REP_ACK, "go ack")
    check(any(t == REP_INFO and p == b"\0\1" for _, t, p in r), "name info")


def case_meta_before_sr(port):
    c = Conn(port)
    c.greeting()
    q = b"base:allocation"
    c.opt(OPT_SET_META, struct.pack(">I", 0) + struct.pack(">I", 1) + struct.pack(">I", len(q)) + q)
    _, typ, msg = c.reply()
    check(typ == REP_ERR_INVALID, "invalid")
    check(msg == b"request option 'set meta context' when structured reply is not negotiated",
          msg)
    c.opt(OPT_STRUCTURED_REPLY)
    c.reply()
    c.opt(OPT_SET_META, struct.pack(">I", 0) + struct.pack(">I", 1) + struct.pack(">I", len(q)) + q)
    _, typ, payload = c.reply()
    check(typ == REP_META and payload == b"\0\0\0\0" + q, "context")
    check(c.reply()[1] == REP_ACK, "ack")
    c.opt(OPT_LIST_META, struct.pack(">I", 0) + struct.pack(">I", 1) + struct.pack(">I", 5) +
          b"base:")
    check(c.reply()[1] == REP_META and c.reply()[1] == REP_ACK, "list base:")


def case_option_too_long(port):
    c = Conn(port)
    c.greeting()
    c.s.sendall(struct.pack(">QII", OPTS_MAGIC, OPT_LIST, 33554433))
    check(c.closed(), "closed")


def case_write_read_only(port):
    c = transmission(port)
    c.request(CMD_WRITE, 0, 4096, data=b"a" * 4096)
    check(c.simple()[0] == EINVAL, "EINVAL")
    still_alive(c)
    c = transmission(port, sr=True)
    c.request(CMD_WRITE, 0, 512, data=b"a" * 512)
    flags, typ, _, payload = c.chunk()
    check(error_chunk(payload) == (EINVAL, "Export is read-only"), payload)
    still_alive(c)


def case_too_long(port):
    c = transmission(port)
    c.request(CMD_READ, 0, 33554433)
    check(c.simple()[0] == EINVAL, "read EINVAL")
    still_alive(c)
    c.request(CMD_WRITE, 0, 33554433)
    check(c.simple()[0] == EINVAL, "write EINVAL")
    check(c.closed(), "closed after the write")


def case_df_without_sr(port):
    c = transmission(port)
    c.request(CMD_READ, 0, 512, flags=4)
    check(c.simple()[0] == EINVAL, "EINVAL")
    c = transmission(port, sr=True)
    c.request(CMD_READ, 0, 512, flags=8)
    flags, typ, _, payload = c.chunk()
    check(error_chunk(payload) == (EINVAL, "unsupported flags for command read (got 0x8)"),
          payload)


def case_bad_type(port):
    c = transmission(port, sr=True)
    c.request(5)
    _, _, _, payload = c.chunk()
    check(error_chunk(payload) == (EINVAL, "invalid request type (5) received"), payload)
    still_alive(c)


def case_block_status_zero(port):
    c = transmission(port, sr=True)
    c.request(CMD_BLOCK_STATUS, 0, 0)
    flags, typ, _, payload = c.chunk()
    check(typ == 0x8001 and error_chunk(payload)[0] == EINVAL, payload)
    still_alive(c)


def case_starttls(port):
    c = Conn(port)
    c.greeting()
    c.opt(OPT_STARTTLS)
    _, typ, msg = c.reply()
    check(typ == REP_ERR_POLICY and msg == b"TLS not configured", msg)


def case_reads(port):
    c = transmission(port)
    c.request(CMD_READ, 0, 0)
    check(c.simple() == (0, 1), "empty read")
    c.request(CMD_READ, (1 << 20) - 512, 512)
    check(c.simple()[0] == 0 and c.recv(512) == b"\0" * 512, "read at the end")
    c.request(CMD_READ, (1 << 20) - 511, 512)
    check(c.simple()[0] == EINVAL, "one byte past the end")
    c = transmission(port, sr=True)
    c.request(CMD_READ, 0, 0)
    flags, typ, _, payload = c.chunk()
    check(flags == 1 and typ == 0 and payload == b"", "done chunk")
    c.request(CMD_DISC)
    check(c.closed(), "disconnect")


def case_abort(port):
    c = Conn(port)
    c.greeting()
    c.opt(OPT_ABORT)
    check(c.reply()[1] == REP_ACK, "ack")
    c = Conn(port)
    c.greeting()
    c.opt(4)
    _, typ, msg = c.reply()
    check(typ == REP_ERR_UNSUP and msg == b"Unsupported option 4 (<unknown>)", msg)


def case_export_name(port):
    for zeroes, flags in ((True, 3), (False, 1)):
        c = Conn(port)
        c.greeting(flags=flags)
        c.opt(OPT_EXPORT_NAME)
        size, tflags = struct.unpack(">QH", c.recv(10))
        check(size == 1 << 20 and tflags == 0x6D | 2, "export name answer")
        if not zeroes:
            check(c.recv(124) == b"\0" * 124, "zeroes")
        c.request(CMD_READ, 0, 512)
        check(c.simple()[0] == 0 and len(c.recv(512)) == 512, "read")


def case_sparse_read(port):
    # The zcow2 image is one hole: a structured read gets hole chunks only.
    c = transmission(port, sr=True)
    c.request(CMD_READ, 4096, 65536, handle=5)
    covered = 0
    while True:
        flags, typ, handle, payload = c.chunk()
        check(handle == 5 and typ == 2, "hole chunk, got type %d" % typ)
        offset, length = struct.unpack(">QI", payload)
        check(offset == 4096 + covered, "hole offset")
        covered += length
        if flags & 1:
            break
    check(covered == 65536, "holes cover the read")
    # DF reads the data whole.
    c.request(CMD_READ, 0, 512, flags=4, handle=6)
    flags, typ, handle, payload = c.chunk()
    check(flags == 1 and typ == 1 and payload == b"\0" * 8 + b"\0" * 512, "one data chunk")


CASES = {n[5:]: f for n, f in globals().items() if n.startswith("case_")}


def main():
    tool, work, name = sys.argv[1:4]
    # Block status of a raw file reports data: holes need the format.
    p, port = serve(tool, work, fmt="zcow2" if name == "sparse_read" else "raw")
    try:
        CASES[name](port)
    except (Fail, EOFError, OSError) as e:
        print("FAIL %s: %s" % (name, e))
        return 1
    finally:
        p.terminate()
        try:
            out, err = p.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            # A server that does not end on SIGTERM must not outlive the case.
            p.kill()
            out, err = p.communicate()
        sys.stderr.write(err.decode())
        if p.returncode != 0:
            print("server exit status %d" % p.returncode)
            return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
