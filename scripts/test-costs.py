#!/usr/bin/env python3
"""Writes tests/test-costs.txt from the log of a run of scripts/test.sh.

Each test that took at least MIN seconds in one of the trees gets a line with its
seconds in the release, ASan and TSan trees (0 where it did not run there); ctest
starts the costly tests first. Refresh it now and then from a two-core CI log:
    scripts/test-costs.py ci.log > tests/test-costs.txt
"""
import re
import sys

MIN = 2.0
trees = ["release", "asan", "tsan"]
seconds = {t: {} for t in trees}
tree = None
for line in open(sys.argv[1], encoding="utf-8", errors="replace"):
    m = re.search(r"\] (release|asan|tsan): tests: (start|end)", line)
    if m:
        tree = m.group(1) if m.group(2) == "start" else None
        continue
    m = re.search(r"Test +#\d+: (\S+) \.+.*?([0-9.]+) sec", line)
    if tree and m:
        seconds[tree][m.group(1)] = float(m.group(2))
names = {n for t in trees for n, s in seconds[t].items() if s >= MIN}
print("# name, then seconds in the release, ASan+UBSan and TSan trees (scripts/test-costs.py)")
for n in sorted(names, key=lambda n: (-max(seconds[t].get(n, 0) for t in trees), n)):
    print(n, *("%.1f" % seconds[t].get(n, 0) for t in trees))
