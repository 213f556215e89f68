"""Geometric correction: fitting control points and rectifying a raster
onto the map grid."""

import math

import numpy as np
from qgis.core import (
    NULL,
    QgsCoordinateReferenceSystem,
    QgsFeature,
    QgsFeatureSink,
    QgsField,
    QgsFields,
    QgsGeometry,
    QgsPointXY,
    QgsProcessing,
    QgsProcessingException,
    QgsProcessingOutputString,
    QgsProcessingParameterCrs,
    QgsProcessingParameterEnum,
    QgsProcessingParameterFeatureSink,
    QgsProcessingParameterFeatureSource,
    QgsProcessingParameterField,
    QgsProcessingParameterFile,
    QgsProcessingParameterNumber,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
    QgsWkbTypes,
)
from qgis.PyQt.QtCore import QVariant

from .common import RasterSource, RasterTarget, ZorMathAlgorithm, blocks, check_nodata

KINDS = ("affine", "bilinear", "quadratic", "cubic")
KIND_LABELS = (
    "Affine (polynomial 1)",
    "Bilinear",
    "Quadratic (polynomial 2)",
    "Cubic (polynomial 3)",
)
RESAMPLING = ("nearest", "bilinear", "cubic")

POINTS_HELP = (
    "Control points come from a QGIS georeferencer .points file or a CSV file with a header "
    "(pixel, line, easting, northing, optionally id and use), or from a point layer whose "
    "points are the map positions, with fields for the image column (pixel) and line, both "
    "counted from the image's top left corner as GDAL counts them, and optionally a use "
    "field (1 control point, 0 check point)."
)


def add_point_parameters(algorithm):
    algorithm.addParameter(
        QgsProcessingParameterFile(
            "POINTS_FILE",
            "Control points file (.points or CSV)",
            optional=True,
            fileFilter="Control points (*.points *.csv);;All files (*)",
        )
    )
    algorithm.addParameter(
        QgsProcessingParameterFeatureSource(
            "POINTS_LAYER",
            "Control points layer (map positions)",
            [QgsProcessing.TypeVectorPoint],
            optional=True,
        )
    )
    for name, label in (("PIXEL_FIELD", "Image column field"), ("LINE_FIELD", "Image line field")):
        algorithm.addParameter(
            QgsProcessingParameterField(
                name,
                label,
                parentLayerParameterName="POINTS_LAYER",
                type=QgsProcessingParameterField.Numeric,
                optional=True,
            )
        )
    algorithm.addParameter(
        QgsProcessingParameterField(
            "USE_FIELD",
            "Use field (1 control, 0 check point)",
            parentLayerParameterName="POINTS_LAYER",
            type=QgsProcessingParameterField.Numeric,
            optional=True,
        )
    )


def read_points(algorithm, parameters, context, raster=None):
    """The ControlPoints of the point parameters (the file, else the layer,
    else the GCPs embedded in raster)."""
    zm = algorithm.zm
    path = algorithm.parameterAsFile(parameters, "POINTS_FILE", context)
    if path:
        with algorithm.guard("POINTS_FILE"):
            try:
                return zm.read_gcps(path)
            except OSError as error:
                raise ValueError(str(error)) from None
    source = algorithm.parameterAsSource(parameters, "POINTS_LAYER", context)
    if source is not None:
        fields = {}
        for name in ("PIXEL_FIELD", "LINE_FIELD", "USE_FIELD"):
            value = algorithm.parameterAsString(parameters, name, context)
            if not value and name != "USE_FIELD":
                algorithm.fail(name, "name the field of the points layer that holds it")
            fields[name] = value or None
        image, mapped, use, ids = [], [], [], []
        for feature in source.getFeatures():
            geometry = feature.geometry()
            if geometry.isNull() or geometry.isEmpty():
                continue
            if geometry.isMultipart():
                algorithm.fail("POINTS_LAYER", f"feature {feature.id()} is a multipoint")
            point = geometry.asPoint()
            values = []
            for name in ("PIXEL_FIELD", "LINE_FIELD"):
                value = feature[fields[name]]
                if value is None or value == NULL:
                    algorithm.fail(name, f"feature {feature.id()} has no {fields[name]}")
                values.append(float(value))
            image.append(values)
            mapped.append((point.x(), point.y()))
            if fields["USE_FIELD"]:
                flag = feature[fields["USE_FIELD"]]
                if flag not in (0, 1):
                    algorithm.fail("USE_FIELD", f"feature {feature.id()}: {flag!r} is not 0 or 1")
                use.append(flag == 1)
            else:
                use.append(True)
            ids.append(str(feature.id()))
        if not image:
            algorithm.fail("POINTS_LAYER", "the layer has no points")
        with algorithm.guard("POINTS_LAYER"):
            return zm.control_points(
                image, mapped, use=use, ids=ids, crs=source.sourceCrs().toWkt() or None
            )
    if raster is not None:
        with algorithm.guard("INPUT"):
            return zm.read_raster_gcps(raster)
    algorithm.fail("POINTS_FILE", "give a control points file or a points layer")


