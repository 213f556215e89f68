#!/usr/bin/python3
"""Speed and agreement of zor_math.rectify against gdalwarp.

A 6-band uint8 scene (the bundled Landsat scene tiled to SIZE x SIZE) with
40 ground control points of a second-order image-to-map mapping (turned,
scaled and bent) is written as an uncompressed GeoTIFF with its GCPs. Both
sides rectify it onto the same 10 m grid with cubic convolution:

- gdalwarp: ``gdalwarp -order 2 -r cubic -multi -wo NUM_THREADS=ALL_CPUS``
  with the grid's ``-te``/``-ts``, GeoTIFF in, GeoTIFF out;
- ours end to end: GDAL reads the GeoTIFF's GCPs, ``fit_transforms``
  (order 2), then by blocks of 1024 output rows GDAL reads the block's
  source window, ``rectify`` resamples it and GDAL writes it, reading and
  writing overlapping the resampling;
- ours, rectify alone on the array in memory, on the widest vector path
  this processor offers and on the plain loop (the reference that every
  vector path gives bit for bit).

The runs alternate, several rounds; the table gives medians and the ratio
gdalwarp / ours (above 1: ours is faster). Agreement: the share of pixels
whose values differ by at most 1 DN, over pixels that both sides fill, for
gdalwarp as run (its default error threshold, -et 0.125 pixels, maps most
pixels by interpolating between exactly transformed ones) and with -et 0
(every pixel transformed exactly).

Needs gdal-bin and python3-gdal (Debian). From the top of the tree:

    PYTHONPATH=build/python /usr/bin/python3 python/bench/rectify.py [--size 8000] [--rounds 5]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np

import zor_math

ROOT = pathlib.Path(__file__).resolve().parents[2]


def image_to_map(columns, rows, size):
    """The scene's mapping: 10 m pixels turned by 2 degrees and bent."""
    u, v = columns / size - 0.5, rows / size - 0.5
    t = np.deg2rad(2.0)
    x = 500_000.0 + 10.0 * size * (np.cos(t) * u - np.sin(t) * v + 0.004 * u * u + 0.003 * u * v)
    y = 9_100_000.0 - 10.0 * size * (np.sin(t) * u + np.cos(t) * v + 0.003 * v * v - 0.002 * u * v)
    return x, y


def write_with_gcps(path: pathlib.Path, image: np.ndarray) -> None:
    """image (bands, rows, columns, uint8) as a GeoTIFF with 40 GCPs of the
    scene's mapping, drawn at random over the image."""
    from osgeo import gdal, osr

    bands, rows, columns = image.shape
    size = max(rows, columns)
    pixel = np.random.default_rng(5).uniform(0, 1, (40, 2)) * (columns, rows)
    mx, my = image_to_map(pixel[:, 0], pixel[:, 1], size)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(31985)
    dataset = gdal.GetDriverByName("GTiff").Create(str(path), columns, rows, bands, gdal.GDT_Byte)
    for b in range(bands):
        dataset.GetRasterBand(b + 1).WriteArray(image[b])
    dataset.SetGCPs(
        [
            gdal.GCP(float(X), float(Y), 0.0, float(c), float(r))
            for (c, r), X, Y in zip(pixel, mx, my)
        ],
        srs.ExportToWkt(),
    )
    dataset = None


