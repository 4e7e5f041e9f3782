"""Components: parsed expressions and their combinations."""

from __future__ import annotations

import ctypes
import enum
import time
from typing import TYPE_CHECKING, Callable, Optional, Sequence, Union

from . import _options
from ._errors import QuarnError, last_error, warn
from ._lifetime import Owned
from ._library import has, lib

if TYPE_CHECKING:
    from ._program import Program


class Device(enum.IntEnum):
    """Where a program runs and its memory lives (the C interface's Device)."""

    CPU = 0
    CUDA = 1


class InputState(enum.IntEnum):
    """Whether combinators may feed an input (FREE) or it stays an input (BOUND)."""

    FREE = 0
    BOUND = 1


class DeviceWarning(RuntimeWarning):
    """A program was compiled for a device this machine does not have.

    The compile succeeds (the device compiler checked the code), and every
    call of the program raises QuarnError. Turn it into an error with
    ``warnings.simplefilter("error", quarn.DeviceWarning)``.
    """


DeviceLike = Union[str, Device]


def device_value(device: DeviceLike) -> Device:
    """The Device for "cpu", "cuda" (any case) or a Device.

    Raises
    ------
    ValueError
        For any other value.
    """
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

    Build one with :func:`parse` (an expression such as ``"ij ~ i"``, or a
    composition such as ``"chain(ij * jk ~ ijk, ijk ~ ik)"``), :func:`identity`
    or the combinators. Components are immutable: combinators return new
    components and leave their arguments usable. Building a component checks
    nothing; one whose parts do not fit together raises QuarnError when its
    boundary is asked for, or when it is rendered or compiled.

    The library handle is released by ``close()``, at the end of a ``with``
    block, or when the object is garbage collected. Any number of threads may
    use a component at once; closing it while another thread uses it makes
    new calls raise ValueError and releases it when the last call returns.
    ``str(component)`` is its source text in the composition syntax.
    """

    __slots__ = ("_owned", "_text", "__weakref__")

    def __init__(self, handle: int, text: str):
        # Callers pass a handle fresh from the library; it is owned from here.
        self._owned = Owned(self, handle, lib.q_component_free)
        self._text = text

    # -- lifetime

    def close(self) -> None:
        """Releases the library handle; the component is unusable afterwards.

        A call running on another thread finishes first: the handle is
        released when it returns. Closing twice does nothing.
        """
        self._owned.close()

    @property
    def closed(self) -> bool:
        """Whether ``close()`` was called."""
        return self._owned.closed

    def __enter__(self) -> Component:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _use(self):
        return self._owned.using("component")

    # -- text

    @property
    def text(self) -> str:
        """The component's source text in the composition syntax.

        ``quarn.parse(c.text)`` builds the same component.
        """
        if has("q_component_text"):
            with self._use() as handle:
                return _owned_string(lib.q_component_text(handle))
        return self._text

    def __str__(self) -> str:
        return self.text

    def __repr__(self) -> str:
        state = " (closed)" if self.closed else ""
        return f"<quarn.Component {self._text}{state}>"

    # -- combinators

    def pair(self, *others: Component) -> Component:
        """Side by side: self's inputs then other's, self's outputs then other's.

        Parameters
        ----------
        *others : Component
            One or more; ``a.pair(b, c)`` is ``a.pair(b).pair(c)``.

        Returns
        -------
        Component
            A new component; the arguments stay usable.
        """
        return _fold(lib.q_pair, "pair", self, others)

    def chain(self, *others: Component) -> Component:
        """In sequence: self's outputs feed other's first free inputs, in order.

        Outputs other does not read stay outputs of the result, ahead of
        other's.

        Parameters
        ----------
        *others : Component
            One or more; ``a.chain(b, c)`` is ``a.chain(b).chain(c)``.

        Returns
        -------
        Component
            A new component; the arguments stay usable.
        """
        return _fold(lib.q_chain, "chain", self, others)

    def fanout(self, other: Component) -> Component:
        """Both read the same values: other's first free inputs are self's free inputs.

        Parameters
        ----------
        other : Component

        Returns
        -------
        Component
            A new component with self's outputs, then other's.
        """
        return _combine(lib.q_fanout, "fanout", self, other)

    def compose(self, other: Component) -> Component:
        """Function composition: other runs first and feeds self.

        Parameters
        ----------
        other : Component

        Returns
        -------
        Component
            ``other.chain(self)``'s wiring, as a new component.
        """
        return _combine(lib.q_compose, "compose", self, other)

    def swap(self) -> Component:
        """The component with its first two outputs exchanged.

        Returns
        -------
        Component
            A new component (the same wiring with fewer than two outputs).
        """
        with self._use() as handle:
            return _wrap(lib.q_swap(handle), f"swap({self._text})")

    def bind_input(self, index: int) -> Component:
        """The component with input `index` bound: no combinator feeds it.

        Parameters
        ----------
        index : int
            The input, counted from 0 among all inputs. Checked when the
            boundary is computed: a QuarnError then names a nonexistent or
            already bound input.

        Returns
        -------
        Component

        Raises
        ------
        TypeError
            When `index` is not a non-negative int.
        """
        if not isinstance(index, int) or isinstance(index, bool) or index < 0:
            raise TypeError(f"input index must be a non-negative int, got {index!r}")
        with self._use() as handle:
            return _wrap(lib.q_bind_input(handle, index), f"bind_input({self._text}, {index})")

    # -- boundary

    @property
    def inputs(self) -> int:
        """The number of inputs, free and bound together."""
        with self._use() as handle:
            return _count(lib.q_component_input_count, handle)

    @property
    def outputs(self) -> int:
        """The number of outputs."""
        with self._use() as handle:
            return _count(lib.q_component_output_count, handle)

    @property
    def input_states(self) -> tuple[InputState, ...]:
        """One InputState per input."""
        with self._use() as handle:
            count = _count(lib.q_component_input_count, handle)
            states = (ctypes.c_uint32 * max(count, 1))()
            if lib.q_component_input_states(handle, states) != 0:
                raise last_error()
            return tuple(InputState(states[i]) for i in range(count))

    # -- code and compilation

    def autoschedule(
        self,
        device: DeviceLike = "cpu",
        *,
        fast: Optional[bool] = None,
        threads: Optional[int] = None,
        inputs: Optional[Sequence[object]] = None,
    ) -> Component:
        """The component with schedules chosen for its unscheduled expressions.

        Every expression written without a schedule gets the loop order and
        fusion the compiler chooses for the code tier asked for; expressions
        with a schedule keep theirs. ``str()`` of the result shows the
        choice, to read, keep or edit; compiling it computes the same values
        as the component as written.

        Parameters
        ----------
        device, fast, threads
            As for :meth:`compile`.
        inputs : sequence of arrays, optional
            Returns the fastest of the candidates :meth:`measure_schedules`
            times on these inputs instead of the cost model's choice.

        Raises
        ------
        QuarnError
            When the library has no automatic schedules, or an option cannot
            be honoured.
        """
        if not has("q_autoschedule"):
            raise QuarnError("this quarn library has no automatic schedules")
        if inputs is not None:
            return self.measure_schedules(inputs, device, fast=fast, threads=threads)[0][1]
        value = device_value(device)
        options = _options.resolve(fast, threads, "as_written", False)
        with self._use() as handle:
            chosen = lib.q_autoschedule(handle, value, ctypes.byref(options))
        if not chosen:
            raise last_error()
        result = Component(chosen, self._text)
        result._text = result.text
        return result

    def measure_schedules(
        self,
        inputs: Sequence[object],
        device: DeviceLike = "cpu",
        *,
        fast: Optional[bool] = None,
        threads: Optional[int] = None,
    ) -> list[tuple[float, Component]]:
        """Times candidate schedules on ``inputs``: the cost model's choice
        for the tier asked for, the component as written and the choice for
        the other tier, each compiled as it stands and run on the inputs
        (one untimed run, then at least 5 runs and 0.2 s). Returns
        ``(median seconds, component)`` for each distinct candidate, fastest
        first."""
        options = _options.resolve(fast, threads, "as_written", False)
        is_fast = options.level == _options.LEVEL_FAST
        candidates = [self.autoschedule(device, fast=fast, threads=threads), self]
        try:
            candidates.append(self.autoschedule(device, fast=not is_fast))
        except QuarnError:
            pass  # a library without the other tier
        timed: list[tuple[float, Component]] = []
        seen: set[str] = set()
        for candidate in candidates:
            text = candidate.text
            if text in seen:
                continue
            seen.add(text)
            program = candidate.compile(
                device, fast=is_fast, threads=threads, schedule="as_written"
            )
            program(*inputs)
            times: list[float] = []
            start = time.perf_counter()
            while len(times) < 5 or (time.perf_counter() - start < 0.2 and len(times) < 50):
                begin = time.perf_counter()
                program(*inputs)
                times.append(time.perf_counter() - begin)
            timed.append((sorted(times)[len(times) // 2], candidate))
        timed.sort(key=lambda pair: pair[0])
        return timed

    def code(
        self,
        device: DeviceLike = "cpu",
        *,
        fast: Optional[bool] = None,
        threads: Optional[int] = None,
        schedule: Optional[_options.ScheduleName] = None,
        cache: _options.CacheSetting = None,
    ) -> str:
        """The source text (C for the CPU, CUDA for the GPU) ``compile()`` builds.

        Parameters
        ----------
        device, fast, threads, schedule, cache
            As for :meth:`compile`; the text is that of the program
            ``compile()`` builds with the same arguments.

        Raises
        ------
        QuarnError
            When the component does not validate or lower, or an option
            cannot be honoured.
        """
        value = device_value(device)
        options = _options.resolve(fast, threads, schedule, cache)
        with self._use() as handle:
            return _owned_string(lib.q_code_with(handle, value, ctypes.byref(options)))

    def compile(
        self,
        device: DeviceLike = "cpu",
        *,
        fast: Optional[bool] = None,
        threads: Optional[int] = None,
        schedule: Optional[_options.ScheduleName] = None,
        cache: _options.CacheSetting = None,
    ) -> Program:
        """Compiles for a device into a callable Program.

        Parameters
        ----------
        device : {"cpu", "cuda"} or Device
            Where the program runs. The CPU build runs ``cc``, the GPU build
            ``nvcc``.
        fast : bool, optional
            True asks for the fast code tier, False for the exact one. The
            default is the fast tier when the library offers it.
        threads : int, optional
            Up to this many threads per call (needs the fast tier, which a
            value above 1 then selects by default); 0 or 1 runs on the
            calling thread only, the default.
        schedule : {"as_written", "auto"}, optional
            "auto" lets the library choose loop splits and orders for
            expressions written without a schedule. The default is "auto"
            when the library offers it.
        cache : bool, str or path-like, optional
            The compile cache, which keeps built programs so that compiling
            the same program again runs no compiler. A path names the
            directory; True is the default directory; False turns the cache
            off, whatever ``$QUARN_CACHE_DIR`` says. The default (None) is the default directory
            when the library offers a cache: ``$QUARN_CACHE_DIR`` when set
            (set and empty turns the cache off), else
            ``$XDG_CACHE_HOME/quarn``, else ``~/.cache/quarn``.

        Returns
        -------
        Program
            The compiled program; call it on numpy arrays.

        Raises
        ------
        QuarnError
            When the component does not validate or lower, the compiler fails,
            or the library cannot honour an option asked for explicitly.

        Warns
        -----
        DeviceWarning
            When compiling for "cuda" on a machine without a CUDA device: the
            program compiles, and every call of it raises QuarnError.
        """
        from ._program import Program

        value = device_value(device)
        options = _options.resolve(fast, threads, schedule, cache)
        with self._use() as handle:
            program = lib.q_compile_with(handle, value, ctypes.byref(options))
            if not program:
                raise last_error()
            try:
                inputs = _count(lib.q_component_input_count, handle)
                result = Program(program, value, inputs, self._text)
            except BaseException:
                lib.q_program_free(program)
                raise
        if value == Device.CUDA:
            _warn_without_device()
        return result


# The device runtime's answer to whether a CUDA device is present: None
# until asked, then "" for yes or the library's message.
_device_problem: Optional[str] = None


def _warn_without_device() -> None:
    """Warns when a CUDA program was compiled but no device can run it.

    The library's device runtime, which every call of a CUDA program needs
    anyway, answers once per process: it refuses a one-float allocation
    without a device.
    """
    global _device_problem
    if _device_problem is None:
        pointer = lib.q_alloc(Device.CUDA, 1)
        if pointer:
            lib.q_free(Device.CUDA, pointer)
            _device_problem = ""
        else:
            _device_problem = last_error().message
    if _device_problem:
        warn(f"compiled for CUDA, but {_device_problem}: calling the program will fail", DeviceWarning)


def _owned_string(text: Optional[int]) -> str:
    """The library's owned string `text` as str, released; a NULL is the failure."""
    if not text:
        raise last_error()
    try:
        return ctypes.string_at(text).decode("utf-8")
    finally:
        lib.q_string_free(text)


