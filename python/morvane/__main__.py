"""`python -m morvane` prints what a bug report needs: the versions of
morvane, Python, jax, jaxlib and NumPy, the SuiteSparse and BLAS the
extension loaded, the BLAS thread count and the supernodal setting."""

import morvane  # noqa: F401  (loads the extension and its libraries)
from morvane._report import collect, format_report

print(format_report(collect()))
