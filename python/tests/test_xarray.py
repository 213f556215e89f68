"""DataArray in, DataArray out: dims, coordinates, CRS, attributes and
nodata carried over or set; the values are the NumPy call's."""

import subprocess
import sys

import numpy as np
import pytest

import zor_math
from conftest import DATA, assert_same_bits

xr = pytest.importorskip("xarray")
rioxarray = pytest.importorskip("rioxarray")
import zor_math.xarray  # noqa: E402,F401  (the zor accessor)

SCENE = DATA / "L7_ETMs.tif"
KERNEL = np.outer([1, 2, 1], [1, 2, 1]) / 16


@pytest.fixture(params=["numpy", "dask"])
def scene(request):
    if request.param == "dask":
        pytest.importorskip("dask.array")
        array = rioxarray.open_rasterio(SCENE, chunks=(6, 100, 128))
    else:
        array = rioxarray.open_rasterio(SCENE)
    # 0 does not occur in the scene: a function that honours the nodata it
    # is given keeps the plain call's bits.
    array.attrs["_FillValue"] = 0
    return array


@pytest.fixture(scope="module")
def statistics():
    image = rioxarray.open_rasterio(SCENE).values
    labels = (np.arange(image.shape[1])[:, None] // 60 + np.arange(image.shape[2]) // 70) % 4
    return zor_math.ClassStatistics.from_image(image, labels)


def assert_same_grid(result, source):
    assert result.rio.crs == source.rio.crs
    assert result.rio.transform() == source.rio.transform()
    for dim in ("x", "y"):
        assert np.array_equal(result[dim], source[dim])


def test_convolve_keeps_everything_but_the_values(scene):
    smooth = zor_math.convolve(scene, KERNEL)
    assert isinstance(smooth, xr.DataArray)
    assert smooth.dims == scene.dims and smooth.attrs == scene.attrs
    assert smooth.encoding == scene.encoding and smooth.rio.nodata == 0
    assert_same_grid(smooth, scene)
    assert np.array_equal(smooth.band, scene.band)
    assert_same_bits(smooth.values, zor_math.convolve(scene.values, KERNEL))
    # The accessor is the same call; dims in another order stay in it.
    assert smooth.identical(scene.zor.convolve(KERNEL))
    turned = zor_math.convolve(scene.transpose("y", "x", "band"), KERNEL)
    assert turned.dims == ("y", "x", "band")
    assert_same_bits(turned.transpose("band", "y", "x").values, smooth.values)


def test_classify_sets_nodata_and_class_names(scene, statistics, tmp_path):
    names = ["water", "bare soil", "forest", "urban"]
    classes, values = zor_math.classify(scene, statistics, "mahalanobis", names=names)
    expected = zor_math.classify(scene.values, statistics, "mahalanobis")
    for result, bits in zip((classes, values), expected):
        assert result.dims == ("y", "x") and "band" not in result.coords
        assert_same_grid(result, scene)
        assert_same_bits(result.values, bits)
    assert classes.rio.nodata == -1 and values.rio.nodata is None
    assert classes.attrs["flag_values"] == [0, 1, 2, 3]
    assert classes.attrs["flag_meanings"] == "water bare_soil forest urban"
    assert "scale_factor" not in classes.attrs and "rasterio_dtype" not in classes.encoding
    assert values.attrs["long_name"] == "mahalanobis value"
    # Written and read back: int32, its nodata and the grid.
    path = tmp_path / "classes.tif"
    classes.rio.to_raster(path)
    back = rioxarray.open_rasterio(path)
    assert back.dtype == np.int32 and back.rio.nodata == -1
    assert back.rio.crs == scene.rio.crs
    # (rioxarray's own round trip keeps the geotransform to about 1e-12.)
    assert back.rio.transform().almost_equals(scene.rio.transform())
    assert_same_bits(back.values[0], expected[0])
    with pytest.raises(ValueError, match="names must name the 4 classes"):
        zor_math.classify(scene, statistics, names=names[:3])


def test_colour_keeps_nodata_and_drops_the_value_attributes(scene):
    rgb = scene.isel(band=[2, 1, 0])
    hsi = zor_math.rgb_to_hsi(rgb)
    assert hsi.dims == rgb.dims and hsi.dtype == np.uint16
    assert hsi.rio.nodata == 0 and "scale_factor" not in hsi.attrs
    assert np.array_equal(hsi.band, [3, 2, 1])
    assert_same_grid(hsi, scene)
    # The scene's nodata (0) is passed on: a pixel with a 0 channel is 0 in all three.
    assert_same_bits(hsi.values, zor_math.rgb_to_hsi(rgb.values, nodata=0))
    back = zor_math.hsi_to_rgb(hsi.astype(np.uint8))
    assert_same_bits(back.values, zor_math.hsi_to_rgb(hsi.values.astype(np.uint8), nodata=0))
    with pytest.raises(ValueError, match="axis is not used"):
        zor_math.rgb_to_hsi(rgb, axis=-1)


def test_polygon_mask_on_a_grid(scene):
    vertices = [[10, 12], [300, 40], [150, 330]]
    mask = scene.zor.polygon_mask(vertices)
    assert mask.dims == ("y", "x") and mask.dtype == bool and mask.rio.nodata is None
    assert_same_grid(mask, scene)
    assert (mask.chunks is None) == (scene.chunks is None)
    assert_same_bits(mask.values, zor_math.polygon_mask(vertices, scene.shape[1:]))


def test_plain_xarray_without_rioxarray_names():
    # Dims by position and nodata from the attribute alone.
    image = np.random.default_rng(2).integers(0, 255, (2, 9, 11), dtype=np.uint8)
    array = xr.DataArray(
        image,
        dims=("b", "row", "col"),
        coords={"row": np.arange(9) * 2.0},
        attrs={"_FillValue": 255, "units": "DN"},
    )
    smooth = zor_math.convolve(array, np.ones((3, 3)) / 9)
    assert smooth.dims == array.dims and smooth.attrs == array.attrs
    assert np.array_equal(smooth.row, array.row)
    with pytest.raises(TypeError, match="out= is for NumPy arrays"):
        zor_math.convolve(array, np.ones((3, 3)), out=np.empty_like(image))
    with pytest.raises(ValueError, match="one band dim"):
        zor_math.convolve(array.expand_dims("t"), np.ones((3, 3)))


def test_the_package_imports_without_xarray_or_dask():
    code = (
        "import sys\n"
        "for name in ('xarray', 'rioxarray', 'dask', 'dask.array'):\n"
        "    sys.modules[name] = None\n"
        "import numpy, zor_math\n"
        "print(zor_math.convolve(numpy.ones((4, 4)), numpy.ones((1, 1)))[0, 0])\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True, env=None, check=False
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "1.0"


def _halve(image):
    return image[..., ::2, ::2]


def test_an_output_on_a_new_grid(scene):
    # The labels a resampler gives its output: the new grid's coordinates,
    # CRS and geotransform in place of the input's.
    from zor_math._dispatch import dispatching
    from zor_math._xarray import Labels, Output

    x0, dx, _, y0, _, dy = scene.rio.transform().to_gdal()
    grid = (x0, 2 * dx, 0.0, y0, 0.0, 2 * dy)
    halve = dispatching(
        _halve,
        labels=Labels(
            outputs=(Output(same_quantity=True, grid=lambda bound: (grid, "EPSG:32725")),)
        ),
    )
    half = halve(scene)
    assert half.shape == (6, 176, 175) and half.rio.crs == "EPSG:32725"
    assert half.rio.transform().almost_equals(type(scene.rio.transform()).from_gdal(*grid))
    assert np.array_equal(half.x, x0 + (np.arange(175) + 0.5) * 2 * dx)
    assert np.array_equal(half.band, scene.band) and half.rio.nodata == 0
    assert_same_bits(half.values, scene.values[:, ::2, ::2])


def _resampling_of(scene):
    """A map-to-image transform of the scene's own geotransform, shifted by
    a fraction of a pixel, and a coarser grid reaching past the scene."""
    x0, dx, _, y0, _, dy = scene.rio.transform().to_gdal()
    transform = zor_math.Transform(
        "affine", [1 / dx, 0, -x0 / dx + 0.3], [0, 1 / dy, -y0 / dy - 0.7]
    )
    grid = zor_math.Grid((x0 - 400, 40.0, 0.0, y0 + 200, 0.0, -40.0), (260, 240))
    return transform, grid


def test_rectify_puts_the_image_on_the_grid(scene, tmp_path):
    transform, grid = _resampling_of(scene)
    done = zor_math.rectify(scene, transform, grid, resampling="bilinear")
    x0, dx, _, y0, _, dy = grid.geotransform
    assert done.dims == scene.dims and done.shape == (6,) + grid.shape
    assert (done.chunks is None) == (scene.chunks is None)
    assert np.array_equal(done.band, scene.band) and done.attrs["scale_factor"] == 1.0
    assert np.array_equal(done.x, x0 + (np.arange(240) + 0.5) * dx)
    assert np.array_equal(done.y, y0 + (np.arange(260) + 0.5) * dy)
    assert done.rio.crs == scene.rio.crs
    assert done.rio.transform() == type(scene.rio.transform()).from_gdal(*grid.geotransform)
    # The scene's nodata (0) is passed on and marks the pixels without data.
    whole = zor_math.rectify(scene.values, transform, grid, resampling="bilinear", nodata=0)
    assert_same_bits(done.values, whole)
    assert done.rio.nodata == 0 and (whole == 0).any()
    # A window is that part of the whole, coordinates included; the CRS as given.
    part = zor_math.rectify(
        scene,
        transform,
        grid,
        resampling="bilinear",
        crs="EPSG:4326",
        window=np.s_[100:180, 30:200],
    )
    assert part.rio.crs == "EPSG:4326"
    assert part.identical(
        done.isel(y=slice(100, 180), x=slice(30, 200)).assign_coords(spatial_ref=part.spatial_ref)
    )
    assert part.rio.transform() == done.rio.transform() * type(done.rio.transform()).translation(
        30, 100
    )
    # Float output, its nodata NaN, written as float32 and read back.
    floating = zor_math.rectify(
        scene.zor.convolve(KERNEL), transform, grid, dtype=np.float32, dst_nodata=np.nan
    )
    assert floating.dtype == np.float32 and np.isnan(floating.rio.nodata)
    path = tmp_path / "rectified.tif"
    floating.rio.to_raster(path)
    back = rioxarray.open_rasterio(path)
    assert back.dtype == np.float32 and np.isnan(back.rio.nodata)
    assert back.rio.crs == scene.rio.crs and back.shape == floating.shape
    assert_same_bits(back.values, floating.values)


def test_rectify_takes_a_mask_on_the_grid_by_dim_name(scene):
    transform, grid = _resampling_of(scene)
    cloud = scene.isel(band=3) > 120
    done = scene.transpose("y", "x", "band").zor.rectify(
        transform, grid, mask=cloud.T, dst_nodata=255
    )
    assert done.dims == ("y", "x", "band") and done.rio.nodata == 255
    expected = zor_math.rectify(
        scene.values, transform, grid, nodata=0, mask=cloud.values, dst_nodata=255
    )
    assert_same_bits(done.transpose("band", "y", "x").values, expected)


def test_predict_labels_the_class_map(scene):
    image = scene.values
    labels = (np.arange(image.shape[1])[:, None] // 60 + np.arange(image.shape[2]) // 70) % 4
    model = zor_math.Classifier("mahalanobis", threshold=3.0, nodata_label=99).fit(
        image.reshape(6, -1).T, labels.ravel() * 10 + 10
    )
    names = ["water", "bare soil", "forest", "urban"]
    classes = model.predict(scene, names=names)
    assert classes.dims == ("y", "x") and "band" not in classes.coords
    assert (classes.chunks is None) == (scene.chunks is None)
    assert_same_grid(classes, scene)
    expected = model.predict(image, nodata=0)
    assert_same_bits(classes.values, expected)
    assert classes.rio.nodata == 99 and (expected == 99).any()
    assert classes.attrs["flag_values"] == [10, 20, 30, 40]
    assert classes.attrs["flag_meanings"] == "water bare_soil forest urban"
    assert "scale_factor" not in classes.attrs
    with pytest.raises(ValueError, match="must be an image"):
        model.predict(scene.isel(band=0))