def _wrap(handle: Optional[int], text: str) -> Component:
    if not handle:
        raise last_error()
    return Component(handle, text)


def _combine(function: Callable, name: str, left: Component, right: Component) -> Component:
    if not isinstance(right, Component):
        raise TypeError(f"{name} needs a Component, got {type(right).__name__}")
    with left._use() as first, right._use() as second:
        return _wrap(function(first, second), f"{name}({left._text}, {right._text})")


def _fold(function: Callable, name: str, first: Component, others: tuple) -> Component:
    if not others:
        raise TypeError(f"{name} needs at least two components")
    result = first
    for other in others:
        result = _combine(function, name, result, other)
    return result


def _count(function: Callable, handle: int) -> int:
    count = ctypes.c_size_t()
    if function(handle, ctypes.byref(count)) != 0:
        raise last_error()
    return count.value


# -- constructors and combinators as functions


def parse(text: str) -> Component:
    """Parses an expression or a composition of expressions.

    Parameters
    ----------
    text : str
        One expression of the tensor language, e.g. ``"ij * jk ~ ijk"`` or
        ``"ij ~ i | j:4 | i j j'"``, or a composition of expressions with the
        combinators ``pair``, ``chain``, ``fanout``, ``compose`` (two or more
        parts), ``swap``, ``bind_input`` (a part and an input index) and
        ``identity``, e.g. ``"chain(ij * jk ~ ijk, ijk ~ ik)"``.

    Returns
    -------
    Component

    Raises
    ------
    QuarnError
        For a syntax error, with ``offset`` (a byte offset into `text`) set.
    TypeError
        When `text` is not a str.
    ValueError
        When `text` contains a NUL character.

    Examples
    --------
    >>> quarn.parse("chain(ij * jk ~ ijk, ijk ~ ik)").inputs
    2
    """
    if not isinstance(text, str):
        raise TypeError(f"source text must be a str, got {type(text).__name__}")
    if "\0" in text:
        # The C interface takes a NUL-terminated string: the text would be cut short.
        raise ValueError("source text contains a NUL character")
    # A library older than the composition syntax parses expressions only.
    parser = lib.q_parse_composition if has("q_parse_composition") else lib.q_parse
    handle = parser(text.encode("utf-8"))
    if not handle:
        raise last_error(text)
    return Component(handle, text)


