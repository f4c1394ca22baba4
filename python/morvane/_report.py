"""The facts a bug report needs, printed by `python -m morvane`: versions of
morvane and its Python dependencies, the SuiteSparse and BLAS the extension
actually loaded (from the process's memory map, so a wheel's own copies and
the system's can be told apart) against those it was compiled with, every
difference flagged, the CPUs the process may use, the BLAS thread count and
the environment variables that set threads and XLA's behaviour, and the
supernodal setting.

What each SuiteSparse library tells of its loaded version: the package's
(SuiteSparse_version) and CHOLMOD's (cholmod_version) are asked; UMFPACK's
is read from its own report of its settings; KLU before version 2 has no
way to tell it, so only its library file and the SuiteSparse package it
came with are shown (the digits of a file name are the distribution's
numbering of the library, not necessarily KLU's version).
"""

import importlib.metadata
import os
import platform
import re
import sys
from pathlib import Path

import morvane_cpp

# Label of each line, in order; `libraries` and the environments may span
# several lines.
FIELDS = ("morvane", "python", "platform", "jax", "jaxlib", "numpy", "SuiteSparse",
          "CHOLMOD", "KLU", "MUMPS", "BLAS", "BLAS threads", "CPUs", "BLAS environment",
          "XLA environment", "supernodal", "mismatches", "libraries")

# Thread counts of the BLAS (MKL's only when set: morvane does not use it,
# but another library in the process may) and what XLA reads.
_BLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS")
_XLA_VARIABLES = ("XLA_FLAGS", "JAX_PLATFORMS", "JAX_ENABLE_X64")

_SOLVER_LIBRARY = re.compile(
    r"^lib(scipy_)?(cholmod|klu|umfpack|amd|camd|colamd|ccolamd|btf|suitesparseconfig"
    r"|metis|[dz]mumps_seq|mumps_common_seq|pord_seq|mpiseq_seq|scotch|scotcherr|esmumps"
    r"|openblas\w*|blas|lapack|gfortran|quadmath|gomp)[-.]")

_SUPERNODAL = {0: "simplicial", 1: "CHOLMOD chooses per matrix", 2: "supernodal"}


def _version(dist: str) -> str:
    try:
        return importlib.metadata.version(dist)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def mapped_solver_libraries() -> list[str]:
    """Paths of the SuiteSparse, MUMPS (and SCOTCH), BLAS/LAPACK and compiler runtime libraries
    mapped into this process."""
    try:
        maps = Path("/proc/self/maps").read_text()
    except OSError:
        return []
    paths = {line.split(maxsplit=5)[5] for line in maps.splitlines() if len(line.split(maxsplit=5)) == 6}
    return sorted(p for p in paths if _SOLVER_LIBRARY.match(Path(p).name))


def _loaded_and_compiled(name: str, loaded: str, compiled: str, mismatches: list) -> str:
    if loaded == compiled:
        return loaded
    mismatches.append(f"{name} loaded {loaded}, compiled against {compiled}")
    return f"{loaded} (MISMATCH: compiled against {compiled})"


def _library_file(stem: str, libraries: list[str]) -> str | None:
    for path in libraries:
        if Path(path).name.startswith(f"lib{stem}.") or Path(path).name.startswith(f"lib{stem}-"):
            return path
    return None


def _unreported(name: str, stem: str, compiled: str, suitesparse: str, libraries: list[str],
                mismatches: list) -> str:
    """A library that cannot tell its loaded version: its file, whose
    major version (the soname's) must be the compiled one's."""
    path = _library_file(stem, libraries)
    text = f"compiled against {compiled}; loaded version not reported by {name} " \
           f"{compiled.split('.')[0]}.x"
    if path is None:
        return text + f" (no lib{stem} file mapped; SuiteSparse {suitesparse})"
    match = re.search(r"\.so\.(\d+)", Path(path).name)
    text += f" ({Path(path).name} of SuiteSparse {suitesparse})"
    if match and match.group(1) != compiled.split(".")[0]:
        mismatches.append(f"{name} file {Path(path).name} has major version {match.group(1)}, "
                          f"compiled against {compiled}")
        text += f" MISMATCH: major version {match.group(1)}"
    return text


def _cpus() -> str:
    total = os.cpu_count()
    try:
        usable = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # pragma: no cover - not on Linux
        return f"{total} (affinity unknown)"
    return f"{usable} usable (affinity) of {total}"


def _environment(names, optional=()) -> str:
    lines = [f"{v}={os.environ[v]}" if v in os.environ else f"{v} not set" for v in names]
    lines += [f"{v}={os.environ[v]}" for v in optional if v in os.environ]
    return "\n".join(lines)


def collect() -> dict[str, str]:
    """The report as label -> text, labels in FIELDS order (plus UMFPACK
    after KLU when the extension was built with it)."""
    native = morvane_cpp._ext.runtime_info()
    mode = native["supernodal"]
    libraries = mapped_solver_libraries()
    mismatches: list[str] = []
    suitesparse = native["suitesparse"]
    info = {
        "morvane": f"{_version('morvane')} ({Path(__file__).parent})",
        "python": f"{platform.python_version()} ({sys.executable})",
        "platform": platform.platform(),
        "jax": _version("jax"),
        "jaxlib": _version("jaxlib"),
        "numpy": _version("numpy"),
        "SuiteSparse": _loaded_and_compiled("SuiteSparse", suitesparse,
                                            native["suitesparse_compiled"], mismatches),
        "CHOLMOD": _loaded_and_compiled("CHOLMOD", native["cholmod"], native["cholmod_compiled"],
                                        mismatches),
    }
    if native["klu"]:
        info["KLU"] = _loaded_and_compiled("KLU", native["klu"], native["klu_compiled"], mismatches)
    else:
        info["KLU"] = _unreported("KLU", "klu", native["klu_compiled"], suitesparse, libraries,
                                  mismatches)
    if "umfpack_compiled" in native:
        if native["umfpack"]:
            info["UMFPACK"] = _loaded_and_compiled("UMFPACK", native["umfpack"],
                                                   native["umfpack_compiled"], mismatches)
        else:
            info["UMFPACK"] = _unreported("UMFPACK", "umfpack", native["umfpack_compiled"],
                                          suitesparse, libraries, mismatches)
    info |= {
        "MUMPS": _loaded_and_compiled("MUMPS", native["mumps"], native["mumps_compiled"],
                                      mismatches),
        "BLAS": f"{native['openblas_config']} (core {native['openblas_core']})",
        "BLAS threads": str(native["blas_threads"]),
        "CPUs": _cpus(),
        "BLAS environment": _environment(_BLAS_VARIABLES, optional=("MKL_NUM_THREADS",)),
        "XLA environment": _environment(_XLA_VARIABLES),
        "supernodal": f"{mode} ({_SUPERNODAL.get(min(max(mode, 0), 2))})",
        "mismatches": "\n".join(mismatches) or "none",
        "libraries": "\n".join(libraries) or "none found",
    }
    return info


def format_report(info: dict[str, str]) -> str:
    width = max(map(len, info)) + 2
    lines = []
    for label, text in info.items():
        first, *rest = text.split("\n")
        lines.append(label.ljust(width) + first)
        lines.extend(" " * width + line for line in rest)
    return "\n".join(lines)
