"""Classification over whole images against the exports called per pixel."""

import ctypes

import numpy as np
import pytest

import zor_math
from conftest import THREADS, assert_same_bits, ptr

BANDS, CLASSES = 4, 5


@pytest.fixture
def statistics(rng):
    labels = np.repeat(np.arange(CLASSES), 30)
    samples = CENTRES[labels] + rng.normal(0, 12, (labels.size, BANDS))
    return zor_math.ClassStatistics.from_samples(samples, labels)


CENTRES = np.array(
    [
        [40, 60, 80, 100],
        [200, 180, 60, 40],
        [120, 120, 120, 120],
        [60, 200, 200, 60],
        [90, 30, 160, 220],
    ],
    dtype=float,
)


def _image(rng, dtype, shape=(BANDS, 9, 13)):
    """Pixels around the class centres, some far from every class."""
    nearest = rng.integers(0, CLASSES, shape[1:])
    values = np.moveaxis(CENTRES[nearest], -1, 0) + rng.normal(0, 20, shape)
    values = np.clip(values, 0, 250)
    if np.dtype(dtype).kind == "f":
        image = values.astype(dtype)
        image.flat[7] = 0.0  # a zero-length pixel for the spectral angle
        return image
    return np.round(values).astype(dtype)


def _per_pixel(exports, rule, image, s, threshold, force_assign):
    """The export of `rule` called for each pixel in turn."""
    bands, classes = s.band_count, s.class_count
    pixels = image.reshape(bands, -1).astype(np.float64)
    use, limit = (threshold is not None), (threshold or 0.0)
    out_classes, out_values = [], []
    value = ctypes.c_double()
    work_row, work_scalar = np.zeros(bands), np.zeros(1)
    for p in range(pixels.shape[1]):
        pixel = np.ascontiguousarray(pixels[:, p])
        deviations = np.ascontiguousarray(pixel - s.means)
        if rule == "minimum_distance":
            c = exports.MinDis_Classify(
                bands, classes, ptr(pixel), ptr(s.means), use, limit, ctypes.byref(value)
            )
        elif rule == "parallelepiped":
            c = exports.Parallel_Classify(
                bands,
                classes,
                ptr(pixel),
                ptr(s.means),
                ptr(s.box_half_widths),
                force_assign,
                ctypes.byref(value),
            )
        elif rule == "mahalanobis":
            c = exports.Mahala_Classify(
                bands,
                classes,
                ptr(deviations),
                ptr(s.inverse_covariances),
                use,
                limit,
                ctypes.byref(value),
                ptr(work_row),
                ptr(work_scalar),
            )
        elif rule == "maximum_likelihood":
            c = exports.MaxLike_Classify(
                bands,
                classes,
                ptr(deviations),
                ptr(s.inverse_covariances),
                ptr(s.priors),
                ptr(s.determinants),
                ctypes.byref(value),
                ptr(work_row),
                ptr(work_scalar),
            )
        else:
            c = exports.SpectralAngle_Classify(
                bands,
                classes,
                ptr(pixel),
                ptr(s.means),
                ptr(s.square_norms),
                use,
                limit,
                ctypes.byref(value),
            )
        out_classes.append(c)
        out_values.append(value.value)
    shape = image.shape[1:]
    return (
        np.array(out_classes, dtype=np.int32).reshape(shape),
        np.array(out_values).reshape(shape),
    )


# (rule, threshold, force_assign): each rule, and the rejection options that
# leave some pixels unclassified ("median": the threshold is the median of
# the winning values, so that some pixels pass and some do not).
RULE_CASES = [
    ("minimum_distance", None, False),
    ("minimum_distance", "median", False),
    ("parallelepiped", None, False),
    ("parallelepiped", None, True),
    ("mahalanobis", None, False),
    ("mahalanobis", "median", False),
    ("maximum_likelihood", None, False),
    ("spectral_angle", None, False),
    ("spectral_angle", "median", False),
]


