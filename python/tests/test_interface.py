"""The binding itself: array conversion and zero-copy, caller-allocated
outputs, errors with the library's messages, boundary queries, release of
handles, and finding the library."""

import gc
import os
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import quarn
from quarn._program import as_input

A = np.arange(12, dtype=np.float32).reshape(3, 4) - 5


@pytest.fixture(scope="module")
def row_sums():
    with quarn.parse("ij ~ i").compile() as program:
        yield program


@pytest.fixture(scope="module")
def sums():
    """Row sums and the total: two outputs, one of rank 0."""
    with quarn.fanout(quarn.parse("ij ~ i | j:3 |"), quarn.parse("ij ~ .")).compile() as program:
        yield program


# ------------------------------------------------------------ inputs


def test_float32_c_contiguous_inputs_are_not_copied():
    assert as_input(A, 0) is A
    view = A[1:]  # contiguous view into A
    assert as_input(view, 0) is view
    readonly = A.copy()
    readonly.flags.writeable = False
    assert as_input(readonly, 0) is readonly


CONVERTED = [
    ("float64", A.astype(np.float64)),
    ("int32", A.astype(np.int32)),
    ("bool", A > 0),
    ("big-endian float32", A.astype(">f4")),
    ("transposed", np.ascontiguousarray(A.T).T),
    ("strided", np.repeat(A, 2, axis=1)[:, ::2]),
    ("nested list", A.tolist()),
]


@pytest.mark.filterwarnings("ignore::quarn.ConversionWarning")  # which ones warn: test_calls
@pytest.mark.parametrize("name, value", CONVERTED, ids=[c[0] for c in CONVERTED])
def test_other_inputs_are_converted_once(row_sums, name, value):
    array = as_input(value, 0)
    assert array.dtype == np.float32 and array.flags.c_contiguous
    np.testing.assert_allclose(row_sums(value), np.asarray(value, dtype=np.float32).sum(axis=1))


@pytest.mark.parametrize("value", [A.astype(np.complex64), np.array([["a", "b"]]), np.array([[object()]])])
def test_inputs_that_do_not_convert_are_a_type_error(row_sums, value):
    with pytest.raises(TypeError, match="input 0 has dtype"):
        row_sums(value)


def test_wrong_number_of_inputs_is_a_type_error(row_sums):
    with pytest.raises(TypeError, match="program takes 1 input, got 2"):
        row_sums(A, A)
    with pytest.raises(TypeError, match="program takes 1 input, got 0"):
        row_sums()


# ------------------------------------------------------------ outputs


def test_results_shapes_and_counts(sums):
    rows, total = sums(A)
    np.testing.assert_allclose(rows, A.sum(axis=1))
    assert total.shape == () and total == A.sum()
    assert sums.outputs == 2 and sums.output_ranks == (1, 0) and sums.inputs == 1
    assert sums.output_shapes(A) == ((3,), ())
    assert sums.output_shapes(np.zeros((7, 2))) == ((7,), ())


def test_into_writes_the_callers_arrays(sums):
    backing = np.full(5, -7, dtype=np.float32)
    rows = backing[1:4]  # a window into a larger buffer
    total = np.full((), -7, dtype=np.float32)
    assert sums.into([A], [rows, total]) is None
    np.testing.assert_allclose(backing, [-7, *A.sum(axis=1), -7])  # nothing written outside
    assert total == A.sum()


def test_into_single_arrays(row_sums):
    out = np.empty(3, dtype=np.float32)
    row_sums.into(A, out)
    np.testing.assert_allclose(out, A.sum(axis=1))


ROWS, TOTAL = np.zeros(3, np.float32), np.zeros((), np.float32)
BAD_OUTPUTS = [
    ("wrong shape", [np.zeros(4, np.float32), TOTAL], ValueError, r"output 0 has shape \[4\], expected \[3\]"),
    ("wrong rank", [ROWS, np.zeros(1, np.float32)], ValueError, r"output 1 has shape \[1\], expected \[\]"),
    ("float64", [np.zeros(3), TOTAL], TypeError, "output 0 has dtype float64, expected float32"),
    ("strided", [np.zeros(6, np.float32)[::2], TOTAL], TypeError, "output 0 must be a writeable"),
    ("read-only", [ROWS, np.broadcast_to(np.float32(0), ())], TypeError, "output 1 must be a writeable"),
    ("not an array", [[0.0, 0.0, 0.0], TOTAL], TypeError, "output 0 must be a numpy array"),
    ("too few", [ROWS], TypeError, "program has 2 outputs, got 1"),
]


