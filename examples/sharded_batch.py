"""A batch of sparse solves sharded over processes on this machine.

    python examples/sharded_batch.py [--sets 64] [--grid 100] [--processes 2]

64 value sets of the shifted 2-D Laplacian on a 100 x 100 grid (n = 10^4),
one pattern: x_k = A_k^-1 b_k and log det A_k for every k. The script runs
the batch once in one process, then starts `--processes` processes that
join one job through jax.distributed (coordinator on 127.0.0.1), shards the
batch over their devices with a NamedSharding, and prints the speed-up.

Each process builds only its own rows of the global batch
(jax.make_array_from_callback) and factorizes only its own value sets: the
morvane calls keep the batch sharded, so nothing but the final, small
log-determinants travels between processes. Every process runs one BLAS
thread: one process per core is the layout that uses a host for batches.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from local_processes import blas_threads, join, launch  # noqa: E402


def option(name, default):
    return int(sys.argv[sys.argv.index(name) + 1]) if name in sys.argv else default


def run_batch(sets, grid):
    """One process of the job: returns the seconds of the sharded batch
    (between two barriers, best of three) and the gathered
    log-determinants."""
    import jax

    jax.config.update("jax_enable_x64", True)
    import numpy as np
    from jax.experimental import multihost_utils
    from jax.sharding import Mesh, NamedSharding, PartitionSpec as P

    import morvane
    from problems import laplacian_upper

    rows, cols, vals, n = laplacian_upper(grid)
    shifts = np.linspace(0.01, 1.0, sets)
    values = vals + shifts[:, None] * (rows == cols)  # (sets, nnz)
    rhs = np.random.default_rng(0).standard_normal((sets, n))

    # One mesh axis over every device of every process; the batch axis is
    # split along it. Each process supplies the rows its devices hold.
    mesh = Mesh(np.array(jax.devices()), ("batch",))
    sharded = NamedSharding(mesh, P("batch"))
    V = jax.make_array_from_callback(values.shape, sharded, lambda i: values[i])
    B = jax.make_array_from_callback(rhs.shape, sharded, lambda i: rhs[i])

    @jax.jit
    def solve_all(V, B):
        # One factorization per value set gives both the solve and log det.
        def one(v, b):
            (x,), logdet = morvane.solve_chain(morvane.COO(rows, cols, v, n), [b], [[0]],
                                               want_logdet=True)
            return x, logdet
        return jax.vmap(one)(V, B)

    jax.block_until_ready(solve_all(V, B))  # compile, analyse the pattern
    best = float("inf")
    for _ in range(3):  # the best of three, each on the same values
        multihost_utils.sync_global_devices("start")
        t0 = time.perf_counter()
        x, logdet = jax.block_until_ready(solve_all(V, B))
        multihost_utils.sync_global_devices("done")
        best = min(best, time.perf_counter() - t0)
    return best, multihost_utils.process_allgather(logdet, tiled=True)


def child():
    process_id, _ = join(sys.argv)
    seconds, logdets = run_batch(option("--sets", 64), option("--grid", 100))
    if process_id == 0:
        print(f"{seconds:.6f} {logdets[0]:.12e} {logdets[-1]:.12e}", flush=True)


def parent():
    sets, processes = option("--sets", 64), option("--processes", 2)
    times = {}
    for count in (1, processes):
        results = launch([sys.executable, os.path.abspath(__file__), *sys.argv[1:]], count,
                         timeout=600, env=blas_threads(1))
        for i, (code, out, err) in enumerate(results):
            if code != 0:
                sys.exit(f"process {i} of {count} ended with {code}:\n{out}\n{err[-4000:]}")
        seconds, first, last = results[0][1].split()[-3:]
        times[count] = float(seconds)
        print(f"{count} process(es): {sets} factorizations + solves + log-determinants in "
              f"{times[count] * 1e3:8.1f} ms   (log det A_0 = {first}, A_last = {last})")
    print(f"speed-up with {processes} processes: {times[1] / times[processes]:.2f}x "
          f"on {os.cpu_count()} cores (load average {os.getloadavg()[0]:.2f})")


if __name__ == "__main__":
    child() if "--coordinator" in sys.argv else parent()
