"""Convolution, colour conversion, the polygon mask, the cubic spline and
the element-wise functions."""

from __future__ import annotations

import numpy as np

from . import _core
from ._common import (
    Status,
    dtype_name,
    float64_array,
    float_arg,
    int_arg,
    native,
    output_array,
    raise_for_status,
    real_array,
    threads_arg,
)

CONVOLVE_DTYPES = tuple(
    np.dtype(t) for t in (np.uint8, np.int8, np.uint16, np.int16, np.int32, np.float32, np.float64)
)


def convolve(image, kernel, *, bias: float = 0.0, out=None, threads=None) -> np.ndarray:
    """Filter a raster with a kernel of float weights plus a bias.

    Parameters
    ----------
    image : ndarray, shape (rows, columns) or (bands, rows, columns)
        dtype uint8, int8, uint16, int16, int32, float32 or float64; the
        dtype decides the arithmetic's final step (below). Bands are
        filtered one by one.
    kernel : array_like, shape (kernel_rows, kernel_columns)
        Weights, rounded to float32. Applied as given (not mirrored), so
        this is a correlation. A kernel with at least as many rows or
        columns as the image reaches no pixel: the result is then the image
        (a copy, or out as it was) and the kernel is never converted.
    bias : float, optional
        Added to every result (rounded to float32 first).
    out : ndarray, optional
        Receives the result: same shape and dtype as image, C-contiguous.
        May be image itself (filtering in place, see Notes); otherwise it
        must not overlap image.
    threads : int, optional
        Threads to use; None for one per core.

    Returns
    -------
    ndarray
        out, or a new array whose pixels that no window reaches are copied
        from image.

    Notes
    -----
    The window whose top-left pixel is (y, x) sums
    ``sum = float32(sum + pixel * weight)`` over the kernel in row order,
    starting from 0, so the running sum is single precision; then
    ``v = sum + bias`` in double. Its result goes to pixel
    (y + kernel_rows // 2, x + kernel_columns // 2), and windows are
    computed only for y < rows - kernel_rows and x < columns -
    kernel_columns. Every other pixel is left as it was: the first
    kernel_rows // 2 rows and the last kernel_rows - kernel_rows // 2 rows,
    and likewise for columns (one more at the bottom and right than the
    kernel's reach would need).

    Finishing by dtype: uint8, int8, uint16 and int16 round v to float32,
    clamp it to 0..255, -127..127, 0..65535 and -32767..32767 and truncate
    toward zero; int32 truncates v, saturating to the int32 range; float32
    stores v rounded to float32, float64 stores v. A result that is not a
    number becomes 0 in the integer types and NaN in the floating ones.

    With ``out=image`` the windows are computed one after the other in row
    order, each reading the pixels earlier windows have already replaced
    (and ``threads`` is not used).
    """
    in_place = out is image
    # A subclass (numpy.matrix keeps two dimensions) is read as a plain array.
    image = np.asarray(image)
    if image.dtype.newbyteorder("=") not in CONVOLVE_DTYPES:
        raise TypeError(
            "image must have dtype uint8, int8, uint16, int16, int32, "
            f"float32 or float64, not {dtype_name(image.dtype)}"
        )
    if image.ndim not in (2, 3):
        raise ValueError(f"image must be 2- or 3-dimensional, not {image.ndim}-dimensional")
    kernel = real_array(kernel, "kernel")
    if kernel.ndim != 2 or kernel.size == 0:
        raise ValueError(
            f"kernel must be a non-empty 2-dimensional array, not shape {kernel.shape}"
        )
    bias = float_arg(bias, "bias")
    threads = threads_arg(threads)
    # No window fits in the image when the kernel is as tall or as wide as
    # it: every pixel keeps its value, and the kernel (which may be a huge
    # broadcast view) is never converted.
    reached = kernel.shape[0] < image.shape[-2] and kernel.shape[1] < image.shape[-1]
    if reached:
        kernel = native(kernel, np.float32)
    # A new result gets the pixels no window reaches in the compiled call,
    # row by row on the threads that filter them, when there are windows.
    copy_unreached = False
    if in_place:
        result = output_array(out, "out", image.shape, image.dtype)
        source = out = image
    else:
        source = native(image)
        if out is None:
            out = result = _core.new_result(source.shape, source.dtype)[0]
            copy_unreached = (
                source.shape[-2] > kernel.shape[0] and source.shape[-1] > kernel.shape[1]
            )
            if not copy_unreached:
                out[...] = source
        else:
            result = output_array(
                out, "out", image.shape, source.dtype, [(image, "image"), (source, "image")]
            )
            out = np.asarray(result)
    if not reached:
        return result
    shape3 = (1,) + source.shape if source.ndim == 2 else source.shape
    status = _core.convolve(
        source.reshape(shape3), out.reshape(shape3), kernel, bias, copy_unreached, threads
    )
    raise_for_status(status, "convolve", rejected=(Status.REJECTED,))
    return result