@pytest.mark.parametrize("name, outputs, error, message", BAD_OUTPUTS, ids=[c[0] for c in BAD_OUTPUTS])
def test_into_rejects_outputs_it_cannot_write_in_place(sums, name, outputs, error, message):
    with pytest.raises(error, match=message):
        sums.into([A], outputs)


def test_empty_and_zero_output_programs():
    with quarn.parse("ij ~ i | j:2 |").compile() as program:
        assert program(np.zeros((0, 5), np.float32)).shape == (0,)
        np.testing.assert_array_equal(program(np.zeros((2, 0), np.float32)), [0, 0])


# ------------------------------------------------------------ errors

PARSE_ERRORS = [
    ("ab ~", 4, "expected pattern", "  ab ~\n      ^"),
    ("ij ~ i |", 8, "expected axis", "  ij ~ i |\n          ^"),
    ("ij ? i", 3, "expected operator after input pattern", "  ij ? i\n     ^"),
    ("é ~ i", 0, "expected pattern", "  é ~ i\n  ^"),
    ("ij ~ i\n| j:x |", 11, "expected integer", "  | j:x |\n      ^"),
    ("", 0, "expected q-expression", "  \n  ^"),
]


@pytest.mark.parametrize("text, offset, message, display", PARSE_ERRORS,
                         ids=[repr(c[0]) for c in PARSE_ERRORS])
def test_parse_errors(text, offset, message, display):
    with pytest.raises(quarn.QuarnError) as caught:
        quarn.parse(text)
    error = caught.value
    library_message = f'ParseError {{ offset: {offset}, message: "{message}" }}'
    assert error.message == library_message and error.args == (library_message,)
    assert error.offset == offset and error.source == text
    assert str(error) == f"{library_message}\n{display}"


UNKNOWN_AXIS = 'LowerError { message: "expr 0: output axis `j` does not appear in the input" }'
LIBRARY_ERRORS = [
    ("validation", lambda: quarn.parse("i ~ j").compile(), UNKNOWN_AXIS),
    ("same for code", lambda: quarn.parse("i ~ j").code(), UNKNOWN_AXIS),
    ("boundary", lambda: quarn.parse("i ~ i").bind_input(3).inputs, "cannot bind nonexistent input 3"),
    ("bound twice", lambda: quarn.parse("i ~ i").bind_input(0).bind_input(0).input_states, "input 0 is already bound"),
]


@pytest.mark.parametrize("name, call, message", LIBRARY_ERRORS, ids=[c[0] for c in LIBRARY_ERRORS])
def test_library_errors_carry_the_exact_message(name, call, message):
    with pytest.raises(quarn.QuarnError) as caught:
        call()
    assert caught.value.message == message and str(caught.value) == message
    assert caught.value.offset is None


def test_argument_errors():
    with pytest.raises(ValueError, match="NUL"):
        quarn.parse("ij ~ i\0garbage")
    with pytest.raises(TypeError):
        quarn.parse(b"ij ~ i")
    with pytest.raises(ValueError, match="unknown device 'tpu'"):
        quarn.parse("i ~ i").code(device="tpu")
    with pytest.raises(TypeError):
        quarn.parse("i ~ i").chain("i ~ i")
    with pytest.raises(TypeError):
        quarn.parse("i ~ i").bind_input(-1)


def test_cuda_maps_to_the_cuda_device():
    component = quarn.parse("i * i ~ i")
    try:
        text = component.code(device="cuda")
    except quarn.QuarnError as error:
        # Without CUDA support the library says so; it never sees an unknown device.
        assert "unknown device" not in error.message
    else:
        assert text != component.code(device="cpu")


def test_errors_are_per_thread():
    texts = ["ab ~", "ij ~ i |", "ij ? i", "i ~ i ~"] * 4
    messages = {}

    def parse(text):
        for _ in range(50):
            try:
                quarn.parse(text)
            except quarn.QuarnError as error:
                messages.setdefault(text, set()).add(error.message)

    threads = [threading.Thread(target=parse, args=(t,)) for t in texts]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert {t: len(m) for t, m in messages.items()} == {t: 1 for t in texts}


# ------------------------------------------------------------ boundary


def test_boundary_queries():
    c = quarn.chain(quarn.parse("-i ~ i"), quarn.parse("i - i ~ i").bind_input(0))
    assert (c.inputs, c.outputs) == (2, 1)
    assert c.input_states == (quarn.InputState.FREE, quarn.InputState.BOUND)
    d = quarn.fanout(quarn.identity(), quarn.parse("ij * ij ~ ij"))
    assert (d.inputs, d.outputs, d.input_states) == (2, 2, (quarn.InputState.FREE,) * 2)


