"""A classifier object over the five decision rules and the network, with
scikit-learn's estimator interface (without depending on scikit-learn)."""

from __future__ import annotations

import numpy as np

from . import _dask, _xarray
from ._classify import RULES, ClassStatistics, NeuralNetwork
from ._common import float64_array, int_arg, real_array
from ._dispatch import class_attrs, dispatching
from ._nodata import classify as _classify, split
from ._xarray import Labels, Output

NETWORK = "neural_network"

_PARAMETERS = (
    "rule",
    "threshold",
    "force_assign",
    "priors",
    "box_sigmas",
    "hidden",
    "epochs",
    "learning_rate",
    "input_scale",
    "seed",
    "nodata_label",
    "threads",
)


class Classifier:
    """Supervised classifier: ``fit(samples, labels)``, ``predict(samples or
    image)``, with any integer class codes.

    Parameters
    ----------
    rule : str, optional
        One of 'minimum_distance', 'parallelepiped', 'mahalanobis',
        'maximum_likelihood' (default), 'spectral_angle' (see ``classify``),
        or 'neural_network' (``NeuralNetwork``).
    threshold, force_assign :
        As ``classify``, for the rules that take them.
    priors : 'proportional', 'equal' or array_like, optional
        Class priors for maximum likelihood, in the order of ``classes_``.
    box_sigmas : float, optional
        Parallelepiped half-width in standard deviations.
    hidden : int, optional
        The network's hidden nodes (default 10).
    epochs : int, optional
        The network's training passes (default 150), each over the samples
        in a new order drawn from ``seed``.
    learning_rate : float, optional
        The network's learning rate (default 0.1).
    input_scale : float, optional
        The network's inputs are the band values times this (default
        1 / 255, for 8-bit bands).
    seed : int, optional
        Seed of the network's weights and sample order (default 0).
    nodata_label : int, optional
        The label of samples to leave out of the fit, and what ``predict``
        returns for pixels that are unclassified or have no data (default
        -1). It must not be a class code.
    threads : int, optional
        Threads for predict; None for one per core.

    Attributes
    ----------
    classes_ : ndarray
        The class codes seen by ``fit``, ascending.
    statistics_ : ClassStatistics
        The class statistics (the five rules), in the order of ``classes_``.
    network_ : NeuralNetwork
        The trained network ('neural_network'); output node i is ``classes_[i]``.
    n_features_in_ : int

    Notes
    -----
    ``get_params`` and ``set_params`` follow scikit-learn's conventions, so
    ``sklearn.base.clone``, ``GridSearchCV`` and ``cross_val_score`` drive
    this class; ``score`` is the overall accuracy.
    """

    _estimator_type = "classifier"

    def __init__(
        self,
        rule="maximum_likelihood",
        *,
        threshold=None,
        force_assign=False,
        priors="proportional",
        box_sigmas=2.0,
        hidden=10,
        epochs=150,
        learning_rate=0.1,
        input_scale=1 / 255,
        seed=0,
        nodata_label=-1,
        threads=None,
    ):
        self.rule = rule
        self.threshold = threshold
        self.force_assign = force_assign
        self.priors = priors
        self.box_sigmas = box_sigmas
        self.hidden = hidden
        self.epochs = epochs
        self.learning_rate = learning_rate
        self.input_scale = input_scale
        self.seed = seed
        self.nodata_label = nodata_label
        self.threads = threads

    def get_params(self, deep: bool = True) -> dict:
        """The constructor's parameters by name."""
        return {name: getattr(self, name) for name in _PARAMETERS}

    def set_params(self, **params) -> "Classifier":
        """Set constructor parameters by name; returns self."""
        for name, value in params.items():
            if name not in _PARAMETERS:
                raise ValueError(
                    f"invalid parameter {name!r} for Classifier; valid "
                    f"parameters: {', '.join(_PARAMETERS)}"
                )
            setattr(self, name, value)
        return self

    def __repr__(self) -> str:
        defaults = Classifier().get_params()
        changed = [
            f"{k}={v!r}"
            for k, v in self.get_params().items()
            if k == "rule" or not _same(v, defaults[k])
        ]
        return f"Classifier({', '.join(changed)})"

    def _checked_rule(self) -> str:
        if self.rule not in RULES + (NETWORK,):
            raise ValueError(
                f"rule must be one of {', '.join(RULES + (NETWORK,))}; " f"not {self.rule!r}"
            )
        return self.rule

    def fit(self, samples, labels) -> "Classifier":
        """Fit to training samples.

        Parameters
        ----------
        samples : array_like, shape (n, bands)
        labels : array_like of int, shape (n,)
            Any integer codes; samples labelled ``nodata_label`` are left
            out. The rules need at least two samples of each class.

        Returns
        -------
        self
        """
        rule = self._checked_rule()
        nodata_label = int_arg(self.nodata_label, "nodata_label")
        samples = float64_array(samples, "samples", ndim=2)
        labels = real_array(labels, "labels")
        if labels.dtype.kind not in "iu":
            raise TypeError(f"labels must be integer class codes, not dtype {labels.dtype}")
        if labels.shape != (samples.shape[0],):
            raise ValueError(f"labels must have shape ({samples.shape[0]},), not {labels.shape}")
        keep = labels != nodata_label
        samples, labels = samples[keep], labels[keep]
        if labels.size == 0:
            raise ValueError("labels must name at least one class")
        classes, index = np.unique(labels, return_inverse=True)
        self.n_features_in_ = samples.shape[1]
        if rule == NETWORK:
            hidden = int_arg(self.hidden, "hidden")
            epochs = int_arg(self.epochs, "epochs")
            if epochs < 0:
                raise ValueError(f"epochs must not be negative, not {epochs}")
            network = NeuralNetwork(samples.shape[1], hidden, classes.size, seed=self.seed)
            inputs = samples * float(self.input_scale)
            order = np.random.default_rng(self.seed)
            for _ in range(epochs):
                shuffle = order.permutation(labels.size)
                network.train(inputs[shuffle], index[shuffle], learning_rate=self.learning_rate)
            self.network_ = network
            self.statistics_ = None
        else:
            priors = self.priors
            if not isinstance(priors, str) and priors is not None:
                priors = float64_array(priors, "priors", shape=(classes.size,))
            try:
                self.statistics_ = ClassStatistics.from_samples(
                    samples, index, priors=priors, box_sigmas=self.box_sigmas
                )
            except ValueError as error:
                # Name the caller's class code, not its index.
                text = str(error)
                if text.startswith("class "):
                    number = int(text.split()[1])
                    text = f"class {classes[number]!r}" + text[len(f"class {number}") :]
                raise ValueError(text) from None
            self.network_ = None
        self.classes_ = classes
        return self

    def _codes(self, indices: np.ndarray) -> np.ndarray:
        """Class indices (-1: none) as the caller's codes."""
        nodata_label = int_arg(self.nodata_label, "nodata_label")
        dtype = np.result_type(self.classes_.dtype, np.min_scalar_type(nodata_label))
        table = np.append(self.classes_.astype(dtype), np.array(nodata_label, dtype=dtype))
        return table[indices]  # index -1 is the last entry: nodata_label

    def predict(self, samples, *, nodata=None, threads=None) -> np.ndarray:
        """Class codes of samples (n, bands) or of every pixel of an image
        (bands, rows, columns); ``nodata_label`` where a pixel is
        unclassified or has no data (``nodata`` in any band, or masked in a
        numpy.ma image). ``threads``: threads to use (default: the
        constructor's)."""
        if threads is None:
            threads = self.threads
        if not hasattr(self, "classes_"):
            raise ValueError("this Classifier is not fitted yet: call fit first")
        data, invalid, _ = split(samples, nodata, "samples")
        data = real_array(data, "samples")
        if data.ndim == 2:
            image = data.T
            invalid = None if invalid is None else invalid.T
        elif data.ndim == 3:
            image = data
        else:
            raise ValueError(
                f"samples must be (n, bands) or an image (bands, rows, columns), "
                f"not {data.ndim}-dimensional"
            )
        if image.shape[0] != self.n_features_in_:
            raise ValueError(
                f"samples have {image.shape[0]} bands, the classifier " f"{self.n_features_in_}"
            )
        if self.network_ is not None:
            pixels = np.asarray(image, dtype=np.float64) * float(self.input_scale)
            indices, _ = self.network_.predict(pixels, threads=threads)
            if invalid is not None:
                indices[np.any(invalid, axis=0)] = -1
        else:
            rule = self._checked_rule()
            options = {}
            if rule in ("minimum_distance", "mahalanobis", "spectral_angle"):
                options["threshold"] = self.threshold
            if rule == "parallelepiped":
                options["force_assign"] = bool(self.force_assign)
            masked = image if invalid is None else np.ma.MaskedArray(image, invalid)
            indices, _ = _classify(masked, self.statistics_, rule, threads=threads, **options)
        return self._codes(indices)

    predict = dispatching(
        predict,
        raster="samples",
        extra=(("names", None),),
        labels=Labels(
            dims=lambda array, bound: _image_dims(array),
            outputs=(
                Output(
                    dims=lambda dims: dims[1:],
                    nodata=lambda bound, given: bound.arguments["self"].nodata_label,
                    attrs=lambda bound: class_attrs(bound, bound.arguments["self"].classes_),
                ),
            ),
        ),
        lazy=lambda function, self, samples, **kwargs: _lazy_predict(self, samples, **kwargs),
        doc="""
        DataArrays and dask arrays: a DataArray image of dims (band, y, x) in any order gives a
        DataArray of dims (y, x) with the image's coordinates (the CRS among
        them), labelled as ``classify``'s class map: nodata (``_FillValue``)
        ``nodata_label``, the class codes ``classes_`` in ``flag_values`` and,
        when ``names`` (one per class) is given, the names in
        ``flag_meanings`` and ``class_names``. A dask array (an image, or
        samples (n, bands); bare or in the DataArray) gives a lazy result,
        block by block with the bands in one chunk, bit for bit the
        whole-array call's. Blocks run on one thread each unless
        ``threads`` is given here or to the constructor.
        """,
    )

    def score(self, samples, labels) -> float:
        """Overall accuracy of predict(samples) against labels (samples
        labelled nodata_label left out)."""
        labels = np.asarray(labels)
        keep = labels != self.nodata_label
        predicted = self.predict(np.asarray(samples)[keep])
        return float(np.mean(predicted == labels[keep]))


def _image_dims(array) -> tuple:
    if array.ndim != 3:
        raise ValueError(
            f"a DataArray for predict must be an image of dims (band, y, x), "
            f"not dims {array.dims}"
        )
    return _xarray.image_dims(array, None)


def _predict_block(pixels, classifier, transposed, **kwargs):
    return classifier.predict(pixels.T if transposed else pixels, **kwargs)


_predict_block.__name__ = "Classifier.predict"


def _lazy_predict(classifier, samples, *, nodata=None, threads=None):
    """predict on a dask image (bands, ...) or dask samples (n, bands),
    with the bands in one chunk."""
    if threads is None:
        threads = classifier.threads
    transposed = samples.ndim == 2
    return _dask.over_bands(
        _predict_block,
        samples.T if transposed else samples,
        classifier,
        transposed,
        nodata=nodata,
        threads=threads,
    )


def _same(a, b) -> bool:
    try:
        return bool(a == b) if type(a) is type(b) else False
    except (TypeError, ValueError):
        return a is b
