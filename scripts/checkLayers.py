#!/usr/bin/env python3
"""Checks the library graph against the code.

Every folder under lib/, access/ and controllers/ whose CMakeLists.txt says
    gza_library(NAME DEPS a b c ...)
is the library NAME; a sub-folder with its own such CMakeLists.txt is a library of its own, a
sub-folder without one belongs to the nearest folder above it that has one. The check reads the
#include lines of every source and header outside tests/ folders and fails on

  * an include of another library's header that the including library does not name in its
    DEPS (its dependencies' own dependencies do not count: a library says what it uses), and
  * a cycle between libraries, over the declared DEPS and the includes together.

An include is resolved as the compiler resolves it with this tree's include path: quoted names
first beside the including file, then every name from lib/ ("pendrix/log.h") and from the top
of the tree ("access/x.h"). Names that resolve to no file of the tree (system headers) are
not the graph's business.

Without a cycle it prints the layer table it checks: a library with no project dependency is
layer 0, any other one layer above the highest library it uses.

Exit status: 0 clean, 1 on a finding, 2 on a malformed declaration.
"""

import argparse
import collections
import os
import re
import sys

SOURCE_ROOTS = ("lib", "access", "controllers")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hh", ".hpp", ".inc", ".inl")
SKIPPED_FOLDERS = ("tests",)

