"""Library handles shared by the calls that use them.

The library forbids releasing a handle while another thread uses it. A
Component or Program therefore counts the calls in flight on its handle:
``close()`` marks it closed at once (new calls raise ValueError) and the
handle is released when the last call in flight returns, or at once when
there is none. Garbage collection cannot release a handle in use either: a
call in flight holds a reference to its object.
"""

from __future__ import annotations

import weakref
from typing import Any, Callable


class Owned:
    """One library handle, the calls using it, and its release.

    The count of calls is a list that each call appends to and pops from:
    both are atomic in CPython, and cheaper than a lock on the per-call
    path. The order makes it safe without a lock: a call appends before it
    looks at ``closed``, and ``close()`` sets ``closed`` before it looks at
    the count, so either the call sees the object closed and backs out, or
    ``close()`` sees the call and leaves the release to it. Whoever sees
    "closed and no calls" releases through the finalizer, which runs its
    function at most once however many threads ask.
    """

    __slots__ = ("handle", "calls", "closed", "_finalizer")

    def __init__(self, owner: Any, handle: int, release: Callable[[int], None]):
        self.handle = handle
        self.calls: list[None] = []
        self.closed = False
        self._finalizer = weakref.finalize(owner, release, handle)

    def enter(self, what: str) -> int:
        """Counts a call in; returns the handle, or raises ValueError when closed."""
        self.calls.append(None)
        if self.closed:
            self.leave()
            raise ValueError(f"{what} is closed")
        return self.handle

    def leave(self) -> None:
        """Counts a call out; the last one out after close() releases the handle."""
        self.calls.pop()
        if self.closed and not self.calls:
            self._finalizer()

    def close(self) -> None:
        """No new calls; the handle is released now or when the last call returns."""
        self.closed = True
        if not self.calls:
            self._finalizer()

    def using(self, what: str) -> _Use:
        """``with owned.using("program") as handle:`` brackets one call."""
        return _Use(self, what)


class _Use:
    __slots__ = ("_owned", "_what")

    def __init__(self, owned: Owned, what: str):
        self._owned = owned
        self._what = what

    def __enter__(self) -> int:
        return self._owned.enter(self._what)

    def __exit__(self, *exc_info: object) -> None:
        self._owned.leave()
