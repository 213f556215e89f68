"""Control-point transformations and the polynomial curve fit."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from . import _core
from ._common import (
    SingularMatrixError,
    Status,
    TooFewPointsError,
    bool_arg,
    checked_attributes,
    float64_array,
    float_arg,
    int_arg,
    output_array,
    raise_for_status,
    real_array,
    threads_arg,
    use_flags,
)
from ._rank import centred_unit, rank_of_design

# Transformation types by name, and their coefficients per axis.
KINDS = {"affine": 1, "bilinear": 2, "quadratic": 3, "cubic": 4}
_NAMES = {v: k for k, v in KINDS.items()}
_COEFFICIENTS = {1: 3, 2: 4, 3: 6, 4: 10}


def _kind(kind) -> int:
    if isinstance(kind, str):
        if kind not in KINDS:
            raise ValueError(f"kind must be one of {sorted(KINDS)} or 1 to 4, not {kind!r}")
        return KINDS[kind]
    value = int_arg(kind, "kind")
    if value not in _COEFFICIENTS:
        raise ValueError(
            f"kind must be 1 (affine), 2 (bilinear), 3 (quadratic) " f"or 4 (cubic), not {value}"
        )
    return value


# GDAL's polynomial orders (gdalwarp -order, GDALCreateGCPTransformer).
_ORDERS = {1: 1, 2: 3, 3: 4}


def _fit_kind(kind, order) -> int:
    """The type code that fit_transform fits: kind by name, or order as
    GDAL counts polynomial orders. An int kind is refused, because GDAL's
    2 (second order) would otherwise mean the library's 2 (bilinear)."""
    if order is not None:
        if kind is not None:
            raise TypeError("give kind or order, not both")
        value = int_arg(order, "order")
        if value not in _ORDERS:
            raise ValueError(f"order must be 1, 2 or 3 (GDAL's polynomial order), not {value}")
        return _ORDERS[value]
    if kind is None:
        return 1
    if not isinstance(kind, str):
        raise TypeError(
            f"kind must be a name ({', '.join(repr(k) for k in KINDS)}), not "
            f"{kind!r}; for a polynomial order as GDAL counts it, pass order= "
            "(order=2 is 'quadratic')"
        )
    return _kind(kind)


def _points(value, name: str) -> np.ndarray:
    return float64_array(value, name, shape=(None, 2))


# The attributes that define a Transform's mapping.
_ATTRIBUTES = ("kind", "coef_x", "coef_y", "centred", "src_offset", "scale", "dst_offset")


def _checked_transform(kind, coef_x, coef_y, centred, src_offset, scale, dst_offset):
    """A Transform's attributes as apply_transform takes them."""
    kind = _kind(kind)
    k = _COEFFICIENTS[kind]
    coef_x = float64_array(coef_x, "coef_x", shape=(k,))
    coef_y = float64_array(coef_y, "coef_y", shape=(k,))
    centred = bool(centred)
    if not centred:
        return kind, coef_x, coef_y, False, 0.0, 0.0, 1.0, 0.0, 0.0
    x0, y0 = (float(v) for v in float64_array(src_offset, "src_offset", shape=(2,)))
    X0, Y0 = (float(v) for v in float64_array(dst_offset, "dst_offset", shape=(2,)))
    return kind, coef_x, coef_y, True, x0, y0, float_arg(scale, "scale"), X0, Y0


