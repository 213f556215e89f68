"""Ground control points: fitting both directions from one point set, and
reading and writing them (CSV, QGIS georeferencer .points, GDAL GCPs)."""

from __future__ import annotations

import csv
import math
import os
from typing import NamedTuple

import numpy as np

from ._common import float64_array, use_flags
from ._fit import Transform, fit_transform


class TransformPair(NamedTuple):
    """Both directions of one control-point fit (``fit_transforms``).

    Each Transform carries its residuals and RMS errors (in map units for
    ``image_to_map``, in pixels for ``map_to_image``) and a ``direction``
    attribute, 'image_to_map' or 'map_to_image', that ``rectify`` and
    ``covering_grid`` check.
    """

    image_to_map: Transform
    map_to_image: Transform


def fit_transforms(image_points, map_points, kind=None, *, order=None, use=None) -> TransformPair:
    """Fit the image-to-map and the map-to-image transforms of one point set.

    Parameters
    ----------
    image_points : array_like, shape (n, 2)
        (column, row) of each point in the image, corner coordinates (the
        top left corner of the image is (0, 0)), as GDAL's GCP pixel and line.
    map_points : array_like, shape (n, 2)
        (X, Y) map coordinates of each point.
    kind, order :
        As ``fit_transform``: kind by name ('affine', 'bilinear',
        'quadratic', 'cubic') or order=1, 2, 3 as GDAL counts it.
    use : array_like of bool, shape (n,), optional
        Which points take part (default all); the others are check points.

    Returns
    -------
    TransformPair
        ``image_to_map`` and ``map_to_image``, each a centred least-squares
        fit (``fit_transform``) of its own direction: the two are not exact
        inverses of each other, each is the best fit of its direction.
    """
    image_points = float64_array(image_points, "image_points", shape=(None, 2))
    map_points = float64_array(map_points, "map_points", shape=(None, 2))
    if map_points.shape != image_points.shape:
        raise ValueError(
            f"map_points must have shape {image_points.shape}, not " f"{map_points.shape}"
        )
    use = use_flags(use, image_points.shape[0]) != 0
    forward = fit_transform(image_points, map_points, kind, order=order, use=use)
    backward = fit_transform(map_points, image_points, kind, order=order, use=use)
    forward.direction = "image_to_map"
    backward.direction = "map_to_image"
    return TransformPair(forward, backward)


class ControlPoints(NamedTuple):
    """Ground control points: where features lie in an image and on the map.

    Attributes
    ----------
    image : ndarray of float64, shape (n, 2)
        (column, row) in the image, corner coordinates (GDAL's pixel, line).
    map : ndarray of float64, shape (n, 2)
        (X, Y) map coordinates.
    use : ndarray of bool, shape (n,)
        True for control points, False for check points.
    ids : tuple of str
    crs : str or None
        The map coordinates' reference system (WKT or an authority code) when
        the source names one.
    """

    image: np.ndarray
    map: np.ndarray
    use: np.ndarray
    ids: tuple
    crs: str | None = None

    def fit(self, kind=None, *, order=None) -> TransformPair:
        """``fit_transforms`` of these points (check points left out)."""
        return fit_transforms(self.image, self.map, kind, order=order, use=self.use)


def control_points(image, map, *, use=None, ids=None, crs=None) -> ControlPoints:
    """ControlPoints from arrays, checked."""
    image = float64_array(image, "image", shape=(None, 2))
    map = float64_array(map, "map", shape=image.shape)
    use = use_flags(use, image.shape[0]) != 0
    ids = (
        tuple(str(i + 1) for i in range(image.shape[0]))
        if ids is None
        else tuple(str(i) for i in ids)
    )
    if len(ids) != image.shape[0]:
        raise ValueError(f"ids must have {image.shape[0]} entries, not {len(ids)}")
    return ControlPoints(image, map, use, ids, crs)