@pytest.mark.parametrize("rule,threshold,force_assign", RULE_CASES)
@pytest.mark.parametrize(
    "dtype", [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.float32, np.float64]
)
def test_rules_match_the_exports_pixel_by_pixel(
    exports, rng, statistics, rule, threshold, force_assign, dtype
):
    image = _image(rng, dtype)
    if threshold == "median":
        threshold = float(np.median(zor_math.classify(image, statistics, rule)[1]))
    expected = _per_pixel(exports, rule, image, statistics, threshold, force_assign)
    for threads in THREADS:
        classes, values = zor_math.classify(
            image, statistics, rule, threshold=threshold, force_assign=force_assign, threads=threads
        )
        assert_same_bits(classes, expected[0])
        assert_same_bits(values, expected[1])
    if threshold is not None or rule == "parallelepiped" and not force_assign:
        assert (expected[0] == -1).any() and (expected[0] >= 0).any()


def test_statistics_from_samples(exports, rng):
    samples = rng.normal(50, 10, (40, 3))
    labels = np.repeat([0, 1], 20)
    labels[:3] = -1  # ignored
    s = zor_math.ClassStatistics.from_samples(samples, labels, box_sigmas=1.5)
    kept = samples[3:], labels[3:]
    for c in range(2):
        members = kept[0][kept[1] == c]
        np.testing.assert_allclose(s.means[c], members.mean(axis=0))
        np.testing.assert_allclose(s.covariances[c], np.cov(members, rowvar=False))
        # Inverse and determinant from the library's minver.
        matrix, det = s.covariances[c].copy(), ctypes.c_double()
        assert exports.minver(ptr(matrix), 3, 3, 1e-300, ctypes.byref(det)) == 0
        assert_same_bits(s.inverse_covariances[c], matrix)
        assert s.determinants[c] == det.value
        np.testing.assert_allclose(s.box_half_widths[c], 1.5 * members.std(axis=0, ddof=1))
        m = s.means[c]
        assert s.square_norms[c] == ((m[0] * m[0] + m[1] * m[1]) + m[2] * m[2])
    np.testing.assert_allclose(s.priors, [17 / 37, 20 / 37])
    assert list(s.counts) == [17, 20]


def test_from_image_takes_the_labelled_pixels(rng):
    image = rng.normal(100, 20, (3, 10, 12))
    labels = np.full((10, 12), -1)
    labels[:5, :6], labels[5:, 6:] = 0, 1
    s = zor_math.ClassStatistics.from_image(image, labels)
    np.testing.assert_allclose(s.means[1], image[:, 5:, 6:].reshape(3, -1).mean(axis=1))


def test_singular_covariance_names_the_class(rng):
    samples = rng.normal(0, 1, (20, 2))
    samples[10:, 1] = 4.0  # class 1 has a constant band
    with pytest.raises(zor_math.SingularMatrixError, match="class 1"):
        zor_math.ClassStatistics.from_samples(samples, np.repeat([0, 1], 10))


@pytest.mark.parametrize("seed", range(10))
def test_rank_deficient_covariances_are_singular(seed):
    rng = np.random.default_rng(seed)
    samples = rng.normal(0, 1, (2, 4))  # two samples in four bands
    with pytest.raises(zor_math.SingularMatrixError, match="class 0 has 2 distinct samples"):
        zor_math.ClassStatistics.from_samples(samples, [0, 0])
    with pytest.raises(zor_math.SingularMatrixError, match="numerical rank 1 of 4"):
        zor_math.ClassStatistics(samples.mean(axis=0)[None], np.cov(samples, rowvar=False)[None])
    # Many samples, but only three distinct ones in four bands.
    repeated = np.repeat(rng.normal(0, 1, (3, 4)), 5, axis=0)
    with pytest.raises(zor_math.SingularMatrixError, match="3 distinct"):
        zor_math.ClassStatistics.from_samples(repeated, np.zeros(15, int))


def test_statistics_refuse_values_that_are_not_finite():
    with pytest.raises(ValueError, match="covariances must be finite"):
        zor_math.ClassStatistics(np.zeros((1, 2)), np.array([[[1.0, np.nan], [np.nan, 1.0]]]))
    with pytest.raises(ValueError, match="means must be finite"):
        zor_math.ClassStatistics(np.full((1, 2), np.inf), np.eye(2)[None])
    samples = np.random.default_rng(0).normal(0, 1, (10, 2))
    samples[0] = np.nan
    with pytest.raises(ValueError, match="samples must be finite"):
        zor_math.ClassStatistics.from_samples(samples, np.zeros(10, int))
    labels = np.zeros(10, int)
    labels[0] = -1  # an ignored sample may be anything
    zor_math.ClassStatistics.from_samples(samples, labels)


