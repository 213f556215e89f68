"""Lazy results for dask arrays: each function's blocks, with the overlap
the function needs, so that any chunking gives the whole-array call's bits.

dask is imported only when a dask array is given: a dask array cannot exist
before ``dask.array`` is imported.
"""

from __future__ import annotations

import operator
import sys

import numpy as np


def is_dask_array(value) -> bool:
    module = sys.modules.get("dask.array")
    return module is not None and isinstance(value, module.Array)


def block_threads(kwargs: dict) -> dict:
    """kwargs with threads=1 unless the caller chose: Dask runs the blocks
    in parallel, so a block that took every core would only wait for them."""
    if kwargs.get("threads") is None:
        kwargs = dict(kwargs, threads=1)
    return kwargs


def probe(function, array, keep_axes, *args, **kwargs):
    """Runs function on a zero-filled array of array's dtype, one pixel
    along every axis but keep_axes (kept at their length), so that bad
    arguments raise now rather than when the graph is computed; returns
    the result (its dtypes are the lazy result's)."""
    shape = tuple(s if axis in keep_axes else min(s, 1) for axis, s in enumerate(array.shape))
    return function(np.zeros(shape, dtype=array.dtype), *args, **kwargs)


def _note(error: BaseException, text: str) -> None:
    if hasattr(error, "add_note"):
        error.add_note(text)
    else:  # Python before 3.11 keeps the note without printing it
        error.__notes__ = getattr(error, "__notes__", []) + [text]


def describe_block(chunks, index) -> str:
    """'block (0, 2, 1) (rows 4096:6144, columns 2048:4096)' for an array
    of these chunks; the last two axes are rows and columns."""
    starts = [sum(c[:i]) for c, i in zip(chunks, index)]
    stops = [s + c[i] for s, c, i in zip(starts, chunks, index)]
    where = ""
    if len(chunks) >= 2:
        (r0, c0), (r1, c1) = starts[-2:], stops[-2:]
        where = f" (rows {r0}:{r1}, columns {c0}:{c1})"
    return f"block {tuple(index)}{where}"


class Block:
    """A block function for map_blocks and map_overlap: calls
    ``function(block, *args, **kwargs)``; an exception leaves with a note
    naming the function and the block of the input array (chunks) it
    was computing, which Dask carries to the client."""

    def __init__(self, function, chunks, args=(), kwargs=None):
        self.function = function
        self.chunks = chunks
        self.args = args
        self.kwargs = kwargs or {}
        # Dask names the tasks after this.
        self.__name__ = f"zor_math.{function.__name__}"

    def __dask_tokenize__(self):
        return (self.__name__, self.chunks, self.args, sorted(self.kwargs.items()))

    def __call__(self, block, block_info=None):
        try:
            return self.function(block, *self.args, **self.kwargs)
        except Exception as error:
            index = block_info[0]["chunk-location"] if block_info else "?"
            _note(error, f"in zor_math.{self.function.__name__}, "
                  f"{describe_block(self.chunks, index)}")
            raise


class Located:
    """A block function that takes no input block, only its place:
    ``function(rows, columns, row0, column0, *args)`` for the output block
    of those rows and columns whose top-left pixel is (row0, column0)."""

    def __init__(self, function, name, chunks, args=()):
        self.function = function
        self.name = name
        self.chunks = chunks
        self.args = args
        self.__name__ = f"zor_math.{name}"

    def __dask_tokenize__(self):
        return (self.__name__, self.chunks, self.args)

    def __call__(self, block_info=None):
        info = block_info[None]
        (r0, r1), (c0, c1) = info["array-location"]
        try:
            return self.function(r1 - r0, c1 - c0, r0, c0, *self.args)
        except Exception as error:
            _note(error, f"in zor_math.{self.name}, "
                  f"{describe_block(self.chunks, info['chunk-location'])}")
            raise


