"""Named convolution kernels and the text form of a kernel, shared by the
command line (``zor-math filter``) and the QGIS plugin."""

from __future__ import annotations

import math
import re

import numpy as np

_BINOMIAL3 = np.array([1, 2, 1], dtype=np.float64)
_BINOMIAL5 = np.array([1, 4, 6, 4, 1], dtype=np.float64)

# Named kernels by short name: the weights as the rows of the kernel, row 0
# on top.
NAMED = {
    "mean3": np.full((3, 3), 1 / 9),
    "mean5": np.full((5, 5), 1 / 25),
    "gauss3": np.outer(_BINOMIAL3, _BINOMIAL3) / 16,
    "gauss5": np.outer(_BINOMIAL5, _BINOMIAL5) / 256,
    "sharpen": np.array([[0, -1, 0], [-1, 5, -1], [0, -1, 0]], dtype=np.float64),
    "laplace": np.array([[0, 1, 0], [1, -4, 1], [0, 1, 0]], dtype=np.float64),
    "laplace8": np.array([[1, 1, 1], [1, -8, 1], [1, 1, 1]], dtype=np.float64),
    "edges": np.array([[-1, -1, -1], [-1, 8, -1], [-1, -1, -1]], dtype=np.float64),
    "sobel_x": np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], dtype=np.float64),
    "sobel_y": np.array([[-1, -2, -1], [0, 0, 0], [1, 2, 1]], dtype=np.float64),
}


def _weight(field: str) -> float:
    """A number, or a fraction such as 1/9; NaN when it is neither."""
    try:
        if "/" in field:
            top, bottom = field.split("/")
            return float(top) / float(bottom)
        return float(field)
    except (ValueError, ZeroDivisionError):
        return math.nan


def parse_kernel(text: str) -> np.ndarray:
    """A kernel from text: one row of weights per line (or rows separated by
    ``;``), weights separated by spaces, tabs or commas, each a number or a
    fraction such as ``1/9``; blank lines and everything after ``#`` are
    ignored. Raises ValueError naming the line (and row) and field of the
    first fault."""
    rows: list[list[float]] = []
    first = None
    for number, line in enumerate(text.split("\n"), 1):
        parts = [p for p in line.split("#", 1)[0].split(";") if p.strip()]
        for part_index, part in enumerate(parts, 1):
            where = f"line {number}" if len(parts) == 1 else f"line {number}, row {part_index}"
            fields = [f for f in re.split(r"[\s,]+", part.strip()) if f]
            row = []
            for index, field in enumerate(fields, 1):
                weight = _weight(field)
                if not math.isfinite(weight):
                    raise ValueError(f"{where}: field {index}: {field!r} is not a finite number")
                row.append(weight)
            if first is None:
                first = (where, len(row))
            elif len(row) != first[1]:
                raise ValueError(
                    f"{where}: {len(row)} weights, but {first[0]} has {first[1]}: "
                    "every row needs as many"
                )
            rows.append(row)
    if not rows:
        raise ValueError("no weights (one row of the kernel per line)")
    return np.array(rows, dtype=np.float64)
