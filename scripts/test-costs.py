#!/usr/bin/env python3
"""Writes tests/test-costs.txt from ctest output.

Each ctest test (a slow test alone, a suite's group of short tests, kept as "Suite.*", or
a benchmark's quick run, bench_NAME) that took at least MIN seconds in one of the trees
gets a line with its seconds in the release, ASan+UBSan and TSan trees (0 where it did not
run there); ctest starts the costly ones first, and a test of a second or more runs in a
process of its own. Refresh it now and then from the log of a two-core CI run:
    scripts/test-costs.py ci.log > tests/test-costs.txt
or from one log per tree: scripts/test-costs.py release=A.log asan=B.log tsan=C.log
"""
import re
import sys

MIN = 2.0
trees = ["release", "asan", "tsan"]
seconds = {t: {} for t in trees}


def read(path, fixed=None):
    tree = fixed
    for line in open(path, encoding="utf-8", errors="replace"):
        m = re.search(r"\] (release|asan|tsan): tests: (start|end)", line)
        if m and not fixed:
            tree = m.group(1) if m.group(2) == "start" else None
            continue
        m = re.search(r"Test +#\d+: (\S+) .*?([0-9.]+) sec", line)
        if tree and m:
            seconds[tree][m.group(1)] = float(m.group(2))


for arg in sys.argv[1:]:
    tree, _, path = arg.partition("=")
    if tree in trees and path:
        read(path, tree)
    else:
        read(arg)
names = {n for t in trees for n, s in seconds[t].items() if s >= MIN}
print("# name, then seconds in the release, ASan+UBSan and TSan trees (scripts/test-costs.py)")
for n in sorted(names, key=lambda n: (-max(seconds[t].get(n, 0) for t in trees), n)):
    print(n, *("%.1f" % seconds[t].get(n, 0) for t in trees))
