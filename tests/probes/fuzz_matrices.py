"""Random sparse matrices as COO triplets, in the layouts a caller may use,
and the dense matrix each engine reads from them. Complex ones are
Hermitian for Cholesky (given by their upper triangle) and general for LU."""

import re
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
    # The pattern of the exact message of an argument error the matrix
    # must give (an unsymmetric one), or None.
    message: str | None = None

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


def triplets(rng, M, upper_only, lower_junk, mirrors=False, conjugate=True):
    """The nonzeros of M (for Cholesky its upper triangle, optionally with
    lower-triangle entries carrying junk that the float64 calls must ignore,
    or with `mirrors`, which the extension calls check against the upper
    triangle: the mirrors of some or all entries above the diagonal,
    conjugated for a Hermitian matrix, the values themselves for a complex
    symmetric one), with some explicit zeros, duplicates and a shuffled
    order."""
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
    if upper_only and mirrors and n > 1:
        above = np.flatnonzero(I < J)
        if above.size:
            # Every entry (duplicates too) of the positions chosen.
            key = I.astype(np.int64) * n + J
            chosen = np.unique(key[above])
            if rng.random() < 0.5:
                chosen = rng.choice(chosen, max(1, chosen.size // 2), replace=False)
            k = above[np.isin(key[above], chosen)]
            mirror = np.conj(V[k]) if conjugate else V[k]
            I, J, V = np.r_[I, J[k]], np.r_[J, I[k]], np.r_[V, mirror]
            notes.append("mirrors" if k.size == above.size else "some-mirrors")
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


def valid_matrix(rng, engine, n=None, complex_=False, ext=False):
    """A matrix the engine must factor. Cholesky's entries below the
    diagonal are junk for the float64 calls (which ignore them) and mirrors
    for the extension calls (which check them)."""
    n = pick_n(rng) if n is None else n
    chol = engine == "chol"
    M = spd_dense(rng, n, complex_) if chol else general_dense(rng, n, complex_)
    lower = chol and rng.random() < 0.3
    I, J, V, note = triplets(rng, M, upper_only=chol, lower_junk=lower and not ext,
                             mirrors=lower and ext)
    reader = read_upper if chol else read_all
    return Matrix(I, J, V, n, reader(I, J, V, n), True, note)


def bad_matrix(rng, engine, complex_=False, ext=False):
    """A matrix the engine must refuse: an indefinite or singular one, one
    with a non-finite value that counts, or one with too few entries; for
    the Cholesky extension calls also an unsymmetric one (note
    "bad-asym-..."), which is an argument error."""
    chol = engine == "chol"
    m = valid_matrix(rng, engine, n=int(rng.choice([1, 2, 3, 5, 8])), complex_=complex_, ext=ext)
    kinds = ["defect", "nonfinite", "few"] + (["asym"] * 2 if chol and ext and m.n > 1 else [])
    how = str(rng.choice(kinds))
    rows, cols, vals = m.rows, m.cols, m.vals.copy()
    j = int(rng.integers(0, m.n))
    message = None
    if how == "asym":
        rows, cols, vals, how, message = unsymmetric(rng, m)
    elif how == "few":  # fewer entries than the dimension: structurally singular
        keep = rng.permutation(m.nnz)[: int(rng.integers(0, m.n))]
        if chol and ext:  # a mirror kept without its entry would be an unsymmetric matrix
            keep = keep[rows[keep] <= cols[keep]]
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
    return Matrix(rows.astype(np.int32), cols.astype(np.int32), vals, m.n, dense, False, f"bad-{how}",
                  message)


def _position_sum(rows, cols, vals, i, j):
    return vals[(rows == i) & (cols == j)].sum()


def unsymmetric(rng, m: Matrix, head="INVALID_ARGUMENT: morvane: ", conjugate=True):
    """m made unsymmetric: (rows, cols, vals, note, exact message pattern).
    A mirror that disagrees with its entry above the diagonal (by half the
    entry's size plus one, far beyond the tolerance), an entry below the
    diagonal with no mirror, or the lower triangle given instead of the
    upper. Only the pair changed disagrees, so the refusal names it.
    `conjugate`: mirrors of a Hermitian matrix (Cholesky) rather than of a
    complex symmetric one (LDL^T); `head` starts the engine's refusal."""
    rows, cols, vals = m.rows, m.cols, m.vals
    head = re.escape(head)
    mirror = np.conj if conjugate else (lambda v: v)
    upper = rows <= cols
    above = (rows < cols) & (vals != 0)
    if above.any() and rng.random() < 0.3:  # the transpose of the upper triangle
        r, c, v = cols[upper], rows[upper], mirror(vals[upper])
        return r, c, v, "asym-lower-only", head + "every off-diagonal entry lies below the diagonal.*"
    i = int(rng.integers(1, m.n))
    j = int(rng.integers(0, i))
    stored = set(zip(rows.tolist(), cols.tolist()))
    if (j, i) in stored:
        top = _position_sum(rows, cols, vals, j, i)
        now = _position_sum(rows, cols, vals, i, j)
        extra = mirror(top) - now + 0.5 * (abs(top) + 1)
        note, text = "asym-mirror", rf"the matrix is not (symmetric|Hermitian): entry \({i}, {j}\) holds .*"
    elif (rows < cols).any():
        extra = 1.0 - _position_sum(rows, cols, vals, i, j)
        note, text = "asym-unmirrored", rf"entry \({i}, {j}\) below the diagonal holds .*"
    else:  # nothing above the diagonal: the entry makes a lower triangle
        extra = 1.0 - _position_sum(rows, cols, vals, i, j)
        note, text = "asym-unmirrored", "every off-diagonal entry lies below the diagonal.*"
    return np.r_[rows, i], np.r_[cols, j], np.r_[vals, extra], note, head + text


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
    to 20%, which keeps a valid matrix valid; every entry at (i, j) or (j, i)
    by the same factor, so that mirrors stay mirrors."""
    off = m.rows != m.cols
    pair = np.minimum(m.rows, m.cols).astype(np.int64) * (2**31) + np.maximum(m.rows, m.cols)
    _, which = np.unique(pair, return_inverse=True)
    factors = 1 + 0.2 * rng.uniform(-1, 1, (count, int(which.max(initial=-1)) + 1))
    scale = np.where(off, factors[:, which.reshape(-1)], 1.0)
    return m.vals * scale
