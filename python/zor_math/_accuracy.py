"""Accuracy of a class map against reference labels: the confusion matrix,
overall accuracy, kappa, producer's and user's accuracy."""

from __future__ import annotations

from typing import NamedTuple

import numpy as np

from ._common import int_arg, real_array


class AccuracyReport(NamedTuple):
    """Result of ``accuracy_report``.

    The figures are those of scikit-learn's metrics on the same pixels:
    ``overall`` is ``accuracy_score``, ``kappa`` ``cohen_kappa_score``,
    ``producers`` ``recall_score(average=None)`` and ``users``
    ``precision_score(average=None)`` over ``classes``, with unclassified
    pixels as predictions of a class of their own. A figure whose divisor
    is 0 (a class absent from the reference, or never predicted) is NaN.
    """

    classes: np.ndarray
    """The class codes, ascending: the rows of ``confusion``."""
    confusion: np.ndarray
    """(classes, classes + 1) pixel counts: row = reference class, column =
    predicted class, the last column the reference pixels left
    unclassified."""
    overall: float
    """Correctly classified share of the reference pixels."""
    kappa: float
    """Cohen's kappa."""
    producers: np.ndarray
    """Per class: correct / reference pixels of the class (1 - omission)."""
    users: np.ndarray
    """Per class: correct / pixels predicted as the class (1 - commission)."""
    unclassified: float
    """Share of the reference pixels left unclassified."""
    count: int
    """Reference pixels compared."""

    def as_dict(self, names=None) -> dict:
        """The report as plain Python values (for JSON); names: a class name
        per code, optional."""
        names = [str(c) for c in self.classes] if names is None else [str(n) for n in names]
        return {
            "classes": names,
            "codes": self.classes.tolist(),
            "confusion": self.confusion.tolist(),
            "overall": self.overall,
            "kappa": self.kappa,
            "producers": self.producers.tolist(),
            "users": self.users.tolist(),
            "unclassified": self.unclassified,
            "count": self.count,
        }

    def table(self, names=None) -> str:
        """The confusion matrix and the figures as a text table."""
        names = [str(c) for c in self.classes] if names is None else [str(n) for n in names]
        width = max([len(n) for n in names] + [len("unclassified")]) + 1
        head = " " * width + "".join(f"{n:>{width}}" for n in names + ["unclassified"])
        lines = ["reference \\ predicted", head]
        for name, row in zip(names, self.confusion):
            lines.append(f"{name:<{width}}" + "".join(f"{v:>{width}d}" for v in row))
        lines.append("")
        lines.append(f"{'class':<{width}}{'producer':>{width}}{'user':>{width}}")
        for name, p, u in zip(names, self.producers, self.users):
            lines.append(f"{name:<{width}}{p:>{width}.4f}{u:>{width}.4f}")
        lines.append("")
        lines.append(
            f"overall accuracy {self.overall:.4f}, kappa {self.kappa:.4f}, "
            f"unclassified {self.unclassified:.4f}, {self.count} pixels"
        )
        return "\n".join(lines)

    def html(
        self,
        names=None,
        *,
        title: str = "Accuracy report",
        description: str = "",
        colours=None,
        image: str = "",
    ) -> str:
        """The report as an HTML page: the figures, the confusion matrix
        (rows the reference, columns the prediction) and the per-class
        accuracies. description: a paragraph of HTML under the title;
        colours: an (r, g, b) per class for legend swatches, optional;
        image: the URL of a picture of the class map (a data URL, say), or
        empty for none."""
        import html

        e = html.escape
        names = [str(c) for c in self.classes] if names is None else [str(n) for n in names]

        def figure(value) -> str:
            return "&ndash;" if not np.isfinite(value) else f"{value:.4f}"

        head = "".join(f"<th>{e(n)}</th>" for n in names)
        rows = "".join(
            f"<tr><th>{e(n)}</th>{''.join(f'<td>{int(v)}</td>' for v in row)}"
            f"<td>{int(row.sum())}</td></tr>"
            for n, row in zip(names, self.confusion)
        )
        totals = "".join(f"<td>{int(v)}</td>" for v in self.confusion.sum(axis=0))
        swatches = (
            [
                f'<span style="display:inline-block;width:1em;height:1em;'
                f'background:#{r:02x}{g:02x}{b:02x}"></span> '
                for r, g, b in colours
            ]
            if colours is not None
            else [""] * len(names)
        )
        per_class = "".join(
            f"<tr><th>{swatch}{e(n)}</th><td>{figure(p)}</td><td>{figure(u)}</td></tr>"
            for n, swatch, p, u in zip(names, swatches, self.producers, self.users)
        )
        picture = f'<p><img alt="class map" src="{e(image)}"></p>\n' if image else ""
        intro = f"<p>{description}</p>\n" if description else ""
        return f"""<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>{e(title)}</title>
<style>body{{font-family:sans-serif}} table{{border-collapse:collapse;margin:1em 0}}
td,th{{border:1px solid #999;padding:.2em .6em;text-align:right}}
img{{image-rendering:pixelated;max-width:100%}}</style></head><body>
<h1>Accuracy report</h1>
{intro}<table><tr><th>Overall accuracy</th><td>{figure(self.overall)}</td></tr>
<tr><th>Kappa</th><td>{figure(self.kappa)}</td></tr>
<tr><th>Unclassified</th><td>{figure(self.unclassified)}</td></tr></table>
<h2>Confusion matrix</h2>
<p>Rows: reference class; columns: predicted class (pixels).</p>
<table><tr><th>reference \\ predicted</th>{head}<th>unclassified</th><th>total</th></tr>
{rows}
<tr><th>total</th>{totals}<td>{self.count}</td></tr></table>
<h2>Per class</h2>
<table><tr><th>class</th><th>producer's accuracy</th><th>user's accuracy</th></tr>
{per_class}</table>
{picture}</body></html>
"""

    __str__ = table


