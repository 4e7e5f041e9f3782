"""QuarnError: a failure reported by libquarn through q_error()."""

from __future__ import annotations

import os
import re
import sys
import warnings

from ._library import lib

_PARSE_ERROR = re.compile(r"ParseError \{ offset: (\d+), message: ")


class QuarnError(Exception):
    """A library call failed.

    Attributes
    ----------
    message : str
        The library's message exactly as ``q_error()`` returned it.
    offset : int or None
        For a parse error, the byte offset into the source text; else None.
    source : str or None
        For a parse error, the source text; else None. ``str()`` then shows
        the source with a caret under the offending character.
    """

    def __init__(self, message: str, source: str | None = None):
        super().__init__(message)
        self.message = message
        match = _PARSE_ERROR.match(message)
        self.offset: int | None = int(match.group(1)) if match else None
        self.source: str | None = source if match else None

    def __str__(self) -> str:
        if self.offset is None or self.source is None:
            return self.message
        # The offset counts bytes of the UTF-8 text; the caret goes under the
        # character that starts there, on the line that holds it. Whitespace
        # shows as spaces so that the caret lines up.
        before = self.source.encode("utf-8")[: self.offset].decode("utf-8", "ignore")
        start = before.rfind("\n") + 1
        end = self.source.find("\n", len(before))
        line = self.source[start : end if end >= 0 else len(self.source)]
        line = re.sub(r"[\t\f\r]", " ", line)
        return f"{self.message}\n  {line}\n  {' ' * (len(before) - start)}^"


def last_error(source: str | None = None) -> QuarnError:
    """The error for the failure that just happened on this thread."""
    raw = lib.q_error()
    message = raw.decode("utf-8", "replace") if raw is not None else "unknown error"
    return QuarnError(message, source)


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep


def warn(message: str, category: type[Warning]) -> None:
    """Issues a warning attributed to the first caller outside this package."""
    level = 1
    frame = sys._getframe(0)
    while frame is not None and frame.f_code.co_filename.startswith(_PACKAGE_DIR):
        frame = frame.f_back
        level += 1
    warnings.warn(message, category, stacklevel=level)
