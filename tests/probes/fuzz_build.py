"""Pieces the case builders share: picking a matrix and what a call on it
must produce, right-hand sides, and factor tokens (of either layer) made
when the case runs."""

import re
from dataclasses import dataclass

import numpy as np

from fuzz_case import ANY, ERROR, OK
from fuzz_engines import Engine
from fuzz_matrices import Matrix, bad_matrix, huge_matrix, valid_matrix
from probe_jax import Zeros, i32, i64, run_call


@dataclass
class Gen:
    """Random source and target of one case."""
    rng: np.random.Generator
    engine: Engine
    handler: str


def pick_matrix(g: Gen, huge_ok=False, n=None, complex_=False) -> Matrix:
    """Mostly valid matrices, some the engine must refuse and, where the
    call allows, some of huge dimension. A call whose n comes from b's
    shape asks for huge_ok="rhs": b cannot have a negative length."""
    r = g.rng.random()
    if n is not None or r < 0.75:
        return valid_matrix(g.rng, g.engine.name, n, complex_, ext=g.engine.ext)
    if r < 0.9 or not huge_ok:
        return bad_matrix(g.rng, g.engine.name, complex_, ext=g.engine.ext)
    m = huge_matrix(g.rng, complex_)
    while huge_ok == "rhs" and not 0 <= m.n <= 2**40:
        m = huge_matrix(g.rng, complex_)
    return m


def matrix_expectation(g: Gen, m: Matrix) -> str:
    """A valid matrix must be solved; any other must be refused, except that
    the raw LU calls may or may not notice a non-finite value."""
    if m.valid:
        return OK
    if g.engine.name == "lu" and m.note == "bad-nonfinite":
        return ANY
    return ERROR


def ext_expectation(g: Gen, m: Matrix, attrs: dict, singular_answers=False):
    """(expect, exact message or None) of an extension call on m: values
    that are not finite are named as the cause by either engine, and an LU
    matrix with a zero column is singular for the engine that factors it.
    An unsymmetric Cholesky matrix is an argument error, named by its
    entry. With on_failure=1 ("nan"), or for an LU log-determinant call on
    a singular matrix (`singular_answers`), a matrix the engine cannot
    factor is answered: the call succeeds and its check compares each item
    with what the dense reference says (fuzz_failures.py); at a huge
    dimension the answer is not compared."""
    if m.valid:
        return OK, None
    if m.message is not None:
        return ERROR, re.compile(m.message)
    if singular_answers and m.dense is None:
        # Too few entries for its huge dimension: singular, an answer, unless
        # its indices or dimension are refused first.
        return ANY, None
    answered = int(attrs.get("on_failure", 0)) == 1 or (
        singular_answers and m.note in ("bad-defect", "bad-few"))
    if answered:
        return (ANY if m.dense is None else OK), None
    if m.note == "bad-nonfinite":
        return ERROR, g.engine.engine_message(attrs, "matrix values are not finite")
    if m.note == "bad-defect" and g.engine.name == "lu":
        return ERROR, g.engine.engine_message(attrs, "matrix is singular", "INTERNAL")
    return ERROR, None


def rhs_shape(g: Gen, n: int, batch=None) -> tuple:
    """(n) or (n, k); (n, 0) only, holding nothing, when n is huge, and at
    n = 0 sometimes a huge k (nothing either)."""
    lead = () if batch is None else (batch,)
    if n < 0:
        return lead + (0, 0)
    if n > 4096:
        return lead + (n, 0)
    if n == 0 and g.rng.random() < 0.15:
        return lead + (0, int(g.rng.choice([2**30, 2**40])))
    if g.rng.random() < 0.5:
        return lead + (n,)
    return lead + (n, int(g.rng.choice([0, 1, 2, 3])))


def rhs(g: Gen, n: int, batch=None):
    shape = rhs_shape(g, n, batch)
    if max(shape, default=0) > Zeros.LIMIT:
        return Zeros(shape)
    return g.rng.standard_normal(shape)


def spoiled_values(g: Gen, m: Matrix, vals: np.ndarray) -> np.ndarray | None:
    """Values on m's pattern that the engine must refuse: NaN in a counted
    entry (Cholesky), an all-zero column (LU). None when m has no entry."""
    if m.nnz == 0:
        return None
    vals = vals.copy()
    if g.engine.name == "chol":
        counted = np.flatnonzero(m.rows <= m.cols)
        vals[g.rng.choice(counted)] = np.nan
    else:
        vals[m.cols == m.cols[g.rng.integers(0, m.nnz)]] = 0.0
    return vals


def as_words(token) -> np.ndarray:
    """int64 words of a token: an extension token's int32 halves joined."""
    token = np.ascontiguousarray(token)
    return token.view(np.int64) if token.dtype == np.int32 else token


def as_halves(words) -> np.ndarray:
    """int32[4] form of int64[2] words (low half first)."""
    return np.ascontiguousarray(words, np.int64).view(np.int32)


class HeldFactor:
    """An operand made when the case runs: the token of a factor of m with
    values `vals`, taken through the factor handler of `maker` (the calling
    engine's own unless a case crosses layers; `attrs` adds its method),
    then possibly made stale. The token is given in the calling layer's
    form: int64[2] words, or int32[4] halves for the extension calls. Values
    of shape (batch, nnz) give the extension's (batch, 4) tokens."""

    def __init__(self, engine: Engine, m: Matrix, vals: np.ndarray, maker: Engine = None,
                 attrs=None):
        self.engine, self.m, self.vals = engine, m, vals
        self.maker = maker or engine
        self.attrs = attrs or {}
        self.after = None       # "clear" or "trim": how the token goes stale
        self.forged = None      # replaces the token's words
        self.transform = None   # reshapes or retypes the final array

    def _words(self) -> np.ndarray:
        operands = [self.m.rows, self.m.cols, self.vals]
        attrs = {"n": np.int64(self.m.n), **self.attrs}
        if self.maker.ext:
            attrs.setdefault("on_failure", np.int64(0))
            token = run_call(self.maker.factor_handler, i32(self.vals.shape[:-1] + (4,)),
                             operands, attrs)
            return as_words(token)
        return run_call(self.maker.factor_handler, i64((2,)), operands, attrs)

    def __call__(self) -> np.ndarray:
        words = self._words()
        if self.after == "clear":
            import morvane_cpp
            morvane_cpp.clear_cache()
        elif self.after == "trim":
            import morvane_cpp
            morvane_cpp.set_num_cache_size(int(words.reshape(-1)[1]))
        if self.forged is not None:
            words = np.array(self.forged(int(words.reshape(-1)[0])), np.int64)
        token = as_halves(words) if self.engine.ext else words
        return token if self.transform is None else self.transform(token)


def stack_tokens(parts, shared: bool, after=None):
    """A batched token operand made when the case runs: one pair shared by
    every item, or one pair per item. `after` ("clear" or "trim" with the
    part to trim) runs once every token is made: a factorization made after
    a trim may reuse the trimmed slot, and one made after a clear may get
    the cleared pattern's address, so that the old token names it again."""
    def make():
        tokens = [p() for p in parts]
        if after == "clear":
            import morvane_cpp
            morvane_cpp.clear_cache()
        elif after is not None:
            import morvane_cpp
            morvane_cpp.set_num_cache_size(int(as_words(tokens[after[1]])[1]))
        return tokens[0] if shared else np.stack(tokens)
    return make
