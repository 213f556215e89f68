"""Rectification: rectify against a per-pixel evaluation of the documented
steps with the package's per-element functions, the demonstration's
rectification of the bundled scene, nodata and the argument checks."""

import math
import pathlib
import subprocess

import numpy as np
import pytest

import zor_math
from conftest import DATA, THREADS, assert_same_bits

ROOT = pathlib.Path(__file__).resolve().parents[2]


def _map_positions(grid, transform):
    """Image corner coordinates of every output pixel centre, (rows, columns)
    each, by the documented steps."""
    gt, (rows, columns) = grid
    c = np.arange(columns) + 0.5
    r = (np.arange(rows) + 0.5)[:, None]
    x = gt[0] + c * gt[1] + r * gt[2]
    y = gt[3] + c * gt[4] + r * gt[5]
    mapped = transform.apply(np.stack([x.ravel(), y.ravel()], axis=1), threads=1)
    return mapped[:, 0].reshape(rows, columns), mapped[:, 1].reshape(rows, columns)


def _finish(value, dtype, nodata):
    if np.dtype(dtype).kind == "f":
        return np.asarray(value).astype(dtype)
    info = np.iinfo(dtype)
    v = np.clip(np.floor(value + 0.5), info.min, info.max)
    v = np.where(v == nodata, nodata + 1 if nodata < info.max else nodata - 1, v)
    return v.astype(dtype)


def oracle(image, ix, iy, method, invalid=None, dtype=None, nodata=0.0):
    """rectify's result at image corner positions (ix, iy), one pixel at a
    time, with cubic_weight for the kernel: the reference."""
    bands, height, width = image.shape
    dtype = np.dtype(dtype or image.dtype)
    if invalid is None:
        invalid = np.zeros(image.shape, dtype=bool)
    if image.dtype.kind == "f":
        invalid = invalid | np.isnan(image)
    out = np.empty((bands,) + ix.shape, dtype=dtype)
    for index in np.ndindex(ix.shape):
        px, py = float(ix[index]), float(iy[index])
        x, y = px - 0.5, py - 0.5
        if not (x >= -0.5 and y >= -0.5 and x <= width - 0.5 and y <= height - 0.5):
            out[(slice(None),) + index] = nodata
            continue
        if method == "nearest":
            i = min(max(math.floor(px), 0), width - 1)
            j = min(max(math.floor(py), 0), height - 1)
            for b in range(bands):
                out[(b,) + index] = (
                    nodata if invalid[b, j, i] else _finish(float(image[b, j, i]), dtype, nodata)
                )
            continue
        taps = 4 if method == "cubic" else 2
        x0 = math.floor(x) - (1 if taps == 4 else 0)
        y0 = math.floor(y) - (1 if taps == 4 else 0)
        if taps == 4:
            wx = [float(zor_math.cubic_weight(x - (x0 + i))) for i in range(4)]
            wy = [float(zor_math.cubic_weight(y - (y0 + j))) for j in range(4)]
        else:
            wx, wy = [1.0 - (x - x0), x - x0], [1.0 - (y - y0), y - y0]
        cols = [min(max(x0 + i, 0), width - 1) for i in range(taps)]
        rows = [min(max(y0 + j, 0), height - 1) for j in range(taps)]
        for b in range(bands):
            total, bad = 0.0, False
            for j in range(taps):
                part = 0.0
                for i in range(taps):
                    if wx[i] != 0.0 and wy[j] != 0.0 and invalid[b, rows[j], cols[i]]:
                        bad = True
                    part += wx[i] * float(image[b, rows[j], cols[i]])
                total += wy[j] * part
            out[(b,) + index] = nodata if bad else _finish(total, dtype, nodata)
    return out


