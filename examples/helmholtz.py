"""Inverse design of a 2-D scatterer in the frequency domain.

The scalar Helmholtz equation  lap u + k^2 eps(x) u = -f  on a square of six
wavelengths, discretized with finite differences and closed by perfectly
matched layers: near the edges each derivative d/dx becomes (1/s(x)) d/dx
with a complex stretch s = 1 + i sigma(x)/k, so outgoing waves are absorbed
instead of reflected. The stretch sits at cell centres on one side of each
derivative and at half cells on the other, which makes the matrix complex and
unsymmetric.

A point source radiates on the left; a square design region in the middle
holds a permittivity eps = 1 + 3 theta per cell, theta in [0, 1]. The
objective is the field intensity |u|^2 at a probe point on the right. Its
gradient with respect to every theta comes from jax.grad through
morvane.lu_solve (one factorization, the forward and the adjoint solve), is
checked against central finite differences, and drives a few steps of
projected gradient ascent. The field before and after is written as a PNG.

Run on its own (python examples/helmholtz.py) or as part of make demo.
"""

import os
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import morvane  # noqa: E402

OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output", "helmholtz_field.png")


def stretch(m, npml, h, k, shift):
    """PML stretch factors at cell centres (shift 0) or half cells (0.5)."""
    x = np.arange(m) + shift
    depth = np.maximum(np.maximum(npml - x, x - (m - 1 - npml)), 0.0) / npml
    sigma_max = 4.0 * np.log(1e8) / (2 * npml * h)
    return 1.0 + 1j * sigma_max * depth**3 / k


def pml_laplacian_1d(m, npml, h, k):
    """d/dx (1/s) d/dx with the stretch, Dirichlet beyond the layers."""
    forward = sp.diags([-np.ones(m), np.ones(m - 1)], [0, 1]) / h
    backward = -forward.T
    s_centre, s_half = stretch(m, npml, h, k, 0.0), stretch(m, npml, h, k, 0.5)
    return sp.diags(1 / s_centre) @ backward @ sp.diags(1 / s_half) @ forward


class Problem:
    def __init__(self, wavelengths=6.0, per_wavelength=20, npml=12, design=24, eps_max=4.0):
        m = int(wavelengths * per_wavelength)
        self.m, self.n = m, m * m
        h = wavelengths / m
        self.k = 2 * np.pi  # wavelength 1
        lap = pml_laplacian_1d(m, npml, h, self.k)
        eye = sp.identity(m)
        base = (sp.kron(eye, lap) + sp.kron(lap, eye) + self.k**2 * sp.identity(self.n)).tocoo()
        # The design cells: a square in the middle; their permittivity enters
        # as extra diagonal entries, summed with the base ones.
        lo = (m - design) // 2
        iy, ix = np.meshgrid(np.arange(lo, lo + design), np.arange(lo, lo + design), indexing="ij")
        self.design_cells = (iy * m + ix).ravel()
        self.rows = np.concatenate([base.row, self.design_cells]).astype(np.int32)
        self.cols = np.concatenate([base.col, self.design_cells]).astype(np.int32)
        self.base_values = base.data
        self.design_scale = self.k**2 * (eps_max - 1.0)
        self.design_box = (lo, lo + design)
        self.source = (m // 2, npml + 10)
        self.probe = (m // 2 + 10, m - npml - 12)
        self.b = np.zeros(self.n, complex)
        self.b[self.source[0] * m + self.source[1]] = -1.0 / h**2

    def matrix(self, theta):
        values = jnp.concatenate([self.base_values, self.design_scale * theta.astype(complex)])
        return morvane.COO(self.rows, self.cols, values, self.n)

    def field(self, theta):
        return morvane.lu_solve(self.matrix(theta), self.b)

    def intensity(self, theta):
        u = self.field(theta)
        return jnp.abs(u[self.probe[0] * self.m + self.probe[1]]) ** 2


def check_gradient(problem, theta, grad, samples=3, step=1e-5):
    rng = np.random.default_rng(0)
    worst = 0.0
    for j in rng.choice(theta.size, samples, replace=False):
        e = np.zeros(theta.size)
        e[j] = step
        fd = (float(problem.intensity(theta + e)) - float(problem.intensity(theta - e))) / (2 * step)
        worst = max(worst, abs(fd - float(grad[j])) / max(abs(fd), 1e-30))
        print(f"   d/d theta[{j}]: autodiff {float(grad[j]):+.6e}, "
              f"central differences {fd:+.6e}")
    return worst


def plot(problem, fields, titles, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(fields), figsize=(5 * len(fields), 4.4))
    lo, hi = problem.design_box
    vmax = max(float(np.abs(u).max()) for u in fields) * 0.5
    for ax, u, title in zip(axes, fields, titles):
        im = ax.imshow(np.abs(u).reshape(problem.m, problem.m), cmap="magma", vmax=vmax,
                       origin="lower")
        ax.add_patch(matplotlib.patches.Rectangle((lo - 0.5, lo - 0.5), hi - lo, hi - lo,
                                                  fill=False, edgecolor="cyan", lw=1))
        ax.plot(problem.source[1], problem.source[0], "w*", ms=9)
        ax.plot(problem.probe[1], problem.probe[0], "co", ms=6, mfc="none")
        ax.set_title(title)
        ax.set_xticks([])
        ax.set_yticks([])
        fig.colorbar(im, ax=ax, shrink=0.8, label="|u|")
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main(steps=10, path=OUTPUT, heading=""):
    problem = Problem()
    print(f"== {heading}Helmholtz inverse design: {problem.m} x {problem.m} grid with PML, "
          f"n = {problem.n}, complex unsymmetric LU, {problem.design_cells.size} design cells")
    value_and_grad = jax.jit(jax.value_and_grad(problem.intensity))
    theta = jnp.full(problem.design_cells.size, 0.5)
    t0 = time.perf_counter()
    value, grad = jax.block_until_ready(value_and_grad(theta))
    print(f"   intensity at the probe {float(value):.4e}; value and gradient (first call, "
          f"with compilation) {1e3 * (time.perf_counter() - t0):.0f} ms")
    worst = check_gradient(problem, theta, grad)
    print(f"   largest relative difference {worst:.1e}")
    assert worst < 1e-4, "gradient disagrees with finite differences"

    start = theta
    t0 = time.perf_counter()
    for _ in range(steps):
        value, grad = value_and_grad(theta)
        # Steps of fixed size in the direction of steepest ascent, kept in the
        # box of admissible permittivities.
        theta = jnp.clip(theta + 0.3 * grad / jnp.abs(grad).max(), 0.0, 1.0)
    final = float(problem.intensity(theta))
    per_step = (time.perf_counter() - t0) / steps
    print(f"   {steps} steps of projected gradient ascent ({1e3 * per_step:.0f} ms per value and "
          f"gradient): intensity {float(problem.intensity(start)):.4e} -> {final:.4e}")
    plot(problem, [np.asarray(problem.field(start)), np.asarray(problem.field(theta))],
         ["|u|, theta = 0.5", f"|u| after {steps} ascent steps"], path)
    print(f"   field written to {path}")


if __name__ == "__main__":
    main()
