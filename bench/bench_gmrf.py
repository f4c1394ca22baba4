"""morvane.numpyro.GMRF beside numpyro's CAR on the same Delaunay maps.

numpyro's CAR (precision tau (D - alpha W)) takes its log-determinant from
a dense eigendecomposition of D^-1/2 W D^-1/2, paid whenever the
distribution meets a new adjacency (when a log_prob is traced, or every
eager call), after which a log density costs O(n); it samples through a
dense multivariate normal. The GMRF factorizes the sparse precision.

1. Per map size (n = 10^3, 3*10^3, 10^4; the GMRF alone at 10^5):
   - set-up + first log_prob: building the distribution from the adjacency
     and one eager log_prob (what a first call costs, compilation included);
   - log_prob and its gradient in (tau, alpha, x) per call, jitted, with
     new hyperparameters every call (contenders interleaved, medians);
   - samples: 10 draws eagerly (first call), and steady-state draws per
     second of the jitted sampler.
2. The whole NUTS fit of the same CAR model (x ~ CAR, y ~ N(x, 0.5^2),
   tau ~ Gamma(2, 1), alpha ~ U(0, 0.99)): set-up, warm-up and draws;
   "gmrf-marginal" is the GMRF's fit of the same model with x integrated
   out (NUTS in tau and alpha alone; see marginal_model), which numpyro's
   CAR cannot do cheaply: the posterior precision Q + I / s^2 has no
   eigendecomposition shared across (tau, alpha).
3. An SPDE Matern field (alpha = 2) on a triangulated square with
   n >= 10^5 vertices, Q = tau^2 (kappa^4 C + 2 kappa^2 G + G C^-1 G):
   kappa and tau fitted on the marginal likelihood of noisy observations
   at a tenth of the vertices, computed with two GMRFs (prior and
   canonical-form posterior): the posterior's maximum by BFGS
   (optimistix), then its Laplace approximation from the exact Hessian.
   Two hyperparameters and 10^4 observations make the posterior close to
   Gaussian and narrow (s.e. of log tau ~0.02), and strongly coupled
   (condition ~30): an SVI fit with Adam at a fixed step and a Monte
   Carlo ELBO crawls along that ridge (40 steps left kappa at 1.6 against
   10), where BFGS's curvature model gets there in a few dozen gradients.
   numpyro has no sparse path here.

    python bench/bench_gmrf.py             # everything (long: CAR at 10^4)
    python bench/bench_gmrf.py --quick     # n = 10^3 and 3*10^3, small fits
    python bench/bench_gmrf.py --parts 2 --nuts 1000:gmrf,1000:car --warmup 200 --draws 200

Writes bench/results/gmrf_parts<parts>.txt (the tables of the parts run,
--parts 123 by default; 4 is the set-up of part 1 again at n = 10^4,
repeated in fresh processes) and merges them into gmrf.json.
"""

import argparse
import json
import os
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402
import numpyro  # noqa: E402
import numpyro.distributions as dist  # noqa: E402
import optimistix as optx  # noqa: E402
from numpyro.infer import MCMC, NUTS  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

import morvane  # noqa: E402
import morvane.numpyro as mnp  # noqa: E402
from maps import Mesh, PlanarMap  # noqa: E402
from timing import interleaved, once  # noqa: E402

RESULTS = os.path.join(HERE, "results")
LINES = []


def say(text=""):
    print(text, flush=True)
    LINES.append(text)


def load():
    return f"{os.getloadavg()[0]:.1f}"


def gmrf(world, tau, alpha, loc=None):
    loc = jnp.zeros(world.n) if loc is None else loc
    return mnp.GMRF(loc, mnp.proper_car_precision(world.adjacency, tau, alpha))


def car(world, tau, alpha, adj):
    return dist.CAR(jnp.zeros(world.n), alpha, tau, adj, is_sparse=True)


# --- 1. log densities, gradients, samples -----------------------------------


