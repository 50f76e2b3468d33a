#!/usr/bin/env python3
"""ferunGen: makes the C++ classes of a type library from its table.

A table (*.types) declares the data objects, faults, enumerations, managed-object types with
their properties and methods, and constants of one or more namespaces; each further type,
member, property, method or fault is one entry. The output (a header and a source per
namespace) is committed beside the table; `--check` fails when it is out of date.

    python3 lib/ferun/gen/ferunGen.py lib/zyl/gen/zylApi.types          # rewrite the output
    python3 lib/ferun/gen/ferunGen.py --check lib/zyl/gen/zylApi.types  # compare only

Table syntax (one entry a line; '#' starts a comment line; indentation is two spaces):

    namespace Zyl urn:zyl zylServiceVersions.xml zyl/zylTypes
      option propertyCollector Zyl::Detail::FindPropertyCollector
    version 8.0.0.1                 public versions of the namespace, newest first
    import lib/ferun/gen/ferunTypes.types
    data Vm.FileInfo                type Zyl::Vm::FileInfo, wire name "Vm.FileInfo"
      string? vmPathName            optional member (std::optional)
      string uuid                   required member
      Vm.Device.VirtualDevice[] device   array member (Ferun::DataArray)
    data Vm.Device.VirtualDisk : Vm.Device.VirtualDevice
      const DISKMODE_X "x"          constant of the class
    fault Fault.InvalidLogin : Fault.ZylFault     wire name "InvalidLogin" (no "Fault.")
    enum TaskInfo.State queued running success error
    managed VirtualMachine : ManagedEntity
      prop Vm.ConfigInfo? config    property read through the property collector
      method QueryChangedDiskAreas -> VirtualMachine.DiskChangeInfo
        MoRef? snapshot             argument
    const Jurm.FLAG "text"          constant of a namespace

A dotted path whose prefix is a declared type nests the class in that type
(Vm.Device.VirtualDisk.FlatVer2BackingInfo is Zyl::Vm::Device::VirtualDisk::FlatVer2BackingInfo);
other prefixes are C++ namespaces. Primitive types: string, bool, byte, short, int, long,
double, dateTime (text), MoRef. Types of an imported table are named with its namespace
("Ferun.Fault.RuntimeFault"). "wire NAME" after a type line overrides its wire name.
"""

import os
import re
import sys

PRIMITIVES = {
    "string": "std::string",
    "dateTime": "std::string",
    "bool": "bool",
    "byte": "int8_t",
    "short": "int16_t",
    "int": "int32_t",
    "long": "int64_t",
    "double": "double",
}

CPP_KEYWORDS = {
    "and", "auto", "bool", "break", "case", "catch", "char", "class", "const", "default",
    "delete", "do", "double", "else", "enum", "explicit", "export", "extern", "false", "float",
    "for", "friend", "goto", "if", "inline", "int", "long", "mutable", "namespace", "new",
    "not", "operator", "or", "private", "protected", "public", "register", "return", "short",
    "signed", "sizeof", "static", "struct", "switch", "template", "this", "throw", "true",
    "try", "typedef", "typename", "union", "unsigned", "using", "virtual", "void", "volatile",
    "while", "xor",
}


class TableError(Exception):
    pass


class TypeRef:
    """A member, property, argument or result type: a name with '?' (optional) or '[]'."""

    def __init__(self, text, where):
        self.where = where
        self.optional = text.endswith("?")
        self.array = text.endswith("[]")
        self.name = text.rstrip("?").replace("[]", "")
        if not re.match(r"^[A-Za-z_][A-Za-z0-9_.]*$", self.name):
            raise TableError("%s: bad type %r" % (where, text))
        self.resolved = None  # Decl, or None for primitives and MoRef


class Member:
    def __init__(self, type_ref, name, where):
        self.type = type_ref
        self.name = name
        self.where = where
        if not re.match(r"^[A-Za-z_][A-Za-z0-9_]*$", name):
            raise TableError("%s: bad member name %r" % (where, name))

    @property
    def cap(self):
        return self.name[0].upper() + self.name[1:]


