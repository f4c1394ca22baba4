"""Every core of one machine: batches over the worker pool, two CPU devices
in one process, the per-call cost against JAX's own dispatch, and the LU
and Cholesky calls against the raw libraries. Contenders take turns in
every repeat (timing.interleaved); results are medians, shown as ratios.

    python bench/bench_threads.py                      # bounded default (about 15 min on 2 cores)
    python bench/bench_threads.py --full               # every size and batch
    python bench/bench_threads.py --sections dispatch,lu
    python bench/bench_threads.py --sections vmap --ops lu_solve --sizes 1000

Sections:
  vmap      jax.vmap of solve, logdet and lu_solve over a batch of value
            sets against a loop of jitted calls, for each worker count
            (morvane.set_num_threads); speed-up against workers plotted to
            bench/results/threads_speedup.png. Without --full, only batches
            whose batch x n stays within 2.6e6 run.
  devices   a child process with 2 CPU devices: the batch sharded over both
            against the same batch on one device, with 1 and 2 workers.
  dispatch  jitted solve and lu_solve at n = 9 against trivial jitted jnp
            ops with one and with the same four operands (dropped by jit, or
            kept), in wall and in process CPU time.
  lu        the RC ladder at n = 1e5: new values (morvane's refactorization
            + solve against raw klu_refactor + klu_solve) and repeated
            values (against raw klu_solve).
  large     one factorization alone, 2-D Laplacian n = 2.5e5: logdet with
            new values against raw CHOLMOD's factorize.
  small     lu_solve at n = 1e3 (items of about 0.05 ms), batch 8 and 64:
            one batched call with 1 worker, with 2 workers, and with 2
            workers and the small-item threshold off (every batch to the
            pool, as before the threshold), 60 repeats each.
  serial    the serial fraction of a batched solve from its 1- and 2-worker
            times (Amdahl), and what it projects for 16 and 64 cores.

Results: bench/results/threads.txt (the tables) and threads.json.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import jax

jax.config.update("jax_enable_x64", True)

import jax.numpy as jnp  # noqa: E402
import numpy as np  # noqa: E402

import morvane  # noqa: E402
import morvane_cpp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from problems import rc_ladder  # noqa: E402
from support import laplacian_2d  # noqa: E402
from timing import interleaved, once, ratio, table  # noqa: E402

RESULTS = os.path.join(HERE, "results")
LINES = []


def say_table(title, header, rows):
    table(title, header, rows)
    widths = [max(len(str(r[i])) for r in [header, *rows]) for i in range(len(header))]
    LINES.append(f"\n{title}")
    LINES.append("  ".join(str(h).rjust(w) for h, w in zip(header, widths)))
    for r in rows:
        LINES.append("  ".join(str(c).rjust(w) for c, w in zip(r, widths)))


def load():
    return f"{os.getloadavg()[0]:.1f}"


_CHUNK = os.urandom(4 << 20)


def ceiling(k, chunks=8):
    """A contender for `interleaved`: the same purely CPU-bound work (SHA-256
    of `chunks` 4 MB buffers, which releases the interpreter lock) over k
    threads. Its 1-thread time over its k-thread time is the speed-up the
    machine offers k threads at that moment; on a shared machine it is far
    below k."""
    import hashlib
    import threading

    def run(_):
        parts = [chunks // k + (i < chunks % k) for i in range(k)]

        def work(m):
            for _ in range(m):
                hashlib.sha256(_CHUNK).digest()

        threads = [threading.Thread(target=work, args=(m,)) for m in parts]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return time.perf_counter() - t0
    return run


def spd_problem(n):
    m = int(round(np.sqrt(n)))
    r, c, v, n = laplacian_2d(m, shift=0.01)
    return r, c, v, n


def general_problem(n):
    r, c, v, n = rc_ladder(n)
    return r, c, v, n


def value_sets(v, batch, salt):
    """`batch` distinct value sets (never seen before: salt differs per run)."""
    scale = 1.0 + 1e-3 * (np.arange(batch)[:, None] + 1) + 1e-7 * salt
    return v[None, :] * scale


OPS = {
    "solve": (spd_problem, lambda r, c, n: (lambda v, b: morvane.solve(morvane.COO(r, c, v, n), b))),
    "logdet": (spd_problem, lambda r, c, n: (lambda v, b: morvane.logdet(morvane.COO(r, c, v, n)))),
    "lu_solve": (general_problem,
                 lambda r, c, n: (lambda v, b: morvane.lu_solve(morvane.COO(r, c, v, n), b))),
}


def vmap_section(full, workers, repeats, ops=tuple(OPS), sizes=(1_000, 10_000, 100_000)):
    rows, data = [], []
    for name, (make, op_of) in OPS.items():
        if name not in ops:
            continue
        for n in sizes:
            r, c, v, n = make(n)
            b = jnp.ones(n)
            op = op_of(r, c, n)
            single = jax.jit(op)
            batched = jax.jit(jax.vmap(op, in_axes=(0, None)))
            for batch in (8, 64, 256):
                if not full and batch * n > 2_600_000:
                    continue
                salt = [0]

                def fresh():
                    salt[0] += 1
                    return jax.device_put(value_sets(v, batch, salt[0]))

                jax.block_until_ready(batched(fresh(), b))
                jax.block_until_ready(single(fresh()[0], b))

                def loop(_):
                    V = fresh()
                    t0 = time.perf_counter()
                    out = [single(V[i], b) for i in range(batch)]
                    jax.block_until_ready(out)
                    return time.perf_counter() - t0

                def vmapped(k):
                    def run(_):
                        morvane.set_num_threads(k)
                        V = fresh()
                        return once(batched, V, b)
                    return run

                contenders = {"loop": lambda r: (morvane.set_num_threads(1), loop(r))[1]}
                for k in workers:
                    contenders[f"vmap {k}"] = vmapped(k)
                    contenders[f"ceiling {k}"] = ceiling(k)
                before = load()
                t = interleaved(contenders, repeats)
                row = [name, n, batch, f"{t['loop'] * 1e3:.1f}"]
                row += [f"{t[f'vmap {k}'] * 1e3:.1f}" for k in workers]
                row += [ratio(t["loop"], t[f"vmap {k}"]) for k in workers]
                row += [ratio(t[f"vmap {workers[0]}"], t[f"vmap {k}"]) for k in workers[1:]]
                row += [ratio(t[f"ceiling {workers[0]}"], t[f"ceiling {k}"]) for k in workers[1:]]
                row.append(f"{before}-{load()}")
                rows.append(row)
                data.append(dict(op=name, n=n, batch=batch, seconds=t))
                print(row, flush=True)
    header = (["op", "n", "batch", "loop ms"] + [f"vmap {k}w ms" for k in workers]
              + [f"loop/vmap {k}w" for k in workers]
              + [f"{workers[0]}w/{k}w" for k in workers[1:]]
              + [f"machine {k}/{workers[0]}" for k in workers[1:]] + ["load"])
    say_table("vmap against a loop of jitted calls (new values every run)", header, rows)
    morvane.set_num_threads(morvane_cpp._ext.thread_info()["default_num_threads"])
    return data


def plot_speedup(data, workers, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6.5, 4.2))
    for d in data:
        t = d["seconds"]
        base = t[f"vmap {workers[0]}"]
        ax.plot(workers, [base / t[f"vmap {k}"] for k in workers], marker="o",
                label=f"{d['op']} n={d['n']} b={d['batch']}", alpha=0.8)
    ax.plot(workers, workers, "k--", lw=0.8, label="ideal")
    ax.set_xlabel("workers (morvane.set_num_threads)")
    ax.set_ylabel("speed-up of the vmapped call")
    ax.set_xticks(workers)
    ax.set_title(f"Batches over the worker pool ({os.cpu_count()} cores, shared machine)",
                 fontsize=9)
    ax.legend(fontsize=6, ncol=2)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def devices_child(repeats):
    """Runs in a child with 2 CPU devices; prints one JSON line."""
    from jax.sharding import Mesh, NamedSharding, PartitionSpec as P

    assert jax.device_count() == 2
    r, c, v, n = spd_problem(10_000)
    b = jnp.ones(n)
    batch = 64
    op = jax.jit(jax.vmap(lambda vals: morvane.solve(morvane.COO(r, c, vals, n), b)))
    mesh = Mesh(np.array(jax.devices()), ("b",))
    sharded = NamedSharding(mesh, P("b"))
    salt = [0]

    def fresh(where):
        salt[0] += 1
        return jax.device_put(value_sets(v, batch, salt[0]), where)

    jax.block_until_ready(op(fresh(sharded)))
    jax.block_until_ready(op(fresh(jax.devices()[0])))

    def run(where, k):
        def contender(_):
            morvane.set_num_threads(k)
            return once(op, fresh(where))
        return contender

    t = interleaved({"one device, 1w": run(jax.devices()[0], 1),
                     "one device, 2w": run(jax.devices()[0], 2),
                     "two devices, 1w": run(sharded, 1),
                     "two devices, 2w": run(sharded, 2),
                     "machine, 1 thread": ceiling(1), "machine, 2 threads": ceiling(2)}, repeats)
    print("RESULT " + json.dumps(t))


def devices_section(repeats):
    flags = os.environ.get("XLA_FLAGS", "")
    env = dict(os.environ, XLA_FLAGS=f"{flags} --xla_force_host_platform_device_count=2")
    run = subprocess.run([sys.executable, __file__, "--devices-child", "--repeats", str(repeats)],
                         env=env, capture_output=True, text=True, timeout=3000)
    line = [x for x in run.stdout.splitlines() if x.startswith("RESULT ")]
    if not line:
        raise RuntimeError(run.stdout[-3000:] + run.stderr[-3000:])
    t = json.loads(line[0][7:])
    base = t.pop("one device, 1w")
    machine = t.pop("machine, 1 thread") / t.pop("machine, 2 threads")
    t = {"one device, 1w": base, **t}
    say_table("2-D Laplacian n = 1e4, batch 64 of solve: two CPU devices in one process "
              f"(the machine's own speed-up for 2 threads meanwhile: {machine:.2f}x, load {load()})",
              ["layout", "ms", "speed-up over one device, 1 worker"],
              [[k, f"{s * 1e3:.1f}", ratio(base, s)] for k, s in t.items()])
    return t


def dispatch_section(repeats, calls=2000):
    """Per call at n = 9 with the same values. jit drops operands a function
    does not read, so the trivial op is also timed with its four operands
    kept (keep_unused=True): that is JAX's own dispatch for the operands
    morvane's call receives. Wall time is what a user sees; process CPU time
    is steadier on a loaded machine."""
    r, c, v, n = laplacian_2d(3, shift=1.0)
    A = morvane.COO(*(jax.device_put(x) for x in (r, c, v)), n)
    b = jax.device_put(np.ones(n))
    g = morvane.COO(*(jax.device_put(x) for x in general_problem(9)[:3]), 9)
    four = (A.rows, A.cols, A.values, b)
    fns = {
        "trivial jnp op, 1 operand": (jax.jit(lambda b: b * 2.0 + 1.0), (b,)),
        "trivial jnp op, 4 operands (3 dropped)": (jax.jit(lambda r, c, v, b: b * 2.0 + 1.0),
                                                   four),
        "trivial jnp op, 4 operands kept": (
            jax.jit(lambda r, c, v, b: b * 2.0 + 1.0, keep_unused=True), four),
        "morvane.solve": (jax.jit(morvane.solve), (A, b)),
        "morvane.solve, flat operands": (
            jax.jit(lambda r, c, v, b: morvane.solve(morvane.COO(r, c, v, n), b)), four),
        "morvane.lu_solve": (jax.jit(morvane.lu_solve), (g, b)),
    }
    for f, args in fns.values():
        jax.block_until_ready(f(*args))

    def per_call(f, args, clock):
        def run(_):
            t0 = clock()
            out = None
            for _ in range(calls):
                out = f(*args)
            jax.block_until_ready(out)
            return (clock() - t0) / calls
        return run

    out = {}
    for label, clock in (("wall", time.perf_counter), ("cpu", time.process_time)):
        t = interleaved({k: per_call(*fa, clock) for k, fa in fns.items()}, repeats)
        one, kept = t["trivial jnp op, 1 operand"], t["trivial jnp op, 4 operands kept"]
        say_table(f"Per call, jitted, n = 9, same values ({label} microseconds, load {load()})",
                  ["call", "us", "/ trivial 1 operand", "/ trivial 4 kept"],
                  [[k, f"{s * 1e6:.2f}", ratio(s, one), ratio(s, kept)] for k, s in t.items()])
        out[label] = t
    return out


def small_section(repeats=60):
    r, c, v, n = general_problem(1_000)
    b = jnp.ones(n)
    op = OPS["lu_solve"][1](r, c, n)
    batched = jax.jit(jax.vmap(op, in_axes=(0, None)))
    threshold = morvane_cpp._ext.thread_info()["min_parallel_unit_us"]
    rows, out = [], {}
    for batch in (8, 64):
        salt = [0]

        def fresh():
            salt[0] += 1
            return jax.device_put(value_sets(v, batch, salt[0]))

        jax.block_until_ready(batched(fresh(), b))

        def run(k, us):
            def contender(_):
                morvane.set_num_threads(k)
                morvane_cpp._ext.set_min_parallel_unit_us(us)
                return once(batched, fresh(), b)
            return contender

        before = load()
        t = interleaved({"1 worker": run(1, threshold), "2 workers": run(2, threshold),
                         "2 workers, threshold off": run(2, 0.0)}, repeats)
        morvane_cpp._ext.set_min_parallel_unit_us(threshold)
        rows.append(["lu_solve", n, batch] + [f"{s * 1e3:.3f}" for s in t.values()]
                    + [ratio(t["1 worker"], t["2 workers"]),
                       ratio(t["1 worker"], t["2 workers, threshold off"]), f"{before}-{load()}"])
        out[batch] = t
    morvane.set_num_threads(morvane_cpp._ext.thread_info()["default_num_threads"])
    say_table(f"Small items: one batched call (ms, threshold {threshold:.0f} us of CPU time)",
              ["op", "n", "batch", "1w", "2w", "2w threshold off", "1w/2w", "1w/2w off", "load"],
              rows)
    return out


def lu_section(repeats):
    from raw_lu import RawLU

    r, c, v, n = rc_ladder(100_000)
    b = jnp.ones(n)
    solve = jax.jit(lambda v, b: morvane.lu_solve(morvane.COO(r, c, v, n), b, method="klu"))
    salt = [0]

    def fresh():
        salt[0] += 1
        return jax.device_put(v * (1.0 + 1e-6 * salt[0]))

    for _ in range(4):  # fill the pattern's cache so that new values refactor
        jax.block_until_ready(solve(fresh(), b))
    same = fresh()
    jax.block_until_ready(solve(same, b))
    cpu = {}

    def raw_op(name, op):
        def run(_):
            answer = raw.timed(op)
            cpu.setdefault(name, []).append(answer["cpu_seconds"])
            return answer["seconds"]
        return run

    def ours(name, values):
        def run(_):
            v = values()
            c0, t0 = time.process_time(), time.perf_counter()
            jax.block_until_ready(solve(v, b))
            t1, c1 = time.perf_counter(), time.process_time()
            cpu.setdefault(name, []).append(c1 - c0)
            return t1 - t0
        return run

    with RawLU(r, c, v, n) as raw:
        t = interleaved({
            "raw klu_refactor + klu_solve": raw_op("raw klu_refactor + klu_solve",
                                                   "klu_refactor_solve"),
            "morvane new values": ours("morvane new values", fresh),
            "raw klu_solve": raw_op("raw klu_solve", "klu_solve"),
            "morvane repeated values": ours("morvane repeated values", lambda: same),
            "raw klu_solve, cold caches": raw_op("raw klu_solve, cold caches", "klu_solve_cold"),
        }, repeats)
    m = {k: statistics.median(x) for k, x in cpu.items()}
    pairs = [("new values: morvane / raw refactor + solve", "morvane new values",
              "raw klu_refactor + klu_solve"),
             ("repeated values: morvane / raw klu_solve", "morvane repeated values",
              "raw klu_solve"),
             ("raw klu_solve after reading 32 MB / raw klu_solve", "raw klu_solve, cold caches",
              "raw klu_solve")]
    say_table(f"LU, RC ladder n = 1e5 (ms; wall, and CPU time of each process; load {load()})",
              ["what", "wall ms", "wall ratio", "CPU ms", "CPU ratio"],
              [[what, f"{t[a] * 1e3:.2f}", ratio(t[a], t[b]), f"{m[a] * 1e3:.2f}", ratio(m[a], m[b])]
               for what, a, b in pairs])
    t = {"wall": t, "cpu": m}
    return t


def large_section(repeats):
    from raw_library import RawCholmod

    r, c, v, n = laplacian_2d(500, shift=0.01)
    logdet = jax.jit(lambda v: morvane.logdet(morvane.COO(r, c, v, n)))
    salt = [0]

    def fresh():
        salt[0] += 1
        return jax.device_put(v * (1.0 + 1e-6 * salt[0]))

    jax.block_until_ready(logdet(fresh()))
    with RawCholmod(r, c, v, n) as raw:
        raw.seconds("analyze")
        t = interleaved({"raw CHOLMOD factorize": lambda _: raw.seconds("factorize"),
                         "morvane.logdet, new values": lambda _: once(logdet, fresh())},
                        repeats)
    say_table(f"One large factorization, 2-D Laplacian n = {n} (BLAS threads "
              f"{morvane_cpp._ext.runtime_info()['blas_threads']})",
              ["what", "ms", "ratio"],
              [["raw CHOLMOD factorize", f"{t['raw CHOLMOD factorize'] * 1e3:.1f}", ""],
               ["morvane.logdet", f"{t['morvane.logdet, new values'] * 1e3:.1f}",
                ratio(t["morvane.logdet, new values"], t["raw CHOLMOD factorize"])]])
    return t


def serial_section(vmap_data, workers):
    """Amdahl: with speed-up S on p workers, the serial fraction is
    f = (p / S - 1) / (p - 1); it projects 1 / (f + (1 - f) / P) on P cores.
    On a shared machine p threads get less than p cores: the same formula
    with S divided by the machine's own speed-up for p threads (the
    ceiling contender) gives the fraction that is morvane's."""
    rows, out = [], []
    p = workers[-1]
    for d in vmap_data:
        t = d["seconds"]
        s = t[f"vmap {workers[0]}"] / t[f"vmap {p}"]
        machine = t[f"ceiling {workers[0]}"] / t[f"ceiling {p}"]

        def fraction(speedup):
            return min(max((p / speedup - 1) / (p - 1), 0.0), 1.0)

        f, f_own = fraction(s), fraction(s / machine)
        proj = [1 / (f_own + (1 - f_own) / P) for P in (16, 64)]
        rows.append([d["op"], d["n"], d["batch"], f"{s:.2f}", f"{machine:.2f}", f"{f:.3f}",
                     f"{f_own:.3f}", f"{proj[0]:.1f}", f"{proj[1]:.1f}"])
        out.append(dict(op=d["op"], n=d["n"], batch=d["batch"], speedup=s, machine=machine,
                        serial=f, serial_own=f_own, p16=proj[0], p64=proj[1]))
    say_table(f"Serial fraction from {workers[0]} and {p} workers (Amdahl), and what it projects "
              "(from the fraction net of the machine's own speed-up)",
              ["op", "n", "batch", f"speed-up {p}w", f"machine {p}w", "serial fraction",
               "net of machine", "16 cores", "64 cores"],
              rows)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sections", default="vmap,devices,dispatch,lu,small,large,serial")
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--workers", default="1,2")
    ap.add_argument("--ops", default=",".join(OPS), help="vmap section: operations to run")
    ap.add_argument("--sizes", default="1000,10000,100000", help="vmap section: sizes n")
    ap.add_argument("--devices-child", action="store_true")
    args = ap.parse_args()
    if args.devices_child:
        devices_child(args.repeats)
        return
    sections = args.sections.split(",")
    workers = [int(k) for k in args.workers.split(",")]
    print(f"cores {os.cpu_count()}, affinity {len(os.sched_getaffinity(0))}, "
          f"{morvane_cpp._ext.runtime_info()['openblas_config']}, load {load()}")
    results = {}
    if "vmap" in sections:
        results["vmap"] = vmap_section(args.full, workers, args.repeats, args.ops.split(","),
                                       [int(n) for n in args.sizes.split(",")])
        os.makedirs(RESULTS, exist_ok=True)
        plot_speedup(results["vmap"], workers, os.path.join(RESULTS, "threads_speedup.png"))
        if "serial" in sections and len(workers) > 1:
            results["serial"] = serial_section(results["vmap"], workers)
    if "devices" in sections:
        results["devices"] = devices_section(args.repeats)
    if "dispatch" in sections:
        results["dispatch"] = dispatch_section(args.repeats)
    if "lu" in sections:
        results["lu"] = lu_section(args.repeats * 2)
    if "small" in sections:
        results["small"] = small_section()
    if "large" in sections:
        results["large"] = large_section(args.repeats)
    os.makedirs(RESULTS, exist_ok=True)
    tag = "" if args.sections == ap.get_default("sections") else "_" + "_".join(sections)
    with open(os.path.join(RESULTS, f"threads{tag}.txt"), "w") as f:
        f.write("\n".join(LINES) + "\n")
    with open(os.path.join(RESULTS, f"threads{tag}.json"), "w") as f:
        json.dump(results, f, indent=1, default=str)


if __name__ == "__main__":
    main()