DECLARATION = re.compile(r"\bgza_library\s*\(([^)]*)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]', re.M)
KEYWORDS = ("DEPS", "PUBLIC_LIBS", "TEST_LIBS", "TEST_ENVIRONMENT")


class DeclarationError(Exception):
    pass


class Library:
    def __init__(self, name, folder, cmake_file, deps):
        self.name = name
        self.folder = folder          # relative to the top, with "/" separators
        self.cmake_file = cmake_file  # relative to the top
        self.deps = deps              # declared DEPS, in their order


def parse_declaration(text, cmake_file):
    """Returns (name, deps) of the one gza_library() call in a CMakeLists.txt, or None."""
    text = re.sub(r"#[^\n]*", "", text)
    calls = DECLARATION.findall(text)
    if not calls:
        return None
    if len(calls) > 1:
        raise DeclarationError(f"{cmake_file}: more than one gza_library() in one folder")
    words = calls[0].split()
    if not words or words[0] in KEYWORDS:
        raise DeclarationError(f"{cmake_file}: gza_library() without a name")
    deps = []
    section = None
    for word in words[1:]:
        if word in KEYWORDS:
            section = word
        elif section == "DEPS":
            deps.append(word)
        elif section is None:
            raise DeclarationError(f"{cmake_file}: gza_library({words[0]}): '{word}' before DEPS")
    return words[0], deps


def relative(top, path):
    return os.path.relpath(path, top).replace(os.sep, "/")


def find_libraries(top):
    """Maps folder (relative, "/"-separated) to its Library."""
    by_folder = {}
    by_name = {}
    for root in SOURCE_ROOTS:
        base = os.path.join(top, root)
        for folder, subfolders, files in os.walk(base):
            subfolders[:] = sorted(d for d in subfolders if d not in SKIPPED_FOLDERS)
            if "CMakeLists.txt" not in files:
                continue
            cmake_file = relative(top, os.path.join(folder, "CMakeLists.txt"))
            with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                declared = parse_declaration(f.read(), cmake_file)
            if declared is None:
                continue
            name, deps = declared
            if name in by_name:
                raise DeclarationError(
                    f"{cmake_file}: library {name} is already declared in {by_name[name].cmake_file}")
            lib = Library(name, relative(top, folder), cmake_file, deps)
            by_folder[lib.folder] = lib
            by_name[name] = lib
    for lib in by_name.values():
        for dep in lib.deps:
            if dep not in by_name:
                raise DeclarationError(f"{lib.cmake_file}: {lib.name} declares unknown library {dep}")
    return by_folder, by_name


def owner(by_folder, path):
    """The library of a relative path: the nearest enclosing library folder, or None."""
    folder = os.path.dirname(path)
    while folder:
        if folder in by_folder:
            return by_folder[folder]
        folder = os.path.dirname(folder)
    return None


def in_skipped_folder(path):
    return any(part in SKIPPED_FOLDERS for part in path.split("/")[:-1])


def resolve(top, including, delimiter, name):
    """The relative path of the tree's file that an include names, or None."""
    candidates = []
    if delimiter == '"':
        candidates.append(os.path.join(top, os.path.dirname(including), name))
    candidates.append(os.path.join(top, "lib", name))
    candidates.append(os.path.join(top, name))
    for candidate in candidates:
        if os.path.isfile(candidate):
            path = relative(top, os.path.normpath(candidate))
            if not path.startswith("../"):
                return path
    return None


def source_files(top):
    for root in SOURCE_ROOTS:
        base = os.path.join(top, root)
        for folder, subfolders, files in os.walk(base):
            subfolders[:] = sorted(d for d in subfolders if d not in SKIPPED_FOLDERS)
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield relative(top, os.path.join(folder, name))


def read_includes(top, path):
    with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
        text = f.read()
    for match in INCLUDE.finditer(text):
        line = text.count("\n", 0, match.start()) + 1
        yield line, match.group(1), match.group(2)


class Edge:
    """One include that ties a library to another: the first one seen stands for all."""

    def __init__(self, path, line, name):
        self.path, self.line, self.name = path, line, name

    def __str__(self):
        return f'{self.path}:{self.line} includes "{self.name}"'


def scan(top, by_folder):
    """Returns (undeclared, edges): the undeclared includes as message lines, and for each
    (from, to) pair of libraries the first include that ties them."""
    undeclared = []
    edges = {}
    for path in source_files(top):
        lib = owner(by_folder, path)
        if lib is None:
            continue
        for line, delimiter, name in read_includes(top, path):
            header = resolve(top, path, delimiter, name)
            if header is None or in_skipped_folder(header):
                continue
            target = owner(by_folder, header)
            if target is None or target is lib:
                continue
            edges.setdefault((lib.name, target.name), Edge(path, line, name))
            if target.name not in lib.deps:
                undeclared.append(
                    f'{path}:{line}: includes "{name}" of library {target.name} ({header}), '
                    f"but library {lib.name} does not declare {target.name} in its DEPS "
                    f"({lib.cmake_file})")
    return undeclared, edges


def strongly_connected(nodes, successors):
    """Tarjan's algorithm; returns the components of more than one library, each sorted."""
    index = {}
    low = {}
    stack = []
    on_stack = set()
    components = []
    counter = [0]

    def visit(node):
        index[node] = low[node] = counter[0]
        counter[0] += 1
        stack.append(node)
        on_stack.add(node)
        for nxt in successors[node]:
            if nxt not in index:
                visit(nxt)
                low[node] = min(low[node], low[nxt])
            elif nxt in on_stack:
                low[node] = min(low[node], index[nxt])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                on_stack.discard(member)
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                components.append(sorted(component))

    sys.setrecursionlimit(max(1000, 4 * len(nodes) + 100))
    for node in sorted(nodes):
        if node not in index:
            visit(node)
    return sorted(components)


def shortest_cycle(start, successors, members):
    """The shortest cycle from start back to itself inside one component, as a node list."""
    previous = {start: None}
    queue = collections.deque([start])
    while queue:
        node = queue.popleft()
        for nxt in sorted(successors[node]):
            if nxt not in members:
                continue
            if nxt == start:
                path = [node]
                while previous[path[-1]] is not None:
                    path.append(previous[path[-1]])
                return list(reversed(path)) + [start]
            if nxt not in previous:
                previous[nxt] = node
                queue.append(nxt)
    return None


def find_cycles(by_name, edges):
    """Returns message lines, one block per cycle between libraries."""
    successors = {name: set(lib.deps) - {name} for name, lib in by_name.items()}
    for (src, dst) in edges:
        successors[src].add(dst)
    messages = []
    for component in strongly_connected(by_name, successors):
        members = set(component)
        seen = set()
        messages.append("libraries tied in one cycle: " + ", ".join(component))
        for start in component:
            cycle = shortest_cycle(start, successors, members)
            key = frozenset(zip(cycle, cycle[1:]))
            if key in seen:
                continue
            seen.add(key)
            messages.append("cycle between libraries: " + " -> ".join(cycle))
            for src, dst in zip(cycle, cycle[1:]):
                declared = "declared" if dst in by_name[src].deps else "not declared"
                edge = edges.get((src, dst))
                why = str(edge) if edge else f"no include; DEPS of {by_name[src].cmake_file}"
                messages.append(f"  {src} -> {dst} ({declared}): {why}")
    return messages


def layer_table(by_name, edges):
    """The layers of an acyclic graph as (number, names): a library with no project
    dependency is layer 0, any other one layer above its highest dependency."""
    successors = {name: set(lib.deps) - {name} for name, lib in by_name.items()}
    for (src, dst) in edges:
        successors[src].add(dst)
    level = {}

    def visit(name):
        if name not in level:
            level[name] = -1
            level[name] = 1 + max((visit(d) for d in successors[name]), default=-1)
        return level[name]

    for name in sorted(by_name):
        visit(name)
    table = collections.defaultdict(list)
    for name, number in level.items():
        table[number].append(name)
    return [(number, sorted(table[number])) for number in sorted(table)]


def check(top, out):
    """Runs the whole check; returns the exit status."""
    try:
        by_folder, by_name = find_libraries(top)
    except DeclarationError as e:
        print(f"checkLayers: {e}", file=out)
        return 2
    undeclared, edges = scan(top, by_folder)
    cycles = find_cycles(by_name, edges)
    for message in undeclared:
        print(f"checkLayers: {message}", file=out)
    for message in cycles:
        print(f"checkLayers: {message}", file=out)
    failed = bool(undeclared) or bool(cycles)
    if not cycles:
        # The table the check holds the tree to: each library sits above everything it uses.
        for number, names in layer_table(by_name, edges):
            print(f"checkLayers: layer {number:2d}: " + " ".join(names), file=out)
    summary = (f"checkLayers: {len(by_name)} libraries, {len(undeclared)} undeclared includes, "
               f"{sum(m.startswith('cycle') for m in cycles)} cycles")
    print(summary + (": FAILED" if failed else ": ok"), file=out)
    return 1 if failed else 0


def source_lines(folder):
    """The lines of a library's own sources (its folder, not its sub-folders or tests)."""
    total = 0
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and name.endswith(SOURCE_SUFFIXES):
            with open(path, encoding="utf-8", errors="replace") as f:
                total += sum(1 for _ in f)
    return total


def markdown_table(top, out):
    """Prints the layer table as the Markdown table of docs/decisions.md; returns the status."""
    try:
        by_folder, by_name = find_libraries(top)
    except DeclarationError as e:
        print(f"checkLayers: {e}", file=out)
        return 2
    _, edges = scan(top, by_folder)
    if find_cycles(by_name, edges):
        print("checkLayers: the graph has a cycle; run without --markdown", file=out)
        return 1
    print("| layer | library | folder | lines |", file=out)
    print("|---:|---|---|---:|", file=out)
    rows = []
    for number, names in layer_table(by_name, edges):
        for name in names:
            lib = by_name[name]
            rows.append((number, lib.folder, name))
    for number, folder, name in sorted(rows):
        lines = source_lines(os.path.join(top, folder))
        print(f"| {number} | `{name}` | {folder} | {lines} |", file=out)
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("top", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."),
                        help="top of the source tree (default: this script's tree)")
    parser.add_argument("--markdown", action="store_true",
                        help="print the layer table with each library's lines, as Markdown")
    args = parser.parse_args()
    if args.markdown:
        return markdown_table(os.path.abspath(args.top), sys.stdout)
    return check(os.path.abspath(args.top), sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
