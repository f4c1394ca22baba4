"""chol_selinv_tangent through jax.ffi: -(A^-1 dA A^-1) at A's entries
against the dense product, on simplicial and supernodal factors of the
fill shapes that matter, with entries below the diagonal read or ignored,
batches whose value sets repeat (the selected inverse computed once) or
change, and single precision."""

import jax
import numpy as np
import pytest

from support import call
from test_supernodal_selinv import PATTERNS, coo_of, factor_kind, hpd_matrix  # noqa: F401


def tangent_call(rows, cols, vals, dvals, n, mirrored):
    vals = np.asarray(vals)
    return call("chol_selinv_tangent", jax.ShapeDtypeStruct(vals.shape, vals.dtype), rows, cols,
                vals, dvals, n=np.int64(n), mirrored=np.int64(mirrored))


def dense_tangent(rows, cols, dv, n, mirrored):
    """dA from per-entry tangents: the upper triangle, and with `mirrored`
    the entries below the diagonal as their mirrors."""
    D = np.zeros((n, n))
    upper = rows <= cols
    np.add.at(D, (rows[upper], cols[upper]), dv[upper])
    if mirrored:
        np.add.at(D, (cols[~upper], rows[~upper]), dv[~upper])
    return D + np.triu(D, 1).T


def expected(A, rows, cols, dv, mirrored):
    inv = np.linalg.inv(A)
    return -(inv @ dense_tangent(rows, cols, dv, A.shape[0], mirrored) @ inv)[rows, cols]


@pytest.mark.parametrize("mirrored", [0, 1])
@pytest.mark.parametrize("mode", [0, 2])
@pytest.mark.parametrize("name", PATTERNS)
def test_matches_dense_product(factor_kind, name, mode, mirrored):  # noqa: F811
    factor_kind(mode)
    A = hpd_matrix(PATTERNS[name](), seed=len(name))
    rows, cols, vals = coo_of(A, seed=mode)
    n = A.shape[0]
    rng = np.random.default_rng(mirrored)
    # Three directions at one value set (the selected inverse once), then a
    # scaled value set: the items of one batched call.
    dv = rng.standard_normal((4, vals.size))
    batch = np.stack([vals, vals, vals, 1.5 * vals])
    out = tangent_call(rows, cols, batch, dv, n, mirrored)
    for k in range(4):
        Ak = A * (1.5 if k == 3 else 1.0)
        want = expected(Ak, rows, cols, dv[k], mirrored)
        np.testing.assert_allclose(out[k], want, rtol=1e-9, atol=1e-12 * np.abs(want).max())


def test_single_precision_values_and_tangents():
    A = hpd_matrix(PATTERNS["grid2d"](), seed=1)
    rows, cols, vals = coo_of(A)
    vals32 = vals.astype(np.float32)
    dv = np.random.default_rng(2).standard_normal(vals.size).astype(np.float32)
    out = tangent_call(rows, cols, vals32, dv, A.shape[0], 0)
    assert out.dtype == np.float32
    A32 = np.zeros_like(A)
    np.add.at(A32, (rows[rows <= cols], cols[rows <= cols]), vals32[rows <= cols].astype(float))
    A32 = A32 + np.triu(A32, 1).T
    want = expected(A32, rows, cols, dv.astype(float), 0)
    np.testing.assert_allclose(out, want, rtol=1e-5, atol=1e-6 * np.abs(want).max())


def test_transposed_reading_is_the_adjoint():
    # <y, T(x)> = <T'(y), x> with T reading the upper triangle and T' the
    # mirrored call scaled as the JVP's transpose scales it.
    A = hpd_matrix(PATTERNS["random"](), seed=3)
    rows, cols, vals = coo_of(A)
    rng = np.random.default_rng(4)
    x, y = rng.standard_normal((2, vals.size))
    w = np.where(rows < cols, 2.0, np.where(rows == cols, 1.0, 0.0))
    h = np.where(rows == cols, 1.0, 0.5)
    Tx = tangent_call(rows, cols, vals, x, A.shape[0], 0)
    Tty = w * tangent_call(rows, cols, vals, h * y, A.shape[0], 1)
    np.testing.assert_allclose(y @ Tx, Tty @ x, rtol=1e-10)
