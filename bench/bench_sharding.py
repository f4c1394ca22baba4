"""Batches of sparse solves sharded over processes on this machine.

64 and 256 value sets of the 2-D Laplacian on a 100 x 100 grid (n = 10^4),
each set a numeric factorization and a solve, timed as one jitted, vmapped
morvane.solve over the whole batch:

- in one process on one device;
- in one process on two CPU devices (XLA runs the two shards on two
  threads; the Cholesky engine serialises its calls under one lock);
- in two processes joined by jax.distributed, one device each, the batch
  sharded over them (each process factorizes its own half);

beside CHOLMOD called directly from C on the same matrices (cholmod_batch.c,
compiled here against the same SuiteSparse), in one process and in two
processes each taking half of the sets, and beside a SciPy spsolve loop.
The contenders run in turn, round after round; each figure is the median
over the rounds of each round's median. Also: the same for lu_solve (KLU,
whose numeric work runs under one compute lock), and the per-call cost at
n = 100 where sharding's own overhead shows. The machine is shared: the
load average is printed before and after.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
from local_processes import cpu_share, join, launch  # noqa: E402
from problems import convection_diffusion, laplacian_upper  # noqa: E402

ROUNDS = 5
REPEATS = 5


def option(name, default=None, kind=int):
    return kind(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


def batch(kind, grid, sets, scale=1.0):
    """(rows, cols, values[sets, nnz], rhs[sets, n], n): value sets of one
    pattern that differ in their diagonal shift; `scale` makes new values."""
    if kind == "spd":
        rows, cols, vals, n = laplacian_upper(grid)
    else:
        rows, cols, vals, n = convection_diffusion(grid)
    shift = np.linspace(0.01, 1.0, sets)[:, None] * np.abs(vals).max() * (rows == cols)
    rhs = np.random.default_rng(0).standard_normal((sets, n))
    return rows, cols, (vals + shift) * scale, rhs, n


# ---------------------------------------------------------------- workers

def worker():
    """One process of a morvane contender: prints the monotonic clock at
    the start and at the end of each timed repeat."""
    join(sys.argv)
    import jax

    jax.config.update("jax_enable_x64", True)
    from jax.experimental import multihost_utils
    from jax.sharding import Mesh, NamedSharding, PartitionSpec as P

    import morvane

    op, grid, sets = option("--op", kind=str), option("--grid"), option("--sets")
    kind = "spd" if op == "solve" else "gen"
    rows, cols, _, rhs, n = batch(kind, grid, sets)
    solver = morvane.solve if op == "solve" else morvane.lu_solve
    f = jax.jit(jax.vmap(lambda v, b: solver(morvane.COO(rows, cols, v, n), b)))
    sharded = NamedSharding(Mesh(np.array(jax.devices()), ("batch",)), P("batch"))

    def arrays(i):
        # New values every time, so that no cached factorization answers.
        V = batch(kind, grid, sets, scale=1.0 + 1e-6 * i)[2]
        return [jax.make_array_from_callback(x.shape, sharded, lambda s, x=x: x[s]) for x in (V, rhs)]

    jax.block_until_ready(f(*arrays(0)))
    calls = option("--calls") or 1
    spans = []
    for r in range(REPEATS):
        inputs = [arrays(1 + r * calls + c) for c in range(calls)]
        # Process 0 names an instant of this host's monotonic clock, and
        # every process starts then.
        start = float(multihost_utils.broadcast_one_to_all(np.array(time.monotonic() + 0.2)))
        time.sleep(max(0.0, start - time.monotonic()))
        start = time.monotonic()
        for args in inputs:
            jax.block_until_ready(f(*args))
        spans += [start, time.monotonic()]
    print("spans " + " ".join(f"{t:.9f}" for t in spans), flush=True)


def job_seconds(spans, calls=1):
    """Seconds per call of a job from each process's (start, end) pairs,
    one per repeat, on this host's shared monotonic clock: the median over
    the repeats of the slowest process's own time. The processes start at
    one agreed instant (a barrier would let them go a few milliseconds
    apart: one between two processes costs ~10 ms); a repeat in which they
    ran less than 90% of their time together is reported."""
    spans = np.asarray(spans, float)  # (processes, repeats, 2)
    own = spans[:, :, 1] - spans[:, :, 0]
    overlap = spans[:, :, 1].min(axis=0) - spans[:, :, 0].max(axis=0)
    if np.any(overlap < 0.9 * own.max(axis=0)):
        print("  (in some repeat the processes ran less than 90% of their time together)",
              flush=True)
    return float(np.median(own.max(axis=0))) / calls


def printed_spans(output):
    line = next(x for x in output.splitlines() if x.startswith("spans"))
    return np.array(line.split()[1:], float).reshape(-1, 2)


def scipy_loop(grid, sets):
    import scipy.sparse as sp
    import scipy.sparse.linalg as spla

    rows, cols, V, rhs, n = batch("spd", grid, sets)
    off = rows != cols
    full_r, full_c = np.concatenate([rows, cols[off]]), np.concatenate([cols, rows[off]])
    t0 = time.perf_counter()
    for v, b in zip(V, rhs):
        A = sp.csc_matrix((np.concatenate([v, v[off]]), (full_r, full_c)), shape=(n, n))
        spla.spsolve(A, b)
    return time.perf_counter() - t0


# ---------------------------------------------------------------- contenders

def morvane_run(op, grid, sets, processes, devices=1, calls=None):
    env = cpu_share(processes)
    if devices > 1:
        env["XLA_FLAGS"] = f"{env.get('XLA_FLAGS', '')} --xla_force_host_platform_device_count={devices}"
    command = [sys.executable, os.path.abspath(__file__), "--worker", "--op", op,
               "--grid", str(grid), "--sets", str(sets)]
    if calls:
        command += ["--calls", str(calls)]
    results = launch(command, processes, timeout=900, env=env)
    for i, (code, out, err) in enumerate(results):
        if code != 0:
            sys.exit(f"{command}: process {i} ended with {code}\n{out}\n{err[-4000:]}")
    return job_seconds([printed_spans(out) for _, out, _ in results], calls or 1)


def cholmod_run(binary, data, sets, processes, passes=1):
    """Seconds per pass over the batch, each process taking an equal share
    of the sets, measured like the morvane jobs."""
    share = sets // processes
    start = f"{time.monotonic() + 1.0:.6f}"  # past reading and analysis
    procs = [subprocess.Popen([binary, data, str(i * share), str(share), str(REPEATS), str(passes),
                               start], stdout=subprocess.PIPE, text=True, env=cpu_share(processes))
             for i in range(processes)]
    spans = []
    for p in procs:
        out, _ = p.communicate(timeout=900)
        if p.returncode != 0:
            sys.exit(f"cholmod_batch ended with {p.returncode}")
        spans.append(printed_spans(out))
    return job_seconds(spans, passes)


def write_batch(path, grid, sets):
    rows, cols, V, rhs, n = batch("spd", grid, sets)
    with open(path, "wb") as f:
        np.array([n, rows.size, sets], np.int64).tofile(f)
        rows.astype(np.int32).tofile(f)
        cols.astype(np.int32).tofile(f)
        V.tofile(f)
        rhs.tofile(f)


def compile_harness(folder):
    binary = os.path.join(folder, "cholmod_batch")
    subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-I/usr/include/suitesparse",
                    os.path.join(HERE, "cholmod_batch.c"), "-o", binary,
                    "-lcholmod", "-lsuitesparseconfig"], check=True)
    return binary


def interleaved(contenders):
    """Runs each contender once per round, in turn; the median per name."""
    times = {name: [] for name in contenders}
    for _ in range(ROUNDS):
        for name, run in contenders.items():
            times[name].append(run())
    return {name: statistics.median(t) for name, t in times.items()}


def load():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    from timing import ms, table

    print(f"{os.cpu_count()} cores; {load()} at the start", flush=True)
    folder = tempfile.mkdtemp(prefix="bench_sharding_")
    binary = compile_harness(folder)
    grid = 100
    for sets in (64, 256):
        data = os.path.join(folder, f"batch{sets}.bin")
        write_batch(data, grid, sets)
        contenders = {
            "morvane, 1 process": lambda: morvane_run("solve", grid, sets, 1),
            "morvane, 1 process x 2 devices": lambda: morvane_run("solve", grid, sets, 1, devices=2),
            "morvane, 2 processes": lambda: morvane_run("solve", grid, sets, 2),
            "CHOLMOD from C, 1 process": lambda: cholmod_run(binary, data, sets, 1),
            "CHOLMOD from C, 2 processes": lambda: cholmod_run(binary, data, sets, 2),
        }
        if sets == 64:
            contenders["SciPy spsolve loop, 1 process"] = lambda: scipy_loop(grid, sets)
        t = interleaved(contenders)
        one = {"morvane": t["morvane, 1 process"], "CHOLMOD from C": t["CHOLMOD from C, 1 process"]}

        def speedup(name, s):
            kind = name.split(",")[0]
            return f"{one[kind] / s:5.2f}x" if kind in one else "-"

        rows = [[name, ms(s), f"{s / sets * 1e3:8.2f}", speedup(name, s),
                 f"{s / one['CHOLMOD from C']:5.2f}"] for name, s in t.items()]
        table(f"solve, {sets} value sets, 2-D Laplacian n = {grid * grid} ({load()})",
              ["contender", "ms per batch", "ms per set", "speed-up vs 1 process",
               "time / CHOLMOD 1 process"], rows)

    t = interleaved({
        "morvane lu_solve, 1 process": lambda: morvane_run("lu_solve", grid, 64, 1),
        "morvane lu_solve, 1 process x 2 devices": lambda: morvane_run("lu_solve", grid, 64, 1, devices=2),
        "morvane lu_solve, 2 processes": lambda: morvane_run("lu_solve", grid, 64, 2),
    })
    base = t["morvane lu_solve, 1 process"]
    table(f"lu_solve (KLU), 64 value sets, convection-diffusion n = {grid * grid} ({load()})",
          ["contender", "ms per batch", "speed-up vs 1 process"],
          [[name, ms(s), f"{base / s:5.2f}x"] for name, s in t.items()])

    small = 10
    data = os.path.join(folder, "small.bin")
    write_batch(data, small, 2)
    t = interleaved({
        "morvane, 1 process": lambda: morvane_run("solve", small, 2, 1, calls=200),
        "morvane, 1 process x 2 devices": lambda: morvane_run("solve", small, 2, 1, devices=2, calls=200),
        "morvane, 2 processes": lambda: morvane_run("solve", small, 2, 2, calls=200),
        "CHOLMOD from C, 1 process": lambda: cholmod_run(binary, data, 2, 1, passes=200),
    })
    base = t["morvane, 1 process"]
    table(f"Per call, 2 value sets at n = {small * small} (microseconds; {load()})",
          ["contender", "us per call", "added vs 1 process"],
          [[name, f"{s * 1e6:9.1f}", f"{(s - base) * 1e6:+9.1f}"] for name, s in t.items()])
    print(f"\n{load()} at the end")


if __name__ == "__main__":
    worker() if "--worker" in sys.argv else main()