def _channels(image, axis, name: str):
    """image with its channel axis first (C order), and how to undo that."""
    axis = int_arg(axis, "axis")
    if image.ndim == 0:
        raise ValueError(f"{name} must have a channel axis")
    if not -image.ndim <= axis < image.ndim:
        raise ValueError(f"axis {axis} is out of range for {name} of {image.ndim} dimensions")
    axis %= image.ndim
    if image.shape[axis] != 3:
        raise ValueError(f"{name} must have 3 channels along axis {axis}, not {image.shape[axis]}")
    return axis


def _convert(function, image, axis, out, threads, in_dtype, out_dtype, name, ranges=None):
    """function over the image's pixels; ranges: (low, high, messages), the
    bounds of each channel (inclusive) and the ValueError a value outside
    them (or NaN) raises, checked before anything is written."""
    axis = _channels(image, axis, name)
    threads = threads_arg(threads)
    last = axis == image.ndim - 1
    if last or axis == 0:
        source = native(image, in_dtype)
        _check_ranges(source, last, ranges, threads)
        if out is None:
            # fresh: the result's pages are new (see ConvertRows in pixel.cpp).
            result, fresh = _core.new_result(image.shape, np.dtype(out_dtype))
        else:
            # In place each pixel is read before its result is stored; an out
            # that overlaps the image otherwise would be read after it was
            # written.
            result = output_array(
                out,
                "out",
                image.shape,
                out_dtype,
                [(image, name), (source, name)],
                same=(image, source),
            )
            fresh = False
        function(source, result, last, fresh, threads)
        return result
    # Another axis: convert with the channels first and move them back.
    source = native(np.moveaxis(image, axis, 0), in_dtype)
    _check_ranges(source, False, ranges, threads)
    if out is not None:
        out = output_array(out, "out", image.shape, out_dtype, [(image, name)], same=(image,))
    moved, fresh = _core.new_result(source.shape, np.dtype(out_dtype))
    function(source, moved, False, fresh, threads)
    result = np.moveaxis(moved, 0, axis)
    if out is None:
        return np.ascontiguousarray(result)
    out[...] = result
    return out


def _check_ranges(source: np.ndarray, channels_last: bool, ranges, threads: int) -> None:
    if ranges is None:
        return
    low, high, messages = ranges
    channel = _core.channel_outside(source, channels_last, low, high, threads)
    if channel >= 0:
        raise ValueError(messages[channel])


_LARGEST = float(np.finfo(np.float64).max)
# The floating models' channel ranges.
_RGB_RANGES = (
    (0.0, 0.0, 0.0),
    (_LARGEST,) * 3,
    ("image must hold finite channels that are not negative",) * 3,
)
_HSI_RANGES = (
    (-360.0, 0.0, 0.0),
    (360.0, 1.0, _LARGEST),
    (
        "image's hue must be -360 to 360 degrees",
        "image's saturation must be 0 to 1",
        "image's intensity must be finite and not negative",
    ),
)


def _colour_kind(image, name: str):
    image = real_array(image, name)
    if image.dtype == np.uint8:
        return image, True
    if image.dtype.kind == "f":
        return image, False
    raise TypeError(
        f"{name} must have dtype uint8 (the byte model) or a floating "
        f"dtype (the floating model), not {dtype_name(image.dtype)}"
    )