def _number(text: str, where: str, field: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise ValueError(f"{where}: field {field!r}: {text!r} is not a number") from None
    if not math.isfinite(value):
        raise ValueError(f"{where}: field {field!r}: {text!r} is not finite")
    return value


# Column names read from CSV files, by what they hold (first found wins).
_CSV_COLUMNS = {
    "id": ("id", "name"),
    "column": ("pixel", "column", "col", "x_image"),
    "row": ("line", "row", "y_image"),
    "x": ("easting", "x", "map_x", "mapx"),
    "y": ("northing", "y", "map_y", "mapy"),
    "use": ("use", "enable", "enabled"),
}
# QGIS georeferencer files name their columns thus (pixelX, pixelY before
# QGIS 3).
_QGIS_COLUMNS = {
    "x": ("mapx",),
    "y": ("mapy",),
    "column": ("sourcex", "pixelx"),
    "row": ("sourcey", "pixely"),
    "use": ("enable",),
    "id": (),
}


def _read_table(path, columns: dict, qgis: bool) -> ControlPoints:
    crs = None
    with open(path, newline="", encoding="utf-8") as file:
        lines = file.read().splitlines()
    number = 0
    while number < len(lines) and (not lines[number].strip() or lines[number].startswith("#")):
        if lines[number].startswith("#CRS:"):
            crs = lines[number][5:].strip() or None
        number += 1
    if number == len(lines):
        raise ValueError(f"{path}: no header line")
    dialect = "excel-tab" if "\t" in lines[number] and "," not in lines[number] else "excel"
    rows = list(csv.reader(lines[number:], dialect=dialect))
    header = [name.strip().lower() for name in rows[0]]
    where = {}
    for key, names in columns.items():
        found = [header.index(n) for n in names if n in header]
        if found:
            where[key] = found[0]
        elif key not in ("id", "use"):
            raise ValueError(
                f"{path}:{number + 1}: no column for {key} (one of " f"{', '.join(names)})"
            )
    image, mapped, use, ids = [], [], [], []
    for offset, row in enumerate(rows[1:], start=number + 2):
        if not row or all(not cell.strip() for cell in row):
            continue
        at = f"{path}:{offset}"
        if len(row) < len(header):
            raise ValueError(f"{at}: {len(row)} fields, the header has {len(header)}")
        column = _number(row[where["column"]], at, rows[0][where["column"]])
        line = _number(row[where["row"]], at, rows[0][where["row"]])
        # QGIS counts the lines of an image without georeferencing downward
        # from 0 as negative y.
        image.append((column, 0.0 - line if qgis else line))  # 0.0 - 0.0 is +0.0
        mapped.append(
            (
                _number(row[where["x"]], at, rows[0][where["x"]]),
                _number(row[where["y"]], at, rows[0][where["y"]]),
            )
        )
        if "use" in where:
            flag = _number(row[where["use"]], at, rows[0][where["use"]])
            if flag not in (0.0, 1.0):
                raise ValueError(
                    f"{at}: field {rows[0][where['use']]!r}: "
                    f"{row[where['use']]!r} must be 0 or 1"
                )
            use.append(flag == 1.0)
        else:
            use.append(True)
        ids.append(row[where["id"]].strip() if "id" in where else str(len(ids) + 1))
    if not image:
        raise ValueError(f"{path}: no control points")
    return ControlPoints(
        np.array(image, dtype=float),
        np.array(mapped, dtype=float),
        np.array(use, dtype=bool),
        tuple(ids),
        crs,
    )


def read_gcps(path) -> ControlPoints:
    """Read control points from a QGIS georeferencer ``.points`` file or a CSV
    file with a header.

    ``.points`` (QGIS 2 and 3): columns mapX, mapY, sourceX (or pixelX),
    sourceY (or pixelY), enable; an optional first line ``#CRS: <WKT>``.
    sourceY is QGIS's y of an image without georeferencing, the negated
    line; it is read back as the line.

    CSV: a header naming the columns pixel (or column), line (or row),
    easting (or x), northing (or y), and optionally id and use (1 control
    point, 0 check point), in any order; as the demonstration's gcps.csv.

    Errors name the file, line and field: ``ValueError``.
    """
    qgis = os.fspath(path).lower().endswith(".points")
    return _read_table(path, _QGIS_COLUMNS if qgis else _CSV_COLUMNS, qgis)


def write_gcps(path, points: ControlPoints, residuals: Transform | None = None) -> None:
    """Write control points as a QGIS ``.points`` file (by that extension) or
    a CSV file (id, pixel, line, easting, northing, use) that ``read_gcps``
    reads back exactly (values written with repr's 17 digits).

    For ``.points``, ``residuals`` (an image_to_map Transform fitted to
    these points) fills dX, dY and residual; they are 0 otherwise.
    """
    if not isinstance(points, ControlPoints):
        raise TypeError(f"points must be a ControlPoints, not {type(points).__name__}")
    n = points.image.shape[0]
    if os.fspath(path).lower().endswith(".points"):
        if residuals is not None:
            r = np.asarray(residuals.residuals)
            if r.shape != (n, 2):
                raise ValueError(f"residuals must be a Transform fitted to these {n} points")
        else:
            r = np.zeros((n, 2))
        with open(path, "w", newline="", encoding="utf-8") as file:
            if points.crs:
                file.write(f"#CRS: {points.crs}\n")
            file.write("mapX,mapY,sourceX,sourceY,enable,dX,dY,residual\n")
            for i in range(n):
                file.write(
                    ",".join(
                        [
                            repr(float(points.map[i, 0])),
                            repr(float(points.map[i, 1])),
                            repr(float(points.image[i, 0])),
                            repr(float(0.0 - points.image[i, 1])),
                            "1" if points.use[i] else "0",
                            repr(float(r[i, 0])),
                            repr(float(r[i, 1])),
                            repr(float(math.hypot(r[i, 0], r[i, 1]))),
                        ]
                    )
                    + "\n"
                )
        return
    with open(path, "w", newline="", encoding="utf-8") as file:
        writer = csv.writer(file, lineterminator="\n")
        writer.writerow(["id", "pixel", "line", "easting", "northing", "use"])
        for i in range(n):
            writer.writerow(
                [
                    points.ids[i],
                    repr(float(points.image[i, 0])),
                    repr(float(points.image[i, 1])),
                    repr(float(points.map[i, 0])),
                    repr(float(points.map[i, 1])),
                    1 if points.use[i] else 0,
                ]
            )


def gcps_from_gdal(gcps, crs: str | None = None) -> ControlPoints:
    """ControlPoints from a list of ``osgeo.gdal.GCP`` (GCPPixel, GCPLine,
    GCPX, GCPY, Id; all used)."""
    gcps = list(gcps)
    if not gcps:
        raise ValueError("gcps is empty")
    try:
        image = [(g.GCPPixel, g.GCPLine) for g in gcps]
        mapped = [(g.GCPX, g.GCPY) for g in gcps]
        ids = [str(g.Id) if g.Id else str(i + 1) for i, g in enumerate(gcps)]
    except AttributeError:
        raise TypeError(
            "gcps must be osgeo.gdal.GCP objects (GCPPixel, GCPLine, GCPX, " "GCPY)"
        ) from None
    return control_points(image, mapped, ids=ids, crs=crs)


def gcps_to_gdal(points: ControlPoints, *, used_only: bool = True) -> list:
    """A list of ``osgeo.gdal.GCP`` (Z 0) for ``Dataset.SetGCPs`` or
    ``gdal.Translate(GCPs=...)``; by default the control points only."""
    from osgeo import gdal  # noqa: PLC0415 (an optional dependency)

    if not isinstance(points, ControlPoints):
        raise TypeError(f"points must be a ControlPoints, not {type(points).__name__}")
    result = []
    for i in range(points.image.shape[0]):
        if used_only and not points.use[i]:
            continue
        result.append(
            gdal.GCP(
                float(points.map[i, 0]),
                float(points.map[i, 1]),
                0.0,
                float(points.image[i, 0]),
                float(points.image[i, 1]),
                "",
                points.ids[i],
            )
        )
    return result


def read_raster_gcps(raster) -> ControlPoints:
    """The GCPs embedded in a raster (a path or an ``osgeo.gdal.Dataset``),
    with their CRS as WKT. Needs GDAL's Python bindings (python3-gdal)."""
    from osgeo import gdal  # noqa: PLC0415 (an optional dependency)

    dataset = raster if isinstance(raster, gdal.Dataset) else gdal.Open(os.fspath(raster))
    if dataset is None:
        raise ValueError(f"raster {raster!r} cannot be opened")
    gcps = dataset.GetGCPs()
    if not gcps:
        raise ValueError(f"raster {raster!r} holds no GCPs")
    return gcps_from_gdal(gcps, crs=dataset.GetGCPProjection() or None)
