#!/usr/bin/env python3
"""Tables of machine-protocol requests played against the running program.

    wire-session.py ZYVA DIR [MODULE...]

plays tests/zapi/wire/MODULE.json (every table when no MODULE is named)
against ZYVA, each table's runs one after the other, each run a program
of its own in DIR with a machine-protocol monitor on z.sock; "sweep" is
the built-in run that sends every command the program lists.  Prints
"PASS" and exits 0, or "FAIL: <module>: <what>" and exits 1.  Every wait
is bounded.

A table is {"runs": [RUN, ...]}.  A RUN names its program:
  "machine": "xbox" (default; the counting flash image), "none" or
  "isapc" (with "bios": an image of the tests' build, or none);
  "debugcon": the debug console's back-end (a file by default; "" for
  none);
  "args": more options ("$DIR" is the run's directory; the monitor and the
  16-byte ring "rb" are always there);
  "enable": capabilities to negotiate ("oob");
  "fd": true gives the program a pipe's write end, its number "$FD" in
  "args";
and its "rows", played in order; a run with "fails": TEXT instead
expects the program to refuse its options with TEXT and status 1.
The rows:
  {"execute": C, "arguments": A, "id": I, "control": K} sends a request;
    then "return": R compares the reply's value ("$ANY" takes any value),
    "return-has": R only the members R names (recursively for objects),
    "error": {"class", "desc"} the error; "unordered": true compares a
    list "return" in any order; "socket": true passes one end of a new
    socket pair with it; "nowait": true sends only, and {"reply": R}
    checks a later reply in whole;
  {"event": E, "data": D} waits for event E (its data compared when given);
  {"file": F, "contents": T} or {"file": F, "size": N} looks at DIR/F;
  {"create": F, "size": N} makes DIR/F, N zero bytes long;
  {"fifo-reader": F} opens the FIFO DIR/F (made when missing) for reading;
  {"command": ARGV} runs an outside program in DIR, which must succeed;
  {"luksdump": F, "node": N} compares cryptsetup's reading of the LUKS
    header in DIR/F with node N of query-named-block-nodes;
  {"actual-size": F, "node": N} compares node N's "actual-size" with the
    blocks DIR/F takes;
  {"debugcon": T} waits until the debug console (DIR/debugcon.txt) holds T;
  {"hmp": LINE, "output": T} runs LINE through human-monitor-command;
  {"exit": S} waits for the program's end with status S.
A run that does not end the program is killed after its last row.
Replies are compared as JSON values (json.loads), never as text.
"""

import glob
import importlib.util
import json
import os
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location(
    "zmp_client", os.path.join(HERE, "..", "monitor", "zmp-client.py"))
zc = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(zc)
Fail, check, check_eq, TIMEOUT = zc.Fail, zc.check, zc.check_eq, zc.TIMEOUT

WIRE = os.path.join(HERE, "wire")
MONITOR = ["-chardev", "socket,id=z,path=z.sock,server=on,wait=off",
           "-mon", "chardev=z,mode=control,x-oob=on",
           "-chardev", "ringbuf,id=rb,size=16"]


class Program:
    """One program with the wire monitor, its output in DIR/zyva.err."""

    def __init__(self, zyva, build, d, run):
        self.d = d
        self.err_path = os.path.join(d, "zyva.err")
        machine = run.get("machine", "xbox")
        argv = [zyva, "-machine", machine]
        if machine == "xbox":
            argv += ["-bios", os.path.join(build, "tests", "monitor", "xbox-spin.bin")]
        elif "bios" in run:
            argv += ["-bios", os.path.join(build, run["bios"])]
        if run.get("debugcon", "file:debugcon.txt") and ("bios" in run or machine == "xbox"):
            argv += ["-debugcon", run.get("debugcon", "file:debugcon.txt")]
        argv += ["-nodefaults", "-display", "none"] + MONITOR
        argv += [subst(a, d) for a in run.get("args", [])]
        self.argv = argv
        self.kept = []
        self.c = None
        fd = None
        if run.get("fd"):
            # The write end of a pipe of ours, its number in "$FD".
            r, fd = os.pipe()
            os.set_inheritable(fd, True)
            self.kept.append(os.fdopen(r, "rb"))
            argv = [a.replace("$FD", str(fd)) for a in argv]
        with open(self.err_path, "wb") as err:
            self.p = subprocess.Popen(argv, cwd=d, stdin=subprocess.DEVNULL, stdout=err,
                                      stderr=err, pass_fds=(fd,) if fd is not None else ())
        # The caller never gets a program whose start failed: it ends here.
        try:
            if fd is not None:
                os.close(fd)
            if "fails" in run:
                return
            self.c = zc.Client(zc.connect_unix(self.p, os.path.join(d, "z.sock"),
                                               ended=lambda: ": " + self.stderr()))
            self.c.negotiate(run.get("enable"))
        except BaseException:
            self.p.kill()
            self.p.wait()
            raise

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait(self):
        try:
            return self.p.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            raise Fail("the program did not end")

    def finish(self):
        if self.p.poll() is None:
            self.p.kill()
            self.p.wait()
        if self.c:
            self.c.close()
        for s in self.kept:
            s.close()


