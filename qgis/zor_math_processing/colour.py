"""RGB to and from hue, saturation and intensity."""

import numpy as np
from qgis.core import (
    QgsProcessingParameterBand,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
)

from .common import RasterSource, RasterTarget, ZorMathAlgorithm, blocks, check_nodata


class _Conversion(ZorMathAlgorithm):
    GROUP = "Colour"
    CHANNELS = ()

    def initAlgorithm(self, config=None):
        self.addParameter(QgsProcessingParameterRasterLayer("INPUT", "Raster"))
        for number, (name, label) in enumerate(self.CHANNELS, start=1):
            self.addParameter(
                QgsProcessingParameterBand(
                    name,
                    f"{label} (default {number})",
                    defaultValue=number,
                    parentLayerParameterName="INPUT",
                    optional=True,
                )
            )
        self.addParameter(QgsProcessingParameterRasterDestination("OUTPUT", self.OUTPUT_LABEL))

    def models(self, dtype):
        """(the dtype the package takes, the output dtype)."""
        raise NotImplementedError

    def prepare(self, data):
        """The block as the package takes it."""
        return data

    def processAlgorithm(self, parameters, context, feedback):
        source = RasterSource(self, parameters, "INPUT", context)
        bands = [
            source.bands(parameters, name, context, default=[number])[0]
            for number, (name, _) in enumerate(self.CHANNELS, start=1)
        ]
        in_dtype, out_dtype = self.models(source.dtype(bands))
        values = {repr(v): v for v in (source.nodata(b) for b in bands) if v is not None}
        if len(values) > 1:
            self.fail("INPUT", "the three bands have different no-data values")
        nodata = check_nodata(self, "INPUT", next(iter(values.values()), None), out_dtype)
        output = self.parameterAsOutputLayer(parameters, "OUTPUT", context)
        with RasterTarget(
            self,
            "OUTPUT",
            output,
            (3, source.rows, source.columns),
            out_dtype,
            source.geotransform,
            source.crs_wkt,
            nodata,
        ) as target:
            for r0, r1 in blocks(source.rows, feedback):
                data = source.read(bands, slice(r0, r1))
                invalid = source.mask(bands, data)
                data = self.prepare(data).astype(in_dtype, copy=False)
                with self.guard("INPUT"):
                    if invalid is None:
                        result = self.convert(data)
                    else:
                        result = self.convert(np.ma.MaskedArray(data, invalid)).filled(nodata)
                target.write(result, r0)
            target.commit(feedback)
        return {"OUTPUT": output}


class RgbToHsi(_Conversion):
    NAME = "rgbtohsi"
    DISPLAY = "RGB to HSI"
    OUTPUT_LABEL = "HSI"
    CHANNELS = (("RED", "Red band"), ("GREEN", "Green band"), ("BLUE", "Blue band"))
    HELP = (
        "Converts three bands of red, green and blue to hue, saturation and intensity (the "
        "hexcone model: intensity is the largest channel). Byte bands give UInt16 bands: hue "
        "in whole degrees 0..359, saturation and intensity 0..255. Other bands are read as "
        "Float64 and give Float64: hue in degrees, saturation 0..1, intensity the largest "
        "channel (values must not be negative). A pixel with no data in any band has no data "
        "in all three outputs."
    )

    def models(self, dtype):
        if dtype == np.uint8:
            return np.dtype(np.uint8), np.dtype(np.uint16)
        return np.dtype(np.float64), np.dtype(np.float64)

    def convert(self, data):
        return self.zm.rgb_to_hsi(data)


class HsiToRgb(_Conversion):
    NAME = "hsitorgb"
    DISPLAY = "HSI to RGB"
    OUTPUT_LABEL = "RGB"
    CHANNELS = (
        ("HUE", "Hue band"),
        ("SATURATION", "Saturation band"),
        ("INTENSITY", "Intensity band"),
    )
    HELP = (
        "Converts hue, saturation and intensity bands to red, green and blue. Byte bands: the "
        "byte model (hexcone), hue as a byte (0..255 for 0..360 degrees), saturation and "
        "intensity 0..255, giving Byte bands. UInt16 bands as RGB to HSI writes them (hue in "
        "whole degrees) have their hue taken to the byte hue, (degrees * 255 + 359) / 360, and "
        "go through the byte model. Other bands are read as Float64: the trigonometric model, "
        "hue in degrees, saturation 0..1, intensity the mean of the three channels, giving "
        "Float64 bands."
    )

    def models(self, dtype):
        self.degrees = dtype == np.uint16
        if dtype in (np.uint8, np.uint16):
            return np.dtype(np.uint8), np.dtype(np.uint8)
        return np.dtype(np.float64), np.dtype(np.float64)

    def prepare(self, data):
        if not self.degrees:
            return data
        if data[0].max(initial=0) > 359 or data[1:].max(initial=0) > 255:
            self.fail(
                "INPUT",
                "UInt16 bands must hold hue in degrees (0..359) and saturation "
                "and intensity in 0..255, as RGB to HSI writes them",
            )
        data = data.copy()
        data[0] = (data[0].astype(np.uint32) * 255 + 359) // 360
        return data

    def convert(self, data):
        return self.zm.hsi_to_rgb(data)