class Transform:
    """A polynomial transformation from source to target coordinates.

    Made by ``fit_transform``, or from known coefficients. Maps points with
    ``apply`` (or by calling it).

    Parameters
    ----------
    kind : {1, 2, 3, 4} or {'affine', 'bilinear', 'quadratic', 'cubic'}
    coef_x, coef_y : array_like, shape (3,), (4,), (6,) or (10,)
        Coefficients of the target x and y polynomials, in the library's
        term order: affine x, y, 1; bilinear x, y, xy, 1; quadratic x², y²,
        xy, x, y, 1; cubic x³, y³, x²y, xy², x², y², xy, x, y, 1.
    src_offset : (x0, y0), optional
    scale : float, optional
    dst_offset : (X0, Y0), optional
        When given (a centred transform), the polynomials take
        ((x - x0) * scale, (y - y0) * scale) and (X0, Y0) is added to their
        values. Without them the polynomials take the coordinates as they are.

    Attributes
    ----------
    kind : int
    coef_x, coef_y : ndarray of float64
    centred : bool
    src_offset, scale, dst_offset
        The centring (None for a raw transform).

    A fitted transform also has:

    use : ndarray of bool, shape (n,)
        Which control points took part (the others are check points).
    residuals : ndarray of float64, shape (n, 2)
        Fitted minus target, x and y, of every control point.
    residual_total : ndarray of float64, shape (n,)
        sqrt(rx**2 + ry**2) of every point.
    rms_x, rms_y, rms_total : float
        RMS over the used points: sqrt(sum rx**2 / U), likewise y, and
        sqrt((sum rx**2 + sum ry**2) / U).
    check_rms_x, check_rms_y, check_rms_total : float
        The same over the check points (NaN when there are none).
    """

    def __init__(self, kind, coef_x, coef_y, *, src_offset=None, scale=None, dst_offset=None):
        self.kind = _kind(kind)
        k = _COEFFICIENTS[self.kind]
        self.coef_x = float64_array(coef_x, "coef_x", shape=(k,))
        self.coef_y = float64_array(coef_y, "coef_y", shape=(k,))
        given = [v is not None for v in (src_offset, scale, dst_offset)]
        if any(given) and not all(given):
            raise ValueError("src_offset, scale and dst_offset go together")
        self.centred = all(given)
        if self.centred:
            self.src_offset = tuple(
                float(v) for v in float64_array(src_offset, "src_offset", shape=(2,))
            )
            self.dst_offset = tuple(
                float(v) for v in float64_array(dst_offset, "dst_offset", shape=(2,))
            )
            self.scale = float_arg(scale, "scale", finite=True)
            if not self.scale > 0:
                raise ValueError(f"scale must be positive, not {self.scale}")
        else:
            self.src_offset = self.scale = self.dst_offset = None

    def apply(self, points, *, out=None, threads=None) -> np.ndarray:
        """Map source points to target points.

        Parameters
        ----------
        points : array_like, shape (n, 2)
            Source (x, y) pairs.
        out : ndarray of float64, shape (n, 2), optional
            Receives the result, C-contiguous. May be points itself;
            otherwise it must not overlap points.
        threads : int, optional
            Threads to use; None for one per core.

        Returns
        -------
        ndarray of float64, shape (n, 2)
            Target (X, Y) pairs. Each polynomial is evaluated term by term in
            the layout order, as the library's DoXYTransform does.
        """
        given = real_array(points, "points")
        points = _points(given, "points")
        # Each block of points is read before its results are stored, so out
        # may be points itself, but no other array that overlaps it.
        out = output_array(
            out,
            "out",
            points.shape,
            np.float64,
            [(given, "points"), (points, "points")],
            same=(given, points),
        )
        (kind, coef_x, coef_y, centred, x0, y0, scale, X0, Y0) = checked_attributes(
            self, _ATTRIBUTES, _checked_transform
        )
        _core.apply_transform(
            kind, coef_x, coef_y, points, out, centred, x0, y0, scale, X0, Y0, threads_arg(threads)
        )
        return out

    __call__ = apply

    def __repr__(self) -> str:
        return f"<zor_math.Transform {_NAMES[self.kind]}{' centred' if self.centred else ''}>"


# The exponents of x and y in each term of a transform's design matrix, in
# the library's term order (see Transform).
_EXPONENTS = {
    1: ([1, 0, 0], [0, 1, 0]),
    2: ([1, 0, 1, 0], [0, 1, 1, 0]),
    3: ([2, 0, 1, 1, 0, 0], [0, 2, 1, 0, 1, 0]),
    4: ([3, 0, 2, 1, 2, 0, 1, 1, 0, 0], [0, 3, 1, 2, 0, 2, 1, 0, 1, 0]),
}


def _design(x: np.ndarray, y: np.ndarray, kind: int) -> np.ndarray:
    """The (n, k) design matrix of a transform at the points (x, y)."""
    px, py = _EXPONENTS[kind]
    return x[:, None] ** np.array(px) * y[:, None] ** np.array(py)


