"""Argument checks and status handling shared by the package's modules."""

from __future__ import annotations

import enum
import numbers
import operator
import weakref

import numpy as np

from . import _core

# Element types the compiled loops read directly; other real types are
# converted to float64 first.
RASTER_DTYPES = tuple(
    np.dtype(t)
    for t in (np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.float32, np.float64)
)


class Status(enum.IntEnum):
    """The library's status codes, the C header's ZOR_MATH_* values."""

    OK = _core.STATUS_OK
    REJECTED = _core.STATUS_REJECTED
    TOO_FEW_POINTS = _core.STATUS_TOO_FEW_POINTS
    PIVOT_NOT_ABOVE_THRESHOLD = _core.STATUS_PIVOT_NOT_ABOVE_THRESHOLD


class ZorMathError(Exception):
    """A computation of the library failed. Base of the package's errors.

    ``status`` holds the library's status code, an int equal to one of
    :class:`Status` (``Status.OK`` is never raised).
    """

    def __init__(self, message: str, status: int):
        super().__init__(message)
        self.status = status


class SingularMatrixError(ZorMathError):
    """The matrix to invert or solve with (or the normal matrix of a fit) is
    singular, or has a pivot not above the threshold."""


class TooFewPointsError(ZorMathError):
    """A fit has fewer used points than it has coefficients to determine."""


class RejectedArgumentError(ZorMathError):
    """The library rejected an argument (a size outside its range)."""


def threads_arg(threads) -> int:
    """The compiled loops' thread count: 0 for all cores (None)."""
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be None or an int, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be None or at least 1, not {threads}")
    return min(int(threads), 1 << 16)


def int_arg(value, name: str) -> int:
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an int, not bool")
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None


def float_arg(value, name: str, *, finite: bool = False) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    try:
        value = float(value)
    except OverflowError:  # an int beyond the double range
        raise ValueError(f"{name} is out of the range of a double: {value}") from None
    if finite and not np.isfinite(value):
        raise ValueError(f"{name} must be finite, not {value}")
    return value


def real_array(value, name: str) -> np.ndarray:
    """value as an array of a boolean, integer or floating dtype."""
    try:
        array = np.asarray(value)
    except ValueError as error:  # ragged nested sequences
        raise ValueError(f"{name}: {error}") from None
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{name} must hold real numbers, not dtype {dtype_name(array.dtype)}")
    return array


def float64_array(
    value, name: str, *, ndim: int | None = None, shape: tuple | None = None, finite: bool = False
) -> np.ndarray:
    """value as a C-ordered float64 array, checked for its number of
    dimensions or its shape (None in shape: any length)."""
    array = real_array(value, name)
    if ndim is not None and array.ndim != ndim:
        raise ValueError(f"{name} must be {ndim}-dimensional, not {array.ndim}-dimensional")
    if shape is not None:
        if array.ndim != len(shape) or any(
            want is not None and want != got for want, got in zip(shape, array.shape)
        ):
            parts = ["n" if s is None else str(s) for s in shape]
            wanted = "(" + ", ".join(parts) + ("," if len(parts) == 1 else "") + ")"
            raise ValueError(f"{name} must have shape {wanted}, not {array.shape}")
    array = native(array, np.float64)
    if finite and not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be finite")
    return array


def native(array: np.ndarray, dtype=None) -> np.ndarray:
    """array (converted to dtype) in native byte order, C order, aligned."""
    if dtype is not None:
        array = array.astype(dtype, copy=False)
    if not array.dtype.isnative:
        array = array.astype(array.dtype.newbyteorder("="))
    return np.require(array, requirements=["C", "A"])


def raster_array(value, name: str) -> np.ndarray:
    """value as an array the compiled loops read directly: a raster dtype
    kept as it is, any other real dtype converted to float64."""
    array = real_array(value, name)
    dtype = array.dtype.newbyteorder("=")
    return native(array, dtype if dtype in RASTER_DTYPES else np.float64)


def dtype_name(dtype) -> str:
    """A dtype as messages print it: its name, with the byte order when that
    is not the machine's ("uint16, big-endian")."""
    dtype = np.dtype(dtype)
    name = dtype.newbyteorder("=").name
    if dtype.isnative:
        return name
    return name + (", big-endian" if dtype.byteorder == ">" else ", little-endian")


