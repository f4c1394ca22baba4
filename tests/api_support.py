"""Matrices and dense references shared by the public-API tests.

The dense references build the matrix from COO triplets with jax.numpy the
way the solvers read them, so that gradients in the values can be compared
entry by entry (entries below the diagonal, duplicates)."""

import jax.numpy as jnp
import numpy as np

from support import random_general, random_spd, upper_coo


def spd_triplets(n=9, seed=0):
    """An SPD matrix as COO triplets that exercise every reading rule: the
    upper triangle, one diagonal entry split into two duplicates and the
    mirrors of three entries above the diagonal, which are checked against
    them but do not enter the matrix a second time. Returns (rows, cols,
    values, dense)."""
    A = random_spd(n, density=0.3, seed=seed)
    I, J, V = upper_coo(A)
    off = np.flatnonzero(I < J)[:3]
    dup = np.flatnonzero(I == J)[0]
    V = V.copy()
    V[dup] /= 2
    rows = np.concatenate([I, [I[dup]], J[off]]).astype(np.int32)
    cols = np.concatenate([J, [J[dup]], I[off]]).astype(np.int32)
    vals = np.concatenate([V, [V[dup]], V[off]])
    return rows, cols, vals, A


def quasi_definite_triplets(n=9, seed=0):
    """A symmetric indefinite matrix [[H, B^T], [B, -D]] (H and D positive
    definite, so nonsingular whatever B) read by the same rules as
    spd_triplets: upper triangle, a split diagonal entry, the mirrors of
    three entries above the diagonal.
    Returns (rows, cols, values, dense)."""
    m = n // 3
    rng = np.random.default_rng(seed)
    B = np.where(rng.random((m, n - m)) < 0.5, rng.standard_normal((m, n - m)), 0.0)
    B[np.arange(m), np.arange(m)] = 1.0
    A = np.block([[random_spd(n - m, density=0.3, seed=seed), B.T],
                  [B, -np.diag(rng.uniform(0.5, 1.5, m))]])
    I, J, V = upper_coo(A)
    off = np.flatnonzero(I < J)[:3]
    dup = np.flatnonzero(I == J)[-1]
    V = V.copy()
    V[dup] /= 2
    rows = np.concatenate([I, [I[dup]], J[off]]).astype(np.int32)
    cols = np.concatenate([J, [J[dup]], I[off]]).astype(np.int32)
    vals = np.concatenate([V, [V[dup]], V[off]])
    return rows, cols, vals, A


def general_triplets(n=9, seed=0):
    """An unsymmetric nonsingular matrix as COO triplets with one entry
    split into two duplicates. Returns (rows, cols, values, dense)."""
    A = random_general(n, density=0.3, seed=seed)
    I, J = np.nonzero(A)
    V = A[I, J].copy()
    V[0] /= 2
    rows = np.concatenate([I, I[:1]]).astype(np.int32)
    cols = np.concatenate([J, J[:1]]).astype(np.int32)
    return rows, cols, np.concatenate([V, V[:1]]), A


def value_batch(rows, cols, vals, size, seed=1):
    """`size` value sets on one pattern: the off-diagonal values scaled by
    up to +-20%, which keeps the test matrices (diagonally heavy) SPD or
    nonsingular; an entry and its mirror by the same factor, so that a
    symmetric matrix stays symmetric."""
    rng = np.random.default_rng(seed)
    pair = np.minimum(rows, cols).astype(np.int64) * (max(rows.max(initial=0), cols.max(initial=0)) + 1) \
        + np.maximum(rows, cols)
    _, which = np.unique(pair, return_inverse=True)
    factors = 1.0 + 0.2 * rng.uniform(-1, 1, (size, which.max(initial=-1) + 1))
    scale = np.where(rows == cols, 1.0, factors[:, which])
    return vals * scale


def mirrored(rows, cols):
    """v -> v with every entry below the diagonal replaced by the conjugate
    of its mirror's value: a perturbation of the values (a finite
    difference, a random tangent) then keeps the matrix symmetric, as the
    Cholesky functions require; entries below the diagonal carry no
    derivative of their own, as they do not enter the matrix."""
    upper = {(int(r), int(c)): k for k, (r, c) in enumerate(zip(rows, cols)) if r <= c}
    lower = np.flatnonzero(rows > cols)
    source = np.array([upper[(int(cols[k]), int(rows[k]))] for k in lower], np.int64)

    def apply(v):
        return jnp.asarray(v).at[lower].set(jnp.conj(jnp.asarray(v)[source]))

    return apply


def dense_symmetric(rows, cols, vals, n):
    """The symmetric matrix of the entries with row <= col, mirrored."""
    M = jnp.zeros((n, n), vals.dtype).at[rows, cols].add(jnp.where(rows <= cols, vals, 0.0))
    return M + jnp.triu(M, 1).T


def dense_general(rows, cols, vals, n):
    return jnp.zeros((n, n), vals.dtype).at[rows, cols].add(vals)


def padded_to(rows, cols, vals, nnz):
    """The same matrix with explicit zero entries on (0, 0) appended up to
    `nnz` entries, so that different patterns can share one batch array."""
    pad = nnz - rows.size
    return (np.concatenate([rows, np.zeros(pad, np.int32)]),
            np.concatenate([cols, np.zeros(pad, np.int32)]),
            np.concatenate([vals, np.zeros(pad)]))