def points_crs(points, fallback=""):
    """The points' CRS as a QgsCoordinateReferenceSystem (invalid when none)."""
    text = points.crs or fallback
    crs = QgsCoordinateReferenceSystem()
    if text:
        crs = QgsCoordinateReferenceSystem(text)
        if not crs.isValid():
            crs = QgsCoordinateReferenceSystem.fromWkt(text)
    return crs


def _number(value):
    return NULL if value is None or not math.isfinite(value) else float(value)


class FitControlPoints(ZorMathAlgorithm):
    NAME = "fitcontrolpoints"
    DISPLAY = "Fit control points"
    GROUP = "Geometric correction"
    HELP = (
        "Fits the four transformation types (affine, bilinear, quadratic, cubic) to control "
        "points, both image to map and map to image, and writes the residual of every point "
        "for every type (in map units and in pixels) and a table of RMS errors per type, over "
        "the control points and over the check points. The recommended type is the one with "
        "the smallest check-point RMS. " + POINTS_HELP
    )

    def initAlgorithm(self, config=None):
        add_point_parameters(self)
        self.addParameter(
            QgsProcessingParameterRasterLayer(
                "INPUT", "Raster with embedded GCPs (when no points are given)", optional=True
            )
        )
        self.addParameter(
            QgsProcessingParameterFeatureSink(
                "RESIDUALS", "Residuals", QgsProcessing.TypeVectorPoint
            )
        )
        self.addParameter(
            QgsProcessingParameterFeatureSink(
                "RMS", "RMS errors per transformation type", QgsProcessing.TypeVector
            )
        )
        self.addOutput(QgsProcessingOutputString("RECOMMENDED", "Recommended transformation"))

    def processAlgorithm(self, parameters, context, feedback):
        zm = self.zm
        raster = None
        if parameters.get("INPUT"):
            raster = RasterSource(self, parameters, "INPUT", context).dataset
        points = read_points(self, parameters, context, raster)
        crs = points_crs(points)
        fits = {}
        for kind in KINDS:
            try:
                fits[kind] = points.fit(kind)
            except (zm.TooFewPointsError, zm.SingularMatrixError) as error:
                feedback.pushWarning(f"{kind}: {error}")
        if not fits:
            self.fail("POINTS_FILE", "no transformation type can be fitted to these points")

        fields = QgsFields()
        for name, kind in (
            ("type", QVariant.String),
            ("id", QVariant.String),
            ("role", QVariant.String),
            ("pixel", QVariant.Double),
            ("line", QVariant.Double),
            ("x", QVariant.Double),
            ("y", QVariant.Double),
            ("dx", QVariant.Double),
            ("dy", QVariant.Double),
            ("residual", QVariant.Double),
            ("dpixel", QVariant.Double),
            ("dline", QVariant.Double),
            ("residual_pixels", QVariant.Double),
        ):
            fields.append(QgsField(name, kind))
        sink, residuals_id = self.parameterAsSink(
            parameters, "RESIDUALS", context, fields, QgsWkbTypes.Point, crs
        )
        if sink is None:
            raise QgsProcessingException(self.invalidSinkError(parameters, "RESIDUALS"))
        for kind, pair in fits.items():
            forward, backward = pair.image_to_map.residuals, pair.map_to_image.residuals
            for i, ident in enumerate(points.ids):
                feature = QgsFeature(fields)
                feature.setGeometry(
                    QgsGeometry.fromPointXY(QgsPointXY(points.map[i, 0], points.map[i, 1]))
                )
                feature.setAttributes(
                    [
                        kind,
                        ident,
                        "control" if points.use[i] else "check",
                        float(points.image[i, 0]),
                        float(points.image[i, 1]),
                        float(points.map[i, 0]),
                        float(points.map[i, 1]),
                        float(forward[i, 0]),
                        float(forward[i, 1]),
                        float(pair.image_to_map.residual_total[i]),
                        float(backward[i, 0]),
                        float(backward[i, 1]),
                        float(pair.map_to_image.residual_total[i]),
                    ]
                )
                sink.addFeature(feature, QgsFeatureSink.FastInsert)

        fields = QgsFields()
        fields.append(QgsField("type", QVariant.String))
        for name in ("control_points", "check_points"):
            fields.append(QgsField(name, QVariant.Int))
        for name in (
            "rms_x",
            "rms_y",
            "rms_total",
            "check_rms_x",
            "check_rms_y",
            "check_rms_total",
            "rms_pixels",
            "check_rms_pixels",
        ):
            fields.append(QgsField(name, QVariant.Double))
        table, rms_id = self.parameterAsSink(
            parameters,
            "RMS",
            context,
            fields,
            QgsWkbTypes.NoGeometry,
            QgsCoordinateReferenceSystem(),
        )
        if table is None:
            raise QgsProcessingException(self.invalidSinkError(parameters, "RMS"))
        used = int(points.use.sum())
        for kind, pair in fits.items():
            f, b = pair.image_to_map, pair.map_to_image
            feature = QgsFeature(fields)
            feature.setAttributes(
                [kind, used, len(points.ids) - used]
                + [
                    _number(v)
                    for v in (
                        f.rms_x,
                        f.rms_y,
                        f.rms_total,
                        f.check_rms_x,
                        f.check_rms_y,
                        f.check_rms_total,
                        b.rms_total,
                        b.check_rms_total,
                    )
                ]
            )
            table.addFeature(feature, QgsFeatureSink.FastInsert)
            feedback.pushInfo(
                f"{kind}: RMS {f.rms_total:.4g} (map units), {b.rms_total:.4g} px; "
                f"check points {f.check_rms_total:.4g}, {b.check_rms_total:.4g} px"
            )
        checked = {
            k: p.image_to_map.check_rms_total
            for k, p in fits.items()
            if math.isfinite(p.image_to_map.check_rms_total)
        }
        recommended = min(checked, key=checked.get) if checked else ""
        if recommended:
            feedback.pushInfo(f"The check points call for the {recommended} transformation.")
        else:
            feedback.pushInfo("No check points: no transformation type is recommended.")
        return {"RESIDUALS": residuals_id, "RMS": rms_id, "RECOMMENDED": recommended}


