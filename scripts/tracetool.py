#!/usr/bin/env python3
"""Generate the trace-event code of one source directory.

Every source directory D lists its trace events in D/trace-events, one event a
line:

    [disable] [vcpu] NAME(TYPE ARG, TYPE ARG...) "FORMAT"

- NAME is a C identifier; "(void)" declares an event without arguments.
- FORMAT is one or more string literals, optionally with <cinttypes> macros
  between them ("addr 0x%" PRIx64 " size %u"); it is pasted into C++ as is,
  so the compiler checks it against the argument types.
- "disable" compiles the event out: its emitter is empty and it can never be
  enabled.
- "vcpu" makes the event per-vCPU: its first argument must be "CPUState *..."
  and the event is enabled per vCPU through the vCPU's trace bitmap.
- "#" starts a comment line; blank lines are ignored.

From that list this script writes, for the group named after D:

- a header (trace/trace-<D with "/" as "_">.h, "." is "root"): the event
  records, the enabled state each emitter tests, and the inline emitters
  trace_NAME(args), which cost one load and compare while nothing is traced;
- a source: the records, the out-of-line printers of the log backend, the
  group table and the load-time registration of the group.

Groups register in the fixed order of GROUP_ORDER below, whatever the link
order, so event ids are stable; a directory that is not in the list
registers after all the listed ones.
"""

import argparse
import os
import re
import sys

# Registration order of the event groups.  A new directory with trace events
# is added at its place here; directories that do not exist yet are absent
# from the build and simply skipped.
GROUP_ORDER = [
    ".",
    "util",
    "io",
    "migration",
    "block",
    "chardev",
    "hw/block",
    "hw/block/dataplane",
    "hw/char",
    "hw/intc",
    "hw/virtio",
    "hw/usb",
    "hw/scsi",
    "hw/nvram",
    "hw/display",
    "hw/input",
    "hw/dma",
    "hw/isa",
    "hw/mem",
    "hw/i386",
    "hw/pci",
    "hw/acpi",
    "hw/ide",
    "hw/xbox",
    "ui",
    "net",
    "zom",
    "zapi",
    "accel/tcg",
    "nbd",
]

# Constructor priorities: below 101 is reserved by the toolchain.  Ordered
# constructors all run before unordered ones, and before main.
PRIORITY_BASE = 200
PRIORITY_UNLISTED = PRIORITY_BASE + 100

# Bits of a vCPU's trace bitmap.
VCPU_EVENT_MAX = 32

IDENT = r"[A-Za-z_][A-Za-z0-9_]*"
LINE_RE = re.compile(r"^((?:(?:disable|vcpu)\s+)*)(" + IDENT + r")\s*\((.*?)\)\s*(\".*)$")
STRING_PART_RE = re.compile(r'\s*(?:"(?:[^"\\]|\\.)*"|PRI[diouxX](?:8|16|32|64|PTR|MAX)|PRI[diouxX](?:LEAST|FAST)(?:8|16|32|64))')
# Names used as type words that are not record names to forward-declare.
BUILTIN_TYPES = {
    "void", "char", "short", "int", "long", "signed", "unsigned", "float",
    "double", "bool", "const", "volatile", "struct", "size_t", "ssize_t",
    "off_t", "uintptr_t", "intptr_t", "ptrdiff_t",
}


class TraceError(Exception):
    pass


class Arg:
    def __init__(self, ctype, name):
        self.ctype = ctype
        self.name = name


class Event:
    def __init__(self, name, props, args, fmt, lineno):
        self.name = name
        self.props = props
        self.args = args
        self.fmt = fmt
        self.lineno = lineno

    @property
    def disabled(self):
        return "disable" in self.props

    @property
    def vcpu(self):
        return "vcpu" in self.props

    def upper(self):
        return self.name.upper()

    def params(self):
        if not self.args:
            return "void"
        return ", ".join(a.ctype + ("" if a.ctype.endswith("*") else " ") + a.name
                         for a in self.args)

    def call_args(self):
        return ", ".join(a.name for a in self.args)


