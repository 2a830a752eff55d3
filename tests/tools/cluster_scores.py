#!/usr/bin/env python3
"""Agreement between two labelings of the same items, for the clustering tests:
adjusted Rand index, homogeneity, completeness and V-measure (natural logs).

usage: cluster_scores.py FILE...  (one "true predicted" pair per line; with several
                                   files each line starts with the file's index)
       cluster_scores.py --self-test
"""
import math
import sys
from collections import Counter


def comb2(n):
    return n * (n - 1) / 2


def ari(truth, pred):
    n = len(truth)
    pairs = Counter(zip(truth, pred))
    a = Counter(truth)
    b = Counter(pred)
    index = sum(comb2(v) for v in pairs.values())
    sa = sum(comb2(v) for v in a.values())
    sb = sum(comb2(v) for v in b.values())
    expected = sa * sb / comb2(n) if n > 1 else 0
    top = (sa + sb) / 2
    if top == expected:
        return 1.0
    return (index - expected) / (top - expected)


def entropy(counts, n):
    return -sum(c / n * math.log(c / n) for c in counts.values() if c)


def conditional_entropy(truth, pred):
    # H(truth | pred)
    n = len(truth)
    joint = Counter(zip(truth, pred))
    pc = Counter(pred)
    return -sum(v / n * math.log(v / pc[p]) for (t, p), v in joint.items())


def vmeasure(truth, pred):
    n = len(truth)
    ht = entropy(Counter(truth), n)
    hp = entropy(Counter(pred), n)
    h = 1.0 if ht == 0 else 1 - conditional_entropy(truth, pred) / ht
    c = 1.0 if hp == 0 else 1 - conditional_entropy(pred, truth) / hp
    v = 0.0 if h + c == 0 else 2 * h * c / (h + c)
    return h, c, v


def self_test():
    checks = [
        (ari([0, 0, 1, 1], [0, 0, 1, 2]), 4 / 7),
        (ari([0, 0, 0, 1, 1, 1], [0, 0, 1, 1, 2, 2]), 8 / 33),
        (ari([0, 0, 1, 1], [5, 5, 7, 7]), 1.0),
        (vmeasure([0, 0, 1, 1], [0, 0, 1, 2])[2], 0.8),
        (vmeasure([0, 0, 1, 1], [0, 0, 1, 2])[0], 1.0),
    ]
    for got, want in checks:
        if abs(got - want) > 1e-9:
            print('self-test failed: %r != %r' % (got, want))
            return 1
    print('ok')
    return 0


def main():
    if sys.argv[1] == '--self-test':
        return self_test()
    files = sys.argv[1:]
    for index, path in enumerate(files):
        truth, pred = [], []
        for line in open(path):
            if line.strip():
                t, p = line.split()
                truth.append(t)
                pred.append(p)
        h, c, v = vmeasure(truth, pred)
        prefix = '%d ' % index if len(files) > 1 else ''
        print('%sari %.9f' % (prefix, ari(truth, pred)))
        print('%shomogeneity %.9f' % (prefix, h))
        print('%scompleteness %.9f' % (prefix, c))
        print('%svmeasure %.9f' % (prefix, v))
        print('%sclusters %d' % (prefix, len(set(pred))))
    return 0


if __name__ == '__main__':
    sys.exit(main())
