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
   tau ~ Gamma(2, 1), alpha ~ U(0, 0.99)): set-up, warm-up and draws.
3. An SPDE Matern field (alpha = 2) on a triangulated square with
   n >= 10^5 vertices, Q = tau^2 (kappa^4 C + 2 kappa^2 G + G C^-1 G):
   kappa and tau fitted by SVI on the marginal likelihood of noisy
   observations at a tenth of the vertices, computed with two GMRFs
   (prior and canonical-form posterior). numpyro has no sparse path here.

    python bench/bench_gmrf.py             # everything (long: CAR at 10^4)
    python bench/bench_gmrf.py --quick     # n = 10^3 and 3*10^3, small fits

Writes bench/results/gmrf_parts<parts>.txt (the tables of the parts run,
--parts 123 by default) and merges them into gmrf.json.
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
from numpyro.infer import MCMC, NUTS, SVI, Trace_ELBO, autoguide  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))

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
        numpyro.sample("y", dist.Normal(x, 0.5), obs=y)
    return model


def nuts_fit(n, which, warmup, draws):
    world = PlanarMap(n, seed=n)
    truth = gmrf(world, 2.0, 0.9)
    x = truth.sample(jax.random.PRNGKey(1))
    y = np.asarray(x) + 0.5 * np.random.default_rng(2).standard_normal(n)
    if which == "gmrf":
        field = lambda tau, alpha: gmrf(world, tau, alpha)  # noqa: E731
    else:
        adj = world.scipy_adjacency()
        field = lambda tau, alpha: car(world, tau, alpha, adj)  # noqa: E731
    kernel = NUTS(car_model(field))
    mcmc = MCMC(kernel, num_warmup=warmup, num_samples=draws, progress_bar=False)
    start = load()
    t0 = time.perf_counter()
    # MCMC returns before its computation ends (JAX dispatches
    # asynchronously): the clock stops when the state is ready.
    mcmc.warmup(jax.random.PRNGKey(0), y, extra_fields=("num_steps",), collect_warmup=True)
    jax.block_until_ready(mcmc.post_warmup_state)
    t_warm = time.perf_counter() - t0
    warm_steps = int(np.sum(mcmc.get_extra_fields()["num_steps"]))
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
    say("\n2. NUTS fit of the CAR model (set-up and compilation are in the warm-up time)")
    say("  n  model  warm-up s (gradient steps)  draws s (gradient steps)  ms/step in draws  "
        "posterior mean tau, alpha (truth 2, 0.9)  load")
    for r in rows:
        say(f"  {r['n']}  {r['which']}  {r['t_warmup']:.1f} ({r['warm_steps']})  "
            f"{r['t_draws']:.1f} ({r['draw_steps']})  {r['t_draws'] / r['draw_steps'] * 1e3:.2f}  "
            f"{r['tau']:.3f}, {r['alpha']:.3f}  {r['load']}")


# --- 3. SPDE Matern field ----------------------------------------------------


def spde(m, steps, seed=0):
    """Fits (log kappa, log tau) of a Matern field on an m x m mesh by SVI."""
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

    def model():
        lk = numpyro.sample("log_kappa", dist.Normal(np.log(5.0), 1.0))
        lt = numpyro.sample("log_tau", dist.Normal(np.log(0.1), 1.0))
        numpyro.factor("y", log_marginal(lk, lt))

    guide = autoguide.AutoNormal(model, init_scale=0.05)
    svi = SVI(model, guide, numpyro.optim.Adam(0.05), Trace_ELBO())
    start = load()
    t0 = time.perf_counter()
    state = svi.init(jax.random.PRNGKey(seed))
    update = jax.jit(svi.update)
    state, _ = update(state)
    jax.block_until_ready(state)
    t_first = time.perf_counter() - t0
    t0 = time.perf_counter()
    losses = []
    for _ in range(steps - 1):
        state, loss = update(state)
        losses.append(float(loss))
    t_steps = time.perf_counter() - t0
    med = guide.median(svi.get_params(state))
    return {"n": n, "nnz_upper": int(rows.size), "observed": int(seen.size), "steps": steps,
            "t_mesh": t_mesh, "t_sample": t_sample, "t_first_step": t_first,
            "s_per_step": t_steps / (steps - 1), "kappa": float(np.exp(med["log_kappa"])),
            "tau": float(np.exp(med["log_tau"])), "truth": [10.0, 0.05],
            "loss_first_last": [losses[0], losses[-1]], "load": f"{start}-{load()}"}


def morvane_coo(rows, cols, values, n):
    import morvane
    return morvane.COO(rows, cols, values, n)


def table_spde(r):
    say(f"\n3. SPDE Matern field (alpha = 2) on a mesh with n = {r['n']} vertices "
        f"(Q upper triangle: {r['nnz_upper']} entries), {r['observed']} noisy observations")
    say(f"  mesh and FEM matrices {r['t_mesh']:.1f} s; one field sample (first call) "
        f"{r['t_sample']:.1f} s")
    say(f"  SVI (AutoNormal, Adam 0.05): first step with compilation {r['t_first_step']:.1f} s, "
        f"then {r['s_per_step']:.2f} s per step over {r['steps'] - 1} steps (load {r['load']})")
    say(f"  fitted kappa = {r['kappa']:.2f}, tau = {r['tau']:.4f} (truth 10, 0.05); "
        f"loss {r['loss_first_last'][0]:.1f} -> {r['loss_first_last'][1]:.1f}")


def save(results, parts):
    """Merges the parts done so far into gmrf.json and writes their tables:
    called after every part, so that a run cut short keeps what it ended."""
    os.makedirs(RESULTS, exist_ok=True)
    path = os.path.join(RESULTS, "gmrf.json")
    saved = {}
    if os.path.exists(path):
        with open(path) as f:
            saved = json.load(f)
    saved.update(results)
    with open(path, "w") as f:
        json.dump(saved, f, indent=1)
    with open(os.path.join(RESULTS, f"gmrf_parts{parts}.txt"), "w") as f:
        f.write("\n".join(LINES) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--parts", default="123")
    parser.add_argument("--spde-steps", type=int, default=100)
    args = parser.parse_args()
    results = {}
    # A run of some parts replaces those parts of the saved results; a
    # quick run saves nothing.
    keep = (lambda: None) if args.quick else (lambda: save(results, args.parts))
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
        warmup, draws = (100, 100) if args.quick else (200, 200)
        results["nuts"] = []
        for n, which in plan:
            r = nuts_fit(n, which, warmup, draws)
            results["nuts"].append(r)
            say(f"  NUTS n = {n} {which}: warm-up {r['t_warmup']:.1f} s, draws {r['t_draws']:.1f} s")
        table_nuts(results["nuts"])
        keep()
    if "3" in args.parts:
        results["spde"] = spde(*((100, 20) if args.quick else (320, args.spde_steps)))
        table_spde(results["spde"])
        keep()


if __name__ == "__main__":
    main()