def per_size(n, with_car, repeats):
    world = PlanarMap(n, seed=n)
    adj = world.scipy_adjacency()
    x = np.random.default_rng(n).standard_normal(n)
    out = {"n": n, "load": load()}

    def setup_first_gmrf():
        return float(gmrf(world, 1.0, 0.9).log_prob(x))

    def setup_first_car():
        return float(car(world, 1.0, 0.9, adj).log_prob(x))

    t0 = time.perf_counter()
    lp_g = setup_first_gmrf()
    out["setup_first_gmrf"] = time.perf_counter() - t0
    if with_car:
        t0 = time.perf_counter()
        lp_c = setup_first_car()
        out["setup_first_car"] = time.perf_counter() - t0
        out["log_prob_agreement"] = abs(lp_g - lp_c) / abs(lp_c)

    # Jitted value and gradient in (tau, alpha, x), new hyperparameters per call.
    vg_g = jax.jit(jax.value_and_grad(
        lambda th, x: gmrf(world, th[0], th[1]).log_prob(x), argnums=(0, 1)))
    theta = lambda r: jnp.array([1.0 + 1e-3 * r, 0.9 - 1e-4 * r])  # noqa: E731
    t0 = time.perf_counter()
    jax.block_until_ready(vg_g(theta(0), x))
    out["compile_vg_gmrf"] = time.perf_counter() - t0
    contenders = {"gmrf": lambda r: once(vg_g, theta(r + 1), x)}
    if with_car:
        vg_c = jax.jit(jax.value_and_grad(
            lambda th, x: car(world, th[0], th[1], adj).log_prob(x), argnums=(0, 1)))
        t0 = time.perf_counter()
        jax.block_until_ready(vg_c(theta(0), x))
        out["compile_vg_car"] = time.perf_counter() - t0  # the eigendecomposition
        contenders["car"] = lambda r: once(vg_c, theta(r + 1), x)
    med = interleaved(contenders, repeats=repeats)
    out["vg_gmrf"] = med["gmrf"]
    if with_car:
        out["vg_car"] = med["car"]

    # Samples: 10 eager draws (first call), then steady state.
    key = jax.random.PRNGKey(0)
    t0 = time.perf_counter()
    jax.block_until_ready(gmrf(world, 1.0, 0.9).sample(key, (10,)))
    out["sample10_first_gmrf"] = time.perf_counter() - t0
    draw = jax.jit(lambda k, th: gmrf(world, th[0], th[1]).sample(k, (100,)))
    jax.block_until_ready(draw(key, theta(0)))
    t = interleaved({"g": lambda r: once(draw, jax.random.PRNGKey(r), theta(r + 1))},
                    repeats=repeats)["g"]
    out["samples_per_s_gmrf"] = 100 / t
    if with_car:
        t0 = time.perf_counter()
        jax.block_until_ready(car(world, 1.0, 0.9, adj).sample(key, (10,)))
        out["sample10_first_car"] = time.perf_counter() - t0
    say(f"  n = {n}: done (load {out['load']}-{load()})")
    return out


def table_sizes(rows):
    say("\n1. Per evaluation (seconds unless noted; medians of interleaved runs; "
        "load = 1-minute load average before-after)")
    head = ("n", "set-up+1st lp GMRF", "CAR", "ratio", "value+grad GMRF ms", "CAR ms",
            "CAR/GMRF", "10 samples 1st GMRF", "CAR", "ratio", "GMRF samples/s")
    say("  ".join(head))
    for r in rows:
        c = "vg_car" in r
        cells = [
            f"{r['n']}",
            f"{r['setup_first_gmrf']:.2f}",
            f"{r['setup_first_car']:.2f}" if c else "-",
            f"{r['setup_first_car'] / r['setup_first_gmrf']:.0f}x" if c else "-",
            f"{r['vg_gmrf'] * 1e3:.2f}",
            f"{r['vg_car'] * 1e3:.3f}" if c else "-",
            f"{r['vg_car'] / r['vg_gmrf']:.3f}x" if c else "-",
            f"{r['sample10_first_gmrf']:.2f}",
            f"{r['sample10_first_car']:.2f}" if c else "-",
            f"{r['sample10_first_car'] / r['sample10_first_gmrf']:.0f}x" if c else "-",
            f"{r['samples_per_s_gmrf']:.0f}",
        ]
        say("  ".join(cells))