class Rectify(ZorMathAlgorithm):
    NAME = "rectify"
    DISPLAY = "Rectify with control points"
    GROUP = "Geometric correction"
    HELP = (
        "Resamples a raster onto a north-up map grid through a polynomial fitted to control "
        "points (the map-to-image direction). The grid covers the image, with edges on whole "
        "multiples of the resolution; resolution 0 takes the size of the image's centre pixel "
        "on the map. Pixels outside the image or reading no-data pixels get the output no-data "
        "value. " + POINTS_HELP + " Without points, the GCPs embedded in the raster are used."
    )

    def initAlgorithm(self, config=None):
        self.addParameter(QgsProcessingParameterRasterLayer("INPUT", "Raster to rectify"))
        add_point_parameters(self)
        self.addParameter(
            QgsProcessingParameterEnum("TRANSFORM", "Transformation", KIND_LABELS, defaultValue=0)
        )
        self.addParameter(
            QgsProcessingParameterEnum(
                "RESAMPLING",
                "Resampling",
                ["Nearest neighbour", "Bilinear", "Cubic convolution"],
                defaultValue=2,
            )
        )
        self.addParameter(
            QgsProcessingParameterNumber(
                "RESOLUTION",
                "Output resolution (map units; 0: the image's own)",
                QgsProcessingParameterNumber.Double,
                defaultValue=0.0,
                minValue=0.0,
            )
        )
        self.addParameter(
            QgsProcessingParameterNumber(
                "SOURCE_NODATA",
                "Input no-data value (default: the bands' own)",
                QgsProcessingParameterNumber.Double,
                optional=True,
            )
        )
        self.addParameter(
            QgsProcessingParameterNumber(
                "NODATA",
                "Output no-data value (default: the input's, else 0 or NaN)",
                QgsProcessingParameterNumber.Double,
                optional=True,
            )
        )
        self.addParameter(
            QgsProcessingParameterCrs(
                "TARGET_CRS", "Map CRS (default: the control points')", optional=True
            )
        )
        self.addParameter(QgsProcessingParameterRasterDestination("OUTPUT", "Rectified"))

    def processAlgorithm(self, parameters, context, feedback):
        zm = self.zm
        source = RasterSource(self, parameters, "INPUT", context)
        points = read_points(self, parameters, context, source.dataset)
        kind = KINDS[self.parameterAsEnum(parameters, "TRANSFORM", context)]
        resampling = RESAMPLING[self.parameterAsEnum(parameters, "RESAMPLING", context)]
        with self.guard("TRANSFORM"):
            pair = points.fit(kind)
        feedback.pushInfo(
            f"{kind}: RMS {pair.image_to_map.rms_total:.4g} map units, "
            f"{pair.map_to_image.rms_total:.4g} px (control points)"
        )
        bands = source.bands(parameters, None, context)
        dtype = source.dtype(bands)
        shape = (source.rows, source.columns)

        resolution = self.parameterAsDouble(parameters, "RESOLUTION", context)
        if resolution == 0:
            # The centre pixel's side on the map: the square root of the area
            # its corners enclose.
            r, c = shape[0] / 2, shape[1] / 2
            corners = pair.image_to_map.apply([[c, r], [c + 1, r], [c + 1, r + 1], [c, r + 1]])
            x, y = corners[:, 0], corners[:, 1]
            resolution = math.sqrt(abs(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1))) / 2)
            feedback.pushInfo(f"Resolution {resolution:.6g} map units")
        with self.guard("RESOLUTION"):
            grid = zm.covering_grid(pair, shape, resolution)

        nodata = None
        if parameters.get("SOURCE_NODATA") is not None:
            nodata = check_nodata(
                self,
                "SOURCE_NODATA",
                self.parameterAsDouble(parameters, "SOURCE_NODATA", context),
                dtype,
            )
            per_band = None
        else:
            values = [source.nodata(b) for b in bands]
            per_band = values if any(v is not None for v in values) else None
            if per_band is not None and len(set(map(repr, values))) == 1:
                nodata, per_band = values[0], None
        if parameters.get("NODATA") is not None:
            dst_nodata = check_nodata(
                self, "NODATA", self.parameterAsDouble(parameters, "NODATA", context), dtype
            )
        elif nodata is not None:
            dst_nodata = nodata
        else:
            dst_nodata = math.nan if dtype.kind == "f" else 0.0

        crs = QgsCoordinateReferenceSystem()
        if parameters.get("TARGET_CRS"):
            crs = self.parameterAsCrs(parameters, "TARGET_CRS", context)
        if not crs.isValid():
            crs = points_crs(points, source.dataset.GetGCPProjection())
        if not crs.isValid():
            feedback.pushWarning(
                "No CRS is known for the control points: the output has " "none (give TARGET_CRS)"
            )
        output = self.parameterAsOutputLayer(parameters, "OUTPUT", context)
        rows, columns = grid.shape
        with RasterTarget(
            self,
            "OUTPUT",
            output,
            (len(bands), rows, columns),
            dtype,
            grid.geotransform,
            crs.toWkt() if crs.isValid() else "",
            dst_nodata,
        ) as target:
            for r0, r1 in blocks(rows, feedback):
                window = (slice(r0, r1), slice(0, columns))
                with self.guard("INPUT"):
                    part = zm.source_window(pair, grid, shape, window=window, resampling=resampling)
                if part is None:
                    block = np.full((len(bands), r1 - r0, columns), dst_nodata, dtype=dtype)
                else:
                    data = source.read(bands, *part)
                    mask = None
                    if per_band is not None:
                        mask = source.mask(bands, data)
                    with self.guard("INPUT"):
                        block = zm.rectify(
                            data,
                            pair,
                            grid,
                            resampling=resampling,
                            nodata=nodata,
                            mask=mask,
                            dst_nodata=dst_nodata,
                            window=window,
                            source_offset=(part[0].start, part[1].start),
                            source_shape=shape,
                        )
                target.write(block, r0)
            target.commit(feedback)
        return {"OUTPUT": output}
