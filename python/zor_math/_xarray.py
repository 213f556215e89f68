"""DataArray in, DataArray out: how a function's input dims, coordinates,
attributes, CRS and nodata carry over to its outputs.

xarray is imported only when a DataArray is given (one cannot exist before
xarray is imported); rioxarray, where installed, names the spatial dims
and holds the CRS (in the ``spatial_ref`` coordinate, which is kept like
any other coordinate on the output's dims).
"""

from __future__ import annotations

import inspect
import sys
from dataclasses import dataclass, field
from typing import Callable

# Attributes that describe an array's values rather than its grid: an
# output that is a new quantity (class numbers, hue) does not inherit them.
VALUE_ATTRS = frozenset(
    {
        "_FillValue",
        "missing_value",
        "nodata",
        "scale_factor",
        "add_offset",
        "units",
        "long_name",
        "standard_name",
        "valid_range",
        "valid_min",
        "valid_max",
        "flag_values",
        "flag_meanings",
        "description",
        "descriptions",
    }
)


def is_data_array(value) -> bool:
    module = sys.modules.get("xarray")
    return module is not None and isinstance(value, module.DataArray)


def spatial_dims(array) -> tuple[str, str]:
    """The (y, x) dims: rioxarray's when it finds them, else the last two."""
    if "rioxarray" in sys.modules:
        try:
            return array.rio.y_dim, array.rio.x_dim
        except Exception:  # rioxarray found no spatial dims; use the last two
            pass
    if array.ndim < 2:
        raise ValueError(f"a DataArray raster needs two spatial dims, not dims {array.dims}")
    return array.dims[-2], array.dims[-1]


def band_dim(array, spatial) -> str:
    """The one dim besides the spatial ones."""
    others = [d for d in array.dims if d not in spatial]
    if len(others) != 1:
        raise ValueError(
            f"a DataArray image needs one band dim besides {spatial}, " f"not dims {array.dims}"
        )
    return others[0]


def nodata(array):
    """The nodata value of a DataArray: rioxarray's reading, else the
    ``_FillValue`` (or ``nodata``) attribute; None when there is none."""
    if "rioxarray" in sys.modules:
        value = array.rio.nodata
        if value is None:
            value = array.rio.encoded_nodata
        return value
    return array.attrs.get("_FillValue", array.attrs.get("nodata"))


def image_dims(array, bound) -> tuple:
    """(band, y, x), or (y, x) for an array of only those."""
    spatial = spatial_dims(array)
    return spatial if array.ndim == 2 else (band_dim(array, spatial),) + spatial


def grid_dims(array, bound) -> tuple:
    """(y, x) only: a function that takes the grid, not the values."""
    return spatial_dims(array)


@dataclass(frozen=True)
class Output:
    """One output of a function, as a DataArray.

    dims: the output's dims, from the input's as the function took them
        (a callable of those dims; None: the same dims).
    same_quantity: the output holds the input's quantity (a filtered
        image): it keeps the input's attributes and encoding, nodata
        included. Otherwise it keeps only the grid's attributes and the
        encoding's grid mapping (an encoded dtype or scale of the input
        would otherwise be applied when it is written).
    attrs: a callable (bound arguments) -> attributes to set.
    nodata: a callable (bound arguments, input nodata) -> the output's
        nodata value, written as ``_FillValue`` (as rioxarray's
        ``write_nodata`` does); None keeps or drops by same_quantity.
    grid: for an output on a new grid, a callable (bound arguments) ->
        (GDAL geotransform, CRS) or (GDAL geotransform, CRS, (row0,
        column0)): the result is that grid's part from pixel (row0,
        column0) (default (0, 0)), its y and x coordinates that part's
        pixel centres, and the CRS (None: the input's) and the part's
        geotransform are written as rioxarray writes them (``crs`` and
        ``GeoTransform`` attributes without rioxarray); the input's
        encoding of its chunks is dropped. None keeps the input's grid.
    """

    dims: Callable | None = None
    same_quantity: bool = False
    attrs: Callable | None = None
    nodata: Callable | None = None
    grid: Callable | None = None


