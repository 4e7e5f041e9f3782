"""Components: parsed expressions and their combinations."""

from __future__ import annotations

import ctypes
import enum
import weakref

from ._errors import QuarnError, last_error
from ._library import lib


class Device(enum.IntEnum):
    """Where a program runs and its memory lives (the C interface's Device)."""

    CPU = 0
    CUDA = 1


class InputState(enum.IntEnum):
    """Whether combinators may feed an input (FREE) or it stays an input (BOUND)."""

    FREE = 0
    BOUND = 1


def device_value(device: str | Device) -> Device:
    """Accepts "cpu", "cuda" (any case) or a Device."""
    if isinstance(device, Device):
        return device
    if isinstance(device, str):
        try:
            return Device[device.upper()]
        except KeyError:
            pass
    raise ValueError(f"unknown device {device!r}: expected 'cpu' or 'cuda'")


class Component:
    """A tensor program with inputs and outputs, before compilation.

    Components are immutable; combinators return new components and leave
    their arguments usable. The library handle is released by ``close()``, at
    the end of a ``with`` block, or when the object is garbage collected.
    Building a component checks nothing: a component that does not fit
    together raises QuarnError when its boundary is asked for, or when it is
    rendered or compiled.
    """

    __slots__ = ("_handle", "_finalizer", "_description", "__weakref__")

    def __init__(self, handle: int, description: str):
        # Callers pass a handle fresh from the library; it is owned from here.
        self._handle = handle
        self._finalizer = weakref.finalize(self, lib.q_component_free, handle)
        self._description = description

    # -- lifetime

    def close(self) -> None:
        """Releases the library handle now; the component is unusable afterwards."""
        self._finalizer()
        self._handle = None

    @property
    def closed(self) -> bool:
        return self._handle is None

    def __enter__(self) -> Component:
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def _live(self) -> int:
        if self._handle is None:
            raise ValueError("component is closed")
        return self._handle

    def __repr__(self) -> str:
        state = " (closed)" if self._handle is None else ""
        return f"<quarn.Component {self._description}{state}>"

    # -- combinators

    def pair(self, *others: Component) -> Component:
        """Side by side: self's inputs then other's, self's outputs then other's.

        ``a.pair(b, c)`` is ``a.pair(b).pair(c)``.
        """
        return _fold(lib.q_pair, "pair", self, others)

    def chain(self, *others: Component) -> Component:
        """self runs first; its outputs feed other's first free inputs in order.

        Outputs other does not read stay outputs of the result, ahead of
        other's. ``a.chain(b, c)`` is ``a.chain(b).chain(c)``.
        """
        return _fold(lib.q_chain, "chain", self, others)

    def fanout(self, other: Component) -> Component:
        """Both read the same values: other's first free inputs are self's free inputs."""
        return _combine(lib.q_fanout, "fanout", self, other)

    def compose(self, other: Component) -> Component:
        """Function composition: other runs first and feeds self."""
        return _combine(lib.q_compose, "compose", self, other)

    def swap(self) -> Component:
        """The first two outputs exchanged."""
        return _wrap(lib.q_swap(self._live()), f"swap({self._description})")

    def bind_input(self, index: int) -> Component:
        """Input `index` marked bound: no combinator feeds it."""
        if not isinstance(index, int) or isinstance(index, bool) or index < 0:
            raise TypeError(f"input index must be a non-negative int, got {index!r}")
        return _wrap(
            lib.q_bind_input(self._live(), index), f"bind_input({self._description}, {index})"
        )

    # -- boundary

    @property
    def inputs(self) -> int:
        """The number of inputs, free and bound together."""
        return _count(lib.q_component_input_count, self._live())

    @property
    def outputs(self) -> int:
        """The number of outputs."""
        return _count(lib.q_component_output_count, self._live())

    @property
    def input_states(self) -> tuple[InputState, ...]:
        """One InputState per input."""
        handle = self._live()
        states = (ctypes.c_uint32 * max(self.inputs, 1))()
        if lib.q_component_input_states(handle, states) != 0:
            raise last_error()
        return tuple(InputState(states[i]) for i in range(self.inputs))

    # -- code and compilation

    def code(self, device: str | Device = "cpu") -> str:
        """The source text (C for the CPU, CUDA for the GPU) compile() would build."""
        value = device_value(device)
        text = lib.q_code(self._live(), value)
        if not text:
            raise last_error()
        try:
            return ctypes.string_at(text).decode("utf-8")
        finally:
            lib.q_string_free(text)

    def compile(self, device: str | Device = "cpu"):
        """Compiles for a device into a Program (with cc for the CPU)."""
        from ._program import Program

        value = device_value(device)
        handle = lib.q_compile(self._live(), value)
        if not handle:
            raise last_error()
        try:
            inputs = self.inputs
        except BaseException:
            lib.q_program_free(handle)
            raise
        return Program(handle, value, inputs, self._description)


def _wrap(handle: int | None, description: str) -> Component:
    if not handle:
        raise last_error()
    return Component(handle, description)


def _combine(function, name: str, left: Component, right: Component) -> Component:
    if not isinstance(right, Component):
        raise TypeError(f"{name} needs a Component, got {type(right).__name__}")
    return _wrap(function(left._live(), right._live()), f"{name}({left._description}, {right._description})")


def _fold(function, name: str, first: Component, others: tuple) -> Component:
    if not others:
        raise TypeError(f"{name} needs at least two components")
    result = first
    for other in others:
        result = _combine(function, name, result, other)
    return result


def _count(function, handle: int) -> int:
    count = ctypes.c_size_t()
    if function(handle, ctypes.byref(count)) != 0:
        raise last_error()
    return count.value


# -- constructors and combinators as functions


def parse(text: str) -> Component:
    """Parses one expression, e.g. ``parse("ij * jk ~ ijk")`` or ``parse("ij ~ i | j:4 | i j j'")``.

    A syntax error raises QuarnError with ``offset`` set.
    """
    if not isinstance(text, str):
        raise TypeError(f"source text must be a str, got {type(text).__name__}")
    if "\0" in text:
        # The C interface takes a NUL-terminated string: the text would be cut short.
        raise ValueError("source text contains a NUL character")
    handle = lib.q_parse(text.encode("utf-8"))
    if not handle:
        raise last_error(text)
    return Component(handle, f"parse({text!r})")


def identity() -> Component:
    """One input passed through to one output."""
    return _wrap(lib.q_identity(), "identity()")


def pair(first: Component, *others: Component) -> Component:
    """``pair(a, b, c)`` is ``a.pair(b).pair(c)``."""
    return _as_component(first, "pair").pair(*others)


def chain(first: Component, *others: Component) -> Component:
    """``chain(a, b, c)`` is ``a.chain(b).chain(c)``."""
    return _as_component(first, "chain").chain(*others)


def fanout(left: Component, right: Component) -> Component:
    return _as_component(left, "fanout").fanout(right)


def compose(left: Component, right: Component) -> Component:
    return _as_component(left, "compose").compose(right)


def swap(component: Component) -> Component:
    return _as_component(component, "swap").swap()


def bind_input(component: Component, index: int) -> Component:
    return _as_component(component, "bind_input").bind_input(index)


def _as_component(value, name: str) -> Component:
    if not isinstance(value, Component):
        raise TypeError(f"{name} needs a Component, got {type(value).__name__}")
    return value


__all__ = [
    "Component",
    "Device",
    "InputState",
    "QuarnError",
    "bind_input",
    "chain",
    "compose",
    "fanout",
    "identity",
    "pair",
    "parse",
    "swap",
]
