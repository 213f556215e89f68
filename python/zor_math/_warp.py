"""Rectification: resampling an image onto a map grid through a fitted
map-to-image transformation."""

from __future__ import annotations

import math
from typing import NamedTuple

import numpy as np

from . import _core
from ._common import (
    RASTER_DTYPES,
    checked_attributes,
    float_arg,
    int_arg,
    native,
    output_array,
    threads_arg,
)
from ._fit import _ATTRIBUTES, Transform, _checked_transform
from ._georef import TransformPair
from ._nodata import exact_value

RESAMPLING = ("nearest", "bilinear", "cubic")


class Grid(NamedTuple):
    """A raster grid in map coordinates: a GDAL-style geotransform and a
    shape.

    The centre of pixel (row, column) lies at map coordinates
    ``X = gt[0] + (column + 0.5) * gt[1] + (row + 0.5) * gt[2]`` and
    ``Y = gt[3] + (column + 0.5) * gt[4] + (row + 0.5) * gt[5]``, as in GDAL
    and rasterio (``affine.Affine.from_gdal(*gt)``).
    """

    geotransform: tuple
    """(x_origin, pixel_width, row_rotation, y_origin, column_rotation,
    pixel_height); pixel_height is negative for north-up grids."""
    shape: tuple
    """(rows, columns)."""

    @classmethod
    def from_bounds(cls, bounds, resolution) -> "Grid":
        """The north-up grid from (left, bottom, right, top) and a resolution
        (one number or (x, y)), as ``gdalwarp -te ... -tr ...``: its top left
        corner at (left, top) and int((right - left) / x + 0.5) columns,
        int((top - bottom) / y + 0.5) rows (at least one)."""
        try:
            left, bottom, right, top = (float_arg(v, "bounds", finite=True) for v in bounds)
        except (TypeError, ValueError) as error:
            raise type(error)(
                f"bounds must be 4 finite numbers (left, bottom, right, top): " f"{error}"
            ) from None
        xres, yres = _resolution(resolution)
        if not (right > left and top > bottom):
            raise ValueError(f"bounds must have right > left and top > bottom, not {bounds}")
        columns = max(1, int((right - left) / xres + 0.5))
        rows = max(1, int((top - bottom) / yres + 0.5))
        return _grid(cls((left, xres, 0.0, top, 0.0, -yres), (rows, columns)))

    @property
    def bounds(self) -> tuple:
        """(left, bottom, right, top) of a north-up grid's outer edges."""
        gt, (rows, columns) = self.geotransform, self.shape
        xs = (gt[0], gt[0] + columns * gt[1] + rows * gt[2])
        ys = (gt[3], gt[3] + columns * gt[4] + rows * gt[5])
        return min(xs), min(ys), max(xs), max(ys)


def _grid(grid, name: str = "grid") -> Grid:
    """grid as a checked Grid of floats and ints."""
    try:
        geotransform, shape = grid
    except (TypeError, ValueError):
        raise TypeError(
            f"{name} must be a Grid or a pair (geotransform, (rows, columns))"
        ) from None
    try:
        geotransform = tuple(
            float_arg(v, f"{name}.geotransform", finite=True) for v in geotransform
        )
    except TypeError:
        raise TypeError(f"{name}.geotransform must be 6 real numbers") from None
    if len(geotransform) != 6:
        raise ValueError(f"{name}.geotransform must have 6 numbers, not {len(geotransform)}")
    gt = geotransform
    if gt[1] * gt[5] - gt[2] * gt[4] == 0:
        raise ValueError(f"{name}.geotransform is degenerate: its pixels have no area")
    try:
        rows, columns = (int_arg(v, f"{name}.shape") for v in shape)
    except (TypeError, ValueError):
        raise TypeError(f"{name}.shape must be a pair of ints (rows, columns)") from None
    if rows < 1 or columns < 1:
        raise ValueError(f"{name}.shape must be at least one row and column, not {(rows, columns)}")
    if rows >= 1 << 31 or columns >= 1 << 31:
        raise ValueError(f"{name}.shape is too large: {(rows, columns)}")
    return Grid(geotransform, (rows, columns))


