"""The library's C functions as compiled into zor_math._core, callable one
element at a time through ctypes: the reference every whole-array function
is checked against."""

import ctypes
from pathlib import Path

import numpy as np
import pytest

import zor_math
from zor_math import _core

# The bundled scene, its control points and regions, as the package installs
# them (the tests run against an installed package, outside the source tree).
DATA = Path(zor_math.__file__).resolve().parent / "data"

_ADDRESSES = _core._export_addresses()

c_double, c_float, c_int = ctypes.c_double, ctypes.c_float, ctypes.c_int
c_ptr = ctypes.c_void_p


def _export(name, restype, *argtypes):
    return ctypes.CFUNCTYPE(restype, *argtypes)(_ADDRESSES[name])


class Exports:
    """Typed ctypes wrappers of the exports the tests need."""

    MinDis_Classify = _export(
        "MinDis_Classify", c_int, c_int, c_int, c_ptr, c_ptr, c_int, c_double, c_ptr
    )
    Parallel_Classify = _export(
        "Parallel_Classify", c_int, c_int, c_int, c_ptr, c_ptr, c_ptr, c_int, c_ptr
    )
    Mahala_Classify = _export(
        "Mahala_Classify", c_int, c_int, c_int, c_ptr, c_ptr, c_int, c_double, c_ptr, c_ptr, c_ptr
    )
    MaxLike_Classify = _export(
        "MaxLike_Classify", c_int, c_int, c_int, c_ptr, c_ptr, c_ptr, c_ptr, c_ptr, c_ptr, c_ptr
    )
    SpectralAngle_Classify = _export(
        "SpectralAngle_Classify", c_int, c_int, c_int, c_ptr, c_ptr, c_ptr, c_int, c_double, c_ptr
    )
    Forward_Prop = _export(
        "Forward_Prop", None, c_int, c_int, c_int, c_ptr, c_ptr, c_ptr, c_ptr, c_ptr
    )
    Calculate_Error = _export(
        "Calculate_Error", c_double, c_int, c_int, c_ptr, c_ptr, c_ptr, c_ptr, c_ptr
    )
    Backward_Prop = _export(
        "Backward_Prop",
        None,
        c_double,
        c_int,
        c_int,
        c_int,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
    )
    NeuralNet_Classify = _export(
        "NeuralNet_Classify", c_int, c_int, c_int, c_int, c_ptr, c_ptr, c_ptr, c_ptr, c_ptr, c_ptr
    )
    CalcTransCoeff = _export(
        "CalcTransCoeff",
        c_int,
        c_int,
        c_int,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
        c_ptr,
    )
    DoXYTransform = _export(
        "DoXYTransform", None, c_int, c_ptr, c_ptr, c_int, c_ptr, c_ptr, c_ptr, c_ptr
    )
    PolyFit = _export(
        "PolyFit", c_int, c_int, c_int, c_ptr, c_ptr, c_ptr, c_ptr, c_ptr, c_ptr, c_ptr, c_ptr
    )
    minver = _export("minver", c_int, c_ptr, c_int, c_int, c_double, c_ptr)
    mmul = _export("mmul", c_int, c_ptr, c_ptr, c_ptr, c_int, c_int, c_int, c_int)
    GAUSSJ = _export("GAUSSJ", None, c_ptr, c_int, c_ptr, c_int)
    convolve = _export(
        "convolve", c_int, c_ptr, c_ptr, c_int, c_int, c_int, c_int, c_ptr, c_float, c_int
    )
    IsInsidePolygon = _export("IsInsidePolygon", c_int, c_int, c_int, c_int, c_ptr, c_ptr)
    Spline = _export("Spline", None, c_ptr, c_ptr, c_int, c_double, c_double, c_ptr)
    Splint = _export("Splint", c_double, c_ptr, c_ptr, c_ptr, c_int, c_double)
    SplintDerivOne = _export("SplintDerivOne", c_double, c_ptr, c_ptr, c_ptr, c_int, c_double)
    SplintDerivTwo = _export("SplintDerivTwo", c_double, c_ptr, c_ptr, c_ptr, c_int, c_double)
    RGBtoHSI = _export(
        "RGBtoHSI", None, ctypes.c_ubyte, ctypes.c_ubyte, ctypes.c_ubyte, c_ptr, c_ptr, c_ptr
    )
    HSItoRGB = _export(
        "HSItoRGB", None, ctypes.c_ubyte, ctypes.c_ubyte, ctypes.c_ubyte, c_ptr, c_ptr, c_ptr
    )
    RGB2HSI = _export("RGB2HSI", None, c_double, c_double, c_double, c_ptr, c_ptr, c_ptr)
    HSI2RGB = _export("HSI2RGB", None, c_double, c_double, c_double, c_ptr, c_ptr, c_ptr)
    Normal_Prob = _export("Normal_Prob", c_double, c_double)
    Round = _export("Round", c_double, c_double)
    Deg2Rad = _export("Deg2Rad", c_double, c_double)
    cubic_function = _export("cubic_function", c_double, c_double)


def ptr(array: np.ndarray) -> int:
    assert array.flags.c_contiguous
    return array.ctypes.data


def row_pointers(matrix: np.ndarray):
    """A double** over the rows of a C-ordered 2-D float64 array."""
    rows = (ctypes.c_void_p * matrix.shape[0])(
        *[matrix.ctypes.data + i * matrix.strides[0] for i in range(matrix.shape[0])]
    )
    return ctypes.cast(rows, ctypes.c_void_p)


def assert_same_bits(actual, expected):
    actual, expected = np.asarray(actual), np.asarray(expected)
    assert actual.shape == expected.shape and actual.dtype == expected.dtype
    if actual.size == 0:
        return
    a = np.ascontiguousarray(actual).reshape(-1).view(np.uint8).reshape(actual.size, -1)
    e = np.ascontiguousarray(expected).reshape(-1).view(np.uint8).reshape(expected.size, -1)
    where = np.flatnonzero(np.any(a != e, axis=1))
    if where.size:
        raise AssertionError(
            f"{where.size} elements differ, first at flat index "
            f"{where[:5]}: {actual.ravel()[where[:5]]} vs "
            f"{expected.ravel()[where[:5]]}"
        )


# Thread counts every whole-array function is run with: exactly one, and
# every core (more threads than cores for the small inputs also splits the
# work finely).
THREADS = [1, None, 7]


@pytest.fixture
def exports():
    return Exports


@pytest.fixture
def rng():
    return np.random.default_rng(20261222)
