#!/usr/bin/env python3
"""Checks that every program holds code only of the project libraries it declares.

The build writes a manifest (gzaLinkClosure.json in the build directory): each project library
with its archive and its declared dependencies, each program with its file, the folder of its
own object files and the libraries it declares. A program's closure is what it declares plus,
transitively, what those declare. The check reads the defined symbols of every archive and
every program with nm and fails, naming the program and the library, when a program defines a
symbol that only a library outside its closure defines: code that came in through a link that
no declaration accounts for.

Only strong global definitions count (weak symbols are inline and template code that any
library may carry), only symbols that exactly one library defines identify that library, and a
symbol that the program's own object files define (a test's stand-in) is the program's own.
"""

import argparse
import concurrent.futures
import json
import os
import subprocess
import sys

STRONG_TYPES = set("TDRBG")


def defined_symbols(path):
    """The strong global symbols that a program, an object or an archive defines."""
    out = subprocess.run(["nm", "-P", "-g", "--defined-only", path], check=True,
                         capture_output=True, text=True).stdout
    symbols = set()
    for line in out.splitlines():
        fields = line.split()
        # Archive members are announced as "archive[member.o]:" lines of one field.
        if len(fields) >= 2 and fields[1] in STRONG_TYPES:
            symbols.add(fields[0])
    return symbols


def object_files(folder):
    for root, _, files in os.walk(folder):
        for name in files:
            if name.endswith(".o"):
                yield os.path.join(root, name)


def program_symbols(path, object_dir):
    """The program's strong symbols less those its own object files define."""
    own = set()
    for obj in object_files(object_dir):
        own |= defined_symbols(obj)
    return defined_symbols(path) - own


def closure(libraries, roots):
    seen = set()
    pending = list(roots)
    while pending:
        lib = pending.pop()
        if lib in seen:
            continue
        seen.add(lib)
        pending.extend(libraries.get(lib, {}).get("deps", []))
    return seen


def demangle(symbol):
    try:
        return subprocess.run(["c++filt", symbol], check=True, capture_output=True,
                              text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return symbol


def check(manifest, out, jobs=None):
    """Returns the exit status: 0 when every program keeps to its closure."""
    libraries = manifest["libraries"]
    programs = manifest["programs"]
    failures = []
    for name, program in sorted(programs.items()):
        for lib in program["declares"]:
            if lib not in libraries:
                failures.append(f"{name}: declares {lib}, which is no project library")
        if not os.path.isfile(program["file"]):
            failures.append(f"{name}: {program['file']} is not built")
    if failures:
        for failure in failures:
            print(f"checkLinkClosure: {failure}", file=out)
        return 1

    archives = {lib: entry["archive"] for lib, entry in libraries.items() if entry["archive"]}
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs or os.cpu_count()) as pool:
        archive_jobs = {lib: pool.submit(defined_symbols, path) for lib, path in archives.items()}
        program_jobs = {name: pool.submit(program_symbols, p["file"], p["objects"])
                        for name, p in programs.items()}
        by_library = {lib: job.result() for lib, job in archive_jobs.items()}
        by_program = {name: job.result() for name, job in program_jobs.items()}

    owners = {}
    for lib, symbols in by_library.items():
        for symbol in symbols:
            owners.setdefault(symbol, []).append(lib)
    unique = {lib: {s for s in symbols if len(owners[s]) == 1}
              for lib, symbols in by_library.items()}

    for name in sorted(programs):
        allowed = closure(libraries, programs[name]["declares"])
        for lib in sorted(unique):
            if lib in allowed:
                continue
            found = sorted(by_program[name] & unique[lib])
            if found:
                failures.append(
                    f"{name} contains code of {lib}, which it does not declare "
                    f"({len(found)} symbols, e.g. {demangle(found[0])}); "
                    f"its closure: {', '.join(sorted(allowed))}")
    for failure in failures:
        print(f"checkLinkClosure: {failure}", file=out)
    print(f"checkLinkClosure: {len(programs)} programs, {len(archives)} libraries: "
          + ("FAILED" if failures else "ok"), file=out)
    return 1 if failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("manifest", help="gzaLinkClosure.json of a build directory")
    args = parser.parse_args()
    with open(args.manifest, encoding="utf-8") as f:
        manifest = json.load(f)
    return check(manifest, sys.stdout)


if __name__ == "__main__":
    sys.exit(main())