def subst(value, d):
    """value with "$DIR" in its strings replaced by d."""
    if isinstance(value, str):
        return value.replace("$DIR", d)
    if isinstance(value, list):
        return [subst(v, d) for v in value]
    if isinstance(value, dict):
        return {k: subst(v, d) for k, v in value.items()}
    return value


def same(got, want, what):
    """got is want, but where want says "$ANY"."""
    if want == "$ANY":
        return
    if isinstance(want, dict):
        check(isinstance(got, dict) and sorted(got) == sorted(want),
              "%s: got %r, want %r" % (what, got, want))
        for k in want:
            same(got[k], want[k], "%s.%s" % (what, k))
    elif isinstance(want, list):
        check(isinstance(got, list) and len(got) == len(want),
              "%s: got %r, want %r" % (what, got, want))
        for i, (g, w) in enumerate(zip(got, want)):
            same(g, w, "%s[%d]" % (what, i))
    else:
        check_eq(got, want, what)


def has(got, want, what):
    """got holds every member want names, with the same value ("$ANY" takes
    any value)."""
    if want == "$ANY":
        return
    if isinstance(want, dict):
        check(isinstance(got, dict), "%s: got %r, want an object" % (what, got))
        for k, v in want.items():
            check(k in got, "%s: no member %r in %r" % (what, k, got))
            has(got[k], v, "%s.%s" % (what, k))
    elif isinstance(want, list):
        check(isinstance(got, list) and len(got) == len(want),
              "%s: got %r, want %d elements" % (what, got, len(want)))
        for i, (g, w) in enumerate(zip(got, want)):
            has(g, w, "%s[%d]" % (what, i))
    else:
        check_eq(got, want, what)


def sorted_list(value):
    check(isinstance(value, list), "not a list: %r" % value)
    return sorted(value, key=lambda v: json.dumps(v, sort_keys=True))


def wait_for(cond, what):
    deadline = time.monotonic() + TIMEOUT
    while not cond():
        check(time.monotonic() < deadline, what)
        time.sleep(0.02)


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except OSError:
        return ""


def node_image(c, node, what):
    for n in c.ok("query-named-block-nodes"):
        if n["node-name"] == node:
            return n["image"]
    raise Fail("%s: no node %s" % (what, node))


