"""The numpy baselines of the quarn benchmark, one line per workload.

Run by bench/run with /usr/bin/python3 and OPENBLAS_NUM_THREADS=1. Prints
`<row> <median_s> <min_s> <max_s>` for each workload, with the same sizes,
data ranges and repetition scheme as the C harness, so bench/quarn_bench can
put the numbers in its table.
"""

import sys
import time

import numpy as np


def timed(fn, reps, batch=1):
    fn()  # warm-up: first-touch page faults, library loading
    times = []
    for _ in range(reps):
        start = time.perf_counter()
        for _ in range(batch):
            fn()
        times.append((time.perf_counter() - start) / batch)
    times.sort()
    return times[len(times) // 2], times[0], times[-1]


def random_floats(n, seed, lo=0.0, hi=1.0):
    """The C harness's data generator (`random_floats` in quarn_bench.cpp),
    vectorised: the same 32-bit LCG, so the accuracy columns compare numpy
    and quarn on the same numbers. Step k of the LCG is a^k s0 + c (1 + a +
    ... + a^(k-1)) mod 2^32; uint64 products wrap mod 2^64, which keeps the
    low 32 bits right."""
    a, c = np.uint64(1664525), np.uint64(1013904223)
    s0 = np.uint64((seed * 2654435761 + 1) & 0xFFFFFFFF)
    with np.errstate(over="ignore"):
        pows = np.cumprod(np.full(n, a, dtype=np.uint64))
        geo = np.cumsum(np.concatenate(([np.uint64(1)], pows[:-1])))
        s = (pows * s0 + c * geo) & np.uint64(0xFFFFFFFF)
    u = (s >> np.uint64(8)).astype(np.float32)
    return np.float32(lo) + np.float32(hi - lo) * u / np.float32(16777216.0)


def softmax_rows(x):
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def main():
    args = sys.argv[1:]
    quick = "--quick" in args
    reps = max(7, int(args[args.index("--reps") + 1])) if "--reps" in args else 7
    # the harness's --only: time the rows of the workloads it runs
    only = args[args.index("--only") + 1] if "--only" in args else ""

    def selected(name):
        return name.startswith(only) or only.startswith(name[:2])

    scale = 8 if quick else 1
    n = 4096 // scale
    rng = np.random.default_rng(1)
    # the C harness's a, b and softmax input, element for element
    a = random_floats(n * n, 1).reshape(n, n)
    b = random_floats(n * n, 2).reshape(n, n)
    x = random_floats(n * n, 7, -4, 4).reshape(n, n)
    o1 = rng.random((64, 512 // scale), dtype=np.float32)
    o2 = rng.random((64, 512 // scale), dtype=np.float32)
    m = 512 // scale
    ma = rng.random((m, m), dtype=np.float32)
    mb = rng.random((m, m), dtype=np.float32)
    small = rng.random((64, 64), dtype=np.float32)

    rows = [
        ("W1", lambda: a * b),
        ("W2", lambda: a.sum(axis=1)),
        ("W3", lambda: a.sum(axis=0)),
        ("W4", lambda: o1[:, :, None] * o2[:, None, :]),
        ("W5", lambda: ma @ mb),
        ("W6", lambda: softmax_rows(x)),
        ("W7", lambda: (a * b).sum(axis=1)),
    ]
    for name, fn in rows:
        if not selected(name):
            continue
        med, lo, hi = timed(fn, reps)
        print(f"{name} {med:.9g} {lo:.9g} {hi:.9g}")
    # the largest relative error against float64, on the same data
    a64, b64, x64 = a.astype(np.float64), b.astype(np.float64), x.astype(np.float64)
    accuracy = [
        ("W2", a.sum(axis=1), a64.sum(axis=1)),
        ("W3", a.sum(axis=0), a64.sum(axis=0)),
        ("W6", softmax_rows(x), softmax_rows(x64)),
        ("W7", (a * b).sum(axis=1), (a64 * b64).sum(axis=1)),
    ]
    for name, got, want in accuracy:
        err = float(np.max(np.abs(got.astype(np.float64) - want) / np.abs(want)))
        print(f"err_{name} {err:.9g} {err:.9g} {err:.9g}")
    # per-call cost of a small operation, in batches like the C harness
    for name, fn in [("W8two", lambda: small * small),
                     ("W8four", lambda: small * small + small * small)]:
        if not selected(name):
            continue
        med, lo, hi = timed(fn, reps, batch=1000)
        print(f"{name} {med:.9g} {lo:.9g} {hi:.9g}")


if __name__ == "__main__":
    main()
