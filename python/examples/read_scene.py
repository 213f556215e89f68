"""Reads a raster as a (bands, rows, columns) array with its geotransform
(x0, dx, 0, y0, 0, dy): with GDAL when it is installed, else by decoding
the TIFF's strips directly, which covers the bundled scene
(examples/data/L7_ETMs.tif: little-endian, 8-bit, pixel-interleaved,
deflate or uncompressed strips, no predictor)."""

from __future__ import annotations

import struct
import zlib

import numpy as np


def read_scene(path: str):
    try:
        from osgeo import gdal
    except ImportError:
        return read_tiff_strips(path)
    dataset = gdal.Open(path)
    return dataset.ReadAsArray(), dataset.GetGeoTransform()


def read_tiff_strips(path: str):
    data = open(path, "rb").read()
    if data[:4] != b"II*\0":
        raise ValueError(f"{path}: not a little-endian TIFF")
    formats = {3: "H", 4: "I", 12: "d"}
    (offset,) = struct.unpack_from("<I", data, 4)
    (count,) = struct.unpack_from("<H", data, offset)
    tags = {}
    for i in range(count):
        tag, kind, n, value = struct.unpack_from("<HHII", data, offset + 2 + 12 * i)
        size = struct.calcsize(formats.get(kind, "B")) * n
        where = offset + 10 + 12 * i if size <= 4 else value
        tags[tag] = struct.unpack_from(f"<{n}{formats.get(kind, 'B')}", data, where)
    columns, rows, bands = tags[256][0], tags[257][0], tags[277][0]
    if set(tags[258]) != {8} or tags.get(284, (1,))[0] != 1 or tags.get(317, (1,))[0] != 1:
        raise ValueError(f"{path}: only 8-bit, pixel-interleaved strips without a predictor")
    compression = tags.get(259, (1,))[0]
    strips = [data[o : o + n] for o, n in zip(tags[273], tags[279])]
    if compression == 8:
        strips = [zlib.decompress(s) for s in strips]
    elif compression != 1:
        raise ValueError(f"{path}: compression {compression} is not supported")
    pixels = np.frombuffer(b"".join(strips), dtype=np.uint8, count=rows * columns * bands)
    sx, sy, _ = tags[33550]
    _, _, _, x0, y0, _ = tags[33922]
    return pixels.reshape(rows, columns, bands).transpose(2, 0, 1).copy(), (
        x0,
        sx,
        0.0,
        y0,
        0.0,
        -sy,
    )
