"""Typical calls of zor_math, for mypy --strict against the package's stubs:
each result must have the type stated (typing.assert_type). It also runs:

    mypy --strict python/typecheck/usage.py     # with the package importable
    PYTHONPATH=build/python /usr/bin/python3 python/typecheck/usage.py
"""

from typing import Tuple, Union

import numpy as np
from numpy.typing import NDArray
from typing_extensions import assert_type

import zor_math

rng = np.random.default_rng(1)
image: NDArray[np.uint8] = rng.integers(0, 256, (3, 40, 50), dtype=np.uint8)

smooth = zor_math.convolve(image, np.full((3, 3), 1 / 9))
assert_type(smooth, NDArray[np.uint8])

labels = np.full(image.shape[1:], -1)
labels[:20, :25], labels[20:, 25:] = 0, 1
statistics = zor_math.ClassStatistics.from_image(smooth, labels)
assert_type(statistics.class_count, int)
classes, scores = zor_math.classify(smooth, statistics, "maximum_likelihood")
assert_type(classes, NDArray[np.int32])
assert_type(scores, NDArray[np.float64])

src = rng.uniform(0, 100, (10, 2))
transform = zor_math.fit_transform(src, src * 2 + 1, "affine")
assert_type(transform, zor_math.Transform)
assert_type(transform(src), NDArray[np.float64])
assert_type(transform.rms_total, float)

spline = zor_math.CubicSpline([0.0, 1.0, 2.0, 3.0], [0.0, 1.0, 0.0, 1.0])
assert_type(spline(1.5), float)
points: NDArray[np.float64] = np.linspace(0, 3, 7)
assert_type(spline(points), NDArray[np.float64])

assert_type(zor_math.normal_cdf(0.5), float)
assert_type(zor_math.normal_cdf([0.5, 1.0]), NDArray[np.float64])
assert_type(zor_math.polygon_mask([[1, 1], [8, 1], [4, 9]], (10, 10)), NDArray[np.bool_])

inverse: Tuple[NDArray[np.float64], Union[float, NDArray[np.float64]]] = zor_math.inv(np.eye(3) * 2)
hsi = zor_math.rgb_to_hsi(image)
network = zor_math.NeuralNetwork(3, 4, 2, seed=1)
history = network.train(
    smooth.reshape(3, -1).T[:100], (labels.ravel()[:100] > 0).astype(int), epochs=2
)
assert_type(history.accuracy, NDArray[np.float64])

try:
    zor_math.inv(np.zeros((2, 2)))
except zor_math.SingularMatrixError as error:
    assert_type(error.status, int)
print("typed usage ran:", zor_math.__version__, inverse[1], hsi.dtype)
