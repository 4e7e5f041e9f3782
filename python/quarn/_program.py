"""Programs: compiled components, run on numpy arrays."""

from __future__ import annotations

import ctypes
import weakref
from collections.abc import Sequence

import numpy as np

from ._component import Device
from ._errors import last_error
from ._library import Tensor, TensorMut, lib

_float_p = ctypes.POINTER(ctypes.c_float)
_size_p = ctypes.POINTER(ctypes.c_size_t)


def as_input(value, position: int) -> np.ndarray:
    """`value` as a float32 C-contiguous array.

    A float32, C-contiguous, aligned array is returned as is, so the program
    reads the caller's memory. Anything else numpy can cast to float32 within
    the same kind (other floats, integers, booleans, nested lists) is
    converted with one copy. Other dtypes (complex, strings, objects) raise
    TypeError.
    """
    array = np.asarray(value)
    if array.dtype != np.float32 and not np.can_cast(array.dtype, np.float32, casting="same_kind"):
        raise TypeError(f"input {position} has dtype {array.dtype}, which does not convert to float32")
    return np.require(array, dtype=np.float32, requirements=["C_CONTIGUOUS", "ALIGNED"])


def check_output(value, position: int, shape: tuple[int, ...]) -> np.ndarray:
    """`value` as a caller-allocated output: written in place, so never copied."""
    if not isinstance(value, np.ndarray):
        raise TypeError(f"output {position} must be a numpy array, got {type(value).__name__}")
    if value.dtype != np.float32:
        raise TypeError(f"output {position} has dtype {value.dtype}, expected float32")
    flags = value.flags
    if not (flags.c_contiguous and flags.aligned and flags.writeable):
        raise TypeError(f"output {position} must be a writeable, aligned, C-contiguous array")
    if value.shape != shape:
        raise ValueError(f"output {position} has shape {list(value.shape)}, expected {list(shape)}")
    return value


def _shape_array(shape: tuple[int, ...]):
    # Never empty, so that a rank-0 tensor still points at valid memory.
    return (ctypes.c_size_t * max(len(shape), 1))(*shape)


def _data_pointer(array: np.ndarray):
    return ctypes.cast(array.ctypes.data, _float_p)


