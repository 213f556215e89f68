"""What the algorithms share: the base class, errors that name their
parameter, rasters read and written by blocks of rows, and cancellation.

Long work goes by blocks of BLOCK_ROWS rows: the feedback object's
progress moves after each block and a cancelled run stops before the next
one. Outputs are written to a temporary file beside the target and moved
into place only when the run completes, so that a failed or cancelled run
leaves no output file.
"""

import contextlib
import json
import math
import os
import uuid

import numpy as np
from osgeo import gdal, gdal_array
from qgis.core import (
    QgsCoordinateReferenceSystem,
    QgsFeatureRequest,
    QgsProcessingAlgorithm,
    QgsProcessingException,
    QgsRasterFileWriter,
)

from . import package

BLOCK_ROWS = 256
CANCELLED = "Cancelled: no output was written"

# GDAL's data types that the package takes, as NumPy dtypes.
_GDAL_TYPES = {
    gdal.GDT_Byte: np.uint8,
    gdal.GDT_UInt16: np.uint16,
    gdal.GDT_Int16: np.int16,
    gdal.GDT_UInt32: np.uint32,
    gdal.GDT_Int32: np.int32,
    gdal.GDT_Float32: np.float32,
    gdal.GDT_Float64: np.float64,
}


class ZorMathAlgorithm(QgsProcessingAlgorithm):
    """Base of the provider's algorithms: NAME, DISPLAY, GROUP and HELP
    class attributes, the package as ``self.zm``, and errors that name
    their parameter."""

    NAME = DISPLAY = GROUP = HELP = ""

    def name(self):
        return self.NAME

    def displayName(self):
        return self.DISPLAY

    def group(self):
        return self.GROUP

    def groupId(self):
        return self.GROUP.lower().replace(" ", "")

    def shortHelpString(self):
        return self.HELP

    def createInstance(self):
        return type(self)()

    def canExecute(self):
        module, reason = package.load()
        return (module is not None, reason or "")

    @property
    def zm(self):
        module, reason = package.load()
        if module is None:
            raise QgsProcessingException(reason)
        return module

    def fail(self, name, message):
        """Raise QgsProcessingException naming parameter name."""
        definition = self.parameterDefinition(name)
        label = definition.description() if definition is not None else name
        raise QgsProcessingException(f"{label} ({name}): {message}")

    @contextlib.contextmanager
    def guard(self, name):
        """The package's argument and computation errors, as errors of
        parameter name."""
        try:
            yield
        except QgsProcessingException:
            raise
        except (ValueError, TypeError, self.zm.ZorMathError) as error:
            self.fail(name, str(error))


def check_cancelled(feedback):
    if feedback is not None and feedback.isCanceled():
        raise QgsProcessingException(CANCELLED)


def blocks(rows, feedback, start=0.0, end=100.0):
    """(first row, end row) of each block of BLOCK_ROWS rows, with progress
    from start to end percent and a stop when the run is cancelled."""
    step = max(1, int(BLOCK_ROWS))
    for r0 in range(0, rows, step):
        check_cancelled(feedback)
        r1 = min(rows, r0 + step)
        yield r0, r1
        feedback.setProgress(start + (end - start) * r1 / rows)
    check_cancelled(feedback)


class RasterSource:
    """A GDAL raster behind a QGIS raster layer."""

    def __init__(self, algorithm, parameters, name, context):
        layer = algorithm.parameterAsRasterLayer(parameters, name, context)
        if layer is None:
            algorithm.fail(name, "no raster layer given")
        if layer.providerType() != "gdal":
            algorithm.fail(
                name,
                f"the layer's provider is {layer.providerType()!r}; only "
                "rasters that GDAL reads are taken",
            )
        self.dataset = gdal.Open(layer.source())
        if self.dataset is None:
            algorithm.fail(
                name, f"GDAL cannot open {layer.source()!r}: " f"{gdal.GetLastErrorMsg()}"
            )
        self.algorithm, self.parameter, self.layer = algorithm, name, layer
        self.rows, self.columns = self.dataset.RasterYSize, self.dataset.RasterXSize
        self.count = self.dataset.RasterCount
        self.geotransform = tuple(self.dataset.GetGeoTransform(can_return_null=True) or ())
        self.crs_wkt = self.dataset.GetProjection() or layer.crs().toWkt()

    def bands(self, parameters, name, context, default=None):
        """The 1-based bands chosen by a band parameter (all when empty)."""
        if name is None:
            chosen = []
        else:
            chosen = self.algorithm.parameterAsInts(parameters, name, context)
        if not chosen:
            chosen = list(default) if default is not None else list(range(1, self.count + 1))
        for band in chosen:
            if not 1 <= band <= self.count:
                self.algorithm.fail(
                    name or self.parameter, f"band {band} is not among the raster's {self.count}"
                )
        return chosen

    def dtype(self, bands):
        types = {self.dataset.GetRasterBand(b).DataType for b in bands}
        if len(types) != 1:
            self.algorithm.fail(
                self.parameter,
                "the bands have different data types: "
                + ", ".join(gdal.GetDataTypeName(t) for t in sorted(types)),
            )
        kind = types.pop()
        if kind not in _GDAL_TYPES:
            self.algorithm.fail(
                self.parameter,
                f"data type {gdal.GetDataTypeName(kind)} is "
                "not taken (Byte, UInt16, Int16, UInt32, Int32, Float32, Float64)",
            )
        return np.dtype(_GDAL_TYPES[kind])

    def nodata(self, band):
        return self.dataset.GetRasterBand(band).GetNoDataValue()

    def read(self, bands, rows, columns=None):
        """(bands, rows, columns) of the chosen bands, by slices."""
        columns = slice(0, self.columns) if columns is None else columns
        return np.stack(
            [
                self.dataset.GetRasterBand(b).ReadAsArray(
                    columns.start, rows.start, columns.stop - columns.start, rows.stop - rows.start
                )
                for b in bands
            ]
        )

    def mask(self, bands, data):
        """True where a band of data holds its no-data value (None when no
        band has one)."""
        invalid = None
        for i, band in enumerate(bands):
            value = self.nodata(band)
            if value is None:
                continue
            hits = np.isnan(data[i]) if math.isnan(value) else data[i] == value
            if invalid is None:
                invalid = np.zeros(data.shape, dtype=bool)
            invalid[i] = hits
        return invalid


