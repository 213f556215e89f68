"""No-data values and numpy.ma masks for the whole-array functions that
take images: classify, convolve and the colour conversions.

Each public function here takes the plain function's arguments plus
``nodata=`` (and numpy.ma.MaskedArray images), runs the plain function on
the data, and marks the pixels without data in its result; valid pixels
keep exactly the bits of the plain call."""

from __future__ import annotations

import functools
import math

import numpy as np

from . import _classify, _raster
from ._common import float_arg


def exact_value(value, dtype: np.dtype, name: str) -> float:
    """value as a float that dtype holds exactly (NaN only for floats)."""
    value = float_arg(value, name)
    if math.isnan(value):
        if dtype.kind != "f":
            raise ValueError(f"{name} must be a number that {dtype} holds, not NaN")
        return value
    if dtype.kind == "f":
        if float(dtype.type(value)) != value:
            raise ValueError(f"{name} {value!r} is not exactly a {dtype} value")
        return value
    info = np.iinfo(dtype)
    if value != math.floor(value) or not info.min <= value <= info.max:
        raise ValueError(
            f"{name} must be a whole number in {dtype}'s range "
            f"{info.min}..{info.max}, not {value!r}"
        )
    return value


def split(image, nodata, name: str = "image"):
    """(data, invalid, masked): image's data as an array, where it has no
    data (None when nowhere), and whether it was a masked array."""
    masked = isinstance(image, np.ma.MaskedArray)
    if not masked and nodata is None:
        return image, None, False
    invalid = None
    if masked:
        mask = np.ma.getmaskarray(image)
        image = np.ma.getdata(image)
        invalid = mask if mask.any() else None
    data = np.asarray(image)
    if nodata is not None:
        if data.dtype.kind not in "biuf":
            raise TypeError(f"{name} must hold real numbers, not dtype {data.dtype}")
        value = exact_value(
            nodata, data.dtype if data.dtype.kind in "uif" else np.dtype(float), "nodata"
        )
        hits = np.isnan(data) if math.isnan(value) else data == value
        invalid = hits if invalid is None else invalid | hits
    return data, invalid, masked


def _insert_parameter(doc: str, text: str) -> str:
    """doc with text inserted as a parameter before ``threads``."""
    marker = "    threads : int, optional"
    return doc.replace(marker, text.rstrip("\n") + "\n" + marker, 1) if marker in doc else doc


def _wraps(plain, text: str):
    def decorate(function):
        functools.update_wrapper(function, plain)
        del function.__wrapped__  # help() shows this function's own signature
        function.__doc__ = _insert_parameter(plain.__doc__ or "", text)
        return function

    return decorate


_CLASSIFY_NODATA = """\
    nodata : number, optional
        The image's no-data value (exactly a value of its dtype). A pixel
        with no data in any band (or masked in a numpy.ma image) is not
        classified: class -1 and value NaN. Every other pixel gets exactly
        the plain call's class and value.
"""


@_wraps(_classify.classify, _CLASSIFY_NODATA)
def classify(
    image,
    statistics,
    rule="maximum_likelihood",
    *,
    threshold=None,
    force_assign=False,
    nodata=None,
    threads=None,
):
    data, invalid, _ = split(image, nodata)
    classes, values = _classify.classify(
        data, statistics, rule, threshold=threshold, force_assign=force_assign, threads=threads
    )
    if invalid is not None:
        missing = np.any(invalid.reshape(invalid.shape[0], -1), axis=0).reshape(classes.shape)
        classes[missing] = -1
        values[missing] = np.nan
    return classes, values


_CONVOLVE_NODATA = """\
    nodata : number, optional
        The image's no-data value (exactly a value of its dtype); a
        numpy.ma image's mask marks no data too. A window with no data
        under any nonzero kernel weight gives no data: ``nodata`` (a masked
        pixel for a masked image, which comes back masked). Pixels that no
        window reaches keep the image's value and mask. Every other pixel
        gets exactly the plain call's value (which may equal ``nodata``;
        a masked image tells the two apart). Not with ``out=image``.
"""


