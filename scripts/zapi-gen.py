#!/usr/bin/env python3
"""Generate the machine-protocol schema bindings.

The schema is written as one top file that lists the modules in schema order
and one file per module beside it.  Both are JSON documents in which a line
whose first non-blank character is '#' is a comment.

Top file (zapi/schema/schema.json):

    { "modules": ["common", "run-state", "trace"] }

  Modules are read from <module>.json beside the top file.  The order is the
  schema order: it fixes the order of command registration, the numbers of
  the events and the order of the introspection data, so a new module is
  inserted at its place, not appended.

Module file (<module>.json):

    { "module": "run-state", "definitions": [ DEFINITION, ... ] }

A DEFINITION is an object whose first key names its kind:

  {"enum": "RunState", "values": ["debug", "inmigrate", ...]}
      Values are numbered from 0 in the listed order.  Optional keys:
      "prefix": the enumerators' prefix when it is not the type name in upper
      case with '_' at word boundaries; "c-header": the enumeration's C
      declaration lives in that header (for types that layers below the
      bindings use); the bindings then check it value by value.
  {"struct": "StatusInfo", "members": MEMBERS}
      Optional "base": the name of a struct whose members come first.
  {"union": "GuestPanicInformation", "base": "Base" or MEMBERS,
   "discriminator": "type", "variants": {"hyper-v": "GuestPanicInformationHyperV"}}
      A flat union: the discriminator is a mandatory enumeration member of
      the base; each variant is a struct (or flat union) whose members stand
      beside the base members on the wire.
  {"simple-union": "TransactionAction", "branches": {"abort": "Abort", ...}}
      On the wire {"type": BRANCH, "data": VALUE}; the implicit enumeration
      <Name>Kind lists the branches.
  {"alternate": "StrOrNull", "branches": {"s": "str", "n": "null"}}
      One branch per JSON kind: str or an enumeration (string), int or number
      (number), bool, null, or a struct/flat union (object).
  {"command": "trace-event-get-state", "args": MEMBERS or "Struct",
   "returns": TYPE}
      Optional keys: "boxed": true (the implementation takes the whole
      argument struct), "allow-oob": true, "impl": the C name of the
      implementation when it is not zmp_<command>, "gen": false (no
      marshaller and no registration: the monitor writes the handler; the
      command still appears in the introspection data).
  {"event": "SHUTDOWN", "data": MEMBERS or "Struct"}
      Optional "gen": false: the event keeps its number and introspection
      entry but gets no emitter.

MEMBERS is an object of NAME: TYPE in wire order; a NAME ending in '?' is an
optional member (the '?' is not part of the name).  A TYPE is a type name or a
one-element array ["X"] for a list of X.  Built-in types: str, number, int,
int8, int16, int32, int64, uint8, uint16, uint32, uint64, size, bool, any,
null.  A type may be used before its definition within the schema; a module
may use the types of other modules as long as modules do not use each other
in a cycle.

Output, per module M: zapi-types-M.h/.cc (enumerations with their name
tables, records, list types, free functions), zapi-visit-M.h/.cc (visit and
members functions), zapi-commands-M.h/.cc (implementation declarations and
marshallers), zapi-events-M.h/.cc (emitters); once for the schema:
zapi-builtin-types/-visit (the fifteen built-in lists and ZType),
zapi-events.h/.cc (the event enumeration), zapi-commands.h/.cc (the
registration function), zapi-introspect.h/.cc (the literal introspection
tree), zapi-types.h and zapi-visit.h (every module).  Headers go to
<header-dir>/<include-dir>/, sources to <source-dir>/.

The generator refuses, with "FILE: MESSAGE" on standard error and exit
status 1, any schema that does not parse, uses an unknown type or key, or in
which two things would get the same C name.
"""

import argparse
import json
import os
import re
import sys


class SchemaError(Exception):
    pass


# C++ keywords and the macros of the C library and of the compiler that an
# identifier could meet; a member of one of these names gets RESERVED_PREFIX.
CXX_RESERVED = frozenset("""
    alignas alignof and and_eq asm auto bitand bitor bool break case catch char
    char8_t char16_t char32_t class compl concept const consteval constexpr
    constinit const_cast continue co_await co_return co_yield decltype default
    delete do double dynamic_cast else enum explicit export extern false float
    for friend goto if inline int long mutable namespace new noexcept not
    not_eq nullptr operator or or_eq private protected public register
    reinterpret_cast requires return short signed sizeof static static_assert
    static_cast struct switch template this thread_local throw true try typedef
    typeid typename union unsigned using virtual void volatile wchar_t while
    xor xor_eq
    errno unix linux assert stdin stdout stderr
""".split())
RESERVED_PREFIX = "z_"
IMPLICIT_PREFIX = "zapi_obj_"

IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
TYPE_NAME = re.compile(r"^[A-Za-z][A-Za-z0-9_]*$")
WIRE_NAME = re.compile(r"^[A-Za-z0-9_][A-Za-z0-9_.-]*$")


def upper_words(name):
    """CamelCase to CAMEL_CASE: '_' before a capital that follows a small
    letter or a digit, and before the last capital of a run of capitals that a
    small letter follows (OffAutoPCIBAR, IOThreadInfo -> IO_THREAD_INFO)."""
    out = ""
    for i, c in enumerate(name):
        if i and c.isupper() and not out.endswith("_"):
            p = name[i - 1]
            n = name[i + 1] if i + 1 < len(name) else ""
            if p.islower() or p.isdigit() or (p.isupper() and n.islower()):
                out += "_"
        out += c
    return out.upper()


def c_member(name, where):
    c = name.replace("-", "_").replace(".", "_")
    if c in CXX_RESERVED:
        c = RESERVED_PREFIX + c
    if not IDENT.match(c):
        raise SchemaError(f"{where}: '{name}' is not usable as a C name")
    return c


