"""Batches of sparse solves sharded over processes on this machine.

64 and 256 value sets of the 2-D Laplacian on a 100 x 100 grid (n = 10^4),
each set a numeric factorization and a solve, timed as one jitted, vmapped
morvane.solve over the whole batch:

- in one process on one device;
- in one process on two CPU devices (XLA runs the two shards on two
  threads; the Cholesky engine serialises its calls under one lock);
- in two processes joined by jax.distributed, one device each, the batch
  sharded over them (each process factorizes its own half);

beside CHOLMOD called directly from C on the same matrices (raw/cholmod_batch.c,
compiled here against the same SuiteSparse), in one process and in two
processes each taking half of the sets, and beside a SciPy spsolve loop.
Every process runs one OpenBLAS thread, except in two rows that give one
process both cores' worth. The contenders run in turn, round after round; each figure is the median
over the rounds of each round's median. The processes of a job start
together at an agreed instant and are timed on the host's monotonic clock;
every run, of every contender, follows a 0.2 s pause.

Columns: wall time of the batch (the slowest process), per value set, the
speed-up over the same contender in one process, the ratio to CHOLMOD from
C in one process, the CPU time per set of all processes together (the
work, which the machine's load does not inflate much), and how much of the
time the processes of a job ran side by side.

Also: the same for lu_solve (KLU, whose numeric work runs under one compute
lock), and the per-call cost at n = 100 where sharding's own overhead
shows. The machine is shared: the load average is printed with every table.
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
from local_processes import blas_threads, join, launch  # noqa: E402
from problems import convection_diffusion, laplacian_upper  # noqa: E402
sys.path.insert(0, HERE)
from harness import compile_harness  # noqa: E402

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
    runs = []
    for r in range(REPEATS):
        inputs = [arrays(1 + r * calls + c) for c in range(calls)]
        # Process 0 names an instant of this host's monotonic clock, and
        # every process starts then.
        start = float(multihost_utils.broadcast_one_to_all(np.array(time.monotonic() + 0.2)))
        time.sleep(max(0.0, start - time.monotonic()))
        start, cpu = time.monotonic(), time.process_time()
        for args in inputs:
            jax.block_until_ready(f(*args))
        runs += [start, time.monotonic(), time.process_time() - cpu]
    print("runs " + " ".join(f"{t:.9f}" for t in runs), flush=True)


def job(runs, calls=1):
    """A job's figures per call from each process's (start, end, CPU
    seconds) per repeat, the times on this host's shared monotonic clock:
    `wall`, the slowest process's own time; `cpu`, the CPU time of all
    processes together (every thread, a spinning BLAS thread included);
    `together`, the share of that time the processes ran side by side.
    Each is the median over the repeats. The processes start at one agreed
    instant: a barrier would let them go a few milliseconds apart (one
    between two processes costs ~10 ms)."""
    runs = np.asarray(runs, float)  # (processes, repeats, 3)
    own = runs[:, :, 1] - runs[:, :, 0]
    together = (runs[:, :, 1].min(axis=0) - runs[:, :, 0].max(axis=0)) / own.max(axis=0)
    return {"wall": float(np.median(own.max(axis=0))) / calls,
            "cpu": float(np.median(runs[:, :, 2].sum(axis=0))) / calls,
            "together": float(np.median(np.clip(together, 0.0, 1.0)))}


def printed_runs(output):
    line = next(x for x in output.splitlines() if x.startswith("runs"))
    return np.array(line.split()[1:], float).reshape(-1, 3)


def scipy_loop(grid, sets):
    import scipy.sparse as sp
    import scipy.sparse.linalg as spla

    rows, cols, V, rhs, n = batch("spd", grid, sets)
    off = rows != cols
    full_r, full_c = np.concatenate([rows, cols[off]]), np.concatenate([cols, rows[off]])
    t0, cpu = time.perf_counter(), time.process_time()
    for v, b in zip(V, rhs):
        A = sp.csc_matrix((np.concatenate([v, v[off]]), (full_r, full_c)), shape=(n, n))
        spla.spsolve(A, b)
    return {"wall": time.perf_counter() - t0, "cpu": time.process_time() - cpu, "together": 1.0}


# ---------------------------------------------------------------- contenders

def morvane_run(op, grid, sets, processes, devices=1, calls=None, threads=1):
    env = blas_threads(threads)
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
    return job([printed_runs(out) for _, out, _ in results], calls or 1)


def cholmod_run(binary, data, sets, processes, passes=1, threads=1):
    """Seconds per pass over the batch, each process taking an equal share
    of the sets, measured like the morvane jobs: before every run the
    processes are given one instant 0.2 s ahead, and all start then."""
    share = sets // processes
    procs = [subprocess.Popen([binary, data, str(i * share), str(share), str(passes)],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                              env=blas_threads(threads)) for i in range(processes)]
    try:
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        runs = [[] for _ in procs]
        for _ in range(REPEATS):
            at = f"{time.monotonic() + 0.2:.9f}\n"
            for p in procs:
                p.stdin.write(at)
                p.stdin.flush()
            for p, mine in zip(procs, runs):
                mine.append([float(x) for x in p.stdout.readline().split()[1:]])
        for p in procs:
            p.stdin.close()
            p.wait(timeout=60)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    return job(runs, passes)


def write_batch(path, grid, sets):
    rows, cols, V, rhs, n = batch("spd", grid, sets)
    with open(path, "wb") as f:
        np.array([n, rows.size, sets], np.int64).tofile(f)
        rows.astype(np.int32).tofile(f)
        cols.astype(np.int32).tofile(f)
        V.tofile(f)
        rhs.tofile(f)


def interleaved(contenders):
    """Runs each contender once per round, in turn; per name, the median
    over the rounds of each figure."""
    figures = {name: [] for name in contenders}
    for _ in range(ROUNDS):
        for name, run in contenders.items():
            figures[name].append(run())
    return {name: {k: statistics.median(f[k] for f in fs) for k in fs[0]}
            for name, fs in figures.items()}


def load():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    from timing import ms, table

    print(f"{os.cpu_count()} cores; {load()} at the start", flush=True)
    folder = tempfile.mkdtemp(prefix="bench_sharding_")
    binary = compile_harness("cholmod_batch", ["-lcholmod", "-lsuitesparseconfig"])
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
            contenders["morvane, 1 process, 2 BLAS threads"] = \
                lambda: morvane_run("solve", grid, sets, 1, threads=2)
            contenders["CHOLMOD from C, 1 process, 2 BLAS threads"] = \
                lambda: cholmod_run(binary, data, sets, 1, threads=2)
            contenders["SciPy spsolve loop, 1 process"] = lambda: scipy_loop(grid, sets)
        t = interleaved(contenders)
        one = {"morvane": t["morvane, 1 process"]["wall"],
               "CHOLMOD from C": t["CHOLMOD from C, 1 process"]["wall"]}

        def speedup(name, wall):
            kind = name.split(",")[0]
            return f"{one[kind] / wall:5.2f}x" if kind in one else "-"

        rows = [[name, ms(f["wall"]), f"{f['wall'] / sets * 1e3:8.2f}", speedup(name, f["wall"]),
                 f"{f['wall'] / one['CHOLMOD from C']:5.2f}", f"{f['cpu'] / sets * 1e3:8.2f}",
                 f"{f['together']:4.0%}"] for name, f in t.items()]
        table(f"solve, {sets} value sets, 2-D Laplacian n = {grid * grid} ({load()})",
              ["contender", "ms per batch", "ms per set", "speed-up vs 1 process",
               "time / CHOLMOD 1 process", "CPU ms per set", "together"], rows)

    t = interleaved({
        "morvane lu_solve, 1 process": lambda: morvane_run("lu_solve", grid, 64, 1),
        "morvane lu_solve, 1 process x 2 devices": lambda: morvane_run("lu_solve", grid, 64, 1, devices=2),
        "morvane lu_solve, 2 processes": lambda: morvane_run("lu_solve", grid, 64, 2),
    })
    base = t["morvane lu_solve, 1 process"]["wall"]
    table(f"lu_solve (KLU), 64 value sets, convection-diffusion n = {grid * grid} ({load()})",
          ["contender", "ms per batch", "speed-up vs 1 process", "CPU ms per set", "together"],
          [[name, ms(f["wall"]), f"{base / f['wall']:5.2f}x", f"{f['cpu'] / 64 * 1e3:8.2f}",
            f"{f['together']:4.0%}"] for name, f in t.items()])

    small = 10
    data = os.path.join(folder, "small.bin")
    write_batch(data, small, 2)
    t = interleaved({
        "morvane, 1 process": lambda: morvane_run("solve", small, 2, 1, calls=200),
        "morvane, 1 process x 2 devices": lambda: morvane_run("solve", small, 2, 1, devices=2, calls=200),
        "morvane, 2 processes": lambda: morvane_run("solve", small, 2, 2, calls=200),
        "CHOLMOD from C, 1 process": lambda: cholmod_run(binary, data, 2, 1, passes=200),
    })
    base = t["morvane, 1 process"]["wall"]
    table(f"Per call, 2 value sets at n = {small * small} (microseconds; {load()})",
          ["contender", "us per call", "added vs 1 process", "CPU us per call"],
          [[name, f"{f['wall'] * 1e6:9.1f}", f"{(f['wall'] - base) * 1e6:+9.1f}",
            f"{f['cpu'] * 1e6:9.1f}"] for name, f in t.items()])
    print(f"\n{load()} at the end")


if __name__ == "__main__":
    worker() if "--worker" in sys.argv else main()