def identity() -> Component:
    """A component with one input passed through to one output.

    Returns
    -------
    Component
    """
    return _wrap(lib.q_identity(), "identity")


def pair(first: Component, *others: Component) -> Component:
    """Side by side: ``pair(a, b, c)`` is ``a.pair(b).pair(c)``.

    Parameters
    ----------
    first, *others : Component
        Two or more components.

    Returns
    -------
    Component
    """
    return _as_component(first, "pair").pair(*others)


def chain(first: Component, *others: Component) -> Component:
    """In sequence: ``chain(a, b, c)`` is ``a.chain(b).chain(c)``.

    Parameters
    ----------
    first, *others : Component
        Two or more components.

    Returns
    -------
    Component
    """
    return _as_component(first, "chain").chain(*others)


def fanout(left: Component, right: Component) -> Component:
    """Both read the same inputs: ``left.fanout(right)``.

    Parameters
    ----------
    left, right : Component

    Returns
    -------
    Component
    """
    return _as_component(left, "fanout").fanout(right)


def compose(left: Component, right: Component) -> Component:
    """Function composition, right first: ``left.compose(right)``.

    Parameters
    ----------
    left, right : Component

    Returns
    -------
    Component
    """
    return _as_component(left, "compose").compose(right)


def swap(component: Component) -> Component:
    """The first two outputs exchanged: ``component.swap()``.

    Parameters
    ----------
    component : Component

    Returns
    -------
    Component
    """
    return _as_component(component, "swap").swap()


