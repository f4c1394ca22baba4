"""Random sparse matrices as COO triplets, in the layouts a caller may use,
and the dense matrix each engine reads from them."""

from dataclasses import dataclass

import numpy as np

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


@dataclass
class Matrix:
    """COO triplets with dimension n. `dense` is what the engine reads (None
    when n is too large to hold densely); `valid` says whether the engine
    must factor it (SPD for Cholesky, well-conditioned for LU)."""
    rows: np.ndarray
    cols: np.ndarray
    vals: np.ndarray
    n: int
    dense: np.ndarray | None
    valid: bool
    note: str

    @property
    def nnz(self) -> int:
        return int(self.rows.size)


def read_upper(rows, cols, vals, n):
    """Cholesky reading: entries with row <= col summed, then mirrored."""
    upper = rows <= cols
    M = np.zeros((n, n))
    np.add.at(M, (rows[upper], cols[upper]), vals[upper])
    return M + np.triu(M, 1).T


def read_all(rows, cols, vals, n):
    """LU reading: every entry, duplicates summed."""
    M = np.zeros((n, n))
    np.add.at(M, (rows, cols), vals)
    return M


def sparse_offdiagonal(rng, n, symmetric):
    density = rng.choice([0.0, 0.1, 0.3, 0.7])
    mask = rng.random((n, n)) < density
    M = np.where(mask, rng.uniform(-1, 1, (n, n)), 0.0)
    np.fill_diagonal(M, 0.0)
    if symmetric:
        M = np.triu(M, 1)
        M = M + M.T
    return M


def spd_dense(rng, n):
    """Strictly diagonally dominant with a positive diagonal, with room for
    the off-diagonal values to grow 20% and stay so."""
    M = sparse_offdiagonal(rng, n, symmetric=True)
    np.fill_diagonal(M, 1.5 * np.abs(M).sum(axis=1) + rng.uniform(1, 2, n))
    return M


def general_dense(rng, n):
    """Dominant diagonal of random signs, rows then permuted so that KLU has
    to pivot."""
    M = sparse_offdiagonal(rng, n, symmetric=False)
    signs = np.where(rng.random(n) < 0.5, -1.0, 1.0)
    np.fill_diagonal(M, signs * (1.5 * np.abs(M).sum(axis=1) + rng.uniform(1, 2, n)))
    return M[rng.permutation(n)] if rng.random() < 0.5 else M


def triplets(rng, M, upper_only, lower_junk):
    """The nonzeros of M (for Cholesky its upper triangle, optionally with
    lower-triangle entries carrying junk that must be ignored), with some
    explicit zeros, duplicates and a shuffled order."""
    n = M.shape[0]
    keep = np.triu(M != 0) if upper_only else (M != 0)
    I, J = np.nonzero(keep)
    V = M[I, J]
    notes = []
    if n and rng.random() < 0.3:  # explicit zeros at empty positions
        zi, zj = rng.integers(0, n, 3), rng.integers(0, n, 3)
        if upper_only:
            zi, zj = np.minimum(zi, zj), np.maximum(zi, zj)
        free = M[zi, zj] == 0
        I, J, V = np.r_[I, zi[free]], np.r_[J, zj[free]], np.r_[V, np.zeros(free.sum())]
        notes.append("zeros")
    if V.size and rng.random() < 0.3:  # split entries into duplicates
        k = rng.choice(V.size, min(V.size, 3), replace=False)
        part = rng.uniform(0.2, 0.8, k.size)
        I, J = np.r_[I, I[k]], np.r_[J, J[k]]
        V = np.r_[V, V[k] * (1 - part)]
        V[k] *= part
        notes.append("dups")
    if upper_only and lower_junk and n > 1:
        li = rng.integers(1, n, 4)
        lj = rng.integers(0, li)
        junk = rng.choice([1e6, -1e6, np.nan, np.inf, 0.0], 4)
        I, J, V = np.r_[I, li], np.r_[J, lj], np.r_[V, junk]
        notes.append("lower-junk")
    order = rng.permutation(V.size) if rng.random() < 0.5 else np.arange(V.size)
    return (I[order].astype(np.int32), J[order].astype(np.int32),
            V[order].astype(np.float64), "+".join(notes) or "plain")