def test_code_is_the_generated_c():
    code = quarn.parse("ij ~ i").code()
    assert "exec" in code and "f0" in code and code == quarn.parse("ij ~ i").code(quarn.Device.CPU)


# ------------------------------------------------------------ release


def shared_objects(directory: Path):
    return sorted(p.name for p in directory.iterdir() if p.suffix == ".so")


def loaded_from(directory: Path):
    """The shared objects from `directory` mapped into this process. A
    program's file is removed once it is loaded, so the mapping is what shows
    that the program is still held."""
    with open("/proc/self/maps") as maps:
        return {line.split(None, 5)[5].strip() for line in maps
                if len(line.split(None, 5)) == 6 and str(directory) in line}


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    """Compiled programs' shared objects land in tmp_path."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


def test_programs_are_released_by_close_with_and_gc(tmpdir_env):
    component = quarn.parse("i ~ .")
    program = component.compile(cache=False)
    # Loaded: the file is gone from the directory, the mapping stays.
    assert shared_objects(tmpdir_env) == [] and len(loaded_from(tmpdir_env)) == 1
    program.close()
    program.close()  # closing twice is harmless
    assert loaded_from(tmpdir_env) == set()
    with pytest.raises(ValueError, match="program is closed"):
        program(np.zeros(2))

    with component.compile(cache=False) as program:
        assert len(loaded_from(tmpdir_env)) == 1
    assert program.closed and loaded_from(tmpdir_env) == set()

    program = component.compile(cache=False)
    assert len(loaded_from(tmpdir_env)) == 1
    del program
    gc.collect()
    assert loaded_from(tmpdir_env) == set() and shared_objects(tmpdir_env) == []


def test_components_outlive_their_parts_and_close():
    left, right = quarn.parse("i ~ i"), quarn.parse("-i ~ i")
    combined = left.chain(right)
    left.close()
    right.close()
    assert left.closed and combined.outputs == 1  # combinators copy their arguments
    with pytest.raises(ValueError, match="component is closed"):
        left.chain(combined)
    with combined:
        pass
    assert combined.closed
    with pytest.raises(ValueError, match="component is closed"):
        combined.inputs


def test_failures_leave_nothing_behind(tmpdir_env):
    with pytest.raises(quarn.QuarnError):
        quarn.parse("i ~ j").compile()
    with pytest.raises(quarn.QuarnError):
        quarn.parse("i ~ i").bind_input(0).bind_input(0).compile()
    assert list(tmpdir_env.iterdir()) == []


# ------------------------------------------------------------ finding the library


def run_python(code: str, env: dict) -> subprocess.CompletedProcess:
    package_root = str(Path(__file__).resolve().parents[1])
    return subprocess.run(
        [sys.executable, "-c", code], env={**os.environ, "PYTHONPATH": package_root, **env},
        capture_output=True, text=True, timeout=60,
    )


def test_quarn_library_is_used_and_a_bad_one_is_reported(tmp_path):
    good = run_python("import quarn; print(quarn.library_path)", {"QUARN_LIBRARY": quarn.library_path})
    assert good.returncode == 0 and good.stdout.strip() == quarn.library_path

    missing = str(tmp_path / "nothing" / "libquarn.so")
    bad = run_python("import quarn", {"QUARN_LIBRARY": missing})
    assert bad.returncode != 0
    assert f"LibraryNotFoundError: cannot load libquarn.so from QUARN_LIBRARY: {missing}:" in bad.stderr


def test_search_next_to_the_package_then_the_system(tmp_path):
    # A copy of the package outside the source tree: no build folders to try.
    copy = tmp_path / "quarn"
    copy.mkdir()
    for source in (Path(quarn.__file__).parent).glob("*.py"):
        (copy / source.name).write_text(source.read_text())
    env = {k: v for k, v in os.environ.items() if k not in ("QUARN_LIBRARY", "LD_LIBRARY_PATH")}
    code = "import quarn; print(quarn.library_path)"

    def run():
        command = [sys.executable, "-c", code]
        return subprocess.run(command, cwd=tmp_path, env=env, capture_output=True, text=True, timeout=60)

    missing = run()
    if missing.returncode == 0:
        pytest.skip(f"a system copy of the library is installed: {missing.stdout.strip()}")
    assert "cannot find libquarn.so; set QUARN_LIBRARY to its path. Looked in:" in missing.stderr
    assert f"{copy / 'libquarn.so'}: not found" in missing.stderr

    (copy / "libquarn.so").write_bytes(Path(quarn.library_path).read_bytes())
    found = run()
    assert found.returncode == 0 and found.stdout.strip() == str(copy / "libquarn.so")
