#!/usr/bin/env python3
"""Refuses a set of libraries in which one symbol is defined twice.

Every program links the subsystem libraries as whole archives, where the
linker itself refuses a second definition, but the generated schema bindings,
the stand-ins and the stubs are ordinary archives linked last: a member of
those is only pulled in for a symbol that is still undefined, so a member
whose every symbol some other library already defines is silently left out,
and which of two definitions a program gets would depend on the link order.
This check looks at every member of every library given, pulled in or not,
and fails on any strong symbol that two members define.

Shared libraries (named *.so) are looked at through their dynamic symbols:
the test programs link the project as a few shared objects, each made of
whole archives, and a symbol that two of them define would be taken from
whichever the dynamic linker searches first.  Give static and shared
libraries to separate runs: a shared object repeats its archives' symbols.

Weak definitions (inline functions and variables, template instances) and
unique globals are merged by the linker and are not duplicates.  Program and
test objects are not libraries and are not looked at: a test may still
supply its own definition of a stub's symbol.

usage: check-duplicate-symbols.py [--nm NM] [--stamp FILE] LIBRARY...

Exit status 0 with no output when every symbol has one definition (the stamp
file is then written); 1 with one line per duplicate on stderr otherwise.
"""

import argparse
import os
import shutil
import subprocess
import sys

# nm's letters of strong global definitions: text, data, bss, read-only data,
# small data and bss, absolute, and GNU indirect functions.
STRONG = set("TDBRGSAi")

# Symbols that the linker itself defines in every shared object.
LINKER_DEFINED = {"_init", "_fini", "_edata", "_end", "__bss_start"}


def definitions(nm, library):
    """(member, symbol) for every strong global definition in library."""
    shared = library.endswith(".so")
    command = [nm, "-P", "-A", "-g", "--defined-only"] + (["-D"] if shared else []) + [library]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"{library}: nm failed: {run.stderr.strip()}")
    for line in run.stdout.splitlines():
        # POSIX form: "lib.a[member.o]: symbol type value size".
        where, sep, rest = line.partition(": ")
        fields = rest.split()
        if not sep or len(fields) < 2 or fields[1] not in STRONG:
            continue
        # The address sanitizer's companion of a global is defined wherever
        # the global is; only the global itself is reported.
        if fields[0].startswith("__odr_asan"):
            continue
        if shared and fields[0] in LINKER_DEFINED:
            continue
        member = where[where.index("[") + 1:-1] if where.endswith("]") else ""
        yield member, fields[0]


def demangled(names):
    """The readable forms of names, in order; the names as they are when no
    demangler is installed."""
    filt = shutil.which("c++filt")
    if not filt:
        return names
    run = subprocess.run([filt], input="\n".join(names) + "\n", capture_output=True, text=True)
    out = run.stdout.splitlines()
    return out if run.returncode == 0 and len(out) == len(names) else names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nm", default="nm")
    parser.add_argument("--stamp", help="written when the check passes")
    parser.add_argument("libraries", nargs="+")
    args = parser.parse_args()

    seen = {}
    duplicates = []
    for library in dict.fromkeys(args.libraries):
        shown = os.path.relpath(library) if os.path.isabs(library) else library
        for member, symbol in definitions(args.nm, library):
            place = f"{shown}({member})" if member else shown
            first = seen.setdefault(symbol, place)
            if first != place:
                duplicates.append((symbol, first, place))

    if duplicates:
        names = demangled([d[0] for d in duplicates])
        for name, (_, first, second) in zip(names, duplicates):
            print(f"duplicate definition of `{name}': {first} and {second}", file=sys.stderr)
        print("a stand-in or stub whose symbol a library now defines must be deleted",
              file=sys.stderr)
        return 1
    if args.stamp:
        with open(args.stamp, "w") as f:
            f.write("")
    return 0


if __name__ == "__main__":
    sys.exit(main())