# --- 2. NUTS ----------------------------------------------------------------


def car_model(field):
    def model(y):
        tau = numpyro.sample("tau", dist.Gamma(2.0, 1.0))
        alpha = numpyro.sample("alpha", dist.Uniform(0.0, 0.99))
        x = numpyro.sample("x", field(tau, alpha))
        numpyro.sample("y", dist.Normal(x, NOISE_SD), obs=y)
    return model


NOISE_SD = 0.5


def marginal_model(world):
    """The same model with x integrated out, as a Gaussian x allows: with
    Q = tau (D - alpha W) and the posterior precision P = Q + I / s^2,
    log p(y | tau, alpha) = log p(x*) + log p(y | x*) - log p(x* | y) at any
    x*; at the posterior mean x* = P^-1 y / s^2 the last term needs only
    P's log-determinant. NUTS then moves in two dimensions (two
    factorizations and a solve per gradient), and x | tau, alpha, y is the
    canonical-form GMRF, exact and drawn afterwards as needed."""
    n = world.n
    diagonal = np.arange(n, dtype=np.int32)

    def model(y):
        tau = numpyro.sample("tau", dist.Gamma(2.0, 1.0))
        alpha = numpyro.sample("alpha", dist.Uniform(0.0, 0.99))
        prior = gmrf(world, tau, alpha)
        Q = prior.precision
        P = morvane.COO(jnp.concatenate([Q.rows, diagonal]), jnp.concatenate([Q.cols, diagonal]),
                        jnp.concatenate([Q.values, jnp.full(n, NOISE_SD ** -2)]), n)
        posterior = mnp.GMRF.from_canonical(P, y / NOISE_SD ** 2)
        # The identity holds at every x*: its derivative in x* is zero, and
        # stopping it there saves the mean's solve in the gradient.
        x_star = jax.lax.stop_gradient(posterior.mean)
        numpyro.factor("y", prior.log_prob(x_star)
                       + dist.Normal(x_star, NOISE_SD).log_prob(y).sum()
                       - posterior.log_prob(x_star))
    return model


def nuts_fit(n, which, warmup, draws):
    world = PlanarMap(n, seed=n)
    truth = gmrf(world, 2.0, 0.9)
    x = truth.sample(jax.random.PRNGKey(1))
    y = np.asarray(x) + NOISE_SD * np.random.default_rng(2).standard_normal(n)
    if which == "gmrf":
        model = car_model(lambda tau, alpha: gmrf(world, tau, alpha))
    elif which == "gmrf-marginal":
        model = marginal_model(world)
    else:
        adj = world.scipy_adjacency()
        model = car_model(lambda tau, alpha: car(world, tau, alpha, adj))
    kernel = NUTS(model)
    mcmc = MCMC(kernel, num_warmup=warmup, num_samples=draws, progress_bar=False)
    start = load()
    t0 = time.perf_counter()
    # MCMC returns before its computation ends (JAX dispatches
    # asynchronously): the clock stops when the state is ready.
    mcmc.warmup(jax.random.PRNGKey(0), y, extra_fields=("num_steps",), collect_warmup=True)
    jax.block_until_ready(mcmc.post_warmup_state)
    t_warm = time.perf_counter() - t0
    warm_steps = int(np.sum(mcmc.get_extra_fields()["num_steps"]))
    # Said at once: a long fit stopped during its draws keeps this much.
    say(f"  NUTS n = {n} {which}: warm-up {t_warm:.1f} s ({warm_steps} gradient steps, "
        f"load {start}-{load()})")
    t0 = time.perf_counter()
    mcmc.run(mcmc.post_warmup_state.rng_key, y, extra_fields=("num_steps",))
    jax.block_until_ready((mcmc.get_samples(), mcmc.last_state))
    t_draw = time.perf_counter() - t0
    s = mcmc.get_samples()
    steps = int(np.sum(mcmc.get_extra_fields()["num_steps"]))
    return {"n": n, "which": which, "warmup": warmup, "draws": draws, "t_warmup": t_warm,
            "t_draws": t_draw, "warm_steps": warm_steps, "draw_steps": steps,
            "tau": float(np.mean(s["tau"])), "alpha": float(np.mean(s["alpha"])),
            "load": f"{start}-{load()}"}


