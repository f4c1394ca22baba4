"""The classes a failure inside a custom call arrives as."""

import jax

# A failure inside the solver (a matrix that is not positive definite or is
# singular, a stale factor token, bad indices) reaches the caller through
# JAX. It raises jax.errors.JaxRuntimeError from its Python dispatch path,
# which a compiled function's first execution takes (and every later one if
# the first failed), and ValueError from its C++ fast path, which the later
# executions of a function take once its first one succeeded. Both carry
# the same message, "<CODE>: morvane: ...". The tuple works in an except
# clause; its ValueError also catches morvane's own argument checks, whose
# messages start with the function's name instead.
SolverError = (jax.errors.JaxRuntimeError, ValueError)
