"""Compiling: the one-line path from text, the composition syntax and a
component's text, the compile options as they reach the library, and the
warning for a CUDA program on a machine without a device."""

import ctypes
import os
import subprocess
import sys
import warnings
from pathlib import Path

import numpy as np
import pytest

import quarn
from quarn import _options
from quarn._library import lib

A = np.arange(6, dtype=np.float32).reshape(2, 3)
B = np.arange(12, dtype=np.float32).reshape(3, 4) / 7

# ------------------------------------------------------------ one line


def test_compile_text_or_a_component_into_a_callable_program():
    with quarn.compile("chain(ij * jk ~ ijk, ijk ~ ik)") as matmul:
        np.testing.assert_allclose(matmul(A, B), A @ B, rtol=1e-6)
        assert matmul.inputs == 2 and matmul.outputs == 1
    component = quarn.parse("fanout(ij ~ i, >ij ~ .)")
    with quarn.compile(component) as stats:
        rows, largest = stats(A)
    np.testing.assert_allclose(rows, A.sum(axis=1))
    assert largest == 5 and not component.closed  # a component passed in stays the caller's
    with pytest.raises(TypeError, match="source text or a Component"):
        quarn.compile(b"ij ~ i")


COMPOSITIONS = [
    # source, inputs, outputs, what it computes from A (2x3)
    ("ij ~ i", 1, 1, lambda a: a.sum(axis=1)),
    ("chain(ij ~ ij | i:2, j:3 | i i' j j', ij ~ i)", 1, 1, lambda a: a.sum(axis=1)),
    ("chain(ij ~ i, i ~ ., . ~ .)", 1, 1, lambda a: a.sum()),
    ("pair(ij ~ i, ij ~ j)", 2, 2, lambda a: (a.sum(axis=1), a.sum(axis=0))),
    ("swap(fanout(ij ~ i, ij ~ j))", 1, 2, lambda a: (a.sum(axis=0), a.sum(axis=1))),
    ("compose(i ~ ., ij ~ i)", 1, 1, lambda a: a.sum()),
    ("chain(identity, ij ~ i)", 1, 1, lambda a: a.sum(axis=1)),
    (" chain ( identity() ,\n ij ~ i ) ", 1, 1, lambda a: a.sum(axis=1)),
    ("bind_input(chain(-ij ~ ij, ij - ij ~ ij), 1)", 2, 1, None),
]


@pytest.mark.parametrize("source, inputs, outputs, expected", COMPOSITIONS, ids=[c[0] for c in COMPOSITIONS])
def test_compositions_parse_and_print_back(source, inputs, outputs, expected):
    component = quarn.parse(source)
    assert (component.inputs, component.outputs) == (inputs, outputs)
    # The text parses back into a component with the same program.
    again = quarn.parse(str(component))
    assert str(component) == component.text and again.code() == component.code()
    if expected is not None:
        with component.compile() as program:
            results = program(*([A] * inputs))
        pairs = [(results, expected(A))] if outputs == 1 else zip(results, expected(A))
        for result, value in pairs:
            np.testing.assert_allclose(result, value, rtol=1e-6)


def test_combinators_print_as_a_composition():
    built = quarn.chain(quarn.parse("ij * jk ~ ijk"), quarn.parse("ijk ~ ik")).pair(quarn.parse("i ~ i").swap())
    bound = built.bind_input(0)
    assert str(bound) == "bind_input(pair(chain(ij * jk ~ ijk, ijk ~ ik), swap(i ~ i)), 0)"
    again = quarn.parse(str(bound))
    assert again.input_states == bound.input_states and again.code() == bound.code()


COMPOSITION_ERRORS = [
    ("chain(ij ~ i)", 12, "`chain` needs at least two components"),
    ("chian(ij ~ i, i ~ i)", 0, "unknown combinator `chian`"),
    ("chain(ij ~ i, i ~ ", 18, "expected pattern"),
    ("chain(ij ~ i, i ~ i", 19, "expected `,` or `)`"),
    ("pair(ij ~ i, ij ~ j) x", 21, "unexpected trailing input"),
    ("swap", 4, "expected `(` after `swap`"),
    ("bind_input(ij ~ i)", 17, "expected `,`"),
    ("bind_input(ij ~ i, x)", 19, "expected integer"),
    ("swap(ij ~ i, ij ~ j)", 11, "expected `)`"),
    ("chain(ij ~ i | j:0x |, i ~ i)", 18, "expected second `|` in schedule"),
]


@pytest.mark.parametrize("source, offset, message", COMPOSITION_ERRORS, ids=[c[0][:30] for c in COMPOSITION_ERRORS])
def test_composition_errors_point_into_the_whole_source(source, offset, message):
    with pytest.raises(quarn.QuarnError) as caught:
        quarn.parse(source)
    assert caught.value.message == f'ParseError {{ offset: {offset}, message: "{message}" }}'
    assert caught.value.offset == offset and caught.value.source == source


def test_nesting_too_deep_is_an_error_not_a_crash():
    with pytest.raises(quarn.QuarnError):
        quarn.parse("swap(" * 5000 + "i ~ i" + ")" * 5000)


