#!/usr/bin/python3
"""Speed of zor_math's whole-array functions against the field's usual
peers, measured side by side in one run.

Each case runs ours and the peer alternately, several rounds, and reports
the median time of each and the ratio peer / ours (above 1: ours is
faster), once with both sides on their default threads and once with both
on one thread (threadpoolctl limits NumPy's BLAS, cv2.setNumThreads(1)
OpenCV's). The peers (NumPy, SciPy, scikit-learn, OpenCV, GDAL,
rasterio) are needed here only; a missing one skips its cases.

Run from the top of the tree after building. This machine sets OpenBLAS
tuning variables that pin NumPy to a slower kernel; clear them for the run
only (the header prints the kernel threadpoolctl reports):

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/python \\
        /usr/bin/python3 python/bench/speed.py [--size 4096] [--rounds 5] \\
        [--threads default,1] [case ...]

    ... python/bench/speed.py --sweep    # the size sweep of colour and convolve
"""

from __future__ import annotations

import argparse
import contextlib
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


def alternate(ours, peer, rounds: int, warm: bool = False):
    """Median seconds of ours and of peer, run alternately; last results.
    With `warm`, each runs once untimed first."""
    if warm:
        ours()
        peer()
    ours_times, peer_times = [], []
    ours_result = peer_result = None
    for _ in range(rounds):
        t, ours_result = timed(ours)
        ours_times.append(t)
        t, peer_result = timed(peer)
        peer_times.append(t)
    return statistics.median(ours_times), statistics.median(peer_times), ours_result, peer_result


@contextlib.contextmanager
def peer_threads(one: bool):
    """The peers' threads: their defaults, or one (BLAS and OpenCV)."""
    if not one:
        yield
        return
    with contextlib.ExitStack() as stack:
        try:
            from threadpoolctl import threadpool_limits

            stack.enter_context(threadpool_limits(1))
        except ImportError:
            pass
        try:
            import cv2

            previous = cv2.getNumThreads()
            cv2.setNumThreads(1)
            stack.callback(cv2.setNumThreads, previous)
        except ImportError:
            pass
        yield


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


def _classify_case(scene, rounds, threads, rule, predict):
    """Our rule on the (bands, rows, columns) image against a peer's predict
    on the same pixels as (n, bands)."""
    # The peer predicts a million pixels at a time: whole, its temporaries
    # (several per class) would not fit in memory beside the image.
    block = 1 << 20
    ours, peer, a, b = alternate(
        lambda: zor_math.classify(scene.image, scene.statistics, rule, threads=threads)[0],
        lambda: np.concatenate(
            [predict(scene.pixels[i : i + block]) for i in range(0, scene.pixels.shape[0], block)]
        ),
        rounds,
    )
    return ours, peer, f"same class {np.mean(a.ravel() == b):.4%}"


def case_maximum_likelihood(scene, rounds, threads):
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
    return _classify_case(scene, rounds, threads, "maximum_likelihood", qda.predict)


def case_minimum_distance(scene, rounds, threads):
    from sklearn.neighbors import NearestCentroid

    s = scene.statistics
    nc = NearestCentroid()
    nc.centroids_ = s.means
    nc.classes_ = np.arange(s.class_count)
    nc.n_features_in_ = s.band_count
    return _classify_case(scene, rounds, threads, "minimum_distance", nc.predict)


def _convolve_case(scene, rounds, threads, dtype):
    import cv2

    image = np.clip(scene.image[0], 0, 255).astype(dtype)
    kernel = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]], dtype=np.float32) / 16
    ours, peer, a, b = alternate(
        lambda: zor_math.convolve(image, kernel, threads=threads),
        lambda: cv2.filter2D(image, -1, kernel),
        rounds,
    )
    inner = (slice(1, -2), slice(1, -2))
    return (
        ours,
        peer,
        f"max abs difference inside {np.max(np.abs(a[inner].astype(float) - b[inner])):.3g}",
    )


