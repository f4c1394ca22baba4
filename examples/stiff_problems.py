"""Nonlinear problems with sparse Jacobians, shared by the stiff
reaction-diffusion example, the Jacobian benchmark and the tests: the 2-D
Brusselator by the method of lines and the 2-D Bratu problem."""

import jax.numpy as jnp
import numpy as np


def _laplacian(w, h2):
    """5-point Laplacian with periodic boundaries on the last two axes."""
    return (jnp.roll(w, 1, -1) + jnp.roll(w, -1, -1) + jnp.roll(w, 1, -2)
            + jnp.roll(w, -1, -2) - 4 * w) / h2


class Brusselator:
    """u' = a + u^2 v - (b + 1) u + alpha lap u, v' = b u - u^2 v + alpha lap v
    on the periodic unit square with m x m cells; the state has shape
    (2, m, m) (u then v), n = 2 m^2 unknowns."""

    def __init__(self, m, alpha=0.002, a=1.0, b=3.4):
        self.m, self.n = m, 2 * m * m
        self.alpha, self.a, self.b = alpha, a, b

    def vector_field(self, t, y, args=None):
        u, v = y[0], y[1]
        h2 = 1.0 / self.m ** 2
        uuv = u * u * v
        du = self.a + uuv - (self.b + 1) * u + self.alpha * _laplacian(u, h2)
        dv = self.b * u - uuv + self.alpha * _laplacian(v, h2)
        return jnp.stack([du, dv])

    def y0(self):
        x = (np.arange(self.m) + 0.5) / self.m
        X, Y = np.meshgrid(x, x, indexing="ij")
        u = 22 * Y * (1 - Y) ** 1.5
        v = 27 * X * (1 - X) ** 1.5
        return jnp.asarray(np.stack([u, v]))

    def pattern(self):
        """(rows, cols) of the Jacobian of the flattened vector field: each
        species' stencil and the coupling of the two species in a cell."""
        m, cells = self.m, self.m * self.m
        idx = np.arange(cells).reshape(m, m)
        rows, cols = [], []
        for s in (0, 1):
            for di, dj in ((0, 0), (1, 0), (-1, 0), (0, 1), (0, -1)):
                rows.append(s * cells + idx.ravel())
                cols.append(s * cells + np.roll(np.roll(idx, di, 0), dj, 1).ravel())
            rows.append(s * cells + idx.ravel())
            cols.append((1 - s) * cells + idx.ravel())
        return np.concatenate(rows), np.concatenate(cols)


class Bratu:
    """-lap u - lam e^u = 0 on the unit square with u = 0 on the boundary,
    m x m interior points, scaled by h^2: n = m^2 unknowns."""

    def __init__(self, m, lam=6.0):
        self.m, self.n, self.lam = m, m * m, lam

    def residual(self, y, args=None):
        m = self.m
        h2 = 1.0 / (m + 1) ** 2
        u = y.reshape(m, m)
        p = jnp.pad(u, 1)
        neighbours = p[:-2, 1:-1] + p[2:, 1:-1] + p[1:-1, :-2] + p[1:-1, 2:]
        return (4 * u - neighbours - h2 * self.lam * jnp.exp(u)).reshape(-1)

    def pattern(self):
        m = self.m
        idx = np.arange(m * m).reshape(m, m)
        rows, cols = [idx.ravel()], [idx.ravel()]
        for a, b in ((idx[:-1], idx[1:]), (idx[:, :-1], idx[:, 1:])):
            rows += [a.ravel(), b.ravel()]
            cols += [b.ravel(), a.ravel()]
        return np.concatenate(rows), np.concatenate(cols)
