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

import importlib as _importlib

from ._core import __version__  # the C header's version

# Where each public name is defined. The modules are imported on first use
# of one of their names (module __getattr__), so that ``import zor_math``
# and each subcommand of the command line load only what they need. The
# whole-array functions that take nodata= and numpy.ma images (classify,
# convolve, the colour conversions), and with rectify xarray DataArrays and
# dask arrays, come from _dispatch (xarray and dask are not imported until
# one is given).
_HOMES = {
    "_accuracy": ("AccuracyReport", "accuracy_report"),
    "_classify": ("ClassStatistics", "NeuralNetwork", "TrainingHistory"),
    "_common": (
        "RejectedArgumentError",
        "SingularMatrixError",
        "Status",
        "TooFewPointsError",
        "ZorMathError",
    ),
    "_estimator": ("Classifier",),
    "_fit": ("PolyFitResult", "Transform", "fit_transform", "polyfit"),
    "_linalg": ("inv", "matmul", "solve"),
    "_georef": (
        "ControlPoints",
        "TransformPair",
        "control_points",
        "fit_transforms",
        "gcps_from_gdal",
        "gcps_to_gdal",
        "read_gcps",
        "read_raster_gcps",
        "write_gcps",
    ),
    "_polygon": ("rasterize",),
    "_warp": ("Grid", "covering_grid", "source_window"),
    "_raster": ("CubicSpline", "cubic_weight", "deg2rad", "normal_cdf", "round_half_away"),
    "_dispatch": ("classify", "convolve", "hsi_to_rgb", "polygon_mask", "rectify", "rgb_to_hsi"),
}
_HOME = {name: module for module, names in _HOMES.items() for name in names}

__all__ = [
    "fit_transform",
    "Transform",
    "fit_transforms",
    "TransformPair",
    "rectify",
    "Grid",
    "covering_grid",
    "source_window",
    "ControlPoints",
    "control_points",
    "read_gcps",
    "write_gcps",
    "gcps_from_gdal",
    "gcps_to_gdal",
    "read_raster_gcps",
    "ClassStatistics",
    "classify",
    "NeuralNetwork",
    "TrainingHistory",
    "Classifier",
    "accuracy_report",
    "AccuracyReport",
    "convolve",
    "rgb_to_hsi",
    "hsi_to_rgb",
    "CubicSpline",
    "polyfit",
    "PolyFitResult",
    "polygon_mask",
    "rasterize",
    "normal_cdf",
    "round_half_away",
    "deg2rad",
    "cubic_weight",
    "inv",
    "solve",
    "matmul",
    "ZorMathError",
    "SingularMatrixError",
    "TooFewPointsError",
    "RejectedArgumentError",
    "Status",
]


def __getattr__(name: str):
    module = _HOME.get(name)
    if module is None:
        if name.startswith("_") and not name.startswith("__"):
            # The private modules, as attributes once imported.
            try:
                return _importlib.import_module(f"{__name__}.{name}")
            except ModuleNotFoundError as error:
                if error.name != f"{__name__}.{name}":
                    raise
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(_importlib.import_module(f"{__name__}.{module}"), name)
    # help(zor_math) and reprs name the public package, not its modules.
    if getattr(value, "__module__", "").startswith(__name__ + "."):
        value.__module__ = __name__
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
