"""Thin wrappers, one per custom call: each builds the jax.ffi.ffi_call with
the handler's result shapes and attributes and nothing more."""
