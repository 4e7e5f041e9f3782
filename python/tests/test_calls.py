"""Calls: the records prepared once per shape signature and reused, closing
while other threads call, and the conversions that warn."""

import threading
import warnings

import numpy as np
import pytest

import quarn
from quarn._lifetime import Owned

RNG = np.random.default_rng(7)


def floats(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


@pytest.fixture(scope="module")
def matmul():
    with quarn.compile("chain(ij * jk ~ ijk, ijk ~ ik)") as program:
        yield program


# ------------------------------------------------------------ reused records


def test_changing_shapes_and_data_reuse_nothing_stale(matmul):
    # Shapes in turn, each seen more than once with new data, so that a
    # reused record left pointing at old data or old extents would show.
    for n, k, m in [(2, 3, 4), (5, 1, 2), (2, 3, 4), (1, 1, 1), (5, 1, 2), (0, 3, 2), (2, 3, 4)]:
        a, b = floats(n, k), floats(k, m)
        np.testing.assert_allclose(matmul(a, b), a @ b, rtol=1e-5, atol=1e-6)
        out = np.full((n, m), np.nan, np.float32)
        matmul.into([a, b], out)
        np.testing.assert_allclose(out, a @ b, rtol=1e-5, atol=1e-6)


def test_a_failed_call_leaves_the_cached_shapes_usable(matmul):
    a, b = floats(2, 3), floats(3, 4)
    matmul(a, b)
    with pytest.raises(quarn.QuarnError, match="must equal"):
        matmul(a, floats(2, 4))
    with pytest.raises(ValueError, match=r"output 0 has shape \[4, 2\], expected \[2, 4\]"):
        matmul.into([a, b], np.empty((4, 2), np.float32))
    with pytest.raises(TypeError, match="output 0 must be a writeable"):
        matmul.into([a, b], np.empty((4, 2), np.float32).T)
    np.testing.assert_allclose(matmul(a, b), a @ b, rtol=1e-5, atol=1e-6)


def test_many_signatures_stay_bounded_and_correct():
    with quarn.compile("ij ~ i") as rows:
        for n in range(1, 100):
            x = floats(n, 3)
            np.testing.assert_allclose(rows(x), x.sum(axis=1), rtol=1e-5, atol=1e-5)
        assert len(rows._signatures) <= 64
        x = floats(1, 3)
        np.testing.assert_allclose(rows(x), x.sum(axis=1), rtol=1e-5, atol=1e-5)


def test_threads_with_different_shapes_on_one_program(matmul):
    # Every thread reuses records for its own shapes and some for shared
    # ones; records two calls wrote at once would give wrong results.
    failures = []

    def work(seed):
        rng = np.random.default_rng(seed)
        for i in range(300):
            n, k, m = (2, 3, 4) if i % 2 else (1 + seed % 3, 2, 3)
            a = rng.standard_normal((n, k)).astype(np.float32)
            b = rng.standard_normal((k, m)).astype(np.float32)
            if not np.allclose(matmul(a, b), a @ b, rtol=1e-5, atol=1e-5):
                failures.append((seed, i))

    threads = [threading.Thread(target=work, args=(seed,)) for seed in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


# ------------------------------------------------------------ closing while calling


class Released:
    def __init__(self):
        self.handles = []

    def __call__(self, handle):
        self.handles.append(handle)


def test_a_call_in_flight_keeps_the_handle_until_it_returns():
    release = Released()
    owner = type("Owner", (), {})()
    owned = Owned(owner, 42, release)
    assert owned.enter("program") == 42 and owned.enter("program") == 42
    owned.close()
    assert owned.closed and release.handles == []  # two calls still running
    with pytest.raises(ValueError, match="program is closed"):
        owned.enter("program")
    owned.leave()
    assert release.handles == []
    owned.leave()
    assert release.handles == [42]  # the last call out released it, once
    owned.close()
    del owner
    assert release.handles == [42]


def run_while_closing(target, close):
    """Runs `target` in a loop on several threads, calls `close` once each
    has returned from a call, and returns what the threads raised other
    than the closed object's ValueError."""
    running = threading.Semaphore(0)
    errors = []

    def loop():
        try:
            target()
            running.release()
            while True:
                target()
        except ValueError as error:
            if "is closed" not in str(error):
                errors.append(error)
        except BaseException as error:  # noqa: BLE001 - reported by the test
            errors.append(error)
            running.release()

    threads = [threading.Thread(target=loop) for _ in range(4)]
    for t in threads:
        t.start()
    for _ in threads:
        running.acquire()
    close()
    for t in threads:
        t.join()
    return errors


CALLS = {
    "call": lambda program, x, out: program(x),
    "into": lambda program, x, out: program.into(x, out),
    "output_shapes": lambda program, x, out: program.output_shapes(x),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_closing_a_program_while_threads_call_it(tmp_path, monkeypatch, call):
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    program = quarn.compile("ij ~ i")
    x = np.ones((512, 512), np.float32)
    out = np.empty(512, np.float32)
    assert run_while_closing(lambda: call(program, x, out), program.close) == []
    assert program.closed
    assert list(tmp_path.glob("*.so")) == []  # released once all calls returned


COMPONENT_USES = {
    "code": lambda c: c.code(),
    "outputs": lambda c: c.outputs,
    "chain": lambda c: c.chain(quarn.identity()).inputs,
}


@pytest.mark.parametrize("use", COMPONENT_USES.values(), ids=COMPONENT_USES.keys())
def test_closing_a_component_while_threads_use_it(use):
    component = quarn.parse("chain(ij * jk ~ ijk, ijk ~ ik)")
    assert run_while_closing(lambda: use(component), component.close) == []
    assert component.closed


# ------------------------------------------------------------ conversions

M = np.array([[1, 2, 3], [4, 5, 16777217]])
CONVERSIONS = [
    # dtype, whether float32 may not hold its values (and the call warns)
    (np.int64, True),
    (np.float64, True),
    (np.int32, True),
    (np.uint32, True),
    (np.float16, False),
    (np.int16, False),
    (np.uint8, False),
    (np.bool_, False),
    (">f4", False),
]


@pytest.mark.parametrize("dtype, warns", CONVERSIONS, ids=[np.dtype(c[0]).str for c in CONVERSIONS])
def test_conversions_that_may_round_warn(dtype, warns):
    value = (M % 200).astype(dtype)
    with quarn.compile("ij ~ i") as rows:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = rows(value)
            rows.into([value], np.empty(2, np.float32))
        expected = value.astype(np.float32).sum(axis=1)
        np.testing.assert_allclose(result, expected)
    conversions = [w for w in caught if issubclass(w.category, quarn.ConversionWarning)]
    messages = [str(w.message) for w in conversions]
    if warns:
        expected_message = f"input 0: converted {np.dtype(dtype)} to float32 (values may be rounded)"
        assert messages == [expected_message] * 2
        assert {w.filename for w in conversions} == {__file__}  # points at the caller's line
    else:
        assert messages == []


def test_int64_values_float32_cannot_hold_are_rounded_with_a_warning():
    with quarn.compile("ij ~ ij") as copy:
        with pytest.warns(quarn.ConversionWarning, match="converted int64 to float32"):
            result = copy(M)
    assert result[1, 2] == np.float32(16777217) == 16777216


def test_python_numbers_convert_silently_and_float32_layouts_too():
    with quarn.compile("ij ~ i") as rows, warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_allclose(rows([[1, 2], [3, 4.5]]), [3, 7.5])
        strided = np.arange(12, dtype=np.float32).reshape(3, 4)[:, ::2]
        np.testing.assert_allclose(rows(strided), strided.sum(axis=1))