def _direction(transform, wanted: str, name: str, what: str) -> None:
    direction = getattr(transform, "direction", None)
    if direction is not None and direction != wanted:
        raise ValueError(
            f"{name} maps {direction.replace('_', ' ')} coordinates; {what} "
            f"needs the {wanted.replace('_', '-')} transform (for example "
            f"fit_transforms(...).{wanted})"
        )


def _transform(transform, wanted: str, name: str, what: str) -> Transform:
    if isinstance(transform, TransformPair):
        transform = getattr(transform, wanted)
    if not isinstance(transform, Transform):
        raise TypeError(
            f"{name} must be a Transform or a TransformPair, not " f"{type(transform).__name__}"
        )
    _direction(transform, wanted, name, what)
    return transform


def covering_grid(transform, image_shape, resolution) -> Grid:
    """The north-up grid that covers an image, at a chosen resolution.

    Parameters
    ----------
    transform : Transform or TransformPair
        Image-to-map: from (column, row) corner coordinates of the image (the
        top left corner of the image is (0, 0), the centre of pixel (r, c)
        is (c + 0.5, r + 0.5)) to map coordinates.
    image_shape : (rows, columns) or (bands, rows, columns)
        The image's shape (for instance ``image.shape``).
    resolution : float or (float, float)
        Pixel width and height in map units (positive).

    Returns
    -------
    Grid
        Edges on whole multiples of the resolution (as ``gdalwarp -tap``),
        enclosing the image's outline: 64 points along each of its four
        edges, mapped through the transform.
    """
    transform = _transform(transform, "image_to_map", "transform", "covering_grid")
    shape = tuple(image_shape)
    if len(shape) not in (2, 3):
        raise ValueError(
            f"image_shape must be (rows, columns) or (bands, rows, columns), " f"not {shape}"
        )
    rows, columns = (int_arg(v, "image_shape") for v in shape[-2:])
    if rows < 1 or columns < 1:
        raise ValueError(f"image_shape must have at least one row and column, not {shape}")
    xres, yres = _resolution(resolution)
    t = np.linspace(0.0, 1.0, 64)
    outline = np.concatenate(
        [
            np.stack([t * columns, np.zeros_like(t)], axis=1),
            np.stack([t * columns, np.full_like(t, rows)], axis=1),
            np.stack([np.zeros_like(t), t * rows], axis=1),
            np.stack([np.full_like(t, columns), t * rows], axis=1),
        ]
    )
    mapped = transform.apply(outline)
    if not np.all(np.isfinite(mapped)):
        raise ValueError("transform maps the image's outline to non-finite coordinates")
    left = math.floor(mapped[:, 0].min() / xres) * xres
    right = math.ceil(mapped[:, 0].max() / xres) * xres
    bottom = math.floor(mapped[:, 1].min() / yres) * yres
    top = math.ceil(mapped[:, 1].max() / yres) * yres
    width = max(1, round((right - left) / xres))
    height = max(1, round((top - bottom) / yres))
    return _grid(Grid((left, xres, 0.0, top, 0.0, -yres), (height, width)))


def _resolution(resolution) -> tuple:
    """resolution as positive (x, y) pixel sizes."""
    if isinstance(resolution, (tuple, list, np.ndarray)):
        if len(resolution) != 2:
            raise ValueError("resolution must be one number or a pair (x, y)")
        xres, yres = (float_arg(v, "resolution", finite=True) for v in resolution)
    else:
        xres = yres = float_arg(resolution, "resolution", finite=True)
    if not (xres > 0 and yres > 0):
        raise ValueError(f"resolution must be positive, not {(xres, yres)}")
    return xres, yres


def _window(window, shape) -> tuple:
    """window as (rows, columns) slices with start and stop inside shape."""
    if window is None:
        return slice(0, shape[0]), slice(0, shape[1])
    try:
        rows, columns = window
    except (TypeError, ValueError):
        raise TypeError("window must be a pair of slices (rows, columns)") from None
    result = []
    for part, size, name in ((rows, shape[0], "rows"), (columns, shape[1], "columns")):
        if not isinstance(part, slice):
            raise TypeError(f"window {name} must be a slice, not {type(part).__name__}")
        start, stop, step = part.indices(size)
        if step != 1 or stop <= start:
            raise ValueError(
                f"window {name} must be a non-empty slice of step 1 inside the "
                f"grid's {size}, not {part}"
            )
        result.append(slice(start, stop))
    return tuple(result)


