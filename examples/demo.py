"""morvane demo.

1. Solve the shifted 2-D Laplacian (300 x 300 grid, n = 90,000) under
   jax.jit, beside scipy.sparse.linalg.spsolve.
2. Fit the hyperparameters of a Gaussian Markov random field on a 200 x 200
   lattice, Q = tau (kappa^2 I + L) with L the grid's graph Laplacian, to
   data simulated from known tau and kappa^2, by gradient ascent on the exact log-likelihood
   1/2 log det Q - 1/2 y^T Q y with jax.value_and_grad under jax.jit.
3. Solve an unsymmetric convection-diffusion system with the LU functions.
4. Inverse design of a 2-D Helmholtz scatterer with absorbing layers
   (complex, unsymmetric): the gradient of the field intensity at a probe
   with respect to the permittivity of a design region, through lu_solve,
   checked against finite differences (examples/helmholtz.py).
5. A stiff 2-D Brusselator through diffrax's Kvaerno5 and a Bratu problem
   through optimistix's Newton, both with morvane.lineax.LU on a sparse
   Jacobian recovered by colouring, beside lineax's dense LU (the short run
   of examples/stiff_reaction_diffusion.py).
6. Maximum likelihood for a spatial autoregressive model on 10,000 points
   with an unsymmetric k-nearest-neighbour W: log |det(I - rho W)| and its
   gradient through lu_logabsdet (examples/spatial_autoregression.py, which
   runs it at n = 100,000 and checks it against a dense computation).
7. A primal-dual interior-point method for a model-predictive control QP
   (horizon 200), every KKT step through ldl_factor with its inertia checked
   (examples/interior_point_qp.py, which also runs at n + m = 10^5).
8. Disease mapping: a BYM2 Poisson model on a small synthetic map, fitted
   with numpyro's NUTS on morvane.numpyro.GMRF (examples/disease_mapping.py
   runs it at n = 3000).
"""

import os
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.sparse.linalg as spla  # noqa: E402

import morvane  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import disease_mapping  # noqa: E402
import gmrf_figure  # noqa: E402
import helmholtz  # noqa: E402
import interior_point_qp  # noqa: E402
import spatial_autoregression  # noqa: E402
from problems import (  # noqa: E402
    convection_diffusion, graph_laplacian_upper, laplacian_upper, to_scipy)


def timed(fn, *args):
    t0 = time.perf_counter()
    out = jax.block_until_ready(fn(*args))
    return out, time.perf_counter() - t0


def laplacian_solve():
    print("== 1. Shifted 2-D Laplacian, 300 x 300 grid")
    rows, cols, vals, n = laplacian_upper(300, shift=1e-2)
    b = np.random.default_rng(0).standard_normal(n)
    solve = jax.jit(lambda v, b: morvane.solve((rows, cols, v, n), b))
    x, t_first = timed(solve, vals, b)
    _, t_repeat = timed(solve, vals, b)
    _, t_new = timed(solve, vals * 1.5, b)
    A = to_scipy(rows, cols, vals, n, symmetric_upper=True)
    t0 = time.perf_counter()
    x_ref = spla.spsolve(A, b)
    t_scipy = time.perf_counter() - t0
    res = np.linalg.norm(A @ np.asarray(x) - b) / np.linalg.norm(b)
    print(f"   n = {n}, nnz(upper) = {vals.size}, relative residual {res:.2e}, "
          f"max |x - x_spsolve| = {np.abs(np.asarray(x) - x_ref).max():.1e}")
    print(f"   first call (compile + analysis + factorization + solve): {t_first * 1e3:8.1f} ms")
    print(f"   repeated call, same values:                             {t_repeat * 1e3:8.1f} ms")
    print(f"   new values on the cached pattern:                       {t_new * 1e3:8.1f} ms")
    print(f"   scipy.sparse.linalg.spsolve:                            {t_scipy * 1e3:8.1f} ms")


