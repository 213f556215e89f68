"""Polygon masks by spans against the per-pixel test, and the
map-coordinate rasteriser against rasterio."""

import json

import numpy as np
import pytest

import zor_math
from conftest import DATA, THREADS, assert_same_bits
from zor_math import _core

REACH = 2**23


def _mask(vertices, shape, origin, threads, spans):
    vertices = np.asarray(vertices, dtype=np.int64).reshape(-1, 2)
    xs = np.ascontiguousarray(vertices[:, 0], dtype=np.int32)
    ys = np.ascontiguousarray(vertices[:, 1], dtype=np.int32)
    out = np.empty(shape, dtype=bool)
    _core.polygon_mask(xs, ys, origin[0], origin[1], out, threads, spans)
    return out


def _assert_spans_are_pixels(vertices, shape=(40, 40), origin=(0, 0)):
    expected = _mask(vertices, shape, origin, 4, False)
    for threads in (1, 3):
        assert_same_bits(_mask(vertices, shape, origin, threads, True), expected)
    return expected


def _on_edge(vertices, t, k):
    """An integer point near t of the way along edge k (from vertex k - 1)."""
    a, b = np.asarray(vertices[k - 1], float), np.asarray(vertices[k], float)
    return tuple(int(v) for v in np.floor(a + t * (b - a)))


@pytest.mark.parametrize("n, radius", [(1000, 30), (3000, 2**22), (9000, 2000), (12000, 2**22)])
def test_spans_are_pixels_many_vertices(rng, n, radius):
    # A star of many vertices, looked at where its edges crowd (near the
    # centre) and, for the large ones, along its outline. Beyond 8192
    # vertices the test settles no point by its exact shortcut: each goes
    # by the angle sum.
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radii = rng.uniform(0.2, 1, n) * radius
    vertices = np.stack([radii * np.cos(angles), radii * np.sin(angles)], 1).round()
    vertices = vertices.astype(np.int64)
    _assert_spans_are_pixels(vertices, (48, 56), (-20, -20))
    x, y = _on_edge(vertices, 0.5, 7)
    mask = _assert_spans_are_pixels(vertices, (48, 56), (x - 28, y - 24))
    assert mask.any() and not mask.all()


def test_spans_are_pixels_holes_and_windings():
    outer = [(0, 0), (40, 0), (40, 36), (0, 36)]
    hole = [(10, 8), (10, 28), (30, 28), (30, 8)]
    # A hole traced the other way through a bridge is outside; traced the
    # same way, it is wound twice and inside.
    holed = outer + [(0, 0), (10, 8)] + hole + [(10, 8)]
    mask = _assert_spans_are_pixels(holed, (40, 44), (-2, -2))
    assert not mask[20, 20] and mask[5, 5]
    twice = outer + [(0, 0), (10, 8)] + hole[::-1] + [(10, 8)]
    assert _assert_spans_are_pixels(twice, (40, 44), (-2, -2))[20, 20]
    star = [(0, 100), (-59, -81), (95, 31), (-95, 31), (59, -81)]
    mask = _assert_spans_are_pixels(star, (220, 220), (-110, -110))
    assert mask[110, 110] and mask[180, 110] and not mask[0, 0]
    # An L shape: points on the line of an edge beyond its end.
    ell = [(0, 0), (10, 0), (10, 5), (5, 5), (5, 10), (0, 10)]
    assert _assert_spans_are_pixels(ell, (14, 14), (-2, -2))[7, 5]


def test_spans_on_a_large_raster(rng):
    angles = np.sort(rng.uniform(0, 2 * np.pi, 64))
    radii = rng.uniform(200, 500, 64)
    vertices = np.stack([512 + radii * np.cos(angles), 512 + radii * np.sin(angles)], 1)
    vertices = vertices.round().astype(np.int64)
    expected = _assert_spans_are_pixels(vertices, (1024, 1024))
    for threads in THREADS:
        assert_same_bits(zor_math.polygon_mask(vertices, (1024, 1024), threads=threads), expected)


# --- rasterize --------------------------------------------------------------


def _ring(points):
    points = [list(map(float, p)) for p in points]
    return points + [points[0]]


def _pixel_ring(rng, n, centre, radius):
    angles = np.sort(rng.uniform(0, 2 * np.pi, n))
    radii = rng.uniform(0.3, 1, n) * radius
    return np.stack([centre[0] + radii * np.cos(angles), centre[1] + radii * np.sin(angles)], 1)


