"""zor_math: numerical routines for multi-band raster images, over whole
NumPy arrays.

Each function loops in compiled code over the library's own routines, one
pixel, point or element at a time, so its results are bit for bit those of
the library's C functions called element by element. The loops release the
GIL and split the work across threads (``threads=None``: one per core;
``threads=1``: exactly one).

Conventions
-----------
- Images are (bands, rows, columns), as GDAL and rasterio read them.
- Points and coordinates are (n, 2) arrays of (x, y); for rasters x is the
  column and y the row. Everything is 0-based.
- Wrong dtypes and shapes raise TypeError or ValueError naming the
  argument; failures of a computation raise a ZorMathError subclass.

Contents
--------
Geometric correction
    fit_transform, Transform, fit_transforms, TransformPair, rectify, Grid,
    covering_grid, source_window
Control points
    ControlPoints, control_points, read_gcps, write_gcps, gcps_from_gdal,
    gcps_to_gdal, read_raster_gcps
Classification
    ClassStatistics, classify, NeuralNetwork, Classifier, accuracy_report,
    AccuracyReport
Filtering
    convolve
Colour
    rgb_to_hsi, hsi_to_rgb
Curves and geometry
    CubicSpline, polyfit, polygon_mask, rasterize
Element-wise functions
    normal_cdf, round_half_away, deg2rad, cubic_weight
Matrices
    inv, solve, matmul
Errors
    ZorMathError, SingularMatrixError, TooFewPointsError,
    RejectedArgumentError, Status
"""

from ._accuracy import AccuracyReport, accuracy_report
from ._classify import ClassStatistics, NeuralNetwork, TrainingHistory
from ._common import (RejectedArgumentError, SingularMatrixError, Status,
                      TooFewPointsError, ZorMathError)
from ._estimator import Classifier
from ._fit import PolyFitResult, Transform, fit_transform, polyfit
from ._linalg import inv, matmul, solve
from ._georef import (ControlPoints, TransformPair, control_points, fit_transforms,
                      gcps_from_gdal, gcps_to_gdal, read_gcps, read_raster_gcps, write_gcps)
from ._polygon import rasterize
from ._warp import Grid, covering_grid, source_window
from ._raster import CubicSpline, cubic_weight, deg2rad, normal_cdf, round_half_away
# The whole-array functions that take nodata= and numpy.ma images (classify,
# convolve, the colour conversions), and with rectify xarray DataArrays and
# dask arrays (neither is imported until one is given).
from ._dispatch import classify, convolve, hsi_to_rgb, polygon_mask, rectify, rgb_to_hsi

from ._core import __version__  # the C header's version

__all__ = [
    "fit_transform", "Transform",
    "fit_transforms", "TransformPair", "rectify", "Grid", "covering_grid", "source_window",
    "ControlPoints", "control_points", "read_gcps", "write_gcps", "gcps_from_gdal",
    "gcps_to_gdal", "read_raster_gcps",
    "ClassStatistics", "classify", "NeuralNetwork", "TrainingHistory",
    "Classifier", "accuracy_report", "AccuracyReport",
    "convolve",
    "rgb_to_hsi", "hsi_to_rgb",
    "CubicSpline", "polyfit", "PolyFitResult", "polygon_mask", "rasterize",
    "normal_cdf", "round_half_away", "deg2rad", "cubic_weight",
    "inv", "solve", "matmul",
    "ZorMathError", "SingularMatrixError", "TooFewPointsError",
    "RejectedArgumentError", "Status",
]

for _name in __all__:
    # help(zor_math) and reprs name the public package, not its modules.
    _object = globals()[_name]
    if getattr(_object, "__module__", "").startswith(__name__ + "."):
        _object.__module__ = __name__
del _name, _object
