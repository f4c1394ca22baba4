"""One fuzz case: the custom call to make, what must come of it, and the
comparison of its results with dense references."""

import re
from dataclasses import dataclass, field
from typing import Callable

import numpy as np

# What a case must produce. OK: success, and the results agree with the
# references. ERROR: a morvane error or an XLA decoding error. ANY: either,
# results unchecked (for inputs whose answer is not defined, NaN values say).
OK, ERROR, ANY = "ok", "error", "any"
_BATCH_ELEMENT = re.compile(r" \(batch element \d+\)$")
_RANK = {OK: 0, ANY: 1, ERROR: 2}


def stricter(a: str, b: str) -> str:
    """The expectation of a case changed in two ways: an error demanded by
    one change stands; otherwise an undefined answer stands."""
    return a if _RANK[a] >= _RANK[b] else b


@dataclass
class Case:
    handler: str
    operands: list            # NumPy arrays in binding order
    results: object           # a ShapeDtypeStruct or a list of them
    attrs: dict
    expect: str
    # Called with the results and the case on success when expect is OK;
    # returns a description of the disagreement, or None. An operand may be
    # a callable that makes it when the case runs (a factor token).
    check: Callable[[object, "Case"], str | None] | None = None
    # Exact message (first line) an ERROR case must give, when it is known;
    # a compiled pattern when it may name either LU engine.
    message: str | re.Pattern | None = None
    # Which operand is which ("ai", "aj", "ax", "b", "c", "token") for the
    # mutations; batched calls carry a leading batch axis on Ax and b.
    slots: dict = field(default_factory=dict)
    batched: bool = False
    # Cache controls called before the call: (name, argument) pairs.
    env: list = field(default_factory=list)
    # Attributes a mutation already changed: a second one would undo it.
    touched: set = field(default_factory=set)
    jit: bool = False
    side_effect: bool = False
    label: list = field(default_factory=list)
    # An extension-layer call: values of any float or complex dtype, int32[4]
    # tokens, trans/method codes checked.
    ext: bool = False
    # Batch items of a batched call whose operands do not show it (tokens
    # made when the case runs).
    items: int | None = None

    def message_matches(self, text: str) -> bool:
        if self.ext and (self.batched or self.items is not None):
            # A batched extension call names the item that failed.
            text = _BATCH_ELEMENT.sub("", text)
        if isinstance(self.message, re.Pattern):
            return self.message.fullmatch(text) is not None
        return self.message is None or text == self.message

    def describe(self) -> str:
        return f"{self.handler} [{', '.join(self.label)}] expect={self.expect}"

    def demand(self, expect: str, note: str):
        """A change that makes the call fail may make it fail earlier, with
        another message than the one the case expected."""
        self.expect = stricter(self.expect, expect)
        if expect == ERROR:
            self.message = None
        self.label.append(note)


def close(got, want, what, rtol=1e-8):
    """None when `got` holds `want` in its first want.size elements (a
    result may be larger than what is written, or shaped differently)."""
    got = np.asarray(got).reshape(-1)
    want = np.asarray(want)
    kind = np.complex128 if np.iscomplexobj(want) or np.iscomplexobj(got) else np.float64
    got, want = got.astype(kind), want.astype(kind).reshape(-1)
    if got.size < want.size:
        return f"{what}: {got.size} elements, expected at least {want.size}"
    got = got[: want.size]
    scale = max(1.0, float(np.max(np.abs(want)))) if want.size else 1.0
    bad = ~np.isclose(got, want, rtol=rtol, atol=rtol * scale, equal_nan=False)
    if bad.any():
        k = int(np.flatnonzero(bad)[0])
        return f"{what}[{k}] = {got[k]!r}, reference {want[k]!r} ({int(bad.sum())} differ)"
    return None


def finite(got, what):
    got = np.asarray(got)
    if not np.all(np.isfinite(got)):
        return f"{what} has non-finite entries on a valid matrix"
    return None


def first_problem(*problems):
    for p in problems:
        if p:
            return p
    return None
