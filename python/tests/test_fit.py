"""Control-point transforms and the polynomial fit."""

import ctypes

import numpy as np
import pytest

import zor_math
from conftest import THREADS, assert_same_bits, ptr

COEFFICIENTS = {1: 3, 2: 4, 3: 6, 4: 10}
NAMES = {1: "affine", 2: "bilinear", 3: "quadratic", 4: "cubic"}


def _terms(kind, x, y):
    """Design columns in the library's term order."""
    one = np.ones_like(x)
    return {
        1: [x, y, one],
        2: [x, y, x * y, one],
        3: [x * x, y * y, x * y, x, y, one],
        4: [x**3, y**3, x * x * y, x * y * y, x * x, y * y, x * y, x, y, one],
    }[kind]


def _control_points(rng, n=25):
    src = rng.uniform(0, 1000, (n, 2))
    x, y = src[:, 0] / 1000, src[:, 1] / 1000
    dst = np.stack(
        [300 + 200 * x + 30 * y + 5 * x * y * y, 100 - 20 * x + 180 * y + 4 * x**3], axis=1
    ) + rng.normal(0, 0.2, (n, 2))
    use = np.ones(n, dtype=bool)
    use[::5] = False
    return src, dst, use


def _export_fit(exports, kind, src, dst, use):
    n, k = src.shape[0], COEFFICIENTS[kind]
    cols = [np.ascontiguousarray(a) for a in (src[:, 0], src[:, 1], dst[:, 0], dst[:, 1])]
    flags = use.astype(np.int32)
    cx, cy, rx, ry = np.zeros(k), np.zeros(k), np.zeros(n), np.zeros(n)
    rms = [ctypes.c_double() for _ in range(3)]
    status = exports.CalcTransCoeff(
        kind,
        n,
        ptr(flags),
        *map(ptr, cols),
        ptr(cx),
        ptr(cy),
        ptr(rx),
        ptr(ry),
        *map(ctypes.byref, rms),
    )
    assert status == 0
    return cx, cy, rx, ry, [r.value for r in rms]


@pytest.mark.parametrize("kind", [1, 2, 3, 4])
def test_raw_fit_is_the_exports(exports, rng, kind):
    src, dst, use = _control_points(rng)
    t = zor_math.fit_transform(src, dst, NAMES[kind], use=use, centred=False)
    cx, cy, rx, ry, rms = _export_fit(exports, kind, src, dst, use)
    assert_same_bits(t.coef_x, cx)
    assert_same_bits(t.coef_y, cy)
    assert_same_bits(t.residuals, np.stack([rx, ry], axis=1))
    assert [t.rms_x, t.rms_y, t.rms_total] == rms
    check = ~use
    assert t.check_rms_x == pytest.approx(np.sqrt(np.mean(rx[check] ** 2)), rel=1e-12)
    assert t.check_rms_total == pytest.approx(
        np.sqrt(np.mean(rx[check] ** 2 + ry[check] ** 2)), rel=1e-12
    )
    np.testing.assert_allclose(t.residual_total, np.hypot(rx, ry), rtol=1e-15)