def gmrf_fit(m=200, replicates=4, iterations=40, figure=gmrf_figure.OUTPUT):
    print(f"== 2. GMRF hyperparameters on a {m} x {m} lattice")
    rows, cols, lap, n, diag = graph_laplacian_upper(m)
    diag = jnp.asarray(diag, jnp.float64)
    weights = jnp.where(rows < cols, 2.0, 1.0)

    # theta = (log tau, log tau kappa^2): the two weights of Q enter
    # linearly, which makes the likelihood far better conditioned than in
    # (log tau, log kappa^2).
    def precision_values(theta):
        return jnp.exp(theta[0]) * lap + jnp.exp(theta[1]) * diag

    def tau_kappa2(theta):
        tau = float(jnp.exp(theta[0]))
        return tau, float(jnp.exp(theta[1])) / tau

    def loglik(theta, y):
        q = precision_values(theta)
        quad = jnp.sum(weights * q * jnp.sum(y[rows] * y[cols], axis=1))
        return 0.5 * replicates * morvane.logdet((rows, cols, q, n)) - 0.5 * quad

    theta_true = np.log([2.0, 2.0 * 0.3])
    # y = P^T L^-T z has covariance Q^-1 when P Q P^T = L L^T.
    z = np.random.default_rng(1).standard_normal((n, replicates))
    (y,) = morvane.solve_chain((rows, cols, precision_values(theta_true), n), [z], [(5, 8)])

    value_and_grad = jax.jit(jax.value_and_grad(loglik))
    theta = jnp.zeros(2)
    value_and_grad(theta, y)[0].block_until_ready()  # compile
    # Adam with a decaying step on the per-node log-likelihood.
    m1, m2 = jnp.zeros(2), jnp.zeros(2)
    path = [tau_kappa2(theta)]
    t0 = time.perf_counter()
    for it in range(1, iterations + 1):
        val, g = value_and_grad(theta, y)
        g = g / (n * replicates)
        m1 = 0.5 * m1 + 0.5 * g
        m2 = 0.999 * m2 + 0.001 * g * g
        lr = 0.2 / (1 + 0.05 * it)
        theta = theta + lr * (m1 / (1 - 0.5**it)) / (jnp.sqrt(m2 / (1 - 0.999**it)) + 1e-12)
        path.append(tau_kappa2(theta))
    theta.block_until_ready()
    per_iter = (time.perf_counter() - t0) / iterations
    print(f"   n = {n}, {replicates} replicates, {iterations} Adam steps, "
          f"{per_iter * 1e3:.1f} ms per value-and-gradient step")
    print("   true      tau = {:.4f}, kappa^2 = {:.4f}".format(*tau_kappa2(theta_true)))
    print("   recovered tau = {:.4f}, kappa^2 = {:.4f}".format(*tau_kappa2(theta)))
    _, g = value_and_grad(theta, y)
    h = 1e-5
    fd = [(float(loglik(theta + h * e, y)) - float(loglik(theta - h * e, y))) / (2 * h)
          for e in jnp.eye(2)]
    print(f"   gradient at the estimate: autodiff {np.asarray(g)}, central differences {np.asarray(fd)}")
    if figure:
        # Noisy observations of the first replicate at a quarter of the
        # nodes, none inside a central disc: the posterior precision is
        # Q + D / sigma^2 (D marks the observed nodes); its selected
        # inverse's diagonal gives the marginal variances without forming
        # any dense inverse.
        sigma = 0.5
        rng = np.random.default_rng(2)
        i, j = np.divmod(np.arange(n), m)
        seen = (rng.random(n) < 0.25) & ((i - m / 2) ** 2 + (j - m / 2) ** 2 > (m / 5) ** 2)
        obs = np.where(seen, np.asarray(y[:, 0]) + sigma * rng.standard_normal(n), 0.0)
        post = (rows, cols, precision_values(theta) + diag * seen[rows] / sigma**2, n)
        mean = morvane.solve(post, obs / sigma**2)
        (std, t_var) = timed(lambda: jnp.sqrt(morvane.selinv(post, diag_only=True)))
        taus, kappa2s = zip(*path)
        written = gmrf_figure.write(figure, m, np.asarray(y[:, 0]), np.asarray(mean),
                                    np.asarray(std), taus, kappa2s, tau_kappa2(theta_true))
        print(f"   posterior marginal variances of all {n} nodes: {t_var * 1e3:.1f} ms")
        print(f"   figure: {written}")


def convection_diffusion_solve(m=200):
    print(f"== 3. Convection-diffusion (unsymmetric), {m} x {m} grid, sparse LU")
    rows, cols, vals, n = convection_diffusion(m)
    b = np.ones(n)
    solve = jax.jit(lambda v, b: morvane.lu_solve((rows, cols, v, n), b))
    x, t_first = timed(solve, vals, b)
    _, t_repeat = timed(solve, vals, 2 * b)
    A = to_scipy(rows, cols, vals, n)
    res = np.linalg.norm(A @ np.asarray(x) - b) / np.linalg.norm(b)
    print(f"   n = {n}, nnz = {vals.size}, relative residual {res:.2e}")
    print(f"   first call {t_first * 1e3:.1f} ms, repeated values {t_repeat * 1e3:.1f} ms")


def spatial_autoregression_fit(n=10_000, k=6):
    print(f"== 6. Spatial autoregression on {n} points (lu_logabsdet and its gradient)")
    spatial_autoregression.run(n, k, dense_n=0)


if __name__ == "__main__":
    t0 = time.perf_counter()
    laplacian_solve()
    gmrf_fit()
    convection_diffusion_solve()
    helmholtz.main(steps=8, heading="4. ")
    print("== 5. Sparse Jacobians in diffrax and optimistix (morvane.lineax)")
    try:
        import stiff_reaction_diffusion
    except ImportError as e:
        print(f"   skipped: {e}")
    else:
        stiff_reaction_diffusion.main(small=True)
    spatial_autoregression_fit()
    print("== 7. Interior-point QP (model-predictive control), LDL^T with inertia")
    interior_point_qp.main(horizon=200, verbose=False)
    print("== 8. BYM2 disease mapping with numpyro NUTS on a 150-region map")
    disease_mapping.fit(n=150, warmup=100, draws=100,
                        figure=os.path.join(os.path.dirname(disease_mapping.OUTPUT),
                                            "disease_mapping_small.png"))
    print(f"== done in {time.perf_counter() - t0:.1f} s")
