"""Base of the factor objects: a pytree around the token that names a
factorization held by the engine, with the dimension and the dtype of the
factored values as static data."""


class HeldFactor:
    def __init__(self, token, n: int, dtype=None):
        self.token = token
        self.n = n
        self.dtype = dtype

    def tree_flatten(self):
        return (self.token,), (self.n, self.dtype)

    @classmethod
    def tree_unflatten(cls, aux, children):
        return cls(children[0], *aux)

    def __repr__(self):
        return f"{type(self).__name__}(n={self.n}, dtype={self.dtype}, token={self.token})"
