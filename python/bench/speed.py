#!/usr/bin/python3
"""Speed of zor_math's whole-array functions against the field's usual
peers, measured side by side in one run.

Each case runs ours and the peer alternately, several rounds, and reports
the median time of each and the ratio peer / ours (above 1: ours is
faster). Both sides use their default threads. The peers (scikit-learn,
OpenCV, GDAL, rasterio) are needed here only; a missing one skips its
cases.

Run from the top of the tree after building (OpenBLAS tuning variables
that this machine may set slow NumPy down and are cleared for the run):

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/python \\
        /usr/bin/python3 python/bench/speed.py [--size 4096] [--rounds 5] [case ...]
"""

from __future__ import annotations

import argparse
import math
import os
import statistics
import sys
import time

import numpy as np

import zor_math


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def alternate(ours, peer, rounds: int):
    """Median seconds of ours and of peer, run alternately; last results."""
    ours_times, peer_times = [], []
    ours_result = peer_result = None
    for _ in range(rounds):
        t, ours_result = timed(ours)
        ours_times.append(t)
        t, peer_result = timed(peer)
        peer_times.append(t)
    return statistics.median(ours_times), statistics.median(peer_times), ours_result, peer_result


class Scene:
    """Shared inputs: a 6-band image around 16 class centres."""

    def __init__(self, size: int):
        rng = np.random.default_rng(1)
        self.size = size
        self.rng = rng
        self.classes = 16
        self.bands = 6
        centres = rng.uniform(20, 230, (self.classes, self.bands))
        labels = np.repeat(np.arange(self.classes), 400)
        spread = rng.uniform(4, 14, (self.classes, self.bands))
        samples = centres[labels] + rng.normal(0, 1, (labels.size, self.bands)) * spread[labels]
        self.statistics = zor_math.ClassStatistics.from_samples(samples, labels)
        truth = rng.integers(0, self.classes, size * size)
        self.image = np.empty((self.bands, size, size))
        for b in range(self.bands):
            self.image[b].flat[:] = centres[truth, b] + rng.normal(0, 10, size * size)
        self.pixels = np.ascontiguousarray(self.image.reshape(self.bands, -1).T)  # (N, bands)


def _classify_case(scene, rounds, rule, predict):
    """Our rule on the (bands, rows, columns) image against a peer's predict
    on the same pixels as (n, bands)."""
    # The peer predicts a million pixels at a time: whole, its temporaries
    # (several per class) would not fit in memory beside the image.
    block = 1 << 20
    ours, peer, a, b = alternate(
        lambda: zor_math.classify(scene.image, scene.statistics, rule)[0],
        lambda: np.concatenate([predict(scene.pixels[i:i + block])
                                for i in range(0, scene.pixels.shape[0], block)]), rounds)
    return ours, peer, f"same class {np.mean(a.ravel() == b):.4%}"


def case_maximum_likelihood(scene, rounds):
    from sklearn.discriminant_analysis import QuadraticDiscriminantAnalysis

    s = scene.statistics
    qda = QuadraticDiscriminantAnalysis()
    # The same statistics: each covariance as rotation and scalings.
    eig = [np.linalg.eigh(c) for c in s.covariances]
    qda.means_ = s.means
    qda.priors_ = s.priors
    qda.scalings_ = [w for w, _ in eig]
    qda.rotations_ = [v for _, v in eig]
    qda.classes_ = np.arange(s.class_count)
    qda.n_features_in_ = s.band_count
    return _classify_case(scene, rounds, "maximum_likelihood", qda.predict)


def case_minimum_distance(scene, rounds):
    from sklearn.neighbors import NearestCentroid

    s = scene.statistics
    nc = NearestCentroid()
    nc.centroids_ = s.means
    nc.classes_ = np.arange(s.class_count)
    nc.n_features_in_ = s.band_count
    return _classify_case(scene, rounds, "minimum_distance", nc.predict)