class Method:
    def __init__(self, name, result, where):
        self.name = name
        self.result = result
        self.params = []
        self.where = where


class Decl:
    def __init__(self, ns, kind, path, base, wire, where):
        self.ns = ns
        self.kind = kind  # data, fault, managed, enum, extern
        self.path = path
        self.base_name = base
        self.base = None
        self.where = where
        last = path.split(".")
        self.short = last[-1]
        if wire:
            self.wire = wire
        elif path.startswith("Fault."):
            self.wire = path[len("Fault."):]
        else:
            self.wire = path
        self.members = []
        self.props = []
        self.methods = []
        self.consts = []
        self.values = []  # enum
        self.parent = None
        self.nested = []
        self.cpp_override = None  # extern

    @property
    def cpp(self):
        if self.cpp_override:
            return self.cpp_override
        return "::" + self.ns.name + "::" + self.path.replace(".", "::")

    @property
    def cpp_plain(self):
        return self.cpp.lstrip(":")

    def is_class(self):
        return self.kind in ("data", "fault", "managed", "extern-data", "extern-fault")

    def is_data(self):
        return self.kind in ("data", "fault", "extern-data", "extern-fault")

    def is_fault(self):
        return self.kind in ("fault", "extern-fault")


class Namespace:
    def __init__(self, name, uri, version_doc, output, where, imported):
        self.name = name
        self.uri = uri
        self.version_doc = version_doc
        self.output = output
        self.where = where
        self.imported = imported
        self.decls = {}
        self.order = []
        self.versions = []
        self.ns_consts = []
        self.options = {}


def parse_table(path, namespaces, imported=False, seen=None):
    seen = seen if seen is not None else set()
    apath = os.path.abspath(path)
    if apath in seen:
        return
    seen.add(apath)
    root = find_root(path)
    ns = None
    current = None
    method = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for number, raw in enumerate(lines, 1):
        where = "%s:%d" % (os.path.relpath(path, root), number)
        if not raw.strip() or raw.lstrip().startswith("#"):
            continue
        indent = len(raw) - len(raw.lstrip(" "))
        line = raw.strip()
        words = split_words(line, where)
        if indent == 0:
            current = None
            method = None
            head = words[0]
            if head == "namespace":
                if len(words) != 5:
                    raise TableError("%s: namespace NAME URI VERSIONDOC OUTPUT" % where)
                ns = Namespace(words[1], words[2], words[3], words[4], where, imported)
                if ns.name in namespaces:
                    raise TableError("%s: namespace %s declared twice" % (where, ns.name))
                namespaces[ns.name] = ns
                current = ns
            elif head == "import":
                parse_table(os.path.join(root, words[1]), namespaces, True, seen)
            elif ns is None:
                raise TableError("%s: %s before any namespace" % (where, head))
            elif head == "version":
                ns.versions.append(words[1])
            elif head == "const":
                if len(words) != 3:
                    raise TableError("%s: const PATH \"value\"" % where)
                ns.ns_consts.append((words[1], words[2], where))
            elif head in ("data", "fault", "managed", "extern-data", "extern-fault"):
                current = parse_type_line(ns, head, words, where)
            elif head == "enum":
                if len(words) < 3:
                    raise TableError("%s: enum PATH VALUE..." % where)
                d = Decl(ns, "enum", words[1], None, None, where)
                d.values = words[2:]
                add_decl(ns, d)
            else:
                raise TableError("%s: unknown entry %r" % (where, head))
        elif indent == 2:
            method = None
            if isinstance(current, Namespace):
                if words[0] != "option" or len(words) != 3:
                    raise TableError("%s: option NAME VALUE" % where)
                current.options[words[1]] = words[2]
                continue
            if current is None:
                raise TableError("%s: indented line outside a type" % where)
            if words[0] == "const":
                if len(words) != 3:
                    raise TableError("%s: const NAME \"value\"" % where)
                current.consts.append((words[1], words[2]))
            elif words[0] == "prop":
                if current.kind != "managed" or len(words) != 3:
                    raise TableError("%s: prop TYPE NAME in a managed type" % where)
                current.props.append(Member(TypeRef(words[1], where), words[2], where))
            elif words[0] == "method":
                if current.kind != "managed":
                    raise TableError("%s: method in a non-managed type" % where)
                result = None
                if len(words) == 4 and words[2] == "->":
                    result = TypeRef(words[3], where)
                elif len(words) != 2:
                    raise TableError("%s: method NAME [-> TYPE]" % where)
                method = Method(words[1], result, where)
                current.methods.append(method)
            else:
                if len(words) != 2 or not current.is_data():
                    raise TableError("%s: TYPE NAME in a data type" % where)
                current.members.append(Member(TypeRef(words[0], where), words[1], where))
        elif indent == 4:
            if method is None or len(words) != 2:
                raise TableError("%s: argument outside a method" % where)
            method.params.append(Member(TypeRef(words[0], where), words[1], where))
        else:
            raise TableError("%s: bad indentation" % where)