def _floating_input(image: np.ndarray):
    """The dtype the floating conversions read: float32 as it is (each
    channel widened to float64 exactly on its way in), others as float64."""
    return np.float32 if image.dtype == np.float32 else np.float64


def rgb_to_hsi(image, *, axis: int = 0, out=None, threads=None) -> np.ndarray:
    """Convert RGB to hue, saturation and intensity (hexcone model).

    Parameters
    ----------
    image : ndarray
        Red, green and blue along ``axis``: (3, rows, columns) by default,
        or (rows, columns, 3) with ``axis=-1``. uint8 selects the byte
        model, a floating dtype the floating model (computed in float64;
        channels must be finite and not negative, else ValueError; float32
        channels are read as they are and widened pixel by pixel, without a
        converted copy).
    axis : int, optional
        The channel axis (length 3).
    out : ndarray, optional
        Receives the result; same shape as image, dtype uint16 (byte model)
        or float64, C-contiguous. May be image itself (of that dtype);
        otherwise it must not overlap image.
    threads : int, optional
        Threads to use; None for one per core.

    Returns
    -------
    ndarray
        Hue, saturation and intensity along ``axis``.

        Byte model (uint16): hue in whole degrees 0..359, saturation
        0..255, intensity (the largest channel) 0..255.

        Floating model (float64): hue in degrees, 0 <= hue < 360;
        saturation (largest - smallest) / largest in 0..1; intensity the
        largest channel. A grey has hue and saturation 0.

    Notes
    -----
    The byte model's hue is in degrees here, but ``hsi_to_rgb`` on uint8
    reads hue as a byte (0..255 for 0..360 degrees).
    """
    image, byte_model = _colour_kind(image, "image")
    if byte_model:
        return _convert(
            _core.rgb_to_hsi_bytes, image, axis, out, threads, np.uint8, np.uint16, "image"
        )
    return _convert(
        _core.rgb_to_hsi,
        image,
        axis,
        out,
        threads,
        _floating_input(image),
        np.float64,
        "image",
        _RGB_RANGES,
    )


def hsi_to_rgb(image, *, axis: int = 0, out=None, threads=None) -> np.ndarray:
    """Convert hue, saturation and intensity to RGB.

    Parameters
    ----------
    image : ndarray
        Hue, saturation and intensity along ``axis`` ((3, rows, columns) by
        default).

        uint8, the byte model (hexcone): hue as a byte, 0..255 standing for
        0..360 degrees (``hue * 360 // 255`` whole degrees); saturation and
        intensity 0..255.

        Floating dtype, the trigonometric model (computed in float64, float32
        channels widened pixel by pixel without a converted copy): hue
        in degrees, -360..360 (a negative hue is raised by 360 once);
        saturation 0..1; intensity the mean of the three channels, finite
        and not negative. Values outside these ranges raise ValueError.
        Intensity 0 gives black, saturation 0 a grey of the intensity.
    axis : int, optional
        The channel axis (length 3).
    out : ndarray, optional
        Receives the result; same shape as image, dtype uint8 (byte model)
        or float64, C-contiguous. May be image itself (of that dtype);
        otherwise it must not overlap image.
    threads : int, optional
        Threads to use; None for one per core.

    Returns
    -------
    ndarray
        Red, green and blue along ``axis``: uint8 0..255, or float64.

    Notes
    -----
    The two models differ: the floating forward conversion (``rgb_to_hsi``)
    is the hexcone model, whose intensity is the largest channel, so its
    output is not this function's trigonometric input.
    """
    image, byte_model = _colour_kind(image, "image")
    if byte_model:
        return _convert(
            _core.hsi_to_rgb_bytes, image, axis, out, threads, np.uint8, np.uint8, "image"
        )
    return _convert(
        _core.hsi_to_rgb,
        image,
        axis,
        out,
        threads,
        _floating_input(image),
        np.float64,
        "image",
        _HSI_RANGES,
    )


