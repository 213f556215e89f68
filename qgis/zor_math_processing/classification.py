"""Supervised classification from training polygons, with the accuracy
report against test polygons."""

import html
import math
import os

import numpy as np
from osgeo import gdal
from qgis.core import (
    NULL,
    QgsCoordinateReferenceSystem,
    QgsFeature,
    QgsFeatureSink,
    QgsField,
    QgsFields,
    QgsProcessing,
    QgsProcessingException,
    QgsProcessingLayerPostProcessorInterface,
    QgsProcessingOutputNumber,
    QgsProcessingParameterBand,
    QgsProcessingParameterBoolean,
    QgsProcessingParameterDefinition,
    QgsProcessingParameterEnum,
    QgsProcessingParameterFeatureSink,
    QgsProcessingParameterFeatureSource,
    QgsProcessingParameterField,
    QgsProcessingParameterFileDestination,
    QgsProcessingParameterNumber,
    QgsProcessingParameterRasterDestination,
    QgsProcessingParameterRasterLayer,
    QgsWkbTypes,
)
from qgis.PyQt.QtCore import QVariant

from .common import RasterSource, RasterTarget, ZorMathAlgorithm, blocks, polygons

RULES = (
    "maximum_likelihood",
    "minimum_distance",
    "mahalanobis",
    "parallelepiped",
    "spectral_angle",
    "neural_network",
)
RULE_LABELS = (
    "Maximum likelihood",
    "Minimum distance",
    "Mahalanobis distance",
    "Parallelepiped",
    "Spectral angle",
    "Neural network",
)
THRESHOLD_RULES = ("minimum_distance", "mahalanobis", "spectral_angle")
UNCLASSIFIED = 0


class StyleOnLoad(QgsProcessingLayerPostProcessorInterface):
    """Applies the class map's style when Processing loads the layer."""

    # Processing keeps a pointer only: the instances are held here.
    kept = []

    def __init__(self, path):
        super().__init__()
        self.path = path

    def postProcessLayer(self, layer, context, feedback):
        layer.loadNamedStyle(self.path)
        layer.triggerRepaint()

    @classmethod
    def create(cls, path):
        cls.kept.append(cls(path))
        return cls.kept[-1]


class Classes:
    """Class codes, names and colours from a layer's class field."""

    def __init__(self, algorithm, features, colour_field, numeric):
        self.numeric = numeric
        names, colours = {}, {}
        for _, value, feature in features:
            if value is None or value == NULL:
                algorithm.fail("CLASS_FIELD", f"feature {feature.id()} has no class")
            key = self.key(algorithm, "CLASS_FIELD", value)
            if colour_field and key not in colours:
                colour = feature[colour_field]
                if colour is not None and colour != NULL and str(colour).strip():
                    colours[key] = str(colour)
            names.setdefault(key, str(value))
        keys = sorted(names)
        # Codes: the field's own integers, or 1, 2, ... for names in order.
        self.codes = [k if numeric else i + 1 for i, k in enumerate(keys)]
        self.code_of = dict(zip(keys, self.codes))
        self.names = [names[k] for k in keys]
        zm_style = algorithm.zm._style
        self.colours = []
        for i, k in enumerate(keys):
            try:
                self.colours.append(
                    zm_style.parse_colour(colours.get(k, zm_style.default_colour(i)))
                )
            except (TypeError, ValueError) as error:
                algorithm.fail("COLOUR_FIELD", f"class {names[k]!r}: {error}")
        if max(self.codes) > 65535:
            algorithm.fail("CLASS_FIELD", f"class code {max(self.codes)} is above 65535")
        self.dtype = np.dtype(np.uint8 if max(self.codes) <= 255 else np.uint16)

    def key(self, algorithm, parameter, value):
        if not self.numeric:
            return str(value)
        number = float(value)
        if number != math.floor(number) or not 1 <= number:
            algorithm.fail(
                parameter,
                f"class code {value!r} is not a whole number of 1 or more "
                f"({UNCLASSIFIED} marks unclassified pixels)",
            )
        return int(number)

    def shapes(self, algorithm, parameter, features):
        """(geometry, code) pairs; a class unknown to the training layer fails."""
        result = []
        for geometry, value, feature in features:
            if value is None or value == NULL:
                algorithm.fail(parameter, f"feature {feature.id()} has no class")
            key = self.key(algorithm, parameter, value)
            if key not in self.code_of:
                algorithm.fail(
                    parameter,
                    f"class {value!r} of feature {feature.id()} is not "
                    "among the training classes",
                )
            result.append((geometry, self.code_of[key]))
        return result