def _check_design(src: np.ndarray, flags: np.ndarray, kind: int) -> None:
    """Raises SingularMatrixError when the used points do not determine the
    transform (see _rank)."""
    s = src[flags != 0]
    k = _COEFFICIENTS[kind]
    if s.shape[0] < k:
        return  # the library reports too few points
    if not np.all(np.isfinite(s)):
        raise ValueError("src must be finite at the used points")
    # Most point sets are far from degenerate, which the compiled check
    # tells at a fraction of the decomposition's cost; the others get the
    # rank itself.
    if _core.design_clearly_full_rank(kind, flags, src):
        return
    x, y = centred_unit(s[:, 0]), centred_unit(s[:, 1])
    rank = rank_of_design(_design(x, y, kind))
    if rank < k:
        raise SingularMatrixError(
            f"fit_transform: the {s.shape[0]} used control points do not determine the "
            f"{_NAMES[kind]} transform: its design matrix has numerical rank {rank} of "
            f"{k} (the points lie on a line or a curve of the transform's order, or "
            "repeat)",
            Status.REJECTED,
        )


def fit_transform(src, dst, kind=None, *, order=None, use=None, centred: bool = True) -> Transform:
    """Least-squares polynomial transformation from control points.

    Parameters
    ----------
    src : array_like, shape (n, 2)
        Source (x, y) of each control point.
    dst : array_like, shape (n, 2)
        Target (X, Y) of each control point.
    kind : {'affine', 'bilinear', 'quadratic', 'cubic'}, optional
        Affine (3 coefficients per axis), bilinear (4), second order (6) or
        third order (10). Names only: an int raises TypeError, since GDAL's
        order 2 is second order where the library's type 2 is bilinear.
        Default 'affine'.
    order : {1, 2, 3}, optional
        Instead of kind, the polynomial order as GDAL counts it
        (``gdalwarp -order``): 1 affine, 2 quadratic, 3 cubic.
    use : array_like of bool, shape (n,), optional
        Which points take part in the fit (default all); the others are check
        points, with residuals and RMS of their own.
    centred : bool, optional
        True (default): the source coordinates are centred on the used
        points' mean and scaled by a power of two into [-1, 1], and the
        targets centred on their mean, before fitting; ``apply`` maps with
        the same offsets. This keeps the normal equations well conditioned
        when the coordinates are large (map coordinates in metres).
        False: the library's fit of the raw coordinates, bit for bit.

    Returns
    -------
    Transform
        With coefficients, residuals and RMS errors (see ``Transform``).

    Raises
    ------
    TooFewPointsError
        Fewer used points than coefficients per axis.
    SingularMatrixError
        The used points do not determine the transform (on a line, too few
        distinct points): the design matrix of the used points, centred,
        scaled into [-1, 1] and its columns to unit norm, has a numerical
        rank (``numpy.linalg.matrix_rank``: singular values above the
        largest times max(n, k) times 2.2e-16) below the number of
        coefficients; or the library finds its normal matrix singular.
        Whatever the rank, judge a fit by its check points.
    ValueError
        A used point or target is not finite.
    """
    kind = _fit_kind(kind, order)
    src = _points(src, "src")
    dst = _points(dst, "dst")
    if dst.shape != src.shape:
        raise ValueError(f"dst must have shape {src.shape}, not {dst.shape}")
    n = src.shape[0]
    flags = use_flags(use, n)
    used = flags != 0
    centred = bool_arg(centred, "centred")
    _check_design(src, flags, kind)
    if not np.all(np.isfinite(dst[used])):
        raise ValueError("dst must be finite at the used points")
    # The centring (the used points' means and a power-of-two scale, see
    # FitPoints in fit.cpp), the fit and the RMS errors in one compiled call.
    k = _COEFFICIENTS[kind]
    coef_x, coef_y = np.empty(k), np.empty(k)
    residuals, residual_total = np.empty((n, 2)), np.empty(n)
    (
        status,
        rms_x,
        rms_y,
        rms_total,
        check_x,
        check_y,
        check_total,
        x0,
        y0,
        scale,
        X0,
        Y0,
    ) = _core.fit_points(kind, flags, src, dst, centred, coef_x, coef_y, residuals, residual_total)
    if status == Status.TOO_FEW_POINTS:
        raise TooFewPointsError(
            f"fit_transform: {int(np.count_nonzero(flags))} used "
            f"points; the {_NAMES[kind]} transform needs at least {k}",
            status,
        )
    raise_for_status(status, "fit_transform", singular=(Status.REJECTED,))
    # The attributes are made here, as Transform's checks would leave them.
    transform = Transform.__new__(Transform)
    transform.kind, transform.coef_x, transform.coef_y = kind, coef_x, coef_y
    transform.centred = centred
    if centred:
        transform.src_offset, transform.scale, transform.dst_offset = (x0, y0), scale, (X0, Y0)
    else:
        transform.src_offset = transform.scale = transform.dst_offset = None
    transform.use = used
    transform.residuals = residuals
    transform.residual_total = residual_total
    transform.rms_x, transform.rms_y, transform.rms_total = rms_x, rms_y, rms_total
    transform.check_rms_x, transform.check_rms_y, transform.check_rms_total = (
        check_x,
        check_y,
        check_total,
    )
    return transform


