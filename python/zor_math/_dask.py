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


def token(*parts):
    """What a block function's ``__dask_tokenize__`` returns: its parts as
    dask tokenizes them (arrays by their bytes). Dask takes the result as
    it is, by its str, which abbreviates large arrays: two kernels that
    differ only inside would otherwise name the same tasks."""
    from dask.base import normalize_token

    return normalize_token(parts)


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
        return token(self.__name__, self.chunks, self.args, self.kwargs)

    def __call__(self, block, block_info=None):
        try:
            return self.function(block, *self.args, **self.kwargs)
        except Exception as error:
            index = block_info[0]["chunk-location"] if block_info else "?"
            _note(
                error,
                f"in zor_math.{self.function.__name__}, " f"{describe_block(self.chunks, index)}",
            )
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
        return token(self.__name__, self.chunks, self.args)

    def __call__(self, block_info=None):
        info = block_info[None]
        (r0, r1), (c0, c1) = info["array-location"]
        try:
            return self.function(r1 - r0, c1 - c0, r0, c0, *self.args)
        except Exception as error:
            _note(
                error,
                f"in zor_math.{self.name}, "
                f"{describe_block(self.chunks, info['chunk-location'])}",
            )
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

    image = image.rechunk(
        tuple(
            ensure_minimum_chunksize(max(depth[axis]), c) if depth[axis] else c
            for axis, c in enumerate(image.chunks)
        )
    )
    block = Block(function, image.chunks, (kernel,), block_threads(kwargs))
    return image.map_overlap(
        block,
        depth=depth,
        boundary="none",
        dtype=image.dtype,
        meta=np.empty((0,) * image.ndim, dtype=image.dtype),
    )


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
        return image.map_blocks(
            block, drop_axis=0, dtype=sample.dtype, meta=np.empty(empty, dtype=sample.dtype)
        )
    # Blocks that hold the function's tuple, taken apart by the outputs
    # (as dask's own multi-output apply_gufunc does): when one output alone
    # is computed, Dask fuses the two steps.
    together = image.map_blocks(
        block, drop_axis=0, dtype=object, meta=np.empty(empty, dtype=object)
    )
    return tuple(
        together.map_blocks(
            operator.itemgetter(i), dtype=part.dtype, meta=np.empty(empty, dtype=part.dtype)
        )
        for i, part in enumerate(sample)
    )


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
    return image.map_blocks(
        block, dtype=sample.dtype, meta=np.empty((0,) * image.ndim, dtype=sample.dtype)
    )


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
    block = Located(
        _mask_block,
        "polygon_mask",
        chunks,
        (function, vertices, x0, y0, 1 if threads is None else threads),
    )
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
    with pixels the source's leading axes and that window, as NumPy (a
    tuple of such windows when source is a tuple of arrays of the same
    rows and columns, such as an image and its mask); the
    function must compute from the global positions it is given (not from
    coordinates shifted to the window), so that any chunking gives the
    whole-array call's bits. The result has the source's leading axes.
    """
    import dask
    import dask.array as da

    several = isinstance(source, tuple)
    sources = source if several else (source,)
    lead = sources[0].shape[:-2]
    height, width = sources[0].shape[-2:]
    rows = []
    for i, (r0, r1) in enumerate(_spans(chunks[0])):
        row = []
        for j, (c0, c1) in enumerate(_spans(chunks[1])):
            sr0, sr1, sc0, sc1 = window(r0, r1, c0, c1)
            sr0, sc0 = min(max(sr0, 0), height), min(max(sc0, 0), width)
            sr1, sc1 = min(max(sr1, sr0), height), min(max(sc1, sc0), width)
            block = _WindowBlock(
                function,
                name,
                chunks,
                (i, j),
                (r0, r1, c0, c1),
                (sr0, sc0),
                args,
                kwargs or {},
                several,
            )
            task = dask.delayed(
                block, pure=True, name=f"{name}-{dask.base.tokenize(block, *sources)}"
            )(*(s[..., sr0:sr1, sc0:sc1] for s in sources))
            row.append(da.from_delayed(task, lead + (r1 - r0, c1 - c0), dtype=dtype))
        rows.append(row)
    return da.block(rows)


class _WindowBlock:
    def __init__(self, function, name, chunks, index, block, origin, args, kwargs, several):
        self.function, self.name, self.chunks, self.index = function, name, chunks, index
        self.block, self.origin, self.args, self.kwargs = block, origin, args, kwargs
        self.several = several

    def __dask_tokenize__(self):
        return token(self.name, self.block, self.origin, self.args, self.kwargs)

    def __call__(self, *pixels):
        pixels = tuple(np.asarray(p) for p in pixels)
        try:
            return self.function(
                pixels if self.several else pixels[0],
                self.block,
                self.origin,
                *self.args,
                **self.kwargs,
            )
        except Exception as error:
            _note(error, f"in zor_math.{self.name}, {describe_block(self.chunks, self.index)}")
            raise


def rectify(
    function,
    image,
    transform,
    grid,
    *,
    resampling,
    nodata,
    mask,
    dst_nodata,
    dtype,
    window,
    source_offset,
    source_shape,
    threads,
    chunks,
):
    """The lazy rectify of a (rows, columns) or (bands, rows, columns) dask
    image, in blocks of chunks (default: the image's own block size) over
    the grid or its window: each block computes its window of the grid from
    the part of the image that ``source_window`` says it reads, bit for bit
    the whole-array call's."""
    import dask.array as da
    from dask.array.core import normalize_chunks

    from . import _warp

    options = dict(resampling=resampling, nodata=nodata, dst_nodata=dst_nodata, dtype=dtype)
    transform = _warp._transform(transform, "map_to_image", "transform", "rectify")
    grid = _warp._grid(grid)
    rows, columns = _warp._window(window, grid.shape)
    # Checks the other arguments now; its dtype is the result's.
    sample = probe(
        function,
        image,
        (),
        transform,
        grid,
        threads=1,
        window=(slice(rows.start, rows.start + 1), slice(columns.start, columns.start + 1)),
        **options,
    )
    whole_rows, whole_columns, row_offset, column_offset = _warp._placement(
        source_offset, source_shape, image.shape[-2:]
    )
    sources = image
    if mask is not None:
        mask = _warp._broadcast_mask(mask, image.shape, "mask", da)
        sources = (image, mask.rechunk(image.chunks))
    height, width = rows.stop - rows.start, columns.stop - columns.start
    if chunks is None:
        chunks = (max(image.chunks[-2]), max(image.chunks[-1]))
    chunks = normalize_chunks(chunks, (height, width), dtype=sample.dtype)
    part_rows, part_columns = image.shape[-2:]

    def reach(r0, r1, c0, c1):
        box = _warp.source_window(
            transform,
            grid,
            (whole_rows, whole_columns),
            resampling=resampling,
            window=(
                slice(rows.start + r0, rows.start + r1),
                slice(columns.start + c0, columns.start + c1),
            ),
        )
        if box is None:
            # Every pixel falls outside the source: one pixel of it will do.
            return 0, 1, 0, 1
        sr0, sr1 = box[0].start - row_offset, box[0].stop - row_offset
        sc0, sc1 = box[1].start - column_offset, box[1].stop - column_offset
        if sr0 < 0 or sc0 < 0 or sr1 > part_rows or sc1 > part_columns:
            raise ValueError(
                f"the image ({part_rows} x {part_columns} at {(row_offset, column_offset)} of "
                f"source_shape {(whole_rows, whole_columns)}) does not hold source rows "
                f"{box[0].start}:{box[0].stop}, columns {box[1].start}:{box[1].stop}, which "
                f"rows {rows.start + r0}:{rows.start + r1}, columns "
                f"{columns.start + c0}:{columns.start + c1} of the grid read"
            )
        return sr0, sr1, sc0, sc1

    options = block_threads(dict(options, threads=threads))
    return by_window(
        _rectify_block,
        "rectify",
        sources,
        chunks,
        reach,
        sample.dtype,
        (
            function,
            transform,
            grid,
            (rows.start, columns.start),
            (row_offset, column_offset),
            (whole_rows, whole_columns),
        ),
        options,
    )


def _rectify_block(
    pixels, block, origin, function, transform, grid, start, offset, whole, **options
):
    image, mask = pixels if isinstance(pixels, tuple) else (pixels, None)
    r0, r1, c0, c1 = block
    return function(
        image,
        transform,
        grid,
        mask=mask,
        window=(slice(start[0] + r0, start[0] + r1), slice(start[1] + c0, start[1] + c1)),
        source_offset=(offset[0] + origin[0], offset[1] + origin[1]),
        source_shape=whole,
        **options,
    )