class Classify(ZorMathAlgorithm):
    NAME = "classify"
    DISPLAY = "Supervised classification"
    GROUP = "Classification"
    HELP = (
        "Classifies every pixel of a raster by a decision rule (maximum likelihood, minimum "
        "distance, Mahalanobis, parallelepiped, spectral angle) or the neural network, trained "
        "on the pixels whose centres lie inside the training polygons. The class field holds "
        "names (coded 1, 2, ... in sorted order) or integer codes of 1 or more. The class map "
        "has 0 for unclassified pixels and pixels without data (no data in any band), a colour "
        "table, category names and a style beside it (.qml) that shows only the classes. With "
        "a test layer, the accuracy report: confusion matrix (reference rows, predicted "
        "columns, the last one unclassified), producer's and user's accuracy per class, "
        "overall accuracy and kappa, as a table and an HTML page."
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
            QgsProcessingParameterFeatureSource(
                "TRAINING", "Training polygons", [QgsProcessing.TypeVectorPolygon]
            )
        )
        self.addParameter(
            QgsProcessingParameterField(
                "CLASS_FIELD", "Class field", parentLayerParameterName="TRAINING"
            )
        )
        self.addParameter(
            QgsProcessingParameterField(
                "COLOUR_FIELD",
                "Colour field (#rrggbb)",
                parentLayerParameterName="TRAINING",
                type=QgsProcessingParameterField.String,
                optional=True,
            )
        )
        self.addParameter(QgsProcessingParameterEnum("RULE", "Rule", RULE_LABELS, defaultValue=0))
        self.addParameter(
            QgsProcessingParameterNumber(
                "THRESHOLD",
                "Rejection threshold (minimum distance, Mahalanobis, spectral angle)",
                QgsProcessingParameterNumber.Double,
                optional=True,
            )
        )
        advanced = [
            QgsProcessingParameterBoolean(
                "FORCE_ASSIGN",
                "Parallelepiped: assign pixels outside every box",
                defaultValue=False,
            ),
            QgsProcessingParameterNumber(
                "HIDDEN",
                "Network: hidden nodes",
                QgsProcessingParameterNumber.Integer,
                10,
                minValue=1,
            ),
            QgsProcessingParameterNumber(
                "EPOCHS",
                "Network: training passes",
                QgsProcessingParameterNumber.Integer,
                150,
                minValue=0,
            ),
            QgsProcessingParameterNumber(
                "LEARNING_RATE", "Network: learning rate", QgsProcessingParameterNumber.Double, 0.1
            ),
            QgsProcessingParameterNumber(
                "INPUT_SCALE",
                "Network: input scale (1/255 for 8-bit)",
                QgsProcessingParameterNumber.Double,
                1 / 255,
            ),
            QgsProcessingParameterNumber(
                "SEED", "Network: seed", QgsProcessingParameterNumber.Integer, 0, minValue=0
            ),
        ]
        for parameter in advanced:
            parameter.setFlags(parameter.flags() | QgsProcessingParameterDefinition.FlagAdvanced)
            self.addParameter(parameter)
        self.addParameter(
            QgsProcessingParameterFeatureSource(
                "TEST",
                "Test polygons (for the accuracy report)",
                [QgsProcessing.TypeVectorPolygon],
                optional=True,
            )
        )
        self.addParameter(
            QgsProcessingParameterField(
                "TEST_FIELD",
                "Test class field (default: the training's)",
                parentLayerParameterName="TEST",
                optional=True,
            )
        )
        self.addParameter(QgsProcessingParameterRasterDestination("OUTPUT", "Class map"))
        self.addParameter(
            QgsProcessingParameterFeatureSink(
                "ACCURACY",
                "Accuracy table",
                QgsProcessing.TypeVector,
                optional=True,
                createByDefault=True,
            )
        )
        self.addParameter(
            QgsProcessingParameterFileDestination(
                "REPORT",
                "Accuracy report",
                "HTML files (*.html)",
                optional=True,
                createByDefault=True,
            )
        )
        self.addOutput(QgsProcessingOutputNumber("OVERALL_ACCURACY", "Overall accuracy"))
        self.addOutput(QgsProcessingOutputNumber("KAPPA", "Kappa"))

    def classifier(self, parameters, context):
        rule = RULES[self.parameterAsEnum(parameters, "RULE", context)]
        options = {}
        if parameters.get("THRESHOLD") is not None:
            if rule not in THRESHOLD_RULES:
                self.fail("THRESHOLD", f"the {rule.replace('_', ' ')} rule takes no threshold")
            options["threshold"] = self.parameterAsDouble(parameters, "THRESHOLD", context)
        if rule == "parallelepiped":
            options["force_assign"] = self.parameterAsBoolean(parameters, "FORCE_ASSIGN", context)
        if rule == "neural_network":
            options.update(
                hidden=self.parameterAsInt(parameters, "HIDDEN", context),
                epochs=self.parameterAsInt(parameters, "EPOCHS", context),
                learning_rate=self.parameterAsDouble(parameters, "LEARNING_RATE", context),
                input_scale=self.parameterAsDouble(parameters, "INPUT_SCALE", context),
                seed=self.parameterAsInt(parameters, "SEED", context),
            )
        return rule, self.zm.Classifier(rule, nodata_label=UNCLASSIFIED, **options)

    def processAlgorithm(self, parameters, context, feedback):
        zm = self.zm
        source = RasterSource(self, parameters, "INPUT", context)
        if not source.geotransform:
            self.fail("INPUT", "the raster is not georeferenced")
        bands = source.bands(parameters, "BANDS", context)
        source.dtype(bands)
        shape = (source.rows, source.columns)

        class_field = self.parameterAsString(parameters, "CLASS_FIELD", context)
        colour_field = self.parameterAsString(parameters, "COLOUR_FIELD", context) or None
        training = polygons(self, parameters, "TRAINING", class_field, context, source.crs_wkt)
        layer_fields = self.parameterAsSource(parameters, "TRAINING", context).fields()
        numeric = layer_fields.field(class_field).isNumeric()
        classes = Classes(self, training, colour_field, numeric)
        with self.guard("TRAINING"):
            labels = zm.rasterize(
                classes.shapes(self, "TRAINING", training),
                shape,
                source.geotransform,
                fill=UNCLASSIFIED,
                dtype=classes.dtype,
            )

        reference = None
        if parameters.get("TEST"):
            test_field = self.parameterAsString(parameters, "TEST_FIELD", context) or class_field
            test = polygons(self, parameters, "TEST", test_field, context, source.crs_wkt)
            with self.guard("TEST"):
                reference = zm.rasterize(
                    classes.shapes(self, "TEST", test),
                    shape,
                    source.geotransform,
                    fill=UNCLASSIFIED,
                    dtype=classes.dtype,
                )

        # The training pixels, block by block: those inside a training
        # polygon with data in every band.
        feedback.pushInfo("Reading the training pixels")
        samples, sample_labels = [], []
        for r0, r1 in blocks(shape[0], feedback, 0, 20):
            block_labels = labels[r0:r1]
            if not block_labels.any():
                continue
            data = source.read(bands, slice(r0, r1))
            chosen = block_labels != UNCLASSIFIED
            invalid = source.mask(bands, data)
            if invalid is not None:
                chosen &= ~invalid.any(axis=0)
            samples.append(data[:, chosen].T)
            sample_labels.append(block_labels[chosen])
        if not samples:
            self.fail("TRAINING", "no training polygon covers a pixel centre of the raster")
        rule, model = self.classifier(parameters, context)
        feedback.pushInfo(
            f"Training ({rule.replace('_', ' ')}) on "
            f"{sum(len(s) for s in sample_labels)} pixels"
        )
        with self.guard("TRAINING"):
            model.fit(np.concatenate(samples), np.concatenate(sample_labels))
        missing = sorted(set(classes.codes) - set(model.classes_.tolist()))
        if missing:
            lost = [classes.names[classes.codes.index(c)] for c in missing]
            self.fail("TRAINING", f"classes {', '.join(lost)} have no training pixels")
        feedback.setProgress(25)

        output = self.parameterAsOutputLayer(parameters, "OUTPUT", context)
        predicted, truth = [], []
        with RasterTarget(
            self,
            "OUTPUT",
            output,
            (1,) + shape,
            classes.dtype,
            source.geotransform,
            source.crs_wkt,
            UNCLASSIFIED,
        ) as target:
            for r0, r1 in blocks(shape[0], feedback, 25, 100):
                data = source.read(bands, slice(r0, r1))
                invalid = source.mask(bands, data)
                if invalid is not None:
                    data = np.ma.MaskedArray(data, invalid)
                with self.guard("INPUT"):
                    codes = model.predict(data).astype(classes.dtype)
                target.write(codes[np.newaxis], r0)
                if reference is not None:
                    wanted = reference[r0:r1] != UNCLASSIFIED
                    predicted.append(codes[wanted])
                    truth.append(reference[r0:r1][wanted])
            self.describe_classes(target.band(1), classes)
            target.commit(feedback)
        style = zm._style.write_paletted_qml(
            zm._style.style_path(output),
            [(c, n, colour) for c, n, colour in zip(classes.codes, classes.names, classes.colours)],
        )
        if context.willLoadLayerOnCompletion(output):
            context.layerToLoadOnCompletionDetails(output).setPostProcessor(
                StyleOnLoad.create(style)
            )
        results = {"OUTPUT": output}
        if reference is None:
            return results

        with self.guard("TEST"):
            report = zm.accuracy_report(
                np.concatenate(predicted),
                np.concatenate(truth),
                classes=classes.codes,
                nodata=UNCLASSIFIED,
                unclassified=UNCLASSIFIED,
            )
        feedback.pushInfo(report.table(classes.names))
        # Plain floats: a NumPy scalar does not pass into a QVariant.
        results.update(OVERALL_ACCURACY=float(report.overall), KAPPA=float(report.kappa))
        if parameters.get("ACCURACY") is not None:
            results["ACCURACY"] = self.accuracy_table(parameters, context, report, classes)
        report_path = self.parameterAsFileOutput(parameters, "REPORT", context)
        if report_path:
            write_html(report_path, report, classes, rule, source.layer.name(), output)
            results["REPORT"] = report_path
        return results

    @staticmethod
    def describe_classes(band, classes):
        """Colour table and category names (0: unclassified)."""
        table = gdal.ColorTable()
        table.SetColorEntry(UNCLASSIFIED, (0, 0, 0, 0))
        names = [""] * (max(classes.codes) + 1)
        names[UNCLASSIFIED] = "unclassified"
        for code, name, colour in zip(classes.codes, classes.names, classes.colours):
            table.SetColorEntry(code, colour)
            names[code] = name
        band.SetRasterColorTable(table)
        band.SetRasterColorInterpretation(gdal.GCI_PaletteIndex)
        band.SetRasterCategoryNames(names)

    def accuracy_table(self, parameters, context, report, classes):
        fields = QgsFields()
        fields.append(QgsField("class", QVariant.String))
        fields.append(QgsField("code", QVariant.Int))
        columns = []
        for name in classes.names + ["unclassified"]:
            column = name
            while column in columns or column in (
                "class",
                "code",
                "total",
                "producers",
                "users",
                "overall_accuracy",
                "kappa",
            ):
                column += "_"
            columns.append(column)
            fields.append(QgsField(column, QVariant.Int))
        for name, kind in (
            ("total", QVariant.Int),
            ("producers", QVariant.Double),
            ("users", QVariant.Double),
            ("overall_accuracy", QVariant.Double),
            ("kappa", QVariant.Double),
        ):
            fields.append(QgsField(name, kind))
        sink, sink_id = self.parameterAsSink(
            parameters,
            "ACCURACY",
            context,
            fields,
            QgsWkbTypes.NoGeometry,
            QgsCoordinateReferenceSystem(),
        )
        if sink is None:
            raise QgsProcessingException(self.invalidSinkError(parameters, "ACCURACY"))

        def number(value):
            return NULL if not math.isfinite(value) else float(value)

        for i, (code, name) in enumerate(zip(classes.codes, classes.names)):
            row = report.confusion[i]
            feature = QgsFeature(fields)
            feature.setAttributes(
                [name, code]
                + [int(v) for v in row]
                + [int(row.sum()), number(report.producers[i]), number(report.users[i]), NULL, NULL]
            )
            sink.addFeature(feature, QgsFeatureSink.FastInsert)
        totals = report.confusion.sum(axis=0)
        feature = QgsFeature(fields)
        feature.setAttributes(
            ["total", NULL]
            + [int(v) for v in totals]
            + [int(report.count), NULL, NULL, number(report.overall), number(report.kappa)]
        )
        sink.addFeature(feature, QgsFeatureSink.FastInsert)
        return sink_id


def write_html(path, report, classes, rule, raster_name, class_map):
    """The accuracy report as an HTML page."""
    e = html.escape
    text = report.html(
        classes.names,
        title=f"Accuracy of {os.path.basename(class_map)}",
        description=(
            f"Class map <code>{e(class_map)}</code> of <code>{e(raster_name)}</code>, "
            f"rule {e(rule.replace('_', ' '))}, against {report.count} test pixels."
        ),
    )
    temp = path + ".part"
    with open(temp, "w", encoding="utf-8") as file:
        file.write(text)
    os.replace(temp, path)