def test_network_initialisation_is_seeded():
    a = zor_math.NeuralNetwork(6, 8, 3, seed=7)
    b = zor_math.NeuralNetwork(6, 8, 3, seed=7)
    c = zor_math.NeuralNetwork(6, 8, 3, seed=8)
    assert_same_bits(a.input_weights, b.input_weights)
    assert_same_bits(a.output_weights, b.output_weights)
    assert not np.array_equal(a.input_weights, c.input_weights)
    weights = np.concatenate([a.input_weights.ravel(), a.output_weights.ravel()])
    assert weights.max() == 0.25 and weights.min() >= -0.25
    assert zor_math.NeuralNetwork(2, 2, 2).seed != zor_math.NeuralNetwork(2, 2, 2).seed


def test_network_training_and_prediction_match_the_exports(exports, rng):
    inputs, hidden, outputs, n, epochs, rate = 4, 5, 3, 30, 3, 0.3
    net = zor_math.NeuralNetwork(inputs, hidden, outputs, seed=1)
    w_in, w_out = net.input_weights.copy(), net.output_weights.copy()
    samples = rng.uniform(0, 1, (n, inputs))
    labels = rng.integers(0, outputs, n)
    history = net.train(samples, labels, epochs=epochs, learning_rate=rate)

    float_labels = labels.astype(np.float64)
    hid, out, hid_delta, out_delta = (
        np.zeros(hidden),
        np.zeros(outputs),
        np.zeros(hidden),
        np.zeros(outputs),
    )
    for epoch in range(epochs):
        errors, max_error, correct_count = [], ctypes.c_double(0.0), 0
        for i in range(n):
            x = np.ascontiguousarray(samples[i])
            exports.Forward_Prop(
                inputs, hidden, outputs, ptr(x), ptr(hid), ptr(out), ptr(w_in), ptr(w_out)
            )
            correct = ctypes.c_int()
            errors.append(
                exports.Calculate_Error(
                    i,
                    outputs,
                    ptr(float_labels),
                    ptr(out),
                    ptr(out_delta),
                    ctypes.byref(max_error),
                    ctypes.byref(correct),
                )
            )
            correct_count += correct.value
            exports.Backward_Prop(
                rate,
                inputs,
                hidden,
                outputs,
                ptr(x),
                ptr(hid),
                ptr(out),
                ptr(w_in),
                ptr(w_out),
                ptr(hid_delta),
                ptr(out_delta),
            )
        mean = 0.0
        for e in errors:
            mean += e
        assert history.mean_error[epoch] == mean / n
        assert history.max_error[epoch] == max_error.value
        assert history.accuracy[epoch] == correct_count / n
    assert_same_bits(net.input_weights, w_in)
    assert_same_bits(net.output_weights, w_out)

    image = rng.uniform(0, 1, (inputs, 5, 7))
    expected_classes, expected_values = [], []
    activation = ctypes.c_double()
    for p in range(35):
        x = np.ascontiguousarray(image.reshape(inputs, -1)[:, p])
        expected_classes.append(
            exports.NeuralNet_Classify(
                inputs,
                hidden,
                outputs,
                ptr(w_in),
                ptr(w_out),
                ptr(x),
                ptr(hid),
                ptr(out),
                ctypes.byref(activation),
            )
        )
        expected_values.append(activation.value)
    for threads in THREADS:
        classes, values = net.predict(image, threads=threads)
        assert_same_bits(classes, np.array(expected_classes, dtype=np.int32).reshape(5, 7))
        assert_same_bits(values, np.array(expected_values).reshape(5, 7))


def test_network_learns_separable_classes(rng):
    labels = np.repeat([0, 1], 50)
    samples = np.where(labels[:, None] == 0, 0.2, 0.8) + rng.normal(0, 0.05, (100, 2))
    order = rng.permutation(100)
    net = zor_math.NeuralNetwork(2, 4, 2, seed=3)
    history = net.train(samples[order], labels[order], epochs=200, learning_rate=0.5)
    assert history.mean_error[-1] < history.mean_error[0]
    classes, _ = net.predict(samples.T)
    assert (classes == labels).mean() > 0.95
