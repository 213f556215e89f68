"""Wrong arguments raise TypeError or ValueError naming the argument, and
failed computations the package's exceptions, before any harm is done."""

import copy

import numpy as np
import pytest

import zor_math
from zor_math import _core

IMAGE = np.zeros((3, 4, 5), dtype=np.uint8)
STATS = zor_math.ClassStatistics(np.eye(3), np.stack([np.eye(3)] * 3))
POINTS = np.arange(20.0).reshape(10, 2)
SPLINE = zor_math.CubicSpline([0, 1, 2], [0, 1, 0])
NET = zor_math.NeuralNetwork(3, 4, 2, seed=0)
TRANSFORM = zor_math.Transform(1, [1, 2, 3], [1, 2, 3])


def replaced(thing, **attributes):
    """A copy of thing with attributes replaced, as a caller may do."""
    thing = copy.copy(thing)
    for name, value in attributes.items():
        setattr(thing, name, value)
    return thing


# (call, exception, text the message must contain)
CASES = [
    (
        lambda: zor_math.convolve(IMAGE.astype(np.uint32), np.ones((3, 3))),
        TypeError,
        "image must have dtype",
    ),
    (lambda: zor_math.convolve(IMAGE.astype(complex), np.ones((3, 3))), TypeError, "image"),
    (
        lambda: zor_math.convolve(IMAGE[0, 0], np.ones((3, 3))),
        ValueError,
        "image must be 2- or 3-dimensional",
    ),
    (lambda: zor_math.convolve(IMAGE, np.ones(3)), ValueError, "kernel"),
    (lambda: zor_math.convolve(IMAGE, np.ones((0, 3))), ValueError, "kernel"),
    (lambda: zor_math.convolve(IMAGE, ["a"]), TypeError, "kernel"),
    (
        lambda: zor_math.convolve(IMAGE, np.ones((3, 3)), out=np.zeros((3, 4, 5))),
        TypeError,
        "out must have dtype",
    ),
    (
        lambda: zor_math.convolve(IMAGE, np.ones((3, 3)), out=np.zeros((3, 4, 4), np.uint8)),
        ValueError,
        "out must have shape",
    ),
    (lambda: zor_math.convolve(IMAGE, np.ones((3, 3)), bias="1"), TypeError, "bias"),
    (lambda: zor_math.convolve(IMAGE, np.ones((3, 3)), bias=2**1024), ValueError, "bias"),
    (lambda: zor_math.convolve(IMAGE, np.ones((3, 3)), threads=0), ValueError, "threads"),
    (lambda: zor_math.convolve(IMAGE, np.ones((3, 3)), threads=1.5), TypeError, "threads"),
    (lambda: zor_math.rgb_to_hsi(IMAGE.astype(np.int16)), TypeError, "image must have dtype uint8"),
    (lambda: zor_math.rgb_to_hsi(IMAGE, axis=1), ValueError, "3 channels along axis 1"),
    (lambda: zor_math.rgb_to_hsi(IMAGE, axis=5), ValueError, "axis 5"),
    (lambda: zor_math.hsi_to_rgb(IMAGE, out=np.zeros((3, 4, 5), np.uint16)), TypeError, "out"),
    (
        lambda: zor_math.polygon_mask([[0.5, 1], [2, 3]], (4, 4)),
        TypeError,
        "vertices must be integers",
    ),
    (lambda: zor_math.polygon_mask([1, 2, 3], (4, 4)), ValueError, "vertices must have shape"),
    (lambda: zor_math.polygon_mask([[0, 1 << 40]], (4, 4)), ValueError, "int32"),
    (lambda: zor_math.polygon_mask([[0, 0]], (-1, 4)), ValueError, "shape"),
    (lambda: zor_math.polygon_mask([[0, 0]], (4,)), TypeError, "shape"),
    (lambda: zor_math.polygon_mask([[0, 0]], (4, 4), origin=(2**31 - 2, 0)), ValueError, "int32"),
    (lambda: zor_math.CubicSpline([0, 1], [0, 1, 2]), ValueError, "y must have shape"),
    (lambda: zor_math.CubicSpline([0], [0]), ValueError, "at least two knots"),
    (lambda: zor_math.CubicSpline([0, 1, 1], [0, 1, 2]), ValueError, "strictly increasing"),
    (lambda: zor_math.CubicSpline([0, np.nan, 2], [0, 1, 2]), ValueError, "x must be finite"),
    (lambda: zor_math.CubicSpline([0, 1], [0, 1], start_slope=np.nan), ValueError, "start_slope"),
    (lambda: SPLINE([0.5], 3), ValueError, "nu"),
    (lambda: SPLINE(["a"]), TypeError, "x must hold real numbers"),
    (
        lambda: zor_math.fit_transform(POINTS, POINTS[:9], "affine"),
        ValueError,
        "dst must have shape",
    ),
    (
        lambda: zor_math.fit_transform(POINTS.ravel(), POINTS, "affine"),
        ValueError,
        "src must have shape (n, 2)",
    ),
    (lambda: zor_math.fit_transform(POINTS, POINTS, 2), TypeError, "pass order="),
    (
        lambda: zor_math.fit_transform(POINTS, POINTS, order=4),
        ValueError,
        "order must be 1, 2 or 3",
    ),
    (lambda: zor_math.fit_transform(POINTS, POINTS, "affine", order=1), TypeError, "kind or order"),
    (lambda: zor_math.fit_transform(POINTS, POINTS, "spline"), ValueError, "kind must be"),
    (lambda: zor_math.fit_transform(POINTS, POINTS, use=[1, 0]), ValueError, "use must have shape"),
    (lambda: zor_math.Transform(1, [1, 2], [1, 2, 3]), ValueError, "coef_x must have shape (3,)"),
    (
        lambda: zor_math.Transform(1, [1, 2, 3], [1, 2, 3]).apply(np.zeros((4, 3))),
        ValueError,
        "points must have shape",
    ),
    (
        lambda: zor_math.Transform(
            1, [1, 2, 3], [1, 2, 3], src_offset=(0, 0), scale=0, dst_offset=(0, 0)
        ),
        ValueError,
        "scale must be positive",
    ),
    (lambda: zor_math.Transform(1, [1, 2, 3], [1, 2, 3], scale=1.0), ValueError, "go together"),
    (
        lambda: replaced(TRANSFORM, coef_x=[1, 2]).apply(POINTS),
        ValueError,
        "coef_x must have shape (3,)",
    ),
    (lambda: replaced(TRANSFORM, kind=4).apply(POINTS), ValueError, "coef_x must have shape (10,)"),
    (lambda: replaced(TRANSFORM, centred=True).apply(POINTS), TypeError, "src_offset"),
    (lambda: zor_math.polyfit([1, 2, 3], [1, 2], 1), ValueError, "y must have shape"),
    (lambda: zor_math.polyfit([1, 2, 3], [1, 2, 3], -1), ValueError, "degree"),
    (
        lambda: zor_math.polyfit([1, 2, 3], [1, 2, 3], 1, sigma=[1, 0, 1]),
        ValueError,
        "sigma must be positive",
    ),
    (lambda: zor_math.classify(IMAGE, STATS, "nearest"), ValueError, "rule must be one of"),
    (lambda: zor_math.classify(IMAGE[:2], STATS), ValueError, "image has 2 bands"),
    (
        lambda: zor_math.classify(IMAGE, STATS, "maximum_likelihood", threshold=1.0),
        ValueError,
        "takes no threshold",
    ),
    (
        lambda: zor_math.classify(IMAGE, STATS, "mahalanobis", force_assign=True),
        ValueError,
        "force_assign",
    ),
    (lambda: zor_math.classify(IMAGE, "stats"), TypeError, "statistics must be a ClassStatistics"),
    (
        lambda: zor_math.classify(IMAGE, replaced(STATS, means=[[0, 0, 0]])),
        ValueError,
        "statistics.box_half_widths must have shape (1, 3)",
    ),
    (
        lambda: zor_math.ClassStatistics(np.eye(3), np.eye(3)),
        ValueError,
        "covariances must have shape",
    ),
    (
        lambda: zor_math.ClassStatistics(np.eye(3), np.stack([np.eye(3)] * 3), priors=[1, 0, 1]),
        ValueError,
        "priors",
    ),
    (
        lambda: zor_math.ClassStatistics.from_samples(np.zeros((4, 2)), [0, 0, 1, 1.5]),
        TypeError,
        "labels must be integers",
    ),
    (
        lambda: zor_math.ClassStatistics.from_samples(np.zeros((4, 2)), [0, 0, 2, 2]),
        ValueError,
        "class 1 has 0 samples",
    ),
    (
        lambda: zor_math.ClassStatistics.from_samples(np.zeros((4, 2)), [0, 0, 0]),
        ValueError,
        "labels must have shape",
    ),
    (
        lambda: zor_math.ClassStatistics.from_samples(np.zeros((4, 2)), [0, 0, 2**62, 2**62]),
        ValueError,
        "class 1 has 0 samples",
    ),
    (
        lambda: zor_math.ClassStatistics.from_samples(
            np.zeros((5, 2)), np.array([0, 1, 1, 2, 2**64 - 1], np.uint64)
        ),
        ValueError,
        "class 0 has 1 samples",
    ),
    (lambda: zor_math.NeuralNetwork(3, 0, 2), ValueError, "hidden"),
    (lambda: zor_math.NeuralNetwork(3, 4, 2, seed=-1), ValueError, "seed"),
    (lambda: NET.train(np.zeros((5, 3)), [0, 1, 2, 0, 1]), ValueError, "labels must be 0 to 1"),
    (
        lambda: NET.train(np.zeros((5, 2)), [0, 1, 1, 0, 1]),
        ValueError,
        "samples must have shape (n, 3)",
    ),
    (lambda: NET.train(np.zeros((5, 3)), [0, 1, 1, 0, 1], epochs=-1), ValueError, "epochs"),
    (lambda: NET.train(np.zeros((0, 3)), np.zeros(0, int), epochs=2**31), ValueError, "epochs"),
    (
        lambda: replaced(NET, output_weights=np.frombuffer(bytes(64)).reshape(4, 2)).train(
            np.zeros((5, 3)), [0] * 5
        ),
        ValueError,
        "output_weights must be writable: training",
    ),
    (lambda: NET.predict(IMAGE[:2]), ValueError, "image has 2 bands"),
    (lambda: zor_math.inv(np.zeros((2, 3))), ValueError, "square"),
    (lambda: zor_math.inv(np.eye(2), threshold=0), ValueError, "threshold must be positive"),
    (lambda: zor_math.solve(np.eye(2), np.ones(3)), ValueError, "b must have shape"),
    (lambda: zor_math.matmul(np.eye(2), np.ones((3, 2))), ValueError, "a's columns"),
    (
        lambda: zor_math.matmul(np.ones((2, 3, 3)), np.ones((4, 3, 3))),
        ValueError,
        "do not broadcast",
    ),
    (
        lambda: zor_math.solve(np.ones((2, 3, 3)), np.ones((3, 3, 1))),
        ValueError,
        "do not broadcast",
    ),
    (lambda: zor_math.normal_cdf("x"), TypeError, "x must hold real numbers"),
    (lambda: zor_math.polyfit([[1, 2], [3]], [1, 2], 1), ValueError, "x: "),
    # Flags that are arrays, values outside the documented ranges, and dtypes
    # printed with their byte order.
    (
        lambda: zor_math.classify(IMAGE, STATS, "parallelepiped", force_assign=np.array([1, 0])),
        TypeError,
        "force_assign must be a bool",
    ),
    (
        lambda: zor_math.fit_transform(POINTS, POINTS, "affine", centred=np.array([1, 0])),
        TypeError,
        "centred must be a bool",
    ),
    (
        lambda: zor_math.classify(IMAGE, STATS, "minimum_distance", threshold=np.nan),
        ValueError,
        "threshold",
    ),
    (
        lambda: zor_math.ClassStatistics(
            np.eye(3), np.stack([np.eye(3)] * 3), priors=[np.inf, 1, 1]
        ),
        ValueError,
        "priors must be finite and positive",
    ),
    (
        lambda: zor_math.ClassStatistics(
            np.eye(3), np.stack([np.eye(3)] * 3), priors=[np.nan, 1, 1]
        ),
        ValueError,
        "priors",
    ),
    (lambda: zor_math.rgb_to_hsi(-np.ones((3, 2, 2))), ValueError, "not negative"),
    (lambda: zor_math.rgb_to_hsi(np.full((3, 2, 2), np.nan)), ValueError, "image must hold finite"),
    (
        lambda: zor_math.hsi_to_rgb(np.array([[400.0], [0.5], [0.5]])),
        ValueError,
        "hue must be -360 to 360",
    ),
    (lambda: zor_math.hsi_to_rgb(np.array([[400.0, 0.5, 0.5]]), axis=-1), ValueError, "hue"),
    (
        lambda: zor_math.hsi_to_rgb(np.array([[10.0], [1.5], [0.5]])),
        ValueError,
        "saturation must be 0 to 1",
    ),
    (lambda: zor_math.hsi_to_rgb(np.array([[10.0], [0.5], [-1.0]])), ValueError, "intensity"),
    (lambda: zor_math.CubicSpline([0, 5e-324, 1], [0, 1, 0]), ValueError, "smallest normal double"),
    (lambda: zor_math.CubicSpline([0, 1e-300, 1], [0, 1e10, 0]), ValueError, "curvatures overflow"),
    (lambda: zor_math.CubicSpline([0, 1, 2], [0, np.nan, 0]), ValueError, "y must be finite"),
    (
        lambda: zor_math.rgb_to_hsi(IMAGE, out=np.zeros((3, 4, 5), ">u2")),
        TypeError,
        "out must have dtype uint16 in the machine's byte order, not uint16, big-endian",
    ),
    (
        lambda: zor_math.convolve(IMAGE.astype(">u4"), np.ones((3, 3))),
        TypeError,
        "not uint32, big-endian",
    ),
    (
        lambda: (lambda image: zor_math.convolve(image, np.ones((3, 3)), out=image))(
            IMAGE.astype(">u2")
        ),
        TypeError,
        "out must have dtype uint16 in the machine's byte order, not uint16, big-endian",
    ),
    (
        lambda: zor_math.rgb_to_hsi(IMAGE.astype(">c8")),
        TypeError,
        "not dtype complex64, big-endian",
    ),
]