def bind_input(component: Component, index: int) -> Component:
    """Input `index` bound: ``component.bind_input(index)``.

    Parameters
    ----------
    component : Component
    index : int

    Returns
    -------
    Component
    """
    return _as_component(component, "bind_input").bind_input(index)


def compile(
    source: Union[str, Component],
    device: DeviceLike = "cpu",
    *,
    fast: Optional[bool] = None,
    threads: Optional[int] = None,
    schedule: Optional[_options.ScheduleName] = None,
    cache: _options.CacheSetting = None,
) -> Program:
    """Compiles source text or a component into a callable program in one step.

    Parameters
    ----------
    source : str or Component
        Text as :func:`parse` takes it (an expression or a composition), or
        a component.
    device, fast, threads, schedule, cache
        As for :meth:`Component.compile`.

    Returns
    -------
    Program

    Examples
    --------
    >>> matmul = quarn.compile("chain(ij * jk ~ ijk, ijk ~ ik)")
    >>> matmul(np.ones((2, 3), np.float32), np.ones((3, 2), np.float32))
    array([[3., 3.],
           [3., 3.]], dtype=float32)
    """
    arguments = dict(fast=fast, threads=threads, schedule=schedule, cache=cache)
    if isinstance(source, Component):
        return source.compile(device, **arguments)
    if not isinstance(source, str):
        raise TypeError(f"compile needs source text or a Component, got {type(source).__name__}")
    with parse(source) as component:
        return component.compile(device, **arguments)


def _as_component(value: object, name: str) -> Component:
    if not isinstance(value, Component):
        raise TypeError(f"{name} needs a Component, got {type(value).__name__}")
    return value


__all__ = [
    "Component",
    "Device",
    "DeviceWarning",
    "InputState",
    "QuarnError",
    "bind_input",
    "chain",
    "compile",
    "compose",
    "fanout",
    "identity",
    "pair",
    "parse",
    "swap",
]