def _labels(value, name: str) -> np.ndarray:
    array = real_array(value, name)
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(f"{name}: give nodata codes rather than a masked array")
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integer class codes, not dtype {array.dtype}")
    return array.astype(np.int64).ravel()


def accuracy_report(
    predicted, reference, *, classes=None, nodata=-1, unclassified=-1
) -> AccuracyReport:
    """Compare a class map with reference labels.

    Parameters
    ----------
    predicted : array_like of int
        The class map (any shape), with ``unclassified`` where no class was
        given.
    reference : array_like of int, the same shape
        The reference class of each pixel, ``nodata`` where there is none
        (those pixels are left out).
    classes : array_like of int, optional
        The class codes to report, in that order's ascending sort (default:
        every code of the compared reference and predicted pixels).
    nodata : int, optional
        The reference's code for pixels without a reference (default -1).
    unclassified : int, optional
        The class map's code for unclassified pixels (default -1, as
        ``classify`` and ``Classifier.predict`` give).

    Returns
    -------
    AccuracyReport
    """
    predicted = _labels(predicted, "predicted")
    reference = _labels(reference, "reference")
    if predicted.shape != reference.shape:
        raise ValueError(
            f"predicted and reference must have the same number of pixels, not "
            f"{predicted.size} and {reference.size}"
        )
    nodata = int_arg(nodata, "nodata")
    unclassified = int_arg(unclassified, "unclassified")
    keep = reference != nodata
    predicted, reference = predicted[keep], reference[keep]
    if reference.size == 0:
        raise ValueError("reference has no pixels other than nodata")
    if np.any(reference == unclassified):
        raise ValueError(f"reference holds the unclassified code {unclassified}")
    if classes is None:
        codes = np.unique(np.concatenate([reference, predicted[predicted != unclassified]]))
    else:
        codes = np.unique(_labels(classes, "classes"))
        if unclassified in codes:
            raise ValueError(f"classes must not hold the unclassified code {unclassified}")
        stray = np.setdiff1d(
            np.concatenate([reference, predicted[predicted != unclassified]]), codes
        )
        if stray.size:
            raise ValueError(f"codes {stray[:5].tolist()} are not in classes")
    k = codes.size
    # Column k: unclassified.
    column = np.where(predicted == unclassified, k, np.searchsorted(codes, predicted))
    row = np.searchsorted(codes, reference)
    confusion = np.bincount(row * (k + 1) + column, minlength=k * (k + 1)).reshape(k, k + 1)
    n = reference.size
    correct = np.trace(confusion[:, :k])
    with np.errstate(divide="ignore", invalid="ignore"):
        producers = np.diag(confusion[:, :k]) / confusion.sum(axis=1)
        users = np.diag(confusion[:, :k]) / confusion[:, :k].sum(axis=0)
    return AccuracyReport(
        codes,
        confusion,
        correct / n,
        _kappa(confusion, codes, unclassified),
        producers,
        users,
        int(confusion[:, k].sum()) / n,
        n,
    )


def _kappa(confusion: np.ndarray, codes: np.ndarray, unclassified: int) -> float:
    """Cohen's kappa as scikit-learn forms it: 1 - (observed disagreement /
    expected disagreement) over the square matrix of the codes that occur
    (unclassified among them, in ascending order, when any pixel is)."""
    k = codes.size
    square = np.zeros((k + 1, k + 1), dtype=np.int64)
    square[:k, :] = confusion
    labels = np.append(codes, unclassified)
    present = np.ones(k + 1, dtype=bool)
    present[k] = confusion[:, k].sum() > 0
    order = np.argsort(labels[present], kind="stable")
    matrix = square[present][:, present][order][:, order]
    sum0 = np.sum(matrix, axis=0)
    sum1 = np.sum(matrix, axis=1)
    expected = np.outer(sum0, sum1) / np.sum(sum0)
    weights = np.ones([matrix.shape[0], matrix.shape[0]], dtype=int)
    weights.flat[:: matrix.shape[0] + 1] = 0
    with np.errstate(divide="ignore", invalid="ignore"):
        return float(1 - np.sum(weights * matrix) / np.sum(weights * expected))