def _small_case(rng, dtype):
    """A small image, a second-order map-to-image transform with rotation
    and bending, and a grid reaching past the image."""
    if np.dtype(dtype).kind == "f":
        image = rng.normal(100, 50, (2, 13, 17)).astype(dtype)
    else:
        info = np.iinfo(dtype)
        image = rng.integers(info.min, info.max, (2, 13, 17), endpoint=True, dtype=dtype)
    gt = (500_000.0, 10.0, 0.0, 4_000_000.0, 0.0, -10.0)
    # Map points of a 20 x 16 grid and where they lie in the image: turned,
    # scaled and bent, partly outside.
    col, row = np.meshgrid(np.linspace(-2, 19, 6), np.linspace(-2, 15, 5))
    image_points = np.stack([col.ravel(), row.ravel()], axis=1)
    u, v = image_points[:, 0] - 8, image_points[:, 1] - 6
    X = 500_100 + 9.3 * u - 1.1 * v + 0.05 * u * u
    Y = 3_999_930 - 1.2 * u - 9.1 * v + 0.04 * u * v
    pair = zor_math.fit_transforms(image_points, np.stack([X, Y], axis=1), "quadratic")
    return image, pair, zor_math.Grid(gt, (16, 21))


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.uint32, np.float32, np.float64])
@pytest.mark.parametrize("method", ["nearest", "bilinear", "cubic"])
def test_rectify_is_the_per_pixel_evaluation(rng, dtype, method):
    image, pair, grid = _small_case(rng, dtype)
    ix, iy = _map_positions(grid, pair.map_to_image)
    nodata = math.nan if np.dtype(dtype).kind == "f" else 0.0
    expected = oracle(image, ix, iy, method, nodata=nodata)
    assert (expected == nodata).any() or np.isnan(expected).any()  # the grid leaves the image
    for threads in THREADS:
        assert_same_bits(
            zor_math.rectify(image, pair, grid, resampling=method, threads=threads), expected
        )
    # Any layout of the input; float output on request.
    assert_same_bits(
        zor_math.rectify(np.asfortranarray(image), pair, grid, resampling=method), expected
    )
    floats = zor_math.rectify(image, pair.map_to_image, grid, resampling=method, dtype=np.float64)
    assert_same_bits(floats, oracle(image, ix, iy, method, dtype=np.float64, nodata=math.nan))


@pytest.mark.parametrize("method", ["nearest", "bilinear", "cubic"])
def test_nodata_spreads_only_through_weighted_taps(rng, method):
    image, pair, grid = _small_case(rng, np.int16)
    image = rng.integers(-1000, 1000, image.shape).astype(np.int16)
    image[:, 4:6, 7:9] = -32768
    image[1, 10, 2] = -32768
    ix, iy = _map_positions(grid, pair.map_to_image)
    invalid = image == -32768
    expected = oracle(image, ix, iy, method, invalid=invalid, nodata=-32768.0)
    result = zor_math.rectify(image, pair, grid, resampling=method, nodata=-32768)
    assert_same_bits(result, expected)
    # The same as a mask, and as a masked array (which comes back masked).
    assert_same_bits(
        zor_math.rectify(image, pair, grid, resampling=method, mask=invalid, dst_nodata=-32768),
        expected,
    )
    masked = zor_math.rectify(
        np.ma.masked_equal(image, -32768), pair, grid, resampling=method, dst_nodata=-32768
    )
    assert isinstance(masked, np.ma.MaskedArray)
    assert_same_bits(masked.data, expected)
    assert np.array_equal(masked.mask, expected == -32768)
    # No valid value lands on nodata, and nodata never shifts into a value.
    assert not np.any((expected > -32768) & (expected < -32000))


def test_identity_keeps_pixels_and_nodata(rng):
    image = rng.integers(1, 256, (3, 20, 30), dtype=np.uint8)
    image[:, 5, 5] = 0
    gt = (1000.0, 2.0, 0.0, 5000.0, 0.0, -2.0)
    # Map to image: column = (X - 1000) / 2, row = (5000 - Y) / 2.
    transform = zor_math.Transform("affine", [0.5, 0.0, -500.0], [0.0, -0.5, 2500.0])
    for method in ("nearest", "bilinear", "cubic"):
        result = zor_math.rectify(image, transform, (gt, (20, 30)), resampling=method, nodata=0)
        assert_same_bits(result, image)


def test_covering_grid_and_direction(rng):
    image, pair, grid = _small_case(rng, np.uint8)
    cover = zor_math.covering_grid(pair, image.shape, 5.0)
    left, bottom, right, top = cover.bounds
    outline = pair.image_to_map.apply([[0, 0], [17, 0], [0, 13], [17, 13]])
    assert left <= outline[:, 0].min() and right >= outline[:, 0].max()
    assert bottom <= outline[:, 1].min() and top >= outline[:, 1].max()
    assert left % 5 == 0 and top % 5 == 0 and cover.geotransform[5] == -5.0
    result = zor_math.rectify(image, pair, cover)
    assert result.shape == (2,) + cover.shape
    assert zor_math.Grid.from_bounds(cover.bounds, 5.0) == cover
    assert zor_math.Grid.from_bounds((0, 0, 10, 4), (2.5, 2)) == ((0, 2.5, 0, 4, 0, -2), (2, 4))
    with pytest.raises(ValueError, match="right > left"):
        zor_math.Grid.from_bounds((10, 0, 0, 4), 1)
    with pytest.raises(ValueError, match="map-to-image"):
        zor_math.rectify(image, pair.image_to_map, cover)
    with pytest.raises(ValueError, match="image-to-map"):
        zor_math.covering_grid(pair.map_to_image, image.shape, 5.0)


