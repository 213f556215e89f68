#!/usr/bin/python3
"""Smooth and classify a GeoTIFF larger than memory on a Dask cluster and
write the class map as a tiled GeoTIFF, block by block.

The input is opened lazily with rioxarray (one chunk = all bands of a
square block), smoothed with zor_math.convolve (which takes the overlap
the kernel needs from neighbouring blocks) and classified by maximum
likelihood with zor_math.classify, with statistics from the training
polygons of examples/data/regions.geojson on the bundled scene. The
cluster computes the blocks; this process writes each finished block
into the output GeoTIFF in a fixed order, so the file is the same bytes
whichever worker computed what, and a block lost with a worker is
recomputed, never written twice. The output need only be writable here;
the input must be readable by every worker.

Without --input the example makes its own large input: a GeoTIFF that
tiles the bundled Landsat 7 scene (examples/data/L7_ETMs.tif, 6 bands of
352 x 349 pixels) into --size x --size pixels (by default 20000 x 20000,
2.4 GB), georeferenced as the scene extended right and down.

    /usr/bin/python3 dask_classify.py                        # LocalCluster of worker processes
    /usr/bin/python3 dask_classify.py --size 4000 --chunk 1024 --output classes.tif
    /usr/bin/python3 dask_classify.py --input big.tif --scheduler tcp://host:8786

The workers of a real cluster need zor_math, rioxarray and dask installed.
"""

from __future__ import annotations

import argparse
import json
import os
import tempfile
import time
from pathlib import Path

import numpy as np

import zor_math

DATA = Path(zor_math.__file__).resolve().parent / "data"  # the bundled scene, as installed
SCENE = DATA / "L7_ETMs.tif"
REGIONS = DATA / "regions.geojson"
# A 3 x 3 binomial blur.
KERNEL = np.outer([1, 2, 1], [1, 2, 1]).astype(np.float32) / 16
RULE = "maximum_likelihood"
# The class map's nodata: unclassified pixels (class -1).
NODATA = 255
TILE = 512


def make_mosaic(path, size: int, tile: int = TILE, source=SCENE) -> None:
    """Writes a (bands, size, size) tiled GeoTIFF that repeats the source
    scene (copies side by side from the top-left), with its CRS and pixel
    size, strip of tiles by strip of tiles."""
    import rasterio

    with rasterio.open(source) as scene:
        pixels = scene.read()
        crs, transform = scene.crs, scene.transform
    bands, rows, columns = pixels.shape
    profile = dict(
        driver="GTiff",
        width=size,
        height=size,
        count=bands,
        dtype=pixels.dtype,
        crs=crs,
        transform=transform,
        tiled=True,
        blockxsize=tile,
        blockysize=tile,
        interleave="pixel",
        BIGTIFF="IF_SAFER",
    )
    columns_needed = np.arange(size) % columns
    with rasterio.open(path, "w", **profile) as mosaic:
        for r0 in range(0, size, tile):
            r1 = min(r0 + tile, size)
            strip = pixels[:, np.arange(r0, r1) % rows][:, :, columns_needed]
            mosaic.write(strip, window=((r0, r1), (0, size)))


def training_statistics(scene=SCENE, regions=REGIONS):
    """Class statistics of the smoothed scene's training pixels, and the
    class names and colours: each training polygon rasterised by pixel
    centres (rasterio.features.rasterize) on the scene's grid."""
    import rasterio
    from rasterio.features import rasterize

    with rasterio.open(scene) as dataset:
        pixels, transform = dataset.read(), dataset.transform
    features = json.loads(Path(regions).read_text())["features"]
    training = [f for f in features if f["properties"]["role"] == "training"]
    names = sorted({f["properties"]["class"] for f in training})
    colours = {f["properties"]["class"]: f["properties"]["colour"] for f in training}
    labels = rasterize(
        [(f["geometry"], names.index(f["properties"]["class"])) for f in training],
        out_shape=pixels.shape[1:],
        transform=transform,
        fill=-1,
        dtype=np.int32,
    )
    statistics = zor_math.ClassStatistics.from_image(zor_math.convolve(pixels, KERNEL), labels)
    return statistics, names, [colours[n] for n in names]


def class_map(image, statistics, names):
    """The lazy uint8 class map (NODATA where unclassified) of a
    (band, y, x) DataArray: smoothed, then classified."""
    smooth = zor_math.convolve(image, KERNEL)
    classes, _ = zor_math.classify(smooth, statistics, RULE, names=names)
    coded = classes.where(classes >= 0, NODATA).astype(np.uint8)
    coded.attrs.update(classes.attrs, _FillValue=NODATA)
    return coded


def open_lazily(path, chunk: int):
    import rioxarray

    return rioxarray.open_rasterio(path, chunks={"band": -1, "y": chunk, "x": chunk}, lock=False)


