"""The matrices the stress threads share, with every answer computed
densely before any thread starts."""

from dataclasses import dataclass

import numpy as np

import morvane


@dataclass
class Problem:
    A: morvane.COO
    dense: np.ndarray
    b: np.ndarray          # (n,), of the values' dtype
    B: np.ndarray          # (n, 3)
    x: np.ndarray          # A^-1 b
    X: np.ndarray          # A^-1 B
    xt: np.ndarray         # A^-T b
    logdet: float          # log det A (log |det A| for LU)
    zx: np.ndarray | None  # A^-1 at A's entries (Cholesky)
    zt: np.ndarray | None  # (A^-1)(c, r) at each entry (r, c) (LU)


def _offdiagonal(rng, n, density, symmetric, complex_):
    M = np.where(rng.random((n, n)) < density, rng.uniform(-1, 1, (n, n)), 0.0)
    if complex_:
        M = M * np.exp(2j * np.pi * rng.random((n, n)))
    np.fill_diagonal(M, 0.0)
    return np.triu(M, 1) + np.triu(M, 1).conj().T if symmetric else M


def _values(rng, shape, dtype):
    x = rng.standard_normal(shape)
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.standard_normal(shape)
    return x.astype(dtype)


def _wide(x):
    """What the engine computes with: double precision of the same kind."""
    return np.asarray(x).astype(np.complex128 if np.iscomplexobj(x) else np.float64)


def _answers(rng, A, dense, chol, dtype):
    """Answers for the values and right-hand sides as the calls receive them
    (rounded to their dtype)."""
    n = dense.shape[0]
    b, B = _values(rng, n, dtype), _values(rng, (n, 3), dtype)
    bw, Bw = _wide(b), _wide(B)
    inv = np.linalg.inv(dense)
    rows, cols = np.asarray(A.rows), np.asarray(A.cols)
    zx = inv[rows, cols] if chol else None
    zt = None if chol else inv[cols, rows]
    return Problem(A, dense, b, B, np.linalg.solve(dense, bw), np.linalg.solve(dense, Bw),
                   np.linalg.solve(dense.T, bw), float(np.linalg.slogdet(dense)[1]), zx, zt)


def family(seed, n, chol, value_sets=3, dtype=np.float64):
    """`value_sets` matrices on one pattern: SPD (Hermitian positive definite
    when complex, by its upper triangle) for Cholesky, unsymmetric and
    pivoting for LU; values and right-hand sides of `dtype`."""
    rng = np.random.default_rng(seed)
    complex_ = np.dtype(dtype).kind == "c"
    M = _offdiagonal(rng, n, 4.0 / n, chol, complex_)
    pattern = np.triu(M != 0) | np.eye(n, dtype=bool) if chol else (M != 0) | np.eye(n, dtype=bool)
    rows, cols = np.nonzero(pattern)
    perm = np.arange(n) if chol else rng.permutation(n)
    problems = []
    for _ in range(value_sets):
        W = np.where(M != 0, M * rng.uniform(0.5, 1.5, M.shape), 0.0)
        if chol:
            W = np.triu(W, 1) + np.triu(W, 1).conj().T
        signs = 1.0 if chol else np.where(rng.random(n) < 0.5, -1.0, 1.0)
        np.fill_diagonal(W, signs * (np.abs(W).sum(axis=1) + rng.uniform(1, 2, n)))
        dense = W if chol else W[perm]
        r, c = (rows, cols) if chol else (np.argsort(perm)[rows], cols)
        vals = dense[r, c].astype(dtype)
        # The matrix the engine reads from the rounded values.
        dense = np.zeros((n, n), _wide(vals).dtype)
        dense[r, c] = _wide(vals)
        if chol:
            dense = dense + np.triu(dense, 1).conj().T
        A = morvane.COO(r.astype(np.int32), c.astype(np.int32), vals, n)
        problems.append(_answers(rng, A, dense, chol, dtype))
    return problems


# Patterns of the other value dtypes (their dimensions differ from the float64
# ones', so that each family has its own jitted batched solve).
TYPED = [(np.complex128, 60), (np.float32, 50), (np.complex64, 70)]


def all_families(seed):
    """(Cholesky families, LU families): three float64 patterns each, then
    one of each other value dtype."""
    chol = [family(seed + k, n, True) for k, n in enumerate([40, 90, 150])]
    lu = [family(seed + 10 + k, n, False) for k, n in enumerate([40, 90, 150])]
    chol += [family(seed + 20 + k, n, True, dtype=d) for k, (d, n) in enumerate(TYPED)]
    lu += [family(seed + 30 + k, n, False, dtype=d) for k, (d, n) in enumerate(TYPED)]
    return chol, lu
