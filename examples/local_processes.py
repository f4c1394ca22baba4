"""Several processes of one script on this machine, joined by JAX's
distributed runtime as a cluster of one host.

The parent calls `launch(command, num_processes)`: it starts the copies with
`--coordinator 127.0.0.1:PORT --num-processes N --process-id I` appended,
waits for all of them under one deadline and kills every copy still running
once the deadline passes or one copy has failed (the others would wait for
it forever in a collective), so that nothing is left behind.

Each copy calls `join(sys.argv)` before using JAX. On a cluster, a job
scheduler starts the copies instead and passes the same three values (see
docs/distributed.md).
"""

import argparse
import os
import socket
import subprocess
import tempfile
import time


def free_port() -> int:
    """A TCP port that nothing listens on right now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _read(f) -> str:
    f.seek(0)
    return f.read().decode(errors="replace")


def launch(command, num_processes, timeout=300.0, grace=15.0, env=None):
    """Runs `num_processes` copies of `command` (a list, e.g. [sys.executable,
    script, ...]) as one distributed job. Returns one (returncode, stdout,
    stderr) per process, in process order; a copy killed at the deadline, or
    `grace` seconds after another one failed, reports returncode None."""
    coordinator = f"127.0.0.1:{free_port()}"
    outs = [(tempfile.TemporaryFile(), tempfile.TemporaryFile()) for _ in range(num_processes)]
    procs = []
    try:
        for i, (out, err) in enumerate(outs):
            argv = [*command, "--coordinator", coordinator,
                    "--num-processes", str(num_processes), "--process-id", str(i)]
            procs.append(subprocess.Popen(argv, stdout=out, stderr=err, env=env))
        deadline = time.monotonic() + timeout
        while any(p.poll() is None for p in procs) and time.monotonic() < deadline:
            if any(p.returncode for p in procs):
                deadline = min(deadline, time.monotonic() + grace)
            time.sleep(0.05)
    finally:
        killed = set()
        for i, p in enumerate(procs):
            if p.poll() is None:
                p.kill()
                killed.add(i)
            p.wait()
    return [(None if i in killed else p.returncode, _read(out), _read(err))
            for i, (p, (out, err)) in enumerate(zip(procs, outs))]


def join(argv):
    """In a copy started by `launch` (or by hand with the same flags):
    joins the job with jax.distributed.initialize and returns the parsed
    (process_id, num_processes); None when the flags are absent."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--coordinator")
    parser.add_argument("--num-processes", type=int)
    parser.add_argument("--process-id", type=int)
    args, _ = parser.parse_known_args(argv[1:])
    if args.coordinator is None:
        return None
    import jax

    # Gloo over TCP is what the CPU client uses for collectives between
    # processes; it is the default of the installed JAX, named here so that
    # a changed default does not go unnoticed.
    jax.config.update("jax_cpu_collectives_implementation", "gloo")
    jax.distributed.initialize(coordinator_address=args.coordinator,
                               num_processes=args.num_processes, process_id=args.process_id,
                               initialization_timeout=120)
    return args.process_id, args.num_processes


def blas_threads(count):
    """This environment with `count` OpenBLAS threads per process (the BLAS
    of CHOLMOD's supernodal factorizations)."""
    return dict(os.environ, OPENBLAS_NUM_THREADS=str(count), OMP_NUM_THREADS=str(count))
