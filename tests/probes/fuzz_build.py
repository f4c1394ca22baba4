"""Pieces the case builders share: picking a matrix and what a call on it
must produce, right-hand sides, and factor tokens made when the case runs."""

from dataclasses import dataclass

import numpy as np

from fuzz_case import ANY, ERROR, OK
from fuzz_engines import Engine
from fuzz_matrices import Matrix, bad_matrix, huge_matrix, valid_matrix
from probe_jax import Zeros, i64, run_call


@dataclass
class Gen:
    """Random source and target of one case."""
    rng: np.random.Generator
    engine: Engine
    handler: str


def pick_matrix(g: Gen, huge_ok=False, n=None) -> Matrix:
    """Mostly valid matrices, some the engine must refuse and, where the
    call allows, some of huge dimension. A call whose n comes from b's
    shape asks for huge_ok="nonnegative": b cannot have a negative length."""
    r = g.rng.random()
    if n is not None or r < 0.75:
        return valid_matrix(g.rng, g.engine.name, n)
    if r < 0.9 or not huge_ok:
        return bad_matrix(g.rng, g.engine.name)
    m = huge_matrix(g.rng)
    while huge_ok == "rhs" and not 0 <= m.n <= 2**40:
        m = huge_matrix(g.rng)
    return m


def matrix_expectation(g: Gen, m: Matrix) -> str:
    """A valid matrix must be solved; any other must be refused, except that
    the raw LU calls may or may not notice a non-finite value."""
    if m.valid:
        return OK
    if g.engine.name == "lu" and m.note == "bad-nonfinite":
        return ANY
    return ERROR


def rhs_shape(g: Gen, n: int, batch=None) -> tuple:
    """(n) or (n, k); (n, 0) only, holding nothing, when n is huge."""
    lead = () if batch is None else (batch,)
    if n < 0:
        return lead + (0, 0)
    if n > 4096:
        return lead + (n, 0)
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


class HeldFactor:
    """An operand made when the case runs: the token of a factor of m with
    values `vals`, taken through the engine's factor handler, then possibly
    made stale."""

    def __init__(self, engine: Engine, m: Matrix, vals: np.ndarray):
        self.engine, self.m, self.vals = engine, m, vals
        self.after = None       # "clear" or "trim": how the token goes stale
        self.forged = None      # replaces the token's words
        self.transform = None   # reshapes or retypes the final array

    def __call__(self) -> np.ndarray:
        token = run_call(self.engine.factor_handler, i64((2,)),
                         [self.m.rows, self.m.cols, self.vals], {"n": np.int64(self.m.n)})
        if self.after == "clear":
            import morvane_cpp
            morvane_cpp.clear_cache()
        elif self.after == "trim":
            import morvane_cpp
            morvane_cpp.set_num_cache_size(int(token[1]))
        if self.forged is not None:
            token = np.array(self.forged(int(token[0])), np.int64)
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
            morvane_cpp.set_num_cache_size(int(tokens[after[1]][1]))
        return tokens[0] if shared else np.stack(tokens)
    return make
