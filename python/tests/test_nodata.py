"""nodata= and numpy.ma images on classify, convolve and the colour
conversions: pixels without data come out without data, every other pixel
keeps the plain call's bits."""

import numpy as np
import pytest

import zor_math
from conftest import assert_same_bits

KERNELS = [np.full((3, 3), 1 / 9), np.array([[0, 1, 0], [1, -4, 1], [0, 1, 0]]), np.ones((2, 5))]


def _dem(rng, dtype, nodata):
    image = rng.integers(-500, 3000, (2, 40, 37)).astype(dtype)
    if np.dtype(dtype).kind == "u":
        image = np.abs(image)
    image[0, 10:14, 5:9] = nodata
    image[1, 30, 20] = nodata
    image[:, 0, 0] = nodata  # a pixel no window writes
    return image


@pytest.mark.parametrize("kernel", KERNELS, ids=["mean", "laplace", "flat"])
@pytest.mark.parametrize(
    "dtype,nodata",
    [(np.int16, -32768), (np.uint16, 65535), (np.float32, -9999.0), (np.float64, np.nan)],
)
def test_convolve_nodata(rng, kernel, dtype, nodata):
    image = _dem(rng, dtype, nodata)
    plain = zor_math.convolve(image, kernel)
    result = zor_math.convolve(image, kernel, nodata=nodata)
    invalid = np.isnan(image) if np.isnan(nodata) else image == nodata
    # Reference: a written pixel is no data when its window holds no data
    # under a nonzero weight.
    kh, kw = kernel.shape
    rows, columns = image.shape[1:]
    touched = np.zeros(image.shape, dtype=bool)
    for b in range(image.shape[0]):
        for y in range(rows - kh):
            for x in range(columns - kw):
                window = invalid[b, y : y + kh, x : x + kw] & (kernel != 0)
                touched[b, y + kh // 2, x + kw // 2] = window.any()
    assert touched.any()
    expected = plain.copy()
    expected[touched] = nodata
    assert_same_bits(result, expected)
    # Nodata never turns into a shifted value, nor leaks into a valid one.
    assert np.array_equal(
        invalid, invalid & (np.isnan(result) if np.isnan(nodata) else result == nodata)
    )
    masked = zor_math.convolve(np.ma.masked_array(image, invalid), kernel)
    assert isinstance(masked, np.ma.MaskedArray)
    assert np.array_equal(masked.mask, touched | (invalid & ~_written(image.shape, kernel)))
    assert_same_bits(masked.data[~masked.mask], plain[~masked.mask])


def _written(shape, kernel):
    kh, kw = kernel.shape
    written = np.zeros(shape, dtype=bool)
    written[..., kh // 2 : kh // 2 + shape[-2] - kh, kw // 2 : kw // 2 + shape[-1] - kw] = True
    return written


def test_classify_nodata(rng):
    image = rng.normal(100, 20, (3, 30, 40)).round().astype(np.int16)
    labels = rng.integers(0, 3, image.shape[1:])
    stats = zor_math.ClassStatistics.from_image(image, labels)
    image[1, 3:7, 2:9] = -9999
    plain_classes, plain_values = zor_math.classify(image, stats)
    for call in (
        lambda: zor_math.classify(image, stats, nodata=-9999),
        lambda: zor_math.classify(np.ma.masked_equal(image, -9999), stats),
    ):
        classes, values = call()
        missing = np.any(image == -9999, axis=0)
        assert np.all(classes[missing] == -1) and np.all(np.isnan(values[missing]))
        assert_same_bits(classes[~missing], plain_classes[~missing])
        assert_same_bits(values[~missing], plain_values[~missing])


@pytest.mark.parametrize(
    "function,dtype,nodata",
    [
        (zor_math.rgb_to_hsi, np.uint8, 0),
        (zor_math.rgb_to_hsi, np.float64, -1.0),
        (zor_math.hsi_to_rgb, np.uint8, 255),
        (zor_math.hsi_to_rgb, np.float64, np.nan),
    ],
)
@pytest.mark.parametrize("axis", [0, -1])
def test_colour_nodata(rng, function, dtype, nodata, axis):
    if dtype == np.uint8:
        image = rng.integers(1, 255, (3, 20, 30), dtype=np.uint8)
    else:
        image = rng.uniform(0, 1, (3, 20, 30)) * [[[360]], [[1]], [[1]]]
    image[1, 4, 5] = nodata
    image[:, 7, 8] = nodata
    if axis == -1:
        image = np.ascontiguousarray(np.moveaxis(image, 0, -1))
    result = function(image, axis=axis, nodata=nodata)
    hits = np.isnan(image) if np.isnan(nodata) else image == nodata
    missing = np.broadcast_to(hits.any(axis=axis, keepdims=True), image.shape)
    # The plain call, on the image with its no-data pixels made black (the
    # floating models refuse values outside their ranges).
    plain = function(np.where(missing, image.dtype.type(0), image), axis=axis)
    expected = plain.copy()
    expected[missing] = nodata
    assert_same_bits(result, expected)
    masked = function(np.ma.masked_array(image, hits), axis=axis)
    assert np.array_equal(masked.mask, missing)
    assert_same_bits(masked.data[~missing], plain[~missing])


@pytest.mark.parametrize(
    "call,exception,text",
    [
        (
            lambda: zor_math.convolve(np.zeros((4, 4), np.uint8), np.ones((3, 3)), nodata=-1),
            ValueError,
            "nodata must be a whole number",
        ),
        (
            lambda: zor_math.convolve(np.zeros((4, 4), np.uint8), np.ones((3, 3)), nodata=np.nan),
            ValueError,
            "NaN",
        ),
        (
            lambda: zor_math.convolve(np.zeros((4, 4), np.float32), np.ones((3, 3)), nodata=0.1),
            ValueError,
            "not exactly a float32",
        ),
        (
            lambda: zor_math.classify(np.zeros((2, 4, 4), np.int16), None, nodata=1.5),
            ValueError,
            "nodata",
        ),
        (
            lambda: zor_math.rgb_to_hsi(np.zeros((3, 4, 4), np.uint8), nodata="0"),
            TypeError,
            "nodata must be a real number",
        ),
    ],
)
def test_nodata_errors(call, exception, text):
    with pytest.raises(exception, match=text):
        call()


def test_in_place_refused_and_out_untouched():
    image = np.zeros((6, 6), np.int16)
    with pytest.raises(ValueError, match="in place"):
        zor_math.convolve(image, np.ones((3, 3)), nodata=0, out=image)
    out = np.full((6, 6), 7, np.int16)
    with pytest.raises(ValueError):
        zor_math.convolve(image, np.ones((3, 3)), nodata=0.5, out=out)
    assert np.all(out == 7)