def find_root(path):
    d = os.path.dirname(os.path.abspath(path))
    while d != "/":
        if os.path.isdir(os.path.join(d, "lib")) and os.path.exists(os.path.join(d, "CMakeLists.txt")):
            return d
        d = os.path.dirname(d)
    raise TableError("cannot find the source tree above %s" % path)


def split_words(line, where):
    words = []
    for m in re.finditer(r'"((?:[^"\\]|\\.)*)"|(\S+)', line):
        if m.group(1) is not None:
            words.append('"' + m.group(1) + '"')
        else:
            words.append(m.group(2))
    return words


def parse_type_line(ns, kind, words, where):
    path = words[1]
    base = None
    wire = None
    cpp = None
    rest = words[2:]
    while rest:
        if rest[0] == ":" and len(rest) >= 2:
            base = rest[1]
            rest = rest[2:]
        elif rest[0] == "wire" and len(rest) >= 2:
            wire = rest[1]
            rest = rest[2:]
        elif rest[0] == "cpp" and len(rest) >= 2:
            cpp = rest[1]
            rest = rest[2:]
        else:
            raise TableError("%s: unexpected %r" % (where, rest[0]))
    d = Decl(ns, kind, path, base, wire, where)
    d.cpp_override = cpp
    add_decl(ns, d)
    return d


def add_decl(ns, d):
    if d.path in ns.decls:
        raise TableError("%s: %s declared twice" % (d.where, d.path))
    ns.decls[d.path] = d
    ns.order.append(d)


def resolve(namespaces):
    for ns in namespaces.values():
        for d in ns.order:
            parts = d.path.split(".")
            for i in range(len(parts) - 1, 0, -1):
                prefix = ".".join(parts[:i])
                if prefix in ns.decls:
                    p = ns.decls[prefix]
                    if not p.is_class() or p.kind.startswith("extern"):
                        raise TableError("%s: %s cannot hold a nested type" % (d.where, prefix))
                    d.parent = p
                    p.nested.append(d)
                    break
            if d.base_name:
                d.base = lookup(namespaces, ns, d.base_name, d.where)
                if d.base.kind.replace("extern-", "") != d.kind.replace("extern-", ""):
                    if not (d.kind == "fault" and d.base.is_fault()):
                        raise TableError("%s: base %s is a %s" % (d.where, d.base_name, d.base.kind))
            if d.kind == "fault" and d.base is None:
                raise TableError("%s: a fault needs a base fault" % d.where)
            for m in d.members + d.props:
                resolve_type(namespaces, ns, m.type)
            for meth in d.methods:
                if meth.result:
                    resolve_type(namespaces, ns, meth.result)
                for p in meth.params:
                    resolve_type(namespaces, ns, p.type)
            names = [m.name for m in all_members(d)] if d.is_data() else []
            if len(names) != len(set(names)):
                raise TableError("%s: a member name occurs twice in %s" % (d.where, d.path))


