"""Symmetric indefinite matrices of the LDL^T and LU benchmarks: KKT
systems of constrained optimization and a saddle-point discretization of
Stokes flow, as COO triplets (int32 rows, int32 cols, values, n) of the
whole symmetric matrix (the LDL^T functions read its upper triangle, the LU
functions all of it)."""

import numpy as np
import scipy.sparse as sp


def _coo(A):
    A = sp.coo_matrix(A)
    return A.row.astype(np.int32), A.col.astype(np.int32), A.data.astype(np.float64), A.shape[0]


def _saddle(H, B, delta):
    """[[H, B^T], [B, -delta I]]."""
    m = B.shape[0]
    return sp.bmat([[H, B.T], [B, -delta * sp.identity(m)]], format="coo")


def _laplacian_1d(m):
    return sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m))


def grid_kkt(g, delta=1e-6):
    """The KKT matrix of a quadratic program on a g x g grid: H the 5-point
    Laplacian plus I, one constraint per horizontal neighbour pair along
    every other grid row (x[r, j+1] - x[r, j]), -delta on the constraint
    block's diagonal. g = 120 gives n = 21,540 and g = 258 n = 99,717."""
    eye = sp.identity(g)
    H = sp.kron(eye, _laplacian_1d(g)) + sp.kron(_laplacian_1d(g), eye) + sp.identity(g * g)
    rows = np.arange(0, g, 2)
    r, j = np.meshgrid(rows, np.arange(g - 1), indexing="ij")
    first = (r * g + j).ravel()
    m = first.size
    B = sp.coo_matrix((np.concatenate([-np.ones(m), np.ones(m)]),
                       (np.concatenate([np.arange(m)] * 2), np.concatenate([first, first + 1]))),
                      shape=(m, g * g))
    return _coo(_saddle(H, B, delta))


def mpc_kkt(horizon, nx=12, nu=4, delta=1e-8, seed=0):
    """The KKT matrix of an interior-point step of a model-predictive control
    QP: states x_1..x_T and inputs u_0..u_{T-1} interleaved per stage,
    dynamics x_{t+1} = A x_t + B u_t as equality constraints (x_0 given),
    H = diag(Q, R) plus the barrier terms of box constraints on every
    variable (positive, spread over six orders of magnitude as near an
    interior-point solution), -delta on the constraints' diagonal. Each stage
    has nx + nu variables and nx constraints: horizon 3600 gives n = 100,800."""
    rng = np.random.default_rng(seed)
    A = np.eye(nx) + 0.1 * rng.standard_normal((nx, nx)) * (rng.random((nx, nx)) < 0.3)
    Bu = 0.1 * rng.standard_normal((nx, nu))
    per = nx + nu
    nvar = horizon * per
    barrier = 10.0 ** rng.uniform(-3, 3, nvar)
    weights = np.tile(np.concatenate([np.ones(nx), 0.1 * np.ones(nu)]), horizon)
    H = sp.diags(weights + barrier)
    # Stage t holds (u_t, x_{t+1}); constraint t: x_{t+1} - A x_t - B u_t = 0.
    rows, cols, vals = [], [], []
    for t in range(horizon):
        base = t * per
        ci = t * nx + np.arange(nx)
        rows.append(np.repeat(ci, nu))
        cols.append(np.tile(base + np.arange(nu), nx))
        vals.append(-Bu.ravel())
        rows.append(ci)
        cols.append(base + nu + np.arange(nx))
        vals.append(np.ones(nx))
        if t > 0:
            prev = (t - 1) * per + nu
            rows.append(np.repeat(ci, nx))
            cols.append(np.tile(prev + np.arange(nx), nx))
            vals.append(-A.ravel())
    C = sp.coo_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                      shape=(horizon * nx, nvar))
    C.eliminate_zeros()
    return _coo(_saddle(H, C, delta))


def stokes_mac(m, delta=1e-8):
    """2-D Stokes flow in the unit square on a marker-and-cell grid of
    m x m cells: velocity components on the interior cell faces (zero on
    the walls), pressure in the cells, [[L, -D^T], [-D, -delta I]] with L
    the 5-point vector Laplacian and D the divergence, both scaled by h^2
    and h; delta removes the constant pressure mode. m = 183 gives
    n = 100,101."""
    h = 1.0 / m
    eye_m = sp.identity(m)
    eye_f = sp.identity(m - 1)
    # Second differences across faces (m - 1 interior faces) and along cells.
    Lf = _laplacian_1d(m - 1)
    Lc = _laplacian_1d(m)
    Lu = sp.kron(eye_m, Lf) + sp.kron(Lc, eye_f)   # u on faces between columns
    Lv = sp.kron(Lf, eye_m) + sp.kron(eye_f, Lc)   # v on faces between rows
    # Differences from faces to cells: (m x (m - 1)).
    Dm = sp.diags([-1.0, 1.0], [-1, 0], shape=(m, m - 1))
    Du = sp.kron(eye_m, Dm)
    Dv = sp.kron(Dm, eye_m)
    L = sp.block_diag([Lu, Lv])
    D = sp.hstack([Du, Dv]) * h
    return _coo(_saddle(L, -D, delta))


def upper(rows, cols, vals, n):
    """The upper triangle (row <= col) of a symmetric COO matrix."""
    keep = rows <= cols
    return rows[keep], cols[keep], vals[keep], n
