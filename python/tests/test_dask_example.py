"""The GeoTIFF pipeline example on a small mosaic, on a cluster of two
worker processes: exactly the whole-array result, the same bytes for any
chunking and when a worker dies mid-run, and a failing block named."""

import hashlib
import os
import signal
import sys
import time
from pathlib import Path

import numpy as np
import pytest

import zor_math
from conftest import assert_same_bits

pytest.importorskip("dask.array")
pytest.importorskip("rioxarray")
rasterio = pytest.importorskip("rasterio")
distributed = pytest.importorskip("dask.distributed")

# The example scripts are installed with the package.
EXAMPLES = Path(zor_math.__file__).resolve().parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import dask_classify  # noqa: E402

SIZE = 1200
# Seconds a block may take to arrive before a run is failed.
TIMEOUT = 120


@pytest.fixture(scope="module")
def client():
    # The worker processes import the example module by name.
    path = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(EXAMPLES), path]))
    try:
        # Port 0: the scheduler's HTTP server, which dashboard_address=None
        # does not turn off, takes a free port instead of a fixed 8787.
        with distributed.LocalCluster(
            n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0"
        ) as cluster:
            with distributed.Client(cluster) as client:
                yield client
    finally:
        if path is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = path


@pytest.fixture(scope="module")
def mosaic(tmp_path_factory):
    path = tmp_path_factory.mktemp("mosaic") / "mosaic.tif"
    dask_classify.make_mosaic(path, SIZE)
    return path


def digest(path) -> str:
    return hashlib.sha256(Path(path).read_bytes()).hexdigest()


@pytest.fixture(scope="module")
def undisturbed(client, mosaic, tmp_path_factory):
    path = tmp_path_factory.mktemp("classes") / "classes.tif"
    dask_classify.run(mosaic, path, client, chunk=512, timeout=TIMEOUT)
    return path


def test_the_class_map_is_the_whole_array_result(undisturbed, mosaic):
    with rasterio.open(dask_classify.SCENE) as scene:
        first = scene.read()
    with rasterio.open(mosaic) as source:
        image = source.read()
        assert source.crs == scene.crs and source.transform == scene.transform
        assert source.profile["tiled"] and image.shape == (6, SIZE, SIZE)
    # The mosaic repeats the scene from the top-left.
    assert np.array_equal(image[:, :352, :349], first)
    assert np.array_equal(image[:, 352:704, 349:698], first)
    statistics, names, _ = dask_classify.training_statistics()
    classes, _ = zor_math.classify(
        zor_math.convolve(image, dask_classify.KERNEL), statistics, dask_classify.RULE
    )
    with rasterio.open(undisturbed) as written:
        assert written.crs == scene.crs and written.transform == scene.transform
        assert written.nodata == dask_classify.NODATA and written.profile["tiled"]
        assert written.tags(1)["class_names"] == ",".join(names)
        assert len(names) == 4 and written.colormap(1)[names.index("water")] == (32, 96, 208, 255)
        assert_same_bits(written.read(1), np.where(classes >= 0, classes, 255).astype(np.uint8))


def test_another_chunking_writes_the_same_bytes(client, mosaic, undisturbed, tmp_path):
    path = tmp_path / "classes.tif"
    dask_classify.run(mosaic, path, client, chunk=1024, timeout=TIMEOUT)
    assert digest(path) == digest(undisturbed)


def test_a_block_failing_on_a_worker_is_named(client, mosaic, tmp_path):
    # A compressed copy of the mosaic with one tile's stream header overwritten.
    broken = tmp_path / "broken.tif"
    with rasterio.open(mosaic) as source:
        profile = dict(source.profile, compress="deflate")
        with rasterio.open(broken, "w", **profile) as copy:
            copy.write(source.read())
    gdal = pytest.importorskip("osgeo.gdal")

    dataset = gdal.Open(str(broken))
    band = dataset.GetRasterBand(1)
    offset = int(band.GetMetadataItem("BLOCK_OFFSET_2_2", "TIFF"))
    del band, dataset
    with open(broken, "r+b") as file:
        file.seek(offset)
        file.write(b"\xff" * 16)
    output = tmp_path / "classes.tif"
    # The tile lies in input block (2, 2); the first output block to read
    # it (through the overlap) is (1, 1).
    with pytest.raises(
        RuntimeError,
        match=r"block \(1, 1\) of the class map " r"\(rows 512:1024, columns 512:1024\) failed",
    ):
        dask_classify.run(broken, output, client, chunk=512, timeout=TIMEOUT)
    assert not output.exists() and not Path(f"{output}.partial").exists()