def all_members(d):
    chain = []
    while d is not None:
        chain.append(d)
        d = d.base
    result = []
    for c in reversed(chain):
        result.extend(c.members)
    return result


def lookup(namespaces, ns, name, where):
    if name in ns.decls:
        return ns.decls[name]
    first, _, rest = name.partition(".")
    if first in namespaces and rest in namespaces[first].decls:
        return namespaces[first].decls[rest]
    raise TableError("%s: unknown type %s" % (where, name))


def resolve_type(namespaces, ns, t):
    if t.name in PRIMITIVES or t.name == "MoRef":
        return
    t.resolved = lookup(namespaces, ns, t.name, t.where)
    if t.resolved.kind == "managed":
        raise TableError("%s: %s is a managed type; use MoRef" % (t.where, t.name))


def element_cpp(t):
    if t.name in PRIMITIVES:
        return PRIMITIVES[t.name]
    if t.name == "MoRef":
        return "::Ferun::MoRef"
    return t.resolved.cpp


def is_object(t):
    return t.name == "MoRef" or (t.resolved is not None and t.resolved.is_data())


def cpp_type(t):
    """The C++ type of a member, property, argument or result."""
    e = element_cpp(t)
    if t.array:
        return "::Pendrix::Ref<::Ferun::DataArray<%s>>" % e
    if is_object(t):
        return "::Pendrix::Ref<%s>" % e
    if t.optional:
        return "std::optional<%s>" % e
    return e


def required(t):
    return not t.optional and not t.array


def c_string(text):
    return text  # already quoted in the table


def class_deps(d):
    """Classes that must be defined before d's definition."""
    deps = set()
    if d.base is not None and d.base.ns is d.ns:
        deps.add(d.base)
    if d.parent is not None:
        deps.add(d.parent)
    refs = [m.type for m in d.members + d.props]
    for meth in d.methods:
        refs.extend(p.type for p in meth.params)
        if meth.result:
            refs.append(meth.result)
    for t in refs:
        r = t.resolved
        if r is None or r.ns is not d.ns:
            continue
        if r.kind == "enum" and r.parent is None:
            continue
        holder = r.parent if r.parent is not None else None
        if r.kind == "enum" and holder is not None and holder is not d:
            deps.add(holder)
        elif holder is not None and holder is not d and not is_inside(d, holder):
            deps.add(holder)
    deps.discard(d)
    return {x for x in deps if not x.kind.startswith("extern")}


def is_inside(d, holder):
    p = d.parent
    while p is not None:
        if p is holder:
            return True
        p = p.parent
    return False


def order_classes(ns):
    classes = [d for d in ns.order if d.is_class() and not d.kind.startswith("extern")]
    done = []
    state = {}

    def visit(d, stack):
        if state.get(d) == 2:
            return
        if state.get(d) == 1:
            raise TableError("%s: definitions depend on each other: %s" %
                             (d.where, " -> ".join(x.path for x in stack + [d])))
        state[d] = 1
        for dep in sorted(class_deps(d), key=lambda x: ns.order.index(x)):
            visit(dep, stack + [d])
        state[d] = 2
        done.append(d)

    for d in classes:
        visit(d, [])
    return done


def enum_value(v):
    return v + "_" if v in CPP_KEYWORDS else v


class Writer:
    def __init__(self):
        self.lines = []

    def __call__(self, text=""):
        self.lines.append(text)

    def text(self):
        return "\n".join(self.lines) + "\n"


def top_namespace_of(d):
    """The C++ namespace in which d (or its outermost enclosing class) lives."""
    outer = d
    while outer.parent is not None:
        outer = outer.parent
    parts = outer.path.split(".")[:-1]
    return "::".join([d.ns.name] + parts)