def polygon_mask(vertices, shape, *, origin=(0, 0), threads=None) -> np.ndarray:
    """Which pixels of a raster lie inside a polygon.

    Parameters
    ----------
    vertices : array_like of int, shape (n, 2)
        The polygon's vertices as (x, y) = (column, row) pairs, in either
        orientation, closed implicitly. Values must fit in int32.
    shape : (rows, columns)
        The raster's shape.
    origin : (x, y), optional
        The point of pixel (0, 0): pixel (row, column) is tested at
        (origin[0] + column, origin[1] + row).
    threads : int, optional
        Threads to use; None for one per core.

    Returns
    -------
    ndarray of bool, shape (rows, columns)

    Notes
    -----
    Every pixel gets the answer of the library's point-in-polygon test:
    inside by the nonzero-winding rule (angle summation), and also True on
    a vertex or on a horizontal or vertical edge. Vertices are held as
    float32, so coordinates beyond 2**24 in magnitude lose exactness. No
    vertices give a mask of False.

    Rows are filled between the exact crossings of their points with the
    edges, where the test is proven to give the winding answer; the pixels
    on an edge or close enough to one for the test's rounding to matter
    are put to the test itself. Polygons with vertices or pixels beyond
    2**23, or with more vertices than the test's rounding can be bounded
    for (about 11,000 for coordinates 2**24 apart, 180,000 within 8192), go
    through the test pixel by pixel (time proportional to pixels x
    vertices). For polygons in map coordinates use :func:`rasterize`.
    """
    vertices = real_array(vertices, "vertices")
    if vertices.ndim != 2 or vertices.shape[1] != 2:
        raise ValueError(f"vertices must have shape (n, 2), not {vertices.shape}")
    if vertices.dtype.kind not in "iu":
        raise TypeError(f"vertices must be integers, not dtype {vertices.dtype}")
    info = np.iinfo(np.int32)
    if vertices.size and (vertices.min() < info.min or vertices.max() > info.max):
        raise ValueError("vertices must fit in int32")
    try:
        rows, columns = (int_arg(v, "shape") for v in shape)
    except (TypeError, ValueError):
        raise TypeError("shape must be a pair of ints (rows, columns)") from None
    if rows < 0 or columns < 0:
        raise ValueError(f"shape must not be negative, not {(rows, columns)}")
    try:
        x0, y0 = (int_arg(v, "origin") for v in origin)
    except (TypeError, ValueError):
        raise TypeError("origin must be a pair of ints (x, y)") from None
    if not (
        info.min <= x0
        and x0 + columns - 1 <= info.max
        and info.min <= y0
        and y0 + rows - 1 <= info.max
    ):
        raise ValueError("the raster's points must fit in int32")
    xs = native(vertices[:, 0], np.int32)
    ys = native(vertices[:, 1], np.int32)
    mask = np.empty((rows, columns), dtype=bool)
    _core.polygon_mask(xs, ys, x0, y0, mask, threads_arg(threads))
    return mask


# The smallest normal double: knots closer than this divide by a
# subnormal spacing.
_TINY = float(np.finfo(np.float64).tiny)

# A slope above this selects a natural end.
_NATURAL = 1e30


