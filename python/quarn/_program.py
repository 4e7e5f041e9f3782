"""Programs: compiled components, run on numpy arrays.

The per-call path is short because everything that depends only on the
shapes of the inputs is prepared once per shape signature and reused: the
input and output records the C interface reads (with their shape arrays),
the output shapes, and the addresses ctypes passes. A call then checks the
arrays' types, writes their data addresses into the records and calls
``q_exec_into``; the library checks the shapes itself on every call.
"""

from __future__ import annotations

import ctypes
import sys
from collections.abc import Sequence
from typing import Any, Optional, Union

import numpy as np

from ._component import Device
from ._errors import last_error, warn
from ._library import Tensor, TensorMut, exec_into, lib
from ._lifetime import Owned

_float_p = ctypes.POINTER(ctypes.c_float)
_size_p = ctypes.POINTER(ctypes.c_size_t)
_F32 = np.dtype(np.float32)
_ndarray = np.ndarray
# numpy's flag bits: what an input needs, and an output besides.
_C_ALIGNED = 0x0001 | 0x0100  # NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED
_C_ALIGNED_WRITEABLE = _C_ALIGNED | 0x0400  # | NPY_ARRAY_WRITEABLE
# Shape signatures a program keeps prepared records for; more are rare.
_MAX_SIGNATURES = 64

Arrays = Union[np.ndarray, Sequence[Any]]


class ConversionWarning(UserWarning):
    """An input was converted to float32 in a way that may change its values.

    float64, int32, int64 and other types whose values float32 cannot all
    hold are converted with a warning (the command-line tool warns for the
    same files); types it holds exactly (float16, bool, 8- and 16-bit
    integers) and float32 arrays that are only strided or byte-swapped are
    converted silently. Pass float32 arrays to avoid both the warning and
    the copy.
    """


def _address_reader():
    """A function giving the data address of an ndarray.

    ``array.ctypes.data`` takes about 2 us; reading the pointer where every
    ndarray keeps it (right after the object header, as numpy's C API reads
    it) takes a tenth of that. The fast way is used only when it gives the
    same addresses as the documented one here.
    """

    def documented(array: np.ndarray) -> int:
        return array.ctypes.data

    if sys.implementation.name != "cpython":
        return documented
    offset = object.__basicsize__
    from_address = ctypes.c_void_p.from_address

    def fast(array: np.ndarray) -> int:
        return from_address(id(array) + offset).value or 0

    probe = np.arange(8, dtype=np.float32).reshape(2, 4)
    for array in (probe, probe[1:], probe[:, 1:], np.zeros(0, np.float32)):
        if fast(array) != documented(array):
            return documented
    return fast


_address = _address_reader()


def as_input(value: Any, position: int) -> np.ndarray:
    """`value` as a float32 C-contiguous array.

    A float32, C-contiguous, aligned array is returned as is, so the program
    reads the caller's memory. Anything else numpy can cast to float32 within
    the same kind (other floats, integers, booleans, nested lists) is
    converted with one copy; an array whose type float32 cannot hold exactly
    (float64, int32, int64, ...) with a ConversionWarning. Other dtypes
    (complex, strings, objects) raise TypeError.
    """
    array = np.asarray(value)
    dtype = array.dtype
    if dtype != _F32:
        if not np.can_cast(dtype, _F32, casting="same_kind"):
            raise TypeError(f"input {position} has dtype {dtype}, which does not convert to float32")
        # Python numbers and lists come out as float64 or int64 without the
        # caller choosing: only arrays the caller typed are worth a warning.
        if isinstance(value, np.ndarray) and not np.can_cast(dtype, _F32, casting="safe"):
            warn(f"input {position}: converted {dtype} to float32 (values may be rounded)", ConversionWarning)
    return np.require(array, dtype=_F32, requirements=["C_CONTIGUOUS", "ALIGNED"])


def _output_error(value: Any, position: int, shape: tuple[int, ...]) -> Exception:
    """Why `value` cannot be output `position` of this shape, written in place."""
    if not isinstance(value, np.ndarray):
        return TypeError(f"output {position} must be a numpy array, got {type(value).__name__}")
    if value.dtype != _F32:
        return TypeError(f"output {position} has dtype {value.dtype}, expected float32")
    if value.shape != shape:
        return ValueError(f"output {position} has shape {list(value.shape)}, expected {list(shape)}")
    return TypeError(f"output {position} must be a writeable, aligned, C-contiguous array")


