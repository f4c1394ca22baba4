"""Maximum likelihood for a spatial autoregressive model on 10^5 points.

    y = rho W y + X beta + eps,    eps ~ N(0, sigma^2 I),

with W the row-standardized k-nearest-neighbour matrix of random points in
the unit square (W_ij = 1/k for the k neighbours j of i: unsymmetric). The
exact log-likelihood

    l(rho, beta, sigma^2) = log |det(I - rho W)| - n/2 log(2 pi sigma^2)
                            - |(I - rho W) y - X beta|^2 / (2 sigma^2)

needs log |det(I - rho W)| of a general sparse matrix and its derivative in
rho: morvane.lu_logabsdet gives both, the derivative through the selected
inverse of the same LU factorization (d/d rho = -sum_ij (A^-1)_ji W_ij).
The script simulates data from known parameters, maximizes l by gradient
ascent (L-BFGS steps on jax.value_and_grad of l), checks the gradient
against central finite differences, and validates the sparse computation
against a dense one (jnp.linalg.slogdet) at n = 2000.

    python examples/spatial_autoregression.py [--n 100000] [--k 6]
"""

import argparse
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import scipy.optimize  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402

import morvane  # noqa: E402

TRUE = {"rho": 0.6, "beta": np.array([1.0, -2.0, 0.5]), "sigma2": 0.5}


def knn_weights(points, k):
    """COO (rows, cols, weights) of the row-standardized k-nearest-neighbour
    matrix: each point's k nearest other points get 1/k."""
    n = points.shape[0]
    _, idx = cKDTree(points).query(points, k + 1)
    rows = np.repeat(np.arange(n), k).astype(np.int32)
    cols = idx[:, 1:].reshape(-1).astype(np.int32)
    return rows, cols, np.full(rows.size, 1.0 / k)


class Model:
    """Data and weights of one SAR problem; the matrix I - rho W as COO
    triplets whose values depend on rho."""

    def __init__(self, n, k, seed=0, true=TRUE):
        rng = np.random.default_rng(seed)
        self.n, self.k = n, k
        self.points = rng.random((n, 2))
        self.rows, self.cols, self.w = knn_weights(self.points, k)
        self.X = np.column_stack([np.ones(n), rng.standard_normal((n, 2))])
        diag = np.arange(n, dtype=np.int32)
        self.a_rows = np.concatenate([diag, self.rows])
        self.a_cols = np.concatenate([diag, self.cols])
        eps = np.sqrt(true["sigma2"]) * rng.standard_normal(n)
        # y = (I - rho W)^-1 (X beta + eps)
        self.y = np.asarray(morvane.lu_solve(self.matrix(true["rho"]), self.X @ true["beta"] + eps))
        self.Wy = np.bincount(self.rows, self.w * self.y[self.cols], minlength=n)

    def values(self, rho):
        return jnp.concatenate([jnp.ones(self.n), -rho * self.w])

    def matrix(self, rho):
        return morvane.COO(self.a_rows, self.a_cols, self.values(rho), self.n)

    def dense(self, rho):
        return jnp.zeros((self.n, self.n)).at[self.a_rows, self.a_cols].add(self.values(rho))


def unpack(theta):
    """theta = (atanh rho, beta_0..2, log sigma^2): unconstrained, and |rho| <
    1 keeps I - rho W nonsingular for a row-stochastic W."""
    return jnp.tanh(theta[0]), theta[1:4], jnp.exp(theta[4])


def loglik(model, theta, dense=False):
    """The exact log-likelihood per observation; `dense` takes log |det| of
    the dense matrix instead (for validation at small n)."""
    rho, beta, sigma2 = unpack(theta)
    n = model.n
    logdet = (jnp.linalg.slogdet(model.dense(rho))[1] if dense
              else morvane.lu_logabsdet(model.matrix(rho)))
    r = model.y - rho * model.Wy - model.X @ beta
    return (logdet - 0.5 * n * jnp.log(2 * jnp.pi * sigma2) - 0.5 * (r @ r) / sigma2) / n


def start(model):
    """Ordinary least squares at rho = 0."""
    beta, *_ = np.linalg.lstsq(model.X, model.y, rcond=None)
    resid = model.y - model.X @ beta
    return jnp.concatenate([jnp.zeros(1), jnp.asarray(beta), jnp.log(jnp.array([resid @ resid / model.n]))])


