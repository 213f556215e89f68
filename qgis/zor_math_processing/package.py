"""Finding the zor_math package.

The plugin zip may carry a copy of the package, compiled for the Python
that QGIS runs, in ``vendor/zor_math``; that copy is tried first, as it is
the one the plugin was built and tested with. Without it (or when it does
not load, say on another Python version), the zor_math that QGIS's Python
can import is used: one installed with pip, or a folder named in
PYTHONPATH before QGIS starts.
"""

import os
import sys

VENDOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vendor")
# What the algorithms call; a package without them is too old.
REQUIRED = (
    "rectify",
    "covering_grid",
    "source_window",
    "read_gcps",
    "control_points",
    "fit_transforms",
    "Classifier",
    "accuracy_report",
    "rasterize",
    "convolve",
    "rgb_to_hsi",
    "hsi_to_rgb",
)

_result = None


def _forget():
    for name in [n for n in sys.modules if n == "zor_math" or n.startswith("zor_math.")]:
        del sys.modules[name]


def _try_import():
    import zor_math  # noqa: PLC0415
    import zor_math._kernels  # noqa: F401, PLC0415 (the named kernels, the kernel text)
    import zor_math._style  # noqa: F401, PLC0415 (the class maps' QGIS styles)

    missing = [name for name in REQUIRED if not hasattr(zor_math, name)]
    if missing:
        raise ImportError(
            f"zor_math {getattr(zor_math, '__version__', '?')} at "
            f"{os.path.dirname(zor_math.__file__)} lacks {', '.join(missing)}"
        )
    return zor_math


def load():
    """(module, None) when zor_math can be imported, else (None, reason)."""
    global _result
    if _result is not None:
        return _result
    reasons = []
    if os.path.isdir(os.path.join(VENDOR, "zor_math")):
        sys.path.insert(0, VENDOR)
        try:
            _result = (_try_import(), None)
            return _result
        except ImportError as error:
            reasons.append(f"the bundled copy: {error}")
            sys.path.remove(VENDOR)
            _forget()
    try:
        _result = (_try_import(), None)
    except ImportError as error:
        _forget()
        reasons.append(f"QGIS's Python: {error}")
        _result = (
            None,
            "zor_math cannot be imported (" + "; ".join(reasons) + "). Install "
            "the package for QGIS's Python (pip install python/ from the source "
            "tree) or use a plugin zip built with the package inside.",
        )
    return _result