def case_convolve_uint8(scene, rounds, threads):
    return _convolve_case(scene, rounds, threads, np.uint8)


def case_convolve_float32(scene, rounds, threads):
    return _convolve_case(scene, rounds, threads, np.float32)


def case_rgb_to_hsi(scene, rounds, threads):
    import cv2

    rgb = scene.rng.integers(0, 256, (scene.size, scene.size, 3), dtype=np.uint8)
    ours, peer, _, _ = alternate(
        lambda: zor_math.rgb_to_hsi(rgb, axis=-1, threads=threads),
        lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2HSV),
        rounds,
    )
    return ours, peer, "hue in degrees vs OpenCV's 0..179"


def case_rgb_to_hsi_into_out(scene, rounds, threads):
    import cv2

    rgb = scene.rng.integers(0, 256, (scene.size, scene.size, 3), dtype=np.uint8)
    ours_out = np.empty(rgb.shape, np.uint16)
    peer_out = np.empty_like(rgb)
    ours, peer, _, _ = alternate(
        lambda: zor_math.rgb_to_hsi(rgb, axis=-1, out=ours_out, threads=threads),
        lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2HSV, dst=peer_out),
        rounds,
    )
    return ours, peer, "into arrays given (out=, dst=)"


def _float_colour_case(scene, rounds, threads, dtype):
    import cv2

    rgb = scene.rng.uniform(0, 1, (scene.size, scene.size, 3)).astype(np.float32)
    ours_input = rgb.astype(dtype)
    ours, peer, a, b = alternate(
        lambda: zor_math.rgb_to_hsi(ours_input, axis=-1, threads=threads),
        lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2HSV),
        rounds,
    )
    return (
        ours,
        peer,
        (
            f"ours float64 out; max saturation difference "
            f"{np.max(np.abs(a[..., 1] - b[..., 1])):.2g}"
        ),
    )


def case_rgb_to_hsi_float32(scene, rounds, threads):
    return _float_colour_case(scene, rounds, threads, np.float32)


def case_rgb_to_hsi_float64(scene, rounds, threads):
    return _float_colour_case(scene, rounds, threads, np.float64)


def _gcp_scene():
    """60 control points from pixel/line to UTM through a gently curved
    mapping, and a GDAL dataset carrying them."""
    from osgeo import gdal, osr

    gdal.UseExceptions()
    rng = np.random.default_rng(3)
    pixel = rng.uniform(0, 4096, (60, 2))
    u, v = pixel[:, 0] / 4096, pixel[:, 1] / 4096
    utm = np.stack(
        [
            500_000 + 120_000 * u + 800 * u * v + 300 * v**3,
            4_200_000 - 120_000 * v + 500 * u * u - 200 * u**3,
        ],
        axis=1,
    )
    ds = gdal.GetDriverByName("MEM").Create("", 4096, 4096)
    srs = osr.SpatialReference()
    srs.ImportFromEPSG(32633)
    ds.SetGCPs([gdal.GCP(X, Y, 0.0, x, y) for (x, y), (X, Y) in zip(pixel, utm)], srs.ExportToWkt())
    return gdal, ds, pixel, utm


def case_transform_fit(scene, rounds, threads):
    gdal, ds, pixel, utm = _gcp_scene()
    options = ["METHOD=GCP_POLYNOMIAL", "MAX_GCP_ORDER=3"]
    # One call is tens of microseconds: each round times a hundred.
    ours, peer, _, _ = alternate(
        lambda: [zor_math.fit_transform(pixel, utm, "cubic") for _ in range(100)],
        lambda: [gdal.Transformer(ds, None, options) for _ in range(100)],
        rounds * 4,
    )
    return ours / 100, peer / 100, "cubic, 60 points; per call"


