"""A primal-dual interior-point method for a sparse convex QP, every Newton
step through morvane's LDL^T factorization (MUMPS), with the inertia of each
KKT matrix checked and the matrix regularized when it is wrong.

The QP is a model-predictive control problem with a long horizon: states
x_1..x_T in R^nx, inputs u_0..u_{T-1} in R^nu, dynamics x_{t+1} = A x_t +
B u_t from a given x_0, a quadratic cost sum x'Qx + u'Ru and boxes on every
state and input:

    minimize 1/2 z'Hz + q'z  subject to  C z = d,  lb <= z <= ub.

Each iteration solves the reduced KKT system

    [ H + Sigma   C' ] [ dz ]   [ r1 ]
    [ C       -delta ] [ -dy] = [ r2 ]

(Sigma the barrier terms of the bounds, delta a small dual regularization)
whose inertia must be (n, m, 0) for the step to be a descent direction; when
it is not, the primal block is shifted by rho I and the factorization
repeated (rho grows tenfold each time, from 1e-8). The pattern is the same
in every iteration, so MUMPS analyses it once.

    python examples/interior_point_qp.py            # T = 3600: n + m = 100,800
    python examples/interior_point_qp.py --small    # T = 6, checked against SciPy's SLSQP
"""

import argparse
import time

import jax

jax.config.update("jax_enable_x64", True)

import numpy as np  # noqa: E402
import scipy.sparse as sp  # noqa: E402

import morvane  # noqa: E402


def mpc_qp(horizon, nx=12, nu=4, seed=0):
    """(H diagonal, q, C sparse, d, lb, ub, nx, nu) of the MPC problem with
    variables ordered per stage as (u_t, x_{t+1})."""
    rng = np.random.default_rng(seed)
    A = np.eye(nx) + 0.1 * rng.standard_normal((nx, nx)) * (rng.random((nx, nx)) < 0.3)
    A *= 0.98 / max(1.0, np.abs(np.linalg.eigvals(A)).max())
    Bu = 0.2 * rng.standard_normal((nx, nu))
    x0 = rng.uniform(-1, 1, nx)
    per = nu + nx
    n = horizon * per
    H = np.tile(np.concatenate([0.1 * np.ones(nu), np.ones(nx)]), horizon)
    q = np.zeros(n)
    rows, cols, vals = [], [], []
    d = np.zeros(horizon * nx)
    for t in range(horizon):
        ci = t * nx + np.arange(nx)
        base = t * per
        rows += [np.repeat(ci, nu), ci]
        cols += [np.tile(base + np.arange(nu), nx), base + nu + np.arange(nx)]
        vals += [-Bu.ravel(), np.ones(nx)]
        if t == 0:
            d[ci] = A @ x0
        else:
            prev = (t - 1) * per + nu
            rows.append(np.repeat(ci, nx))
            cols.append(np.tile(prev + np.arange(nx), nx))
            vals.append(-A.ravel())
    C = sp.coo_matrix((np.concatenate(vals), (np.concatenate(rows), np.concatenate(cols))),
                      shape=(horizon * nx, n)).tocsr()
    C.eliminate_zeros()
    bound = np.tile(np.concatenate([0.5 * np.ones(nu), 2.0 * np.ones(nx)]), horizon)
    return H, q, C, d, -bound, bound


class KKT:
    """The upper triangle of [[H + Sigma + rho I, C'], [C, -delta I]] on one
    fixed pattern: the diagonal of the primal block, C' above the diagonal,
    the dual block's diagonal."""

    def __init__(self, C, delta=1e-9):
        m, n = C.shape
        Ct = C.T.tocoo()
        self.n, self.m, self.delta = n, m, delta
        self.rows = np.concatenate([np.arange(n), Ct.row, n + np.arange(m)]).astype(np.int32)
        self.cols = np.concatenate([np.arange(n), n + Ct.col, n + np.arange(m)]).astype(np.int32)
        self.offdiag = Ct.data

    def matrix(self, primal_diagonal):
        vals = np.concatenate([primal_diagonal, self.offdiag, np.full(self.m, -self.delta)])
        return morvane.COO(self.rows, self.cols, vals, self.n + self.m)