def _scene():
    gdal = pytest.importorskip("osgeo.gdal")
    dataset = gdal.Open(str(DATA / "L7_ETMs.tif"))
    return dataset.ReadAsArray(), dataset.GetGeoTransform()


def _demo_raw_image(scene):
    """The demonstration's distorted copy of the scene, by its formula and
    its sampler (rectify's cubic sampler at the raw-to-scene positions)."""
    bands, height, width = scene.shape
    turn = 3.0 * 3.14159265358979323846 / 180.0
    cos, sin = math.cos(turn), math.sin(turn)
    c = np.arange(width) + 0.5
    r = (np.arange(height) + 0.5)[:, None]
    u, v = c - width / 2.0, r - height / 2.0
    x = width / 2.0 + cos * u - sin * v + 2.0e-4 * u * u + 1.5e-4 * u * v
    y = height / 2.0 + sin * u + cos * v + 1.5e-4 * v * v - 1.0e-4 * u * v
    # The demonstration's sampler is rectify's cubic one (0 for no data,
    # valid values 1 to 255); the positions are no polynomial of the
    # library's, so the per-pixel reference samples them.
    return oracle(scene, x, y, "cubic")


def _demo_inverse_fit(points, kind):
    """The demonstration's map-to-raw fit: on map coordinates relative to
    the control points' centre, summed point by point."""
    used = points.use
    ce = cn = 0.0
    for e, n in points.map[used]:
        ce += e / used.sum()
        cn += n / used.sum()
    fit = zor_math.fit_transform(points.map - (ce, cn), points.image, kind, use=used, centred=False)
    return zor_math.Transform(
        kind, fit.coef_x, fit.coef_y, src_offset=(ce, cn), scale=1.0, dst_offset=(0.0, 0.0)
    )


@pytest.fixture(scope="module")
def demo_case():
    scene, gt = _scene()
    raw = _demo_raw_image(scene)
    points = zor_math.read_gcps(DATA / "gcps.csv")
    # The demonstration's choice for these points: second order.
    return scene, gt, raw, _demo_inverse_fit(points, "quadratic")


def test_demo_rectification(demo_case):
    gdal = pytest.importorskip("osgeo.gdal")
    scene, gt, raw, inverse = demo_case
    # The bundled copy of the raw image is the demonstration's.
    bundled = gdal.Open(str(DATA / "raw.tif"))
    assert_same_bits(bundled.ReadAsArray(), raw)
    assert len(bundled.GetGCPs()) == 20
    grid = zor_math.Grid(gt, scene.shape[1:])
    result = zor_math.rectify(raw, inverse, grid, resampling="cubic", dst_nodata=0)
    ix, iy = _map_positions(grid, inverse)
    rows = slice(0, None, 37)  # a sample of rows through the reference
    assert_same_bits(result[:, rows], oracle(raw, ix[rows], iy[rows], "cubic"))
    # Close to the scene it was distorted from.
    valid = result[3] != 0
    assert valid.mean() > 0.9
    assert np.abs(result[3][valid].astype(int) - scene[3][valid]).mean() < 6


def _demo_binary():
    for build in ("build", "build-demo"):
        path = ROOT / build / "examples" / "zor_math_demo"
        if path.exists():
            return path
    return None


@pytest.mark.skipif(_demo_binary() is None, reason="the demonstration host is not built")
def test_demo_output_is_rectify(demo_case, tmp_path):
    gdal = pytest.importorskip("osgeo.gdal")
    scene, gt, raw, inverse = demo_case
    subprocess.run(
        [str(_demo_binary()), "--data", str(DATA), str(tmp_path)],
        check=True,
        stdout=subprocess.DEVNULL,
        timeout=600,
    )
    demo = gdal.Open(str(tmp_path / "rectified.tif"))
    assert demo.GetGeoTransform() == gt
    result = zor_math.rectify(raw, inverse, zor_math.Grid(gt, scene.shape[1:]), dst_nodata=0)
    assert_same_bits(result, demo.ReadAsArray())


def _with(transform, **attributes):
    for name, value in attributes.items():
        setattr(transform, name, value)
    return transform