def _records(shapes: Sequence[tuple[int, ...]]) -> tuple[Any, list]:
    """Records laid out as the C interface's Tensor (data, shape, rank), one
    per shape, as one array of machine words, with the data left 0; and the
    shape arrays they point at, which must live as long."""
    words = (ctypes.c_size_t * (3 * max(len(shapes), 1)))()
    keep = []
    for i, shape in enumerate(shapes):
        extents = (ctypes.c_size_t * max(len(shape), 1))(*shape)
        keep.append(extents)
        words[3 * i + 1] = ctypes.addressof(extents)
        words[3 * i + 2] = len(shape)
    return words, keep


class _Signature:
    """What calls with one shape signature share: the records, the output
    shapes, and the addresses handed to q_exec_into."""

    __slots__ = ("inputs", "input_address", "output_shapes", "outputs", "output_address", "_keep")

    def __init__(self, input_shapes: Sequence[tuple[int, ...]], output_shapes: tuple[tuple[int, ...], ...]):
        self.inputs, keep_in = _records(input_shapes)
        self.outputs, keep_out = _records(output_shapes)
        self._keep = (keep_in, keep_out)
        self.input_address = ctypes.addressof(self.inputs)
        self.output_address = ctypes.addressof(self.outputs)
        self.output_shapes = output_shapes