def qualified_in_namespace(d):
    """d's name as written inside top_namespace_of(d): VirtualDisk::FlatVer2BackingInfo."""
    outer = d
    chain = [d.short]
    while outer.parent is not None:
        outer = outer.parent
        chain.insert(0, outer.short)
    return "::".join(chain)


def base_cpp(d):
    if d.base is not None:
        return d.base.cpp
    if d.kind == "managed":
        return "::Ferun::Stub"
    return "::Ferun::DataObject"


def generate_header(ns, namespaces):
    w = Writer()
    guard_note = "Generated by lib/ferun/gen/ferunGen.py from the type table; do not edit."
    w("/*")
    w(" * The %s type library: data objects, faults, enumerations and stubs." % ns.name)
    w(" * %s" % guard_note)
    w(" */")
    w("#pragma once")
    w()
    w("#include <cstdint>")
    w("#include <optional>")
    w("#include <string>")
    w()
    w('#include "ferun/dataObject.h"')
    w('#include "ferun/enumTraits.h"')
    w('#include "ferun/methodFault.h"')
    w('#include "ferun/moRef.h"')
    w('#include "ferun/namespace.h"')
    w('#include "ferun/stub.h"')
    for other in namespaces.values():
        if other is not ns and other.imported and other.output != ns.output:
            w('#include "%s.h"' % other.output)
    w()
    if ns.options.get("nsobject") is None:
        w("namespace %s {" % ns.name)
        w("extern const ::Ferun::NamespaceId kestuNamespaceId;")
        w("extern const ::Ferun::PublicVersion kestuNsPublicVersions[%d];" % len(ns.versions))
        w("} // namespace %s" % ns.name)
        w()
    # Forward declarations of the top-level classes, namespace-level enums and constants.
    groups = {}
    for d in ns.order:
        if d.parent is None and d.kind in ("data", "fault", "managed", "enum"):
            groups.setdefault(top_namespace_of(d), []).append(d)
    consts_by_ns = {}
    for path, value, where in ns.ns_consts:
        parts = path.split(".")
        prefix = ".".join(parts[:-1])
        if prefix in ns.decls:
            raise TableError("%s: %s is a type; put the constant inside it" % (where, prefix))
        consts_by_ns.setdefault("::".join([ns.name] + parts[:-1]), []).append((parts[-1], value))
    for name in sorted(set(groups) | set(consts_by_ns)):
        w("namespace %s {" % name)
        for d in groups.get(name, []):
            if d.kind == "enum":
                emit_enum(w, d, "")
            else:
                w("class %s;" % d.short)
        for cname, value in consts_by_ns.get(name, []):
            w("inline constexpr const char *%s = %s;" % (cname, c_string(value)))
        w("} // namespace %s" % name)
        w()
    for d in order_classes(ns):
        emit_class(w, d)
        w()
    enums = [d for d in ns.order if d.kind == "enum"]
    if enums:
        w("namespace Ferun {")
        for d in enums:
            w("template <>")
            w("struct EnumTraits<%s> {" % d.cpp)
            w('   static constexpr const char *kName = "%s";' % d.wire)
            w("   static constexpr int kCount = %d;" % len(d.values))
            w("   static constexpr const char *kNames[] = {%s};" %
              ", ".join('"%s"' % v for v in d.values))
            w("};")
        w("} // namespace Ferun")
    return w.text()


def emit_enum(w, d, indent):
    w("%senum class %s : int32_t { %s };" %
      (indent, d.short, ", ".join(enum_value(v) for v in d.values)))