def _to_map(gt, points):
    points = np.asarray(points, dtype=float)
    return np.stack(
        [
            gt[0] + points[:, 0] * gt[1] + points[:, 1] * gt[2],
            gt[3] + points[:, 0] * gt[4] + points[:, 1] * gt[5],
        ],
        1,
    )


def _centre_distances(gt, rings, pixels):
    """Distance in pixels from the centres of `pixels` (row, column) to the
    nearest edge of the map rings."""
    inverse = np.linalg.inv(np.array([[gt[1], gt[2]], [gt[4], gt[5]]]))
    centres = pixels[:, ::-1] + 0.5
    best = np.full(len(pixels), np.inf)
    for ring in rings:
        ring = (np.asarray(ring)[:, :2] - (gt[0], gt[3])) @ inverse.T
        a, b = ring, np.roll(ring, -1, axis=0)
        for p, q in zip(a, b):
            d = q - p
            t = np.clip(((centres - p) @ d) / max(d @ d, 1e-300), 0, 1)
            best = np.minimum(best, np.hypot(*(centres - p - t[:, None] * d).T))
    return best


def _assert_like_rasterio(shapes, out_shape, gt, rings, **options):
    features = pytest.importorskip("rasterio.features")
    from affine import Affine

    ours = zor_math.rasterize(shapes, out_shape, gt, **options)
    theirs = features.rasterize(
        shapes, out_shape=out_shape, transform=Affine.from_gdal(*gt), **options
    )
    assert ours.dtype == theirs.dtype
    differ = np.argwhere(ours != theirs)
    assert (_centre_distances(gt, rings, differ) < 1e-6).all()
    return ours


@pytest.mark.parametrize(
    "gt",
    [
        (0.0, 1.0, 0.0, 0.0, 0.0, 1.0),
        (288776.25, 28.5, 0.0, 9120760.75, 0.0, -28.5),
        (1000.0, 2.0, 0.7, 5000.0, -0.4, -3.0),
    ],
    ids=["pixels", "north-up", "rotated"],
)
def test_rasterize_agrees_with_rasterio(rng, gt):
    for n in (3, 5, 12, 40):
        # Self-intersecting, by the even-odd rule on both sides.
        ring = _to_map(gt, _pixel_ring(rng, n, (30, 25), 24) + rng.uniform(-3, 3, (n, 2)))
        _assert_like_rasterio(
            [{"type": "Polygon", "coordinates": [_ring(ring)]}], (50, 60), gt, [ring]
        )
    # Vertices on pixel corners and centres, where edges pass through centres.
    ring = _to_map(gt, rng.integers(0, 40, (9, 2)) / 2)
    _assert_like_rasterio([{"type": "Polygon", "coordinates": [_ring(ring)]}], (25, 25), gt, [ring])
    # A polygon with a hole (either orientation), and a MultiPolygon.
    outer = _to_map(gt, [(2, 3), (50, 2.5), (48, 40), (3, 44)])
    hole = _to_map(gt, [(10.2, 10.7), (30.1, 12.3), (25.6, 30.9)])
    shapes = [
        ({"type": "Polygon", "coordinates": [_ring(outer), _ring(hole)]}, 3),
        (
            {
                "type": "MultiPolygon",
                "coordinates": [[_ring(hole[::-1])], [_ring(outer[:3] + 0.3)]],
            },
            7,
        ),
    ]
    mask = _assert_like_rasterio(shapes, (50, 60), gt, [outer, hole, outer[:3] + 0.3])
    assert set(np.unique(mask)) == {0, 3, 7}


def test_rasterize_the_bundled_regions():
    rasterio = pytest.importorskip("rasterio")
    with rasterio.open(DATA / "L7_ETMs.tif") as scene:
        gt, out_shape = scene.transform.to_gdal(), scene.shape
    regions = json.load(open(DATA / "regions.geojson"))["features"]
    shapes = [(r["geometry"], i + 1) for i, r in enumerate(regions)]
    rings = [ring for r in regions for ring in r["geometry"]["coordinates"]]
    labels = _assert_like_rasterio(shapes, out_shape, gt, rings, dtype=np.int16)
    counts = np.bincount(labels.ravel(), minlength=len(regions) + 1)[1:]
    assert (counts > 0).all()
    for threads in THREADS:
        assert_same_bits(
            zor_math.rasterize(shapes, out_shape, gt, dtype=np.int16, threads=threads), labels
        )


