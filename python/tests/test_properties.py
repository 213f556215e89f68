"""Property-based tests: generated inputs, including the extremes of each
dtype, against exact oracles (a plain NumPy loop in the documented order,
or the exports called one pixel or point at a time). Bounded so that the
module runs in seconds."""

import ctypes

import numpy as np
import pytest

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import HealthCheck, given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402

import zor_math  # noqa: E402
from conftest import Exports, assert_same_bits, ptr  # noqa: E402
from test_classify import _per_pixel  # noqa: E402

# No example database (the tests run from a read-only tree too), and the
# same examples on every run, so that CI reports a failure reproducibly.
SETTINGS = settings(
    max_examples=100,
    deadline=None,
    database=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

CONVOLVE_TYPES = [np.uint8, np.int8, np.uint16, np.int16, np.int32, np.float32, np.float64]
# Clamps of the integer types that finish in single precision.
CLAMPS = {
    np.dtype(np.uint8): (0, 255),
    np.dtype(np.int8): (-127, 127),
    np.dtype(np.uint16): (0, 65535),
    np.dtype(np.int16): (-32767, 32767),
}


def _pixels(dtype, shape):
    """Arrays of dtype with any value, the extremes included; floats finite
    or not."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        elements = st.floats(width=dtype.itemsize * 8, allow_nan=True, allow_infinity=True)
    else:
        elements = None  # every value of the integer type
    return hnp.arrays(dtype, shape, elements=elements)


def _convolve_oracle(image, kernel, bias):
    """The documented convolution of one band: for each window the float32
    running sum of double products in kernel order, plus the bias in double,
    finished by dtype; pixels no window reaches keep their value."""
    rows, columns = image.shape
    kh, kw = kernel.shape
    result = image.copy()
    wr, wc = rows - kh, columns - kw
    if wr <= 0 or wc <= 0:
        return result
    source = image.astype(np.float64)
    total = np.zeros((wr, wc), dtype=np.float32)
    with np.errstate(all="ignore"):
        for i in range(kh):
            for j in range(kw):
                term = source[i : i + wr, j : j + wc] * np.float64(kernel[i, j])
                total = (total.astype(np.float64) + term).astype(np.float32)
        v = total.astype(np.float64) + np.float64(np.float32(bias))
        dtype = image.dtype
        if dtype in CLAMPS:
            low, high = CLAMPS[dtype]
            f = v.astype(np.float32)
            f = np.where(f < low, np.float32(low), f)
            f = np.where(f > high, np.float32(high), f)
            done = np.where(np.isnan(f), 0, np.trunc(f)).astype(dtype)
        elif dtype == np.int32:
            t = np.where(np.isnan(v), 0.0, np.trunc(v))
            done = np.clip(t, -(2.0**31), 2.0**31 - 1).astype(np.int32)
        else:
            done = v.astype(dtype)
            done[np.isnan(done)] = np.nan  # the library's NaN is the positive quiet one
    result[kh // 2 : kh // 2 + wr, kw // 2 : kw // 2 + wc] = done
    return result


@st.composite
def convolutions(draw):
    dtype = draw(st.sampled_from(CONVOLVE_TYPES))
    bands = draw(st.integers(1, 2))
    rows, columns = draw(st.integers(1, 12)), draw(st.integers(1, 12))
    image = draw(_pixels(dtype, (bands, rows, columns)))
    kernel_shape = (draw(st.integers(1, 5)), draw(st.integers(1, 5)))
    weights = st.one_of(
        st.floats(-4, 4, width=32),
        st.sampled_from([0.0, 1.0, -1.0, 0.5, float(np.float32(1 / 9))]),
        st.floats(width=32, allow_nan=False, allow_infinity=False),
    )
    kernel = draw(hnp.arrays(np.float32, kernel_shape, elements=weights))
    bias = draw(st.floats(-1e3, 1e3, width=32))
    return image, kernel, bias


@SETTINGS
@given(convolutions(), st.sampled_from([1, 3]))
def test_convolve_follows_the_documented_order(case, threads):
    image, kernel, bias = case
    expected = np.stack([_convolve_oracle(band, kernel, bias) for band in image])
    assert_same_bits(zor_math.convolve(image, kernel, bias=bias, threads=threads), expected)


@st.composite
def classifications(draw):
    bands, classes = draw(st.integers(1, 5)), draw(st.integers(1, 4))
    seed = draw(st.integers(0, 2**32 - 1))
    rng = np.random.default_rng(seed)
    centres = rng.uniform(0, 200, (classes, bands))
    labels = np.repeat(np.arange(classes), bands + 4)
    samples = centres[labels] + rng.normal(
        0, draw(st.sampled_from([0.5, 10.0, 60.0])), (labels.size, bands)
    )
    stats = zor_math.ClassStatistics.from_samples(samples, labels)
    dtype = draw(st.sampled_from([np.uint8, np.int16, np.float32, np.float64]))
    if np.dtype(dtype).kind == "f":
        elements = st.floats(-1e3, 1e3, width=np.dtype(dtype).itemsize * 8)
    else:
        elements = None
    image = draw(
        hnp.arrays(
            dtype, (bands, draw(st.integers(1, 6)), draw(st.integers(1, 6))), elements=elements
        )
    )
    rule = draw(st.sampled_from(zor_math._classify.RULES))
    threshold = None
    if rule in ("minimum_distance", "mahalanobis", "spectral_angle"):
        threshold = draw(st.one_of(st.none(), st.floats(0, 1e5)))
    force_assign = rule == "parallelepiped" and draw(st.booleans())
    return image, stats, rule, threshold, force_assign


@SETTINGS
@given(classifications(), st.sampled_from([1, 4]))
def test_classify_is_the_exports_per_pixel(case, threads):
    image, stats, rule, threshold, force_assign = case
    expected = _per_pixel(Exports, rule, image, stats, threshold, force_assign)
    got = zor_math.classify(
        image, stats, rule, threshold=threshold, force_assign=force_assign, threads=threads
    )
    assert_same_bits(got[0], expected[0])
    assert_same_bits(got[1], expected[1])


COEFFICIENTS = {1: 3, 2: 4, 3: 6, 4: 10}
NAMES = {1: "affine", 2: "bilinear", 3: "quadratic", 4: "cubic"}
coordinates = st.floats(-1e7, 1e7, allow_nan=False)


@st.composite
def transforms(draw):
    kind = draw(st.sampled_from([1, 2, 3, 4]))
    k = COEFFICIENTS[kind]
    coefficients = hnp.arrays(np.float64, (k,), elements=st.floats(-1e3, 1e3))
    points = draw(hnp.arrays(np.float64, (draw(st.integers(0, 40)), 2), elements=coordinates))
    centring = None
    if draw(st.booleans()):
        centring = dict(
            src_offset=(draw(coordinates), draw(coordinates)),
            scale=2.0 ** draw(st.integers(-30, 4)),
            dst_offset=(draw(coordinates), draw(coordinates)),
        )
    return kind, draw(coefficients), draw(coefficients), points, centring


@SETTINGS
@given(transforms(), st.sampled_from([1, 3]))
def test_apply_is_the_export_per_point(case, threads):
    kind, coef_x, coef_y, points, centring = case
    transform = zor_math.Transform(kind, coef_x, coef_y, **(centring or {}))
    x, y = points[:, 0].copy(), points[:, 1].copy()
    X0 = Y0 = 0.0
    if centring:
        (x0, y0), scale, (X0, Y0) = (
            centring["src_offset"],
            centring["scale"],
            centring["dst_offset"],
        )
        x, y = (x - x0) * scale, (y - y0) * scale
    ex, ey = np.zeros(x.size), np.zeros(x.size)
    one = [np.zeros(1) for _ in range(4)]
    for i in range(x.size):
        one[0][0], one[1][0] = x[i], y[i]
        Exports.DoXYTransform(kind, ptr(coef_x), ptr(coef_y), 1, *map(ptr, one))
        ex[i], ey[i] = one[2][0] + X0, one[3][0] + Y0
    expected = np.stack([ex, ey], axis=1).reshape(points.shape)
    assert_same_bits(transform.apply(points, threads=threads), expected)
    in_place = points.copy()
    transform.apply(in_place, out=in_place, threads=threads)
    assert_same_bits(in_place, expected)


@SETTINGS
@given(
    st.sampled_from([1, 2, 3, 4]),
    hnp.arrays(
        np.float64,
        st.tuples(st.integers(3, 24), st.just(2)),
        elements=st.one_of(st.integers(-50, 50).map(float), coordinates),
    ),
    st.integers(0, 2**32 - 1),
)
def test_raw_fit_is_the_export_or_refused(kind, src, seed):
    """A raw fit either equals the export bit for bit, or is refused: too few
    points, or a design the package finds rank deficient (the export may
    then succeed with a meaningless result)."""
    rng = np.random.default_rng(seed)
    dst = src * rng.uniform(0.5, 2, 2) + rng.normal(0, 1, src.shape)
    n, k = src.shape[0], COEFFICIENTS[kind]
    try:
        t = zor_math.fit_transform(src, dst, NAMES[kind], centred=False)
    except (zor_math.SingularMatrixError, zor_math.TooFewPointsError):
        return
    cols = [np.ascontiguousarray(a) for a in (src[:, 0], src[:, 1], dst[:, 0], dst[:, 1])]
    cx, cy, rx, ry = np.zeros(k), np.zeros(k), np.zeros(n), np.zeros(n)
    rms = [ctypes.c_double() for _ in range(3)]
    assert (
        Exports.CalcTransCoeff(
            kind,
            n,
            ptr(np.ones(n, np.int32)),
            *map(ptr, cols),
            ptr(cx),
            ptr(cy),
            ptr(rx),
            ptr(ry),
            *map(ctypes.byref, rms),
        )
        == 0
    )
    assert_same_bits(t.coef_x, cx)
    assert_same_bits(t.coef_y, cy)
    assert_same_bits(t.residuals, np.stack([rx, ry], axis=1))


def _per_pixel_colour(export, image, c_type, dtype):
    flat = image.reshape(3, -1)
    expected = np.empty(flat.shape, dtype=dtype)
    outs = [c_type() for _ in range(3)]
    for p in range(flat.shape[1]):
        export(*(v.item() for v in flat[:, p]), *map(ctypes.byref, outs))
        expected[:, p] = [o.value for o in outs]
    return expected.reshape(image.shape)


def _hsi(shape):
    channel = lambda low, high: hnp.arrays(np.float64, shape, elements=st.floats(low, high))
    return st.builds(
        lambda h, s, i: np.stack([h, s, i]), channel(-360, 360), channel(0, 1), channel(0, 1e6)
    )


shapes = st.tuples(st.integers(1, 5), st.integers(1, 7))
COLOUR = [
    (
        zor_math.rgb_to_hsi,
        "RGBtoHSI",
        ctypes.c_int,
        np.uint16,
        shapes.flatmap(lambda s: hnp.arrays(np.uint8, (3,) + s)),
    ),
    (
        zor_math.hsi_to_rgb,
        "HSItoRGB",
        ctypes.c_ubyte,
        np.uint8,
        shapes.flatmap(lambda s: hnp.arrays(np.uint8, (3,) + s)),
    ),
    (
        zor_math.rgb_to_hsi,
        "RGB2HSI",
        ctypes.c_double,
        np.float64,
        shapes.flatmap(lambda s: hnp.arrays(np.float64, (3,) + s, elements=st.floats(0, 1e6))),
    ),
    (zor_math.hsi_to_rgb, "HSI2RGB", ctypes.c_double, np.float64, shapes.flatmap(_hsi)),
]


@pytest.mark.parametrize(
    "function,name,c_type,dtype,images", COLOUR, ids=[case[1] for case in COLOUR]
)
def test_colour_is_the_export_per_pixel(function, name, c_type, dtype, images):
    @SETTINGS
    @given(images, st.sampled_from([1, 3]))
    def check(image, threads):
        expected = _per_pixel_colour(getattr(Exports, name), image, c_type, dtype)
        assert_same_bits(function(image, threads=threads), expected)
        moved = np.moveaxis(image, 0, -1).copy()
        assert_same_bits(function(moved, axis=-1, threads=threads), np.moveaxis(expected, 0, -1))
        if image.dtype == dtype:  # in place
            assert function(image, out=image, threads=threads) is image
            assert_same_bits(image, expected)

    check()


@SETTINGS
@given(st.integers(0, 30), st.integers(0, 60), st.integers(0, 60), st.booleans())
def test_out_is_refused_exactly_when_it_overlaps(n, start, where, strided):
    """Points and an out placed anywhere in one buffer: refused when they
    share a byte without being the same elements, else the result of a new
    array. Strided points (every other pair of a wider buffer) are read as
    they are, and an out between their elements shares nothing."""
    transform = zor_math.Transform(1, [1.5, -2.0, 3.0], [0.25, 1.0, -7.0])
    memory = np.arange(256.0)
    if strided:
        points = memory[2 * start : 2 * start + 4 * n].reshape(n, 4)[:, :2]
        read = [(2 * start + 4 * i, 2 * start + 4 * i + 2) for i in range(n)]
    else:
        points = memory[2 * start : 2 * start + 2 * n].reshape(n, 2)
        read = [(2 * start, 2 * start + 2 * n)] if n else []
    expected = transform.apply(points.copy())
    out = memory[2 * where : 2 * where + 2 * n].reshape(n, 2)
    written = (2 * where, 2 * where + 2 * n)
    same = where == start and (not strided or n == 1)
    shares = n > 0 and any(a < written[1] and written[0] < b for a, b in read)
    if shares and not same:
        with pytest.raises(ValueError, match="not overlap"):
            transform.apply(points, out=out)
    else:
        assert_same_bits(transform.apply(points, out=out), expected)
