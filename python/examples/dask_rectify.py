#!/usr/bin/python3
"""Rectify a raw image through its control points and classify it, lazily
by blocks on a Dask cluster, from a GeoTIFF with embedded GCPs to a
georeferenced class map.

The raw image (by default the bundled examples/data/raw.tif: the Landsat
7 scene turned and bent, 0 where no data, with 20 GCPs) is opened with
rioxarray in chunks. zor_math.rectify resamples it onto a north-up grid
that covers it, through a second-order fit of its GCPs: each block of the
grid reads only the part of the raw image it needs. zor_math.Classifier
(maximum likelihood, trained on the training polygons of
examples/data/regions.geojson over the bundled rectified scene) labels
each rectified block. rioxarray writes the class map, uint8 with nodata
255 and the GCPs' CRS, from the workers under a cluster-wide lock, so the
output must be on storage every worker sees (as is the input).

    /usr/bin/python3 dask_rectify.py                          # LocalCluster of worker processes
    /usr/bin/python3 dask_rectify.py --input raw.tif --resolution 30 --chunk 1024
    /usr/bin/python3 dask_rectify.py --scheduler tcp://host:8786

Needs GDAL's Python bindings (for the GCPs), rasterio, rioxarray and dask.
"""

from __future__ import annotations

import argparse
import json
import time
from pathlib import Path

import numpy as np

import zor_math

DATA = Path(zor_math.__file__).resolve().parent / "data"  # the bundled data, as installed
RAW = DATA / "raw.tif"
SCENE = DATA / "L7_ETMs.tif"
REGIONS = DATA / "regions.geojson"
# The class map's nodata: unclassified pixels and those without data.
NODATA = 255


def trained_classifier(scene=SCENE, regions=REGIONS):
    """A maximum-likelihood Classifier of the scene's training pixels (the
    training polygons rasterised by pixel centres), and the class names."""
    import rasterio
    from rasterio.features import rasterize

    with rasterio.open(scene) as dataset:
        pixels, transform = dataset.read(), dataset.transform
    features = json.loads(Path(regions).read_text())["features"]
    training = [f for f in features if f["properties"]["role"] == "training"]
    names = sorted({f["properties"]["class"] for f in training})
    labels = rasterize(
        [(f["geometry"], names.index(f["properties"]["class"])) for f in training],
        out_shape=pixels.shape[1:],
        transform=transform,
        fill=NODATA,
        dtype=np.uint8,
    )
    model = zor_math.Classifier("maximum_likelihood", nodata_label=NODATA)
    return model.fit(pixels.reshape(len(pixels), -1).T, labels.ravel()), names


def class_map(raw_path, model, names, chunk: int = 512, resolution: float = 28.5):
    """The lazy uint8 class map of a raw GeoTIFF with GCPs: rectified onto
    the north-up grid of this resolution that covers it, then classified."""
    import rioxarray

    raw = rioxarray.open_rasterio(raw_path, chunks={"band": -1, "y": chunk, "x": chunk}, lock=False)
    pair = zor_math.read_raster_gcps(raw_path).fit(order=2)
    grid = zor_math.covering_grid(pair, raw.shape, resolution)
    # Lazy, on the grid; CRS the GCPs', nodata the raw image's (0).
    image = zor_math.rectify(raw, pair, grid, resampling="cubic", chunks=chunk)
    classes = model.predict(image, names=names)  # nodata 255
    return classes.astype(np.uint8)


def run(raw_path, output_path, model, names, chunk: int = 512, resolution: float = 28.5) -> int:
    """The whole pipeline, on the current Dask client; returns the number
    of pixels classified."""
    from dask.distributed import Lock

    classes = class_map(raw_path, model, names, chunk, resolution)
    classes.rio.to_raster(
        output_path, tiled=True, compress="deflate", lock=Lock("zor_math.dask_rectify")
    )
    return classes.size


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--input",
        default=str(RAW),
        help="a raw GeoTIFF with GCPs and the "
        "bundled scene's 6 bands (default: the bundled raw.tif)",
    )
    parser.add_argument("--output", default="rectified_classes.tif", help="the class map")
    parser.add_argument("--resolution", type=float, default=28.5, help="map units per pixel")
    parser.add_argument("--chunk", type=int, default=512, help="block size in pixels")
    parser.add_argument(
        "--scheduler",
        help="address of a running Dask scheduler "
        "(default: a LocalCluster of worker processes on this machine)",
    )
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    client = (
        Client(args.scheduler)
        if args.scheduler
        else Client(LocalCluster(threads_per_worker=1, processes=True))
    )
    model, names = trained_classifier()
    start = time.perf_counter()
    pixels = run(args.input, args.output, model, names, args.chunk, args.resolution)
    print(f"{args.output}: {pixels / 1e6:.1f} Mpixel in {time.perf_counter() - start:.1f} s")
    client.close()


if __name__ == "__main__":
    main()