def luks_matches(c, path, node, what):
    """The LUKS header as cryptsetup reads it and as the node describes it."""
    r = subprocess.run(["cryptsetup", "luksDump", path], stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=TIMEOUT)
    check_eq(r.returncode, 0, "%s: cryptsetup: %s" % (what, r.stderr.decode(errors="replace")))
    head, slots = {}, []
    for line in r.stdout.decode().splitlines():
        key, _, value = line.partition(":")
        key, value = key.strip(), value.strip()
        if key.startswith("Key Slot"):
            slots.append({"active": value == "ENABLED"})
        elif slots and key in ("Iterations", "Key material offset", "AF stripes"):
            slots[-1][key] = int(value)
        elif not slots:
            head[key] = value
    spec = node_image(c, node, what)["format-specific"]
    check_eq(spec["type"], "luks", what)
    info = spec["data"]
    bits = int(head["MK bits"])
    cipher = "%s-%d" % (head["Cipher name"], bits // 2 if "xts" in head["Cipher mode"] else bits)
    mode, _, ivgen = head["Cipher mode"].partition("-")
    check_eq((info["uuid"], info["cipher-alg"], info["cipher-mode"], info["ivgen-alg"],
              info["hash-alg"], info["payload-offset"], info["master-key-iters"]),
             (head["UUID"], cipher, mode, ivgen, head["Hash spec"],
              int(head["Payload offset"]) * 512, int(head["MK iterations"])), what)
    check_eq(len(info["slots"]), len(slots), what + ": key slots")
    for got, want in zip(info["slots"], slots):
        check_eq(got["active"], want["active"], what + ": slot state")
        if want["active"]:
            check_eq((got["iters"], got["key-offset"], got["stripes"]),
                     (want["Iterations"], want["Key material offset"] * 512,
                      want["AF stripes"]), what + ": active slot")


def play_row(z, row, n):
    d = z.d
    row = subst(row, d)
    what = "row %d %s" % (n, json.dumps(row)[:120])
    c = z.c
    if "execute" in row:
        fds = ()
        if row.get("socket"):
            # One end of a fresh connected pair goes with the request; the
            # other stays open with the run.
            ours, theirs = socket.socketpair()
            z.kept.append(ours)
            fds = (theirs.fileno(),)
        c.send(row["execute"], row.get("arguments"), row.get("id", zc.NO_ID),
               row.get("control"), fds)
        if fds:
            theirs.close()
        if row.get("nowait"):
            return
        rsp = c.reply()
        if "id" in row:
            check_eq(rsp.get("id"), row["id"], what + ": id")
        if "error" in row:
            check("error" in rsp, "%s: no error: %r" % (what, rsp))
            check_eq(rsp["error"], row["error"], what)
        elif "return" in row:
            check("return" in rsp, "%s: %r" % (what, rsp))
            got = rsp["return"]
            if row.get("unordered"):
                got, want = sorted_list(got), sorted_list(row["return"])
            else:
                want = row["return"]
            same(got, want, what)
        elif "return-has" in row:
            check("return" in rsp, "%s: %r" % (what, rsp))
            has(rsp["return"], row["return-has"], what)
        else:
            check("return" in rsp, "%s: %r" % (what, rsp))
    elif "reply" in row:
        check_eq(c.reply(), row["reply"], what)
    elif "event" in row:
        ev = c.event(row["event"])
        if "data" in row:
            check_eq(ev.get("data"), row["data"], what)
    elif "file" in row:
        path = os.path.join(d, row["file"])
        if "size" in row:
            check_eq(os.path.getsize(path), row["size"], what)
        else:
            wait_for(lambda: read_text(path) == row["contents"],
                     "%s: the file holds %r" % (what, read_text(path)))
    elif "command" in row:
        r = subprocess.run(row["command"], cwd=d, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=TIMEOUT)
        check_eq(r.returncode, 0, "%s: %s" % (what, r.stderr.decode(errors="replace")))
    elif "luksdump" in row:
        luks_matches(c, os.path.join(d, row["luksdump"]), row["node"], what)
    elif "actual-size" in row:
        image = node_image(c, row["node"], what)
        blocks = os.stat(os.path.join(d, row["actual-size"])).st_blocks
        check_eq(image["actual-size"], blocks * 512, what)
    elif "fifo-reader" in row:
        # A client of a pipe device: its read end, open for the run.
        path = os.path.join(d, row["fifo-reader"])
        if not os.path.exists(path):
            os.mkfifo(path)
        z.kept.append(os.fdopen(os.open(path, os.O_RDONLY | os.O_NONBLOCK), "rb"))
    elif "create" in row:
        with open(os.path.join(d, row["create"]), "wb") as f:
            f.truncate(row.get("size", 0))
    elif "debugcon" in row:
        path = os.path.join(d, "debugcon.txt")
        wait_for(lambda: row["debugcon"] in read_text(path),
                 "%s: the debug console holds %r" % (what, read_text(path)))
    elif "hmp" in row:
        rsp = c.cmd("human-monitor-command", {"command-line": row["hmp"]})
        check_eq(rsp, {"return": row["output"]}, what)
    elif "exit" in row:
        check_eq(z.wait(), row["exit"], what + ": exit status")
    else:
        raise Fail("%s: a row of no kind" % what)


def play_runs(zyva, build, d, runs):
    for i, run in enumerate(runs):
        rd = os.path.join(d, "run%d" % i)
        os.makedirs(rd, exist_ok=True)
        z = Program(zyva, build, rd, run)
        try:
            if "fails" in run:
                # Refused at start-up: status 1 and the message.
                check_eq(z.wait(), 1, "exit status")
                check(run["fails"] in z.stderr(), "no %r" % run["fails"])
            for n, row in enumerate(run.get("rows", [])):
                play_row(z, row, n)
        except Fail as e:
            raise Fail("run %d: %s\nprogram stderr: %s" % (i, e, z.stderr()))
        finally:
            z.finish()
        shutil.rmtree(rd, ignore_errors=True)


# ---- The sweep ----

NOT_YET = "not available in this build yet"


def sample(schema, tname, depth=0):
    check(depth < 20, "no finite sample of " + tname)
    """A value of type tname that names nothing the program has."""
    t = schema[tname]
    mt = t["meta-type"]
    if mt == "builtin":
        j = t["json-type"]
        return {"string": "sweep-none", "int": 0, "number": 0, "boolean": False,
                "null": None, "value": "sweep-none"}[j]
    if mt == "enum":
        return t["values"][0]
    if mt == "array":
        return []
    if mt == "alternate":
        # A scalar branch where there is one (a name, which ends the
        # recursion of references to nodes).
        types = [m["type"] for m in t["members"]]
        scalar = [n for n in types if schema[n]["meta-type"] in ("builtin", "enum")]
        return sample(schema, (scalar or types)[0], depth + 1)
    if mt == "object":
        obj = {}
        for m in t["members"]:
            if "default" not in m:
                obj[m["name"]] = sample(schema, m["type"], depth + 1)
        if "tag" in t and t.get("variants"):
            tag = obj.get(t["tag"])
            for v in t["variants"]:
                if v["case"] == tag:
                    obj.update(sample(schema, v["type"], depth + 1))
        return obj
    raise Fail("no sample of meta-type %s (%s)" % (mt, tname))


def sweep(zyva, build, d):
    z = Program(zyva, build, d, {"machine": "xbox"})
    try:
        c = z.c
        names = [e["name"] for e in c.ok("query-commands")]
        schema = {e["name"]: e for e in c.ok("query-zmp-schema")}
        by_name = {e["name"]: e for e in schema.values() if e["meta-type"] == "command"}
        # Those that stop, reset or end the machine go last, in this order.
        last = ("stop", "system_reset", "system_powerdown", "quit")
        for name in names:
            check(name in by_name, "%s is listed but not in the schema" % name)
        for name in [n for n in names if n not in last] + [n for n in last if n in names]:
            args = sample(schema, by_name[name]["arg-type"])
            rsp = c.cmd(name, args if args else None)
            if os.environ.get("WIRE_SWEEP_LOG"):
                print(name, json.dumps(args), json.dumps(rsp)[:300], file=sys.stderr)
            check("return" in rsp or "error" in rsp, "%s: %r" % (name, rsp))
            if "error" in rsp:
                check(NOT_YET not in rsp["error"]["desc"], "%s: %r" % (name, rsp))
        check_eq(z.wait(), 0, "exit status")
    except Fail as e:
        raise Fail("%s\nprogram stderr: %s" % (e, z.stderr()))
    finally:
        z.finish()


def main():
    if len(sys.argv) < 3:
        print("usage: wire-session.py ZYVA DIR [MODULE...]")
        return 2
    zyva, d = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    build = os.path.dirname(zyva)
    modules = sys.argv[3:] or sorted(os.path.basename(p)[:-5]
                                     for p in glob.glob(os.path.join(WIRE, "*.json")))
    for m in modules:
        md = os.path.join(d, m)
        os.makedirs(md, exist_ok=True)
        try:
            if m == "sweep":
                sweep(zyva, build, md)
            else:
                with open(os.path.join(WIRE, m + ".json")) as f:
                    table = json.load(f)
                play_runs(zyva, build, md, table["runs"])
        except Fail as e:
            print("FAIL: %s: %s" % (m, e))
            return 1
        except (OSError, KeyError, TypeError, ValueError) as e:
            print("FAIL: %s: %s: %s" % (m, type(e).__name__, e))
            return 1
        shutil.rmtree(md, ignore_errors=True)
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