def test_a_flat_list_of_parts_is_not_nesting():
    component = quarn.parse("chain(" + ", ".join(["i ~ i"] * 300) + ")")
    assert (component.inputs, component.outputs) == (1, 1)


# ------------------------------------------------------------ options


class Recorded:
    """Stands in for q_code_with and q_compile_with, recording the options
    each call passes and forwarding it to the library."""

    def __init__(self, function):
        self.function = function
        self.options = []

    def __call__(self, component, device, options):
        fields = ctypes.cast(options, ctypes.POINTER(quarn._library.Options)).contents
        self.options.append((fields.size, fields.level, fields.threads, fields.schedule, fields.cache_dir))
        return self.function(component, device, options)


@pytest.fixture
def recorded(monkeypatch):
    code = Recorded(lib.q_code_with)
    compile_ = Recorded(lib.q_compile_with)
    monkeypatch.setattr(lib, "q_code_with", code)
    monkeypatch.setattr(lib, "q_compile_with", compile_)
    return code, compile_


SIZE = ctypes.sizeof(quarn._library.Options)
PASSED = [
    # keyword arguments, (level, threads, schedule, cache_dir) passed
    (dict(fast=False, schedule="as_written", cache=False), (0, 0, 0, b"")),
    (dict(fast=True, schedule="as_written", cache=False), (1, 0, 0, b"")),
    (dict(fast=True, threads=4, cache=False, schedule="auto"), (1, 4, 1, b"")),
    (dict(threads=3, fast=None, cache="/x/cache", schedule="as_written"), (1, 3, 0, b"/x/cache")),
    (dict(fast=False, threads=1, cache=Path("/x/y"), schedule="as_written"), (0, 1, 0, b"/x/y")),
]


@pytest.mark.parametrize("arguments, passed", PASSED, ids=[str(p[0]) for p in PASSED])
def test_options_reach_the_library(recorded, arguments, passed):
    code, compile_ = recorded
    component = quarn.parse("ij ~ i")
    for call in (component.code, component.compile):
        try:
            call(**arguments)
        except quarn.QuarnError:
            pass  # the library may not offer what was asked: it was asked all the same
    assert code.options == compile_.options == [(SIZE, *passed)]


@pytest.mark.parametrize("offered", [False, True])
def test_defaults_switch_on_what_the_library_offers(recorded, monkeypatch, tmp_path, offered):
    assert _options.offered()  # the question itself works: the plain compile is always offered
    recorded[0].options.clear()
    monkeypatch.setattr(_options, "offered", lambda **asked: offered)
    monkeypatch.delenv("QUARN_CACHE_DIR")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path))
    try:
        quarn.parse("ij ~ i").code()
    except quarn.QuarnError:
        pass
    cache = str(tmp_path / "quarn").encode()
    assert recorded[0].options == [(SIZE, 1, 0, 1, cache) if offered else (SIZE, 0, 0, 0, None)]


def test_the_defaults_work_with_this_library():
    with quarn.compile("chain(ij * jk ~ ijk, ijk ~ ik)") as matmul:
        np.testing.assert_allclose(matmul(A, B), A @ B, rtol=1e-5)
    exact = quarn.parse("ij ~ i").code(fast=False, schedule="as_written", cache=False)
    assert exact == _library_code("ij ~ i")


def _library_code(text):
    component = lib.q_parse(text.encode())
    pointer = lib.q_code(component, 0)
    lib.q_component_free(component)
    try:
        return ctypes.string_at(pointer).decode()
    finally:
        lib.q_string_free(pointer)


CACHE_DIRS = [
    # QUARN_CACHE_DIR, XDG_CACHE_HOME, HOME -> the default directory
    ("/named", "/xdg", "/home/u", "/named"),
    ("", "/xdg", "/home/u", None),
    (None, "/xdg", "/home/u", "/xdg/quarn"),
    (None, "", "/home/u", "/home/u/.cache/quarn"),
    (None, "relative", "/home/u", "/home/u/.cache/quarn"),
]


@pytest.mark.parametrize("named, xdg, home, expected", CACHE_DIRS)
def test_default_cache_directory(monkeypatch, named, xdg, home, expected):
    for variable, value in [("QUARN_CACHE_DIR", named), ("XDG_CACHE_HOME", xdg), ("HOME", home)]:
        if value is None:
            monkeypatch.delenv(variable, raising=False)
        else:
            monkeypatch.setenv(variable, value)
    assert quarn.default_cache_dir() == expected


BAD_OPTIONS = [
    (dict(threads=-1), ValueError, "threads must be an int from 0 to 1024, got -1"),
    (dict(threads=1025), ValueError, "threads must be an int from 0 to 1024"),
    (dict(threads="4"), ValueError, "threads must be an int"),
    (dict(fast="yes"), TypeError, "fast must be True, False or None"),
    (dict(schedule="fastest"), ValueError, "unknown schedule 'fastest'"),
    (dict(cache=""), ValueError, "cache directory is an empty path"),
    (dict(cache=3), TypeError, "cache must be a bool, a path or None"),
]