def pick_n(rng):
    return int(rng.choice([0, 1, 1, 2, 3, 4, 5, 7, 12, 20, 33]))


def valid_matrix(rng, engine, n=None):
    n = pick_n(rng) if n is None else n
    chol = engine == "chol"
    M = spd_dense(rng, n) if chol else general_dense(rng, n)
    I, J, V, note = triplets(rng, M, upper_only=chol, lower_junk=chol and rng.random() < 0.3)
    reader = read_upper if chol else read_all
    return Matrix(I, J, V, n, reader(I, J, V, n), True, note)


def bad_matrix(rng, engine):
    """A matrix the engine must refuse: an indefinite or singular one, one
    with a non-finite value that counts, or one with too few entries."""
    chol = engine == "chol"
    m = valid_matrix(rng, engine, n=int(rng.choice([1, 2, 3, 5, 8])))
    how = str(rng.choice(["defect", "nonfinite", "few"]))
    rows, cols, vals = m.rows, m.cols, m.vals.copy()
    j = int(rng.integers(0, m.n))
    if how == "few":  # fewer entries than the dimension: structurally singular
        keep = rng.permutation(m.nnz)[: int(rng.integers(0, m.n))]
        rows, cols, vals = rows[keep], cols[keep], vals[keep]
    elif how == "nonfinite":
        counted = np.flatnonzero(rows <= cols) if chol else np.arange(vals.size)
        vals[rng.choice(counted)] = rng.choice([np.nan, np.inf, -np.inf])
    elif chol:  # a negative diagonal entry larger than its row
        row = np.abs(m.dense[j]).sum() - abs(m.dense[j, j])
        extra = -(m.dense[j, j] + 1 + 2 * row)
        rows, cols, vals = np.r_[rows, j], np.r_[cols, j], np.r_[vals, extra]
    else:  # an all-zero column
        vals[cols == j] = 0.0
    reader = read_upper if chol else read_all
    dense = reader(rows, cols, vals, m.n)
    return Matrix(rows.astype(np.int32), cols.astype(np.int32), vals, m.n, dense, False, f"bad-{how}")


# Dimensions around the limits of int32 indices and of allocation sizes.
HUGE_N = [2**30, INT32_MAX - 1, INT32_MAX, INT32_MAX + 1, 2**32, 2**40, 2**63 - 1,
          -1, INT32_MIN, -(2**63)]


def huge_matrix(rng):
    """A matrix of huge (or negative) dimension with at most three entries,
    indices close to the dimension or to the int32 limits. It has fewer
    entries than its dimension, so no engine may accept it, and refusing it
    must cost next to nothing."""
    n = int(rng.choice(HUGE_N))
    k = int(rng.integers(0, 4))
    top = min(max(n, 1), INT32_MAX + 1)
    choices = [0, top - 1, top - 2, INT32_MAX, INT32_MIN, -1]
    rows = np.array(rng.choice(choices, k), np.int64)
    cols = np.array(rng.choice(choices, k), np.int64)
    rows = np.clip(rows, INT32_MIN, INT32_MAX).astype(np.int32)
    cols = np.clip(cols, INT32_MIN, INT32_MAX).astype(np.int32)
    return Matrix(rows, cols, rng.uniform(1, 2, k), n, None, False, f"huge-n={n}")


def value_variants(rng, m, count):
    """`count` value sets on m's pattern: the off-diagonal values scaled by up
    to 20%, which keeps a valid matrix valid."""
    off = m.rows != m.cols
    scale = np.where(off, 1 + 0.2 * rng.uniform(-1, 1, (count, m.nnz)), 1.0)
    return m.vals * scale
