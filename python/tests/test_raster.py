"""Filtering, colour, polygon mask, spline and element-wise functions
against the exports."""

import ctypes

import numpy as np
import pytest

import zor_math
from conftest import THREADS, assert_same_bits, ptr

PIXEL_TYPES = [
    (np.uint8, 1),
    (np.int8, 2),
    (np.uint16, 3),
    (np.int16, 4),
    (np.int32, 5),
    (np.float32, 6),
    (np.float64, 7),
]


def _raster(rng, dtype, shape):
    if np.dtype(dtype).kind == "f":
        return rng.normal(0, 1000, shape).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(
        max(info.min, -40000), min(info.max, 70000), shape, endpoint=True, dtype=dtype
    )


def _export_convolve(exports, image, target, kernel, bias, pixel_type):
    kernel = np.ascontiguousarray(kernel, dtype=np.float32)
    rows, columns = image.shape
    status = exports.convolve(
        ptr(image),
        ptr(target),
        columns,
        rows,
        kernel.shape[1],
        kernel.shape[0],
        ptr(kernel),
        bias,
        pixel_type,
    )
    assert status == 0


@pytest.mark.parametrize("dtype,pixel_type", PIXEL_TYPES)
@pytest.mark.parametrize("kernel_shape", [(3, 3), (5, 2), (1, 4), (37, 3)])
def test_convolve_is_the_export(exports, rng, dtype, pixel_type, kernel_shape):
    image = _raster(rng, dtype, (2, 37, 29))
    kernel = rng.normal(0, 1, kernel_shape).astype(np.float32)
    bias = np.float32(3.5)
    expected = image.copy()
    for band in range(2):
        _export_convolve(exports, image[band], expected[band], kernel, bias, pixel_type)
    for threads in THREADS:
        assert_same_bits(zor_math.convolve(image, kernel, bias=bias, threads=threads), expected)
    out = np.zeros_like(image)
    zor_math.convolve(image, kernel, bias=bias, out=out)
    # Pixels the windows do not reach keep out's values.
    rows, columns = kernel_shape
    reached = np.zeros(image.shape[1:], dtype=bool)
    reached[rows // 2 : 37 - rows + rows // 2, columns // 2 : 29 - columns + columns // 2] = True
    assert_same_bits(out[:, reached], expected[:, reached])
    assert not out[:, ~reached].any()
    # One band, 2-D.
    assert_same_bits(zor_math.convolve(image[1], kernel, bias=bias), expected[1])


@pytest.mark.parametrize("dtype,pixel_type", [PIXEL_TYPES[0], PIXEL_TYPES[5]])
def test_convolve_in_place_reads_filtered_pixels(exports, rng, dtype, pixel_type):
    image = _raster(rng, dtype, (30, 31))
    kernel = np.full((3, 3), 0.2, dtype=np.float32)
    expected = image.copy()
    _export_convolve(exports, expected, expected, kernel, 0.0, pixel_type)
    separate = zor_math.convolve(image, kernel)
    assert zor_math.convolve(image, kernel, out=image) is image
    assert_same_bits(image, expected)
    assert not np.array_equal(separate, expected)


# (function, image dtype, out dtype): an out that overlaps the image
# without being it would be read after it was written.
OVERLAP_CASES = [
    (lambda image, out: zor_math.convolve(image, np.ones((3, 3)), out=out), np.uint8, np.uint8),
    (lambda image, out: zor_math.rgb_to_hsi(image, out=out), np.uint8, np.uint16),
    (lambda image, out: zor_math.rgb_to_hsi(image, out=out), np.float64, np.float64),
    (lambda image, out: zor_math.hsi_to_rgb(image, out=out), np.uint8, np.uint8),
    (lambda image, out: zor_math.hsi_to_rgb(image, out=out), np.float64, np.float64),
]


@pytest.mark.parametrize("function,dtype,out_dtype", OVERLAP_CASES)
def test_outputs_reject_partial_overlap(function, dtype, out_dtype):
    memory = np.zeros(3 * 40 * 8 + 16, dtype=np.uint8)
    image = memory[: 3 * 40 * np.dtype(dtype).itemsize].view(dtype).reshape(3, 4, 10)
    out = memory[16 : 16 + 3 * 40 * np.dtype(out_dtype).itemsize].view(out_dtype).reshape(3, 4, 10)
    with pytest.raises(ValueError, match="overlap"):
        function(image, out)


def test_empty_images_and_matrices():
    # 2**40 bands of no pixels are one call, not 2**40.
    empty = np.zeros((1 << 40, 0, 3), dtype=np.uint8)
    assert zor_math.convolve(empty, np.ones((3, 3))).shape == empty.shape
    assert zor_math.convolve(empty, np.ones((3, 3)), out=empty) is empty
    # A numpy.matrix keeps two dimensions: it is read as a plain array.
    image = np.arange(30.0).reshape(5, 6)
    assert_same_bits(
        zor_math.convolve(np.asmatrix(image), np.ones((3, 3))),
        zor_math.convolve(image, np.ones((3, 3))),
    )


def _hsi_cases(rng):
    rgb_bytes = rng.integers(0, 256, (3, 11, 17), dtype=np.uint8)
    rgb_bytes[:, 0, :5] = 77  # greys
    rgb_floats = rng.uniform(0, 1, (3, 11, 17))
    hsi_floats = np.stack(
        [rng.uniform(-360, 360, (11, 17)), rng.uniform(0, 1, (11, 17)), rng.uniform(0, 1, (11, 17))]
    )
    return [
        (zor_math.rgb_to_hsi, rgb_bytes, "RGBtoHSI", ctypes.c_int, np.uint16),
        (zor_math.hsi_to_rgb, rgb_bytes, "HSItoRGB", ctypes.c_ubyte, np.uint8),
        (zor_math.rgb_to_hsi, rgb_floats, "RGB2HSI", ctypes.c_double, np.float64),
        (zor_math.hsi_to_rgb, hsi_floats, "HSI2RGB", ctypes.c_double, np.float64),
    ]


def _export_pixels(export, image, c_type, dtype):
    flat = image.reshape(3, -1)
    expected = np.empty(flat.shape, dtype=dtype)
    outs = [c_type() for _ in range(3)]
    for p in range(flat.shape[1]):
        export(*(v.item() for v in flat[:, p]), *map(ctypes.byref, outs))
        expected[:, p] = [o.value for o in outs]
    return expected.reshape(image.shape)


def test_colour_conversions_are_the_exports(exports, rng):
    for function, image, name, c_type, dtype in _hsi_cases(rng):
        export = getattr(exports, name)
        expected = _export_pixels(export, image, c_type, dtype)
        for threads in THREADS:
            assert_same_bits(function(image, threads=threads), expected)
        # Pixel-interleaved, and a channel axis in the middle.
        assert_same_bits(
            function(np.moveaxis(image, 0, -1).copy(), axis=-1), np.moveaxis(expected, 0, -1)
        )
        assert_same_bits(function(np.moveaxis(image, 0, 1), axis=1), np.moveaxis(expected, 0, 1))
        if dtype == np.float64:
            # float32 channels, read as they are (in blocks of 256 pixels)
            # and widened: the export's results on the widened values.
            single = np.concatenate([image] * 3, axis=2).astype(np.float32)
            expected = _export_pixels(export, single, c_type, dtype)
            for threads in THREADS:
                assert_same_bits(function(single, threads=threads), expected)
            assert_same_bits(
                function(np.moveaxis(single, 0, -1).copy(), axis=-1), np.moveaxis(expected, 0, -1)
            )


@pytest.mark.parametrize(
    "function, rows, dtype",
    [
        (zor_math.rgb_to_hsi, 4700, np.uint16),
        (zor_math.hsi_to_rgb, 9400, np.uint8),
        (zor_math.rgb_to_hsi, 1200, np.float64),
    ],
)
@pytest.mark.parametrize("axis", [0, -1])
def test_large_new_colour_results_equal_those_into_out(rng, function, rows, dtype, axis):
    # A new result of 32 MiB and more (bytes, or doubles from float32
    # channels) is shared out among threads by its memory pages, ranges
    # whose ends fall inside pixels; the same conversion into the caller's
    # array keeps the fine ranges that the export test above checks.
    shape = (3, rows, 1201) if axis == 0 else (rows, 1201, 3)
    if dtype == np.float64:
        image = rng.uniform(0, 1, shape).astype(np.float32)
    else:
        image = rng.integers(0, 256, shape, dtype=np.uint8)
    for threads in (2, 3):
        assert_same_bits(
            function(image, axis=axis, threads=threads),
            function(image, axis=axis, threads=threads, out=np.empty(shape, dtype)),
        )
    # A freed large result's memory serves the next one, which holds its
    # own values.
    first = function(image, axis=axis)
    address = first.ctypes.data
    del first
    again = function(image[::-1].copy(), axis=axis)
    assert again.ctypes.data == address and again.flags.writeable
    assert_same_bits(again, function(image[::-1].copy(), axis=axis, out=np.empty(shape, dtype)))


def _random_polygon(rng, n):
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radii = rng.uniform(5, 20, n)
    return (
        np.stack([25 + radii * np.cos(angles), 20 + radii * np.sin(angles)], axis=1)
        .round()
        .astype(np.int64)
    )


def test_polygon_mask_is_the_export(exports, rng):
    for vertices, origin in [
        (_random_polygon(rng, 12), (0, 0)),
        (np.array([[3, 3], [40, 3], [40, 30], [3, 30]]), (0, 0)),
        (_random_polygon(rng, 7)[::-1] - 100, (-110, -105)),
    ]:
        xs = np.ascontiguousarray(vertices[:, 0], dtype=np.int32)
        ys = np.ascontiguousarray(vertices[:, 1], dtype=np.int32)
        expected = np.array(
            [
                [
                    exports.IsInsidePolygon(origin[0] + c, origin[1] + r, len(xs), ptr(xs), ptr(ys))
                    != 0
                    for c in range(50)
                ]
                for r in range(40)
            ]
        )
        assert expected.any() and not expected.all()
        for threads in THREADS:
            assert_same_bits(
                zor_math.polygon_mask(vertices, (40, 50), origin=origin, threads=threads), expected
            )
    assert not zor_math.polygon_mask(np.zeros((0, 2), dtype=int), (3, 4)).any()


@pytest.mark.parametrize("slopes", [(None, None), (1.5, -0.25), (None, 2.0)])
def test_spline_is_the_export(exports, rng, slopes):
    x = np.cumsum(rng.uniform(0.1, 1.0, 12))
    y = np.sin(x)
    spline = zor_math.CubicSpline(x, y, start_slope=slopes[0], end_slope=slopes[1])
    natural = [1e30 if s is None else s for s in slopes]
    x1, y1, c1 = np.r_[0.0, x], np.r_[0.0, y], np.zeros(13)
    exports.Spline(ptr(x), ptr(y), 12, *natural, c1.ctypes.data + 8)
    assert_same_bits(spline.curvatures, c1[1:])
    # Random, then ascending (repeats, knots, both ends, long jumps), then
    # descending points: the evaluator reuses the interval of the point
    # before when it can.
    ascending = np.sort(np.r_[rng.uniform(x[0] - 1, x[-1] + 1, 300), x, x[4], x[4]])
    points = np.r_[
        rng.uniform(x[0] - 1, x[-1] + 1, 200),
        x,
        ascending,
        -np.inf,
        x[0],
        np.inf,
        np.nan,
        x[5],
        ascending[::7],
        ascending[::-1],
        np.nan,
        x[1],
        np.nan,
    ]
    for nu, name in enumerate(["Splint", "SplintDerivOne", "SplintDerivTwo"]):
        export = getattr(exports, name)
        expected = np.array([export(ptr(x1), ptr(y1), ptr(c1), 12, p) for p in points])
        for threads in THREADS:
            assert_same_bits(spline(points, nu, threads=threads), expected)
    assert spline(x[3]) == pytest.approx(y[3], abs=1e-15)
    if slopes[0] is None:
        assert spline(x[0], 2) == 0.0
    else:
        assert spline.derivative(x[0]) == pytest.approx(slopes[0])


@pytest.mark.parametrize(
    "function,name",
    [
        (zor_math.normal_cdf, "Normal_Prob"),
        (zor_math.round_half_away, "Round"),
        (zor_math.deg2rad, "Deg2Rad"),
        (zor_math.cubic_weight, "cubic_function"),
    ],
)
def test_element_wise_functions_are_the_exports(exports, rng, function, name):
    x = np.r_[
        rng.normal(0, 4, 501),
        0.5,
        -2.5,
        0.49999999999999994,
        -0.0,
        7,
        -7,
        np.nan,
        np.inf,
        2.0**52 + 1,
    ].reshape(-1, 3)
    export = getattr(exports, name)
    expected = np.array([export(v) for v in x.ravel()]).reshape(x.shape)
    for threads in THREADS:
        assert_same_bits(function(x, threads=threads), expected)
    assert function(0.5) == export(0.5)


def test_matrices_are_the_exports(exports, rng):
    a = rng.normal(0, 1, (6, 6))
    inverse, det = zor_math.inv(a)
    expected, expected_det = a.copy(), ctypes.c_double()
    assert (
        exports.minver(ptr(expected), 6, 6, np.finfo(float).tiny, ctypes.byref(expected_det)) == 0
    )
    assert_same_bits(inverse, expected)
    assert det == expected_det.value
    b = rng.normal(0, 1, (6, 2))
    a_copy, b_copy = a.copy(), b.copy()
    from conftest import row_pointers

    exports.GAUSSJ(row_pointers(a_copy), 6, row_pointers(b_copy), 2)
    assert_same_bits(zor_math.solve(a, b), b_copy)
    assert_same_bits(zor_math.solve(a, b[:, 0]), b_copy[:, 0].copy())
    c = rng.normal(0, 1, (6, 4))
    product = np.zeros((6, 4))
    assert exports.mmul(ptr(a), ptr(c), ptr(product), 6, 6, 6, 4) == 0
    assert_same_bits(zor_math.matmul(a, c), product)
    assert zor_math.inv([[4.0]]) == (np.array([[0.25]]), 4.0)


def _minver(exports, matrix):
    inverse, det = matrix.copy(), ctypes.c_double()
    assert (
        exports.minver(
            ptr(inverse), matrix.shape[0], matrix.shape[0], np.finfo(float).tiny, ctypes.byref(det)
        )
        == 0
    )
    return inverse, det.value


def _gaussj(exports, a, b):
    from conftest import row_pointers

    a, b = a.copy(), b.copy()
    exports.GAUSSJ(row_pointers(a), a.shape[0], row_pointers(b), b.shape[1])
    return b


def _mmul(exports, a, b):
    out = np.zeros((a.shape[0], b.shape[1]))
    assert exports.mmul(ptr(a), ptr(b), ptr(out), *a.shape, *b.shape) == 0
    return out


@pytest.mark.parametrize("n", [1, 2, 6, 23])
def test_matrix_stacks_are_the_exports_matrix_by_matrix(exports, rng, n):
    # Stacks broadcast like NumPy's; each matrix gets the export's bits.
    a = rng.normal(0, 1, (3, 1, n, n)) + 4 * np.eye(n)
    b = rng.normal(0, 1, (4, n, 2))
    c = rng.normal(0, 1, (1, 4, n, 5))
    for threads in THREADS:
        inverse, det = zor_math.inv(a, threads=threads)
        x = zor_math.solve(a, b, threads=threads)
        product = zor_math.matmul(a, c, threads=threads)
        assert inverse.shape == a.shape and det.shape == (3, 1)
        assert x.shape == (3, 4, n, 2) and product.shape == (3, 4, n, 5)
        for i in range(3):
            if n > 1:
                expected, expected_det = _minver(exports, a[i, 0])
                assert_same_bits(inverse[i, 0], expected)
                assert det[i, 0] == expected_det
            for j in range(4):
                assert_same_bits(x[i, j], _gaussj(exports, a[i, 0], b[j]))
                assert_same_bits(product[i, j], _mmul(exports, a[i, 0], c[0, j]))
    # A vector right-hand side, and 1-dimensional factors, as NumPy takes them.
    v = b[0, :, 0].copy()
    assert_same_bits(zor_math.solve(a, v), x[:, :1, :, 0])
    assert_same_bits(
        zor_math.matmul(v, a), np.stack([_mmul(exports, v[None], a[i, 0]) for i in range(3)])
    )
    assert_same_bits(zor_math.matmul(a[0, 0], v), _mmul(exports, a[0, 0], v[:, None])[:, 0])
    assert zor_math.inv(np.zeros((0, n, n)))[0].shape == (0, n, n)


@pytest.mark.parametrize("n", [131, 800])
def test_large_matrices_share_out_their_rows_and_columns_with_the_same_bits(exports, rng, n):
    a = rng.normal(0, 1, (n, n)) / np.sqrt(n) + np.eye(n)
    b = rng.normal(0, 1, (n, 3))
    one, one_det = zor_math.inv(a, threads=1)
    for threads in (None, 7):
        inverse, det = zor_math.inv(a, threads=threads)
        assert_same_bits(inverse, one)
        assert det == one_det
        assert_same_bits(zor_math.matmul(a, b, threads=threads), _mmul(exports, a, b))
    if n <= 500:
        expected, expected_det = _minver(exports, a)
        assert_same_bits(one, expected)
        assert one_det == expected_det
    else:
        # Beyond minver's orders: the same elimination, an inverse all the same.
        assert np.allclose(one @ a, np.eye(n), atol=1e-8)
        assert np.isclose(one_det, np.linalg.det(a), rtol=1e-8, atol=0)


def test_unaligned_and_byte_swapped_inputs_are_copied_as_needed(rng):
    values = rng.normal(0, 3, 60)
    raw = np.zeros(60 * 8 + 1, dtype=np.uint8)
    unaligned = np.frombuffer(raw.data, dtype=np.float64, count=60, offset=1)
    unaligned.flags.writeable = True
    unaligned[:] = values
    assert not unaligned.flags.aligned
    swapped = values.astype(">f8")
    expected = zor_math.normal_cdf(values)
    assert_same_bits(zor_math.normal_cdf(unaligned), expected)
    assert_same_bits(zor_math.normal_cdf(swapped), expected)
    image = values.reshape(3, 4, 5)
    assert_same_bits(
        zor_math.convolve(swapped.reshape(3, 4, 5), np.ones((2, 2))),
        zor_math.convolve(image, np.ones((2, 2))),
    )