def table_nuts(rows):
    say("\n2. NUTS fit of the CAR model (set-up and compilation are in the warm-up time; "
        "one chain, numpyro's default tree depth)")
    say("  n  model  warm-up + draws  warm-up s (gradient steps)  draws s (gradient steps)  "
        "ms/step in draws  posterior mean tau, alpha (truth 2, 0.9)  load")
    for r in rows:
        say(f"  {r['n']}  {r['which']}  {r['warmup']} + {r['draws']}  "
            f"{r['t_warmup']:.1f} ({r['warm_steps']})  "
            f"{r['t_draws']:.1f} ({r['draw_steps']})  {r['t_draws'] / r['draw_steps'] * 1e3:.2f}  "
            f"{r['tau']:.3f}, {r['alpha']:.3f}  {r['load']}")


# --- 3. SPDE Matern field ----------------------------------------------------


def spde(m, seed=0):
    """Fits (log kappa, log tau) of a Matern field on an m x m mesh: the
    maximum of the log posterior (marginal likelihood times the prior) by
    optimistix's BFGS, then a Laplace approximation from the exact Hessian
    there (forward over reverse through the selected inverse's
    derivative)."""
    t0 = time.perf_counter()
    mesh = Mesh(m, seed=seed)
    rows, cols, c_part, g_part, gcg_part = mesh.spde_parts()
    n = mesh.n
    t_mesh = time.perf_counter() - t0

    def precision(log_kappa, log_tau):
        k2 = jnp.exp(2.0 * log_kappa)
        return morvane_coo(rows, cols, jnp.exp(2.0 * log_tau) * (k2 * k2 * c_part + 2.0 * k2 * g_part
                                                                 + gcg_part), n)

    truth = (np.log(10.0), np.log(0.05))  # range sqrt(8)/kappa ~ 0.28
    rng = np.random.default_rng(seed)
    seen = np.sort(rng.choice(n, n // 10, replace=False))
    sigma = 0.1
    t0 = time.perf_counter()
    field = mnp.GMRF(jnp.zeros(n), precision(*truth)).sample(jax.random.PRNGKey(seed))
    t_sample = time.perf_counter() - t0
    y = np.asarray(field)[seen] + sigma * rng.standard_normal(seen.size)
    obs = np.zeros(n)
    obs[seen] = 1.0 / sigma**2
    b = np.zeros(n)
    b[seen] = y / sigma**2
    diag = (rows == cols) * obs[rows]

    def log_marginal(log_kappa, log_tau):
        # p(y) = p(y | x) p(x) / p(x | y) at x = the posterior mean.
        Q = precision(log_kappa, log_tau)
        post = mnp.GMRF.from_canonical(morvane_coo(rows, cols, Q.values + diag, n), b)
        x = post.mean
        lik = jnp.sum(dist.Normal(x[seen], sigma).log_prob(y))
        return lik + mnp.GMRF(jnp.zeros(n), Q).log_prob(x) - post.log_prob(x)

    prior_mean = np.array([np.log(5.0), np.log(0.1)])  # also the starting point

    def log_post(theta):
        prior = jnp.sum(dist.Normal(prior_mean, 1.0).log_prob(theta))
        return log_marginal(theta[0], theta[1]) + prior

    start = load()
    # The gradient where the search starts: what an optimizer meets first.
    t0 = time.perf_counter()
    g0 = np.asarray(jax.jit(jax.grad(log_post))(jnp.asarray(prior_mean)))
    t_grad = time.perf_counter() - t0
    t0 = time.perf_counter()
    sol = optx.minimise(lambda th, _: -log_post(th), optx.BFGS(rtol=1e-8, atol=1e-6),
                        jnp.asarray(prior_mean), max_steps=100)
    theta = np.asarray(jax.block_until_ready(sol.value))
    t_fit = time.perf_counter() - t0
    t0 = time.perf_counter()
    H = np.asarray(jax.jit(jax.hessian(log_post))(jnp.asarray(theta)))
    t_hess = time.perf_counter() - t0
    cov = np.linalg.inv(-H)
    se = np.sqrt(np.diag(cov))
    z = (theta - np.array(truth)) / se
    return {"n": n, "nnz_upper": int(rows.size), "observed": int(seen.size),
            "method": "MAP by optimistix BFGS + Laplace (exact Hessian)",
            "t_mesh": t_mesh, "t_sample": t_sample, "t_first_grad": t_grad,
            "grad_at_start": g0.tolist(), "t_fit": t_fit, "steps": int(sol.stats["num_steps"]),
            "t_hessian": t_hess, "hessian": H.tolist(),
            "hessian_eigenvalues": np.linalg.eigvalsh(-H).tolist(),
            "log_theta": theta.tolist(), "log_se": se.tolist(), "z": z.tolist(),
            "kappa": float(np.exp(theta[0])), "tau": float(np.exp(theta[1])),
            "kappa_95": np.exp(theta[0] + np.array([-1.96, 1.96]) * se[0]).tolist(),
            "tau_95": np.exp(theta[1] + np.array([-1.96, 1.96]) * se[1]).tolist(),
            "truth": [10.0, 0.05], "load": f"{start}-{load()}"}


def morvane_coo(rows, cols, values, n):
    return morvane.COO(rows, cols, values, n)


def table_spde(r):
    say(f"\n3. SPDE Matern field (alpha = 2) on a mesh with n = {r['n']} vertices "
        f"(Q upper triangle: {r['nnz_upper']} entries), {r['observed']} noisy observations")
    say(f"  mesh and FEM matrices {r['t_mesh']:.1f} s; one field sample (first call) "
        f"{r['t_sample']:.1f} s; gradient of the log posterior at the start (first call) "
        f"{r['t_first_grad']:.1f} s: ({r['grad_at_start'][0]:.1f}, {r['grad_at_start'][1]:.1f}) "
        "in (log kappa, log tau)")
    say(f"  {r['method']}: {r['steps']} steps in {r['t_fit']:.1f} s (compilation included), "
        f"Hessian {r['t_hessian']:.1f} s; load {r['load']}")
    ev = r["hessian_eigenvalues"]
    say(f"  curvature of -log posterior at the maximum: eigenvalues {ev[0]:.0f} and {ev[1]:.0f} "
        f"(condition {ev[1] / ev[0]:.0f})")
    say(f"  kappa = {r['kappa']:.2f} (95% {r['kappa_95'][0]:.2f}-{r['kappa_95'][1]:.2f}), "
        f"tau = {r['tau']:.4f} (95% {r['tau_95'][0]:.4f}-{r['tau_95'][1]:.4f}); truth 10, 0.05; "
        f"(estimate - truth) / s.e. in log space: {r['z'][0]:+.2f}, {r['z'][1]:+.2f}")


# --- 4. set-up + first log_prob in fresh processes ---------------------------


def setup_first(n):
    """In a fresh process: building the GMRF from the adjacency and its first
    log_prob (compilation, symbolic analysis and factorization included),
    after the imports and the map."""
    world = PlanarMap(n, seed=n)
    x = np.random.default_rng(n).standard_normal(n)
    t0 = time.perf_counter()
    d = gmrf(world, 1.0, 0.9)
    t_build = time.perf_counter() - t0
    lp = float(d.log_prob(x))
    t_total = time.perf_counter() - t0
    t0 = time.perf_counter()
    float(gmrf(world, 1.1, 0.8).log_prob(x))
    return {"build": t_build, "total": t_total, "second": time.perf_counter() - t0, "lp": lp}


def setup_runs(n, repeats):
    import subprocess
    runs = []
    for _ in range(repeats):
        before = load()
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--setup-child", str(n)],
                             check=True, capture_output=True, text=True).stdout
        runs.append({**json.loads(out.strip().splitlines()[-1]), "load": f"{before}-{load()}"})
    return {"n": n, "runs": runs}


def table_setup(r):
    say(f"\n4. GMRF set-up + first log_prob at n = {r['n']}, each in a fresh process "
        "(imports and the map excluded; compilation included)")
    say("  run  build s  build + first log_prob s  second log_prob (new values) s  load")
    for k, x in enumerate(r["runs"]):
        say(f"  {k}  {x['build']:.3f}  {x['total']:.3f}  {x['second']:.3f}  {x['load']}")
    totals = sorted(x["total"] for x in r["runs"])
    say(f"  median {totals[len(totals) // 2]:.3f} s, range {totals[0]:.3f}-{totals[-1]:.3f} s")


def saved_results():
    path = os.path.join(RESULTS, "gmrf.json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)


def save(results, parts):
    """Merges the parts done so far into gmrf.json and writes their tables:
    called after every part, so that a run cut short keeps what it ended."""
    os.makedirs(RESULTS, exist_ok=True)
    path = os.path.join(RESULTS, "gmrf.json")
    saved = saved_results()
    saved.update(results)
    with open(path, "w") as f:
        json.dump(saved, f, indent=1)
    with open(os.path.join(RESULTS, f"gmrf_parts{parts}.txt"), "w") as f:
        f.write("\n".join(LINES) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--parts", default="123")
    parser.add_argument("--nuts", default="",
                        help="part 2's fits as n:model,... (model gmrf, gmrf-marginal or car)")
    parser.add_argument("--warmup", type=int, default=200)
    parser.add_argument("--draws", type=int, default=200)
    parser.add_argument("--setup-repeats", type=int, default=5)
    parser.add_argument("--setup-child", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    results = {}
    # A run of some parts replaces those parts of the saved results; a
    # quick run saves nothing.
    keep = (lambda: None) if args.quick else (lambda: save(results, args.parts))
    if args.setup_child:
        print(json.dumps(setup_first(args.setup_child)))
        return
    if "1" in args.parts:
        sizes = [(1000, True), (3000, True)] if args.quick else \
            [(1000, True), (3000, True), (10000, True), (100000, False)]
        results["sizes"] = [per_size(n, c, repeats=5 if n < 10**5 else 3) for n, c in sizes]
        table_sizes(results["sizes"])
        keep()
    if "2" in args.parts:
        plan = [(1000, "gmrf"), (1000, "car"), (3000, "gmrf"), (3000, "car")]
        if not args.quick:
            plan += [(10000, "gmrf"), (10000, "car"), (30000, "gmrf")]
        if args.nuts:
            plan = [(int(n), which) for n, which in (x.split(":") for x in args.nuts.split(","))]
        warmup, draws = (100, 100) if args.quick else (args.warmup, args.draws)
        # Fits run in several invocations (the long ones alone) add to the
        # saved table, replacing the rows of the same n and model.
        results["nuts"] = [] if args.quick else saved_results().get("nuts", [])
        for n, which in plan:
            r = nuts_fit(n, which, warmup, draws)
            results["nuts"] = [x for x in results["nuts"] if (x["n"], x["which"]) != (n, which)]
            results["nuts"] = sorted(results["nuts"] + [r], key=lambda x: (x["n"], x["which"]))
            say(f"  NUTS n = {n} {which}: warm-up {r['t_warmup']:.1f} s, draws {r['t_draws']:.1f} s")
            keep()
        table_nuts(results["nuts"])
        keep()
    if "3" in args.parts:
        results["spde"] = spde(100 if args.quick else 320)
        table_spde(results["spde"])
        keep()
    if "4" in args.parts:
        n = 1000 if args.quick else 10000
        results["setup"] = setup_runs(n, args.setup_repeats)
        table_setup(results["setup"])
        keep()


if __name__ == "__main__":
    main()