def parse_args(text, where):
    text = text.strip()
    if text == "void":
        return []
    if not text:
        raise TraceError(f"{where}: empty argument list, write (void)")
    args = []
    for piece in text.split(","):
        piece = piece.strip()
        m = re.match(r"^(.*?)(" + IDENT + r")$", piece)
        if not m or not m.group(1).strip():
            raise TraceError(f"{where}: bad argument '{piece}'")
        # Spell pointer types one way: "const char *", "void **".
        ctype = re.sub(r"\s*\*", "*", " ".join(m.group(1).split()))
        ctype = re.sub(r"\*+", lambda p: " " + p.group(0), ctype).strip()
        args.append(Arg(ctype, m.group(2)))
    names = [a.name for a in args]
    if len(set(names)) != len(names):
        raise TraceError(f"{where}: repeated argument name")
    return args


def check_format(fmt, where):
    pos = 0
    while pos < len(fmt):
        m = STRING_PART_RE.match(fmt, pos)
        if not m:
            raise TraceError(f"{where}: bad format text {fmt[pos:]!r}")
        pos = m.end()
        if fmt[pos:].strip() == "":
            break
    if not fmt.rstrip().endswith('"'):
        raise TraceError(f"{where}: format must end with a string literal")


def parse_file(path):
    events = []
    seen = set()
    with open(path, encoding="utf-8") as f:
        for lineno, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            where = f"{path}:{lineno}"
            m = LINE_RE.match(line)
            if not m:
                raise TraceError(f"{where}: cannot parse event line")
            props = m.group(1).split()
            name = m.group(2)
            args = parse_args(m.group(3), where)
            fmt = m.group(4).strip()
            check_format(fmt, where)
            if name in seen:
                raise TraceError(f"{where}: event '{name}' declared twice")
            seen.add(name)
            ev = Event(name, props, args, fmt, lineno)
            if ev.vcpu and (not args or args[0].ctype != "CPUState *"):
                raise TraceError(f"{where}: a vcpu event takes 'CPUState *' first")
            events.append(ev)
    if sum(ev.vcpu for ev in events) > VCPU_EVENT_MAX:
        raise TraceError(f"{path}: more than {VCPU_EVENT_MAX} vcpu events")
    return events


def group_name(directory):
    d = directory.strip("/")
    if d in ("", "."):
        return "root"
    return d.replace("/", "_").replace("-", "_")


def group_priority(directory):
    d = directory.strip("/") or "."
    if d in GROUP_ORDER:
        return PRIORITY_BASE + GROUP_ORDER.index(d)
    return PRIORITY_UNLISTED


def record_names(events):
    """Record types used through pointers, to be forward-declared."""
    names = set()
    for ev in events:
        for a in ev.args:
            if "*" not in a.ctype:
                continue
            for word in re.findall(IDENT, a.ctype):
                if word not in BUILTIN_TYPES and re.match(r"^[A-Z][A-Za-z0-9]*$", word) and \
                        not word.isupper():
                    names.add(word)
    names.discard("CPUState")
    return sorted(names)


def gen_header(group, events):
    out = []
    w = out.append
    w(f"// Generated from the trace-events list of group \"{group}\": do not edit.")
    w("#pragma once")
    w("")
    w('#include "util/osdep.h"')
    w('#include "trace/event.h"')
    if any(ev.vcpu for ev in events):
        w('#include "trace/event-vcpu.h"')
    w("")
    for rec in record_names(events):
        w(f"struct {rec};")
    w("")
    w("namespace trace_detail {")
    for ev in events:
        if not ev.disabled:
            w(f"void log_{ev.name}({ev.params()});")
    w("} // namespace trace_detail")
    w("")
    for ev in events:
        up = ev.upper()
        w(f"extern TraceEvent TRACE_{up}_EV;")
        w(f"extern std::atomic<uint16_t> TRACE_{up}_DSTATE;")
        w(f"inline constexpr bool TRACE_{up}_ENABLED = {'false' if ev.disabled else 'true'};")
        w("")
        w(f"static inline void trace_{ev.name}({ev.params()})")
        w("{")
        if ev.disabled:
            for a in ev.args:
                w(f"    (void){a.name};")
        elif ev.vcpu:
            cpu = ev.args[0].name
            w(f"    if (unlikely(trace_enabled_pairs.load(std::memory_order_relaxed) != 0) &&")
            w(f"        trace_vcpu_bit_on({cpu}, TRACE_{up}_EV.vcpu_id)) {{")
            w(f"        trace_detail::log_{ev.name}({ev.call_args()});")
            w("    }")
        else:
            w(f"    if (unlikely(trace_enabled_pairs.load(std::memory_order_relaxed) != 0) &&")
            w(f"        TRACE_{up}_DSTATE.load(std::memory_order_relaxed) != 0) {{")
            w(f"        trace_detail::log_{ev.name}({ev.call_args()});")
            w("    }")
        w("}")
        w("")
    return "\n".join(out) + "\n"