@pytest.mark.parametrize("arguments, error, message", BAD_OPTIONS, ids=[str(b[0]) for b in BAD_OPTIONS])
def test_options_that_cannot_mean_anything_are_refused_before_the_library(arguments, error, message):
    with pytest.raises(error, match=message):
        quarn.parse("ij ~ i").code(**arguments)


def test_the_library_refuses_what_it_cannot_honour_by_name():
    with pytest.raises(quarn.QuarnError, match="options threads 2 needs level Q_LEVEL_FAST"):
        quarn.compile("ij ~ i", fast=False, threads=2)


# ------------------------------------------------------------ CUDA without a device


def test_compiling_for_cuda_without_a_device_warns():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            program = quarn.compile("i * i ~ i", "cuda")
        except quarn.QuarnError as error:
            pytest.skip(f"cannot build for CUDA here: {error.message}")
    device = lib.q_alloc(quarn.Device.CUDA, 1)
    lib.q_free(quarn.Device.CUDA, device)
    found = [w for w in caught if issubclass(w.category, quarn.DeviceWarning)]
    if device:
        assert found == []
        return
    assert [str(w.message) for w in found] == [
        "compiled for CUDA, but no CUDA device is available: calling the program will fail"
    ]
    assert found[0].filename == __file__
    with program, pytest.raises(quarn.QuarnError, match="no CUDA device is available"):
        program(np.ones(3, np.float32), np.ones(3, np.float32))


# ------------------------------------------------------------ the README


def test_the_readme_example_prints_what_the_readme_shows():
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    section = readme[readme.index("### Using it") :]
    code = section.split("```python\n", 1)[1].split("```", 1)[0]
    shown = section.split("prints\n\n```\n", 1)[1].split("```", 1)[0]
    result = subprocess.run(
        [sys.executable, "-c", code],
        env={**os.environ, "PYTHONPATH": str(Path(quarn.__file__).parents[1])},
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == shown


def test_a_cache_directory_asked_for_is_used(tmp_path):
    directory = tmp_path / "cache"
    if not _options.offered(cache_dir=str(directory)):
        with pytest.raises(quarn.QuarnError, match="cache_dir"):
            quarn.compile("ij ~ i", cache=directory)
        return
    quarn.compile("ij ~ i", cache=directory).close()
    entries = list(directory.iterdir())
    with quarn.compile("ij ~ i", cache=directory) as rows:
        np.testing.assert_allclose(rows(A), A.sum(axis=1))
    assert entries and list(directory.iterdir()) == entries  # the second compile found the first's entry


def test_autoschedule_chooses_for_the_tier():
    # The fast tier computes the exponentials twice rather than storing them.
    softmax = quarn.parse(
        "chain(fanout(identity, >ik ~ i), ik - i ~ ik, ^ik ~ ik, fanout(identity, ik ~ i),"
        " ik / i ~ ik)"
    )
    fast = str(softmax.autoschedule(fast=True))
    assert "ik ~ i | | i k 0" in fast
    assert "ik ~ i | | i k 0" not in str(softmax.autoschedule(fast=False))
    x = np.linspace(-4, 4, 24, dtype=np.float32).reshape(4, 6)
    want = softmax.compile(schedule="as_written", fast=False)(x)
    got = quarn.parse(fast).compile(schedule="as_written", fast=True)(x)
    np.testing.assert_allclose(got, want, rtol=1e-5)


def test_measured_schedules_are_timed_on_the_inputs():
    matmul = quarn.parse("chain(ij * jk ~ ijk, ijk ~ ik)")
    a = np.linspace(0, 1, 48, dtype=np.float32).reshape(6, 8)
    b = np.linspace(-1, 1, 40, dtype=np.float32).reshape(8, 5)
    timed = matmul.measure_schedules([a, b], fast=True)
    texts = [str(c) for _, c in timed]
    # The choice and the program as written, each once, fastest first.
    assert "chain(ij * jk ~ ijk, ijk ~ ik)" in texts
    assert "chain(ij * jk ~ ijk, ijk ~ ik | | i j k 0)" in texts
    assert len(set(texts)) == len(texts)
    assert [t for t, _ in timed] == sorted(t for t, _ in timed)
    fastest = matmul.autoschedule(fast=True, inputs=[a, b])
    assert str(fastest) in texts
    got = fastest.compile(schedule="as_written", fast=True)(a, b)
    np.testing.assert_allclose(got, a @ b, rtol=1e-5)


def test_autoschedule_writes_the_choice_into_the_component():
    written = quarn.parse("ij ~ j")
    chosen = written.autoschedule()
    # Column sums walk the rows in order; the written schedule is kept.
    assert str(chosen) == "ij ~ j | | i j"
    assert str(quarn.parse("ij ~ j | | j i").autoschedule()) == "ij ~ j | | j i"
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    want = written.compile(schedule="as_written")(x)
    got = quarn.parse(str(chosen)).compile(schedule="as_written")(x)
    np.testing.assert_array_equal(got, want)