RECTIFY_ERRORS = [
    (dict(image=np.zeros((2, 3, 4), dtype=np.int64)), TypeError, "image must have dtype"),
    (dict(image=np.zeros((1, 1, 2, 3), dtype=np.uint8)), ValueError, "2- or 3-dimensional"),
    (dict(image=np.zeros((2, 0, 4), dtype=np.uint8)), ValueError, "at least one row"),
    (dict(transform="affine"), TypeError, "transform must be a Transform"),
    (
        dict(transform=_with(zor_math.Transform("affine", [1, 0, 0], [0, 1, 0]), kind=9)),
        ValueError,
        "kind must be",
    ),
    (dict(grid=((0, 1, 0, 0, 0, -1), (0, 5))), ValueError, "grid.shape must be at least"),
    (dict(grid=((0, 1, 0, 0, 0, 0), (4, 5))), ValueError, "degenerate"),
    (dict(grid=((0, 1, 0, 0, math.nan, -1), (4, 5))), ValueError, "finite"),
    (dict(grid=5), TypeError, "grid must be a Grid"),
    (dict(grid=(0, 1)), TypeError, "grid.geotransform must be 6"),
    (dict(resampling="lanczos"), ValueError, "resampling must be one of"),
    (dict(resampling=2), ValueError, "resampling must be one of"),
    (dict(nodata=0.5), ValueError, "nodata must be a whole number"),
    (dict(nodata=300), ValueError, "nodata must be a whole number"),
    (dict(nodata=math.nan), ValueError, "NaN"),
    (dict(nodata="0"), TypeError, "nodata must be a real number"),
    (dict(dst_nodata=-1), ValueError, "dst_nodata"),
    (dict(dtype=np.int16), ValueError, "dtype must be the image's"),
    (dict(mask=np.zeros((3, 4), dtype=int)), TypeError, "mask must be boolean"),
    (dict(mask=np.zeros((5, 4), dtype=bool)), ValueError, "does not match"),
    (dict(threads=0), ValueError, "threads"),
    (dict(window=np.s_[0:3]), TypeError, "window must be a pair"),
    (dict(window=np.s_[2:2, 0:4]), ValueError, "window rows must be a non-empty slice"),
    (dict(window=np.s_[0:3, ::2]), ValueError, "step 1"),
    (dict(source_offset=(0, 0)), ValueError, "go together"),
    (dict(source_offset=(1, 0), source_shape=(3, 4)), ValueError, "must lie inside"),
]


@pytest.mark.parametrize("change,exception,text", RECTIFY_ERRORS)
def test_rectify_errors_write_nothing(change, exception, text):
    transform = zor_math.Transform("affine", [1.0, 0.0, 0.0], [0.0, -1.0, 0.0])
    arguments = dict(
        image=np.ones((2, 3, 4), dtype=np.uint8),
        transform=transform,
        grid=((0.0, 1.0, 0.0, 0.0, 0.0, -1.0), (3, 4)),
    )
    arguments.update(change)
    image, transform, grid = (
        arguments.pop("image"),
        arguments.pop("transform"),
        arguments.pop("grid"),
    )
    out = np.full((2, 3, 4), 7, dtype=np.uint8)
    if image.ndim == 3 and image.dtype == np.uint8 and image.shape[1]:
        arguments["out"] = out
    with pytest.raises(exception, match=text):
        zor_math.rectify(image, transform, grid, **arguments)
    assert np.all(out == 7)


def test_rectify_out(rng):
    image, pair, grid = _small_case(rng, np.uint8)
    expected = zor_math.rectify(image, pair, grid)
    out = np.empty((2,) + grid.shape, dtype=np.uint8)
    assert zor_math.rectify(image, pair, grid, out=out) is out
    assert_same_bits(out, expected)
    with pytest.raises(ValueError, match="out must have shape"):
        zor_math.rectify(image, pair, grid, out=out[:1])
    with pytest.raises(ValueError, match="overlap"):
        zor_math.rectify(image, pair, zor_math.Grid(grid.geotransform, image.shape[1:]), out=image)
    two_d = zor_math.rectify(image[0], pair, grid)
    assert_same_bits(two_d, expected[0])


