"""Symmetric indefinite matrices and dense references shared by the LDL^T
tests."""

import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "bench"))
import kkt_matrices  # noqa: E402,F401  (re-exported)


def from_dense(A, lower_mirrors=False):
    """The upper triangle of a symmetric dense A as int32 COO triplets, with
    the first diagonal entry split into two duplicates and, with
    `lower_mirrors`, some entries below the diagonal holding their mirrors'
    values (a partly full symmetric matrix, which the engine checks and
    reads by its upper triangle)."""
    I, J = np.nonzero(np.triu(A))
    V = A[I, J].astype(A.dtype)
    d = int(np.flatnonzero(I == J)[0]) if (I == J).any() else None
    rows, cols, vals = list(I), list(J), list(V)
    if d is not None:
        vals[d] = V[d] / 2
        rows.append(I[d]), cols.append(J[d]), vals.append(V[d] / 2)
    if lower_mirrors:
        off = np.flatnonzero(I < J)[:3]
        rows, cols = rows + list(J[off]), cols + list(I[off])
        vals = vals + list(V[off])
    return (np.asarray(rows, np.int32), np.asarray(cols, np.int32),
            np.asarray(vals, A.dtype), A.shape[0])


def dense_of(rows, cols, vals, n):
    """The symmetric matrix MUMPS reads: upper entries summed and mirrored
    without conjugation."""
    upper = rows <= cols
    M = np.zeros((n, n), np.result_type(vals, np.float64))
    np.add.at(M, (rows[upper], cols[upper]), vals[upper])
    return M + np.triu(M, 1).T


def kkt(name):
    """Small members of the benchmark families, as dense symmetric arrays."""
    r, c, v, n = {"grid QP": lambda: kkt_matrices.grid_kkt(6),
                  "grid QP, zero block": lambda: kkt_matrices.grid_kkt(5, delta=0.0),
                  "MPC step": lambda: kkt_matrices.mpc_kkt(4),
                  "Stokes MAC": lambda: kkt_matrices.stokes_mac(5, delta=1e-6)}[name]()
    return sp.coo_matrix((v, (r, c)), shape=(n, n)).toarray()


def saddle(n=12, m=5, seed=0, complex_=False):
    """[[H, B^T], [B, 0]]: H symmetric positive definite, B of full row
    rank; inertia (n, m, 0)."""
    rng = np.random.default_rng(seed)
    G = rng.standard_normal((n, n))
    H = G @ G.T / n + np.eye(n)
    B = rng.standard_normal((m, n)) * (rng.random((m, n)) < 0.5)
    B[np.arange(m), np.arange(m)] += 2.0
    if complex_:
        H = H + 0.3j * (lambda S: S + S.T)(rng.standard_normal((n, n)))
        B = B * (1 + 0.5j)
    return np.block([[H, B.T], [B, np.zeros((m, m))]])


def inertia_of(A):
    e = np.linalg.eigvalsh(A)
    tol = 1e-9 * max(1.0, np.abs(e).max())
    return int((e > tol).sum()), int((e < -tol).sum()), int((np.abs(e) <= tol).sum())