@pytest.mark.parametrize("call,exception,text", CASES)
def test_argument_errors(call, exception, text):
    with pytest.raises(exception) as error:
        call()
    assert text in str(error.value)


# (call, exception, status, text the message must contain)
FAILURES = [
    (lambda: zor_math.inv([[1.0, 2.0], [2.0, 4.0]]), zor_math.SingularMatrixError, 1, "singular"),
    (
        lambda: zor_math.inv([[1e-5, 0.0], [0.0, 1.0]], threshold=1e-3),
        zor_math.SingularMatrixError,
        1,
        "singular",
    ),
    # A NaN the pivots never reach used to give success and a finite determinant.
    (
        lambda: zor_math.inv([[2.0, np.nan], [0.0, 1.0]]),
        zor_math.SingularMatrixError,
        1,
        "singular",
    ),
    (
        lambda: zor_math.solve([[1.0, 2.0], [2.0, 4.0]], [1.0, 1.0]),
        zor_math.SingularMatrixError,
        999,
        "singular",
    ),
    (
        lambda: zor_math.inv([np.eye(2), [[1.0, 2.0], [2.0, 4.0]]]),
        zor_math.SingularMatrixError,
        1,
        "matrix 1 of the stack",
    ),
    (
        lambda: zor_math.fit_transform(POINTS[:2], POINTS[:2], "affine"),
        zor_math.TooFewPointsError,
        100,
        "2 used points; the affine transform needs at least 3",
    ),
    (
        lambda: zor_math.polyfit([1.0, 2.0], [1.0, 2.0], 2),
        zor_math.TooFewPointsError,
        100,
        "2 used points; degree 2 needs at least 3",
    ),
]


