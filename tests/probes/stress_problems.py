"""The matrices the stress threads share, with every answer computed
densely before any thread starts."""

from dataclasses import dataclass

import numpy as np

import morvane


@dataclass
class Problem:
    A: morvane.COO
    dense: np.ndarray
    b: np.ndarray          # (n,)
    B: np.ndarray          # (n, 3)
    x: np.ndarray          # A^-1 b
    X: np.ndarray          # A^-1 B
    xt: np.ndarray         # A^-T b
    logdet: float          # log det A (log |det A| for LU)
    zx: np.ndarray | None  # A^-1 at A's entries (Cholesky)


def _offdiagonal(rng, n, density, symmetric):
    M = np.where(rng.random((n, n)) < density, rng.uniform(-1, 1, (n, n)), 0.0)
    np.fill_diagonal(M, 0.0)
    return np.triu(M, 1) + np.triu(M, 1).T if symmetric else M


def _answers(rng, A, dense, chol):
    n = dense.shape[0]
    b, B = rng.standard_normal(n), rng.standard_normal((n, 3))
    zx = np.linalg.inv(dense)[np.asarray(A.rows), np.asarray(A.cols)] if chol else None
    return Problem(A, dense, b, B, np.linalg.solve(dense, b), np.linalg.solve(dense, B),
                   np.linalg.solve(dense.T, b), float(np.linalg.slogdet(dense)[1]), zx)


def family(seed, n, chol, value_sets=3):
    """`value_sets` matrices on one pattern: SPD (by its upper triangle) for
    Cholesky, unsymmetric and pivoting for LU."""
    rng = np.random.default_rng(seed)
    M = _offdiagonal(rng, n, 4.0 / n, symmetric=chol)
    pattern = np.triu(M != 0) | np.eye(n, dtype=bool) if chol else (M != 0) | np.eye(n, dtype=bool)
    rows, cols = np.nonzero(pattern)
    perm = np.arange(n) if chol else rng.permutation(n)
    problems = []
    for _ in range(value_sets):
        W = np.where(M != 0, M * rng.uniform(0.5, 1.5, M.shape), 0.0)
        if chol:
            W = np.triu(W, 1) + np.triu(W, 1).T
        signs = 1.0 if chol else np.where(rng.random(n) < 0.5, -1.0, 1.0)
        np.fill_diagonal(W, signs * (np.abs(W).sum(axis=1) + rng.uniform(1, 2, n)))
        dense = W if chol else W[perm]
        r, c = (rows, cols) if chol else (np.argsort(perm)[rows], cols)
        vals = dense[r, c]
        A = morvane.COO(r.astype(np.int32), c.astype(np.int32), vals.astype(np.float64), n)
        problems.append(_answers(rng, A, dense, chol))
    return problems


def all_families(seed):
    """(Cholesky families, LU families): three patterns each."""
    chol = [family(seed + k, n, True) for k, n in enumerate([40, 90, 150])]
    lu = [family(seed + 10 + k, n, False) for k, n in enumerate([40, 90, 150])]
    return chol, lu