def gen_source(group, header, events, directory):
    out = []
    w = out.append
    w(f"// Generated from the trace-events list of group \"{group}\": do not edit.")
    w('#include "util/osdep.h"')
    w("")
    w("#include <sys/time.h>")
    w("")
    w(f'#include "{header}"')
    w('#include "trace/control.h"')
    w('#include "util/log.h"')
    w('#include "util/module.h"')
    w("")
    vcpu_no = 0
    for ev in events:
        up = ev.upper()
        vid = "TRACE_VCPU_EVENT_NONE"
        if ev.vcpu:
            vid = str(vcpu_no)
            vcpu_no += 1
        w(f"std::atomic<uint16_t> TRACE_{up}_DSTATE{{0}};")
        w(f"TraceEvent TRACE_{up}_EV = {{")
        w(f"    .id = 0,")
        w(f"    .vcpu_id = {vid},")
        w(f'    .name = "{ev.name}",')
        w(f"    .sstate = TRACE_{up}_ENABLED,")
        w(f"    .dstate = &TRACE_{up}_DSTATE,")
        w("};")
    w("")
    w("namespace trace_detail {")
    for ev in events:
        if ev.disabled:
            continue
        w("")
        w(f"__attribute__((noinline, cold)) void log_{ev.name}({ev.params()})")
        w("{")
        w("    if (!zyva_log_mask_has(LOG_TRACE)) {")
        w("        return;")
        w("    }")
        w("    struct timeval tv;")
        w("    gettimeofday(&tv, nullptr);")
        args = ", ".join(["(int)getpid()", "(ssize_t)tv.tv_sec", "(ssize_t)tv.tv_usec"] +
                         [a.name for a in ev.args])
        w(f'    zyva_log("%d@%zd.%06zd:{ev.name} " {ev.fmt} "\\n",')
        w(f"             {args});")
        w("}")
    w("")
    w("} // namespace trace_detail")
    w("")
    w("namespace {")
    w("")
    w(f"TraceEvent *const trace_events_{group}[] = {{")
    for ev in events:
        w(f"    &TRACE_{ev.upper()}_EV,")
    w("    nullptr,")
    w("};")
    w("")
    w(f"void trace_{group}_register_events()")
    w("{")
    w(f"    trace_register_event_table(trace_events_{group});")
    w("}")
    w("")
    prio = group_priority(directory)
    w(f"// Priority {prio} keeps the group order fixed across link orders.")
    w(f"__attribute__((constructor({prio}))) void trace_{group}_queue_registration()")
    w("{")
    w(f"    register_module_init(trace_{group}_register_events, MODULE_INIT_TRACE);")
    w("}")
    w("")
    w("} // namespace")
    return "\n".join(out) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--dir", required=True,
                    help="source directory of the group, relative to the top (\".\" for the top)")
    ap.add_argument("--events", required=True, help="the trace-events file")
    ap.add_argument("--header", required=True, help="header to write")
    ap.add_argument("--source", required=True, help="source to write")
    ap.add_argument("--include-name", required=True,
                    help="name the source uses to include the header")
    opts = ap.parse_args(argv)
    try:
        events = parse_file(opts.events)
    except (TraceError, OSError) as e:
        print(f"tracetool: {e}", file=sys.stderr)
        return 1
    group = group_name(opts.dir)
    write_if_changed(opts.header, gen_header(group, events))
    write_if_changed(opts.source, gen_source(group, opts.include_name, events, opts.dir))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