class Program:
    """A compiled component, loaded and ready to run.

    ``p(x, y)`` runs it and returns new arrays (a single array for a program
    with one output, a tuple otherwise); ``p.into([x, y], [out])`` writes
    into arrays the caller allocated. Released by ``close()``, at the end of
    a ``with`` block, or by the garbage collector; releasing it removes its
    shared object. A program may run on several threads at once, but must not
    be closed while another thread is running it.
    """

    __slots__ = (
        "_handle", "_finalizer", "_device", "_inputs", "_outputs", "_ranks", "_description", "__weakref__",
    )

    def __init__(self, handle: int, device: Device, inputs: int, description: str):
        # Callers pass a handle fresh from q_compile; it is owned from here.
        self._handle = handle
        self._finalizer = weakref.finalize(self, lib.q_program_free, handle)
        self._device = device
        self._inputs = inputs
        self._description = description
        self._outputs = lib.q_output_count(handle)
        ranks = (ctypes.c_size_t * max(self._outputs, 1))()
        if lib.q_output_ranks(handle, ranks) != 0:
            raise last_error()
        self._ranks = tuple(ranks[i] for i in range(self._outputs))

    # -- lifetime

    def close(self) -> None:
        """Releases the program now (and removes its shared object)."""
        self._finalizer()
        self._handle = None

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> Program:
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("program is closed")
        return self._handle

    def __repr__(self) -> str:
        state = " (closed)" if self._handle is None else ""
        return f"<quarn.Program {self._description} on {self._device.name.lower()}{state}>"

    # -- what it takes and gives

    @property
    def device(self) -> Device:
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
        return self._ranks

    def output_shapes(self, *inputs) -> tuple[tuple[int, ...], ...]:
        """The shape of every output for these inputs (one tuple per output)."""
        arrays = self._input_arrays(inputs)
        tensors = self._tensors(arrays)
        return self._shapes(tensors)

    # -- running

    def __call__(self, *inputs):
        """Runs the program; returns one new array per output.

        A program with one output returns that array; otherwise a tuple
        (empty for a program without outputs). Rank-0 outputs are 0-d arrays.
        """
        arrays = self._input_arrays(inputs)
        tensors = self._tensors(arrays)
        # Zero-filled like the buffers q_exec allocates.
        results = [np.zeros(shape, dtype=np.float32) for shape in self._shapes(tensors)]
        self._run(arrays, tensors, results)
        if len(results) == 1:
            return results[0]
        return tuple(results)

    def into(self, inputs: Sequence, outputs) -> None:
        """Runs the program writing into caller-allocated `outputs`.

        `inputs` is a sequence of arrays (or one array for a one-input
        program); `outputs` a sequence of float32, C-contiguous, writeable
        arrays of exactly the shapes ``output_shapes`` gives (or one array
        for a one-output program). The program writes into their memory
        directly. Outputs that share memory with an input give unspecified
        results.
        """
        if isinstance(inputs, np.ndarray):
            inputs = (inputs,)
        if isinstance(outputs, np.ndarray):
            outputs = (outputs,)
        arrays = self._input_arrays(tuple(inputs))
        outputs = tuple(outputs)
        if len(outputs) != self._outputs:
            raise TypeError(f"program has {self._outputs} outputs, got {len(outputs)}")
        tensors = self._tensors(arrays)
        shapes = self._shapes(tensors)
        checked = [check_output(value, i, shapes[i]) for i, value in enumerate(outputs)]
        self._run(arrays, tensors, checked)

    # -- the C calls

    def _input_arrays(self, inputs: tuple) -> list[np.ndarray]:
        if len(inputs) != self._inputs:
            raise TypeError(f"program takes {self._inputs} inputs, got {len(inputs)}")
        return [as_input(value, i) for i, value in enumerate(inputs)]

    def _tensors(self, arrays: list[np.ndarray]):
        """Input records pointing at the arrays' memory (the arrays must outlive them)."""
        tensors = (Tensor * max(len(arrays), 1))()
        # The shape arrays are kept on the records' array so they live as long.
        tensors._shapes = [_shape_array(a.shape) for a in arrays]
        for i, array in enumerate(arrays):
            tensors[i].data = _data_pointer(array)
            tensors[i].shape = ctypes.cast(tensors._shapes[i], _size_p)
            tensors[i].rank = array.ndim
        return tensors

    def _shapes(self, tensors) -> tuple[tuple[int, ...], ...]:
        buffers = [(ctypes.c_size_t * max(rank, 1))() for rank in self._ranks]
        pointers = (_size_p * max(len(buffers), 1))(*(ctypes.cast(b, _size_p) for b in buffers))
        if lib.q_output_shapes(self._live(), tensors, self._inputs, pointers) != 0:
            raise last_error()
        return tuple(tuple(b[d] for d in range(rank)) for b, rank in zip(buffers, self._ranks))

    def _run(self, arrays: list[np.ndarray], tensors, outputs: list[np.ndarray]) -> None:
        if self._device == Device.CUDA:
            self._run_through_device(arrays, outputs)
            return
        records = self._output_records(outputs, [_data_pointer(a) for a in outputs])
        if lib.q_exec_into(self._live(), tensors, self._inputs, records, len(outputs)) != 0:
            raise last_error()

    def _output_records(self, outputs: list[np.ndarray], pointers):
        records = (TensorMut * max(len(outputs), 1))()
        records._shapes = [_shape_array(a.shape) for a in outputs]
        for i, array in enumerate(outputs):
            records[i].data = pointers[i]
            records[i].shape = ctypes.cast(records._shapes[i], _size_p)
            records[i].rank = array.ndim
        return records

    def _run_through_device(self, arrays: list[np.ndarray], outputs: list[np.ndarray]) -> None:
        """A Cuda program reads and writes device memory: the inputs are copied
        to device buffers, the outputs copied back, and the buffers freed
        whatever happens."""
        buffers = []
        try:

            def device_copy(array: np.ndarray, upload: bool):
                pointer = lib.q_alloc(Device.CUDA, max(array.size, 1))
                if not pointer:
                    raise last_error()
                buffers.append(pointer)
                if upload:
                    if lib.q_copy(Device.CUDA, pointer, Device.CPU, _data_pointer(array), array.size) != 0:
                        raise last_error()
                return pointer

            device_inputs = [device_copy(a, True) for a in arrays]
            device_outputs = [device_copy(a, False) for a in outputs]
            tensors = self._tensors(arrays)
            for i, pointer in enumerate(device_inputs):
                tensors[i].data = pointer
            records = self._output_records(outputs, device_outputs)
            if lib.q_exec_into(self._live(), tensors, self._inputs, records, len(outputs)) != 0:
                raise last_error()
            for array, pointer in zip(outputs, device_outputs):
                if lib.q_copy(Device.CPU, _data_pointer(array), Device.CUDA, pointer, array.size) != 0:
                    raise last_error()
        finally:
            for pointer in buffers:
                lib.q_free(Device.CUDA, pointer)