def case_transform_apply(scene, rounds, threads):
    gdal, ds, pixel, utm = _gcp_scene()
    transformer = gdal.Transformer(ds, None, ["METHOD=GCP_POLYNOMIAL", "MAX_GCP_ORDER=3"])
    transform = zor_math.fit_transform(pixel, utm, "cubic")
    points = np.random.default_rng(3).uniform(0, 4096, (10_000_000, 2))
    ours, peer, a, b = alternate(
        lambda: transform.apply(points, threads=threads),
        lambda: transformer.TransformPoints(0, points),
        max(1, rounds // 2),
    )
    b = np.array([p[:2] for p in b[0][:1000]])
    return ours, peer, f"max abs difference {np.max(np.abs(a[:1000] - b)):.2g} m"


def _star(n, size, rng):
    """A star-shaped outline of n vertices around the raster's centre."""
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radii = rng.uniform(800, 2000, n) * size / 4096
    return np.stack([size / 2 + radii * np.cos(angles), size / 2 + radii * np.sin(angles)], 1)


def _polygon_case(function, n):
    """polygon_mask (integer vertices) or rasterize (float vertices) of an
    n-vertex star against rasterio.features.rasterize and
    gdal.RasterizeLayer, the three run in turn each round. Both peers get
    the outline in pixel coordinates, shifted by half a pixel for
    polygon_mask (which tests the pixels' corner points, the peers their
    centres)."""

    def case(scene, rounds, threads):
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
            ours = lambda: zor_math.rasterize(
                [geometry], (size, size), (0, 1, 0, 0, 0, 1), threads=threads
            )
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

        sides = [
            ours,
            lambda: rasterio.features.rasterize([geometry], out_shape=(size, size)),
            gdal_rasterize,
        ]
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
        return (
            ours_time,
            rasterio_time,
            (
                f"gdal.RasterizeLayer {gdal_time * 1e3:.1f} ms, ratio {gdal_time / ours_time:.2f}; "
                f"same pixels as rasterio {np.mean(mine == results[1].astype(bool)):.4%}, "
                f"as GDAL {np.mean(mine == by_gdal):.4%}"
            ),
        )

    return case


def case_spline_sorted(scene, rounds, threads):
    from scipy.interpolate import CubicSpline

    rng = np.random.default_rng(5)
    x = np.cumsum(rng.uniform(0.1, 1.0, 1000))
    y = np.sin(x)
    ours_spline = zor_math.CubicSpline(x, y)
    peer_spline = CubicSpline(x, y, bc_type="natural")
    points = np.sort(rng.uniform(x[0], x[-1], 10_000_000))
    ours, peer, a, b = alternate(
        lambda: ours_spline(points, threads=threads), lambda: peer_spline(points), rounds
    )
    return ours, peer, f"1000 knots, max difference {np.max(np.abs(a - b)):.2g}"


def _stack(rng, count, n):
    return rng.normal(0, 1, (count, n, n)) + n * np.eye(n)


def case_inv_stack(scene, rounds, threads):
    a = _stack(np.random.default_rng(6), 10_000, 6)
    ours, peer, x, y = alternate(
        lambda: zor_math.inv(a, threads=threads)[0], lambda: np.linalg.inv(a), rounds
    )
    return ours, peer, f"max difference {np.max(np.abs(x - y)):.2g}"


def case_solve_stack(scene, rounds, threads):
    rng = np.random.default_rng(7)
    a, b = _stack(rng, 10_000, 6), rng.normal(0, 1, (10_000, 6, 1))
    ours, peer, x, y = alternate(
        lambda: zor_math.solve(a, b, threads=threads), lambda: np.linalg.solve(a, b), rounds
    )
    return ours, peer, f"max difference {np.max(np.abs(x - y)):.2g}"


def case_matmul_1000(scene, rounds, threads):
    rng = np.random.default_rng(8)
    a, b = rng.normal(0, 1, (1000, 1000)), rng.normal(0, 1, (1000, 1000))
    ours, peer, x, y = alternate(
        lambda: zor_math.matmul(a, b, threads=threads), lambda: a @ b, rounds
    )
    return ours, peer, f"max difference {np.max(np.abs(x - y)):.2g}"


def case_solve_1000(scene, rounds, threads):
    rng = np.random.default_rng(9)
    a, b = rng.normal(0, 1, (1000, 1000)), rng.normal(0, 1, (1000, 1))
    ours, peer, x, y = alternate(
        lambda: zor_math.solve(a, b, threads=threads), lambda: np.linalg.solve(a, b), rounds
    )
    return ours, peer, f"max difference {np.max(np.abs(x - y)):.2g}"


def case_inv_1000(scene, rounds, threads):
    a = np.random.default_rng(10).normal(0, 1, (1000, 1000))
    ours, peer, x, y = alternate(
        lambda: zor_math.inv(a, threads=threads)[0], lambda: np.linalg.inv(a), rounds
    )
    return ours, peer, f"max difference {np.max(np.abs(x - y)):.2g}; above minver's 500"


def _small_calls():
    """Calls of every kind on square sizes from 8 to 512: (name, size,
    function of threads)."""
    rng = np.random.default_rng(11)
    kernel = np.ones((3, 3), np.float32) / 9
    spline = zor_math.CubicSpline(np.arange(100.0), np.sin(np.arange(100.0)))
    transform = zor_math.fit_transform(
        rng.uniform(0, 100, (60, 2)), rng.uniform(0, 100, (60, 2)), "cubic"
    )
    stats = zor_math.ClassStatistics.from_samples(
        rng.normal(size=(600, 4)), np.repeat(np.arange(6), 100)
    )
    for s in (8, 16, 32, 64, 128, 256, 512):
        u8 = rng.integers(0, 255, (s, s), dtype=np.uint8)
        rgb = rng.integers(0, 255, (s, s, 3), dtype=np.uint8)
        unit = rng.uniform(0, 1, (s, s, 3))
        values = rng.normal(size=s * s)
        yield "convolve u8", s, lambda t, u8=u8: zor_math.convolve(u8, kernel, threads=t)
        yield "rgb_to_hsi u8", s, lambda t, x=rgb: zor_math.rgb_to_hsi(x, axis=-1, threads=t)
        yield "rgb_to_hsi f64", s, lambda t, x=unit: zor_math.rgb_to_hsi(x, axis=-1, threads=t)
        yield "normal_cdf", s, lambda t, x=values: zor_math.normal_cdf(x, threads=t)
        yield "spline", s, lambda t, x=values: spline(np.abs(x) * 20, threads=t)
        yield "apply", s, lambda t, x=unit[..., :2].reshape(-1, 2): transform.apply(x, threads=t)
        image = rng.normal(size=(4, s, s))
        yield "classify ml", s, lambda t, x=image: zor_math.classify(
            x, stats, "maximum_likelihood", threads=t
        )
        yield "inv 6x6 stack", s, lambda t, a=_stack(rng, s, 6): zor_math.inv(a, threads=t)


def case_small_calls(scene, rounds, threads):
    """The slowest of our calls with default threads against the same call
    on one thread, over every kind and size (the 'peer' is one thread)."""
    worst = (np.inf, 0.0, 0.0, "")
    for name, size, function in _small_calls():
        default, one, _, _ = alternate(
            lambda: function(None), lambda: function(1), max(15, rounds * 3)
        )
        if one / default < worst[0]:
            worst = (one / default, default, one, f"{name} at {size} x {size}")
    return worst[1], worst[2], f"slowest against one thread: {worst[3]}"


# (name, peer, target, function). The target is the least ratio wanted
# with default threads, or a pair (default threads, one thread); None:
# reported, no target.
CASES = [
    (
        "maximum_likelihood",
        "sklearn QuadraticDiscriminantAnalysis.predict",
        3.0,
        case_maximum_likelihood,
    ),
    ("minimum_distance", "sklearn NearestCentroid.predict", 3.0, case_minimum_distance),
    ("convolve_uint8_3x3", "cv2.filter2D", 1.0, case_convolve_uint8),
    ("convolve_float32_3x3", "cv2.filter2D", 1.0, case_convolve_float32),
    ("rgb_to_hsi_uint8", "cv2.cvtColor RGB2HSV", 1.0, case_rgb_to_hsi),
    ("rgb_to_hsi_uint8_out", "cv2.cvtColor RGB2HSV", None, case_rgb_to_hsi_into_out),
    ("rgb_to_hsi_float32", "cv2.cvtColor RGB2HSV float32", 0.5, case_rgb_to_hsi_float32),
    ("rgb_to_hsi_float64", "cv2.cvtColor RGB2HSV float32", 0.5, case_rgb_to_hsi_float64),
    ("transform_fit_cubic_60", "gdal.Transformer GCP_POLYNOMIAL", 1.5, case_transform_fit),
    ("transform_apply_cubic_10M", "gdal.Transformer.TransformPoints", 3.0, case_transform_apply),
    ("polygon_mask_4", "rasterio.features.rasterize", 1.0, _polygon_case("polygon_mask", 4)),
    ("polygon_mask_64", "rasterio.features.rasterize", 1.0, _polygon_case("polygon_mask", 64)),
    ("polygon_mask_1000", "rasterio.features.rasterize", 1.0, _polygon_case("polygon_mask", 1000)),
    ("rasterize_4", "rasterio.features.rasterize", 1.0, _polygon_case("rasterize", 4)),
    ("rasterize_64", "rasterio.features.rasterize", 1.0, _polygon_case("rasterize", 64)),
    ("rasterize_1000", "rasterio.features.rasterize", 1.0, _polygon_case("rasterize", 1000)),
    ("spline_sorted_10M", "scipy CubicSpline", (1.0, 1.0), case_spline_sorted),
    ("inv_stack_10000_6x6", "numpy.linalg.inv", 3.0, case_inv_stack),
    ("solve_stack_10000_6x6", "numpy.linalg.solve", 3.0, case_solve_stack),
    ("matmul_1000", "numpy matmul (OpenBLAS)", 0.5, case_matmul_1000),
    ("solve_1000", "numpy.linalg.solve (OpenBLAS)", 0.5, case_solve_1000),
    ("inv_1000", "numpy.linalg.inv (OpenBLAS)", None, case_inv_1000),
    ("small_calls", "ours on one thread", 1.0, case_small_calls),
]


# Cases that compare our default threads with our one thread themselves.
DEFAULT_THREADS_ONLY = {"small_calls"}


def _header(args) -> None:
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            model = next(
                line.split(":", 1)[1].strip() for line in info if line.startswith("model name")
            )
    except (OSError, StopIteration):
        pass
    flags = ""
    try:
        with open("/proc/cpuinfo") as info:
            words = next(line for line in info if line.startswith("flags")).split()
        flags = ", ".join(f for f in ("avx2", "avx512f") if f in words)
    except (OSError, StopIteration):
        pass
    blas = "no threadpoolctl"
    try:
        from threadpoolctl import threadpool_info

        blas = (
            "; ".join(
                f"{i['internal_api']} {i.get('architecture')} {i['num_threads']} threads"
                for i in threadpool_info()
            )
            or "none found"
        )
    except ImportError:
        pass
    print(f"# {model} ({flags}), {os.cpu_count()} cores; NumPy's BLAS: {blas}")
    print(f"# {args.size} x {args.size}, {args.rounds} alternating rounds, medians")


def sweep(rounds: int) -> int:
    """Time per pixel of byte rgb_to_hsi and uint8 convolve (new results)
    from 256 x 256 to 8192 x 8192, square and not, against OpenCV."""
    import cv2

    rng = np.random.default_rng(12)
    kernel = np.array([[1, 2, 1], [2, 4, 2], [1, 2, 1]], np.float32) / 16
    sizes = [
        (256, 256),
        (512, 512),
        (1024, 1024),
        (1448, 1448),
        (2048, 2048),
        (1000, 8000),
        (2500, 3300),
        (3000, 4000),
        (4096, 4096),
        (6000, 6000),
        (8192, 8192),
    ]
    print(
        "| rows x columns | Mpixel | rgb_to_hsi ns/pixel | cvtColor ns/pixel | ratio "
        "| convolve ns/pixel | filter2D ns/pixel | ratio |"
    )
    print("|---|---|---|---|---|---|---|---|")
    worst = np.inf
    for rows, columns in sizes:
        rgb = rng.integers(0, 256, (rows, columns, 3), dtype=np.uint8)
        band = np.ascontiguousarray(rgb[..., 0])
        pixels = rows * columns
        # Small sizes take microseconds: at least 15 rounds, after one.
        n = max(rounds, 15)
        a, b, _, _ = alternate(
            lambda: zor_math.rgb_to_hsi(rgb, axis=-1),
            lambda: cv2.cvtColor(rgb, cv2.COLOR_RGB2HSV),
            n,
            warm=True,
        )
        c, d, _, _ = alternate(
            lambda: zor_math.convolve(band, kernel),
            lambda: cv2.filter2D(band, -1, kernel),
            n,
            warm=True,
        )
        if pixels >= 2_000_000:
            worst = min(worst, b / a)
        print(
            f"| {rows} x {columns} | {pixels / 1e6:.1f} | {a / pixels * 1e9:.3f} | "
            f"{b / pixels * 1e9:.3f} | {b / a:.2f} | {c / pixels * 1e9:.3f} | "
            f"{d / pixels * 1e9:.3f} | {d / c:.2f} |",
            flush=True,
        )
    print(f"# byte rgb_to_hsi, worst ratio at 2 Mpixel and more: {worst:.2f} (target 0.8)")
    return 1 if worst < 0.8 else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=4096)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument(
        "--threads", default="default,1", help="thread settings to run, of 'default' and '1'"
    )
    parser.add_argument(
        "--sweep",
        action="store_true",
        help="the size sweep of colour and convolve instead of the cases",
    )
    parser.add_argument("cases", nargs="*", help="names of cases to run (default all)")
    args = parser.parse_args()
    for name in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE"):
        if name in os.environ:
            print(f"note: {name} is set, which may slow NumPy down", file=sys.stderr)
    _header(args)
    if args.sweep:
        return sweep(args.rounds)
    settings = [s.strip() for s in args.threads.split(",") if s.strip()]
    scene = Scene(args.size)
    print("| case | peer | threads | ours (ms) | peer (ms) | ratio | target | check |")
    print("|---|---|---|---|---|---|---|---|")
    failed = 0
    for name, peer_name, target, function in CASES:
        if args.cases and name not in args.cases:
            continue
        for setting in settings:
            one = setting == "1"
            if one and name in DEFAULT_THREADS_ONLY:
                continue
            try:
                with peer_threads(one):
                    ours, peer, note = function(scene, args.rounds, 1 if one else None)
            except ImportError as error:
                print(f"| {name} | {peer_name} | {setting} | | | skipped | | {error} |")
                continue
            ratio = peer / ours
            wanted = target if not isinstance(target, tuple) else target[one]
            if one and not isinstance(target, tuple):
                wanted = None
            failed += wanted is not None and ratio < wanted
            print(
                f"| {name} | {peer_name} | {setting} | {ours * 1e3:.3g} | {peer * 1e3:.3g} | "
                f"{ratio:.2f} | {wanted if wanted is not None else '-'} | {note} |",
                flush=True,
            )
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