def _window_reaches_nodata(invalid: np.ndarray, kernel) -> np.ndarray:
    """For each pixel, whether the window that writes it has no data under
    a nonzero weight (False where no window writes)."""
    kernel = np.asarray(kernel)
    kh, kw = kernel.shape
    rows, columns = invalid.shape[-2:]
    touched = np.zeros(invalid.shape, dtype=bool)
    if rows <= kh or columns <= kw:
        return touched
    # Window (y, x), y < rows - kh and x < columns - kw, reads rows
    # y .. y + kh - 1 and columns x .. x + kw - 1 and writes pixel
    # (y + kh // 2, x + kw // 2).
    target = touched[..., kh // 2 : kh // 2 + rows - kh, kw // 2 : kw // 2 + columns - kw]
    for i, j in zip(*np.nonzero(np.asarray(kernel, dtype=np.float32))):
        target |= invalid[..., i : i + rows - kh, j : j + columns - kw]
    return touched


@_wraps(_raster.convolve, _CONVOLVE_NODATA)
def convolve(image, kernel, *, bias=0.0, nodata=None, out=None, threads=None):
    data, invalid, masked = split(image, nodata)
    if invalid is None and not masked:
        return _raster.convolve(data, kernel, bias=bias, out=out, threads=threads)
    if out is not None and out is image:
        raise ValueError("nodata and masked images cannot be filtered in place (out=image)")
    result = _raster.convolve(data, kernel, bias=bias, out=out, threads=threads)
    if invalid is None:
        return np.ma.MaskedArray(result, mask=np.zeros(result.shape, dtype=bool))
    touched = _window_reaches_nodata(invalid, np.asarray(kernel))
    if nodata is not None:
        result[touched] = nodata
    if masked:
        return np.ma.MaskedArray(result, mask=touched | _unreached(invalid, kernel))
    return result


def _unreached(invalid: np.ndarray, kernel) -> np.ndarray:
    """invalid where no window writes, False elsewhere."""
    kh, kw = np.asarray(kernel).shape
    rows, columns = invalid.shape[-2:]
    kept = invalid.copy()
    if rows > kh and columns > kw:
        kept[..., kh // 2 : kh // 2 + rows - kh, kw // 2 : kw // 2 + columns - kw] = False
    return kept


_COLOUR_NODATA = """\
    nodata : number, optional
        The no-data value of the image (exactly a value of its dtype) and of
        the result (written where any of a pixel's three channels has no
        data, in all three). A numpy.ma image's mask marks no data too; it
        comes back masked in the same way. Every other pixel gets exactly
        the plain call's values.
"""


def _colour(plain):
    @_wraps(plain, _COLOUR_NODATA)
    def convert(image, *, axis=0, nodata=None, out=None, threads=None):
        data, invalid, masked = split(image, nodata)
        if invalid is None and not masked:
            return plain(data, axis=axis, out=out, threads=threads)
        if out is not None and out is image:
            raise ValueError("nodata and masked images cannot be converted in place (out=image)")
        if invalid is None:
            missing = np.zeros(data.shape, dtype=bool)
        else:
            missing = np.broadcast_to(np.any(invalid, axis=axis, keepdims=True), data.shape)
        if data.dtype.kind == "f" and missing.any():
            # The floating models refuse channels outside their ranges, which a
            # no-data value (NaN, -1) usually is: such pixels are converted as
            # black and overwritten below. Conversion is pixel by pixel, so the
            # other pixels keep the plain call's bits.
            data = np.where(missing, data.dtype.type(0), data)
        result = plain(data, axis=axis, out=out, threads=threads)
        if invalid is not None:
            if nodata is not None:
                value = exact_value(nodata, result.dtype, "nodata")
                result[missing] = value
        return np.ma.MaskedArray(result, mask=missing) if masked else result

    return convert


rgb_to_hsi = _colour(_raster.rgb_to_hsi)
hsi_to_rgb = _colour(_raster.hsi_to_rgb)