@dataclass(frozen=True)
class Labels:
    """How a function's raster argument maps to DataArray outputs.

    dims: a callable (DataArray, bound arguments) -> the dims in the
        order the function takes them; the DataArray is transposed to
        them (other dims are refused).
    outputs: one Output per returned array (a tuple when several).
    values: a callable (transposed DataArray) -> what the function gets in
        place of the DataArray (default: its data, NumPy or dask).
    forward_nodata: the name of the function's nodata parameter, filled
        from the DataArray's nodata when the caller leaves it None.
    grid_only: the function takes the DataArray's grid, not its values:
        dims other than those it takes are dropped rather than refused.
    aligned: names of further arguments that may be DataArrays on the
        raster's grid (a mask): broadcast to the raster's dims and order
        (by xarray, so by dim name) and passed on as their data.
    """

    dims: Callable = image_dims
    outputs: tuple = (Output(same_quantity=True),)
    values: Callable = field(default=lambda array: array.data)
    forward_nodata: str = "nodata"
    grid_only: bool = False
    aligned: tuple = ()


def apply(call, bound: inspect.BoundArguments, argument: str, labels: Labels):
    """Calls call with the DataArray in bound.arguments[argument] replaced
    by what the function takes, and wraps its result(s) as DataArrays."""
    import xarray

    original = bound.arguments[argument]
    dims = tuple(labels.dims(original, bound))
    selected = original
    extra = [d for d in original.dims if d not in dims]
    if extra and labels.grid_only:
        selected = original.isel({d: 0 for d in extra}, drop=True)
    selected = selected.transpose(*dims)
    given_nodata = nodata(original)
    parameters = bound.signature.parameters
    name = labels.forward_nodata
    if name in parameters and bound.arguments.get(name) is None and given_nodata is not None:
        bound.arguments[name] = given_nodata
    for other in labels.aligned:
        value = bound.arguments.get(other)
        if is_data_array(value):
            bound.arguments[other] = value.broadcast_like(selected).transpose(*dims).data
    bound.arguments[argument] = labels.values(selected)
    results = call(*bound.args, **bound.kwargs)
    single = not isinstance(results, tuple)
    if single:
        results = (results,)
    if len(results) != len(labels.outputs):
        raise AssertionError("the function's outputs do not match its labels")
    wrapped = []
    for result, output in zip(results, labels.outputs):
        out_dims = dims if output.dims is None else tuple(output.dims(dims))
        if result.ndim != len(out_dims):
            raise AssertionError(f"output of {result.ndim} dims for dims {out_dims}")
        coords = {k: v for k, v in selected.coords.items() if set(v.dims) <= set(out_dims)}
        if output.grid is not None:
            spatial = spatial_dims(selected)
            mapping = selected.encoding.get("grid_mapping", "spatial_ref")
            coords = {
                k: v for k, v in coords.items() if k != mapping and not set(v.dims) & set(spatial)
            }
        if output.same_quantity:
            attrs = dict(selected.attrs)
            encoding = dict(selected.encoding)
        else:
            attrs = {k: v for k, v in selected.attrs.items() if k not in VALUE_ATTRS}
            encoding = {k: v for k, v in selected.encoding.items() if k == "grid_mapping"}
        if result.dtype != selected.dtype:
            # Written in the result's own dtype, not cast back to the input's.
            encoding.pop("dtype", None)
            encoding.pop("rasterio_dtype", None)
        if output.attrs is not None:
            attrs.update(output.attrs(bound))
        if output.nodata is not None:
            value = output.nodata(bound, given_nodata)
            attrs.pop("nodata", None)
            encoding.pop("_FillValue", None)
            if value is None:
                attrs.pop("_FillValue", None)
            else:
                attrs["_FillValue"] = value
        array = xarray.DataArray(result, dims=out_dims, coords=coords, attrs=attrs)
        # Not the dask array's name, which DataArray would take.
        array.name = original.name
        array.encoding = encoding
        if output.grid is not None:
            geotransform, crs, *origin = output.grid(bound)
            if crs is None:
                crs = _crs(original)
            for key in ("preferred_chunks", "chunks"):
                array.encoding.pop(key, None)
            array = _on_grid(array, spatial, geotransform, crs, *origin)
        # Back to the caller's order of the dims that remain.
        order = [d for d in original.dims if d in out_dims]
        order += [d for d in out_dims if d not in order]
        wrapped.append(array.transpose(*order))
    return wrapped[0] if single else tuple(wrapped)