def solve_qp(H, q, C, d, lb, ub, tol=1e-11, max_iter=80, verbose=True):
    n, m = H.size, C.shape[0]
    kkt = KKT(C)
    z = np.clip(np.zeros(n), lb + 1e-2, ub - 1e-2)
    y = np.zeros(m)
    ll, lu = np.ones(n), np.ones(n)
    regularized, times = 0, []
    for it in range(max_iter):
        sl, su = z - lb, ub - z
        rd = H * z + q - C.T @ y - ll + lu
        rp = C @ z - d
        mu = (ll @ sl + lu @ su) / (2 * n)
        if max(np.abs(rd).max(), np.abs(rp).max(), mu) < tol:
            break
        t0 = time.perf_counter()
        sigma = ll / sl + lu / su
        rho = 0.0
        while True:
            F = morvane.ldl_factor(kkt.matrix(H + sigma + rho))
            if tuple(int(k) for k in F.inertia()) == (n, m, 0):
                break
            rho = 1e-8 if rho == 0.0 else 10 * rho
            regularized += 1

        def step(center):
            r1 = -rd + (center / sl - ll) - (center / su - lu)
            sol = np.asarray(F.solve(np.concatenate([r1, -rp])))
            dz, dy = sol[:n], -sol[n:]
            dll = (center - ll * sl - ll * dz) / sl
            dlu = (center - lu * su + lu * dz) / su
            return dz, dy, dll, dlu

        def longest(dz, dll, dlu, frac=0.99):
            a = 1.0
            for v, dv in ((sl, dz), (su, -dz), (ll, dll), (lu, dlu)):
                neg = dv < 0
                if neg.any():
                    a = min(a, frac * float(np.min(-v[neg] / dv[neg])))
            return a

        # Mehrotra's predictor-corrector: an affine step sets the centering.
        dz, dy, dll, dlu = step(0.0)
        a = longest(dz, dll, dlu, 1.0)
        mu_aff = ((sl + a * dz) @ (ll + a * dll) + (su - a * dz) @ (lu + a * dlu)) / (2 * n)
        dz, dy, dll, dlu = step((mu_aff / mu) ** 3 * mu)
        a = longest(dz, dll, dlu)
        z, y, ll, lu = z + a * dz, y + a * dy, ll + a * dll, lu + a * dlu
        times.append(time.perf_counter() - t0)
        if verbose:
            print(f"   iter {it:2d}: mu {mu:.2e}  |r_dual| {np.abs(rd).max():.1e}  "
                  f"|r_primal| {np.abs(rp).max():.1e}  step {a:.3f}  {times[-1] * 1e3:7.1f} ms")
    return z, it, times, regularized


def dense_reference(H, q, C, d, lb, ub):
    """The same QP by SciPy's SLSQP (an active-set SQP method, exact on a
    QP once it has found the active set), densely."""
    from scipy.optimize import minimize
    Cd = C.toarray()
    res = minimize(lambda z: 0.5 * z @ (H * z) + q @ z, np.zeros(H.size),
                   jac=lambda z: H * z + q, method="SLSQP", bounds=list(zip(lb, ub)),
                   constraints=[{"type": "eq", "fun": lambda z: Cd @ z - d, "jac": lambda z: Cd}],
                   options={"ftol": 1e-15, "maxiter": 1000})
    return res.x


def main(small=False, horizon=None, verbose=True):
    horizon = horizon or (6 if small else 3600)
    H, q, C, d, lb, ub = mpc_qp(horizon)
    n, m = H.size, C.shape[0]
    print(f"   MPC QP: horizon {horizon}, {n} variables, {m} equality constraints, "
          f"KKT n + m = {n + m}")
    count = morvane.factorization_count()
    t0 = time.perf_counter()
    z, iters, times, regularized = solve_qp(H, q, C, d, lb, ub, verbose=verbose)
    total = time.perf_counter() - t0
    print(f"   {iters} iterations in {total:.2f} s ({np.median(times) * 1e3:.1f} ms per iteration, "
          f"median; the first includes MUMPS's analysis), {morvane.factorization_count() - count} "
          f"LDL^T factorizations, {regularized} regularized")
    print(f"   objective {0.5 * z @ (H * z) + q @ z:.8f}, |C z - d| = {np.abs(C @ z - d).max():.1e}, "
          f"bounds active: {int(np.sum(np.isclose(z, lb, atol=1e-6) | np.isclose(z, ub, atol=1e-6)))}")
    if n <= 400:
        ref = dense_reference(H, q, C, d, lb, ub)
        err = np.abs(z - ref).max()
        print(f"   max |z - z_scipy| = {err:.1e} (scipy.optimize SLSQP, dense)")
        return z, ref
    return z, None


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--horizon", type=int, default=None)
    args = parser.parse_args()
    main(small=args.small, horizon=args.horizon)
