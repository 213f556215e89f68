"""The Dask example on a small scene: two worker processes give exactly the
single-process result."""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

import zor_math

pytest.importorskip("dask.array")
distributed = pytest.importorskip("dask.distributed")

# The example scripts are installed with the package.
EXAMPLES = Path(zor_math.__file__).resolve().parent / "examples"
sys.path.insert(0, str(EXAMPLES))
import dask_classify  # noqa: E402


@pytest.fixture(scope="module")
def client():
    # The worker processes import the example module by name.
    path = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(EXAMPLES), path]))
    try:
        # Port 0: the scheduler's HTTP server, which dashboard_address=None
        # does not turn off, takes a free port instead of a fixed 8787.
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=":0") as cluster:
            with distributed.Client(cluster) as client:
                yield client
    finally:
        if path is None:
            del os.environ["PYTHONPATH"]
        else:
            os.environ["PYTHONPATH"] = path


def test_blocks_on_a_cluster_equal_the_whole_scene(client, tmp_path):
    statistics = dask_classify.training_statistics(window=300)
    scene = dask_classify.synthetic_scene(700, 256)
    assert scene.numblocks == (1, 3, 3)
    whole = scene.compute(scheduler="sync")
    # Chunking does not change the scene.
    assert np.array_equal(dask_classify.synthetic_scene(700, 300).compute(scheduler="sync"),
                          whole)
    expected = zor_math.classify(zor_math.convolve(whole, dask_classify.KERNEL), statistics,
                                 "maximum_likelihood")[0]
    classes = dask_classify.classify_scene(scene, statistics)
    assert np.array_equal(classes.compute(), expected)
    path = str(tmp_path / "classes.npy")
    dask_classify.store_npy(classes, path)
    assert np.array_equal(np.load(path), expected)
    counts = dask_classify.class_counts(classes).compute()
    assert np.array_equal(counts, np.bincount(expected.ravel() + 1,
                                              minlength=dask_classify.CLASSES + 1))
    # The synthetic classes are well separated: nearly all are recovered.
    rows, columns = np.indices(expected.shape)
    assert (expected == dask_classify.true_classes(rows, columns)).mean() > 0.95