def output_array(out, name: str, shape: tuple, dtype, inputs=(), *, same=()) -> np.ndarray:
    """The caller's `out`, checked to receive a result of shape and dtype
    directly, and to share no memory with any of `inputs` (the arrays the
    compiled code reads) except that it may be one of `same` itself; a new
    array when out is None."""
    if out is None:
        return np.empty(shape, dtype=dtype)
    if not isinstance(out, np.ndarray):
        raise TypeError(f"{name} must be a numpy.ndarray, not {type(out).__name__}")
    if out.dtype != np.dtype(dtype) or not out.dtype.isnative:
        wanted = dtype_name(np.dtype(dtype).newbyteorder("="))
        raise TypeError(
            f"{name} must have dtype {wanted} in the machine's byte order, "
            f"not {dtype_name(out.dtype)}"
        )
    if out.shape != tuple(shape):
        raise ValueError(f"{name} must have shape {tuple(shape)}, not {out.shape}")
    if not (out.flags.c_contiguous and out.flags.aligned):
        raise ValueError(f"{name} must be C-contiguous and aligned")
    if not out.flags.writeable:
        raise ValueError(f"{name} must be writable")
    for source, source_name in inputs:
        if any(_same_elements(out, s) for s in same if s is source):
            continue
        if overlaps(out, source):
            allowed = " itself or" if any(s is source for s in same) else ""
            raise ValueError(
                f"{name} must be {source_name}{allowed} not overlap it: "
                "it would be read after it was written"
            )
    return out


def overlaps(a: np.ndarray, b: np.ndarray) -> bool:
    """Whether two arrays share any byte. Exact, and cheap for the arrays
    the compiled code takes: two contiguous arrays overlap exactly when
    their byte ranges do; other layouts go to numpy.shares_memory with a
    bounded effort, counted as overlapping when that is not enough."""
    if a.size == 0 or b.size == 0:
        return False
    low_a, high_a = np.byte_bounds(a)
    low_b, high_b = np.byte_bounds(b)
    if high_a <= low_b or high_b <= low_a:
        return False
    if _contiguous(a) and _contiguous(b):
        return True
    try:
        return bool(np.shares_memory(a, b, max_work=1 << 20))
    except _TooHardError:
        return True


_TooHardError = getattr(np, "exceptions", np).TooHardError


def _contiguous(a: np.ndarray) -> bool:
    return a.flags.c_contiguous or a.flags.f_contiguous


def _same_elements(a: np.ndarray, b: np.ndarray) -> bool:
    """Whether two C-ordered arrays hold the same bytes, element for element
    (an out that is its input, converted in place)."""
    return (
        a.flags.c_contiguous
        and b.flags.c_contiguous
        and a.itemsize == b.itemsize
        and np.byte_bounds(a) == np.byte_bounds(b)
    )


def bool_arg(value, name: str) -> bool:
    """A flag: a bool, a NumPy bool or an int (0 or not); an array (whose
    truth NumPy refuses) names the argument."""
    if isinstance(value, (bool, np.bool_)):
        return bool(value)
    if isinstance(value, numbers.Integral):
        return value != 0
    if isinstance(value, np.ndarray) and value.ndim == 0 and value.dtype.kind in "biu":
        return bool(value)
    raise TypeError(f"{name} must be a bool, not {type(value).__name__}")


# Per object: the attributes last checked by checked_attributes, and what
# the check gave.
_CHECKED = weakref.WeakKeyDictionary()


def checked_attributes(owner, names: tuple, check):
    """check(*attributes) for the named attributes of owner, which a caller
    may have replaced. The check costs more than a small call, so its result
    is kept while every attribute is still the same object, when each is
    either passed through by the check as it is or cannot change in place
    (a converted copy or a float taken from an array would miss later
    changes to the caller's array)."""
    values = [getattr(owner, name) for name in names]
    entry = _CHECKED.get(owner)
    if entry is not None and all(map(operator.is_, entry[0], values)):
        return entry[1]
    result = check(*values)
    if all(_fixed(value, result) for value in values):
        _CHECKED[owner] = (values, result)
    return result


def _fixed(value, result: tuple) -> bool:
    """Whether result holds value itself, or value cannot change."""
    if isinstance(value, (numbers.Number, str, type(None))):
        return True
    if type(value) is tuple:
        return all(isinstance(v, numbers.Number) for v in value)
    return any(value is r for r in result)


def use_flags(use, count: int, name: str = "use") -> np.ndarray:
    """A per-point use mask as the library's int32 flags (None: all used)."""
    if use is None:
        return np.ones(count, dtype=np.int32)
    array = real_array(use, name)
    if array.shape != (count,):
        raise ValueError(f"{name} must have shape ({count},), not {array.shape}")
    return native(array != 0, np.int32)


def raise_for_status(
    status: int, what: str, *, singular: tuple = (), too_few: tuple = (), rejected: tuple = ()
) -> None:
    """Raises the package's exception for a status of `what` other than OK."""
    if status == Status.OK:
        return
    if status in singular:
        raise SingularMatrixError(f"{what}: the matrix is singular (status {status})", status)
    if status in too_few:
        raise TooFewPointsError(f"{what}: too few used points (status {status})", status)
    if status in rejected:
        raise RejectedArgumentError(f"{what}: argument rejected (status {status})", status)
    raise ZorMathError(f"{what}: failed with status {status}", status)
