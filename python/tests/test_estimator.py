"""The Classifier object and the accuracy report."""

import pickle

import numpy as np
import pytest

import zor_math
from conftest import assert_same_bits

RULES = [
    "minimum_distance",
    "parallelepiped",
    "mahalanobis",
    "maximum_likelihood",
    "spectral_angle",
]


def _samples(rng, codes=(3, 10, 42), n=60, bands=4):
    centres = rng.uniform(40, 200, (len(codes), bands))
    samples = np.concatenate([rng.normal(c, 8, (n, bands)) for c in centres])
    labels = np.repeat(np.array(codes), n)
    return samples, labels


@pytest.mark.parametrize("rule", RULES)
def test_fit_predict_is_classify_with_the_callers_codes(rng, rule):
    samples, labels = _samples(rng)
    labels[::17] = -1  # left out
    model = zor_math.Classifier(rule).fit(samples, labels)
    assert model.classes_.tolist() == [3, 10, 42]
    keep = labels != -1
    statistics = zor_math.ClassStatistics.from_samples(
        samples[keep], np.searchsorted([3, 10, 42], labels[keep])
    )
    image = rng.uniform(0, 255, (4, 9, 11))
    indices, _ = zor_math.classify(image, statistics, rule)
    expected = np.array([3, 10, 42, -1])[indices]
    assert_same_bits(model.predict(image), expected.astype(model.predict(image).dtype))
    # Samples (n, bands) give the same codes as the image's pixels.
    pixels = image.reshape(4, -1).T
    assert np.array_equal(model.predict(pixels), expected.ravel())
    image[2, 3, 4] = -5
    result = model.predict(image, nodata=-5)
    assert result[3, 4] == -1
    assert np.array_equal(
        np.delete(result.ravel(), 3 * 11 + 4), np.delete(expected.ravel(), 3 * 11 + 4)
    )


def test_network_and_nodata_label(rng):
    samples, labels = _samples(rng, codes=(0, 2))
    model = zor_math.Classifier("neural_network", epochs=30, seed=4, nodata_label=255)
    model.fit(samples, labels)
    again = zor_math.Classifier("neural_network", epochs=30, seed=4, nodata_label=255)
    again.fit(samples, labels)
    assert_same_bits(model.network_.input_weights, again.network_.input_weights)
    predicted = model.predict(samples)
    assert set(np.unique(predicted)) <= {0, 2, 255}
    assert model.score(samples, labels) > 0.9


def test_params_and_errors(rng):
    model = zor_math.Classifier("mahalanobis", threshold=9.0)
    params = model.get_params()
    assert params["rule"] == "mahalanobis" and params["threshold"] == 9.0
    assert zor_math.Classifier(**params).get_params() == params
    assert model.set_params(rule="minimum_distance") is model and model.rule == "minimum_distance"
    with pytest.raises(ValueError, match="invalid parameter"):
        model.set_params(colour=1)
    with pytest.raises(ValueError, match="not fitted"):
        zor_math.Classifier().predict(np.zeros((2, 4)))
    samples, labels = _samples(rng)
    with pytest.raises(ValueError, match="rule must be one of"):
        zor_math.Classifier("svm").fit(samples, labels)
    labels[labels == 10] = 11
    labels[5] = 7  # one sample of class 7
    with pytest.raises(ValueError, match="class 7 has 1 samples"):
        zor_math.Classifier().fit(samples, labels)
    fitted = zor_math.Classifier().fit(*_samples(rng))
    assert_same_bits(pickle.loads(pickle.dumps(fitted)).predict(samples), fitted.predict(samples))


def test_scikit_learn_drives_it(rng):
    model_selection = pytest.importorskip("sklearn.model_selection")
    base = pytest.importorskip("sklearn.base")
    samples, labels = _samples(rng)
    assert base.is_classifier(zor_math.Classifier())
    clone = base.clone(zor_math.Classifier("parallelepiped", box_sigmas=3.0))
    assert clone.box_sigmas == 3.0
    search = model_selection.GridSearchCV(zor_math.Classifier(), {"rule": RULES}, cv=3).fit(
        samples, labels
    )
    assert search.best_score_ > 0.9
    scores = model_selection.cross_val_score(zor_math.Classifier(), samples, labels, cv=4)
    assert scores.shape == (4,)


def _maps(rng):
    reference = rng.choice([-1, 1, 5, 9], size=(40, 50), p=[0.3, 0.3, 0.2, 0.2])
    predicted = np.where(
        rng.uniform(size=reference.shape) < 0.8,
        reference,
        rng.choice([-1, 1, 5, 9], size=reference.shape),
    )
    predicted[reference == -1] = rng.choice([1, 5], size=int((reference == -1).sum()))
    return predicted, reference


def test_accuracy_report(rng):
    predicted, reference = _maps(rng)
    report = zor_math.accuracy_report(predicted, reference)
    assert report.classes.tolist() == [1, 5, 9]
    keep = reference != -1
    p, r = predicted[keep], reference[keep]
    for i, code in enumerate([1, 5, 9]):
        for j, other in enumerate([1, 5, 9, -1]):
            assert report.confusion[i, j] == np.sum((r == code) & (p == other))
    assert report.count == keep.sum() and report.confusion.sum() == keep.sum()
    assert report.overall == np.mean(p == r)
    assert report.unclassified == np.mean(p == -1)
    text = report.table(["water", "forest", "urban"])
    assert "kappa" in text and "water" in text
    assert report.as_dict()["codes"] == [1, 5, 9]


def test_accuracy_report_is_scikit_learn(rng):
    metrics = pytest.importorskip("sklearn.metrics")
    for case in range(3):
        predicted, reference = _maps(rng)
        if case == 2:
            predicted[predicted == -1] = 5  # nothing unclassified
        keep = reference != -1
        p, r = predicted[keep], reference[keep]
        report = zor_math.accuracy_report(predicted, reference)
        assert report.overall == metrics.accuracy_score(r, p)
        assert report.kappa == metrics.cohen_kappa_score(r, p)
        labels = [1, 5, 9]
        assert_same_bits(report.producers, metrics.recall_score(r, p, labels=labels, average=None))
        assert_same_bits(report.users, metrics.precision_score(r, p, labels=labels, average=None))
        assert_same_bits(report.confusion[:, :3], metrics.confusion_matrix(r, p, labels=labels))


@pytest.mark.parametrize(
    "call,exception,text",
    [
        (lambda: zor_math.accuracy_report([1, 2], [1, 2, 3]), ValueError, "same number"),
        (lambda: zor_math.accuracy_report([1.5], [1]), TypeError, "integer class codes"),
        (lambda: zor_math.accuracy_report([1], [-1]), ValueError, "no pixels"),
        (
            lambda: zor_math.accuracy_report([1, 3], [1, 2], classes=[1, 2]),
            ValueError,
            "not in classes",
        ),
    ],
)
def test_accuracy_errors(call, exception, text):
    with pytest.raises(exception, match=text):
        call()