@pytest.mark.parametrize("method", ["nearest", "bilinear", "cubic"])
def test_windows_give_the_whole_call(rng, method):
    image, pair, grid = _small_case(rng, np.float32)
    image[1, 3, 4] = np.nan
    whole = zor_math.rectify(image, pair, grid, resampling=method)
    for window in (np.s_[0:5, 3:21], np.s_[7:16, 0:9], np.s_[4:5, 10:11]):
        assert_same_bits(
            zor_math.rectify(image, pair, grid, resampling=method, window=window),
            whole[(slice(None),) + window],
        )
        rows, columns = zor_math.source_window(
            pair, grid, image.shape, window=window, resampling=method
        )
        part = image[:, rows, columns]
        assert part.size < image.size
        result = zor_math.rectify(
            part,
            pair,
            grid,
            resampling=method,
            window=window,
            source_offset=(rows.start, columns.start),
            source_shape=image.shape[1:],
        )
        assert_same_bits(result, whole[(slice(None),) + window])
        # The window is tight: a part one row or column smaller misses a tap.
        for trim in ((1, 0, 0, 0), (0, 1, 0, 0), (0, 0, 1, 0), (0, 0, 0, 1)):
            r0, r1 = rows.start + trim[0], rows.stop - trim[1]
            c0, c1 = columns.start + trim[2], columns.stop - trim[3]
            if r1 <= r0 or c1 <= c0:
                continue
            with pytest.raises(ValueError, match="does not hold every pixel"):
                zor_math.rectify(
                    image[:, r0:r1, c0:c1],
                    pair,
                    grid,
                    resampling=method,
                    window=window,
                    source_offset=(r0, c0),
                    source_shape=image.shape[1:],
                )
    # A part that misses a tap is refused before anything is written.
    out = np.full((2, 5, 18), 7, dtype=np.float32)
    with pytest.raises(ValueError, match="does not hold every pixel"):
        zor_math.rectify(
            image[:, 1:, 1:],
            pair,
            grid,
            resampling=method,
            window=np.s_[0:5, 3:21],
            source_offset=(1, 1),
            source_shape=image.shape[1:],
            out=out,
        )
    assert np.all(out == 7)
    # A window wholly outside the image reads nothing.
    assert zor_math.source_window(pair, grid, (3, 3), window=np.s_[15:16, 20:21]) is None


@pytest.fixture
def rectify_paths():
    """The cubic convolution paths this processor runs ("plain" is the
    reference), restoring the automatic choice afterwards."""
    previous = zor_math._core._rectify_path("automatic")
    yield zor_math._core._rectify_paths()
    zor_math._core._rectify_path(previous)


def _vector_case(rng, bands, aligned):
    """A uint8 image with its extremes and a grid reaching past it, through
    a turned and bent second-order transform or along the image's axes
    (where positions repeat along grid rows and columns)."""
    image = rng.integers(0, 256, (bands, 47, 71), dtype=np.uint8)
    image[:, ::7, ::5] = 255
    image[:, 3::11, :] = 0
    col, row = np.meshgrid(np.linspace(-3, 74, 7), np.linspace(-3, 50, 6))
    image_points = np.stack([col.ravel(), row.ravel()], axis=1)
    u, v = image_points[:, 0] - 35, image_points[:, 1] - 23
    if aligned:
        X, Y = 500_003.0 + 8.0 * u, 3_999_996.0 - 8.0 * v
    else:
        X = 500_100 + 9.3 * u - 1.1 * v + 0.01 * u * u
        Y = 3_999_930 - 1.2 * u - 9.1 * v + 0.008 * u * v
    pair = zor_math.fit_transforms(image_points, np.stack([X, Y], axis=1), "quadratic")
    return image, pair, zor_math.Grid((499_700.0, 10.0, 0.0, 4_000_200.0, 0.0, -10.0), (43, 77))


@pytest.mark.parametrize("aligned", [False, True])
@pytest.mark.parametrize("bands", [1, 6, 9])
def test_cubic_paths_are_the_plain_loop(rng, rectify_paths, bands, aligned):
    image, pair, grid = _vector_case(rng, bands, aligned)
    zor_math._core._rectify_path("plain")
    # Results that land on dst_nodata move off it, up from 0 and down from 255.
    options = [{}, {"dst_nodata": 255}, {"dtype": np.float32}, {"dtype": np.float64}]
    plain = [zor_math.rectify(image, pair, grid, threads=1, **o) for o in options]
    part_window = np.s_[5:30, 9:60]
    rows, columns = zor_math.source_window(pair, grid, image.shape, window=part_window)
    if bands == 6 and not aligned:
        ix, iy = _map_positions(grid, pair.map_to_image)
        assert_same_bits(
            plain[3], oracle(image, ix, iy, "cubic", dtype=np.float64, nodata=math.nan)
        )
    for path in rectify_paths:
        zor_math._core._rectify_path(path)
        for o, expected in zip(options, plain):
            for threads in THREADS:
                assert_same_bits(
                    zor_math.rectify(image, pair, grid, threads=threads, **o), expected
                )
        # A part of the source: the taps are judged inside the part.
        result = zor_math.rectify(
            image[:, rows, columns],
            pair,
            grid,
            window=part_window,
            source_offset=(rows.start, columns.start),
            source_shape=image.shape[1:],
        )
        assert_same_bits(result, plain[0][(slice(None),) + part_window])