class _Shape:
    def __init__(self, geometry):
        self.__geo_interface__ = geometry


def test_rasterize_values_order_and_types():
    gt = (0.0, 1.0, 0.0, 10.0, 0.0, -1.0)  # north-up: y falls with the row
    square = {"type": "Polygon", "coordinates": [_ring([(1, 9), (6, 9), (6, 4), (1, 4)])]}
    inner = {"type": "Polygon", "coordinates": [_ring([(2, 8), (4, 8), (4, 6), (2, 6)])]}
    feature = {"type": "Feature", "properties": {}, "geometry": inner}
    out = zor_math.rasterize([square, (_Shape(feature), 5)], (10, 8), gt, fill=9, default_value=2)
    expected = np.full((10, 8), 9, np.uint8)
    expected[1:6, 1:6] = 2
    expected[2:4, 2:4] = 5
    assert_same_bits(out, expected)
    # Later shapes over earlier ones.
    assert (zor_math.rasterize([(inner, 5), square], (10, 8), gt)[2:4, 2:4] == 1).all()
    for dtype, value in [
        (np.float32, 0.25),
        (np.int8, -7),
        (np.uint32, 2**32 - 1),
        (np.float64, np.nan),
    ]:
        out = zor_math.rasterize([(square, value)], (10, 8), gt, dtype=dtype)
        assert out.dtype == dtype
        assert_same_bits(out[1:6, 1:6], np.full((5, 5), value, dtype))
    assert not zor_math.rasterize([], (3, 4), gt).any()


NAN_RING = [(0, 0), (5, 0), (float("nan"), 5)]
ERRORS = [
    (dict(shapes=[{"type": "Polygon", "coordinates": [NAN_RING]}]), ValueError, "not finite"),
    (
        dict(shapes=[{"type": "Polygon", "coordinates": [[(0, 0), (5, 0), (0, 0), (5, 0)]]}]),
        ValueError,
        "fewer than 3 distinct",
    ),
    (
        dict(shapes=[{"type": "LineString", "coordinates": [(0, 0), (5, 0)]}]),
        ValueError,
        "only Polygon",
    ),
    (dict(shapes=[{"type": "Polygon", "coordinates": []}]), ValueError, "shapes\\[0\\]"),
    (
        dict(shapes=[{"type": "Polygon", "coordinates": [[(0, 0), (5, 0), (0, 5)]]}, 3]),
        TypeError,
        "shapes\\[1\\]",
    ),
    (
        dict(shapes={"type": "Polygon", "coordinates": [[(0, 0), (5, 0), (0, 5)]]}),
        TypeError,
        "single geometry",
    ),
    (dict(out_shape=(0, 4)), ValueError, "out_shape"),
    (dict(out_shape=(4,)), TypeError, "out_shape"),
    (dict(geotransform=(0, 1, 0, 0, 1)), ValueError, "geotransform"),
    (dict(geotransform=(0, 1, 0, 0, 0, float("nan"))), ValueError, "geotransform"),
    (dict(geotransform=(0, 1, 2, 0, 1, 2)), ValueError, "not invertible"),
    (dict(geotransform="abcdef"), TypeError, "geotransform"),
    (dict(geotransform=(0, 1e-300, 0, 0, 0, 1)), ValueError, "too far"),
    (dict(dtype=np.int64), TypeError, "dtype"),
    (dict(default_value=256), ValueError, "default_value"),
    (dict(fill=0.5), ValueError, "fill"),
    (
        dict(shapes=[({"type": "Polygon", "coordinates": [[(0, 0), (5, 0), (0, 5)]]}, -1)]),
        ValueError,
        "value",
    ),
    (dict(threads=0), ValueError, "threads"),
]


@pytest.mark.parametrize("arguments, error, match", ERRORS)
def test_rasterize_errors(arguments, error, match):
    call = dict(
        shapes=[{"type": "Polygon", "coordinates": [[(0, 0), (5e300, 0), (0, 5)]]}],
        out_shape=(4, 4),
        geotransform=(0, 1, 0, 0, 0, 1),
    )
    call.update(arguments)
    with pytest.raises(error, match=match):
        zor_math.rasterize(
            call.pop("shapes"), call.pop("out_shape"), call.pop("geotransform"), **call
        )
