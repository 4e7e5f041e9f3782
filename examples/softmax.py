#!/usr/bin/env python3
"""Row softmax of a small matrix with quarn and with numpy: prints both
results and the C that quarn generates for the program.

From the source tree, after building it (scripts/test, or cmake --build build):

    /usr/bin/python3 examples/softmax.py

softmax(x)_ik = exp(x_ik - max_k x_ik) / sum_k exp(x_ik - max_k x_ik), built
from one-expression programs:

    fanout(identity, >ik ~ i)   x and its row maxima m
    ik - i ~ ik                 x - m
    ^ik ~ ik                    e = exp(x - m)
    fanout(identity, ik ~ i)    e and its row sums s
    ik / i ~ ik                 e / s
"""

import sys
from pathlib import Path

import numpy as np

try:
    import quarn
except ImportError:  # not installed: use the package in this source tree
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
    import quarn


def softmax_component() -> quarn.Component:
    exponentials = quarn.chain(
        quarn.fanout(quarn.identity(), quarn.parse(">ik ~ i")),
        quarn.parse("ik - i ~ ik"),
        quarn.parse("^ik ~ ik"),
    )
    return exponentials.chain(
        quarn.fanout(quarn.identity(), quarn.parse("ik ~ i")),
        quarn.parse("ik / i ~ ik"),
    )


def main() -> None:
    # The last row would overflow exp() without the maximum subtracted.
    x = np.array([[1.0, 2.0, 3.0, 4.0], [0.5, 0.5, 0.5, 0.5], [-3.0, 0.0, 3.0, 100.0]], dtype=np.float32)

    component = softmax_component()
    with component.compile() as program:
        ours = program(x)

    e = np.exp(x - x.max(axis=1, keepdims=True))
    theirs = e / e.sum(axis=1, keepdims=True)

    np.set_printoptions(precision=6, suppress=True)
    print("input:")
    print(x)
    print("quarn:")
    print(ours)
    print("numpy:")
    print(theirs)
    print("largest difference:", float(np.abs(ours - theirs).max()))
    print()
    print("generated C:")
    print(component.code())
    if not np.allclose(ours, theirs, rtol=1e-5, atol=1e-7):
        sys.exit("quarn and numpy disagree")


if __name__ == "__main__":
    main()
