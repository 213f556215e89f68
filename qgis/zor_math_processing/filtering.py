"""Filtering with a kernel."""

import numpy as np
from qgis.core import (
    QgsProcessingParameterBand,
    QgsProcessingParameterEnum,
    QgsProcessingParameterNumber,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
    QgsProcessingParameterString,
)

from .common import RasterSource, RasterTarget, ZorMathAlgorithm, blocks, check_nodata

# The package's named kernels (zor_math._kernels.NAMED) by their titles here;
# the titles are the plugin's own, so that it lists them even before the
# package is found.
KERNELS = {
    "Mean 3x3": "mean3",
    "Mean 5x5": "mean5",
    "Binomial (Gaussian) 3x3": "gauss3",
    "Binomial (Gaussian) 5x5": "gauss5",
    "Sharpen 3x3": "sharpen",
    "Laplacian 3x3": "laplace",
    "Edges 3x3": "edges",
    "Sobel, horizontal edges": "sobel_y",
    "Sobel, vertical edges": "sobel_x",
}
CUSTOM = "Custom (the kernel text)"
KERNEL_NAMES = (CUSTOM,) + tuple(KERNELS)
DATA_TYPES = ("The input's", "Float32", "Float64")
FILTERED_TYPES = tuple(
    np.dtype(t) for t in (np.uint8, np.int8, np.uint16, np.int16, np.int32, np.float32, np.float64)
)


class Filter(ZorMathAlgorithm):
    NAME = "filter"
    DISPLAY = "Filter with a kernel"
    GROUP = "Filtering"
    HELP = (
        "Filters each chosen band with a kernel (a named one, or weights typed row by row: "
        "rows separated by ';' or new lines, weights by spaces or commas, fractions such as "
        "1/9 allowed) plus a bias. The kernel is applied as given (a correlation), with the "
        "running sum in single precision; integer outputs are clamped to their type and "
        "truncated toward zero. Pixels that no whole window reaches (the first kernel_rows // 2 "
        "rows, the last kernel_rows - kernel_rows // 2, likewise columns) keep their values. "
        "A window that has a no-data pixel under a nonzero weight gives no data."
    )

    def initAlgorithm(self, config=None):
        self.addParameter(QgsProcessingParameterRasterLayer("INPUT", "Raster"))
        self.addParameter(
            QgsProcessingParameterBand(
                "BANDS",
                "Bands (default: all)",
                parentLayerParameterName="INPUT",
                optional=True,
                allowMultiple=True,
            )
        )
        self.addParameter(
            QgsProcessingParameterEnum("KERNEL", "Kernel", KERNEL_NAMES, defaultValue=1)
        )
        self.addParameter(
            QgsProcessingParameterString(
                "CUSTOM_KERNEL",
                "Kernel weights (for the custom kernel)",
                optional=True,
                multiLine=True,
            )
        )
        self.addParameter(
            QgsProcessingParameterNumber(
                "BIAS", "Bias", QgsProcessingParameterNumber.Double, defaultValue=0.0
            )
        )
        self.addParameter(
            QgsProcessingParameterEnum("DATA_TYPE", "Output data type", DATA_TYPES, defaultValue=0)
        )
        self.addParameter(QgsProcessingParameterRasterDestination("OUTPUT", "Filtered"))

    def kernel(self, parameters, context):
        name = KERNEL_NAMES[self.parameterAsEnum(parameters, "KERNEL", context)]
        if name != CUSTOM:
            return self.zm._kernels.NAMED[KERNELS[name]]
        text = self.parameterAsString(parameters, "CUSTOM_KERNEL", context)
        if not text.strip():
            self.fail("CUSTOM_KERNEL", "type the weights of the custom kernel")
        try:
            return self.zm._kernels.parse_kernel(text)
        except ValueError as error:
            self.fail("CUSTOM_KERNEL", str(error))

    def processAlgorithm(self, parameters, context, feedback):
        zm = self.zm
        source = RasterSource(self, parameters, "INPUT", context)
        bands = source.bands(parameters, "BANDS", context)
        kernel = self.kernel(parameters, context)
        bias = self.parameterAsDouble(parameters, "BIAS", context)
        choice = self.parameterAsEnum(parameters, "DATA_TYPE", context)
        dtype = (
            source.dtype(bands) if choice == 0 else np.dtype((np.float32, np.float64)[choice - 1])
        )
        if dtype not in FILTERED_TYPES:
            self.fail("DATA_TYPE", f"{dtype} is not filtered; choose Float32 or Float64")
        nodata = [check_nodata(self, "INPUT", source.nodata(b), dtype) for b in bands]
        if len(set(map(repr, nodata))) > 1:
            self.fail("INPUT", "the bands have different no-data values")
        output = self.parameterAsOutputLayer(parameters, "OUTPUT", context)
        kh = kernel.shape[0]
        top = kh // 2
        rows = source.rows
        with RasterTarget(
            self,
            "OUTPUT",
            output,
            (len(bands), rows, source.columns),
            dtype,
            source.geotransform,
            source.crs_wkt,
            nodata[0],
        ) as target:
            for r0, r1 in blocks(rows, feedback):
                # The rows the block's windows read: the window written at
                # row r reads rows r - top .. r - top + kh - 1.
                a, b = max(0, r0 - top), min(rows, r1 - top + kh)
                data = source.read(bands, slice(a, b)).astype(dtype, copy=False)
                block = np.empty((len(bands), r1 - r0, source.columns), dtype=dtype)
                for i in range(len(bands)):
                    with self.guard("KERNEL"):
                        result = zm.convolve(data[i], kernel, bias=bias, nodata=nodata[i])
                    block[i] = result[r0 - a : r1 - a]
                target.write(block, r0)
            target.commit(feedback)
        return {"OUTPUT": output}