@pytest.mark.parametrize("kind", [1, 2, 3, 4])
def test_centred_fit_is_least_squares_on_centred_coordinates(rng, kind):
    src, dst, use = _control_points(rng)
    src = src + (512_000.0, 4_100_000.0)  # map coordinates in metres
    t = zor_math.fit_transform(src, dst, NAMES[kind], use=use)
    x0, y0 = src[use].mean(axis=0)
    reach = np.abs(src[use] - (x0, y0)).max()
    assert t.src_offset == pytest.approx((x0, y0)) and 0.5 <= reach * t.scale < 1.0
    assert t.dst_offset == pytest.approx(tuple(dst[use].mean(axis=0)))
    cx, cy = (src[:, 0] - t.src_offset[0]) * t.scale, (src[:, 1] - t.src_offset[1]) * t.scale
    design = np.stack(_terms(kind, cx, cy), axis=1)
    for axis, coef in ((0, t.coef_x), (1, t.coef_y)):
        expected, *_ = np.linalg.lstsq(design[use], dst[use, axis] - t.dst_offset[axis], rcond=None)
        np.testing.assert_allclose(coef, expected, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(t.apply(src) - dst, t.residuals, atol=1e-8)


@pytest.mark.parametrize("kind", [1, 4])
def test_centred_fit_is_the_export_on_the_centred_points(exports, rng, kind):
    # The offsets are the used points' means summed in order; the fit is
    # then the export's, bit for bit, on the centred coordinates.
    src, dst, use = _control_points(rng, 40)
    src = src + (512_000.0, 4_100_000.0)
    t = zor_math.fit_transform(src, dst, NAMES[kind], use=use)
    count = use.sum()
    assert t.src_offset == tuple(np.cumsum(src[use], axis=0)[-1] / count)
    assert t.dst_offset == tuple(np.cumsum(dst[use], axis=0)[-1] / count)
    cx, cy, rx, ry, rms = _export_fit(
        exports, kind, (src - t.src_offset) * t.scale, dst - t.dst_offset, use
    )
    assert_same_bits(t.coef_x, cx)
    assert_same_bits(t.coef_y, cy)
    assert_same_bits(t.residuals, np.stack([rx, ry], axis=1))
    assert_same_bits(t.residual_total, np.sqrt(rx * rx + ry * ry))
    assert [t.rms_x, t.rms_y, t.rms_total] == rms


def test_centring_keeps_accuracy_with_map_coordinates_as_source():
    # A 0.03 degree scene: UTM metres as source, pixels as target through a
    # smooth third-order mapping; check points between the used ones.
    grid = np.linspace(0.0, 1.0, 9)
    gx, gy = np.meshgrid(grid, grid)
    u, v = gx.ravel(), gy.ravel()
    src = np.stack([500_000 + 2_700 * u, 4_000_000 + 3_300 * v], axis=1)
    dst = np.stack([1000 * u + 3 * u * u * v + 2 * v**3, 1100 * v - 4 * u**3 + u * v], axis=1)
    use = np.ones(u.size, dtype=bool)
    use[1::2] = False
    centred = zor_math.fit_transform(src, dst, "cubic", use=use)
    assert centred.check_rms_total < 1e-6
    raw = zor_math.fit_transform(src, dst, "cubic", use=use, centred=False)
    assert raw.check_rms_total > 1000 * centred.check_rms_total


def test_centring_takes_subnormal_coordinates():
    # Their reach would ask for a scale beyond the double range.
    src = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0], [1.0, 1.0]])
    dst = src @ [[2.0, 1.0], [-1.0, 3.0]] + 5.0
    t = zor_math.fit_transform(src * 1e-310, dst, "affine")
    assert t.scale == 2.0**1023
    np.testing.assert_allclose(t.apply(src * 1e-310), dst, atol=1e-12)


@pytest.mark.parametrize("kind", [1, 2, 3, 4])
def test_apply_is_the_export_per_point(exports, rng, kind):
    k = COEFFICIENTS[kind]
    coef_x, coef_y = rng.normal(0, 2, k), rng.normal(0, 2, k)
    points = rng.uniform(-500, 3000, (1001, 2))
    x, y = (np.ascontiguousarray(points[:, i]) for i in (0, 1))
    offsets = dict(src_offset=(1250.0, 875.5), scale=2.0**-11, dst_offset=(-3.25, 7.5))
    cases = [
        (zor_math.Transform(kind, coef_x, coef_y), x, y, (0.0, 0.0)),
        (
            zor_math.Transform(kind, coef_x, coef_y, **offsets),
            (x - 1250.0) * 2.0**-11,
            (y - 875.5) * 2.0**-11,
            (-3.25, 7.5),
        ),
    ]
    for transform, fx, fy, (X0, Y0) in cases:
        ex, ey = np.zeros(x.size), np.zeros(x.size)
        fx, fy = np.ascontiguousarray(fx), np.ascontiguousarray(fy)
        for i in range(x.size):
            exports.DoXYTransform(
                kind,
                ptr(coef_x),
                ptr(coef_y),
                1,
                fx.ctypes.data + 8 * i,
                fy.ctypes.data + 8 * i,
                ex.ctypes.data + 8 * i,
                ey.ctypes.data + 8 * i,
            )
        expected = np.stack([ex + X0, ey + Y0], axis=1)
        for threads in THREADS:
            assert_same_bits(transform.apply(points, threads=threads), expected)
        out = np.empty_like(points)
        assert transform(points, out=out) is out
        assert_same_bits(out, expected)


@pytest.mark.parametrize("kind,points", [(1, 2), (2, 3), (3, 5), (4, 9)])
def test_too_few_used_points(rng, kind, points):
    src, dst = rng.uniform(0, 10, (points + 3, 2)), rng.uniform(0, 10, (points + 3, 2))
    use = np.arange(points + 3) < points
    with pytest.raises(zor_math.TooFewPointsError) as error:
        zor_math.fit_transform(src, dst, NAMES[kind], use=use)
    assert error.value.status == 100
    zor_math.fit_transform(src[: points + 1], dst[: points + 1], NAMES[kind])  # one more suffices


def test_collinear_points_are_singular():
    src = np.stack([np.arange(6.0), 2 * np.arange(6.0)], axis=1)
    with pytest.raises(zor_math.SingularMatrixError):
        zor_math.fit_transform(src, src, "affine")


# Exactly degenerate layouts that rounding leaves with tiny nonzero pivots:
# the library alone would report success with a wildly wrong fit.
_LINE = np.arange(20.0)[:, None] * (3.0, 7.0) + (100.0, 50.0)
_TWO_LINES = np.concatenate([_LINE, _LINE * (1.0, 1.0) + (0.0, 1e3)])