def _block_windows(chunks):
    """((row block, column block), ((r0, r1), (c0, c1))) in row-major order."""
    row_starts = np.cumsum((0,) + chunks[0])
    column_starts = np.cumsum((0,) + chunks[1])
    for i in range(len(chunks[0])):
        for j in range(len(chunks[1])):
            yield (i, j), (
                (int(row_starts[i]), int(row_starts[i + 1])),
                (int(column_starts[j]), int(column_starts[j + 1])),
            )


def write_blocks(classes, path, client, colours=None, on_block=None, timeout=None) -> None:
    """Computes the blocks of a lazy (y, x) class map on the cluster and
    writes each into a tiled, compressed GeoTIFF as it arrives, in
    row-major order; a block that fails (or takes longer than timeout
    seconds to arrive) raises here, naming the block.

    The file is written beside path and renamed when complete."""
    import rasterio

    data = classes.data
    rows, columns = data.chunks
    if any(c % TILE for c in rows[:-1] + columns[:-1]):
        raise ValueError(f"the chunks must be multiples of the {TILE}-pixel tiles")
    profile = dict(
        driver="GTiff",
        width=data.shape[1],
        height=data.shape[0],
        count=1,
        dtype="uint8",
        nodata=NODATA,
        crs=classes.rio.crs,
        transform=classes.rio.transform(),
        tiled=True,
        blockxsize=TILE,
        blockysize=TILE,
        compress="deflate",
        num_threads="all_cpus",
        BIGTIFF="IF_SAFER",
    )
    blocks = data.to_delayed()
    windows = list(_block_windows(data.chunks))
    # Every block at once: the scheduler keeps the workers busy in the
    # graph's order; each result is released once written.
    futures = client.compute([blocks[i, j] for (i, j), _ in windows])
    partial = Path(f"{path}.partial")
    try:
        with rasterio.open(partial, "w", **profile) as output:
            if colours:
                output.write_colormap(1, {i: _rgb(c) for i, c in enumerate(colours)})
            output.set_band_description(1, "class")
            if "class_names" in classes.attrs:
                output.update_tags(1, class_names=",".join(classes.attrs["class_names"]))
            for k, (((i, j), window), future) in enumerate(zip(windows, futures)):
                try:
                    block = future.result(timeout=timeout)
                except Exception as error:
                    (r0, r1), (c0, c1) = window
                    raise RuntimeError(
                        f"block ({i}, {j}) of the class map (rows {r0}:{r1}, "
                        f"columns {c0}:{c1}) failed: {error!r}"
                    ) from error
                output.write(block, 1, window=window)
                futures[k] = None
                if on_block is not None:
                    on_block(k, len(windows))
        os.replace(partial, path)
    finally:
        client.cancel([f for f in futures if f is not None])
        partial.unlink(missing_ok=True)


def _rgb(colour: str):
    return tuple(int(colour[k : k + 2], 16) for k in (1, 3, 5)) + (255,)


def run(input_path, output_path, client, chunk: int = 2048, on_block=None, timeout=None) -> int:
    """The whole pipeline; returns the number of pixels classified."""
    statistics, names, colours = training_statistics()
    image = open_lazily(input_path, chunk)
    classes = class_map(image, statistics, names)
    write_blocks(classes, output_path, client, colours, on_block, timeout)
    return classes.size


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--input",
        help="a (bands, rows, columns) GeoTIFF with the bundled "
        "scene's 6 bands (default: make the tiled mosaic)",
    )
    parser.add_argument(
        "--size",
        type=int,
        default=20000,
        help="rows and columns of the mosaic made without --input",
    )
    parser.add_argument(
        "--mosaic",
        help="where to keep the mosaic (default: the temporary "
        "folder; an existing one of the right size is reused)",
    )
    parser.add_argument("--output", default="classes.tif", help="the class map GeoTIFF")
    parser.add_argument(
        "--chunk", type=int, default=2048, help=f"block size in pixels, a multiple of {TILE}"
    )
    parser.add_argument(
        "--scheduler",
        help="address of a running Dask scheduler "
        "(default: a LocalCluster of worker processes on this machine)",
    )
    parser.add_argument(
        "--workers",
        type=int,
        default=os.cpu_count() or 1,
        help="worker processes of the local cluster",
    )
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    path = args.input
    if path is None:
        path = args.mosaic or os.path.join(tempfile.gettempdir(), f"zor_mosaic_{args.size}.tif")
        if not os.path.exists(path):
            print(f"tiling {SCENE.name} into {path} ({args.size} x {args.size})")
            make_mosaic(path, args.size)
    if args.scheduler:
        client = Client(args.scheduler)
    else:
        client = Client(LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True))
    print(f"dashboard: {client.dashboard_link}")
    start = time.perf_counter()
    pixels = run(path, args.output, client, args.chunk)
    elapsed = time.perf_counter() - start
    print(
        f"{args.output}: {pixels / 1e6:.0f} Mpixel in {elapsed:.1f} s, "
        f"{pixels / elapsed / 1e6:.1f} Mpixel/s"
    )
    client.close()


if __name__ == "__main__":
    main()