@pytest.mark.parametrize("call,exception,status,text", FAILURES)
def test_failed_computations(call, exception, status, text):
    with pytest.raises(exception) as error:
        call()
    assert isinstance(error.value, zor_math.ZorMathError)
    assert error.value.status == status and text in str(error.value)


def test_status_codes_are_the_headers():
    assert {status.name: int(status) for status in zor_math.Status} == {
        "OK": 0,
        "REJECTED": 999,
        "TOO_FEW_POINTS": 100,
        "PIVOT_NOT_ABOVE_THRESHOLD": 1,
    }


# The compiled layer checks again, so that calling it directly with wrong
# arrays raises instead of reading or writing outside them.
CORE_CASES = [
    (
        lambda: _core.convolve(
            IMAGE, np.zeros((3, 4, 4), np.uint8), np.ones((3, 3), np.float32), 0.0, False, 1
        ),
        ValueError,
    ),
    (lambda: _core.convolve(IMAGE, IMAGE, np.ones((3, 3)), 0.0, False, 1), TypeError),
    (
        lambda: _core.convolve(
            IMAGE[:, ::2], np.zeros((3, 2, 5), np.uint8), np.ones((3, 3), np.float32), 0.0, False, 1
        ),
        ValueError,
    ),
    (
        lambda: _core.minimum_distance(
            np.zeros((3, 5)), np.zeros((2, 3)), False, 0.0, np.zeros(4, np.int32), np.zeros(5), 1
        ),
        ValueError,
    ),
    (
        lambda: _core.spline_evaluate(
            np.zeros(3), np.zeros(3), np.zeros(3), np.zeros(1), np.zeros(1), 0, 1
        ),
        ValueError,
    ),
    (
        lambda: _core.apply_transform(
            4,
            np.zeros(6),
            np.zeros(10),
            np.zeros((3, 2)),
            np.zeros((3, 2)),
            False,
            0,
            0,
            1,
            0,
            0,
            1,
        ),
        ValueError,
    ),
    (
        lambda: _core.polygon_mask(
            np.zeros(3, np.int32), np.zeros(2, np.int32), 0, 0, np.zeros((2, 2), bool), 1
        ),
        ValueError,
    ),
    (
        lambda: _core.rgb_to_hsi_bytes(np.zeros(9, np.uint8), np.zeros(9, np.uint8), False, 1),
        TypeError,
    ),
    (
        lambda: _core.invert_stack(
            np.zeros((1, 2, 2)).transpose(0, 2, 1), 1.0, np.zeros(1, np.int32), np.zeros(1), 1
        ),
        ValueError,
    ),
    (
        lambda: _core.multiply_stack(
            np.zeros(4), np.array([1]), np.zeros(4), np.array([0]), np.zeros((1, 2, 2)), 2, 1
        ),
        ValueError,
    ),
]