def emit_class(w, d):
    nsname = top_namespace_of(d)
    w("namespace %s {" % nsname)
    w("class %s : public %s {" % (qualified_in_namespace(d), base_cpp(d)))
    w("public:")
    for n in d.nested:
        if n.kind == "enum":
            emit_enum(w, n, "   ")
        else:
            w("   class %s;" % n.short)
    for cname, value in d.consts:
        w("   static constexpr const char *%s = %s;" % (cname, c_string(value)))
    if d.is_fault():
        w("   class Exception : public %s::Exception {" % d.base.cpp)
        w("   public:")
        w("      Exception();")
        w("      explicit Exception(::Pendrix::Ref<%s> fault);" % d.short)
        w("      explicit Exception(std::string message);")
        w("      %s *GetFault() const { return static_cast<%s *>(mFault.get()); }" %
          (d.short, d.short))
        w("   };")
    if d.kind == "managed":
        w("   static const ::Ferun::ManagedObjectType &StaticType();")
        w("   const ::Ferun::ManagedObjectType &GetManagedType() const override;")
        w("   %s(::Pendrix::Ref<::Ferun::MoRef> ref, ::Pendrix::Ref<::Ferun::StubAdapter> adapter);"
          % d.short)
        w("   ~%s() override;" % d.short)
        for meth in d.methods:
            w("   %s;" % method_signature(meth, None))
        for p in d.props:
            w("   %s Get%s();" % (cpp_type(p.type), p.cap))
        w("};")
        w("} // namespace %s" % nsname)
        return
    w("   static const ::Ferun::DataObjectType &StaticType();")
    w("   const ::Ferun::DataObjectType &GetDataType() const override;")
    w("   %s();" % d.short)
    w("   %s(const %s &other);" % (d.short, d.short))
    w("   ~%s() override;" % d.short)
    w("   ::Pendrix::Ref<%s> Clone() const;" % d.short)
    for m in d.members:
        t = cpp_type(m.type)
        w("   const %s &Get%s() const { return m%s; }" % (t, m.cap, m.cap))
        w("   void Set%s(%s value);" % (m.cap, t))
    w()
    w("protected:")
    w("   ::Ferun::DataObject *CloneImpl() const override;")
    if d.members:
        w()
        w("private:")
        for m in d.members:
            t = cpp_type(m.type)
            init = "{}" if t in ("bool", "int8_t", "int16_t", "int32_t", "int64_t", "double") or \
                (m.type.resolved is not None and m.type.resolved.kind == "enum" and
                 not m.type.optional and not m.type.array) else ""
            w("   %s m%s%s;" % (t, m.cap, init))
    w("};")
    w("} // namespace %s" % nsname)


def param_cpp(p):
    t = cpp_type(p.type)
    return "const %s &%s" % (t, p.name)


def method_signature(meth, owner):
    result = cpp_type(meth.result) if meth.result else "void"
    name = meth.name if owner is None else "%s::%s" % (owner, meth.name)
    return "%s %s(%s)" % (result, name, ", ".join(param_cpp(p) for p in meth.params))