@pytest.mark.parametrize("centred", [False, True])
@pytest.mark.parametrize(
    "kind,src",
    [
        (1, _LINE),
        (2, _LINE),
        (3, _LINE),
        (4, _LINE),
        # Two parallel lines fix an affine map, not a quadratic.
        (3, _TWO_LINES),
        (4, _TWO_LINES),
    ],
)
def test_rank_deficient_layouts_are_singular(kind, src, centred):
    with pytest.raises(zor_math.SingularMatrixError, match="numerical rank") as error:
        zor_math.fit_transform(src, src * 2.0 + 1.0, NAMES[kind], centred=centred)
    assert error.value.status == 999


def test_rank_counts_only_the_used_points(rng):
    src = np.concatenate([_LINE, rng.uniform(0, 100, (1, 2))])
    use = np.ones(21, bool)
    assert zor_math.fit_transform(src, src, "affine", use=use).rms_total < 1e-9
    use[20] = False
    with pytest.raises(zor_math.SingularMatrixError):
        zor_math.fit_transform(src, src, "affine", use=use)
    # A non-finite check point is left alone; a non-finite used point is refused.
    src[20] = np.nan
    with pytest.raises(ValueError, match="src must be finite at the used points"):
        zor_math.fit_transform(src, src, "affine")


def test_well_conditioned_fits_pass_the_rank_check(rng):
    # Map coordinates in metres, a thin strip, and every kind raw or centred.
    src = rng.uniform(0, 1, (40, 2)) * (5e5, 2e3) + (3e5, 4e6)
    dst = src + rng.normal(0, 1, src.shape)
    for kind in (1, 2, 3, 4):
        for centred in (False, True):
            zor_math.fit_transform(src, dst, NAMES[kind], centred=centred)
    assert zor_math.polyfit(np.linspace(0, 1, 100), np.linspace(0, 1, 100) ** 2, 20).rms < 1e-6


def test_polyfit_is_the_export(exports, rng):
    x = rng.uniform(-2, 3, 40)
    y = 1 - 2 * x + 0.5 * x**3 + rng.normal(0, 0.1, 40)
    sigma = rng.uniform(0.05, 0.2, 40)
    use = rng.uniform(size=40) > 0.2
    fit = zor_math.polyfit(x, y, 3, sigma=sigma, use=use)
    coefficients, residuals = np.zeros(4), np.full(40, np.nan)
    rms, chi = ctypes.c_double(), ctypes.c_double()
    assert (
        exports.PolyFit(
            3,
            40,
            ptr(use.astype(np.int32)),
            ptr(x),
            ptr(y),
            ptr(sigma),
            ptr(coefficients),
            ptr(residuals),
            ctypes.byref(rms),
            ctypes.byref(chi),
        )
        == 0
    )
    assert_same_bits(fit.coefficients, coefficients)
    assert_same_bits(fit.residuals, residuals)
    assert (fit.rms, fit.chi_square) == (rms.value, chi.value)
    assert np.isnan(fit.residuals[~use]).all()


def test_polyfit_failures():
    with pytest.raises(zor_math.TooFewPointsError):
        zor_math.polyfit([0.0, 1.0], [1.0, 2.0], 2)
    with pytest.raises(zor_math.SingularMatrixError):
        zor_math.polyfit([1.0, 1.0, 1.0], [1.0, 2.0, 3.0], 1)
    # Three coefficients, two distinct x (rounding alone leaves a pivot).
    with pytest.raises(zor_math.SingularMatrixError, match="rank 2 of 3"):
        zor_math.polyfit(
            [0.1, 0.1, 0.7, 0.7, 0.7], [1.0, 2.0, 3.0, 4.0, 5.0], 2, sigma=[1.0, 2.0, 3.0, 1.0, 0.5]
        )
    with pytest.raises(ValueError, match="finite"):
        zor_math.polyfit([0.0, 1.0, 2.0], [1.0, np.nan, 2.0], 1)


@pytest.mark.parametrize(
    "kind,src,full",
    [
        (1, _LINE, False),
        (2, _LINE, False),
        (3, _LINE, False),
        (4, _LINE, False),
        (3, _TWO_LINES, False),
        (4, _TWO_LINES, False),
        (4, np.random.default_rng(3).uniform(0, 1, (40, 2)) * (5e5, 2e3) + (3e5, 4e6), True),
        (2, np.random.default_rng(4).uniform(0, 1, (4, 2)), True),
    ],
)
def test_the_compiled_rank_check_is_sure_only_of_full_rank(kind, src, full):
    # The fast check may only say "full" where the documented rank (NumPy's
    # matrix_rank of the centred, scaled design) is full.
    from zor_math import _core, _fit, _rank

    flags = np.ones(src.shape[0], np.int32)
    design = _fit._design(_rank.centred_unit(src[:, 0]), _rank.centred_unit(src[:, 1]), kind)
    assert (_rank.rank_of_design(design) == design.shape[1]) is full
    assert _core.design_clearly_full_rank(kind, flags, np.ascontiguousarray(src)) is full
