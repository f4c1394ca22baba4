"""The facts a bug report needs, printed by `python -m morvane`: versions of
morvane and its Python dependencies, the SuiteSparse and BLAS the extension
actually loaded (from the process's memory map, so a wheel's own copies and
the system's can be told apart), the BLAS thread count and the supernodal
setting."""

import importlib.metadata
import platform
import re
import sys
from pathlib import Path

import morvane_cpp

# Label of each line, in order; `libraries` may span several lines.
FIELDS = ("morvane", "python", "platform", "jax", "jaxlib", "numpy", "SuiteSparse",
          "CHOLMOD", "KLU", "MUMPS", "BLAS", "BLAS threads", "supernodal", "libraries")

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


def _loaded_and_compiled(loaded: str, compiled: str) -> str:
    return loaded if loaded == compiled else f"{loaded} (compiled against {compiled})"


def collect() -> dict[str, str]:
    """The report as label -> text, labels in FIELDS order (plus UMFPACK
    after KLU when the extension was built with it)."""
    native = morvane_cpp._ext.runtime_info()
    mode = native["supernodal"]
    info = {
        "morvane": f"{_version('morvane')} ({Path(__file__).parent})",
        "python": f"{platform.python_version()} ({sys.executable})",
        "platform": platform.platform(),
        "jax": _version("jax"),
        "jaxlib": _version("jaxlib"),
        "numpy": _version("numpy"),
        "SuiteSparse": _loaded_and_compiled(native["suitesparse"], native["suitesparse_compiled"]),
        "CHOLMOD": _loaded_and_compiled(native["cholmod"], native["cholmod_compiled"]),
        "KLU": f"compiled against {native['klu_compiled']}",
    }
    if "umfpack_compiled" in native:
        info["UMFPACK"] = f"compiled against {native['umfpack_compiled']}"
    info |= {
        "MUMPS": _loaded_and_compiled(native["mumps"], native["mumps_compiled"]),
        "BLAS": f"{native['openblas_config']} (core {native['openblas_core']})",
        "BLAS threads": str(native["blas_threads"]),
        "supernodal": f"{mode} ({_SUPERNODAL.get(min(max(mode, 0), 2))})",
        "libraries": "\n".join(mapped_solver_libraries()) or "none found",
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