@pytest.mark.parametrize("call,exception", CORE_CASES)
def test_compiled_layer_checks_its_arrays(call, exception):
    with pytest.raises(exception):
        call()


def _shifted(shape, dtype, out_dtype, shift):
    """An input of shape and dtype, and an out of out_dtype that starts
    `shift` bytes after it in the same memory."""
    size = int(np.prod(shape))
    memory = np.zeros(size * 8 + shift, dtype=np.uint8)
    image = memory[: size * np.dtype(dtype).itemsize].view(dtype).reshape(shape)
    out = memory[shift : shift + size * np.dtype(out_dtype).itemsize].view(out_dtype).reshape(shape)
    return image, out


# Every function with an out=, with an out that overlaps its input without
# being it: by one element, or partly from the other side.
OVERLAPS = [
    (lambda x, out: TRANSFORM.apply(x, out=out, threads=1), (1000, 2), np.float64, np.float64),
    (lambda x, out: zor_math.convolve(x, np.ones((3, 3)), out=out), (3, 4, 10), np.uint8, np.uint8),
    (
        lambda x, out: zor_math.convolve(x, np.ones((3, 3)), out=out),
        (3, 4, 10),
        np.float32,
        np.float32,
    ),
    (lambda x, out: zor_math.rgb_to_hsi(x, out=out), (3, 4, 10), np.uint8, np.uint16),
    (lambda x, out: zor_math.rgb_to_hsi(x, out=out, axis=-1), (4, 10, 3), np.float64, np.float64),
    (lambda x, out: zor_math.hsi_to_rgb(x, out=out), (3, 4, 10), np.uint8, np.uint8),
    (lambda x, out: zor_math.hsi_to_rgb(x, out=out, axis=1), (4, 3, 10), np.uint8, np.uint8),
]


