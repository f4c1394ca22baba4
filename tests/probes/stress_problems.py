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
    sign: complex = 1.0    # sign of det A (LDL^T)
    inertia: tuple | None = None  # (positive, negative, zero) of a real LDL^T matrix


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


def ldl_family(seed, n, value_sets=3, dtype=np.float64):
    """`value_sets` symmetric indefinite matrices on one pattern, by their
    upper triangle: saddle points [[H, B^T], [B, -D]] with H dominant
    positive definite, B of full row rank and D >= 0 small or zero, so that
    pivots must leave the diagonal (complex symmetric, A = A^T, when the
    dtype is complex)."""
    rng = np.random.default_rng(seed)
    complex_ = np.dtype(dtype).kind == "c"
    m = n // 3
    k = n - m
    H = _offdiagonal(rng, k, 4.0 / k, True, False)
    Bmask = rng.random((m, k)) < 3.0 / k
    Bmask[np.arange(m), rng.permutation(k)[:m]] = True
    pattern = np.zeros((n, n), bool)
    pattern[:k, :k] = np.triu(H != 0) | np.eye(k, dtype=bool)
    pattern[:k, k:] = Bmask.T
    pattern[k:, k:] = np.eye(m, dtype=bool)
    rows, cols = np.nonzero(pattern)
    problems = []
    for _ in range(value_sets):
        W = np.zeros((n, n), np.complex128 if complex_ else np.float64)
        W[:k, :k] = np.where(H != 0, H * rng.uniform(0.5, 1.5, H.shape), 0.0)
        W[:k, :k] = np.triu(W[:k, :k], 1) + np.triu(W[:k, :k], 1).T
        np.fill_diagonal(W[:k, :k], np.abs(W[:k, :k]).sum(axis=1) + rng.uniform(1, 2, k))
        B = np.where(Bmask, rng.uniform(1, 2, (m, k)), 0.0)
        if complex_:
            B = B * np.exp(0.5j * rng.uniform(-1, 1, (m, k)))
        W[:k, k:] = B.T
        W[k:, k:] = -np.diag(np.where(rng.random(m) < 0.5, 0.0, rng.uniform(0, 1e-3, m)))
        vals = W[rows, cols].astype(dtype)
        dense = np.zeros((n, n), _wide(vals).dtype)
        dense[rows, cols] = _wide(vals)
        dense = dense + np.triu(dense, 1).T
        A = morvane.COO(rows.astype(np.int32), cols.astype(np.int32), vals, n)
        p = _answers(rng, A, dense, False, dtype)
        sign = np.linalg.slogdet(dense)[0]
        p.sign = complex(sign) if complex_ else float(sign)
        if not complex_:
            e = np.linalg.eigvalsh(dense)
            p.inertia = (int((e > 0).sum()), int((e < 0).sum()), 0)
        problems.append(p)
    return problems


def ldl_families(seed):
    """Two float64 patterns, one float32 and one complex128."""
    return [ldl_family(seed + 40, 45), ldl_family(seed + 41, 120),
            ldl_family(seed + 42, 66, dtype=np.float32),
            ldl_family(seed + 43, 75, dtype=np.complex128)]


# Patterns of the other value dtypes (their dimensions differ from the float64
# ones', so that each family has its own jitted batched solve).
TYPED = [(np.complex128, 60), (np.float32, 50), (np.complex64, 70)]


def all_families(seed):
    """Families by engine: three float64 patterns each for Cholesky and LU,
    then one of each other value dtype, and the LDL^T ones."""
    chol = [family(seed + k, n, True) for k, n in enumerate([40, 90, 150])]
    lu = [family(seed + 10 + k, n, False) for k, n in enumerate([40, 90, 150])]
    chol += [family(seed + 20 + k, n, True, dtype=d) for k, (d, n) in enumerate(TYPED)]
    lu += [family(seed + 30 + k, n, False, dtype=d) for k, (d, n) in enumerate(TYPED)]
    return {"chol": chol, "lu": lu, "ldl": ldl_families(seed)}
