"""Matrix inverse with determinant, linear solve and product."""

from __future__ import annotations

import numpy as np

from . import _core
from ._common import (
    SingularMatrixError,
    Status,
    float64_array,
    float_arg,
    raise_for_status,
    threads_arg,
)

# Below this, minver's absolute pivot bound accepts every pivot that is a
# normal double other than zero.
_TINY = float(np.finfo(np.float64).tiny)


def _square_stack(a, name: str = "a") -> np.ndarray:
    a = float64_array(a, name)
    if a.ndim < 2 or a.shape[-1] != a.shape[-2] or a.shape[-1] == 0:
        raise ValueError(
            f"{name} must be a non-empty square matrix or a stack of them "
            f"(..., n, n), not shape {a.shape}"
        )
    return a


def _raise_for_statuses(status: np.ndarray, what: str, singular: int, stacked: bool) -> None:
    """SingularMatrixError naming the first failed matrix of a stack."""
    failed = np.flatnonzero(status)
    if failed.size == 0:
        return
    first = int(failed[0])
    code = int(status[first])
    where = f" (matrix {first} of the stack, {failed.size} in all)" if stacked else ""
    if code == singular:
        raise SingularMatrixError(
            f"{what}: the matrix is singular or holds a NaN{where} " f"(status {code})", code
        )
    raise_for_status(code, what + where, rejected=(Status.REJECTED,))


def inv(a, *, threshold: float = _TINY, threads=None):
    """Inverse and determinant of a square matrix, or of each of a stack.

    Gauss-Jordan elimination with partial pivoting down each column, as the
    library's ``minver``, whose bits every inverse and determinant has.

    Parameters
    ----------
    a : array_like, shape (n, n) or (..., n, n)
        The matrix, or a stack of them, n >= 1. Not modified.
    threshold : float, optional
        A pivot is accepted only when its magnitude is strictly above this
        absolute bound (default: the smallest normal double, so only zero and
        subnormal pivots fail). Must be positive.
    threads : int, optional
        Threads to use; None for one per core. A stack is shared out by
        matrices; a matrix of order 768 or more shares out its columns.

    Returns
    -------
    inverse : ndarray of float64, the shape of a
    determinant : float, or ndarray of float64 of shape a.shape[:-2]

    Raises
    ------
    SingularMatrixError
        A pivot is not above the threshold (in any matrix of a stack; the
        message names the first).

    Notes
    -----
    The library's ``minver`` takes orders 2 to 500, the size of its fixed
    row-exchange table. Here the same elimination runs with its tables on
    the heap, so every order is inverted, by the same pivots and the same
    operations on every element: orders 1 and above 500 give what ``minver``
    would give were its table larger.
    """
    a = _square_stack(a)
    threshold = float_arg(threshold, "threshold")
    if not threshold > 0.0:
        raise ValueError(f"threshold must be positive, not {threshold}")
    n = a.shape[-1]
    inverse = a.copy()
    stack = inverse.reshape(-1, n, n)
    status = np.empty(stack.shape[0], dtype=np.int32)
    determinant = np.empty(stack.shape[0])
    _core.invert_stack(stack, threshold, status, determinant, threads_arg(threads))
    _raise_for_statuses(status, "inv", Status.PIVOT_NOT_ABOVE_THRESHOLD, a.ndim > 2)
    if a.ndim == 2:
        return inverse, float(determinant[0])
    return inverse, determinant.reshape(a.shape[:-2])