class CubicSpline:
    """Interpolating cubic spline through knots (x, y).

    Parameters
    ----------
    x : array_like, shape (n,)
        Knot positions, strictly increasing and finite, n >= 2, consecutive
        knots at least the smallest normal double (about 2.2e-308) apart.
    y : array_like, shape (n,)
        Values at the knots, finite.
    start_slope, end_slope : float or None, optional
        The first derivative at the first and last knot (a clamped end), or
        None for a natural end (second derivative zero).

    Attributes
    ----------
    x, y : ndarray of float64, shape (n,)
    curvatures : ndarray of float64, shape (n,)
        The second derivatives at the knots.

    Examples
    --------
    >>> s = CubicSpline([0, 1, 2, 3], [0, 1, 0, 1])
    >>> s([0.5, 1.5]), s([0.5], nu=1)
    """

    def __init__(self, x, y, *, start_slope: float | None = None, end_slope: float | None = None):
        x = float64_array(x, "x", ndim=1, finite=True)
        y = float64_array(y, "y", ndim=1)
        if x.shape[0] < 2:
            raise ValueError(f"x must have at least two knots, not {x.shape[0]}")
        if y.shape != x.shape:
            raise ValueError(f"y must have shape {x.shape}, not {y.shape}")
        spacing = np.diff(x)
        if not np.all(spacing > 0):
            raise ValueError("x must be strictly increasing")
        if not np.all(spacing >= _TINY):
            raise ValueError(
                "x must have knots at least the smallest normal double " f"({_TINY}) apart"
            )
        if not np.all(np.isfinite(y)):
            raise ValueError("y must be finite")
        start = (
            _NATURAL if start_slope is None else float_arg(start_slope, "start_slope", finite=True)
        )
        end = _NATURAL if end_slope is None else float_arg(end_slope, "end_slope", finite=True)
        # The evaluators read their tables from index 1: element 0 is spare.
        n = x.shape[0]
        self._x1 = np.concatenate(([0.0], x))
        self._y1 = np.concatenate(([0.0], y))
        self._c1 = np.zeros(n + 1)
        _core.spline_curvatures(self._x1, self._y1, self._c1, start, end)
        if not np.all(np.isfinite(self._c1)):
            # Knots very close together against the values' steps overflow
            # the curvatures.
            raise ValueError(
                "the spline's curvatures overflow: the knots x are too "
                "close together for the steps of y"
            )
        for table in (self._x1, self._y1, self._c1):
            table.flags.writeable = False
        self.start_slope = start_slope
        self.end_slope = end_slope

    @property
    def x(self) -> np.ndarray:
        return self._x1[1:]

    @property
    def y(self) -> np.ndarray:
        return self._y1[1:]

    @property
    def curvatures(self) -> np.ndarray:
        return self._c1[1:]

    def __call__(self, x, nu: int = 0, *, threads=None) -> np.ndarray:
        """The spline (nu=0), its first (1) or second (2) derivative at x.

        Outside the knots the end cubics are extended. Returns an array of
        x's shape (a float for a scalar x).
        """
        nu = int_arg(nu, "nu")
        if nu not in (0, 1, 2):
            raise ValueError(f"nu must be 0, 1 or 2, not {nu}")
        points = float64_array(x, "x")
        out = np.empty(points.shape)
        x1, y1, c1 = (native(t) for t in (self._x1, self._y1, self._c1))
        _core.spline_evaluate(x1, y1, c1, points, out, nu, threads_arg(threads))
        return float(out) if out.ndim == 0 else out

    def derivative(self, x, nu: int = 1, *, threads=None) -> np.ndarray:
        """The first (nu=1) or second (nu=2) derivative at x."""
        if int_arg(nu, "nu") not in (1, 2):
            raise ValueError(f"nu must be 1 or 2, not {nu}")
        return self(x, nu, threads=threads)


def _element_wise(name: str, x, threads):
    array = float64_array(x, "x")
    out = np.empty(array.shape)
    _core.element_wise(name, array, out, threads_arg(threads))
    return float(out) if out.ndim == 0 else out


def normal_cdf(x, *, threads=None):
    """The standard normal distribution function P(X <= x), element-wise.

    A polynomial approximation, within about 1e-9 of the exact value:
    exactly 0.5 at 0, 1 for x >= 6 and 0 for x <= -6.
    """
    return _element_wise("normal_cdf", x, threads)


def round_half_away(x, *, threads=None):
    """x rounded to whole numbers, halves away from zero, element-wise.

    Exact for every double; -0.0 gives 0.0 and NaN stays NaN (unlike
    numpy.round, which rounds halves to even).
    """
    return _element_wise("round", x, threads)


def deg2rad(x, *, threads=None):
    """Degrees to radians, ``(3.141592653589793 * x) / 180``, element-wise."""
    return _element_wise("deg2rad", x, threads)


def cubic_weight(x, *, threads=None):
    """Weight of the cubic convolution kernel (a = -0.5) at signed distance x.

    ``1.5 t**3 - 2.5 t**2 + 1`` for t = |x| < 1, ``-0.5 t**3 + 2.5 t**2 -
    4 t + 2`` for 1 <= t < 2, and 0 beyond; element-wise.
    """
    return _element_wise("cubic_weight", x, threads)
