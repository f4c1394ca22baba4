"""The GMRF demo's figure: a simulated field, the posterior mean and the
marginal standard deviations of the field given noisy observations of it
(the diagonal of the posterior precision's inverse, from the selected
inverse), and the hyperparameters' path during the fit."""

import os

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

OUTPUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "output", "gmrf.png")
SIZE = (1600, 400)  # pixels


def write(path, m, field, mean, std, taus, kappa2s, truth):
    """Writes the four panels as a PNG of SIZE pixels and returns `path`."""
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    dpi = 100
    fig, axes = plt.subplots(1, 4, figsize=(SIZE[0] / dpi, SIZE[1] / dpi), dpi=dpi)
    for ax, image, title in zip(axes, (field, mean, std),
                                ("simulated field", "posterior mean", "marginal std. dev.")):
        shown = ax.imshow(image.reshape(m, m), cmap="viridis")
        ax.set_title(title)
        ax.set_xticks([])
        ax.set_yticks([])
        fig.colorbar(shown, ax=ax, fraction=0.046)
    ax = axes[3]
    ax.plot(taus, label="tau")
    ax.plot(kappa2s, label="kappa^2")
    ax.axhline(truth[0], color="C0", ls=":")
    ax.axhline(truth[1], color="C1", ls=":")
    ax.set_yscale("log")
    ax.set_xlabel("Adam step")
    ax.set_title("hyperparameters (dotted: truth)")
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=dpi)
    plt.close(fig)
    return path