def _placement(offset, shape, part_shape) -> tuple:
    """(source rows, source columns, row offset, column offset)."""
    if offset is None and shape is None:
        return tuple(part_shape) + (0, 0)
    if offset is None or shape is None:
        raise ValueError("source_offset and source_shape go together")
    try:
        r0, c0 = (int_arg(v, "source_offset") for v in offset)
        rows, columns = (int_arg(v, "source_shape") for v in shape)
    except (TypeError, ValueError):
        raise TypeError("source_offset and source_shape must be pairs of ints") from None
    if not (0 <= r0 and 0 <= c0 and r0 + part_shape[0] <= rows and c0 + part_shape[1] <= columns):
        raise ValueError(
            f"the image ({part_shape[0]} x {part_shape[1]} at {(r0, c0)}) must lie "
            f"inside source_shape {(rows, columns)}"
        )
    if rows >= 1 << 31 or columns >= 1 << 31:
        raise ValueError(f"source_shape is too large: {(rows, columns)}")
    return rows, columns, r0, c0


def source_window(
    transform, grid, image_shape, *, window=None, resampling: str = "cubic", threads=None
):
    """The rows and columns of the image that rectify reads for a window of
    the grid.

    Parameters
    ----------
    transform, grid, resampling :
        As ``rectify``.
    image_shape : (rows, columns) or (bands, rows, columns)
        The whole image's shape.
    window : (slice, slice), optional
        As ``rectify`` (default: the whole grid).
    threads : int, optional
        Threads to use; None for one per core.

    Returns
    -------
    (slice, slice) or None
        The smallest block of the image holding every pixel the window's
        output pixels read (by the same positions as ``rectify``), or None
        when every output pixel falls outside the image. Pass
        ``image[..., rows, columns]`` with ``source_offset=(rows.start,
        columns.start)`` and ``source_shape=image_shape`` to rectify.
    """
    transform = _transform(transform, "map_to_image", "transform", "source_window")
    grid = _grid(grid)
    if resampling not in RESAMPLING:
        raise ValueError(f"resampling must be one of {', '.join(RESAMPLING)}; not {resampling!r}")
    shape = tuple(image_shape)[-2:]
    if len(shape) != 2:
        raise ValueError(
            f"image_shape must be (rows, columns) or (bands, rows, columns), "
            f"not {tuple(image_shape)}"
        )
    height, width = (int_arg(v, "image_shape") for v in shape)
    if not (0 < height < 1 << 31 and 0 < width < 1 << 31):
        raise ValueError(f"image_shape must have 1 to 2**31 - 1 rows and columns, not {shape}")
    rows, columns = _window(window, grid.shape)
    # The transform's kind, coefficients and centring, as the C++ loop takes them.
    mapping = checked_attributes(transform, _ATTRIBUTES, _checked_transform)
    box = _core.rectify_reach(
        np.array(grid.geotransform),
        *mapping,
        RESAMPLING.index(resampling),
        (height, width, 0, 0, rows.start, columns.start),
        rows.stop - rows.start,
        columns.stop - columns.start,
        threads_arg(threads),
    )
    if box is None:
        return None
    return slice(box[0], box[1] + 1), slice(box[2], box[3] + 1)


def _broadcast_mask(mask, shape, name: str, arrays=np):
    """A boolean mask (True: no data) broadcast to an image's shape, with
    `arrays` the array module it is made with (NumPy, or dask.array)."""
    mask = arrays.asarray(mask)
    if mask.dtype != bool:
        raise TypeError(f"{name} must be boolean (True marks no data), not dtype {mask.dtype}")
    try:
        return arrays.broadcast_to(mask, shape)
    except ValueError:
        raise ValueError(
            f"{name} of shape {mask.shape} does not match the image's " f"{tuple(shape)}"
        ) from None


def _source_mask(mask, image: np.ndarray, name: str):
    """A mask (True: no data) as uint8 of the image's shape, or None."""
    if mask is None or mask is np.ma.nomask:
        return None
    mask = _broadcast_mask(mask, image.shape, name)
    if not mask.any():
        return None
    return native(mask, np.uint8)


