"""Sparse test problems shared by the demo and the benchmarks."""

import numpy as np


def grid_edges(m):
    """Right and down neighbour pairs (i < j) of an m x m grid, row-major."""
    idx = np.arange(m * m).reshape(m, m)
    right = (idx[:, :-1].ravel(), idx[:, 1:].ravel())
    down = (idx[:-1, :].ravel(), idx[1:, :].ravel())
    return np.concatenate([right[0], down[0]]), np.concatenate([right[1], down[1]])


def laplacian_upper(m, shift=0.0):
    """Upper-triangle COO (rows, cols, values, n) of the 5-point Laplacian on
    an m x m grid (Dirichlet boundary) plus shift * I."""
    n = m * m
    a, b = grid_edges(m)
    rows = np.concatenate([np.arange(n), a]).astype(np.int32)
    cols = np.concatenate([np.arange(n), b]).astype(np.int32)
    vals = np.concatenate([np.full(n, 4.0 + shift), np.full(a.size, -1.0)])
    return rows, cols, vals, n


def graph_laplacian_upper(m):
    """Upper-triangle COO of the graph Laplacian of an m x m grid (degree on
    the diagonal), with a mask of the diagonal entries."""
    n = m * m
    a, b = grid_edges(m)
    degree = np.bincount(a, minlength=n) + np.bincount(b, minlength=n)
    rows = np.concatenate([np.arange(n), a]).astype(np.int32)
    cols = np.concatenate([np.arange(n), b]).astype(np.int32)
    vals = np.concatenate([degree.astype(float), np.full(a.size, -1.0)])
    return rows, cols, vals, n, rows == cols


def convection_diffusion(m, velocity=(40.0, 25.0)):
    """Full COO (rows, cols, values, n) of -Laplace(u) + v . grad(u) on an
    m x m grid with first-order upwinding: unsymmetric, diagonally dominant."""
    n = m * m
    h = 1.0 / (m + 1)
    idx = np.arange(n).reshape(m, m)
    vx, vy = velocity
    rows, cols, vals = [idx.ravel()], [idx.ravel()], [np.full(n, 4.0 / h**2 + (abs(vx) + abs(vy)) / h)]
    # (neighbour offset, coefficient) for west, east, south, north.
    couplings = [
        (idx[:, 1:], idx[:, :-1], -1.0 / h**2 - max(vx, 0.0) / h),
        (idx[:, :-1], idx[:, 1:], -1.0 / h**2 + min(vx, 0.0) / h),
        (idx[1:, :], idx[:-1, :], -1.0 / h**2 - max(vy, 0.0) / h),
        (idx[:-1, :], idx[1:, :], -1.0 / h**2 + min(vy, 0.0) / h),
    ]
    for r, c, v in couplings:
        rows.append(r.ravel())
        cols.append(c.ravel())
        vals.append(np.full(r.size, v))
    return (np.concatenate(rows).astype(np.int32), np.concatenate(cols).astype(np.int32),
            np.concatenate(vals), n)


def rc_ladder(n, seed=0):
    """Full COO of the nodal conductance matrix of a random RC network: a
    ladder with a few random cross links and a capacitive term to ground.
    Unsymmetric through a few controlled sources. Few entries per row."""
    rng = np.random.default_rng(seed)
    a = np.arange(n - 1)
    b = a + 1
    extra_a = rng.integers(0, n, n // 10)
    extra_b = (extra_a + rng.integers(2, 50, extra_a.size)) % n
    keep = extra_a != extra_b
    a = np.concatenate([a, extra_a[keep]])
    b = np.concatenate([b, extra_b[keep]])
    g = rng.uniform(0.5, 2.0, a.size)
    diag = np.bincount(a, g, n) + np.bincount(b, g, n) + rng.uniform(0.01, 0.1, n)
    # Voltage-controlled current sources: one-sided couplings.
    src = rng.integers(0, n, n // 20)
    ctl = (src + rng.integers(1, 30, src.size)) % n
    gm = rng.uniform(0.05, 0.2, src.size)
    rows = np.concatenate([np.arange(n), a, b, src])
    cols = np.concatenate([np.arange(n), b, a, ctl])
    vals = np.concatenate([diag, -g, -g, gm])
    return rows.astype(np.int32), cols.astype(np.int32), vals, n


def to_scipy(rows, cols, vals, n, symmetric_upper=False):
    import scipy.sparse as sp
    A = sp.coo_matrix((vals, (rows, cols)), shape=(n, n)).tocsc()
    if symmetric_upper:
        A = A + sp.triu(A, 1).T
    return A.tocsc()
