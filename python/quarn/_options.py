"""The compile options and the package's defaults for them.

A compile may ask the library for the fast code tier, several threads, an
automatic schedule and a compile cache (QOptions in include/quarn.h). The
package's defaults are the fast tier, the automatic schedule and the cache
in its usual directory -- each one only when the loaded library offers it.
Whether it does is found out once per process by asking the library for the
code of a one-line program with that option alone: the library refuses an
option it does not offer by name, before any work, and ``q_code_with``
builds nothing, so the question costs microseconds. An option the caller
asks for explicitly is passed on as is, so that a library that cannot honour
it says so.
"""

from __future__ import annotations

import ctypes
import os
import threading
from pathlib import Path
from typing import Literal, Optional, Union

from ._library import Options, lib

LEVEL_EXACT, LEVEL_FAST = 0, 1
SCHEDULE_AS_WRITTEN, SCHEDULE_AUTO = 0, 1
SCHEDULES = {"as_written": SCHEDULE_AS_WRITTEN, "auto": SCHEDULE_AUTO}
MAX_THREADS = 1024
CACHE_VARIABLE = "QUARN_CACHE_DIR"

ScheduleName = Literal["as_written", "auto"]
CacheSetting = Union[bool, str, "os.PathLike[str]", None]

_offered: dict[tuple, bool] = {}
_offered_lock = threading.Lock()


def default_cache_dir() -> Optional[str]:
    """The compile cache the package uses unless told otherwise, or None for none.

    ``$QUARN_CACHE_DIR`` when it is set (set but empty turns the cache off),
    else ``$XDG_CACHE_HOME/quarn``, else ``~/.cache/quarn``; the same
    directory the command-line tool uses.
    """
    named = os.environ.get(CACHE_VARIABLE)
    if named is not None:
        return named or None
    xdg = os.environ.get("XDG_CACHE_HOME")
    if xdg and os.path.isabs(xdg):
        return str(Path(xdg) / "quarn")
    try:
        return str(Path.home() / ".cache" / "quarn")
    except RuntimeError:  # no home directory to be found
        return None


def offered(level: int = LEVEL_EXACT, schedule: int = SCHEDULE_AS_WRITTEN, cache_dir: Optional[str] = None) -> bool:
    """Whether the library accepts these options (asked once per process)."""
    key = (level, schedule, cache_dir)
    answer = _offered.get(key)
    if answer is None:
        with _offered_lock:
            answer = _offered.get(key)
            if answer is None:
                answer = _offered[key] = _ask(level, schedule, cache_dir)
    return answer


def _ask(level: int, schedule: int, cache_dir: Optional[str]) -> bool:
    options = make(level, 0, schedule, cache_dir)
    component = lib.q_parse(b"i ~ i")
    try:
        text = lib.q_code_with(component, 0, ctypes.byref(options))
    finally:
        lib.q_component_free(component)
    lib.q_string_free(text)
    return bool(text)


def make(level: int, threads: int, schedule: int, cache_dir: Optional[str]) -> Options:
    options = Options()
    options.size = ctypes.sizeof(Options)
    options.level = level
    options.threads = threads
    options.schedule = schedule
    # Kept alive by the structure (ctypes holds the bytes object).
    options.cache_dir = os.fsencode(cache_dir) if cache_dir is not None else None
    return options


def resolve(
    fast: Optional[bool],
    threads: Optional[int],
    schedule: Optional[ScheduleName],
    cache: CacheSetting,
) -> Options:
    """The QOptions for a compile's keyword arguments; None means the package's default."""
    if threads is None:
        threads = 0
    elif not isinstance(threads, int) or isinstance(threads, bool) or not 0 <= threads <= MAX_THREADS:
        raise ValueError(f"threads must be an int from 0 to {MAX_THREADS}, got {threads!r}")

    if fast is None:
        # Several threads need the fast tier: asking for them asks for it.
        level = LEVEL_FAST if threads > 1 or offered(level=LEVEL_FAST) else LEVEL_EXACT
    elif isinstance(fast, bool):
        level = LEVEL_FAST if fast else LEVEL_EXACT
    else:
        raise TypeError(f"fast must be True, False or None, got {fast!r}")

    if schedule is None:
        chosen = SCHEDULE_AUTO if offered(schedule=SCHEDULE_AUTO) else SCHEDULE_AS_WRITTEN
    elif schedule in SCHEDULES:
        chosen = SCHEDULES[schedule]
    else:
        raise ValueError(f"unknown schedule {schedule!r}: expected 'as_written' or 'auto'")

    return make(level, threads, chosen, _cache_dir(cache))


def _cache_dir(cache: CacheSetting) -> Optional[str]:
    if cache is None:
        directory = default_cache_dir()
        return directory if directory is not None and offered(cache_dir=directory) else None
    if cache is False:
        # An empty directory tells the library "no cache", whatever
        # QUARN_CACHE_DIR says.
        return ""
    if cache is True:
        directory = default_cache_dir()
        if directory is None:
            raise ValueError(f"cache=True but {CACHE_VARIABLE} is set and empty, which turns the cache off")
        return directory
    if isinstance(cache, (str, os.PathLike)):
        directory = os.fspath(cache)
        if not directory:
            raise ValueError("cache directory is an empty path")
        if "\0" in str(directory):
            raise ValueError("cache directory contains a NUL character")
        return str(directory)
    raise TypeError(f"cache must be a bool, a path or None, got {type(cache).__name__}")
