"""Rasterising polygons given in map coordinates."""

from __future__ import annotations

import math
import numbers
from collections.abc import Iterable, Mapping

import numpy as np

from . import _core
from ._common import int_arg, threads_arg

RASTERIZE_DTYPES = tuple(
    np.dtype(t)
    for t in (np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.float32, np.float64)
)


def rasterize(
    shapes, out_shape, geotransform, *, fill=0, default_value=1, dtype=np.uint8, threads=None
) -> np.ndarray:
    """Burn polygons given in map coordinates into a new raster.

    Parameters
    ----------
    shapes : iterable
        Geometries, or (geometry, value) pairs. A geometry is a GeoJSON-like
        mapping or any object with ``__geo_interface__`` (shapely, GDAL/OGR,
        ...) of type Polygon or MultiPolygon, holes included, or a GeoJSON
        Feature holding one; coordinates
        are floats in the geotransform's map units (a third coordinate is
        ignored). Later shapes are burnt over earlier ones.
    out_shape : (rows, columns)
        The raster's shape; both at least 1.
    geotransform : 6 numbers, or an ``affine.Affine``
        GDAL's geotransform (x0, dx, row_rotation, y0, column_rotation,
        dy): the map point of pixel position (column, row) is
        ``(x0 + column*dx + row*row_rotation, y0 + column*column_rotation +
        row*dy)``. Rotated grids are supported; the transform must be
        invertible.
    fill : number, optional
        Value of the pixels no shape covers.
    default_value : number, optional
        Value burnt for shapes given without one.
    dtype : optional
        uint8, int8, uint16, int16, uint32, int32, float32 or float64.
        Values must be representable: integers in range for integer types.
    threads : int, optional
        Threads to use; None for one per core.

    Returns
    -------
    ndarray of dtype, shape out_shape

    Notes
    -----
    A pixel takes a shape's value when its centre lies inside one of its
    polygons by the even-odd rule over that polygon's rings (so holes need
    no particular orientation, and an outline that crosses itself alternates
    inside and outside). The vertices are taken
    to pixel coordinates by the inverse geotransform, and every row is
    filled between the crossings of its centre line with the edges. This is
    the rule of ``rasterio.features.rasterize`` without ``all_touched``;
    the two can differ only for pixel centres on an outline.
    """
    rows, columns = _shape_arg(out_shape)
    dtype = _dtype_arg(dtype)
    inverse = _inverse_geotransform(geotransform)
    fill = _value_arg(fill, dtype, "fill")
    default_value = _value_arg(default_value, dtype, "default_value")
    threads = threads_arg(threads)

    if isinstance(shapes, Mapping) or hasattr(shapes, "__geo_interface__"):
        raise TypeError(
            "shapes must be an iterable of geometries or (geometry, value) "
            "pairs, not a single geometry"
        )
    if not isinstance(shapes, Iterable):
        raise TypeError(f"shapes must be an iterable, not {type(shapes).__name__}")
    rings, names, ring_counts, values = [], [], [], []
    for index, item in enumerate(shapes):
        geometry, value = _shape_item(item, index)
        name = f"shapes[{index}]"
        value = default_value if value is None else _value_arg(value, dtype, f"{name}'s value")
        # The parts of a MultiPolygon are burnt one by one: their union.
        polygons = _polygons(geometry, name)
        for j, polygon in enumerate(polygons):
            part = (index, None if len(polygons) == 1 else j)
            if not polygon:
                raise ValueError(f"{_ring_name(part)} has no rings")
            for i, ring in enumerate(polygon):
                rings.append(_ring(ring, part, i))
                names.append((part, i))
            ring_counts.append(len(polygon))
            values.append(value)

    out = np.full((rows, columns), fill, dtype=dtype)
    if not rings:
        return out
    vertices = np.concatenate(rings)
    _check_rings(rings, names, vertices)
    xs, ys = _to_pixels(vertices, inverse)
    if not (np.abs(xs).max() <= 1e300 and np.abs(ys).max() <= 1e300):
        raise ValueError("shapes lie too far from the grid: their pixel coordinates pass 1e300")
    ring_starts = np.zeros(len(rings) + 1, dtype=np.int64)
    np.cumsum([len(r) for r in rings], out=ring_starts[1:])
    shape_starts = np.zeros(len(ring_counts) + 1, dtype=np.int64)
    np.cumsum(ring_counts, out=shape_starts[1:])
    _core.rasterize_pixels(
        xs, ys, ring_starts, shape_starts, np.array(values, dtype=dtype), out, threads
    )
    return out


def _shape_arg(out_shape):
    try:
        rows, columns = (int_arg(v, "out_shape") for v in out_shape)
    except (TypeError, ValueError):
        raise TypeError("out_shape must be a pair of ints (rows, columns)") from None
    if rows < 1 or columns < 1:
        raise ValueError(f"out_shape must be at least 1 x 1, not {(rows, columns)}")
    return rows, columns


def _dtype_arg(dtype):
    try:
        dtype = np.dtype(dtype)
    except TypeError:
        raise TypeError(f"dtype must be a NumPy dtype, not {dtype!r}") from None
    if dtype not in RASTERIZE_DTYPES:
        raise TypeError(
            f"dtype must be one of {', '.join(map(str, RASTERIZE_DTYPES))}, " f"not {dtype}"
        )
    return dtype


