#!/usr/bin/env python3
"""Which source file calls into which, and the circles among them.

Reads the object files of the library, the socket unit, the base unit, the
resampler and the program in a build directory with nm: a function one file
leaves undefined and another defines is a call from the first file into the
second (data, inline and template definitions do not count). Prints every
file-level circle (a file that, through calls into other files, comes back
to itself), the shortest ones first, then the groups of files that are all
in circles with each other.

    tools/call_circles.py [--data] [BUILD_DIR]     (default: build)

With --data, references to another file's tables and variables count as
well as calls.
"""
import os
import subprocess
import sys

UNITS = ["lib/CMakeFiles", "frontend/CMakeFiles"]


def object_files(build):
    for unit in UNITS:
        for root, _, files in os.walk(os.path.join(build, unit)):
            for name in files:
                if name.endswith(".o"):
                    path = os.path.join(root, name)
                    source = path.split(".dir/", 1)[1][: -len(".o")]
                    yield source, path


def symbols(path, kinds):
    out = subprocess.run(["nm", "--defined-only", path], capture_output=True, text=True).stdout
    defined = {line.split()[2] for line in out.splitlines() if len(line.split()) == 3 and line.split()[1] in kinds}
    out = subprocess.run(["nm", "--undefined-only", path], capture_output=True, text=True).stdout
    used = {line.split()[-1] for line in out.splitlines() if line.split()}
    return defined, used


def calls(build, kinds="T"):
    defined_in, uses = {}, {}
    for source, path in object_files(build):
        defined, used = symbols(path, kinds)
        for name in defined:
            defined_in[name] = source
        uses[source] = used
    edges = {source: set() for source in uses}
    for source, used in uses.items():
        for name in used:
            target = defined_in.get(name)
            if target and target != source:
                edges[source].add(target)
    return edges


def strongly_connected(edges):
    index, low, on_stack, stack, groups, counter = {}, {}, set(), [], [], [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                groups.append(sorted(group))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            visit(v)
    return groups


def circles(edges, group, longest=6):
    """Elementary circles within one group, each once (from its smallest file)."""
    members = set(group)
    found = []

    def walk(start, v, path):
        for w in sorted(edges[v] & members):
            if w == start:
                found.append(path[:])
            elif w > start and w not in path and len(path) < longest:
                path.append(w)
                walk(start, w, path)
                path.pop()

    for start in sorted(group):
        walk(start, start, [start])
    return sorted(found, key=lambda c: (len(c), c))


def main():
    args = sys.argv[1:]
    data = "--data" in args
    args = [a for a in args if a != "--data"]
    build = args[0] if args else "build"
    # With --data, a reference to another file's table or variable counts too
    # (a codec row named in the table file is a way into that codec's file).
    edges = calls(build, "TDBR" if data else "T")
    groups = strongly_connected(edges)
    total = 0
    for group in groups:
        for c in circles(edges, group):
            print("circle: " + " -> ".join(c + [c[0]]))
            total += 1
    for group in groups:
        print("group of %d: %s" % (len(group), " ".join(group)))
    print("%d circles (up to 6 files long) in %d groups, %d files read" % (total, len(groups), len(edges)))


if __name__ == "__main__":
    main()
