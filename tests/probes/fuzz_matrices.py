"""Random sparse matrices as COO triplets, in the layouts a caller may use,
and the dense matrix each engine reads from them. Complex ones are
Hermitian for Cholesky (given by their upper triangle) and general for LU."""

from dataclasses import dataclass

import numpy as np

INT32_MAX = 2**31 - 1
INT32_MIN = -(2**31)


def dense_solve(a, b):
    """np.linalg.solve, except that a b holding nothing (n = 0 or no
    columns, however many of the other) gives its zeros at once: LAPACK
    would loop over 2^40 empty columns."""
    b = np.asarray(b)
    if b.size == 0:
        return np.zeros(b.shape, np.result_type(a, b))
    return np.linalg.solve(a, b)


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


def _wide(vals):
    return np.complex128 if np.iscomplexobj(vals) else np.float64


def read_upper(rows, cols, vals, n):
    """Cholesky reading: entries with row <= col summed, then mirrored
    (conjugated for complex values, whose diagonal counts by its real part
    only)."""
    upper = rows <= cols
    M = np.zeros((n, n), _wide(vals))
    np.add.at(M, (rows[upper], cols[upper]), vals[upper])
    np.fill_diagonal(M, M.diagonal().real)
    return M + np.triu(M, 1).conj().T


def read_all(rows, cols, vals, n):
    """LU reading: every entry, duplicates summed."""
    M = np.zeros((n, n), _wide(vals))
    np.add.at(M, (rows, cols), vals)
    return M


def phases(rng, shape):
    return np.exp(2j * np.pi * rng.random(shape))


def sparse_offdiagonal(rng, n, symmetric, complex_=False):
    density = rng.choice([0.0, 0.1, 0.3, 0.7])
    mask = rng.random((n, n)) < density
    M = np.where(mask, rng.uniform(-1, 1, (n, n)), 0.0)
    if complex_:
        M = M * phases(rng, (n, n))
    np.fill_diagonal(M, 0.0)
    if symmetric:
        M = np.triu(M, 1)
        M = M + M.conj().T
    return M


def spd_dense(rng, n, complex_=False):
    """Strictly diagonally dominant with a positive diagonal (Hermitian when
    complex), with room for the off-diagonal values to grow 20% and stay so."""
    M = sparse_offdiagonal(rng, n, symmetric=True, complex_=complex_)
    np.fill_diagonal(M, 1.5 * np.abs(M).sum(axis=1) + rng.uniform(1, 2, n))
    return M


def general_dense(rng, n, complex_=False):
    """Dominant diagonal of random signs (phases when complex), rows then
    permuted so that KLU has to pivot."""
    M = sparse_offdiagonal(rng, n, symmetric=False, complex_=complex_)
    signs = phases(rng, n) if complex_ else np.where(rng.random(n) < 0.5, -1.0, 1.0)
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
    if upper_only and np.iscomplexobj(M) and n and rng.random() < 0.3:
        V = V + 1j * np.where(I == J, rng.uniform(-5, 5, V.size), 0.0)
        notes.append("diag-imag-junk")
    order = rng.permutation(V.size) if rng.random() < 0.5 else np.arange(V.size)
    return (I[order].astype(np.int32), J[order].astype(np.int32),
            V[order].astype(_wide(M)), "+".join(notes) or "plain")


def pick_n(rng):
    return int(rng.choice([0, 1, 1, 2, 3, 4, 5, 7, 12, 20, 33]))


def valid_matrix(rng, engine, n=None, complex_=False):
    n = pick_n(rng) if n is None else n
    chol = engine == "chol"
    M = spd_dense(rng, n, complex_) if chol else general_dense(rng, n, complex_)
    I, J, V, note = triplets(rng, M, upper_only=chol, lower_junk=chol and rng.random() < 0.3)
    reader = read_upper if chol else read_all
    return Matrix(I, J, V, n, reader(I, J, V, n), True, note)


def bad_matrix(rng, engine, complex_=False):
    """A matrix the engine must refuse: an indefinite or singular one, one
    with a non-finite value that counts, or one with too few entries."""
    chol = engine == "chol"
    m = valid_matrix(rng, engine, n=int(rng.choice([1, 2, 3, 5, 8])), complex_=complex_)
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
        extra = -(m.dense[j, j].real + 1 + 2 * row)
        rows, cols, vals = np.r_[rows, j], np.r_[cols, j], np.r_[vals, extra]
    else:  # an all-zero column
        vals[cols == j] = 0.0
    reader = read_upper if chol else read_all
    dense = reader(rows, cols, vals, m.n)
    return Matrix(rows.astype(np.int32), cols.astype(np.int32), vals, m.n, dense, False, f"bad-{how}")


# Dimensions around the limits of int32 indices and of allocation sizes.
HUGE_N = [2**30, INT32_MAX - 1, INT32_MAX, INT32_MAX + 1, 2**32, 2**40, 2**63 - 1,
          -1, INT32_MIN, -(2**63)]


def huge_matrix(rng, complex_=False):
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
    vals = rng.uniform(1, 2, k) * (phases(rng, k) if complex_ else 1.0)
    return Matrix(rows, cols, vals, n, None, False, f"huge-n={n}")


def value_variants(rng, m, count):
    """`count` value sets on m's pattern: the off-diagonal values scaled by up
    to 20%, which keeps a valid matrix valid."""
    off = m.rows != m.cols
    scale = np.where(off, 1 + 0.2 * rng.uniform(-1, 1, (count, m.nnz)), 1.0)
    return m.vals * scale