def _crs(array):
    """A DataArray's CRS: rioxarray's reading, else its ``crs`` attribute."""
    if "rioxarray" in sys.modules:
        return array.rio.crs
    return array.attrs.get("crs")


def _on_grid(array, spatial, geotransform, crs, origin=(0, 0)):
    """array as the part of a geotransform's grid from pixel origin (row,
    column): y and x coordinates at its pixel centres (north-up grids),
    and the CRS and the part's geotransform written."""
    import numpy as np

    x0, dx, rx, y0, ry, dy = (float(v) for v in geotransform)
    r0, c0 = origin
    y, x = spatial
    if rx == 0 and ry == 0:
        # Counted from the whole grid's origin, so that the coordinates
        # of parts are those of the whole.
        array = array.assign_coords(
            {
                x: x0 + (np.arange(c0, c0 + array.sizes[x]) + 0.5) * dx,
                y: y0 + (np.arange(r0, r0 + array.sizes[y]) + 0.5) * dy,
            }
        )
    if r0 or c0:
        x0, y0 = x0 + c0 * dx + r0 * rx, y0 + c0 * ry + r0 * dy
    if "rioxarray" in sys.modules:
        from affine import Affine

        array = array.rio.set_spatial_dims(x_dim=x, y_dim=y)
        if crs is not None:
            array = array.rio.write_crs(crs)
        return array.rio.write_transform(Affine.from_gdal(x0, dx, rx, y0, ry, dy))
    if crs is not None:
        array.attrs["crs"] = str(crs)
    array.attrs["GeoTransform"] = " ".join(repr(v) for v in (x0, dx, rx, y0, ry, dy))
    return array


def register_accessor(functions: dict) -> None:
    """Registers the ``zor`` accessor on DataArray: ``array.zor.f(...)`` is
    ``zor_math.f(...)`` with the array as the function's raster argument."""
    import xarray

    if hasattr(xarray.DataArray, "zor"):
        return

    class ZorAccessor:
        __doc__ = (
            "zor_math's functions on this DataArray: ``array.zor.convolve(kernel)`` "
            "is ``zor_math.convolve(array, kernel)``; dims, coordinates, CRS and "
            "nodata carry over as there."
        )

        def __init__(self, array):
            self._array = array

    for name, (function, argument) in functions.items():
        setattr(ZorAccessor, name, _method(function, argument))
    xarray.register_dataarray_accessor("zor")(ZorAccessor)


def _method(function, argument: str):
    signature = inspect.signature(function)
    parameters = [p for p in signature.parameters.values() if p.name != argument]

    def method(self, *args, **kwargs):
        bound = inspect.Signature(parameters).bind(*args, **kwargs)
        bound.arguments[argument] = self._array
        return function(**bound.arguments)

    method.__name__ = function.__name__
    method.__doc__ = f"``zor_math.{function.__name__}`` with this array as ``{argument}``."
    method.__signature__ = inspect.Signature(
        [inspect.Parameter("self", inspect.Parameter.POSITIONAL_ONLY)] + parameters
    )
    return method
