"""The package's whole-array functions for NumPy arrays, xarray DataArrays
and dask arrays alike.

``dispatching`` wraps a function of NumPy arrays. Given a DataArray as
its raster argument, the wrapper transposes it to the dims the function
takes, calls itself on the data and wraps the result(s) as DataArrays as
the function's ``Labels`` say (dims, coordinates, attributes, nodata).
Given a dask array (bare or as a DataArray's data), it returns the lazy
result that the function's ``lazy`` counterpart builds, block by block,
bit for bit the whole-array call's for any chunking. NumPy arrays go to
the function unchanged. Neither xarray nor dask is imported here.
"""

from __future__ import annotations

import functools
import inspect
import re

import numpy as np

from . import _dask, _nodata, _raster, _warp, _xarray
from ._xarray import Labels, Output


def dispatching(
    function,
    *,
    labels: Labels | None = None,
    lazy=None,
    raster: str = "image",
    extra: tuple = (),
    lazy_extra: tuple = (),
    doc: str = "",
):
    """function, also taking a DataArray (with labels) or a dask array
    (with lazy) as its argument named raster.

    lazy(function, **arguments) builds the lazy result from every argument
    by name (defaults filled in). extra: (name, default) pairs of keyword
    arguments that only the DataArray outputs use (their attrs hooks read
    them from the bound arguments); the function itself never gets them.
    lazy_extra: likewise, keyword arguments that only lazy gets.
    """
    base = inspect.signature(function)
    parameters = list(base.parameters.values())
    parameters += [
        inspect.Parameter(name, inspect.Parameter.KEYWORD_ONLY, default=default)
        for name, default in extra + lazy_extra
    ]
    signature = base.replace(parameters=parameters)
    extra_names = {name for name, _ in extra}
    added = extra_names | {name for name, _ in lazy_extra}

    position = list(base.parameters).index(raster)

    @functools.wraps(function)
    def wrapper(*args, **kwargs):
        value = args[position] if len(args) > position else kwargs.get(raster)
        labelled = labels is not None and _xarray.is_data_array(value)
        lazy_input = lazy is not None and _dask.is_dask_array(value)
        if not (labelled or lazy_input):
            # NumPy and the like: straight to the function, at no cost.
            if added and not added.isdisjoint(kwargs):
                kwargs = {k: v for k, v in kwargs.items() if k not in added}
            return function(*args, **kwargs)
        bound = signature.bind(*args, **kwargs)
        if bound.arguments.get("out") is not None:
            raise TypeError(f"out= is for NumPy arrays; {raster} is a " f"{type(value).__name__}")
        bound.apply_defaults()
        if labelled:
            return _xarray.apply(wrapper, bound, raster, labels)
        return lazy(
            function,
            **{k: v for k, v in bound.arguments.items() if k not in extra_names and k != "out"},
        )

    wrapper.__signature__ = signature
    if doc and function.__doc__:
        # The paragraph joins the docstring's Notes, its last section.
        text = inspect.cleandoc(doc)
        if not re.search(r"\n\s*Notes\n\s*-----", function.__doc__):
            text = "Notes\n-----\n" + text
        # Both without their indentation, which differs between a function's
        # docstring and a method's.
        wrapper.__doc__ = inspect.cleandoc(function.__doc__) + "\n\n" + text
    return wrapper


# --- the functions ---------------------------------------------------------

convolve = dispatching(
    _nodata.convolve,
    labels=Labels(),
    lazy=_dask.convolve,
    doc="""
    DataArrays and dask arrays: a DataArray image, dims (band, y, x) or (y, x) in any order (y and x as
    rioxarray finds them, else the last two), gives a DataArray of the same
    dims, coordinates, attributes, encoding, CRS and nodata. A dask image
    (bare or in the DataArray) gives a lazy result: each block is filtered
    with the overlap the kernel needs from its neighbours (``kernel_rows
    // 2`` rows before, ``kernel_rows - kernel_rows // 2`` after, likewise
    for columns), so that for any chunking it is bit for bit the
    whole-array result, unwritten border included. Blocks run on one
    thread each unless ``threads`` is given.
    """,
)


def class_attrs(bound, codes=None):
    """A class map's attributes: its class codes (default: the class
    numbers of the statistics argument) and the names argument's names."""
    if codes is None:
        codes = range(bound.arguments["statistics"].class_count)
    codes = [int(code) for code in codes]
    count = len(codes)
    attrs = {"long_name": "class", "flag_values": codes}
    names = bound.arguments.get("names")
    if names is not None:
        names = [str(name) for name in names]
        if len(names) != count:
            raise ValueError(f"names must name the {count} classes, not {len(names)}")
        attrs["flag_meanings"] = " ".join(name.replace(" ", "_") for name in names)
        attrs["class_names"] = names
    return attrs


classify = dispatching(
    _nodata.classify,
    labels=Labels(
        outputs=(
            Output(dims=lambda dims: dims[1:], attrs=class_attrs, nodata=lambda bound, given: -1),
            Output(
                dims=lambda dims: dims[1:],
                nodata=lambda bound, given: None,
                attrs=lambda bound: {"long_name": f"{bound.arguments['rule']} value"},
            ),
        )
    ),
    lazy=_dask.over_bands,
    extra=(("names", None),),
    doc="""
    DataArrays and dask arrays: a DataArray image of dims (band, y, x) in any order gives two DataArrays
    of dims (y, x) with the image's coordinates (the CRS among them). The
    class map has nodata -1 (``_FillValue``), the class numbers in
    ``flag_values`` and, when ``names`` (one per class) is given, the names
    in ``flag_meanings`` (spaces made underscores) and ``class_names``; it
    has none of the image's encoding, so that it is written as int32. A
    dask image gives lazy results (the bands in one chunk; each block
    classified once for both outputs), bit for bit the whole-array call's.
    """,
)