def solve(a, b, *, threads=None) -> np.ndarray:
    """Solve ``a @ x = b`` by Gauss-Jordan elimination with full pivoting.

    Parameters
    ----------
    a : array_like, shape (n, n) or (..., n, n)
    b : array_like, shape (n,) or (..., n, m)
        One right-hand side (1-dimensional), or m of them as columns. The
        stacks of a and b broadcast against each other, as NumPy's do (b is
        a vector only when it is 1-dimensional, as in NumPy 2).
    threads : int, optional
        Threads to use; None for one per core. The stack is shared out by
        matrices; one system runs on one thread.

    Returns
    -------
    x : ndarray of float64, shape (..., n) or (..., n, m)

    Raises
    ------
    SingularMatrixError
        A pivot is zero (or every remaining candidate is not a number), in
        any system of the stack (the message names the first).
    """
    a = _square_stack(a)
    b = float64_array(b, "b")
    n = a.shape[-1]
    vector = b.ndim == 1
    if vector:
        b = b[:, None]
    if b.ndim < 2 or b.shape[-2] != n:
        raise ValueError(
            f"b must have shape ({n},) or (..., {n}, m), not "
            f"{b.shape[:-1] if vector else b.shape}"
        )
    try:
        batch = np.broadcast_shapes(a.shape[:-2], b.shape[:-2])
    except ValueError:
        raise ValueError(
            f"the stacks of a {a.shape[:-2]} and b {b.shape[:-2]} " "do not broadcast"
        ) from None
    m = b.shape[-1]
    matrices = np.empty(batch + (n, n))
    matrices[...] = a
    x = np.empty(batch + (n, m))
    x[...] = b
    status = np.empty(int(np.prod(batch, dtype=np.int64)), dtype=np.int32)
    _core.solve_stack(matrices.reshape(-1, n, n), x.reshape(-1, n, m), status, threads_arg(threads))
    _raise_for_statuses(status, "solve", Status.REJECTED, len(batch) > 0)
    return x[..., 0] if vector else x


def _offsets(batch_shape: tuple, batch: tuple, size: int) -> np.ndarray:
    """Element offsets of each matrix of an operand's stack, broadcast to batch."""
    count = int(np.prod(batch_shape, dtype=np.int64))
    index = np.arange(count, dtype=np.int64).reshape(batch_shape)
    return np.ascontiguousarray(np.broadcast_to(index, batch).ravel() * size)


def matmul(a, b, *, threads=None) -> np.ndarray:
    """Matrix product ``a @ b``, each element summed in ascending order.

    Parameters
    ----------
    a : array_like, shape (n, k) or (..., n, k), or (k,)
    b : array_like, shape (k, m) or (..., k, m), or (k,)
        n, k and m at least 1. As NumPy's ``matmul``: the stacks broadcast
        against each other, and a 1-dimensional operand is a row (a) or a
        column (b) whose dimension the result drops.
    threads : int, optional
        Threads to use; None for one per core. A stack is shared out by
        matrices, a large product by blocks of rows.

    Returns
    -------
    ndarray of float64, shape (..., n, m)
        Each element sum(a[i, k] * b[k, j]) over k ascending, from 0.0,
        rounded at every step, as the library's ``mmul``.
    """
    a = float64_array(a, "a")
    b = float64_array(b, "b")
    if a.ndim == 0 or b.ndim == 0:
        raise ValueError("a and b must have at least one dimension")
    a2 = a[None, :] if a.ndim == 1 else a
    b2 = b[:, None] if b.ndim == 1 else b
    n, k = a2.shape[-2:]
    m = b2.shape[-1]
    if k != b2.shape[-2]:
        raise ValueError(f"a's columns ({k}) must match b's rows ({b2.shape[-2]})")
    if 0 in (n, k, m):
        raise ValueError("a and b must not be empty")
    try:
        batch = np.broadcast_shapes(a2.shape[:-2], b2.shape[:-2])
    except ValueError:
        raise ValueError(
            f"the stacks of a {a2.shape[:-2]} and b {b2.shape[:-2]} " "do not broadcast"
        ) from None
    out = np.empty(batch + (n, m))
    status = _core.multiply_stack(
        a2,
        _offsets(a2.shape[:-2], batch, n * k),
        b2,
        _offsets(b2.shape[:-2], batch, k * m),
        out.reshape(-1, n, m),
        k,
        threads_arg(threads),
    )
    raise_for_status(status, "matmul", rejected=(Status.REJECTED,))
    if a.ndim == 1:
        out = out[..., 0, :]
    if b.ndim == 1:
        out = out[..., 0]
    return out
