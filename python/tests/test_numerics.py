"""Programs built from Python give numpy's numbers: operator forms, reductions,
combinators and fused online reductions."""

import numpy as np
import pytest

import quarn

RNG = np.random.default_rng(7)
A = RNG.standard_normal((3, 4)).astype(np.float32)
B = RNG.standard_normal((3, 4)).astype(np.float32)
POSITIVE = RNG.uniform(0.5, 2.0, (3, 4)).astype(np.float32)  # for log and pow
V = RNG.standard_normal(4).astype(np.float32)
W = RNG.standard_normal(3).astype(np.float32)
SIGNS = np.array([[-2, -0.5, 0, 0.5], [1, 0, 2, -1], [0, 3, -3, 0]], dtype=np.float32)


# source, inputs, numpy's result
EXPRESSIONS = [
    ("ij * ij ~ ij", (A, B), A * B),
    ("ij + ij ~ ij", (A, B), A + B),
    ("ij - ij ~ ij", (A, B), A - B),
    ("ij / ij ~ ij", (A, POSITIVE), A / POSITIVE),
    ("ij > ij ~ ij", (A, B), np.maximum(A, B)),
    ("ij < ij ~ ij", (A, B), np.minimum(A, B)),
    ("ij ^ ij ~ ij", (POSITIVE, A), POSITIVE**A),
    ("ij >> ij ~ ij", (A, B), (A > B).astype(np.float32)),
    ("ij <= ij ~ ij", (A, SIGNS), (A <= SIGNS).astype(np.float32)),
    ("ij ^^ ij ~ ij", (SIGNS, A), np.logical_xor(SIGNS, A).astype(np.float32)),
    # broadcasting through the index letters, and a rank-0 operand
    ("ij + j ~ ij", (A, V), A + V),
    ("ij * i ~ ij", (A, W), A * W[:, None]),
    ("ij - . ~ ij", (A, np.float32(0.25)), A - np.float32(0.25)),
    ("i * j ~ ij", (W, V), np.outer(W, V)),
    ("ij * jk ~ ijk", (A, B.T.copy()), A[:, :, None] * B.T[None, :, :]),
    # one operand
    ("ij ~ ji", (A,), A.T),
    ("-ij ~ ij", (A,), -A),
    ("/ij ~ ij", (POSITIVE,), 1 / POSITIVE),
    ("^ij ~ ij", (A,), np.exp(A)),
    ("$ij ~ ij", (POSITIVE,), np.log(POSITIVE)),
    (">ij ~ ij", (A,), np.maximum(A, 0)),
    ("!!ij ~ ij", (SIGNS,), (SIGNS == 0).astype(np.float32)),
    # reductions
    ("ij ~ i", (A,), A.sum(1)),
    ("ij ~ j", (A,), A.sum(0)),
    ("ij ~ .", (A,), A.sum()),
    (">ij ~ i", (A,), A.max(1)),
    ("<ij ~ .", (A,), A.min()),
    ("*ij ~ j", (A,), A.prod(0)),
    ("&&ij ~ i", (SIGNS,), np.all(SIGNS != 0, axis=1).astype(np.float32)),
    # schedules change no value: an uneven split, a reordered loop nest
    ("ij ~ i | j:3 |", (A,), A.sum(1)),
    ("ij ~ j | | j i", (A,), A.sum(0)),
    ("ij * ij ~ ij | i:2, j:2:2 | i j i' j' j''", (A, B), A * B),
]


def test_expressions():
    # One program for the whole table (pair puts them side by side): one
    # build with cc instead of one per expression.
    component = quarn.pair(*(quarn.parse(source) for source, _, _ in EXPRESSIONS))
    assert component.outputs == len(EXPRESSIONS)
    with component.compile() as program:
        outputs = program(*(x for _, inputs, _ in EXPRESSIONS for x in inputs))
    wrong = []
    for (source, _, want), got in zip(EXPRESSIONS, outputs):
        assert got.dtype == np.float32
        if got.shape != np.shape(want) or not np.allclose(got, want, rtol=1e-5, atol=1e-6):
            wrong.append(f"{source}: got {got!r}, expected {want!r}")
    assert not wrong, "\n".join(wrong)


X = np.array([1, 2, 3], dtype=np.float32)
Y = np.array([10, 20, 30], dtype=np.float32)
P = quarn.parse

