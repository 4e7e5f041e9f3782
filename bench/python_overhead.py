"""What a call from Python costs on top of the generated code.

Times, on inputs so small that the program itself takes a fraction of a
microsecond, the two ways of calling a compiled program from the Python
package -- ``p(a, b)``, which allocates its results, and ``p.into(...)``,
which writes into arrays the caller allocated -- next to numpy's ``a * b``
for scale. Each figure is the best of several repetitions of many calls, in
microseconds per call of this process's CPU time (so that other processes on
a busy machine count less; --wall measures elapsed time instead). A
measurement, not a test.

    QUARN_LIBRARY=build/core/libquarn.so /usr/bin/python3 bench/python_overhead.py
"""

from __future__ import annotations

import argparse
import sys
import time
import timeit
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
import quarn  # noqa: E402


def per_call(function, number: int, repeat: int, timer) -> float:
    """The best time of `repeat` runs of `number` calls, in microseconds per call."""
    return min(timeit.repeat(function, number=number, repeat=repeat, timer=timer)) / number * 1e6


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--number", type=int, default=20000, help="calls per repetition")
    parser.add_argument("--repeat", type=int, default=7, help="repetitions (the best is shown)")
    parser.add_argument("--wall", action="store_true", help="elapsed time instead of CPU time")
    args = parser.parse_args()
    timer = time.perf_counter if args.wall else time.process_time

    a = np.arange(6, dtype=np.float32).reshape(2, 3)
    b = np.ones((2, 3), dtype=np.float32)
    c = np.ones((3, 2), dtype=np.float32)
    out = np.empty((2, 3), dtype=np.float32)
    rows = np.empty(2, dtype=np.float32)
    product = quarn.parse("ij * ij ~ ij").compile(fast=False, schedule="as_written", cache=False)
    matmul = quarn.compile("chain(ij * jk ~ ijk, ijk ~ ik)", fast=False, schedule="as_written", cache=False)
    row_sums = quarn.parse("ij ~ i").compile(fast=False, schedule="as_written", cache=False)
    wide = np.ones((5, 7), dtype=np.float32)

    def alternating():
        row_sums(a)
        row_sums(wide)

    cases = [
        ("numpy a * b (2x3)", lambda: a * b),
        ("p(a, b)  ij * ij ~ ij (2x3)", lambda: product(a, b)),
        ("p.into([a, b], out)  ij * ij ~ ij", lambda: product.into([a, b], [out])),
        ("p(a, c)  chain(ij * jk ~ ijk, ijk ~ ik)", lambda: matmul(a, c)),
        ("p(a)  ij ~ i (2x3)", lambda: row_sums(a)),
        ("p.into(a, rows)  ij ~ i", lambda: row_sums.into(a, rows)),
        ("p(a); p(w)  ij ~ i, two shapes in turn (per call)", None),
    ]
    print(f"library: {quarn.library_path}")
    print(f"{'case':52s} {'us/call':>8s}")
    for name, function in cases:
        if function is None:
            figure = per_call(alternating, args.number, args.repeat, timer) / 2
        else:
            figure = per_call(function, args.number, args.repeat, timer)
        print(f"{name:52s} {figure:8.2f}")


if __name__ == "__main__":
    main()