def rectify(
    image,
    transform,
    grid,
    *,
    resampling: str = "cubic",
    nodata=None,
    mask=None,
    dst_nodata=None,
    dtype=None,
    window=None,
    source_offset=None,
    source_shape=None,
    out=None,
    threads=None,
):
    """Resample an image onto a map grid through a map-to-image transform.

    Parameters
    ----------
    image : ndarray or numpy.ma.MaskedArray, shape (bands, rows, columns) or (rows, columns)
        dtype uint8, int8, uint16, int16, uint32, int32, float32 or float64.
        A masked array's mask marks pixels without data.
    transform : Transform or TransformPair
        Map-to-image: from map coordinates to (column, row) corner
        coordinates of the image (its top left corner is (0, 0), the centre
        of pixel (r, c) is (c + 0.5, r + 0.5)), as GDAL's GCPs count pixels
        and lines. ``fit_transforms(...).map_to_image`` fits one; a pair is
        taken by its ``map_to_image``.
    grid : Grid or (geotransform, (rows, columns))
        The output grid (``covering_grid`` derives one that covers the image).
    resampling : {'nearest', 'bilinear', 'cubic'}, optional
        See Notes. Default 'cubic'.
    nodata : number, optional
        The image's no-data value (in its dtype, exactly). Floating images
        also treat NaN as no data.
    mask : array_like of bool, optional
        True where the image has no data; broadcast to the image's shape
        (a (rows, columns) mask applies to every band). Adds to a masked
        array's own mask and to ``nodata``.
    dst_nodata : number, optional
        The value written where there is no data. Default: ``nodata`` when
        given (and the output dtype holds it), else 0 for integer outputs and
        NaN for floating ones.
    dtype : {None, numpy.float32, numpy.float64}, optional
        The output dtype: the image's (default) or a floating one.
    window : (slice, slice), optional
        Rows and columns of the grid to compute (``numpy.s_[r0:r1, c0:c1]``,
        step 1): the result is exactly that part of the whole result.
    source_offset, source_shape : (row, column) and (rows, columns), optional
        The image is the part of a larger source of ``source_shape``
        starting at ``source_offset``; positions, the outside test and the
        edge repeats go by the whole source, so the result is that of the
        whole source as long as the part holds every tap
        (``source_window`` gives the part a window needs; ValueError
        otherwise). Together they let a window of the output be computed
        from a window of the input.
    out : ndarray, optional
        Receives the result: (bands, rows, columns) (or (rows, columns) for
        a 2-D image) of the output dtype, C-contiguous, not overlapping the
        image. Nothing is written into it when an argument is rejected.
    threads : int, optional
        Threads to use; None for one per core. The result does not depend
        on it.

    Returns
    -------
    ndarray
        Or, for a masked image, a numpy.ma.MaskedArray masked where the
        result holds ``dst_nodata`` (for integer outputs exactly the pixels
        without data, since valid results are moved off that value; for a
        floating output with a numeric ``dst_nodata`` also a valid value
        that equals it).

    Notes
    -----
    For output pixel (row, column) the map position of its centre, from the
    grid's geotransform as ``(gt[0] + (column + 0.5) * gt[1]) + (row + 0.5) *
    gt[2]`` (likewise Y), goes through the transform (``Transform.apply``,
    the library's DoXYTransform) to image corner coordinates (ix, iy); the
    sampler works in centre coordinates x = ix - 0.5, y = iy - 0.5.

    - Outside the image (x < -0.5, x > columns - 0.5, likewise y, or not a
      number) every band gets ``dst_nodata``.
    - 'nearest': the pixel that holds (ix, iy), column floor(ix) and row
      floor(iy) (the right and bottom edges belong to the last pixel).
    - 'bilinear': the 2 x 2 pixels from (floor(x), floor(y)), weights
      1 - f and f for the fraction f = x - floor(x) (likewise y).
    - 'cubic': the 4 x 4 pixels from (floor(x) - 1, floor(y) - 1), weights
      ``cubic_weight`` (the library's cubic_function, a = -0.5) of the
      signed distance ``x - column`` and ``y - row``.

    Neighbours beyond the image's edge repeat the edge pixel. The sum is
    taken row by row in double: ``part = sum over i of wx[i] * pixel`` from
    0, then ``value = sum over j of wy[j] * part_j`` from 0, in ascending
    order. A pixel is no data in a band when any tap whose weights are both
    nonzero holds no data there (so that nodata never leaks into a value
    and an identity resampling keeps the nodata pixels where they were).

    Integer outputs take ``floor(value + 0.5)`` (halves up), clamped to the
    dtype's range; a valid result that lands on ``dst_nodata`` moves one
    step into the range (``dst_nodata + 1``, or ``- 1`` at the dtype's
    maximum), so that dst_nodata marks only pixels without data. Floating
    outputs take the value as it is (rounded to float32 for float32).

    A C host gets the same pixels by the same steps with DoXYTransform and
    cubic_function (the demonstration's rectification, for one).
    """
    masked = isinstance(image, np.ma.MaskedArray)
    if masked:
        ma_mask = np.ma.getmask(image)
        image = np.ma.getdata(image)
    image = np.asarray(image)
    if image.dtype.newbyteorder("=") not in RASTER_DTYPES:
        raise TypeError(
            "image must have dtype uint8, int8, uint16, int16, uint32, int32, "
            f"float32 or float64, not {image.dtype}"
        )
    if image.ndim not in (2, 3):
        raise ValueError(f"image must be 2- or 3-dimensional, not {image.ndim}-dimensional")
    flat = image.ndim == 2
    source = native(image[np.newaxis] if flat else image)
    if source.shape[1] == 0 or source.shape[2] == 0:
        raise ValueError(f"image must have at least one row and column, not shape {image.shape}")
    transform = _transform(transform, "map_to_image", "transform", "rectify")
    # The transform's kind, coefficients and centring, as the C++ loop takes them.
    mapping = checked_attributes(transform, _ATTRIBUTES, _checked_transform)
    grid = _grid(grid)
    if resampling not in RESAMPLING:
        raise ValueError(f"resampling must be one of {', '.join(RESAMPLING)}; not {resampling!r}")
    in_dtype = source.dtype
    if dtype is None:
        out_dtype = in_dtype
    else:
        try:
            out_dtype = np.dtype(dtype)
        except TypeError:
            raise TypeError(f"dtype must be None, float32 or float64, not {dtype!r}") from None
        if out_dtype not in (in_dtype, np.dtype(np.float32), np.dtype(np.float64)):
            raise ValueError(
                f"dtype must be the image's ({in_dtype}), float32 or float64, " f"not {out_dtype}"
            )
    has_nodata = nodata is not None
    nodata_value = exact_value(nodata, in_dtype, "nodata") if has_nodata else 0.0
    if dst_nodata is None:
        dst_value = math.nan if out_dtype.kind == "f" else 0.0
        if has_nodata:
            try:
                dst_value = exact_value(nodata_value, out_dtype, "nodata")
            except ValueError:  # the output dtype does not hold it
                pass
    else:
        dst_value = exact_value(dst_nodata, out_dtype, "dst_nodata")
    flags = _source_mask(mask, source, "mask")
    if masked:
        more = _source_mask(
            ma_mask.reshape(source.shape) if ma_mask is not np.ma.nomask else None,
            source,
            "image.mask",
        )
        if more is not None:
            flags = more if flags is None else native(flags | more)
    rows, columns = _window(window, grid.shape)
    placement = _placement(source_offset, source_shape, source.shape[1:])
    partial = placement[2:4] != (0, 0) or placement[:2] != source.shape[1:]
    height, width = rows.stop - rows.start, columns.stop - columns.start
    shape = (height, width) if flat else (source.shape[0], height, width)
    result = output_array(out, "out", shape, out_dtype)
    if np.may_share_memory(result, source):
        raise ValueError("out must not overlap the image")
    threads = threads_arg(threads)
    # A part of the source that misses a tap is found while resampling:
    # into a caller's out= only once it has passed.
    target = np.empty_like(result) if partial and out is not None else result
    _core.rectify(
        source,
        flags,
        has_nodata,
        nodata_value,
        target.reshape((-1, height, width)),
        np.array(grid.geotransform),
        *mapping,
        RESAMPLING.index(resampling),
        dst_value,
        out_dtype.kind != "f",
        placement + (rows.start, columns.start),
        threads,
    )
    if target is not result:
        result[...] = target
    if not masked:
        return result
    if math.isnan(dst_value):
        invalid = np.isnan(result)
    else:
        invalid = result == out_dtype.type(dst_value)
    return np.ma.MaskedArray(result, mask=invalid)
