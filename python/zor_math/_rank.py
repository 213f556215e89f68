"""Rank checks that the package makes before a fit or an inversion.

The library's solvers call a system singular only on an exactly zero
pivot, and rounding leaves a tiny nonzero pivot in most systems that are
singular in exact arithmetic (control points on a line, two distinct x for
three coefficients, two samples in four bands); their results are then
wrong by any amount and reported as success. The package therefore
computes the numerical rank itself, by numpy.linalg.matrix_rank: the
singular values above ``S.max() * max(M, N) * eps``, eps the double
precision epsilon (2.2e-16), on

- a fit's design matrix, built from the used points centred on their mean
  and scaled into [-1, 1], each row weighted by 1 / sigma (polyfit) and
  each column divided by its Euclidean norm, so that neither the units nor
  the offsets of the coordinates decide the rank;
- each class covariance as given.
"""

from __future__ import annotations

import numpy as np

from ._common import SingularMatrixError


def rank_of_design(design: np.ndarray) -> int:
    """The numerical rank of the (n, k) matrix design with each column scaled
    to unit norm (a zero column stays zero)."""
    norms = np.sqrt(np.einsum("ij,ij->j", design, design))
    design = design / np.where(norms > 0, norms, 1.0)
    return int(np.linalg.matrix_rank(design))


def centred_unit(values: np.ndarray) -> np.ndarray:
    """values minus their mean, divided by the largest magnitude left (so
    within [-1, 1]); all zero when the values are all equal."""
    values = values - values.mean()
    reach = float(np.max(np.abs(values))) if values.size else 0.0
    return values / reach if reach > 0 else np.zeros_like(values)


def check_covariance(covariance: np.ndarray, what: str) -> None:
    """Raises SingularMatrixError when covariance has numerical rank below its
    order."""
    order = covariance.shape[0]
    rank = int(np.linalg.matrix_rank(covariance))
    if rank < order:
        raise SingularMatrixError(
            f"{what} is singular: numerical rank {rank} of {order} (singular values "
            f"not above the largest times {order} times the double epsilon); a "
            "constant band, bands that are combinations of others, or fewer distinct "
            "samples than bands + 1",
            1,
        )