def window_depth(kernel_shape, ndim: int) -> dict:
    """The overlap a convolution takes from neighbouring blocks, per axis,
    as (before, after).

    An output pixel of the written block reads kernel_rows // 2 rows above
    it and kernel_rows - 1 - kernel_rows // 2 below; but the filter leaves
    the last kernel_rows - kernel_rows // 2 rows of whatever it is given
    unwritten, so a block must reach that many rows past its own for its
    last row to be written (likewise for columns). At the image's edges no
    overlap is added: there the filter leaves the border as the whole-array
    call does, and the block keeps the input's pixels.
    """
    rows, columns = kernel_shape
    depth = {axis: 0 for axis in range(ndim)}
    depth[ndim - 2] = (rows // 2, rows - rows // 2)
    depth[ndim - 1] = (columns // 2, columns - columns // 2)
    return depth


def convolve(function, image, kernel, **kwargs):
    """The lazy convolve of a (rows, columns) or (bands, rows, columns) dask
    array, bit for bit the whole-array call's."""
    probe(function, image, (), kernel, **kwargs)
    kernel = np.asarray(kernel)
    depth = window_depth(kernel.shape, image.ndim)
    for axis in range(image.ndim - 2, image.ndim):
        if len(image.chunks[axis]) == 1 or image.shape[axis] <= max(depth[axis]):
            # One block across (no window fits an axis shorter than the
            # overlap): nothing to take from neighbours.
            image = image.rechunk({axis: -1})
            depth[axis] = 0
    # Blocks smaller than the overlap are merged with their neighbours, as
    # map_overlap would do itself; done here so that a failing block is
    # named by its place in the chunks it is computed in.
    from dask.array.overlap import ensure_minimum_chunksize

    image = image.rechunk(tuple(
        ensure_minimum_chunksize(max(depth[axis]), c) if depth[axis] else c
        for axis, c in enumerate(image.chunks)))
    block = Block(function, image.chunks, (kernel,), block_threads(kwargs))
    return image.map_overlap(block, depth=depth, boundary="none", dtype=image.dtype,
                             meta=np.empty((0,) * image.ndim, dtype=image.dtype))


def over_bands(function, image, *args, **kwargs):
    """The lazy result of a function of each pixel's bands, such as a
    classifier: a (bands, ...) dask array gives an array of the pixel
    shape, or a tuple of them when the function returns a tuple. The bands
    go in one chunk; each block is computed once for all the outputs."""
    sample = probe(function, image, (0,), *args, **kwargs)
    image = image.rechunk({0: -1})
    block = Block(function, image.chunks, args, block_threads(kwargs))
    empty = (0,) * (image.ndim - 1)
    if not isinstance(sample, tuple):
        return image.map_blocks(block, drop_axis=0, dtype=sample.dtype,
                                meta=np.empty(empty, dtype=sample.dtype))
    # Blocks that hold the function's tuple, taken apart by the outputs
    # (as dask's own multi-output apply_gufunc does): when one output alone
    # is computed, Dask fuses the two steps.
    together = image.map_blocks(block, drop_axis=0, dtype=object,
                                meta=np.empty(empty, dtype=object))
    return tuple(together.map_blocks(operator.itemgetter(i), dtype=part.dtype,
                                     meta=np.empty(empty, dtype=part.dtype))
                 for i, part in enumerate(sample))


def per_pixel(function, image, axis=None, **kwargs):
    """The lazy result of a function of each pixel alone, whose channels lie
    along axis (kept in one chunk; None: no channel axis)."""
    if axis is not None:
        kwargs["axis"] = axis
        keep = (axis % image.ndim,) if -image.ndim <= axis < image.ndim else ()
        sample = probe(function, image, keep, **kwargs)
        if keep:
            image = image.rechunk({keep[0]: -1})
    else:
        sample = probe(function, image, (), **kwargs)
    block = Block(function, image.chunks, (), block_threads(kwargs))
    return image.map_blocks(block, dtype=sample.dtype,
                            meta=np.empty((0,) * image.ndim, dtype=sample.dtype))


def polygon_mask(function, vertices, shape, origin=(0, 0), threads=None):
    """The lazy polygon mask on the grid of a dask array's last two axes,
    chunked as they are."""
    import dask.array as da

    rows, columns = shape.shape[-2:]
    x0, y0 = origin
    # Checks the vertices, origin and both corners of the grid now.
    function(vertices, (1, 1), origin=origin, threads=threads)
    if rows and columns:
        function(vertices, (1, 1), origin=(x0 + columns - 1, y0 + rows - 1), threads=threads)
    vertices = np.asarray(vertices)
    chunks = shape.chunks[-2:]
    block = Located(_mask_block, "polygon_mask", chunks,
                    (function, vertices, x0, y0, 1 if threads is None else threads))
    return da.map_blocks(block, chunks=chunks, dtype=bool, meta=np.empty((0, 0), dtype=bool))


def _mask_block(rows, columns, r0, c0, function, vertices, x0, y0, threads):
    return function(vertices, (rows, columns), origin=(x0 + c0, y0 + r0), threads=threads)


def _spans(chunks):
    start = 0
    for size in chunks:
        yield start, start + size
        start += size


def by_window(function, name: str, source, chunks, window, dtype, args=(), kwargs=None):
    """A lazy array on a new (rows, columns) grid of these chunks whose
    blocks each read a window of source that the block chooses, for
    functions whose output pixels come from computed places of the source
    (resampling onto another grid).

    window(r0, r1, c0, c1) gives the source rows and columns (sr0, sr1,
    sc0, sc1) that the output block of rows r0:r1 and columns c0:c1 reads;
    it is clipped to the source. Each block is then
    ``function(pixels, (r0, r1, c0, c1), (sr0, sc0), *args, **kwargs)``
    with pixels the source's leading axes and that window, as NumPy; the
    function must compute from the global positions it is given (not from
    coordinates shifted to the window), so that any chunking gives the
    whole-array call's bits. The result has the source's leading axes.
    """
    import dask
    import dask.array as da

    lead = source.shape[:-2]
    height, width = source.shape[-2:]
    rows = []
    for i, (r0, r1) in enumerate(_spans(chunks[0])):
        row = []
        for j, (c0, c1) in enumerate(_spans(chunks[1])):
            sr0, sr1, sc0, sc1 = window(r0, r1, c0, c1)
            sr0, sc0 = min(max(sr0, 0), height), min(max(sc0, 0), width)
            sr1, sc1 = min(max(sr1, sr0), height), min(max(sc1, sc0), width)
            block = _WindowBlock(function, name, chunks, (i, j), (r0, r1, c0, c1), (sr0, sc0),
                                 args, kwargs or {})
            task = dask.delayed(block, pure=True, name=f"{name}-{dask.base.tokenize(block, source)}")(
                source[..., sr0:sr1, sc0:sc1])
            row.append(da.from_delayed(task, lead + (r1 - r0, c1 - c0), dtype=dtype))
        rows.append(row)
    return da.block(rows)


class _WindowBlock:
    def __init__(self, function, name, chunks, index, block, origin, args, kwargs):
        self.function, self.name, self.chunks, self.index = function, name, chunks, index
        self.block, self.origin, self.args, self.kwargs = block, origin, args, kwargs

    def __dask_tokenize__(self):
        return (self.name, self.block, self.origin, self.args, sorted(self.kwargs.items()))

    def __call__(self, pixels):
        try:
            return self.function(np.asarray(pixels), self.block, self.origin, *self.args,
                                 **self.kwargs)
        except Exception as error:
            _note(error, f"in zor_math.{self.name}, {describe_block(self.chunks, self.index)}")
            raise
