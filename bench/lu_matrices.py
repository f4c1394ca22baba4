"""The general sparse matrices of the LU benchmarks, as COO triplets
(int32 rows, int32 cols, values, n)."""

import os
import sys

import numpy as np
import scipy.sparse as sp

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
from helmholtz import pml_laplacian_1d  # noqa: E402
from problems import rc_ladder  # noqa: E402


def _coo(A):
    A = A.tocoo()
    return A.row.astype(np.int32), A.col.astype(np.int32), A.data, A.shape[0]


def ac_circuit(n, omega=2 * np.pi * 50.0, seed=0):
    """Frequency-domain (AC) analysis of the RC network of rc_ladder: the
    complex nodal matrix G + i omega C, with a capacitor from every node to
    ground and on a tenth of the branches."""
    rows, cols, g, n = rc_ladder(n, seed)
    rng = np.random.default_rng(seed + 1)
    cap = np.where(rng.random(g.size) < 0.1, rng.uniform(1e-4, 1e-3, g.size), 0.0)
    cap = np.where(rows == cols, rng.uniform(1e-4, 1e-3, g.size), cap * np.sign(g))
    return rows, cols, g + 1j * omega * cap, n


def helmholtz(m, npml=12, per_wavelength=20):
    """The 2-D Helmholtz operator with PML of examples/helmholtz.py on an
    m x m grid, free space (complex, unsymmetric, mesh-like fill)."""
    h = 1.0 / per_wavelength
    k = 2 * np.pi
    lap = pml_laplacian_1d(m, npml, h, k)
    eye = sp.identity(m)
    return _coo(sp.kron(eye, lap) + sp.kron(lap, eye) + k**2 * sp.identity(m * m))


def convection_diffusion_2d(m, peclet=50.0):
    """Upwind 5-point convection-diffusion on an m x m grid, velocity (1, 0.5)."""
    h = 1.0 / (m + 1)
    eye = sp.identity(m)

    def one_dim(v):
        diff = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)) / h**2
        return diff + sp.diags([-1.0, 1.0], [-1, 0], shape=(m, m)) * (peclet * v / h)

    return _coo(sp.kron(eye, one_dim(1.0)) + sp.kron(one_dim(0.5), eye))


def convection_diffusion_3d(m, peclet=50.0):
    """Upwind 7-point convection-diffusion on an m x m x m grid, velocity
    (1, 0.5, 0.25)."""
    h = 1.0 / (m + 1)
    eye = sp.identity(m)

    def one_dim(v):
        diff = sp.diags([-1.0, 2.0, -1.0], [-1, 0, 1], shape=(m, m)) / h**2
        return diff + sp.diags([-1.0, 1.0], [-1, 0], shape=(m, m)) * (peclet * v / h)

    A = (sp.kron(sp.kron(eye, eye), one_dim(1.0)) + sp.kron(sp.kron(eye, one_dim(0.5)), eye)
         + sp.kron(sp.kron(one_dim(0.25), eye), eye))
    return _coo(A)


def circuit(n, seed=0):
    """The real RC ladder of examples/problems.py."""
    return rc_ladder(n, seed)


def to_scipy(rows, cols, vals, n):
    return sp.coo_matrix((vals, (rows, cols)), shape=(n, n)).tocsc()