def c_str(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


# ---------------------------------------------------------------------------
# Types


class Type:
    kind = None
    implicit = False

    def __init__(self, name, module):
        self.name = name
        self.module = module
        self.list_type = None

    @property
    def c_name(self):
        return self.name

    def c_type(self):
        """The C type of a member of this type."""
        return self.c_name + " *"

    def is_pointer(self):
        return True

    def visit_fn(self):
        return "visit_type_" + self.c_name

    def __repr__(self):
        return f"<{self.kind} {self.name}>"


class Builtin(Type):
    kind = "builtin"

    def __init__(self, name, c_type, json_type, list_name):
        super().__init__(name, None)
        self._c_type = c_type
        self.json_type = json_type
        self.list_name = list_name

    def c_type(self):
        return self._c_type

    def is_pointer(self):
        return self.name in ("str", "any", "null")

    def intro_name(self):
        return "int" if self.json_type == "int" else self.name


BUILTINS = [
    # name, C type of a member, introspection json type
    ("str", "char *", "string"),
    ("number", "double", "number"),
    ("int", "int64_t", "int"),
    ("int8", "int8_t", "int"),
    ("int16", "int16_t", "int"),
    ("int32", "int32_t", "int"),
    ("int64", "int64_t", "int"),
    ("uint8", "uint8_t", "int"),
    ("uint16", "uint16_t", "int"),
    ("uint32", "uint32_t", "int"),
    ("uint64", "uint64_t", "int"),
    ("size", "uint64_t", "int"),
    ("bool", "bool", "boolean"),
    ("any", "ZObject *", "value"),
    ("null", "ZNull *", "null"),
]

INTRO_JSON_TYPE = {"string": "string", "number": "number", "int": "int",
                   "boolean": "boolean", "value": "value", "null": "null"}


class Enum(Type):
    kind = "enum"

    def __init__(self, name, module, values, prefix=None, c_header=None):
        super().__init__(name, module)
        self.values = values
        self.prefix = prefix or upper_words(name)
        self.c_header = c_header

    def c_type(self):
        return self.c_name

    def is_pointer(self):
        return False

    def const(self, value):
        # A value in mixed case ("GenericError") is split at its word
        # boundaries like a type name; any other value is only upper-cased.
        v = value.replace("-", "_").replace(".", "_")
        if any(c.islower() for c in v) and any(c.isupper() for c in v):
            return self.prefix + "_" + upper_words(v)
        return self.prefix + "_" + v.upper()

    def max_const(self):
        return self.prefix + "__MAX"


class Member:
    def __init__(self, name, type_, optional, where):
        self.name = name
        self.type = type_
        self.optional = optional
        self.c_name = c_member(name, where)


class Struct(Type):
    kind = "struct"

    def __init__(self, name, module, members=None, base=None, implicit=False):
        super().__init__(name, module)
        self.members = members or []
        self.base = base
        self.implicit = implicit

    def all_members(self):
        return (self.base.all_members() if self.base else []) + self.members

    def members_fn(self):
        return "visit_type_" + self.c_name + "_members"


class FlatUnion(Struct):
    kind = "union"

    def __init__(self, name, module, base, discriminator, variants):
        super().__init__(name, module, [], base)
        self.discriminator = discriminator  # a Member of the base
        self.variants = variants            # [(case, Struct)]


class SimpleUnion(Struct):
    kind = "simple-union"

    def __init__(self, name, module, kind_enum, branches):
        super().__init__(name, module, [], None)
        self.kind_enum = kind_enum
        self.branches = branches  # [(name, Type, Wrapper)]


class Wrapper(Struct):
    """The implicit record {data: T} of a simple-union branch of type T."""

    def __init__(self, branch_type):
        mod = branch_type.module
        super().__init__(IMPLICIT_PREFIX + wrapper_key(branch_type) + "_wrapper",
                         mod, [], None, implicit=True)
        self.branch_type = branch_type
        self.members = [Member("data", branch_type, False, self.name)]


def wrapper_key(t):
    return t.c_name


class Alternate(Type):
    kind = "alternate"

    def __init__(self, name, module, branches):
        super().__init__(name, module)
        self.branches = branches  # [(name, c_name, Type)]


class ListType(Type):
    kind = "list"

    def __init__(self, element):
        super().__init__(None, element.module)
        self.element = element

    @property
    def c_name(self):
        if isinstance(self.element, Builtin):
            return self.element.list_name
        return self.element.c_name + "List"

    @property
    def name(self):
        return self.c_name

    @name.setter
    def name(self, value):
        pass


class EmptyRecord(Struct):
    """The record of a command without arguments or result, or an event
    without data, in the introspection data only."""

    def __init__(self):
        super().__init__("(empty)", None, [], None, implicit=True)


class Command:
    def __init__(self, name, module, args, boxed, returns, allow_oob, impl, gen):
        self.name = name
        self.module = module
        self.args = args
        self.boxed = boxed
        self.returns = returns
        self.allow_oob = allow_oob
        self.gen = gen
        self.c_name = name.replace("-", "_").replace(".", "_")
        self.impl = impl or ("zmp_" + self.c_name)


class Event:
    def __init__(self, name, module, data, gen):
        self.name = name
        self.module = module
        self.data = data
        self.gen = gen
        self.c_name = name.lower()


# ---------------------------------------------------------------------------
# Reading


def load_json(path):
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().split("\n")
    except OSError as e:
        raise SchemaError(f"{path}: cannot read: {e.strerror}")
    # Comment lines become empty lines so that parse errors keep their lines.
    text = "\n".join("" if l.lstrip().startswith("#") else l for l in lines)

    def pairs(items):
        d = {}
        for k, v in items:
            if k in d:
                raise SchemaError(f"{path}: key '{k}' appears twice in one object")
            d[k] = v
        return d

    try:
        return json.loads(text, object_pairs_hook=pairs)
    except json.JSONDecodeError as e:
        raise SchemaError(f"{path}:{e.lineno}: {e.msg}")


DEF_KEYS = {
    "enum": {"values", "prefix", "c-header"},
    "struct": {"members", "base"},
    "union": {"base", "discriminator", "variants"},
    "simple-union": {"branches"},
    "alternate": {"branches"},
    "command": {"args", "boxed", "returns", "allow-oob", "impl", "gen"},
    "event": {"data", "gen"},
}


class Schema:
    def __init__(self, top, prefix=""):
        self.prefix = prefix
        self.types = {}
        self.modules = []      # module names in order
        self.module_defs = {}  # module -> list of types defined there, in order
        self.entities = []     # commands and events in schema order
        self.lists = {}        # element key -> ListType
        self.wrappers = {}     # branch key -> Wrapper
        self.inputs = [top]
        self.empty = EmptyRecord()
        for name, c_type, json_type in BUILTINS:
            list_name = name + "List"
            self.types[name] = Builtin(name, c_type, json_type, list_name)
        self._read(top)

    # -- reading ----------------------------------------------------------

    def _read(self, top):
        doc = load_json(top)
        if not isinstance(doc, dict) or set(doc) != {"modules"} or \
                not isinstance(doc["modules"], list):
            raise SchemaError(f"{top}: expected {{\"modules\": [...]}}")
        raw = []
        for mod in doc["modules"]:
            if not isinstance(mod, str) or not re.match(r"^[a-z][a-z0-9-]*$", mod):
                raise SchemaError(f"{top}: bad module name {mod!r}")
            if mod in self.modules:
                raise SchemaError(f"{top}: module '{mod}' listed twice")
            path = os.path.join(os.path.dirname(top), mod + ".json")
            self.inputs.append(path)
            mdoc = load_json(path)
            if not isinstance(mdoc, dict) or set(mdoc) != {"module", "definitions"}:
                raise SchemaError(f"{path}: expected {{\"module\": ..., \"definitions\": [...]}}")
            if mdoc["module"] != mod:
                raise SchemaError(f"{path}: module is named '{mdoc['module']}', expected '{mod}'")
            if not isinstance(mdoc["definitions"], list):
                raise SchemaError(f"{path}: definitions must be a list")
            self.modules.append(mod)
            self.module_defs[mod] = []
            for i, d in enumerate(mdoc["definitions"]):
                raw.append((path, mod, i, d))
        # Names first, so that types may be used before their definition.
        pending = []
        for path, mod, i, d in raw:
            if not isinstance(d, dict) or not d:
                raise SchemaError(f"{path}: definition {i + 1} is not an object")
            kind = next(iter(d))
            if kind not in DEF_KEYS:
                raise SchemaError(f"{path}: definition {i + 1}: unknown kind '{kind}'")
            name = d[kind]
            where = f"{path}: {kind} '{name}'"
            if not isinstance(name, str):
                raise SchemaError(f"{path}: definition {i + 1}: the {kind} name must be a string")
            extra = set(d) - {kind} - DEF_KEYS[kind]
            if extra:
                raise SchemaError(f"{where}: unknown key '{sorted(extra)[0]}'")
            if kind in ("command", "event"):
                pending.append((where, mod, kind, name, d))
                continue
            if not TYPE_NAME.match(name):
                raise SchemaError(f"{where}: a type name must be a letter followed by "
                                  "letters, digits and '_'")
            if name.startswith(IMPLICIT_PREFIX):
                raise SchemaError(f"{where}: names starting with '{IMPLICIT_PREFIX}' are reserved")
            if name in self.types:
                raise SchemaError(f"{where}: the name '{name}' is already defined")
            t = self._declare(where, mod, kind, name, d)
            self.types[name] = t
            self.module_defs[mod].append(t)
            pending.append((where, mod, kind, name, d))
        for where, mod, kind, name, d in pending:
            self._define(where, mod, kind, name, d)
        self._check()

    def _declare(self, where, mod, kind, name, d):
        if kind == "enum":
            values = d.get("values")
            if not isinstance(values, list) or not all(isinstance(v, str) for v in values):
                raise SchemaError(f"{where}: 'values' must be a list of strings")
            for v in values:
                if not WIRE_NAME.match(v):
                    raise SchemaError(f"{where}: bad value '{v}'")
            if len(set(values)) != len(values):
                raise SchemaError(f"{where}: a value is listed twice")
            prefix = d.get("prefix")
            if prefix is not None and not (isinstance(prefix, str) and IDENT.match(prefix)):
                raise SchemaError(f"{where}: bad prefix")
            return Enum(name, mod, values, prefix, d.get("c-header"))
        if kind == "struct":
            return Struct(name, mod)
        if kind == "union":
            return FlatUnion(name, mod, None, None, [])
        if kind == "simple-union":
            return SimpleUnion(name, mod, None, [])
        return Alternate(name, mod, [])

    def resolve(self, expr, where):
        if isinstance(expr, list):
            if len(expr) != 1 or not isinstance(expr[0], str):
                raise SchemaError(f"{where}: a list type is written [\"Element\"]")
            return self.list_of(self.resolve(expr[0], where), where)
        if not isinstance(expr, str):
            raise SchemaError(f"{where}: a type is a name or [\"Element\"]")
        t = self.types.get(expr)
        if t is None:
            raise SchemaError(f"{where}: unknown type '{expr}'")
        return t

    def list_of(self, element, where):
        if isinstance(element, ListType):
            raise SchemaError(f"{where}: lists of lists are not supported")
        key = element.c_name
        if key not in self.lists:
            self.lists[key] = ListType(element)
        return self.lists[key]

    def members(self, spec, where):
        if not isinstance(spec, dict):
            raise SchemaError(f"{where}: members must be an object of NAME: TYPE")
        out = []
        for key, texpr in spec.items():
            optional = key.endswith("?")
            name = key[:-1] if optional else key
            if not WIRE_NAME.match(name):
                raise SchemaError(f"{where}: bad member name '{key}'")
            out.append(Member(name, self.resolve(texpr, f"{where}: member '{name}'"),
                              optional, f"{where}: member '{name}'"))
        return out

    def struct_ref(self, name, where, what, unions=True):
        t = self.resolve(name, where)
        ok = (Struct, FlatUnion) if unions else (Struct,)
        if type(t) not in ok or t.implicit:
            raise SchemaError(f"{where}: {what} '{name}' must be a struct"
                              + (" or flat union" if unions else ""))
        return t

    def _define(self, where, mod, kind, name, d):
        if kind == "enum":
            return
        if kind == "struct":
            t = self.types[name]
            if "base" in d:
                t.base = self.struct_ref(d["base"], where, "base", unions=False)
            t.members = self.members(d.get("members", {}), where)
            return
        if kind == "union":
            t = self.types[name]
            for k in ("base", "discriminator", "variants"):
                if k not in d:
                    raise SchemaError(f"{where}: a union needs '{k}'")
            if isinstance(d["base"], str):
                t.base = self.struct_ref(d["base"], where, "base", unions=False)
            else:
                t.base = Struct(IMPLICIT_PREFIX + name + "_base", mod,
                                self.members(d["base"], where), None, implicit=True)
                self.module_defs[mod].insert(self.module_defs[mod].index(t), t.base)
            disc = [m for m in t.base.all_members() if m.name == d["discriminator"]]
            if not disc:
                raise SchemaError(f"{where}: the discriminator '{d['discriminator']}' "
                                  "is not a member of the base")
            disc = disc[0]
            if not isinstance(disc.type, Enum) or disc.optional:
                raise SchemaError(f"{where}: the discriminator must be a mandatory "
                                  "enumeration member")
            t.discriminator = disc
            if not isinstance(d["variants"], dict):
                raise SchemaError(f"{where}: variants must be an object of CASE: TYPE")
            for case, vname in d["variants"].items():
                if case not in disc.type.values:
                    raise SchemaError(f"{where}: variant '{case}' is not a value of "
                                      f"'{disc.type.name}'")
                v = self.struct_ref(vname, f"{where}: variant '{case}'", "variant")
                t.variants.append((case, v))
            return
        if kind == "simple-union":
            t = self.types[name]
            branches = d.get("branches")
            if not isinstance(branches, dict) or not branches:
                raise SchemaError(f"{where}: branches must be a non-empty object of NAME: TYPE")
            kname = name + "Kind"
            if kname in self.types:
                raise SchemaError(f"{where}: its kind enumeration '{kname}' clashes with "
                                  "a defined type")
            t.kind_enum = Enum(kname, mod, list(branches))
            t.kind_enum.implicit_of = t
            for v in branches:
                if not WIRE_NAME.match(v):
                    raise SchemaError(f"{where}: bad branch name '{v}'")
            self.types[kname] = t.kind_enum
            self.module_defs[mod].insert(self.module_defs[mod].index(t), t.kind_enum)
            t.members = [Member("type", t.kind_enum, False, where)]
            for bname, texpr in branches.items():
                bt = self.resolve(texpr, f"{where}: branch '{bname}'")
                t.branches.append((bname, bt, self.wrapper(bt)))
            return
        if kind == "alternate":
            t = self.types[name]
            branches = d.get("branches")
            if not isinstance(branches, dict) or not branches:
                raise SchemaError(f"{where}: branches must be a non-empty object of NAME: TYPE")
            kinds = {}
            for bname, texpr in branches.items():
                bw = f"{where}: branch '{bname}'"
                bt = self.resolve(texpr, bw)
                zk = alternate_kind(bt)
                if zk is None:
                    raise SchemaError(f"{bw}: type '{bt.name}' cannot be an alternate branch")
                if zk in kinds:
                    raise SchemaError(f"{bw}: branches '{kinds[zk]}' and '{bname}' both "
                                      "take a JSON " + zk[len('ZTYPE_Z'):].lower())
                kinds[zk] = bname
                t.branches.append((bname, c_member(bname, bw), bt))
            return
        if kind == "command":
            self._command(where, mod, name, d)
            return
        self._event(where, mod, name, d)

    def _arg_record(self, spec, where, mod, c_base, boxed=False):
        if isinstance(spec, str):
            t = self.struct_ref(spec, where, "argument type", unions=boxed)
            return t
        if boxed:
            raise SchemaError(f"{where}: a boxed command names its argument type")
        members = self.members(spec, where)
        s = Struct(IMPLICIT_PREFIX + c_base + "_arg", mod, members, None, implicit=True)
        self.module_defs[mod].append(s)
        return s

    def _command(self, where, mod, name, d):
        if not WIRE_NAME.match(name):
            raise SchemaError(f"{where}: bad command name")
        for k in ("boxed", "allow-oob", "gen"):
            if k in d and not isinstance(d[k], bool):
                raise SchemaError(f"{where}: '{k}' must be true or false")
        impl = d.get("impl")
        if impl is not None and not (isinstance(impl, str) and IDENT.match(impl)):
            raise SchemaError(f"{where}: 'impl' must be a C name")
        boxed = d.get("boxed", False)
        c_name = name.replace("-", "_").replace(".", "_")
        args = None
        if "args" in d:
            args = self._arg_record(d["args"], where, mod, c_name, boxed)
        elif boxed:
            raise SchemaError(f"{where}: a boxed command needs 'args'")
        returns = None
        if "returns" in d:
            returns = self.resolve(d["returns"], f"{where}: result")
        cmd = Command(name, mod, args, boxed, returns, d.get("allow-oob", False),
                      impl, d.get("gen", True))
        self.entities.append(cmd)

    def _event(self, where, mod, name, d):
        if not re.match(r"^[A-Z][A-Z0-9_]*$", name):
            raise SchemaError(f"{where}: an event name is upper case with '_'")
        if "gen" in d and not isinstance(d["gen"], bool):
            raise SchemaError(f"{where}: 'gen' must be true or false")
        data = None
        if "data" in d:
            data = self._arg_record(d["data"], where, mod, name)
        self.entities.append(Event(name, mod, data, d.get("gen", True)))

    def wrapper(self, t):
        key = wrapper_key(t)
        if key not in self.wrappers:
            self.wrappers[key] = Wrapper(t)
        return self.wrappers[key]

    # -- checks -----------------------------------------------------------

    def _check(self):
        seen = {}

        def claim(cname, what):
            if cname in seen and seen[cname] != what:
                raise SchemaError(f"{what} and {seen[cname]} both use the C name '{cname}'")
            seen[cname] = what

        for name, t in self.types.items():
            claim(t.c_name, f"type '{name}'")
        # Names the bindings always define.
        for name, _, _ in BUILTINS:
            claim(name + "List", f"the list type of '{name}'")
        claim("ZType", "the built-in enumeration 'ZType'")
        claim(self.prefix + "ZapiEvent", "the event enumeration")
        for key, lt in self.lists.items():
            claim(lt.c_name, f"the list type of '{lt.element.name}'")
        commands, events = set(), set()
        for e in self.entities:
            if isinstance(e, Command):
                if e.name in commands:
                    raise SchemaError(f"command '{e.name}' is defined twice")
                commands.add(e.name)
                claim("zmp_marshal_" + e.c_name, f"command '{e.name}'")
                if e.gen:
                    claim(e.impl, f"the implementation of command '{e.name}'")
            else:
                if e.name in events:
                    raise SchemaError(f"event '{e.name}' is defined twice")
                events.add(e.name)
                claim("zapi_event_send_" + e.c_name, f"event '{e.name}'")
        for mod in self.modules:
            for t in self.module_defs[mod]:
                if isinstance(t, Enum):
                    for v in t.values:
                        claim(t.const(v), f"value '{v}' of '{t.name}'")
                    claim(t.max_const(), f"the end marker of '{t.name}'")
                elif isinstance(t, Struct):
                    self._check_fields(t)
        ev = self.event_enum()
        for e in self.entities:
            if isinstance(e, Event):
                claim(ev.const(e.name), f"the number of event '{e.name}'")
        for name, t in self.types.items():
            if isinstance(t, Alternate):
                fields = {}
                for bname, cname, _ in t.branches:
                    if cname in fields:
                        raise SchemaError(f"alternate '{name}': branches '{fields[cname]}' and "
                                          f"'{bname}' both use the field '{cname}'")
                    fields[cname] = bname
        self._check_module_cycles()

    def _check_fields(self, t):
        fields = {}
        what = f"'{t.name}'" if not t.implicit else f"the arguments of {t.name}"

        def take(cname, origin):
            if cname in fields:
                raise SchemaError(f"{what}: {origin} and {fields[cname]} both use the "
                                  f"field '{cname}'")
            fields[cname] = origin

        for m in t.all_members():
            take(m.c_name, f"member '{m.name}'")
            if m.optional:
                take("has_" + m.c_name, f"the presence flag of '{m.name}'")
        if isinstance(t, (FlatUnion, SimpleUnion)):
            take("u", "the variant area")
            area = {}
            items = t.variants if isinstance(t, FlatUnion) else \
                [(b, w) for b, _, w in t.branches]
            for case, _ in items:
                c = c_member(case, f"'{t.name}': variant '{case}'")
                if c in area:
                    raise SchemaError(f"'{t.name}': variants '{area[c]}' and '{case}' both use "
                                      f"the field '{c}'")
                area[c] = case

    def _check_module_cycles(self):
        deps = {m: self.module_deps(m) for m in self.modules}
        state = {}

        def visit(m, path):
            if state.get(m) == 1:
                cycle = path[path.index(m):] + [m]
                raise SchemaError("modules use each other in a cycle: " + " -> ".join(cycle))
            if state.get(m) == 2:
                return
            state[m] = 1
            for d in sorted(deps[m]):
                visit(d, path + [m])
            state[m] = 2

        for m in self.modules:
            visit(m, [])

    # -- queries ----------------------------------------------------------

    def event_enum(self):
        names = [e.name for e in self.entities if isinstance(e, Event)]
        return Enum(self.prefix + "ZapiEvent", None, names,
                    upper_words(self.prefix) + "ZAPI_EVENT" if self.prefix else "ZAPI_EVENT")

    def module_types(self, mod):
        return self.module_defs[mod]

    def module_lists(self, mod):
        return [lt for lt in self.lists.values()
                if not isinstance(lt.element, Builtin) and lt.element.module == mod]

    def module_wrappers(self, mod):
        return [w for w in self.wrappers.values()
                if not is_builtin_or_list(w.branch_type) and owner(w.branch_type) == mod]

    def module_deps(self, mod):
        """The other modules whose types module mod uses."""
        out = set()

        def use(t):
            if isinstance(t, ListType):
                t = t.element
            # Built-ins and their branch records come with the built-in header.
            if isinstance(t, Builtin) or t is None or t.module is None:
                return
            if t.module != mod:
                out.add(t.module)

        for t in self.module_defs[mod]:
            for r in referenced_types(t):
                use(r)
        for w in self.module_wrappers(mod):
            use(w.branch_type)
        for lt in self.module_lists(mod):
            use(lt.element)
        for e in self.entities:
            if e.module == mod and isinstance(e, Command):
                for t in (e.args, e.returns):
                    if t is not None:
                        use(t)
            elif e.module == mod and e.data is not None:
                use(e.data)
        return out


def owner(t):
    return t.element.module if isinstance(t, ListType) else t.module


def is_builtin_or_list(t):
    return isinstance(t, Builtin) or (isinstance(t, ListType) and isinstance(t.element, Builtin))


def alternate_kind(t):
    if isinstance(t, Builtin):
        return {"str": "ZTYPE_ZSTRING", "number": "ZTYPE_ZNUM", "bool": "ZTYPE_ZBOOL",
                "null": "ZTYPE_ZNULL"}.get(t.name, "ZTYPE_ZNUM" if t.json_type == "int"
                                            else None)
    if isinstance(t, Enum):
        return "ZTYPE_ZSTRING"
    if isinstance(t, (Struct, FlatUnion)) and not isinstance(t, SimpleUnion):
        return "ZTYPE_ZDICT"
    return None


def referenced_types(t):
    """Types named by the members, variants and branches of t."""
    if isinstance(t, SimpleUnion):
        return [t.kind_enum] + [w for _, _, w in t.branches]
    if isinstance(t, FlatUnion):
        return [m.type for m in t.all_members()] + [v for _, v in t.variants] + [t.base]
    if isinstance(t, Struct):
        return [m.type for m in t.members] + ([t.base] if t.base else [])
    if isinstance(t, Alternate):
        return [bt for _, _, bt in t.branches]
    if isinstance(t, ListType):
        return [t.element]
    return []


def by_value_deps(t):
    """Types whose complete definition t's definition needs."""
    if isinstance(t, SimpleUnion):
        return [t.kind_enum] + [w for _, _, w in t.branches]
    out = []
    if isinstance(t, Struct):
        if t.base:
            out.append(t.base)
        out += [m.type for m in t.members if isinstance(m.type, Enum)]
        if isinstance(t, FlatUnion):
            out += [v for _, v in t.variants]
    elif isinstance(t, Alternate):
        out += [bt for _, _, bt in t.branches if isinstance(bt, (Struct, Enum))]
    elif isinstance(t, ListType):
        if isinstance(t.element, Enum):
            out.append(t.element)
    return out


# ---------------------------------------------------------------------------
# Output helpers


class Out:
    def __init__(self):
        self.lines = []

    def __call__(self, text=""):
        self.lines.append(text)

    def text(self):
        return "\n".join(self.lines).rstrip("\n") + "\n"


HEADER_NOTE = "// Generated by scripts/zapi-gen.py from the schema files; do not edit."


class Generator:
    def __init__(self, schema, include_dir, source_name, builtins):
        self.s = schema
        self.inc = include_dir
        self.source_name = source_name  # directory named in error records
        self.builtins = builtins
        self.files = {}  # (kind, relative name) -> text

    def header_path(self, name):
        return f"{self.inc}/{name}"

    def add(self, kind, name, out):
        self.files[(kind, name)] = out.text()

    # ---- names of the outputs --------------------------------------------

    def output_names(self):
        heads, srcs = [], []
        if self.builtins:
            heads += ["zapi-builtin-types.h", "zapi-builtin-visit.h"]
            srcs += ["zapi-builtin-types.cc", "zapi-builtin-visit.cc"]
        for mod in self.s.modules:
            for part in ("types", "visit", "commands", "events"):
                heads.append(f"zapi-{part}-{mod}.h")
                srcs.append(f"zapi-{part}-{mod}.cc")
        heads += ["zapi-types.h", "zapi-visit.h", "zapi-events.h", "zapi-commands.h",
                  "zapi-introspect.h"]
        srcs += ["zapi-events.cc", "zapi-commands.cc", "zapi-introspect.cc"]
        return heads, srcs

    def generate(self):
        if self.builtins:
            self.gen_builtins()
        for mod in self.s.modules:
            self.gen_types(mod)
            self.gen_visit(mod)
            self.gen_commands(mod)
            self.gen_events(mod)
        self.gen_umbrellas()
        self.gen_event_enum()
        self.gen_registration()
        self.gen_introspection()

    # ---- declarations shared by types and visit files --------------------

    def type_include(self, mod):
        return f'#include "{self.header_path(f"zapi-types-{mod}.h")}"'

    def builtin_types_include(self):
        return '#include "zapi-gen/zapi-builtin-types.h"'

    def builtin_visit_include(self):
        return '#include "zapi-gen/zapi-builtin-visit.h"'

    def emit_enum(self, o, t):
        o(f"// {t.name}")
        if t.c_header:
            o(f"// Declared in {t.c_header}, which layers below the bindings use.")
            for i, v in enumerate(t.values):
                o(f"static_assert({t.const(v)} == {i});")
            o(f"static_assert({t.max_const()} == {len(t.values)});")
        else:
            o(f"enum {t.c_name} : int32_t {{")
            for i, v in enumerate(t.values):
                o(f"    {t.const(v)} = {i},")
            o(f"    {t.max_const()} = {len(t.values)},")
            o("};")
        o(f"extern const ZEnumLookup {t.c_name}_lookup;")
        o()

    def emit_struct(self, o, t):
        if isinstance(t, Wrapper):
            o(f"// The branch record of a simple union whose branch is {t.branch_type.name}.")
        elif t.implicit:
            o("// Implicit record.")
        base = f" : {t.base.c_name}" if t.base else ""
        o(f"struct {t.c_name}{base} {{")
        for m in t.members:
            if m.optional:
                o(f"    bool has_{m.c_name};")
            o(f"    {m.type.c_type()}{'' if m.type.c_type().endswith('*') else ' '}{m.c_name};"
              + (f" // \"{m.name}\"" if m.name != m.c_name else ""))
        if isinstance(t, FlatUnion):
            o("    union {")
            for case, v in t.variants:
                o(f"        {v.c_name} {c_member(case, t.name)};")
            o("    } u;")
        elif isinstance(t, SimpleUnion):
            o("    union {")
            for bname, _, w in t.branches:
                o(f"        {w.c_name} {c_member(bname, t.name)};")
            o("    } u;")
        o("};")
        o(f"static_assert(std::is_trivial_v<{t.c_name}>);")
        o()

    def emit_alternate(self, o, t):
        o(f"struct {t.c_name} {{")
        o("    ZType type;")
        o("    union {")
        for _, cname, bt in t.branches:
            ct = bt.c_type() if not isinstance(bt, Struct) else bt.c_name + " "
            ct = ct if ct.endswith("*") or ct.endswith(" ") else ct + " "
            o(f"        {ct}{cname};")
        o("    } u;")
        o("};")
        o(f"static_assert(std::is_trivial_v<{t.c_name}>);")
        o()

    def emit_list(self, o, lt):
        ct = lt.element.c_type()
        o(f"struct {lt.c_name} {{")
        o(f"    {lt.c_name} *next;")
        o(f"    {ct}{'' if ct.endswith('*') else ' '}value;")
        o("};")
        o(f"static_assert(std::is_trivial_v<{lt.c_name}>);")
        o()

    def order_definitions(self, items):
        """Records in an order where every record follows those it holds by
        value (within one file; other files are included)."""
        ids = {id(t): t for t in items}
        done, out = set(), []

        def visit(t, path):
            if id(t) in done or id(t) not in ids:
                return
            if id(t) in path:
                raise SchemaError(f"'{t.name}' contains itself by value")
            for d in by_value_deps(t):
                visit(d, path | {id(t)})
            done.add(id(t))
            out.append(t)

        for t in items:
            visit(t, set())
        return out

    def emit_definitions(self, o, enums, records):
        for t in enums:
            self.emit_enum(o, t)
        for t in self.order_definitions(records):
            if isinstance(t, ListType):
                self.emit_list(o, t)
            elif isinstance(t, Alternate):
                self.emit_alternate(o, t)
            else:
                self.emit_struct(o, t)

    # ---- built-in types --------------------------------------------------

    def builtin_lists(self):
        return [self.s.list_of(self.s.types[n], "built-in") for n, _, _ in BUILTINS]

    def builtin_wrappers(self):
        out = []
        for n, _, _ in BUILTINS:
            out.append(self.s.wrapper(self.s.types[n]))
        for lt in self.builtin_lists():
            out.append(self.s.wrapper(lt))
        return out

    def gen_builtins(self):
        lists = self.builtin_lists()
        wrappers = self.builtin_wrappers()
        ztype = Enum("ZType", None, ["none", "znull", "znum", "zstring", "zdict", "zlist",
                                      "zbool"], "ZTYPE", "zobject/zobject.h")
        o = Out()
        o(HEADER_NOTE)
        o("// The built-in types: the lists of the fifteen scalar kinds, the value-kind")
        o("// enumeration ZType and the simple-union branch records of the scalar kinds.")
        o("#pragma once")
        o()
        o('#include "util/osdep.h"')
        o()
        o('#include "zapi/util.h"')
        o('#include "zobject/zobject.h"')
        o()
        o("#include <type_traits>")
        o()
        o("struct ZNull;")
        for lt in lists:
            o(f"struct {lt.c_name};")
        o()
        self.emit_enum(o, ztype)
        for lt in lists:
            self.emit_list(o, lt)
        for w in wrappers:
            self.emit_struct(o, w)
        o("// Null is ignored.")
        for lt in lists:
            o(f"void zapi_free_{lt.c_name}({lt.c_name} *obj);")
        self.add("header", "zapi-builtin-types.h", o)

        o = Out()
        o(HEADER_NOTE)
        o("#pragma once")
        o()
        o(f'#include "{self.header_path("zapi-builtin-types.h")}"')
        o('#include "zapi/visitor.h"')
        o()
        o("bool visit_type_ZType(Visitor *v, const char *name, ZType *obj, Error **errp);")
        for lt in lists:
            self.declare_visit(o, lt)
        for w in wrappers:
            self.declare_visit(o, w)
        self.add("header", "zapi-builtin-visit.h", o)

        o = Out()
        o(HEADER_NOTE)
        o('#include "util/osdep.h"')
        o()
        o(f'#include "{self.header_path("zapi-builtin-types.h")}"')
        o(f'#include "{self.header_path("zapi-builtin-visit.h")}"')
        o('#include "zapi/dealloc-visitor.h"')
        o()
        self.define_lookup(o, ztype)
        for lt in lists:
            self.define_free(o, lt)
        self.add("source", "zapi-builtin-types.cc", o)

        o = Out()
        o(HEADER_NOTE)
        o('#include "util/osdep.h"')
        o()
        o(f'#include "{self.header_path("zapi-builtin-visit.h")}"')
        o('#include "util/error.h"')
        o()
        self.define_visit_enum(o, ztype)
        for lt in lists:
            self.define_visit_list(o, lt)
        for w in wrappers:
            self.define_visit_members(o, w)
        self.add("source", "zapi-builtin-visit.cc", o)

    # ---- per-module types ------------------------------------------------

    def dep_modules(self, mod):
        deps = self.s.module_deps(mod)
        return [m for m in self.s.modules if m in deps]

    def gen_types(self, mod):
        types = self.s.module_types(mod)
        enums = [t for t in types if isinstance(t, Enum)]
        records = [t for t in types if not isinstance(t, Enum)]
        lists = self.s.module_lists(mod)
        wrappers = self.s.module_wrappers(mod)
        o = Out()
        o(HEADER_NOTE)
        o(f"// The records and enumerations of the schema module \"{mod}\".")
        o("#pragma once")
        o()
        o('#include "util/osdep.h"')
        o()
        for h in sorted({t.c_header for t in enums if t.c_header}):
            o(f'#include "{h}"')
        o(self.builtin_types_include())
        for d in self.dep_modules(mod):
            o(self.type_include(d))
        o('#include "zapi/util.h"')
        o('#include "zapi/visitor.h"')
        o()
        o("#include <type_traits>")
        o()
        for t in records + lists + wrappers:
            o(f"struct {t.c_name};")
        o()
        self.emit_definitions(o, enums, records + lists + wrappers)
        frees = [t for t in records + lists if not t.implicit]
        if frees:
            o("// Null is ignored.")
        for t in frees:
            o(f"void zapi_free_{t.c_name}({t.c_name} *obj);")
        self.add("header", f"zapi-types-{mod}.h", o)

        o = Out()
        o(HEADER_NOTE)
        o('#include "util/osdep.h"')
        o()
        o(self.type_include(mod))
        o(f'#include "{self.header_path(f"zapi-visit-{mod}.h")}"')
        o('#include "zapi/dealloc-visitor.h"')
        o()
        for t in enums:
            self.define_lookup(o, t)
        for t in frees:
            self.define_free(o, t)
        self.add("source", f"zapi-types-{mod}.cc", o)

    def define_lookup(self, o, t):
        o("namespace {")
        o(f"constexpr const char *{t.c_name}_names[] = {{")
        for v in t.values:
            o(f"    {c_str(v)},")
        o("};")
        o(f"static_assert(ARRAY_SIZE({t.c_name}_names) == {t.max_const()});")
        o("} // namespace")
        o()
        o(f"constinit const ZEnumLookup {t.c_name}_lookup = {{")
        o(f"    .array = {t.c_name}_names,")
        o(f"    .size = {t.max_const()},")
        o("};")
        o()

    def define_free(self, o, t):
        o(f"void zapi_free_{t.c_name}({t.c_name} *obj)")
        o("{")
        o("    if (!obj) {")
        o("        return;")
        o("    }")
        o("    Visitor *v = zapi_dealloc_visitor_new();")
        o(f"    visit_type_{t.c_name}(v, nullptr, &obj, nullptr);")
        o("    visit_free(v);")
        o("}")
        o()

    # ---- per-module visit functions --------------------------------------

    def declare_visit(self, o, t):
        c = t.c_name
        if isinstance(t, Enum):
            o(f"bool visit_type_{c}(Visitor *v, const char *name, {c} *obj, Error **errp);")
            return
        if isinstance(t, Struct):
            o(f"bool {t.members_fn()}(Visitor *v, {c} *obj, Error **errp);")
            if t.implicit:
                return
        o(f"bool visit_type_{c}(Visitor *v, const char *name, {c} **obj, Error **errp);")

    def gen_visit(self, mod):
        types = self.s.module_types(mod)
        lists = self.s.module_lists(mod)
        wrappers = self.s.module_wrappers(mod)
        o = Out()
        o(HEADER_NOTE)
        o(f"// The visit functions of the schema module \"{mod}\".")
        o("#pragma once")
        o()
        o(self.type_include(mod))
        o(self.builtin_visit_include())
        for d in self.dep_modules(mod):
            o(f'#include "{self.header_path(f"zapi-visit-{d}.h")}"')
        o('#include "zapi/visitor.h"')
        o()
        for t in types + lists + wrappers:
            self.declare_visit(o, t)
        self.add("header", f"zapi-visit-{mod}.h", o)

        o = Out()
        o(HEADER_NOTE)
        o('#include "util/osdep.h"')
        o()
        o(f'#include "{self.header_path(f"zapi-visit-{mod}.h")}"')
        o('#include "util/error.h"')
        o()
        o("namespace {")
        o("// The source that the errors raised here name.")
        o(f"[[maybe_unused]] constexpr const char *source_name = "
          f"{c_str(self.source_name + f'zapi-visit-{mod}.cc')};")
        o("} // namespace")
        o()
        for t in types + lists + wrappers:
            if isinstance(t, Enum):
                self.define_visit_enum(o, t)
            elif isinstance(t, ListType):
                self.define_visit_list(o, t)
            elif isinstance(t, Alternate):
                self.define_visit_alternate(o, t)
            else:
                self.define_visit_members(o, t)
                if not t.implicit:
                    self.define_visit_record(o, t)
        self.add("source", f"zapi-visit-{mod}.cc", o)

    def define_visit_enum(self, o, t):
        o(f"bool visit_type_{t.c_name}(Visitor *v, const char *name, {t.c_name} *obj, "
          "Error **errp)")
        o("{")
        o("    Error *err = nullptr;")
        o("    int value = *obj;")
        o(f"    visit_type_enum(v, name, &value, &{t.c_name}_lookup, &err);")
        o(f"    *obj = static_cast<{t.c_name}>(value);")
        o("    error_propagate(errp, err);")
        o("    return !err;")
        o("}")
        o()

    def visit_member(self, o, m, obj, indent="    "):
        if m.optional:
            o(f"{indent}if (visit_optional(v, {c_str(m.name)}, &{obj}has_{m.c_name}) &&")
            o(f"{indent}    !{m.type.visit_fn()}(v, {c_str(m.name)}, &{obj}{m.c_name}, &err)) {{")
        else:
            o(f"{indent}if (!{m.type.visit_fn()}(v, {c_str(m.name)}, &{obj}{m.c_name}, &err)) {{")
        o(f"{indent}    goto out;")
        o(f"{indent}}}")

    def define_visit_members(self, o, t):
        o(f"bool {t.members_fn()}(Visitor *v, {t.c_name} *obj, Error **errp)")
        o("{")
        o("    Error *err = nullptr;")
        o()
        if t.base:
            o(f"    if (!{t.base.members_fn()}(v, obj, &err)) {{")
            o("        goto out;")
            o("    }")
        for m in t.members:
            self.visit_member(o, m, "obj->")
        if isinstance(t, FlatUnion):
            disc = t.discriminator
            o(f"    switch (obj->{disc.c_name}) {{")
            covered = set()
            for case, var in t.variants:
                covered.add(case)
                o(f"    case {disc.type.const(case)}:")
                o(f"        {var.members_fn()}(v, &obj->u.{c_member(case, t.name)}, &err);")
                o("        break;")
            for case in disc.type.values:
                if case not in covered:
                    o(f"    case {disc.type.const(case)}:")
            if len(covered) < len(disc.type.values):
                o("        break;")
            o("    default:")
            o("        abort();")
            o("    }")
        elif isinstance(t, SimpleUnion):
            o("    switch (obj->type) {")
            for bname, _, w in t.branches:
                o(f"    case {t.kind_enum.const(bname)}:")
                o(f"        {w.members_fn()}(v, &obj->u.{c_member(bname, t.name)}, &err);")
                o("        break;")
            o("    default:")
            o("        abort();")
            o("    }")
        o()
        if t.base or t.members:
            o("out:")
        o("    error_propagate(errp, err);")
        o("    return !err;")
        o("}")
        o()

    def define_visit_record(self, o, t):
        c = t.c_name
        o(f"bool visit_type_{c}(Visitor *v, const char *name, {c} **obj, Error **errp)")
        o("{")
        o("    Error *err = nullptr;")
        o()
        o(f"    if (!visit_start_struct(v, name, reinterpret_cast<void **>(obj), sizeof({c}), "
          "&err)) {")
        o("        goto out;")
        o("    }")
        o("    // A deallocation walk may meet a record that was never built.")
        o("    if (*obj && " + t.members_fn() + "(v, *obj, &err)) {")
        o("        visit_check_struct(v, &err);")
        o("    }")
        o("    visit_end_struct(v, reinterpret_cast<void **>(obj));")
        o("    if (err && visit_is_input(v)) {")
        o(f"        zapi_free_{c}(*obj);")
        o("        *obj = nullptr;")
        o("    }")
        o()
        o("out:")
        o("    error_propagate(errp, err);")
        o("    return !err;")
        o("}")
        o()

    def define_visit_list(self, o, lt):
        c = lt.c_name
        el = lt.element
        o(f"bool visit_type_{c}(Visitor *v, const char *name, {c} **obj, Error **errp)")
        o("{")
        o("    Error *err = nullptr;")
        o(f"    {c} *tail;")
        o(f"    const size_t size = sizeof({c});")
        o()
        o("    if (!visit_start_list(v, name, reinterpret_cast<GenericList **>(obj), size, &err)) {")
        o("        goto out;")
        o("    }")
        o(f"    for (tail = *obj; tail; tail = reinterpret_cast<{c} *>(")
        o("             visit_next_list(v, reinterpret_cast<GenericList *>(tail), size))) {")
        o(f"        if (!{el.visit_fn()}(v, nullptr, &tail->value, &err)) {{")
        o("            break;")
        o("        }")
        o("    }")
        o("    if (!err) {")
        o("        visit_check_list(v, &err);")
        o("    }")
        o("    visit_end_list(v, reinterpret_cast<void **>(obj));")
        o("    if (err && visit_is_input(v)) {")
        o(f"        zapi_free_{c}(*obj);")
        o("        *obj = nullptr;")
        o("    }")
        o()
        o("out:")
        o("    error_propagate(errp, err);")
        o("    return !err;")
        o("}")
        o()

    def define_visit_alternate(self, o, t):
        c = t.c_name
        o(f"bool visit_type_{c}(Visitor *v, const char *name, {c} **obj, Error **errp)")
        o("{")
        o("    Error *err = nullptr;")
        o()
        o("    if (!visit_start_alternate(v, name, reinterpret_cast<GenericAlternate **>(obj),")
        o(f"                               sizeof({c}), &err)) {{")
        o("        goto out;")
        o("    }")
        o("    if (!*obj) {")
        o("        goto out_obj;")
        o("    }")
        o("    switch ((*obj)->type) {")
        for _, cname, bt in t.branches:
            kind = alternate_kind(bt)
            o(f"    case {kind}:")
            if isinstance(bt, Struct):
                o("        if (!visit_start_struct(v, name, nullptr, 0, &err)) {")
                o("            break;")
                o("        }")
                o(f"        if ({bt.members_fn()}(v, &(*obj)->u.{cname}, &err)) {{")
                o("            visit_check_struct(v, &err);")
                o("        }")
                o("        visit_end_struct(v, nullptr);")
            else:
                o(f"        {bt.visit_fn()}(v, name, &(*obj)->u.{cname}, &err);")
            o("        break;")
        o("    case ZTYPE_NONE:")
        o("        abort();")
        o("    default:")
        o("        error_set_generic_internal(&err, source_name, __LINE__, __func__,")
        o("                                   \"Invalid parameter type for '%s', expected: %s\",")
        o(f"                                   name ? name : \"null\", {c_str(t.name)});")
        o("    }")
        o("out_obj:")
        o("    visit_end_alternate(v, reinterpret_cast<void **>(obj));")
        o("    if (err && visit_is_input(v)) {")
        o(f"        zapi_free_{c}(*obj);")
        o("        *obj = nullptr;")
        o("    }")
        o()
        o("out:")
        o("    error_propagate(errp, err);")
        o("    return !err;")
        o("}")
        o()

    # ---- commands --------------------------------------------------------

    def arg_params(self, cmd):
        """The implementation's parameters (C declarations) and the
        expressions that pass them from the local record `arg`."""
        if cmd.args is None:
            return [], []
        if cmd.boxed:
            return [f"{cmd.args.c_name} *arg"], ["&arg"]
        decls, exprs = [], []
        for m in cmd.args.all_members():
            if m.optional:
                decls.append(f"bool has_{m.c_name}")
                exprs.append(f"arg.has_{m.c_name}")
            ct = "const char *" if is_str(m.type) else m.type.c_type()
            decls.append(f"{ct}{'' if ct.endswith('*') else ' '}{m.c_name}")
            exprs.append(f"arg.{m.c_name}")
        return decls, exprs

    def ret_c_type(self, cmd):
        if cmd.returns is None:
            return "void"
        return cmd.returns.c_type().rstrip()

    def gen_commands(self, mod):
        cmds = [e for e in self.s.entities if isinstance(e, Command) and e.module == mod
                and e.gen]
        o = Out()
        o(HEADER_NOTE)
        o(f"// The commands of the schema module \"{mod}\": the implementations that the")
        o("// owning subsystems provide and the marshallers that call them.")
        o("#pragma once")
        o()
        o(self.type_include(mod))
        o('#include "zapi/zmp/dispatch.h"')
        o()
        o("struct Error;")
        o("struct ZDict;")
        o("struct ZObject;")
        o()
        for cmd in cmds:
            decls, _ = self.arg_params(cmd)
            params = ", ".join(decls + ["Error **errp"])
            o(f"// \"{cmd.name}\"")
            o(f"{self.ret_c_type(cmd)} {cmd.impl}({params});")
            o(f"void zmp_marshal_{cmd.c_name}(ZDict *args, ZObject **ret, Error **errp);")
            o()
        self.add("header", f"zapi-commands-{mod}.h", o)

        o = Out()
        o(HEADER_NOTE)
        o('#include "util/osdep.h"')
        o()
        o(f'#include "{self.header_path(f"zapi-commands-{mod}.h")}"')
        o(f'#include "{self.header_path(f"zapi-visit-{mod}.h")}"')
        o('#include "util/error.h"')
        o('#include "zapi/dealloc-visitor.h"')
        o('#include "zapi/zobject-input-visitor.h"')
        o('#include "zapi/zobject-output-visitor.h"')
        o('#include "zobject/zdict.h"')
        o()
        rets = []
        for cmd in cmds:
            if cmd.returns is not None and cmd.returns.c_name not in [r.c_name for r in rets]:
                rets.append(cmd.returns)
        if rets:
            o("namespace {")
            o()
            for r in rets:
                self.define_output_converter(o, r)
            o("} // namespace")
            o()
        for cmd in cmds:
            self.define_marshaller(o, cmd)
        self.add("source", f"zapi-commands-{mod}.cc", o)

    def define_output_converter(self, o, t):
        ct = t.c_type()
        sp = "" if ct.endswith("*") else " "
        o(f"// Writes the result into *ret_out and frees it.")
        o(f"void zmp_marshal_output_{t.c_name}({ct}{sp}ret_in, ZObject **ret_out, Error **errp)")
        o("{")
        o("    Error *err = nullptr;")
        o("    Visitor *v = zobject_output_visitor_new(ret_out);")
        o()
        o(f"    if ({t.visit_fn()}(v, \"unused\", &ret_in, &err)) {{")
        o("        visit_complete(v, ret_out);")
        o("    }")
        o("    error_propagate(errp, err);")
        o("    visit_free(v);")
        o("    v = zapi_dealloc_visitor_new();")
        o(f"    {t.visit_fn()}(v, \"unused\", &ret_in, nullptr);")
        o("    visit_free(v);")
        o("}")
        o()

    def free_result(self, t, var):
        if isinstance(t, Builtin):
            if t.name == "str":
                return f"g_free({var});"
            if t.name in ("any", "null"):
                return f"zobject_unref({var});"
            return None
        if isinstance(t, Enum):
            return None
        return f"zapi_free_{t.c_name}({var});"

    def define_marshaller(self, o, cmd):
        _, exprs = self.arg_params(cmd)
        args = cmd.args
        o(f"void zmp_marshal_{cmd.c_name}(ZDict *args, ZObject **ret, Error **errp)")
        o("{")
        o("    Error *err = nullptr;")
        o("    Visitor *v = nullptr;")
        if args is not None:
            o(f"    {args.c_name} arg = {{}};")
        if cmd.returns is not None:
            ct = self.ret_c_type(cmd)
            o(f"    {ct}{'' if ct.endswith('*') else ' '}retval;")
        o()
        if args is not None:
            o("    v = zobject_input_visitor_new(args);")
            o("    if (!visit_start_struct(v, nullptr, nullptr, 0, &err)) {")
            o("        goto out;")
            o("    }")
            o(f"    if ({args.members_fn()}(v, &arg, &err)) {{")
            o("        visit_check_struct(v, &err);")
            o("    }")
            o("    visit_end_struct(v, nullptr);")
            o("    if (err) {")
            o("        goto out;")
            o("    }")
        else:
            o("    if (args) {")
            o("        v = zobject_input_visitor_new(args);")
            o("        if (!visit_start_struct(v, nullptr, nullptr, 0, &err)) {")
            o("            goto out;")
            o("        }")
            o("        visit_check_struct(v, &err);")
            o("        visit_end_struct(v, nullptr);")
            o("        if (err) {")
            o("            goto out;")
            o("        }")
            o("    }")
        call = f"{cmd.impl}({', '.join(exprs + ['&err'])})"
        if cmd.returns is None:
            o(f"    {call};")
        else:
            t = cmd.returns
            o(f"    retval = {call};")
            o("    if (err) {")
            free = self.free_result(t, "retval")
            if free:
                o("        // A failed command's result, should it return one, is not sent.")
                o(f"        {free}")
            o("        goto out;")
            o("    }")
            if (isinstance(t, (Struct, Alternate)) and not isinstance(t, ListType)) or \
                    (isinstance(t, Builtin) and t.name in ("any", "null")):
                o("    if (!retval) {")
                o("        // Only a list may be empty: anything else is an answer without")
                o("        // a value, which would have no wire form.")
                o("        error_set_generic(&err, \"Command %s returned no result\", "
                  f"{c_str(cmd.name)});")
                o("        goto out;")
                o("    }")
            o(f"    zmp_marshal_output_{t.c_name}(retval, ret, &err);")
        o()
        o("out:")
        o("    error_propagate(errp, err);")
        o("    visit_free(v);")
        if args is not None:
            o("    v = zapi_dealloc_visitor_new();")
            o("    visit_start_struct(v, nullptr, nullptr, 0, nullptr);")
            o(f"    {args.members_fn()}(v, &arg, nullptr);")
            o("    visit_end_struct(v, nullptr);")
            o("    visit_free(v);")
        else:
            o("    if (args) {")
            o("        v = zapi_dealloc_visitor_new();")
            o("        visit_start_struct(v, nullptr, nullptr, 0, nullptr);")
            o("        visit_end_struct(v, nullptr);")
            o("        visit_free(v);")
            o("    }")
        o("}")
        o()

    def gen_registration(self):
        cmds = [e for e in self.s.entities if isinstance(e, Command) and e.gen]
        fn = self.s.prefix + "zmp_register_commands"
        o = Out()
        o(HEADER_NOTE)
        o("// Registration of the schema's commands.")
        o("#pragma once")
        o()
        o('#include "zapi/zmp/dispatch.h"')
        o()
        o(f"// Empties cmds and registers the {len(cmds)} commands that have marshallers,")
        o("// in schema order.")
        o(f"void {fn}(ZmpCommandList *cmds);")
        o(f"constexpr int {self.s.prefix}zmp_registered_command_count = {len(cmds)};")
        self.add("header", "zapi-commands.h", o)

        o = Out()
        o(HEADER_NOTE)
        o('#include "util/osdep.h"')
        o()
        o(f'#include "{self.header_path("zapi-commands.h")}"')
        for mod in self.s.modules:
            o(f'#include "{self.header_path(f"zapi-commands-{mod}.h")}"')
        o()
        o(f"void {fn}(ZmpCommandList *cmds)")
        o("{")
        o("    *cmds = ZmpCommandList{};")
        for c in cmds:
            opt = "ZCO_ALLOW_OOB" if c.allow_oob else "ZCO_NO_OPTIONS"
            o(f"    zmp_register_command(cmds, {c_str(c.name)}, zmp_marshal_{c.c_name}, {opt});")
        o("}")
        self.add("source", "zapi-commands.cc", o)

    # ---- events ----------------------------------------------------------

    def gen_event_enum(self):
        ev = self.s.event_enum()
        o = Out()
        o(HEADER_NOTE)
        o("// The events of the machine protocol, numbered in schema order.  The")
        o("// numbers index the monitor's per-event tables.")
        o("#pragma once")
        o()
        o('#include "util/osdep.h"')
        o()
        o('#include "zapi/util.h"')
        o()
        self.emit_enum(o, ev)
        self.add("header", "zapi-events.h", o)
        o = Out()
        o(HEADER_NOTE)
        o('#include "util/osdep.h"')
        o()
        o(f'#include "{self.header_path("zapi-events.h")}"')
        o()
        self.define_lookup(o, ev)
        self.add("source", "zapi-events.cc", o)

    def event_params(self, e):
        if e.data is None:
            return [], []
        decls, assigns = [], []
        for m in e.data.all_members():
            if m.optional:
                decls.append(f"bool has_{m.c_name}")
                assigns.append(f"param.has_{m.c_name} = has_{m.c_name};")
            if is_str(m.type):
                decls.append(f"const char *{m.c_name}")
                assigns.append(f"param.{m.c_name} = const_cast<char *>({m.c_name});")
            else:
                ct = m.type.c_type()
                decls.append(f"{ct}{'' if ct.endswith('*') else ' '}{m.c_name}")
                assigns.append(f"param.{m.c_name} = {m.c_name};")
        return decls, assigns

    def gen_events(self, mod):
        evs = [e for e in self.s.entities if isinstance(e, Event) and e.module == mod and e.gen]
        enum = self.s.event_enum()
        o = Out()
        o(HEADER_NOTE)
        o(f"// The emitters of the events of the schema module \"{mod}\".  Each does")
        o("// nothing until the monitor has installed its emit hook.")
        o("#pragma once")
        o()
        o(self.type_include(mod))
        o(f'#include "{self.header_path("zapi-events.h")}"')
        o()
        o("struct Error;")
        o()
        for e in evs:
            decls, _ = self.event_params(e)
            o(f"void zapi_event_send_{e.c_name}({', '.join(decls + ['Error **errp'])});")
        self.add("header", f"zapi-events-{mod}.h", o)

        o = Out()
        o(HEADER_NOTE)
        o('#include "util/osdep.h"')
        o()
        o(f'#include "{self.header_path(f"zapi-events-{mod}.h")}"')
        o(f'#include "{self.header_path(f"zapi-visit-{mod}.h")}"')
        o('#include "util/error.h"')
        o('#include "zapi/zmp-event.h"')
        o('#include "zapi/zobject-output-visitor.h"')
        o('#include "zobject/zdict.h"')
        o()
        for e in evs:
            decls, assigns = self.event_params(e)
            o(f"void zapi_event_send_{e.c_name}({', '.join(decls + ['Error **errp'])})")
            o("{")
            o("    ZmpEventFuncEmit emit = zmp_event_get_emitter();")
            o("    if (!emit) {")
            o("        return;")
            o("    }")
            o()
            o("    Error *err = nullptr;")
            o(f"    ZDict *dict = zmp_event_build_dict({c_str(e.name)});")
            if e.data is not None:
                o(f"    {e.data.c_name} param = {{}};")
                for a in assigns:
                    o(f"    {a}")
                o("    ZObject *obj = nullptr;")
                o("    Visitor *v = zobject_output_visitor_new(&obj);")
                o(f"    if (visit_start_struct(v, {c_str(e.name)}, nullptr, 0, &err)) {{")
                o(f"        if ({e.data.members_fn()}(v, &param, &err)) {{")
                o("            visit_check_struct(v, &err);")
                o("        }")
                o("        visit_end_struct(v, nullptr);")
                o("    }")
                o("    if (!err) {")
                o("        visit_complete(v, &obj);")
                o("        zdict_put_obj(dict, \"data\", obj);")
                o(f"        emit({enum.const(e.name)}, dict, &err);")
                o("    }")
                o("    visit_free(v);")
            else:
                o(f"    emit({enum.const(e.name)}, dict, &err);")
            o("    error_propagate(errp, err);")
            o("    zobject_unref(dict);")
            o("}")
            o()
        self.add("source", f"zapi-events-{mod}.cc", o)

    # ---- umbrella headers ------------------------------------------------

    def gen_umbrellas(self):
        for part in ("types", "visit"):
            o = Out()
            o(HEADER_NOTE)
            o(f"// The {part} of every schema module.")
            o("#pragma once")
            o()
            for mod in self.s.modules:
                o(f'#include "{self.header_path(f"zapi-{part}-{mod}.h")}"')
            self.add("header", f"zapi-{part}.h", o)

    # ---- introspection ---------------------------------------------------

    def gen_introspection(self):
        tree = introspection(self.s)
        name = self.s.prefix + "zmp_schema_zlit"
        o = Out()
        o(HEADER_NOTE)
        o("// The description of the whole schema that \"query-zmp-schema\" returns.")
        o("#pragma once")
        o()
        o('#include "zobject/zlit.h"')
        o()
        o(f"// A list of {len(tree)} entity dictionaries; convert it with zobject_from_zlit().")
        o(f"extern const ZLitObject {name};")
        self.add("header", "zapi-introspect.h", o)

        o = Out()
        o(HEADER_NOTE)
        o('#include "util/osdep.h"')
        o()
        o(f'#include "{self.header_path("zapi-introspect.h")}"')
        o()
        o("namespace {")
        o()
        counter = [0]

        def lit(value):
            if value is None:
                return "zlit_znull()"
            if isinstance(value, bool):
                return f"zlit_zbool({'true' if value else 'false'})"
            if isinstance(value, int):
                return f"zlit_znum({value})"
            if isinstance(value, str):
                return f"zlit_zstring({c_str(value)})"
            counter[0] += 1
            n = counter[0]
            if isinstance(value, dict):
                entries = [(k, lit(value[k])) for k in sorted(value, key=lambda k: k.encode())]
                o(f"constexpr ZLitDictEntry d{n}[] = {{")
                for k, v in entries:
                    o(f"    {{{c_str(k)}, {v}}},")
                o("    {},")
                o("};")
                return f"zlit_zdict(d{n})"
            items = [lit(v) for v in value]
            o(f"constexpr ZLitObject l{n}[] = {{")
            for v in items:
                o(f"    {v},")
            o("    {},")
            o("};")
            return f"zlit_zlist(l{n})"

        root = lit(tree)
        o()
        o("} // namespace")
        o()
        o(f"constinit const ZLitObject {name} = {root};")
        self.add("source", "zapi-introspect.cc", o)


def is_str(t):
    return isinstance(t, Builtin) and t.name == "str"


# ---------------------------------------------------------------------------
# Introspection


def introspection(s):
    """The entity list: commands and events in schema order, then every type
    they reach in order of first use."""
    queue, key_of, numbers = [], {}, {}

    def key(t):
        if isinstance(t, Builtin):
            return ("builtin", t.intro_name())
        if isinstance(t, ListType):
            return ("list", key(t.element))
        return ("type", id(t))

    def use(t):
        k = key(t)
        if k in key_of:
            return
        key_of[k] = t
        queue.append(t)
        if not isinstance(t, (Builtin, ListType)):
            numbers[k] = len(numbers)
        if isinstance(t, ListType):
            use(t.element)

    def ref(t):
        if isinstance(t, Builtin):
            return t.intro_name()
        if isinstance(t, ListType):
            return "[" + ref(t.element) + "]"
        return str(numbers[key(t)])

    top = []
    for e in s.entities:
        if isinstance(e, Command):
            use(e.args or s.empty)
            use(e.returns or s.empty)
        else:
            use(e.data or s.empty)
    i = 0
    while i < len(queue):
        t = queue[i]
        i += 1
        if isinstance(t, FlatUnion):
            for m in t.all_members():
                use(m.type)
            for _, v in t.variants:
                use(v)
        elif isinstance(t, SimpleUnion):
            use(t.kind_enum)
            for _, _, w in t.branches:
                use(w)
        elif isinstance(t, Struct):
            for m in t.all_members():
                use(m.type)
        elif isinstance(t, Alternate):
            for _, _, bt in t.branches:
                use(bt)
        elif isinstance(t, ListType):
            use(t.element)

    for e in s.entities:
        if isinstance(e, Command):
            top.append({"name": e.name, "meta-type": "command",
                        "arg-type": ref(e.args or s.empty),
                        "ret-type": ref(e.returns or s.empty),
                        "allow-oob": bool(e.allow_oob)})
        else:
            top.append({"name": e.name, "meta-type": "event",
                        "arg-type": ref(e.data or s.empty)})

    def members(ms):
        out = []
        for m in ms:
            d = {"name": m.name, "type": ref(m.type)}
            if m.optional:
                d["default"] = None
            out.append(d)
        return out

    for t in queue:
        if isinstance(t, Builtin):
            top.append({"name": ref(t), "meta-type": "builtin", "json-type": t.json_type})
        elif isinstance(t, ListType):
            top.append({"name": ref(t), "meta-type": "array", "element-type": ref(t.element)})
        elif isinstance(t, Enum):
            top.append({"name": ref(t), "meta-type": "enum", "values": list(t.values)})
        elif isinstance(t, Alternate):
            top.append({"name": ref(t), "meta-type": "alternate",
                        "members": [{"type": ref(bt)} for _, _, bt in t.branches]})
        elif isinstance(t, FlatUnion):
            top.append({"name": ref(t), "meta-type": "object",
                        "members": members(t.all_members()),
                        "tag": t.discriminator.name,
                        "variants": [{"case": c, "type": ref(v)} for c, v in t.variants]})
        elif isinstance(t, SimpleUnion):
            top.append({"name": ref(t), "meta-type": "object",
                        "members": members(t.members), "tag": "type",
                        "variants": [{"case": b, "type": ref(w)} for b, _, w in t.branches]})
        else:
            top.append({"name": ref(t), "meta-type": "object",
                        "members": members(t.all_members())})
    return top


# ---------------------------------------------------------------------------


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    p = argparse.ArgumentParser(description="Generate the machine-protocol schema bindings.")
    p.add_argument("--schema", required=True, help="the top schema file")
    p.add_argument("--header-dir", help="where <include-dir>/ with the headers goes")
    p.add_argument("--source-dir", help="where the sources go")
    p.add_argument("--include-dir", default="zapi-gen",
                   help="the directory under which sources include the headers")
    p.add_argument("--source-name", default="zapi/",
                   help="the directory that error records name for the visit sources")
    p.add_argument("--prefix", default="",
                   help="prefix of the schema-wide names (registration, events, introspection)")
    p.add_argument("--no-builtins", action="store_true",
                   help="use the built-in types of the main schema instead of emitting them")
    p.add_argument("--check", action="store_true", help="only read and check the schema")
    p.add_argument("--list-outputs", action="store_true",
                   help="print the headers and sources that would be written, ';'-separated")
    p.add_argument("--list-inputs", action="store_true",
                   help="print the schema files read, ';'-separated")
    p.add_argument("--dump-introspection", action="store_true",
                   help="print the introspection data as JSON")
    a = p.parse_args(argv)
    try:
        s = Schema(a.schema, a.prefix)
        g = Generator(s, a.include_dir, a.source_name, not a.no_builtins)
        if a.check:
            return 0
        if a.list_inputs:
            print(";".join(os.path.abspath(x) for x in s.inputs), end="")
            return 0
        if a.dump_introspection:
            print(json.dumps(introspection(s), indent=1))
            return 0
        heads, srcs = g.output_names()
        if a.list_outputs:
            outs = [os.path.join(a.header_dir, a.include_dir, h) for h in heads] + \
                   [os.path.join(a.source_dir, c) for c in srcs]
            print(";".join(outs), end="")
            return 0
        if not a.header_dir or not a.source_dir:
            p.error("--header-dir and --source-dir are needed to generate")
        g.generate()
        for (kind, name), text in g.files.items():
            base = os.path.join(a.header_dir, a.include_dir) if kind == "header" else a.source_dir
            write_if_changed(os.path.join(base, name), text)
        expected = set(heads) | set(srcs)
        missing = expected - {name for _, name in g.files}
        assert not missing, missing
        return 0
    except SchemaError as e:
        print(f"zapi-gen: {e}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