# name, component, inputs, numpy's outputs in order
COMBINATIONS = [
    ("chain: matrix product", lambda: P("ij * jk ~ ijk").chain(P("ijk ~ ik")), (A, B.T.copy()), [A @ B.T]),
    ("fused chain: row sums of a product", lambda: P("ij * ij ~ ij").chain(P("ij ~ i | | i j 0")), (A, B),
     [(A * B).sum(1)]),
    ("fanout: two reductions of one input", lambda: quarn.fanout(P("ij ~ i"), P(">ij ~ .")), (A,),
     [A.sum(1), A.max()]),
    ("pair", lambda: quarn.pair(P("i ~ ."), P("-i ~ i")), (X, Y), [X.sum(), -Y]),
    ("compose: right feeds left", lambda: quarn.compose(P("-i ~ i"), P("i * i ~ i")), (X, Y), [-(X * Y)]),
    ("swap", lambda: quarn.fanout(P("i ~ ."), P("-i ~ i")).swap(), (X,), [-X, X.sum()]),
    # outputs the second part does not read come first
    ("chain keeps unread outputs", lambda: P("-i ~ i").pair(P("/i ~ i")).chain(P("^i ~ i")), (X, Y),
     [1 / Y, np.exp(-X)]),
    # a bound input is not fed by the chain: the first part's output goes to the other input
    ("bound input 0", lambda: quarn.chain(P("-i ~ i"), quarn.bind_input(P("i - i ~ i"), 0)), (X, Y), [Y + X]),
    ("bound input 1", lambda: quarn.chain(P("-i ~ i"), P("i - i ~ i").bind_input(1)), (X, Y), [-X - Y]),
    ("identity chained", lambda: quarn.identity().chain(P("-ij ~ ij")), (A,), [-A]),
    ("chain of three", lambda: quarn.chain(P("-i ~ i"), P("^i ~ i"), P("i ~ .")), (X,), [np.exp(-X).sum()]),
]


def test_combinations():
    # Side by side in one program, as for the expressions.
    component = quarn.pair(*(build() for _, build, _, _ in COMBINATIONS))
    with component.compile() as program:
        outputs = iter(program(*(x for _, _, inputs, _ in COMBINATIONS for x in inputs)))
    wrong = []
    for name, _, _, wants in COMBINATIONS:
        for k, want in enumerate(wants):
            got = next(outputs)
            if got.shape != np.shape(want) or not np.allclose(got, want, rtol=1e-5, atol=1e-5):
                wrong.append(f"{name} output {k}: got {got!r}, expected {want!r}")
    assert not wrong, "\n".join(wrong)


def test_combinator_results_stand_alone():
    # One output: the array itself, not a tuple.
    with P("i ~ i").chain(P("-i ~ i")).compile() as program:
        np.testing.assert_array_equal(program(X), -X)
    with quarn.fanout(P("i ~ i"), P("-i ~ i")).compile() as program:
        got = program(X)
        assert isinstance(got, tuple) and len(got) == 2


def row_exponentials(schedule=True):
    """exp(x_ik - max_k x_ik), with the maximum fused as a running maximum."""
    fused = " | | i k 1", " | | i k 0"
    subtract, exponentiate = ("ik - i ~ ik", "^ik ~ ik")
    if schedule:
        subtract, exponentiate = subtract + fused[0], exponentiate + fused[1]
    return quarn.chain(quarn.fanout(quarn.identity(), P(">ik ~ i")), P(subtract), P(exponentiate))


def numpy_exponentials(x):
    return np.exp(x - x.max(axis=1, keepdims=True))


def test_fused_online_softmax_sum():
    # Large values: without the running-maximum correction exp() overflows.
    x = (RNG.standard_normal((5, 7)) * 30).astype(np.float32)
    component = row_exponentials().chain(P("ik ~ i | | i k 0"))
    assert component.inputs == 1 and component.outputs == 1
    with component.compile() as program:
        got = program(x)
    np.testing.assert_allclose(got, numpy_exponentials(x).sum(axis=1), rtol=1e-5)


def test_fused_online_attention():
    x = RNG.standard_normal((3, 5)).astype(np.float32)
    v = RNG.standard_normal((5, 2)).astype(np.float32)
    product = P("ik * kn ~ ikn | | i n k 0").chain(P("ikn ~ in | | i n k 0"))
    with quarn.pair(row_exponentials(), quarn.identity()).chain(product).compile() as program:
        got = program(x, v)
    np.testing.assert_allclose(got, numpy_exponentials(x) @ v, rtol=1e-5, atol=1e-6)


def test_row_softmax():
    x = RNG.standard_normal((4, 6)).astype(np.float32)
    sums = quarn.fanout(quarn.identity(), P("ik ~ i"))
    softmax = row_exponentials(schedule=False).chain(sums, P("ik / i ~ ik"))
    e = numpy_exponentials(x)
    with softmax.compile() as program:
        np.testing.assert_allclose(program(x), e / e.sum(axis=1, keepdims=True), rtol=1e-5)