def test_a_worker_killed_mid_run_changes_no_byte(client, mosaic, undisturbed, tmp_path):
    before = client.run(os.getpid)
    victim = next(iter(before.values()))
    killed = []

    def kill_once(written, total):
        if not killed:
            os.kill(victim, signal.SIGKILL)
            killed.append(written)

    path = tmp_path / "classes.tif"
    dask_classify.run(mosaic, path, client, chunk=512, on_block=kill_once, timeout=TIMEOUT)
    assert killed and digest(path) == digest(undisturbed)
    # The nanny starts a new worker process in the killed one's place.
    deadline = time.monotonic() + 60
    while True:
        pids = set(client.run(os.getpid, on_error="ignore").values())
        if len(pids) == 2 and victim not in pids:
            break
        assert time.monotonic() < deadline, "the killed worker was not replaced"
        time.sleep(0.2)


def test_lazy_functions_on_the_cluster_keep_the_bits(client):
    import dask.array as da

    image = np.random.default_rng(4).integers(0, 256, (3, 300, 200), dtype=np.uint8)
    lazy = da.from_array(image, chunks=(2, 77, 41))
    kernel = np.arange(20, dtype=np.float64).reshape(4, 5) / 190
    statistics, _, _ = dask_classify.training_statistics()
    smooth = zor_math.convolve(lazy, kernel)
    hsi = zor_math.rgb_to_hsi(smooth)
    classes, values = zor_math.classify(da.concatenate([smooth, hsi.astype(np.uint8)]), statistics)
    got = client.compute([smooth, hsi, classes, values], sync=True)
    expected_smooth = zor_math.convolve(image, kernel)
    expected_hsi = zor_math.rgb_to_hsi(expected_smooth)
    expected = zor_math.classify(
        np.concatenate([expected_smooth, expected_hsi.astype(np.uint8)]), statistics
    )
    for actual, bits in zip(got, (expected_smooth, expected_hsi) + expected):
        assert_same_bits(actual, bits)


def test_a_failing_block_is_named_across_processes(client):
    import dask
    import dask.array as da

    good = da.zeros((2, 10, 10), chunks=(2, 10, 10), dtype=np.uint8)
    # A block that comes with three bands where two were promised.
    bad = da.from_delayed(dask.delayed(np.zeros)((3, 10, 10), np.uint8), (2, 10, 10), np.uint8)
    image = da.block([[good, good], [good, bad]])
    statistics = zor_math.ClassStatistics(np.zeros((1, 2)), np.eye(2)[None])
    classes, _ = zor_math.classify(image, statistics)
    with pytest.raises(ValueError) as raised:
        client.compute(classes, sync=True)
    assert raised.value.__notes__ == [
        "in zor_math.classify, block (0, 1, 1) (rows 10:20, columns 10:20)"
    ]


def test_the_rectified_class_map_is_the_whole_array_result(client, tmp_path):
    pytest.importorskip("osgeo.gdal")
    import dask_rectify

    model, names = dask_rectify.trained_classifier()
    path = tmp_path / "classes.tif"
    pixels = dask_rectify.run(dask_rectify.RAW, path, model, names, chunk=96)
    with rasterio.open(dask_rectify.RAW) as source:
        raw = source.read()
    pair = zor_math.read_raster_gcps(dask_rectify.RAW).fit(order=2)
    grid = zor_math.covering_grid(pair, raw.shape, 28.5)
    image = zor_math.rectify(raw, pair, grid, nodata=0)
    expected = model.predict(image, nodata=0).astype(np.uint8)
    assert pixels == expected.size and (expected == dask_rectify.NODATA).any()
    with rasterio.open(path) as written, rasterio.open(dask_rectify.SCENE) as scene:
        assert written.crs == scene.crs and written.nodata == dask_rectify.NODATA
        assert written.transform == rasterio.Affine.from_gdal(*grid.geotransform)
        assert_same_bits(written.read(1), expected)