def make_scene(path: pathlib.Path, size: int):
    """The bundled scene tiled to size x size, written with its GCPs."""
    from osgeo import gdal

    scene = gdal.Open(str(ROOT / "examples" / "data" / "L7_ETMs.tif")).ReadAsArray()
    reps = (1, -(-size // scene.shape[1]), -(-size // scene.shape[2]))
    image = np.ascontiguousarray(np.tile(scene, reps)[:, :size, :size])
    write_with_gcps(path, image)
    return image


def grid_of(path: pathlib.Path, shape):
    """The 10 m grid covering the scene, from its GCPs."""
    pair = zor_math.read_raster_gcps(path).fit(order=2)
    return zor_math.covering_grid(pair, shape, 10.0)


def run_gdalwarp(source, target, grid, extra=()):
    left, bottom, right, top = grid.bounds
    rows, columns = grid.shape
    if target.exists():
        target.unlink()
    subprocess.run(
        [
            "gdalwarp",
            "-q",
            "-order",
            "2",
            "-r",
            "cubic",
            "-multi",
            "-wo",
            "NUM_THREADS=ALL_CPUS",
            "-te",
            repr(left),
            repr(bottom),
            repr(right),
            repr(top),
            "-ts",
            str(columns),
            str(rows),
            *extra,
            str(source),
            str(target),
        ],
        check=True,
    )


def ours_end_to_end(source, target, grid, block_rows=1024):
    """GeoTIFF to GeoTIFF by blocks of output rows: each block's source
    window is read, rectified and written, the reading of the next block
    and the writing of the last overlapping the resampling (GDAL releases
    the GIL). Windows give the pixels of the whole call."""
    from concurrent.futures import ThreadPoolExecutor
    from osgeo import gdal

    dataset = gdal.Open(str(source))
    pair = zor_math.gcps_from_gdal(dataset.GetGCPs()).fit(order=2)
    shape = (dataset.RasterYSize, dataset.RasterXSize)
    rows, columns = grid.shape
    out = gdal.GetDriverByName("GTiff").Create(str(target), columns, rows, 6, gdal.GDT_Byte)
    out.SetGeoTransform(grid.geotransform)
    out.SetProjection(dataset.GetGCPProjection())
    for b in range(6):
        out.GetRasterBand(b + 1).SetNoDataValue(0)

    def read(r0):
        window = np.s_[r0 : min(rows, r0 + block_rows), 0:columns]
        part = zor_math.source_window(pair, grid, shape, window=window)
        if part is None:
            return window, None, None
        y, x = part
        return (
            window,
            part,
            dataset.ReadAsArray(x.start, y.start, x.stop - x.start, y.stop - y.start),
        )

    def write(r0, block):
        out.WriteArray(block, 0, r0)

    with ThreadPoolExecutor(2) as io:
        pending_read = io.submit(read, 0)
        pending_write = None
        for r0 in range(0, rows, block_rows):
            window, part, image = pending_read.result()
            if r0 + block_rows < rows:
                pending_read = io.submit(read, r0 + block_rows)
            if part is None:
                block = np.zeros((6, window[0].stop - r0, columns), dtype=np.uint8)
            else:
                block = zor_math.rectify(
                    image,
                    pair,
                    grid,
                    window=window,
                    dst_nodata=0,
                    source_offset=(part[0].start, part[1].start),
                    source_shape=shape,
                )
            if pending_write is not None:
                pending_write.result()
            pending_write = io.submit(write, r0, block)
        pending_write.result()
    out = None


def cpu_name() -> str:
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    import platform

    return platform.processor() or "unknown processor"


def plain_loop(function):
    """function() with rectify's cubic convolution forced to the plain loop."""
    previous = zor_math._core._rectify_path("plain")
    try:
        return function()
    finally:
        zor_math._core._rectify_path(previous)


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def agreement(ours, peer):
    both = (ours != 0) & (peer != 0)
    difference = np.abs(ours.astype(np.int16) - peer.astype(np.int16))[both]
    return both.sum(), np.mean(difference <= 1), np.percentile(difference, 99.99), difference.max()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=8000)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if shutil.which("gdalwarp") is None:
        print("gdalwarp not found: apt-get install gdal-bin")
        return 1
    from osgeo import gdal

    gdal.UseExceptions()
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/var/tmp")) as folder:
        folder = pathlib.Path(folder)
        source = folder / "scene.tif"
        image = make_scene(source, args.size)
        grid = grid_of(source, image.shape)
        pair = zor_math.read_raster_gcps(source).fit(order=2)
        print(
            f"scene {image.shape}, grid {grid.shape}, {cpu_name()}, cores {os.cpu_count()}, "
            f"rectify paths {', '.join(zor_math._core._rectify_paths())}"
        )
        times = {
            "gdalwarp": [],
            "ours end to end": [],
            "rectify alone": [],
            "rectify, plain loop": [],
        }
        for _ in range(args.rounds):
            times["gdalwarp"].append(timed(lambda: run_gdalwarp(source, folder / "gdal.tif", grid)))
            times["ours end to end"].append(
                timed(lambda: ours_end_to_end(source, folder / "ours.tif", grid))
            )
            times["rectify alone"].append(
                timed(lambda: zor_math.rectify(image, pair, grid, resampling="cubic"))
            )
            times["rectify, plain loop"].append(
                timed(
                    lambda: plain_loop(
                        lambda: zor_math.rectify(image, pair, grid, resampling="cubic")
                    )
                )
            )
        peer = statistics.median(times["gdalwarp"])
        print(f"{'':20} {'median s':>9} {'gdalwarp / ours':>16}")
        for name, values in times.items():
            median = statistics.median(values)
            print(f"{name:20} {median:9.3f} {peer / median:16.2f}")
        vector = zor_math.rectify(image, pair, grid, resampling="cubic")
        same = np.array_equal(
            vector, plain_loop(lambda: zor_math.rectify(image, pair, grid, resampling="cubic"))
        )
        print(f"vector path and plain loop give the same pixels: {same}")
        ours = gdal.Open(str(folder / "ours.tif")).ReadAsArray()
        run_gdalwarp(source, folder / "gdal.tif", grid)
        as_run = gdal.Open(str(folder / "gdal.tif")).ReadAsArray()
        run_gdalwarp(source, folder / "exact.tif", grid, ["-et", "0"])
        exact = gdal.Open(str(folder / "exact.tif")).ReadAsArray()
        for name, peer_image in (("gdalwarp", as_run), ("gdalwarp -et 0", exact)):
            count, within, p9999, largest = agreement(ours, peer_image)
            print(
                f"against {name}: {count} pixels filled by both, {100 * within:.4f} % within "
                f"1 DN, 99.99th percentile {p9999:.0f} DN, largest {largest} DN"
            )
        only = np.mean((ours != 0) != (as_run != 0))
        print(f"pixels filled by one side only: {100 * only:.4f} %")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
