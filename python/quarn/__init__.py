"""quarn from Python: parse, combine, compile and run tensor programs on numpy arrays.

    >>> import numpy as np, quarn
    >>> rows = quarn.compile("ij ~ i")
    >>> rows(np.array([[1, 2], [3, 4]], dtype=np.float32))
    array([3., 7.], dtype=float32)
    >>> matmul = quarn.compile("chain(ij * jk ~ ijk, ijk ~ ik)")

A thin layer over libquarn.so through ctypes (see ``quarn._library`` for
where the library is looked for). Every library failure raises QuarnError
with the library's own message.
"""

__version__ = "0.1.0"

from ._component import (
    Component,
    Device,
    DeviceWarning,
    InputState,
    bind_input,
    chain,
    compile,
    compose,
    fanout,
    identity,
    pair,
    parse,
    swap,
)
from ._errors import QuarnError
from ._library import LibraryNotFoundError
from ._library import path as library_path
from ._options import default_cache_dir
from ._program import ConversionWarning, Program

__all__ = [
    "Component",
    "ConversionWarning",
    "Device",
    "DeviceWarning",
    "InputState",
    "LibraryNotFoundError",
    "Program",
    "QuarnError",
    "bind_input",
    "chain",
    "compile",
    "compose",
    "default_cache_dir",
    "fanout",
    "identity",
    "library_path",
    "pair",
    "parse",
    "swap",
]
