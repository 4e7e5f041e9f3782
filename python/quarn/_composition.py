"""The composition syntax, for a library that cannot parse it itself.

    source     := term
    term       := combinator "(" args ")" | "identity" ("(" ")")? | expression
    combinator := "pair" | "chain" | "fanout" | "compose"   (two or more terms)
                | "swap"                                    (one term)
                | "bind_input"                              (a term, "," an input index)

``chain(a, b, c)`` is ``chain(chain(a, b), c)``, and likewise for the other
two-part combinators. An expression is written as it is; inside a call it
runs to the next ")" or to the next "," outside its split list (the part
between the first two "|" after its "~"). A source that is not a combinator
call is one expression, parsed by the library as it is. The command-line
tool reads the same syntax; errors are the same ParseErrors, with byte
offsets into the whole source. Calls nest at most 200 deep; a flat list of
parts is no nesting and has no limit of its own here.

Used only when the library does not export ``q_parse_composition``.
"""

from __future__ import annotations

from typing import Callable

from ._errors import QuarnError, parse_error_parts
from ._library import lib

# The deepest nesting of combinator calls a source may have (each level is a
# few Python frames).
MAX_DEPTH = 200
_WHITESPACE = b" \t\n\f\r"
_NAME = frozenset(b"abcdefghijklmnopqrstuvwxyz_")
_BINARY = {"pair": lib.q_pair, "chain": lib.q_chain, "fanout": lib.q_fanout, "compose": lib.q_compose}
_CALLS = frozenset([*_BINARY, "swap", "bind_input", "identity"])
_MAX_INDEX = 2**64 - 1


class _Failure(Exception):
    def __init__(self, offset: int, message: str):
        self.offset = offset
        self.message = message


def parse(text: str) -> int:
    """A new component handle for `text`; raises QuarnError as the library's parser would."""
    source = text.encode("utf-8")
    parser = _Parser(source)
    try:
        handle = parser.source()
    except _Failure as failure:
        raise QuarnError(f'ParseError {{ offset: {failure.offset}, message: "{failure.message}" }}', text) from None
    return handle


class _Parser:
    def __init__(self, source: bytes):
        self.text = source
        self.pos = 0
        # Handles built so far that the result does not own yet.
        self.pending: list[int] = []

    def source(self) -> int:
        try:
            handle = self.term(0)
            self.skip_ws()
            if self.pos < len(self.text):
                raise _Failure(self.pos, "unexpected trailing input")
        except BaseException:
            for handle in self.pending:
                lib.q_component_free(handle)
            raise
        return handle

    # -- scanning

    def skip_ws(self) -> None:
        while self.pos < len(self.text) and self.text[self.pos] in _WHITESPACE:
            self.pos += 1

    def next_is(self, char: bytes) -> bool:
        self.skip_ws()
        return self.text[self.pos : self.pos + 1] == char

    def expect(self, char: bytes) -> None:
        if not self.next_is(char):
            raise _Failure(self.pos, f"expected `{char.decode()}`")
        self.pos += 1

    # -- building

    def own(self, handle: int | None, *parts: int) -> int:
        """Records a new handle in place of the parts it was built from."""
        if not handle:
            raise QuarnError(lib.q_error().decode("utf-8", "replace"))
        for part in parts:
            self.pending.remove(part)
            lib.q_component_free(part)
        self.pending.append(handle)
        return handle

    # -- grammar

    def term(self, depth: int) -> int:
        self.skip_ws()
        start = end = self.pos
        while end < len(self.text) and self.text[end] in _NAME:
            end += 1
        name = self.text[start:end].decode()
        self.pos = end
        if name and self.next_is(b"("):
            if name not in _CALLS:
                raise _Failure(start, f"unknown combinator `{name}`")
            if depth >= MAX_DEPTH:
                raise _Failure(start, "composition nested too deeply")
            self.pos += 1
            return self.call(name, depth)
        # A name alone is no expression, so it can only be a combinator
        # missing its arguments.
        if name in _CALLS:
            self.skip_ws()
            if self.pos >= len(self.text) or self.text[self.pos] in b",)":
                if name == "identity":
                    return self.own(lib.q_identity())
                raise _Failure(self.pos, f"expected `(` after `{name}`")
        if depth == 0:
            return self.expression(0, len(self.text))
        return self.expression(start, self.expression_end(start))

    def expression_end(self, start: int) -> int:
        """Where an expression inside a call ends: the first ")", or the
        first "," outside its split list."""
        place = "inputs"
        p = start
        while p < len(self.text):
            c = self.text[p : p + 1]
            if c == b")" or (c == b"," and place != "splits"):
                break
            # A "|" before the "~" can only be part of the operator "||".
            if c == b"~" and place == "inputs":
                place = "output"
            elif c == b"|" and place == "output":
                place = "splits"
            elif c == b"|" and place == "splits":
                place = "order"
            p += 1
        return p

    def expression(self, start: int, end: int) -> int:
        handle = lib.q_parse(self.text[start:end])
        if not handle:
            message = lib.q_error().decode("utf-8", "replace")
            parts = parse_error_parts(message)
            if parts is None:
                raise QuarnError(message)
            raise _Failure(start + parts[0], parts[1])
        self.pos = end
        return self.own(handle)

    def call(self, name: str, depth: int) -> int:
        if name == "identity":
            self.expect(b")")
            return self.own(lib.q_identity())
        if name in _BINARY:
            return self.binary(name, _BINARY[name], depth)
        inner = self.term(depth + 1)
        if name == "swap":
            self.expect(b")")
            return self.own(lib.q_swap(inner), inner)
        self.expect(b",")
        index = self.index()
        self.expect(b")")
        return self.own(lib.q_bind_input(inner, index), inner)

    def index(self) -> int:
        self.skip_ws()
        start = self.pos
        while self.pos < len(self.text) and self.text[self.pos : self.pos + 1].isdigit():
            self.pos += 1
        if self.pos == start:
            raise _Failure(start, "expected integer")
        value = int(self.text[start : self.pos])
        if value > _MAX_INDEX:
            raise _Failure(start, "invalid integer")
        return value

    def binary(self, name: str, combine: Callable[[int, int], int], depth: int) -> int:
        result = self.term(depth + 1)
        parts = 1
        while True:
            self.skip_ws()
            if self.pos >= len(self.text) or self.text[self.pos] not in b",)":
                raise _Failure(self.pos, "expected `,` or `)`")
            if self.text[self.pos] == ord(")"):
                break
            # A flat list of parts is no nesting for this parser, which
            # folds it in a loop; the library bounds the nesting it builds.
            self.pos += 1
            following = self.term(depth + 1)
            result = self.own(combine(result, following), result, following)
            parts += 1
        if parts < 2:
            raise _Failure(self.pos, f"`{name}` needs at least two components")
        self.pos += 1
        return result