def _value_arg(value, dtype, name):
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    if dtype.kind == "f":
        return float(value)
    if not (math.isfinite(value) and value == int(value)):
        raise ValueError(f"{name} must be an integer for dtype {dtype}, not {value!r}")
    info = np.iinfo(dtype)
    if not info.min <= int(value) <= info.max:
        raise ValueError(
            f"{name} {int(value)} does not fit dtype {dtype} " f"({info.min}..{info.max})"
        )
    return int(value)


def _inverse_geotransform(geotransform):
    """(x0, y0, and the inverse's four terms), or for north-up grids None
    in place of the rotation terms."""
    if hasattr(geotransform, "to_gdal"):
        geotransform = geotransform.to_gdal()
    try:
        terms = [float(v) for v in geotransform]
    except (TypeError, ValueError):
        raise TypeError(
            "geotransform must be 6 numbers (x0, dx, row_rotation, y0, " "column_rotation, dy)"
        ) from None
    if len(terms) != 6:
        raise ValueError(f"geotransform must have 6 terms, not {len(terms)}")
    if not all(math.isfinite(v) for v in terms):
        raise ValueError(f"geotransform must be finite, not {tuple(terms)}")
    x0, a, b, y0, d, e = terms
    determinant = a * e - b * d
    if not (determinant != 0 and math.isfinite(determinant)):
        raise ValueError(f"geotransform {tuple(terms)} is not invertible")
    return x0, a, b, y0, d, e, determinant


def _to_pixels(vertices, inverse):
    x0, a, b, y0, d, e, determinant = inverse
    with np.errstate(over="ignore", invalid="ignore"):
        dx = vertices[:, 0] - x0
        dy = vertices[:, 1] - y0
        if b == 0 and d == 0:
            return dx / a, dy / e
        return (e * dx - b * dy) / determinant, (a * dy - d * dx) / determinant


def _shape_item(item, index):
    if isinstance(item, Mapping) or hasattr(item, "__geo_interface__"):
        return item, None
    if isinstance(item, (tuple, list)) and len(item) == 2:
        return item[0], item[1]
    raise TypeError(
        f"shapes[{index}] must be a geometry or a (geometry, value) pair, "
        f"not {type(item).__name__}"
    )


def _polygons(geometry, name):
    """The geometry's polygons, each a list of rings."""
    if hasattr(geometry, "__geo_interface__"):
        geometry = geometry.__geo_interface__
    if not isinstance(geometry, Mapping):
        raise TypeError(
            f"{name} must be a GeoJSON-like mapping or have __geo_interface__, "
            f"not {type(geometry).__name__}"
        )
    if geometry.get("type") == "Feature":
        return _polygons(geometry.get("geometry"), name)
    kind = geometry.get("type")
    coordinates = geometry.get("coordinates")
    if kind not in ("Polygon", "MultiPolygon"):
        raise ValueError(f"{name} is a {kind!r}: only Polygon and MultiPolygon are rasterised")
    if coordinates is None or not len(coordinates):
        raise ValueError(f"{name} has no coordinates")
    return [coordinates] if kind == "Polygon" else coordinates


def _ring_name(part, ring=None):
    index, polygon = part
    name = f"shapes[{index}]" + ("" if polygon is None else f", part {polygon}")
    return name if ring is None else f"{name}, ring {ring}"


def _ring(ring, part, i):
    try:
        points = np.asarray(ring, dtype=np.float64)
    except (TypeError, ValueError):
        raise TypeError(
            f"{_ring_name(part, i)} must be a sequence of (x, y) " "coordinates"
        ) from None
    if points.ndim != 2 or points.shape[1] not in (2, 3):
        raise ValueError(
            f"{_ring_name(part, i)} must be a sequence of (x, y) coordinates, "
            f"not an array of shape {points.shape}"
        )
    return points[:, :2]


def _check_rings(rings, names, vertices):
    """Raises for the first ring with a vertex that is not finite or with
    fewer than 3 distinct vertices: all rings at once, then ring by ring
    only to name the one that fails."""
    counts = np.array([len(r) for r in rings])
    if counts.min() >= 3 and np.isfinite(vertices).all():
        starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
        ring_of = np.repeat(np.arange(len(rings)), counts)
        # A vertex unlike its ring's first, then one unlike the first two.
        unlike_first = (vertices != vertices[starts][ring_of]).any(axis=1)
        second = np.where(unlike_first, np.arange(len(vertices)), len(vertices) - 1)
        second = np.minimum.reduceat(second, starts)
        unlike_both = unlike_first & (vertices != vertices[second][ring_of]).any(axis=1)
        if np.logical_or.reduceat(unlike_both, starts).all():
            return
    for points, (part, i) in zip(rings, names):
        if not np.isfinite(points).all():
            raise ValueError(
                f"{_ring_name(part, i)} has a vertex that is not finite " "(NaN or infinity)"
            )
        if len(np.unique(points, axis=0)) < 3:
            raise ValueError(f"{_ring_name(part, i)} has fewer than 3 distinct vertices")