class PolyFitResult(NamedTuple):
    """Result of ``polyfit``."""

    coefficients: np.ndarray
    """a_0 .. a_degree, lowest power first."""
    residuals: np.ndarray
    """Observed minus fitted at each used point; NaN at the others."""
    rms: float
    """RMS of the used points' residuals (unweighted)."""
    chi_square: float
    """sum(((y - f) / sigma)**2) over the used points."""


def polyfit(x, y, degree: int, *, sigma=None, use=None) -> PolyFitResult:
    """Weighted least-squares fit of ``y = sum(a_p * x**p, p = 0..degree)``.

    Parameters
    ----------
    x, y : array_like, shape (n,)
    degree : int
        At least 0.
    sigma : array_like, shape (n,), optional
        Each point's standard deviation (positive); weights are 1 / sigma**2.
        Default 1 for every point.
    use : array_like of bool, shape (n,), optional
        Which points take part (default all).

    Returns
    -------
    PolyFitResult
        coefficients (lowest power first), residuals, rms, chi_square.

    Raises
    ------
    TooFewPointsError
        Fewer used points than degree + 1.
    SingularMatrixError
        The used points do not determine the polynomial (fewer distinct x
        than degree + 1): the design matrix of powers of the used x, centred
        and scaled into [-1, 1], each row divided by its sigma and each
        column scaled to unit norm, has a numerical rank
        (``numpy.linalg.matrix_rank``) below degree + 1. High degrees on
        few distinct x reach that bound by rounding alone.
    ValueError
        A used x or y is not finite.
    """
    x = float64_array(x, "x", ndim=1)
    y = float64_array(y, "y", shape=x.shape)
    degree = int_arg(degree, "degree")
    if degree < 0:
        raise ValueError(f"degree must not be negative, not {degree}")
    if degree >= 1 << 20:
        raise ValueError(f"degree is too large: {degree}")
    if sigma is None:
        sigma = np.ones(x.shape)
    else:
        sigma = float64_array(sigma, "sigma", shape=x.shape)
        if not np.all(sigma > 0):
            raise ValueError("sigma must be positive")
    flags = use_flags(use, x.shape[0])
    used = flags != 0
    if np.count_nonzero(used) >= degree + 1:
        if not (np.all(np.isfinite(x[used])) and np.all(np.isfinite(y[used]))):
            raise ValueError("x and y must be finite at the used points")
        t = centred_unit(x[used])
        with np.errstate(over="ignore"):
            weight = 1.0 / sigma[used]
        if not np.all(np.isfinite(weight)):
            raise ValueError(
                "sigma must be at least the reciprocal of the largest double " "at the used points"
            )
        powers = [weight]
        for _ in range(degree):
            powers.append(powers[-1] * t)
        rank = rank_of_design(np.stack(powers, axis=1))
        if rank < degree + 1:
            raise SingularMatrixError(
                f"polyfit: the {t.size} used points do not determine a polynomial of "
                f"degree {degree}: its design matrix has numerical rank {rank} of "
                f"{degree + 1} (too few distinct x)",
                Status.REJECTED,
            )
    coefficients = np.empty(degree + 1)
    residuals = np.full(x.shape, np.nan)
    status, rms, chi_square = _core.poly_fit(degree, flags, x, y, sigma, coefficients, residuals)
    if status == Status.TOO_FEW_POINTS:
        raise TooFewPointsError(
            f"polyfit: {int(np.count_nonzero(flags))} used points; "
            f"degree {degree} needs at least {degree + 1}",
            status,
        )
    raise_for_status(status, "polyfit", singular=(Status.REJECTED,))
    return PolyFitResult(coefficients, residuals, rms, chi_square)