class Program:
    """A compiled component, loaded and ready to run.

    ``p(x, y)`` runs it and returns new arrays (a single array for a program
    with one output, a tuple otherwise); ``p.into([x, y], [out])`` writes
    into arrays the caller allocated. Any number of threads may call a
    program at once.

    Released by ``close()``, at the end of a ``with`` block, or by the
    garbage collector; releasing it removes its shared object. Closing a
    program while other threads run it is safe: their calls finish, the
    program is released when the last returns, and calls made after
    ``close()`` raise ValueError.
    """

    __slots__ = (
        "_owned", "_device", "_inputs", "_outputs", "_ranks", "_text", "_signatures", "__weakref__",
    )

    def __init__(self, handle: int, device: Device, inputs: int, text: str):
        # Callers pass a handle fresh from q_compile; it is owned from here.
        self._owned = Owned(self, handle, lib.q_program_free)
        self._device = device
        self._inputs = inputs
        self._text = text
        self._outputs = lib.q_output_count(handle)
        ranks = (ctypes.c_size_t * max(self._outputs, 1))()
        if lib.q_output_ranks(handle, ranks) != 0:
            raise last_error()
        self._ranks = tuple(ranks[i] for i in range(self._outputs))
        # Shape signature -> _Signature. A call takes its entry out while it
        # writes addresses into the records and puts it back afterwards, so
        # that calls on other threads never share records: one that finds no
        # entry builds its own. dict.pop and item assignment are atomic.
        self._signatures: dict[tuple, _Signature] = {}

    # -- lifetime

    def close(self) -> None:
        """Releases the program (and removes its shared object).

        Calls running on other threads finish first: the program is released
        when the last of them returns. Closing twice does nothing.
        """
        self._owned.close()

    @property
    def closed(self) -> bool:
        """Whether ``close()`` was called."""
        return self._owned.closed

    def __enter__(self) -> Program:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def __repr__(self) -> str:
        state = " (closed)" if self.closed else ""
        return f"<quarn.Program {self._text} on {self._device.name.lower()}{state}>"

    # -- what it takes and gives

    @property
    def device(self) -> Device:
        """The device the program runs on."""
        return self._device

    @property
    def inputs(self) -> int:
        """The number of input arrays a call takes."""
        return self._inputs

    @property
    def outputs(self) -> int:
        """The number of outputs."""
        return self._outputs

    @property
    def output_ranks(self) -> tuple[int, ...]:
        """The rank of each output."""
        return self._ranks

    def output_shapes(self, *inputs: Any) -> tuple[tuple[int, ...], ...]:
        """The shape of every output for these inputs.

        Parameters
        ----------
        *inputs : array_like
            One per program input; only their shapes are read.

        Returns
        -------
        tuple of tuple of int
            One shape per output.
        """
        if len(inputs) != self._inputs:
            raise TypeError(f"program takes {_count(self._inputs, 'input')}, got {len(inputs)}")
        shapes = tuple(np.shape(value) for value in inputs)
        handle = self._owned.enter("program")
        try:
            return self._signature(handle, shapes).output_shapes
        finally:
            self._owned.leave()

    # -- running

    def __call__(self, *inputs: Any) -> Union[np.ndarray, tuple[np.ndarray, ...]]:
        """Runs the program on the inputs; returns one new array per output.

        Parameters
        ----------
        *inputs : array_like
            One per program input. float32, C-contiguous arrays are read in
            place; anything else is converted to float32 with one copy (see
            ConversionWarning).

        Returns
        -------
        ndarray or tuple of ndarray
            The output array for a program with one output, otherwise a
            tuple (empty for a program without outputs). Rank-0 outputs are
            0-d arrays.

        Raises
        ------
        TypeError
            For a wrong number of inputs or an input that does not convert.
        QuarnError
            When the inputs' shapes do not fit the program.
        ValueError
            When the program is closed.
        """
        owned = self._owned
        owned.calls.append(None)  # owned.enter, inlined on this path
        try:
            if owned.closed:
                raise ValueError("program is closed")
            arrays, key = self._arrays(inputs)
            if self._device == Device.CUDA:
                results = [np.zeros(s, _F32) for s in self.output_shapes(*arrays)]
                self._run_through_device(owned.handle, arrays, results)
            else:
                entry = self._signatures.pop(key, None) or self._signature(owned.handle, key)
                # Zero-filled like the buffers q_exec allocates.
                results = [np.zeros(s, _F32) for s in entry.output_shapes]
                status = _exec(owned.handle, entry, arrays, results)
                self._keep(key, entry)
                if status != 0:
                    raise last_error()
        finally:
            owned.leave()
        if len(results) == 1:
            return results[0]
        return tuple(results)

    def into(self, inputs: Arrays, outputs: Arrays) -> None:
        """Runs the program writing into caller-allocated arrays.

        Parameters
        ----------
        inputs : array_like or sequence of array_like
            One per program input (or one array for a one-input program),
            taken as by a call.
        outputs : ndarray or sequence of ndarray
            One per output (or one array for a one-output program): float32,
            C-contiguous, aligned, writeable, of exactly the shapes
            :meth:`output_shapes` gives. The program writes their memory
            directly. Outputs that share memory with an input give
            unspecified results.

        Raises
        ------
        TypeError
            For a wrong number of inputs or outputs, an input that does not
            convert, or an output of another type or layout.
        ValueError
            For an output of another shape, or when the program is closed.
        QuarnError
            When the inputs' shapes do not fit the program.
        """
        if type(inputs) is _ndarray:
            inputs = (inputs,)
        if type(outputs) is _ndarray:
            outputs = (outputs,)
        owned = self._owned
        owned.calls.append(None)  # owned.enter, inlined on this path
        try:
            if owned.closed:
                raise ValueError("program is closed")
            arrays, key = self._arrays(inputs)
            if len(outputs) != self._outputs:
                raise TypeError(f"program has {_count(self._outputs, 'output')}, got {len(outputs)}")
            entry = self._signatures.pop(key, None) or self._signature(owned.handle, key)
            try:
                shapes = entry.output_shapes
                for i, value in enumerate(outputs):
                    if (
                        type(value) is not _ndarray
                        or value.dtype is not _F32
                        or value.flags.num & _C_ALIGNED_WRITEABLE != _C_ALIGNED_WRITEABLE
                        or value.shape != shapes[i]
                    ):
                        raise _output_error(value, i, shapes[i])
                if self._device == Device.CUDA:
                    self._run_through_device(owned.handle, arrays, list(outputs))
                    return
                status = _exec(owned.handle, entry, arrays, outputs)
            finally:
                self._keep(key, entry)
            if status != 0:
                raise last_error()
        finally:
            owned.leave()

    # -- the C calls

    def _arrays(self, inputs: Sequence[Any]) -> tuple[list[np.ndarray], tuple]:
        """The inputs as float32 C-contiguous arrays, converted where needed,
        and their shape signature."""
        if len(inputs) != self._inputs:
            raise TypeError(f"program takes {_count(self._inputs, 'input')}, got {len(inputs)}")
        arrays = []
        shapes = []
        for value in inputs:
            if type(value) is not _ndarray or value.dtype is not _F32 or value.flags.num & _C_ALIGNED != _C_ALIGNED:
                value = as_input(value, len(arrays))
            arrays.append(value)
            shapes.append(value.shape)
        return arrays, tuple(shapes)

    def _signature(self, handle: int, key: tuple) -> _Signature:
        """A new entry for the input shapes in `key`: the library computes the
        output shapes, checking the inputs' ranks and extents as a call would."""
        tensors = (Tensor * max(len(key), 1))()
        extents = [(ctypes.c_size_t * max(len(shape), 1))(*shape) for shape in key]
        for i, shape in enumerate(key):
            tensors[i].shape = ctypes.cast(extents[i], _size_p)
            tensors[i].rank = len(shape)
        buffers = [(ctypes.c_size_t * max(rank, 1))() for rank in self._ranks]
        pointers = (_size_p * max(len(buffers), 1))(*(ctypes.cast(b, _size_p) for b in buffers))
        if lib.q_output_shapes(handle, tensors, len(key), pointers) != 0:
            raise last_error()
        shapes = tuple(tuple(b[d] for d in range(rank)) for b, rank in zip(buffers, self._ranks))
        return _Signature(key, shapes)

    def _keep(self, key: tuple, entry: _Signature) -> None:
        signatures = self._signatures
        if len(signatures) >= _MAX_SIGNATURES:
            try:
                del signatures[next(iter(signatures))]
            except (KeyError, RuntimeError, StopIteration):
                pass  # another thread changed it meanwhile: it stays bounded
        signatures[key] = entry

    def _run_through_device(self, handle: int, arrays: list[np.ndarray], outputs: list[np.ndarray]) -> None:
        """A CUDA program reads and writes device memory: the inputs are copied
        to device buffers, the outputs copied back, and the buffers freed
        whatever happens."""
        buffers = []
        try:

            def device_copy(array: np.ndarray, upload: bool) -> Any:
                pointer = lib.q_alloc(Device.CUDA, max(array.size, 1))
                if not pointer:
                    raise last_error()
                buffers.append(pointer)
                if upload and lib.q_copy(Device.CUDA, pointer, Device.CPU, _data_pointer(array), array.size) != 0:
                    raise last_error()
                return pointer

            device_inputs = [device_copy(a, True) for a in arrays]
            device_outputs = [device_copy(a, False) for a in outputs]
            tensors = _tensor_array(Tensor, arrays, device_inputs)
            records = _tensor_array(TensorMut, outputs, device_outputs)
            if lib.q_exec_into(handle, tensors, len(arrays), records, len(outputs)) != 0:
                raise last_error()
            for array, pointer in zip(outputs, device_outputs):
                if lib.q_copy(Device.CPU, _data_pointer(array), Device.CUDA, pointer, array.size) != 0:
                    raise last_error()
        finally:
            for pointer in buffers:
                lib.q_free(Device.CUDA, pointer)