def fit(model, dense=False, tol=1e-10):
    """Gradient ascent on l with L-BFGS steps; returns (theta, evaluations,
    seconds)."""
    value_and_grad = jax.jit(jax.value_and_grad(lambda t: -loglik(model, t, dense)))
    value_and_grad(start(model))  # compile
    count = [0]

    def objective(t):
        count[0] += 1
        v, g = value_and_grad(jnp.asarray(t))
        return float(v), np.asarray(g)

    t0 = time.perf_counter()
    res = scipy.optimize.minimize(objective, np.asarray(start(model)), jac=True, method="L-BFGS-B",
                                  options={"gtol": tol, "ftol": tol, "maxiter": 200})
    return jnp.asarray(res.x), count[0], time.perf_counter() - t0


def gradient_check(model, theta, h=1e-5):
    """(autodiff gradient, central differences) of l at theta."""
    f = jax.jit(lambda t: loglik(model, t))
    g = np.asarray(jax.grad(lambda t: loglik(model, t))(theta))
    fd = np.array([(float(f(theta + h * e)) - float(f(theta - h * e))) / (2 * h)
                   for e in np.eye(theta.size)])
    return g, fd


def true_theta():
    return jnp.concatenate([jnp.array([np.arctanh(TRUE["rho"])]), jnp.asarray(TRUE["beta"]),
                            jnp.log(jnp.array([TRUE["sigma2"]]))])


def describe(theta):
    rho, beta, sigma2 = unpack(theta)
    return (f"rho = {float(rho):.4f}, beta = [{', '.join(f'{b:.4f}' for b in np.asarray(beta))}], "
            f"sigma^2 = {float(sigma2):.4f}")


def run(n, k, dense_n=2000, show=print):
    """The whole example; returns the figures the checks compare."""
    t0 = time.perf_counter()
    model = Model(n, k, seed=1)
    show(f"   n = {n} points, {k} neighbours each ({model.w.size} entries in W), "
         f"simulated in {time.perf_counter() - t0:.1f} s")
    theta, evals, seconds = fit(model)
    show(f"   true      {describe(true_theta())}")
    show(f"   estimated {describe(theta)}")
    show(f"   {evals} value-and-gradient evaluations, {seconds / evals * 1e3:.0f} ms each")
    g, fd = gradient_check(model, theta + 0.05)
    rel = np.max(np.abs(g - fd)) / np.max(np.abs(fd))
    show(f"   gradient near the estimate: autodiff {np.array2string(g, precision=5)}")
    show(f"                        central differences {np.array2string(fd, precision=5)} "
         f"(relative difference {rel:.1e})")
    out = {"theta": np.asarray(theta), "grad_rel_error": rel}
    if dense_n:
        small = Model(dense_n, k, seed=2)
        probe = start(small) + jnp.array([0.3, 0.1, -0.1, 0.05, 0.2])
        ls, gs = jax.value_and_grad(lambda t: loglik(small, t))(probe)
        ld, gd = jax.value_and_grad(lambda t: loglik(small, t, dense=True))(probe)
        theta_s, _, _ = fit(small)
        theta_d, _, _ = fit(small, dense=True)
        show(f"   dense check at n = {dense_n}: log-likelihood {float(ls):.12f} (sparse) vs "
             f"{float(ld):.12f} (dense),")
        show(f"      gradient difference {float(jnp.max(jnp.abs(gs - gd))):.1e}, maximizers "
             f"differ by {float(jnp.max(jnp.abs(theta_s - theta_d))):.1e}")
        out.update(dense_value_error=abs(float(ls - ld)), dense_grad_error=float(jnp.max(jnp.abs(gs - gd))),
                   dense_fit_error=float(jnp.max(jnp.abs(theta_s - theta_d))))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--k", type=int, default=6)
    parser.add_argument("--dense-n", type=int, default=2000)
    args = parser.parse_args()
    print(f"== Spatial autoregression, n = {args.n}")
    t0 = time.perf_counter()
    run(args.n, args.k, args.dense_n)
    print(f"== done in {time.perf_counter() - t0:.1f} s")


if __name__ == "__main__":
    main()
