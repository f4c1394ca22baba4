"""Base of the factor objects: a pytree around the int64[2] token that
names a factorization held by the engine, with the dimension as static data."""


class HeldFactor:
    def __init__(self, token, n: int):
        self.token = token
        self.n = n

    def tree_flatten(self):
        return (self.token,), self.n

    @classmethod
    def tree_unflatten(cls, n, children):
        return cls(children[0], n)

    def __repr__(self):
        return f"{type(self).__name__}(n={self.n}, token={self.token})"
