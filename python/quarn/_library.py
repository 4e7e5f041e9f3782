"""Finding and loading libquarn.so, and the ctypes prototypes of its C interface.

Only the functions declared in include/quarn.h are used. The library is
looked for, in order:

1. the file named by the ``QUARN_LIBRARY`` environment variable (when it is
   set, nothing else is tried: a wrong path is reported, not silently
   replaced by another copy);
2. ``libquarn.so`` next to this package (placed there by ``pip install`` when
   the source tree had been built);
3. the build folders of the source tree this package sits in:
   ``build/core/libquarn.so`` first, then any other ``build*/core/libquarn.so``
   in name order (a folder whose library does not load is skipped);
4. the system search path of the dynamic loader (``libquarn.so``, then the
   name ``ctypes.util.find_library("quarn")`` gives).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from pathlib import Path

LIBRARY_NAME = "libquarn.so"
ENVIRONMENT_VARIABLE = "QUARN_LIBRARY"


class LibraryNotFoundError(OSError):
    """libquarn.so could not be loaded from any of the places searched."""


class Options(ctypes.Structure):
    """QOptions: what a compile may ask beyond the default (include/quarn.h)."""

    _fields_ = [
        ("size", ctypes.c_uint32),
        ("level", ctypes.c_uint32),
        ("threads", ctypes.c_uint32),
        ("schedule", ctypes.c_uint32),
        ("cache_dir", ctypes.c_char_p),
    ]


class Tensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.POINTER(ctypes.c_float)),
        ("shape", ctypes.POINTER(ctypes.c_size_t)),
        ("rank", ctypes.c_size_t),
    ]


class TensorMut(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.POINTER(ctypes.c_float)),
        ("shape", ctypes.POINTER(ctypes.c_size_t)),
        ("rank", ctypes.c_size_t),
    ]


def _package_dir() -> Path:
    return Path(__file__).resolve().parent


def _build_tree_candidates() -> list[Path]:
    """libquarn.so in the build folders of the source tree above python/quarn/."""
    root = _package_dir().parent.parent
    if not (root / "include" / "quarn.h").is_file():
        return []
    preferred = root / "build" / "core" / LIBRARY_NAME
    others = sorted(p / "core" / LIBRARY_NAME for p in root.glob("build*") if p.name != "build")
    return [preferred] + others


def _try_load(target: str, tried: list[str]) -> ctypes.CDLL | None:
    try:
        return ctypes.CDLL(target)
    except OSError as error:
        tried.append(f"{target}: {error}")
        return None


def load() -> tuple[ctypes.CDLL, str]:
    """Loads the library; returns it and the path or name it came from."""
    tried: list[str] = []
    explicit = os.environ.get(ENVIRONMENT_VARIABLE)
    if explicit:
        library = _try_load(explicit, tried)
        if library is not None:
            return library, explicit
        raise LibraryNotFoundError(
            f"cannot load {LIBRARY_NAME} from {ENVIRONMENT_VARIABLE}: {tried[0]}"
        )

    files = [_package_dir() / LIBRARY_NAME] + _build_tree_candidates()
    for path in files:
        if not path.is_file():
            tried.append(f"{path}: not found")
            continue
        library = _try_load(str(path), tried)
        if library is not None:
            return library, str(path)

    names = [LIBRARY_NAME]
    found = ctypes.util.find_library("quarn")
    if found and found != LIBRARY_NAME:
        names.append(found)
    for name in names:
        library = _try_load(name, tried)
        if library is not None:
            return library, name

    lines = "\n  ".join(tried)
    raise LibraryNotFoundError(
        f"cannot find {LIBRARY_NAME}; set {ENVIRONMENT_VARIABLE} to its path. Looked in:\n  {lines}"
    )


def declare(lib: ctypes.CDLL) -> None:
    """Sets the argument and result types of every function used."""
    c_void_p, c_size_t, c_int = ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int
    size_p = ctypes.POINTER(c_size_t)
    tensors = ctypes.POINTER(Tensor)
    prototypes = {
        # Strings the library owns (q_error) come back as bytes; strings the
        # caller owns (q_code) as a raw pointer, so that they can be freed.
        "q_error": (ctypes.c_char_p, []),
        "q_string_free": (None, [c_void_p]),
        "q_parse": (c_void_p, [ctypes.c_char_p]),
        "q_component_free": (None, [c_void_p]),
        "q_identity": (c_void_p, []),
        "q_pair": (c_void_p, [c_void_p, c_void_p]),
        "q_chain": (c_void_p, [c_void_p, c_void_p]),
        "q_fanout": (c_void_p, [c_void_p, c_void_p]),
        "q_compose": (c_void_p, [c_void_p, c_void_p]),
        "q_swap": (c_void_p, [c_void_p]),
        "q_bind_input": (c_void_p, [c_void_p, c_size_t]),
        "q_component_input_count": (c_int, [c_void_p, size_p]),
        "q_component_output_count": (c_int, [c_void_p, size_p]),
        "q_component_input_states": (c_int, [c_void_p, ctypes.POINTER(ctypes.c_uint32)]),
        "q_version": (c_int, []),
        "q_compile": (c_void_p, [c_void_p, ctypes.c_uint32]),
        "q_code": (c_void_p, [c_void_p, ctypes.c_uint32]),
        "q_compile_with": (c_void_p, [c_void_p, ctypes.c_uint32, ctypes.POINTER(Options)]),
        "q_code_with": (c_void_p, [c_void_p, ctypes.c_uint32, ctypes.POINTER(Options)]),
        "q_program_device": (c_int, [c_void_p]),
        "q_program_free": (None, [c_void_p]),
        "q_output_count": (c_size_t, [c_void_p]),
        "q_output_ranks": (c_int, [c_void_p, size_p]),
        "q_output_shapes": (c_int, [c_void_p, tensors, c_size_t, ctypes.POINTER(size_p)]),
        "q_exec_into": (
            c_int,
            [c_void_p, tensors, c_size_t, ctypes.POINTER(TensorMut), c_size_t],
        ),
        "q_alloc": (ctypes.POINTER(ctypes.c_float), [ctypes.c_uint32, c_size_t]),
        "q_free": (None, [ctypes.c_uint32, ctypes.POINTER(ctypes.c_float)]),
        "q_copy": (
            c_int,
            [
                ctypes.c_uint32,
                ctypes.POINTER(ctypes.c_float),
                ctypes.c_uint32,
                ctypes.POINTER(ctypes.c_float),
                c_size_t,
            ],
        ),
    }
    for name, (restype, argtypes) in prototypes.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    # Exports a library built before them lacks: the package checks for them
    # with has() and works without them.
    optional = {
        "q_parse_composition": (c_void_p, [ctypes.c_char_p]),
        "q_component_text": (c_void_p, [c_void_p]),
        "q_autoschedule": (c_void_p, [c_void_p, ctypes.c_uint32, ctypes.POINTER(Options)]),
    }
    for name, (restype, argtypes) in optional.items():
        function = getattr(lib, name, None)
        if function is not None:
            function.restype = restype
            function.argtypes = argtypes


def has(name: str) -> bool:
    """Whether the loaded library exports `name`."""
    return hasattr(lib, name)


def raw_exec_into(lib: ctypes.CDLL):
    """q_exec_into taking every argument as a plain integer (addresses and
    counts): the per-call path passes addresses it computed once, and ctypes
    converts integers faster than structures or pointers."""
    function = lib["q_exec_into"]  # a separate function object from lib.q_exec_into
    function.restype = ctypes.c_int
    function.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t]
    return function


lib, path = load()
declare(lib)
exec_into = raw_exec_into(lib)