def gdal_type(dtype):
    return gdal_array.NumericTypeCodeToGDALTypeCode(np.dtype(dtype))


def check_nodata(algorithm, name, value, dtype):
    """value as a float that dtype holds exactly."""
    dtype = np.dtype(dtype)
    if value is None:
        return None
    value = float(value)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        if value != math.floor(value) or not info.min <= value <= info.max:
            algorithm.fail(
                name,
                f"{value:g} is not a whole number in the {dtype} range " f"{info.min}..{info.max}",
            )
    elif not math.isnan(value) and float(dtype.type(value)) != value:
        algorithm.fail(name, f"{value!r} is not exactly a {dtype} value")
    return value


class RasterTarget:
    """An output raster written by blocks of rows into a temporary GeoTIFF
    beside the target; ``commit()`` moves it into place (converting it when
    the target's extension names another format). Leaving the ``with``
    block without committing deletes the temporary file."""

    def __init__(self, algorithm, name, path, shape, dtype, geotransform, crs_wkt, nodata=None):
        self.algorithm, self.name, self.path = algorithm, name, path
        folder = os.path.dirname(os.path.abspath(path))
        os.makedirs(folder, exist_ok=True)
        self.temp = os.path.join(folder, f".{os.path.basename(path)}.{uuid.uuid4().hex}.part.tif")
        extension = os.path.splitext(path)[1].lower().lstrip(".")
        self.driver = QgsRasterFileWriter.driverForExtension(extension) or "GTiff"
        bands, rows, columns = shape
        options = ["TILED=YES", "COMPRESS=DEFLATE", "BIGTIFF=IF_SAFER"]
        self.dataset = gdal.GetDriverByName("GTiff").Create(
            self.temp, columns, rows, bands, gdal_type(dtype), options
        )
        if self.dataset is None:
            algorithm.fail(name, f"cannot create {self.temp}: {gdal.GetLastErrorMsg()}")
        if geotransform:
            self.dataset.SetGeoTransform(geotransform)
        if crs_wkt:
            self.dataset.SetProjection(crs_wkt)
        if nodata is not None:
            for b in range(bands):
                self.dataset.GetRasterBand(b + 1).SetNoDataValue(nodata)
        self.committed = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if not self.committed:
            self.dataset = None
            gdal.GetDriverByName("GTiff").Delete(self.temp)
            for leftover in (self.temp, self.temp + ".aux.xml"):
                if os.path.exists(leftover):
                    os.remove(leftover)
        return False

    def band(self, number):
        return self.dataset.GetRasterBand(number)

    def write(self, block, row):
        """block (bands, rows, columns) at the given first row."""
        for i in range(block.shape[0]):
            if self.dataset.GetRasterBand(i + 1).WriteArray(block[i], 0, row) != 0:
                self.algorithm.fail(
                    self.name, f"cannot write {self.temp}: " f"{gdal.GetLastErrorMsg()}"
                )

    def commit(self, feedback=None):
        check_cancelled(feedback)
        self.dataset.FlushCache()
        self.dataset = None
        gtiff = gdal.GetDriverByName("GTiff")
        if os.path.exists(self.path):
            driver = gdal.IdentifyDriver(self.path)
            if driver is None or driver.Delete(self.path) != 0:
                os.remove(self.path)
        if self.driver == "GTiff":
            if gtiff.Rename(self.path, self.temp) != 0:
                self.algorithm.fail(
                    self.name,
                    f"cannot move {self.temp} to {self.path}: " f"{gdal.GetLastErrorMsg()}",
                )
        else:
            done = gdal.Translate(self.path, self.temp, format=self.driver)
            if done is None:
                self.algorithm.fail(
                    self.name,
                    f"cannot write {self.path} as {self.driver}: " f"{gdal.GetLastErrorMsg()}",
                )
            done = None
            gtiff.Delete(self.temp)
        self.committed = True
        return self.path


def polygons(algorithm, parameters, name, field_name, context, crs_wkt):
    """(geometry as GeoJSON, value of field_name) of every feature of a
    polygon layer parameter, in the raster's CRS."""
    source = algorithm.parameterAsSource(parameters, name, context)
    if source is None:
        algorithm.fail(name, "no layer given")
    if source.fields().lookupField(field_name) < 0:
        algorithm.fail(name, f"the layer has no field {field_name!r}")
    request = QgsFeatureRequest()
    crs = QgsCoordinateReferenceSystem.fromWkt(crs_wkt) if crs_wkt else None
    if crs is not None and crs.isValid():
        request.setDestinationCrs(crs, context.transformContext())
    result = []
    for feature in source.getFeatures(request):
        geometry = feature.geometry()
        if geometry.isNull() or geometry.isEmpty():
            continue
        result.append((json.loads(geometry.asJson(17)), feature[field_name], feature))
    if not result:
        algorithm.fail(name, "the layer has no polygons")
    return result