@pytest.mark.parametrize("shift", [8, 16, 64])
@pytest.mark.parametrize("call,shape,dtype,out_dtype", OVERLAPS)
def test_out_overlapping_an_input_is_refused(call, shape, dtype, out_dtype, shift):
    image, out = _shifted(shape, dtype, out_dtype, shift)
    with pytest.raises(ValueError, match="must be .* not overlap it"):
        call(image, out)
    image, out = _shifted(shape, out_dtype, dtype, shift)
    with pytest.raises(ValueError, match="not overlap"):
        call(out, image)


def test_out_may_be_its_input():
    buf = np.arange(2002.0).reshape(1001, 2)
    with pytest.raises(ValueError, match="out must be points itself or not overlap it"):
        TRANSFORM.apply(buf[:1000], out=buf[1:], threads=1)
    expected = TRANSFORM.apply(buf)
    assert TRANSFORM.apply(buf, out=buf) is buf
    assert np.array_equal(buf, expected)
    # Interleaved with the input's elements, not overlapping any: accepted.
    memory = np.zeros((10, 4))
    assert TRANSFORM.apply(memory[:, :2], out=np.zeros((10, 2))).shape == (10, 2)


def test_a_kernel_larger_than_the_image_is_not_copied():
    image = np.arange(30.0).reshape(5, 6)
    huge = np.broadcast_to(np.float64(1.0), (70000, 70000))  # 36 GiB as float64
    result = zor_math.convolve(image, huge)
    assert result is not image and np.array_equal(result, image)
    out = np.full_like(image, 7.0)
    assert zor_math.convolve(image, huge, out=out) is out and (out == 7.0).all()
    assert zor_math.convolve(image, huge, out=image) is image


def test_readonly_output_is_refused():
    out = np.zeros((3, 4, 5), dtype=np.uint8)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writable"):
        zor_math.convolve(IMAGE, np.ones((3, 3)), out=out)