def _convolve_case(scene, rounds, dtype):
    import cv2

    image = np.clip(scene.image[0], 0, 255).astype(dtype)
    kernel = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]], dtype=np.float32) / 16
    ours, peer, a, b = alternate(lambda: zor_math.convolve(image, kernel),
                                 lambda: cv2.filter2D(image, -1, kernel), rounds)
    inner = (slice(1, -2), slice(1, -2))
    return ours, peer, f"max abs difference inside {np.max(np.abs(a[inner].astype(float) - b[inner])):.3g}"


def case_convolve_uint8(scene, rounds):
    return _convolve_case(scene, rounds, np.uint8)


def case_convolve_float32(scene, rounds):
    return _convolve_case(scene, rounds, np.float32)


def case_rgb_to_hsi(scene, rounds):
    import cv2

    rgb = scene.rng.integers(0, 256, (scene.size, scene.size, 3), dtype=np.uint8)
    ours, peer, _, _ = alternate(lambda: zor_math.rgb_to_hsi(rgb, axis=-1),
                                 lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2HSV), rounds)
    return ours, peer, "hue in degrees vs OpenCV's 0..179"


def case_transform_apply(scene, rounds):
    from osgeo import gdal, osr

    gdal.UseExceptions()
    rng = np.random.default_rng(3)
    # Pixel/line to UTM through a gently curved mapping, 60 control points.
    pixel = rng.uniform(0, 4096, (60, 2))
    u, v = pixel[:, 0] / 4096, pixel[:, 1] / 4096
    utm = np.stack([500_000 + 120_000 * u + 800 * u * v + 300 * v ** 3,
                    4_200_000 - 120_000 * v + 500 * u * u - 200 * u ** 3], axis=1)
    ds = gdal.GetDriverByName("MEM").Create("", 4096, 4096)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetGCPs([gdal.GCP(X, Y, 0.0, x, y) for (x, y), (X, Y) in zip(pixel, utm)],
               srs.ExportToWkt())
    transformer = gdal.Transformer(ds, None, ["METHOD=GCP_POLYNOMIAL", "MAX_GCP_ORDER=3"])
    transform = zor_math.fit_transform(pixel, utm, "cubic")
    points = rng.uniform(0, 4096, (10_000_000, 2))
    ours, peer, a, b = alternate(lambda: transform.apply(points),
                                 lambda: transformer.TransformPoints(0, points), max(1, rounds // 2))
    b = np.array([p[:2] for p in b[0][:1000]])
    return ours, peer, f"max abs difference {np.max(np.abs(a[:1000] - b)):.2g} m"


def _star(n, size, rng):
    """A star-shaped outline of n vertices around the raster's centre."""
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radii = rng.uniform(800, 2000, n) * size / 4096
    return np.stack([size / 2 + radii * np.cos(angles), size / 2 + radii * np.sin(angles)], 1)


def _polygon_case(function, n, threads):
    """polygon_mask (integer vertices) or rasterize (float vertices) of an
    n-vertex star against rasterio.features.rasterize and
    gdal.RasterizeLayer, the three run in turn each round. Both peers get
    the outline in pixel coordinates, shifted by half a pixel for
    polygon_mask (which tests the pixels' corner points, the peers their
    centres)."""

    def case(scene, rounds):
        import rasterio.features
        from osgeo import gdal, ogr

        size = scene.size
        vertices = _star(n, size, np.random.default_rng(4))
        if function == "polygon_mask":
            vertices = vertices.round().astype(np.int64)
            ours = lambda: zor_math.polygon_mask(vertices, (size, size), threads=threads)
            peer_vertices = vertices + 0.5
        else:
            geometry = {"type": "Polygon", "coordinates": [vertices.tolist()]}
            ours = lambda: zor_math.rasterize([geometry], (size, size), (0, 1, 0, 0, 0, 1),
                                              threads=threads)
            peer_vertices = vertices
        ring = peer_vertices.tolist() + [peer_vertices[0].tolist()]
        geometry = {"type": "Polygon", "coordinates": [ring]}
        wkt = "POLYGON ((" + ", ".join(f"{x!r} {y!r}" for x, y in ring) + "))"
        source = ogr.GetDriverByName("Memory").CreateDataSource("")
        layer = source.CreateLayer("polygon")
        feature = ogr.Feature(layer.GetLayerDefn())
        feature.SetGeometry(ogr.CreateGeometryFromWkt(wkt))
        layer.CreateFeature(feature)

        def gdal_rasterize():
            target = gdal.GetDriverByName("MEM").Create("", size, size, 1, gdal.GDT_Byte)
            target.SetGeoTransform((0, 1, 0, 0, 0, 1))
            gdal.RasterizeLayer(target, [1], layer, burn_values=[1])
            return target

        sides = [ours, lambda: rasterio.features.rasterize([geometry], out_shape=(size, size)),
                 gdal_rasterize]
        times = [[], [], []]
        results = [None] * 3
        gdal.PushErrorHandler("CPLQuietErrorHandler")  # the layer has no spatial reference
        try:
            for _ in range(rounds):
                for i, side in enumerate(sides):
                    t, results[i] = timed(side)
                    times[i].append(t)
        finally:
            gdal.PopErrorHandler()
        ours_time, rasterio_time, gdal_time = (statistics.median(t) for t in times)
        mine = results[0].astype(bool)
        by_gdal = results[2].GetRasterBand(1).ReadAsArray().astype(bool)
        return ours_time, rasterio_time, (
            f"gdal.RasterizeLayer {gdal_time * 1e3:.1f} ms, ratio {gdal_time / ours_time:.2f}; "
            f"same pixels as rasterio {np.mean(mine == results[1].astype(bool)):.4%}, "
            f"as GDAL {np.mean(mine == by_gdal):.4%}")

    return case


POLYGON_CASES = [
    (f"{function}_{n}{'' if threads is None else '_1thread'}", "rasterio.features.rasterize",
     1.0 if threads is None else 0.0, _polygon_case(function, n, threads))
    for function in ("polygon_mask", "rasterize") for threads in (None, 1)
    for n in (4, 64, 1000)]


# (name, peer, target, function)
CASES = [
    ("maximum_likelihood", "sklearn QuadraticDiscriminantAnalysis.predict", 3.0,
     case_maximum_likelihood),
    ("minimum_distance", "sklearn NearestCentroid.predict", 3.0, case_minimum_distance),
    ("convolve_uint8_3x3", "cv2.filter2D", 1.0, case_convolve_uint8),
    ("convolve_float32_3x3", "cv2.filter2D", 1.0, case_convolve_float32),
    ("rgb_to_hsi_uint8", "cv2.cvtColor RGB2HSV", 1.0, case_rgb_to_hsi),
    ("transform_apply_cubic_10M", "gdal.Transformer.TransformPoints", 3.0,
     case_transform_apply),
]
CASES += POLYGON_CASES


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("cases", nargs="*", help="names of cases to run (default all)")
    args = parser.parse_args()
    for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if name in os.environ:
            print(f"note: {name} is set, which may slow NumPy down", file=sys.stderr)
    print(f"# {args.size} x {args.size}, {args.rounds} alternating rounds, medians, "
          f"{os.cpu_count()} cores, default threads both sides")
    scene = Scene(args.size)
    print("| case | peer | ours (ms) | peer (ms) | ratio | target | check |")
    print("|---|---|---|---|---|---|---|")
    failed = 0
    for name, peer_name, target, function in CASES:
        if args.cases and name not in args.cases:
            continue
        try:
            ours, peer, note = function(scene, args.rounds)
        except ImportError as error:
            print(f"| {name} | {peer_name} | | | skipped | {target} | {error} |")
            continue
        ratio = peer / ours
        failed += ratio < target
        print(f"| {name} | {peer_name} | {ours * 1e3:.1f} | {peer * 1e3:.1f} | "
              f"{ratio:.2f} | {target} | {note} |", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