def generate_source(ns, namespaces):
    w = Writer()
    w("/*")
    w(" * The %s type library: type descriptions, accessors and stub methods." % ns.name)
    w(" * Generated by lib/ferun/gen/ferunGen.py from the type table; do not edit.")
    w(" */")
    w('#include "%s.h"' % ns.output)
    w()
    w('#include "ferun/call.h"')
    w('#include "ferun/codec.h"')
    w()
    nsobj = ns.options.get("nsobject") or "::%s::kestuNamespaceId" % ns.name
    register = ns.options.get("register") or "::%s::Detail::RegisterTypes" % ns.name
    collector = ns.options.get("propertyCollector")
    reg_ns, _, reg_name = register.lstrip(":").rpartition("::")
    if collector:
        c_ns, _, c_name = collector.lstrip(":").rpartition("::")
        w("namespace %s {" % c_ns)
        w("::Pendrix::Ref<::Ferun::MoRef> %s(const ::Pendrix::Ref<::Ferun::StubAdapter> &adapter);"
          % c_name)
        w("} // namespace %s" % c_ns)
        w()
    w("namespace %s {" % reg_ns)
    w("void %s(::Ferun::TypeRegistry &registry);" % reg_name)
    w("} // namespace %s" % reg_ns)
    w()
    if ns.options.get("nsobject") is None:
        w("namespace %s {" % ns.name)
        w("const ::Ferun::PublicVersion kestuNsPublicVersions[%d] = {" % len(ns.versions))
        for v in ns.versions:
            w('   {&kestuNamespaceId, "%s"},' % v)
        w("};")
        w("const ::Ferun::NamespaceId kestuNamespaceId = {")
        w('   "%s", "%s", "%s", &%s, kestuNsPublicVersions, %d, %s,' %
          (ns.name, ns.uri, ns.version_doc, register, len(ns.versions),
           "&" + collector if collector else "nullptr"))
        w("};")
        w("} // namespace %s" % ns.name)
        w()
    for d in ns.order:
        if d.kind.startswith("extern") or d.kind == "enum":
            continue
        emit_source_class(w, d, nsobj)
    w("namespace %s {" % reg_ns)
    w("void %s(::Ferun::TypeRegistry &registry)" % reg_name)
    w("{")
    for d in ns.order:
        if d.kind != "enum":
            w("   registry.Add(%s::StaticType());" % d.cpp)
    w("}")
    w("} // namespace %s" % reg_ns)
    return w.text()