def _exec(handle: int, entry: _Signature, inputs: Sequence[np.ndarray], outputs: Sequence[np.ndarray]) -> int:
    """Points the entry's records at the arrays and runs the program; q_exec_into's status."""
    records = entry.inputs
    i = 0
    for array in inputs:
        records[i] = _address(array)
        i += 3
    records = entry.outputs
    i = 0
    for array in outputs:
        records[i] = _address(array)
        i += 3
    return exec_into(handle, entry.input_address, len(inputs), entry.output_address, len(outputs))


def _data_pointer(array: np.ndarray) -> Any:
    return ctypes.cast(_address(array), _float_p)


def _tensor_array(kind: type, arrays: list[np.ndarray], pointers: list) -> Any:
    """Tensor or TensorMut records for `arrays` whose data is at `pointers`
    (the shape arrays are kept on the result, so they live as long)."""
    records = (kind * max(len(arrays), 1))()
    records._shapes = [(ctypes.c_size_t * max(a.ndim, 1))(*a.shape) for a in arrays]
    for i, array in enumerate(arrays):
        records[i].data = pointers[i]
        records[i].shape = ctypes.cast(records._shapes[i], _size_p)
        records[i].rank = array.ndim
    return records


__all__ = ["ConversionWarning", "Program"]


def _count(n: int, noun: str) -> str:
    """"1 input", "2 inputs": a count with its noun in the right number."""
    return f"{n} {noun}" if n == 1 else f"{n} {noun}s"
