"""Supervised classification: class statistics, the five decision rules and
the neural network."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from . import _core
from ._common import (
    SingularMatrixError,
    bool_arg,
    checked_attributes,
    dtype_name,
    float64_array,
    float_arg,
    int_arg,
    raster_array,
    real_array,
    threads_arg,
)
from ._linalg import inv
from ._rank import check_covariance

RULES = (
    "minimum_distance",
    "parallelepiped",
    "mahalanobis",
    "maximum_likelihood",
    "spectral_angle",
)
# The rules that take an optional rejection threshold.
_THRESHOLD_RULES = ("minimum_distance", "mahalanobis", "spectral_angle")
# The largest count the compiled loops take as an int.
_MAX_INT = (1 << 31) - 1


def _image(image, bands: int, owner: str, name: str = "image"):
    """image as (bands, pixels) for the compiled loops, and its pixel shape;
    its shape is checked (against the `bands` that `owner` has) before any
    conversion."""
    array = real_array(image, name)
    if array.ndim < 2:
        raise ValueError(
            f"{name} must be (bands, rows, columns) or (bands, pixels), "
            f"not {array.ndim}-dimensional"
        )
    if array.shape[0] == 0:
        raise ValueError(f"{name} must have at least one band")
    if array.shape[0] != bands:
        raise ValueError(f"{name} has {array.shape[0]} bands, {owner} {bands}")
    array = raster_array(array, name)
    return array.reshape(array.shape[0], -1), array.shape[1:]


def _square_sum(vector: np.ndarray) -> float:
    """sum(v_j * v_j) in ascending order of j."""
    total = 0.0
    for value in vector.tolist():
        total = total + value * value
    return total


def _distinct_rows(rows: np.ndarray, enough: int) -> int:
    """The number of distinct rows, or any number at least `enough` once
    that many are found (the first few rows usually suffice)."""
    head = min(rows.shape[0], 4 * enough)
    distinct = np.unique(rows[:head], axis=0).shape[0]
    if distinct >= enough or head == rows.shape[0]:
        return distinct
    return np.unique(rows, axis=0).shape[0]


class ClassStatistics:
    """Per-class statistics that the decision rules classify with.

    Usually made from training samples with ``from_samples`` or
    ``from_image``; the constructor takes means and covariances directly.

    Parameters
    ----------
    means : array_like, shape (classes, bands)
    covariances : array_like, shape (classes, bands, bands)
    priors : array_like, shape (classes,), optional
        Prior probabilities for maximum likelihood (default equal), finite
        and positive.
    box_sigmas : float, optional
        Half-width of each parallelepiped box in standard deviations
        (default 2).
    counts : array_like, shape (classes,), optional
        Training samples per class, for information.

    Attributes
    ----------
    means, covariances, priors, counts
    inverse_covariances : ndarray, shape (classes, bands, bands)
    determinants : ndarray, shape (classes,)
        Both from the library's inversion (``inv``).
    box_half_widths : ndarray, shape (classes, bands)
        box_sigmas * sqrt of the covariance diagonal.
    square_norms : ndarray, shape (classes,)
        sum of squares of each mean, the spectral angle's class norms.

    Raises
    ------
    SingularMatrixError
        A class's covariance is singular: its numerical rank
        (``numpy.linalg.matrix_rank``: singular values above the largest
        times bands times 2.2e-16) is below the number of bands (a constant
        band, or fewer distinct samples than bands + 1), or the library's
        inversion finds a pivot not above its threshold.
    """

    def __init__(self, means, covariances, *, priors=None, box_sigmas: float = 2.0, counts=None):
        means = float64_array(means, "means", ndim=2)
        classes, bands = means.shape
        if classes == 0 or bands == 0:
            raise ValueError(f"means must have at least one class and one band, not {means.shape}")
        if not np.all(np.isfinite(means)):
            raise ValueError("means must be finite")
        covariances = float64_array(
            covariances, "covariances", shape=(classes, bands, bands), finite=True
        )
        if priors is None:
            priors = np.full(classes, 1.0 / classes)
        else:
            priors = float64_array(priors, "priors", shape=(classes,))
            if not np.all((priors > 0) & (priors < np.inf)):
                raise ValueError("priors must be finite and positive")
        box_sigmas = float_arg(box_sigmas, "box_sigmas", finite=True)
        if box_sigmas < 0:
            raise ValueError(f"box_sigmas must not be negative, not {box_sigmas}")
        inverses = np.empty_like(covariances)
        determinants = np.empty(classes)
        for c in range(classes):
            check_covariance(covariances[c], f"the covariance of class {c}")
            try:
                inverses[c], determinants[c] = inv(covariances[c])
            except SingularMatrixError as error:
                raise SingularMatrixError(
                    f"the covariance of class {c} is singular", error.status
                ) from None
        self.means = means
        self.covariances = covariances
        self.inverse_covariances = inverses
        self.determinants = determinants
        self.priors = priors
        self.box_sigmas = box_sigmas
        self.box_half_widths = box_sigmas * np.sqrt(np.diagonal(covariances, axis1=1, axis2=2))
        self.square_norms = np.array([_square_sum(m) for m in means])
        self.counts = None if counts is None else np.asarray(counts)

    @property
    def class_count(self) -> int:
        return self.means.shape[0]

    @property
    def band_count(self) -> int:
        return self.means.shape[1]

    @classmethod
    def from_samples(
        cls, samples, labels, *, priors="proportional", box_sigmas: float = 2.0
    ) -> "ClassStatistics":
        """Statistics of labelled training samples.

        Parameters
        ----------
        samples : array_like, shape (n, bands)
            One training pixel per row.
        labels : array_like of int, shape (n,)
            Class number of each sample, 0 .. classes - 1; negative labels
            mark samples to ignore. Every class up to the largest label must
            have at least two samples.
        priors : 'proportional', 'equal' or array_like, optional
            Class priors: the classes' shares of the samples (default), equal,
            or given.
        box_sigmas : float, optional
            Parallelepiped half-width in standard deviations.

        Notes
        -----
        Means by numpy.mean, covariances by numpy.cov (divisor n - 1).
        """
        samples = float64_array(samples, "samples", ndim=2)
        labels = real_array(labels, "labels")
        if labels.dtype.kind not in "iu":
            raise TypeError(f"labels must be integers, not dtype {dtype_name(labels.dtype)}")
        if labels.shape != (samples.shape[0],):
            raise ValueError(f"labels must have shape ({samples.shape[0]},), not {labels.shape}")
        if samples.shape[1] == 0:
            raise ValueError("samples must have at least one band")
        keep = labels >= 0
        samples, labels = samples[keep], labels[keep]
        if not np.all(np.isfinite(samples)):
            raise ValueError("samples must be finite where the label is not negative")
        if labels.size == 0:
            raise ValueError("labels must name at least one class")
        classes = int(labels.max()) + 1
        if classes > labels.size // 2:
            # Too few samples for that many classes: name the first class
            # short of two without counting every class up to a label that
            # may be huge.
            present, present_counts = np.unique(labels, return_counts=True)
            missing = np.flatnonzero(present != np.arange(present.size))
            first = int(missing[0]) if missing.size else present.size
            single = present[:first][present_counts[:first] < 2]
            count = 0
            if single.size:
                first, count = int(single[0]), 1
            raise ValueError(
                f"class {first} has {count} samples; every class " "needs at least two"
            )
        labels = labels.astype(np.int64)
        counts = np.bincount(labels, minlength=classes)
        few = np.flatnonzero(counts < 2)
        if few.size:
            raise ValueError(
                f"class {few[0]} has {counts[few[0]]} samples; every class " "needs at least two"
            )
        bands = samples.shape[1]
        for c in range(classes):
            distinct = _distinct_rows(samples[labels == c], bands + 1)
            if distinct <= bands:
                raise SingularMatrixError(
                    f"class {c} has {distinct} distinct samples; the covariance of "
                    f"{bands} bands is singular with fewer than {bands + 1}",
                    1,
                )
        means = np.stack([samples[labels == c].mean(axis=0) for c in range(classes)])
        covariances = np.stack(
            [
                np.cov(samples[labels == c], rowvar=False).reshape(samples.shape[1], -1)
                for c in range(classes)
            ]
        )
        if isinstance(priors, str):
            if priors == "proportional":
                priors = counts / counts.sum()
            elif priors == "equal":
                priors = None
            else:
                raise ValueError(
                    f"priors must be 'proportional', 'equal' or an array, not {priors!r}"
                )
        return cls(means, covariances, priors=priors, box_sigmas=box_sigmas, counts=counts)

    @classmethod
    def from_image(cls, image, labels, **options) -> "ClassStatistics":
        """Statistics of the labelled pixels of an image.

        image is (bands, rows, columns) and labels (rows, columns) holds each
        pixel's class number, negative for pixels that are not training
        samples. Options as ``from_samples``.
        """
        image = real_array(image, "image")
        labels = real_array(labels, "labels")
        if image.ndim < 2 or labels.shape != image.shape[1:]:
            raise ValueError(
                f"labels must have the image's pixel shape {image.shape[1:]}, "
                f"not {labels.shape}"
            )
        flat = labels.reshape(-1)
        chosen = flat >= 0
        samples = image.reshape(image.shape[0], -1)[:, chosen].T
        return cls.from_samples(samples, flat[chosen], **options)


def classify(
    image,
    statistics: ClassStatistics,
    rule: str = "maximum_likelihood",
    *,
    threshold: float | None = None,
    force_assign: bool = False,
    threads=None,
) -> tuple[np.ndarray, np.ndarray]:
    """Classify every pixel of an image by one of the five decision rules.

    Parameters
    ----------
    image : array_like, shape (bands, rows, columns)
        Or any (bands, ...) shape. Band values are read as float64.
    statistics : ClassStatistics
        With one band per image band.
    rule : str, optional
        - 'minimum_distance': the squared Euclidean distance to each class
          mean; the smallest wins.
        - 'parallelepiped': the pixel is accepted when it lies in at least
          one class box (|pixel - mean| <= half width in every band); the
          class with the nearest mean (Euclidean distance) is returned,
          whether or not its own box holds the pixel.
        - 'mahalanobis': v^T C^-1 v with v the pixel minus the mean; the
          smallest wins.
        - 'maximum_likelihood' (default): ln|prior| - 0.5 ln|det C| -
          0.5 v^T C^-1 v; the largest wins.
        - 'spectral_angle': the angle in radians between the pixel and each
          class mean; the smallest wins (a zero-length pixel is never
          classified).
    threshold : float, optional
        For 'minimum_distance', 'mahalanobis' and 'spectral_angle': a winning
        value above it leaves the pixel unclassified (equal is accepted).
        Any number, infinities included; not NaN.
    force_assign : bool, optional
        For 'parallelepiped': classify pixels outside every box as the
        nearest class instead of leaving them unclassified.
    threads : int, optional
        Threads to use; None for one per core.

    Returns
    -------
    classes : ndarray of int32, the image's pixel shape
        Class numbers, -1 for unclassified pixels.
    values : ndarray of float64, the image's pixel shape
        The winning distance, angle or score of each pixel (the rule's start
        value, 1e32 or -1e30, where no class improved on it).

    Notes
    -----
    Among equal values the lowest class number wins; a value that is not a
    number never wins.
    """
    if not isinstance(statistics, ClassStatistics):
        raise TypeError("statistics must be a ClassStatistics, not " f"{type(statistics).__name__}")
    if rule not in RULES:
        raise ValueError(f"rule must be one of {', '.join(RULES)}; not {rule!r}")
    if threshold is not None and rule not in _THRESHOLD_RULES:
        raise ValueError(f"rule {rule!r} takes no threshold")
    force_assign = bool_arg(force_assign, "force_assign")
    if force_assign and rule != "parallelepiped":
        raise ValueError("force_assign applies to the 'parallelepiped' rule only")
    use_threshold = threshold is not None
    threshold = 0.0 if threshold is None else float_arg(threshold, "threshold")
    if threshold != threshold:
        raise ValueError("threshold must be a number or None, not nan")
    threads = threads_arg(threads)
    # The tables as the compiled loops read them (unpickled arrays, as on
    # a Dask worker, may be unaligned).
    s = _Tables.of(statistics)
    pixels, shape = _image(image, s.means.shape[1], "the statistics")
    classes = np.empty(pixels.shape[1], dtype=np.int32)
    values = np.empty(pixels.shape[1])
    if rule == "minimum_distance":
        _core.minimum_distance(pixels, s.means, use_threshold, threshold, classes, values, threads)
    elif rule == "parallelepiped":
        _core.parallelepiped(
            pixels, s.means, s.box_half_widths, force_assign, classes, values, threads
        )
    elif rule == "mahalanobis":
        _core.mahalanobis(
            pixels,
            s.means,
            s.inverse_covariances,
            use_threshold,
            threshold,
            classes,
            values,
            threads,
        )
    elif rule == "maximum_likelihood":
        _core.maximum_likelihood(
            pixels,
            s.means,
            s.inverse_covariances,
            s.priors,
            s.determinants,
            classes,
            values,
            threads,
        )
    else:
        _core.spectral_angle(
            pixels, s.means, s.square_norms, use_threshold, threshold, classes, values, threads
        )
    return classes.reshape(shape), values.reshape(shape)


# The arrays of a ClassStatistics that the compiled loops read.
_TABLES = (
    "means",
    "box_half_widths",
    "inverse_covariances",
    "priors",
    "determinants",
    "square_norms",
)


class _Tables(NamedTuple):
    """A ClassStatistics' arrays in native order, C-contiguous and aligned,
    checked for shapes that agree (a caller may have replaced them)."""

    means: np.ndarray
    box_half_widths: np.ndarray
    inverse_covariances: np.ndarray
    priors: np.ndarray
    determinants: np.ndarray
    square_norms: np.ndarray

    @classmethod
    def of(cls, statistics: ClassStatistics) -> "_Tables":
        return checked_attributes(statistics, _TABLES, cls._checked)

    @classmethod
    def _checked(cls, means, *others) -> "_Tables":
        means = float64_array(means, "statistics.means", ndim=2)
        classes, bands = means.shape
        if classes == 0 or bands == 0:
            raise ValueError(
                "statistics.means must have at least one class and one " f"band, not {means.shape}"
            )
        shapes = [(classes, bands), (classes, bands, bands), (classes,), (classes,), (classes,)]
        return cls(
            means,
            *(
                float64_array(table, "statistics." + name, shape=shape)
                for table, name, shape in zip(others, _TABLES[1:], shapes)
            ),
        )


class TrainingHistory(NamedTuple):
    """Per-epoch record of ``NeuralNetwork.train``."""

    mean_error: np.ndarray
    """Mean over the samples of the mean absolute node error."""
    max_error: np.ndarray
    """Largest absolute node error of the epoch."""
    accuracy: np.ndarray
    """Fraction of samples whose most active node was their class, each
    judged just before its own update."""


class NeuralNetwork:
    """A feed-forward network with one hidden layer, no bias weights and
    logistic activations 1 / (exp(-x) + 1).

    Parameters
    ----------
    inputs, hidden, outputs : int
        Layer sizes: one input per band, one output per class.
    seed : int, optional
        Seed of the weight initialisation; the same seed gives the same
        weights on every machine. None draws one (kept in ``seed``).

    Attributes
    ----------
    input_weights : ndarray of float64, shape (inputs, hidden)
    output_weights : ndarray of float64, shape (hidden, outputs)
        Initialised in [-0.25, 0.25]: one uniform draw per weight, scaled so
        the largest becomes 0.25, as the library initialises.
    seed : int
    """

    def __init__(self, inputs: int, hidden: int, outputs: int, *, seed: int | None = None):
        sizes = [
            int_arg(v, name)
            for v, name in ((inputs, "inputs"), (hidden, "hidden"), (outputs, "outputs"))
        ]
        for value, name in zip(sizes, ("inputs", "hidden", "outputs")):
            if not 1 <= value <= 1 << 20:
                raise ValueError(f"{name} must be 1 to {1 << 20}, not {value}")
        if seed is None:
            seed = int(np.random.SeedSequence().entropy) & ((1 << 64) - 1)
        seed = int_arg(seed, "seed")
        if not 0 <= seed < 1 << 64:
            raise ValueError(f"seed must be 0 to 2**64 - 1, not {seed}")
        self.seed = seed
        self.input_weights = np.empty((sizes[0], sizes[1]))
        self.output_weights = np.empty((sizes[1], sizes[2]))
        _core.network_init(self.input_weights, self.output_weights, seed)

    @property
    def sizes(self) -> tuple[int, int, int]:
        return self.input_weights.shape + self.output_weights.shape[1:]

    def _weights(self):
        self.input_weights = float64_array(self.input_weights, "input_weights", ndim=2)
        self.output_weights = float64_array(
            self.output_weights, "output_weights", shape=(self.input_weights.shape[1], None)
        )
        return self.input_weights, self.output_weights

    def train(
        self, samples, labels, *, epochs: int = 1, learning_rate: float = 0.1
    ) -> TrainingHistory:
        """Train by back-propagation, sample by sample in the given order.

        For each sample: forward pass, error against target activations 0.9
        for its class's node and 0.1 for the others, then one update of both
        weight matrices with the learning rate.

        Parameters
        ----------
        samples : array_like, shape (n, inputs)
        labels : array_like of int, shape (n,)
            Class numbers 0 .. outputs - 1.
        epochs : int, optional
            Passes over the samples.
        learning_rate : float, optional

        Returns
        -------
        TrainingHistory
            mean_error, max_error and accuracy per epoch.
        """
        w_in, w_out = self._weights()
        for name, weights in (("input_weights", w_in), ("output_weights", w_out)):
            if not weights.flags.writeable:
                raise ValueError(f"{name} must be writable: training updates it in place")
        samples = float64_array(samples, "samples", shape=(None, w_in.shape[0]))
        labels = real_array(labels, "labels")
        if labels.dtype.kind not in "iu":
            raise TypeError(f"labels must be integers, not dtype {dtype_name(labels.dtype)}")
        if labels.shape != (samples.shape[0],):
            raise ValueError(f"labels must have shape ({samples.shape[0]},), not {labels.shape}")
        if labels.size and (labels.min() < 0 or labels.max() >= w_out.shape[1]):
            raise ValueError(f"labels must be 0 to {w_out.shape[1] - 1}")
        epochs = int_arg(epochs, "epochs")
        if not 0 <= epochs <= _MAX_INT:
            raise ValueError(f"epochs must be 0 to {_MAX_INT}, not {epochs}")
        learning_rate = float_arg(learning_rate, "learning_rate", finite=True)
        history = np.zeros((epochs, 3))
        _core.network_train(
            w_in, w_out, samples, labels.astype(np.float64), epochs, learning_rate, history
        )
        return TrainingHistory(history[:, 0], history[:, 1], history[:, 2])

    def predict(self, image, *, threads=None) -> tuple[np.ndarray, np.ndarray]:
        """Classify every pixel: the most active output node.

        Parameters
        ----------
        image : array_like, shape (inputs, rows, columns) or (inputs, ...)
        threads : int, optional
            Threads to use; None for one per core.

        Returns
        -------
        classes : ndarray of int32, the image's pixel shape
            The most active node (lowest on ties), -1 when no activation is a
            number.
        activations : ndarray of float64
            That node's activation.
        """
        w_in, w_out = self._weights()
        threads = threads_arg(threads)
        pixels, shape = _image(image, w_in.shape[0], "the network's inputs")
        classes = np.empty(pixels.shape[1], dtype=np.int32)
        values = np.empty(pixels.shape[1])
        _core.network_classify(w_in, w_out, pixels, classes, values, threads)
        return classes.reshape(shape), values.reshape(shape)