def emit_source_class(w, d, nsobj):
    # Qualified without a leading "::": after a return type ending in ">", "::Name" would
    # continue that type's name.
    c = d.cpp_plain
    short = d.short
    if d.kind == "managed":
        base = d.base.cpp if d.base else None
        w("const ::Ferun::ManagedObjectType &%s::StaticType()" % c)
        w("{")
        w("   static const ::Ferun::ManagedObjectType type(")
        w('      %s, "%s", "%s",' % (nsobj, d.wire, d.cpp_plain))
        w("      &%s::StaticType()," % base if base else "      &::Ferun::ManagedObjectType::Root(),")
        w("      [](const ::Pendrix::Ref<::Ferun::MoRef> &ref,")
        w("         const ::Pendrix::Ref<::Ferun::StubAdapter> &adapter) -> ::Ferun::Stub * {")
        w("         return new %s(ref, adapter);" % c)
        w("      });")
        w("   return type;")
        w("}")
        w()
        w("const ::Ferun::ManagedObjectType &%s::GetManagedType() const" % c)
        w("{")
        w("   return StaticType();")
        w("}")
        w()
        w("%s::%s(::Pendrix::Ref<::Ferun::MoRef> ref, ::Pendrix::Ref<::Ferun::StubAdapter> adapter)"
          % (c, short))
        w("   : %s(std::move(ref), std::move(adapter))" % base_cpp(d))
        w("{")
        w("}")
        w()
        w("%s::~%s() = default;" % (c, short))
        w()
        for meth in d.methods:
            w(method_signature(meth, c))
            w("{")
            w('   ::Ferun::Call call(*this, "%s");' % meth.name)
            for p in meth.params:
                w('   call.Arg("%s", %s);' % (p.name, p.name))
            w("   call.Invoke();")
            if meth.result:
                w("   return call.Result<%s>(%s);" %
                  (cpp_type(meth.result), "true" if required(meth.result) else "false"))
            w("}")
            w()
        for p in d.props:
            t = cpp_type(p.type)
            w("%s %s::Get%s()" % (t, c, p.cap))
            w("{")
            w('   return ::Ferun::ReadProperty<%s>(*this, "%s", %s);' %
              (t, p.name, "true" if required(p.type) else "false"))
            w("}")
            w()
        return
    w("%s::%s() = default;" % (c, short))
    w("%s::%s(const %s &other) = default;" % (c, short, short))
    w("%s::~%s() = default;" % (c, short))
    w()
    w("::Pendrix::Ref<%s> %s::Clone() const" % (c, c))
    w("{")
    w("   return ::Pendrix::Ref<%s>(new %s(*this));" % (c, short))
    w("}")
    w()
    w("::Ferun::DataObject *%s::CloneImpl() const" % c)
    w("{")
    w("   return new %s(*this);" % short)
    w("}")
    w()
    w("const ::Ferun::DataObjectType &%s::GetDataType() const" % c)
    w("{")
    w("   return StaticType();")
    w("}")
    w()
    for m in d.members:
        w("void %s::Set%s(%s value)" % (c, m.cap, cpp_type(m.type)))
        w("{")
        w("   m%s = std::move(value);" % m.cap)
        w("}")
        w()
    w("const ::Ferun::DataObjectType &%s::StaticType()" % c)
    w("{")
    if d.members:
        w("   static const ::Ferun::MemberInfo members[] = {")
        for m in d.members:
            w('      ::Ferun::MakeMember<&%s::m%s>("%s", %s),' %
              (short, m.cap, m.name, "true" if required(m.type) else "false"))
        w("   };")
    base = "&%s::StaticType()" % d.base.cpp if d.base else "nullptr"
    w("   static const ::Ferun::DataObjectType type(")
    w('      %s, "%s", "%s", %s,' % (nsobj, d.wire, d.cpp_plain, base))
    w("      []() -> ::Ferun::DataObject * { return new %s(); }," % short)
    if d.members:
        w("      members, std::size(members)%s" % ("," if d.is_fault() else ");"))
    else:
        w("      nullptr, 0%s" % ("," if d.is_fault() else ");"))
    if d.is_fault():
        w("      [](const ::Pendrix::Ref<::Ferun::MethodFault> &fault) {")
        w("         throw %s::Exception(::Pendrix::Ref<%s>(static_cast<%s *>(fault.get())));" %
          (short, short, short))
        w("      });")
    w("   return type;")
    w("}")
    w()
    if d.is_fault():
        w("%s::Exception::Exception() : Exception(::Pendrix::Ref<%s>(new %s())) {}" % (c, short, short))
        w()
        w("%s::Exception::Exception(::Pendrix::Ref<%s> fault)" % (c, short))
        w("   : %s::Exception(::Pendrix::Ref<%s>(fault ? fault : ::Pendrix::Ref<%s>(new %s())))"
          % (d.base.cpp, d.base.cpp, short, short))
        w("{")
        w("}")
        w()
        w("%s::Exception::Exception(std::string message)" % c)
        w("   : Exception([&] {")
        w("        ::Pendrix::Ref<%s> fault(new %s());" % (short, short))
        w("        fault->SetMsg(std::move(message));")
        w("        return fault;")
        w("     }())")
        w("{")
        w("}")
        w()


def generate(namespaces, root):
    outputs = {}
    for ns in namespaces.values():
        if ns.imported:
            continue
        outputs[os.path.join(root, "lib", ns.output + ".h")] = generate_header(ns, namespaces)
        outputs[os.path.join(root, "lib", ns.output + ".cpp")] = generate_source(ns, namespaces)
    return outputs


def main(argv):
    check = False
    if argv and argv[0] == "--check":
        check = True
        argv = argv[1:]
    if len(argv) != 1:
        print(__doc__.strip().split("\n")[0], file=sys.stderr)
        print("usage: ferunGen.py [--check] TABLE", file=sys.stderr)
        return 2
    try:
        namespaces = {}
        parse_table(argv[0], namespaces)
        resolve(namespaces)
        root = find_root(argv[0])
        outputs = generate(namespaces, root)
    except TableError as e:
        print("ferunGen: %s" % e, file=sys.stderr)
        return 1
    stale = []
    for path, text in sorted(outputs.items()):
        old = None
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                old = f.read()
        if old != text:
            stale.append(path)
            if not check:
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
    if check and stale:
        for path in stale:
            print("ferunGen: %s is out of date" % os.path.relpath(path, root), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