def _colour_labels():
    def dims(array, bound):
        if bound.arguments.get("axis", 0) != 0:
            raise ValueError("axis is not used with a DataArray: the channels are its band dim")
        return _xarray.image_dims(array, bound)

    # The no-data value given (or the DataArray's) marks the result's
    # no-data pixels too, in all three channels.
    return Labels(
        dims=dims,
        outputs=(
            Output(
                attrs=lambda bound: {}, nodata=lambda bound, given: bound.arguments.get("nodata")
            ),
        ),
    )


_COLOUR_DOC = """
    DataArrays and dask arrays: a DataArray of dims (band, y, x) in any order, the band dim holding the
    three channels, gives a DataArray of the same dims and coordinates (CRS
    included), without the input's value attributes; its nodata marks the
    pixels any of whose channels had no data, in all three channels. A
    dask image gives a lazy result, block by block with the channels in one
    chunk, bit for bit the whole-array call's.
    """

rgb_to_hsi = dispatching(
    _nodata.rgb_to_hsi, labels=_colour_labels(), lazy=_dask.per_pixel, doc=_COLOUR_DOC
)

hsi_to_rgb = dispatching(
    _nodata.hsi_to_rgb, labels=_colour_labels(), lazy=_dask.per_pixel, doc=_COLOUR_DOC
)


def _grid_values(array):
    """A template grid: its dask data (for a lazy mask of its chunks) or its shape."""
    return array.data if _dask.is_dask_array(array.data) else array.shape


polygon_mask = dispatching(
    _raster.polygon_mask,
    raster="shape",
    labels=Labels(
        dims=_xarray.grid_dims,
        values=_grid_values,
        grid_only=True,
        outputs=(Output(nodata=lambda bound, given: None),),
    ),
    lazy=_dask.polygon_mask,
    doc="""
    DataArrays and dask arrays: ``shape`` may be a DataArray: the mask is a DataArray on its (y, x)
    grid, with those coordinates (the CRS included), lazy and chunked like
    it when its data is a dask array. A bare dask array as ``shape`` gives
    a lazy mask chunked like its last two axes. Vertices stay in pixel
    coordinates (column, row) of that grid.
    """,
)


def _rectify_grid(bound):
    """The output's grid, CRS (the crs argument's; None: the input's) and
    place in the grid (the window's top left pixel)."""
    grid = _warp._grid(bound.arguments["grid"])
    rows, columns = _warp._window(bound.arguments["window"], grid.shape)
    return grid.geotransform, bound.arguments["crs"], (rows.start, columns.start)


def _rectify_nodata(bound, given):
    """The value rectify writes where there is no data, as rectify itself
    writes it on one pixel without data."""
    a = bound.arguments
    one = np.zeros((1, 1), dtype=a["image"].dtype)
    value = _warp.rectify(
        one,
        a["transform"],
        a["grid"],
        resampling=a["resampling"],
        nodata=a["nodata"],
        mask=np.ones((1, 1), dtype=bool),
        dst_nodata=a["dst_nodata"],
        dtype=a["dtype"],
        window=(slice(0, 1), slice(0, 1)),
        threads=1,
    )
    return value[0, 0].item()


rectify = dispatching(
    _warp.rectify,
    labels=Labels(
        aligned=("mask",),
        outputs=(Output(same_quantity=True, grid=_rectify_grid, nodata=_rectify_nodata),),
    ),
    lazy=_dask.rectify,
    extra=(("crs", None),),
    lazy_extra=(("chunks", None),),
    doc="""
    DataArrays and dask arrays: a DataArray image, dims (band, y, x) or (y, x) in any order, gives a
    DataArray on the grid (or its window): y and x coordinates at the
    grid's pixel centres (north-up grids), the grid's geotransform, the
    CRS ``crs`` (default: the image's, which rioxarray takes from the
    image's control points when it has no grid of its own), the image's
    other coordinates and attributes, and as nodata (``_FillValue``) the
    value written where there is no data (``dst_nodata`` or its default).
    The image's nodata is used unless ``nodata`` is given; ``mask`` may be
    a DataArray too (broadcast to the image by dim name). A dask image
    (bare or in the DataArray) gives a lazy result in blocks of ``chunks``
    (anything ``dask.array`` takes for the grid's (rows, columns);
    default: the image's block size): each block reads the part of the
    image that ``source_window`` gives for it, so that for any chunking it
    is bit for bit the whole-array result. Blocks run on one thread each
    unless ``threads`` is given.
    """,
)


PUBLIC = {
    "convolve": (convolve, "image"),
    "classify": (classify, "image"),
    "rgb_to_hsi": (rgb_to_hsi, "image"),
    "hsi_to_rgb": (hsi_to_rgb, "image"),
    "polygon_mask": (polygon_mask, "shape"),
    "rectify": (rectify, "image"),
}
