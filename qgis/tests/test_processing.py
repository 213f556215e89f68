"""The provider's algorithms run through processing.run on the bundled
scene, their outputs read back with GDAL and held to the package's own
functions on the same input."""

import html
import json
import math
import os

import numpy as np
import pytest
from conftest import DATA
from osgeo import gdal, ogr, osr

import zor_math
from zor_math import _style

from qgis.core import (
    QgsFeature,
    QgsField,
    QgsGeometry,
    QgsPointXY,
    QgsProcessingContext,
    QgsProcessingException,
    QgsProcessingFeedback,
    QgsRasterLayer,
    QgsVectorLayer,
)
from qgis.PyQt.QtCore import QVariant

pytestmark = pytest.mark.usefixtures("qgis_app")

SCENE = str(DATA / "L7_ETMs.tif")
RAW = str(DATA / "raw.tif")
GCPS = str(DATA / "gcps.csv")
REGIONS = str(DATA / "regions.geojson")


def run(name, parameters, feedback=None, context=None):
    import processing  # noqa: PLC0415 (after Processing.initialize)

    return processing.run(
        f"zormath:{name}", parameters, feedback=feedback or QgsProcessingFeedback(), context=context
    )


def read(path):
    dataset = gdal.Open(str(path))
    assert dataset is not None, path
    return dataset, dataset.ReadAsArray()


def regions(role):
    layer = QgsVectorLayer(REGIONS, role, "ogr")
    assert layer.isValid()
    layer.setSubsetString(f"role = '{role}'")
    return layer


def same_crs(wkt, epsg):
    reference = osr.SpatialReference()
    reference.ImportFromEPSG(epsg)
    return osr.SpatialReference(wkt=wkt).IsSame(reference)


def table(path):
    """The rows of a table output (GeoPackage or CSV) as dicts."""
    source = ogr.Open(str(path))
    layer = source.GetLayer(0)
    return [json.loads(feature.ExportToJson())["properties"] for feature in layer]


def test_provider_lists_every_algorithm():
    from qgis.core import QgsApplication  # noqa: PLC0415

    provider = QgsApplication.processingRegistry().providerById("zormath")
    assert sorted(a.name() for a in provider.algorithms()) == [
        "classify",
        "filter",
        "fitcontrolpoints",
        "hsitorgb",
        "rectify",
        "rgbtohsi",
    ]
    for algorithm in provider.algorithms():
        assert algorithm.canExecute() == (True, "")
        assert algorithm.shortHelpString()


def gcp_layer(points):
    """A memory point layer of the control points: map positions, image
    column and line, use."""
    layer = QgsVectorLayer("Point?crs=EPSG:31985", "gcps", "memory")
    provider = layer.dataProvider()
    provider.addAttributes(
        [
            QgsField("col", QVariant.Double),
            QgsField("ln", QVariant.Double),
            QgsField("use", QVariant.Int),
        ]
    )
    layer.updateFields()
    for i in range(len(points.ids)):
        feature = QgsFeature(layer.fields())
        feature.setGeometry(QgsGeometry.fromPointXY(QgsPointXY(*points.map[i])))
        feature.setAttributes(
            [float(points.image[i, 0]), float(points.image[i, 1]), int(points.use[i])]
        )
        provider.addFeature(feature)
    return layer


@pytest.mark.parametrize("form", ["csv", "points", "layer"])
def test_fit_control_points_residuals_and_rms(tmp_path, form):
    points = zor_math.read_gcps(GCPS)
    if form == "csv":
        parameters = {"POINTS_FILE": GCPS}
    elif form == "points":
        path = tmp_path / "gcps.points"
        zor_math.write_gcps(path, points)
        parameters = {"POINTS_FILE": str(path)}
    else:
        parameters = {
            "POINTS_LAYER": gcp_layer(points),
            "PIXEL_FIELD": "col",
            "LINE_FIELD": "ln",
            "USE_FIELD": "use",
        }
    result = run(
        "fitcontrolpoints",
        dict(
            parameters, RESIDUALS=str(tmp_path / "residuals.gpkg"), RMS=str(tmp_path / "rms.gpkg")
        ),
    )
    rms = {row["type"]: row for row in table(result["RMS"])}
    assert list(rms) == ["affine", "bilinear", "quadratic", "cubic"]
    checks = {}
    for kind, row in rms.items():
        pair = points.fit(kind)
        assert (row["control_points"], row["check_points"]) == (20, 6)
        assert row["rms_total"] == pair.image_to_map.rms_total
        assert row["check_rms_x"] == pair.image_to_map.check_rms_x
        assert row["check_rms_total"] == pair.image_to_map.check_rms_total
        assert row["rms_pixels"] == pair.map_to_image.rms_total
        checks[kind] = pair.image_to_map.check_rms_total
    assert result["RECOMMENDED"] == min(checks, key=checks.get) == "quadratic"

    residuals = table(result["RESIDUALS"])
    assert len(residuals) == 4 * 26
    quadratic = [r for r in residuals if r["type"] == "quadratic"]
    pair = points.fit("quadratic")
    np.testing.assert_array_equal(
        [(r["dx"], r["dy"]) for r in quadratic], pair.image_to_map.residuals
    )
    np.testing.assert_array_equal(
        [r["residual_pixels"] for r in quadratic], pair.map_to_image.residual_total
    )
    assert [r["role"] for r in quadratic] == ["control" if u else "check" for u in points.use]
    if form == "csv":  # .points files hold no ids
        assert [r["id"] for r in quadratic] == list(points.ids)


@pytest.mark.parametrize("resampling, name", [(0, "nearest"), (2, "cubic")])
def test_rectify_equals_the_package(tmp_path, small_blocks, resampling, name):
    output = tmp_path / "rectified.tif"
    run(
        "rectify",
        {
            "INPUT": RAW,
            "POINTS_FILE": GCPS,
            "TRANSFORM": 2,
            "RESAMPLING": resampling,
            "RESOLUTION": 28.5,
            "SOURCE_NODATA": 0,
            "OUTPUT": str(output),
        },
    )
    dataset, pixels = read(output)
    raw = gdal.Open(RAW).ReadAsArray()
    pair = zor_math.read_gcps(GCPS).fit("quadratic")
    grid = zor_math.covering_grid(pair, raw.shape, 28.5)
    expected = zor_math.rectify(raw, pair, grid, resampling=name, nodata=0)
    assert dataset.GetGeoTransform() == grid.geotransform
    assert (dataset.RasterYSize, dataset.RasterXSize) == grid.shape
    assert same_crs(dataset.GetProjection(), 31985)  # the raster's GCP projection
    assert dataset.GetRasterBand(1).GetNoDataValue() == 0
    np.testing.assert_array_equal(pixels, expected)


def test_rectify_point_layer_default_resolution(tmp_path):
    points = zor_math.read_gcps(GCPS)
    output = tmp_path / "rectified.tif"
    run(
        "rectify",
        {
            "INPUT": RAW,
            "POINTS_LAYER": gcp_layer(points),
            "PIXEL_FIELD": "col",
            "LINE_FIELD": "ln",
            "TRANSFORM": 1,
            "RESAMPLING": 1,
            "NODATA": 255,
            "OUTPUT": str(output),
        },
    )
    dataset, _ = read(output)
    # The scene's pixels are 28.5 m; the bilinear fit of the picked points
    # gives nearly that.
    assert dataset.GetGeoTransform()[1] == pytest.approx(28.5, rel=0.02)
    assert dataset.GetRasterBand(1).GetNoDataValue() == 255
    assert same_crs(dataset.GetProjection(), 31985)  # the layer's CRS


def class_codes():
    names = sorted({f["properties"]["class"] for f in json.load(open(REGIONS))["features"]})
    return names, {n: i + 1 for i, n in enumerate(names)}


def expected_classes(rule, image=None, invalid=None, **options):
    """The class map and the test pixels by the package on the whole scene
    (invalid: where the image has no data)."""
    dataset = gdal.Open(SCENE)
    image = dataset.ReadAsArray() if image is None else image
    gt = dataset.GetGeoTransform()
    names, codes = class_codes()
    features = json.load(open(REGIONS))["features"]

    def burn(role):
        return zor_math.rasterize(
            [
                (f["geometry"], codes[f["properties"]["class"]])
                for f in features
                if f["properties"]["role"] == role
            ],
            image.shape[1:],
            gt,
            fill=0,
        )

    training = burn("training")
    if invalid is not None:
        training[invalid.any(axis=0)] = 0
        image = np.ma.MaskedArray(image, invalid)
    model = zor_math.Classifier(rule, nodata_label=0, **options)
    model.fit(np.ma.getdata(image)[:, training != 0].T, training[training != 0])
    classes = model.predict(image)
    test = burn("test")
    report = zor_math.accuracy_report(
        classes[test != 0], test[test != 0], classes=list(codes.values()), nodata=0, unclassified=0
    )
    return classes, report


@pytest.mark.parametrize(
    "rule, index, extra, options",
    [
        ("maximum_likelihood", 0, {}, {}),
        ("minimum_distance", 1, {"THRESHOLD": 2000.0}, {"threshold": 2000.0}),
        ("neural_network", 5, {"EPOCHS": 20, "SEED": 3}, {"epochs": 20, "seed": 3}),
    ],
)
def test_classify_with_accuracy_report(tmp_path, small_blocks, rule, index, extra, options):
    output = tmp_path / "classes.tif"
    result = run(
        "classify",
        dict(
            extra,
            INPUT=SCENE,
            TRAINING=regions("training"),
            CLASS_FIELD="class",
            COLOUR_FIELD="colour",
            RULE=index,
            TEST=regions("test"),
            OUTPUT=str(output),
            ACCURACY=str(tmp_path / "accuracy.gpkg"),
            REPORT=str(tmp_path / "accuracy.html"),
        ),
    )
    expected, report = expected_classes(rule, **options)
    dataset, classes = read(output)
    scene = gdal.Open(SCENE)
    assert dataset.GetGeoTransform() == scene.GetGeoTransform()
    assert same_crs(dataset.GetProjection(), 31985)
    np.testing.assert_array_equal(classes, expected)
    names, codes = class_codes()

    band = dataset.GetRasterBand(1)
    assert band.GetNoDataValue() == 0
    assert band.GetCategoryNames()[:5] == ["unclassified"] + names
    colours = {
        f["properties"]["class"]: f["properties"]["colour"]
        for f in json.load(open(REGIONS))["features"]
    }
    for name, code in codes.items():
        assert band.GetColorTable().GetColorEntry(code) == _style.parse_colour(colours[name])
    layer = QgsRasterLayer(str(output), "classes", "gdal")  # loads classes.qml beside it
    assert layer.renderer().type() == "paletted"
    assert [(int(c.value), c.label, c.color.name()) for c in layer.renderer().classes()] == [
        (codes[n], n, colours[n]) for n in names
    ]

    assert result["OVERALL_ACCURACY"] == report.overall
    assert result["KAPPA"] == report.kappa
    rows = table(result["ACCURACY"])
    assert [r["class"] for r in rows] == names + ["total"]
    for i, row in enumerate(rows[:-1]):
        assert [row[n] for n in names + ["unclassified"]] == report.confusion[i].tolist()
        for field, values in (("producers", report.producers), ("users", report.users)):
            assert row[field] == (None if math.isnan(values[i]) else values[i])
    assert rows[-1]["overall_accuracy"] == report.overall
    assert rows[-1]["kappa"] == report.kappa
    assert rows[-1]["total"] == report.count
    page = (tmp_path / "accuracy.html").read_text(encoding="utf-8")
    assert f"<th>Kappa</th><td>{report.kappa:.4f}</td>" in page
    assert f"<th>Overall accuracy</th><td>{report.overall:.4f}</td>" in page
    assert all(html.escape(n) in page for n in names)
    if rule == "maximum_likelihood":
        assert report.overall > 0.9


def test_classify_nodata_pixels_are_unclassified(tmp_path, small_blocks):
    scene = gdal.Translate(str(tmp_path / "scene.tif"), SCENE)
    image = scene.ReadAsArray()
    image[2, :40, :60] = 7
    image[4, 50:70, 260:300] = 7  # across the urban training polygon
    for b in range(6):
        scene.GetRasterBand(b + 1).WriteArray(image[b])
        scene.GetRasterBand(b + 1).SetNoDataValue(7)
    scene = None
    output = tmp_path / "classes.tif"
    run(
        "classify",
        {
            "INPUT": str(tmp_path / "scene.tif"),
            "TRAINING": regions("training"),
            "CLASS_FIELD": "class",
            "OUTPUT": str(output),
        },
    )
    _, classes = read(output)
    invalid = image == 7
    assert np.all(classes[invalid.any(axis=0)] == 0)
    assert np.any(classes[70:80, 260:290] == 3)  # urban, trained on the rest of the polygon
    expected, _ = expected_classes("maximum_likelihood", image, invalid)
    np.testing.assert_array_equal(classes, expected)


KERNEL_5x5 = np.outer([1, 4, 6, 4, 1], [1, 4, 6, 4, 1]) / 256


@pytest.mark.parametrize(
    "parameters, kernel",
    [
        ({"KERNEL": 4}, KERNEL_5x5),
        (
            {"KERNEL": 0, "CUSTOM_KERNEL": "0 -1 0; -1 5 -1\n0,-1,0", "BIAS": 3.5},
            np.array([[0, -1, 0], [-1, 5, -1], [0, -1, 0]]),
        ),
        ({"KERNEL": 0, "CUSTOM_KERNEL": "1/9 1/9 1/9 1/9", "DATA_TYPE": 1}, np.full((1, 4), 1 / 9)),
    ],
)
def test_filter_equals_the_package(tmp_path, small_blocks, parameters, kernel):
    output = tmp_path / "filtered.tif"
    run("filter", dict(parameters, INPUT=SCENE, BANDS=[4, 2], OUTPUT=str(output)))
    dataset, pixels = read(output)
    image = gdal.Open(SCENE).ReadAsArray()[[3, 1]]
    if parameters.get("DATA_TYPE") == 1:
        image = image.astype(np.float32)
    expected = zor_math.convolve(image, kernel, bias=parameters.get("BIAS", 0.0))
    assert pixels.dtype == expected.dtype
    np.testing.assert_array_equal(pixels, expected)
    assert dataset.GetGeoTransform() == gdal.Open(SCENE).GetGeoTransform()


def test_filter_nodata(tmp_path, small_blocks):
    source = gdal.Translate(str(tmp_path / "band.tif"), SCENE, bandList=[4])
    band = source.ReadAsArray()
    band[100:103, 50:200] = 0
    source.GetRasterBand(1).WriteArray(band)
    source.GetRasterBand(1).SetNoDataValue(0)
    source = None
    output = tmp_path / "filtered.tif"
    run("filter", {"INPUT": str(tmp_path / "band.tif"), "KERNEL": 4, "OUTPUT": str(output)})
    dataset, pixels = read(output)
    np.testing.assert_array_equal(pixels, zor_math.convolve(band, KERNEL_5x5, nodata=0))
    assert dataset.GetRasterBand(1).GetNoDataValue() == 0


def test_rgb_to_hsi_and_back(tmp_path, small_blocks):
    hsi, rgb = tmp_path / "hsi.tif", tmp_path / "rgb.tif"
    run("rgbtohsi", {"INPUT": SCENE, "RED": 3, "GREEN": 2, "BLUE": 1, "OUTPUT": str(hsi)})
    image = gdal.Open(SCENE).ReadAsArray()[[2, 1, 0]]
    _, forward = read(hsi)
    expected = zor_math.rgb_to_hsi(image)
    assert forward.dtype == np.uint16
    np.testing.assert_array_equal(forward, expected)
    run("hsitorgb", {"INPUT": str(hsi), "OUTPUT": str(rgb)})
    _, back = read(rgb)
    byte_hue = expected.copy()
    byte_hue[0] = (expected[0].astype(np.uint32) * 255 + 359) // 360
    np.testing.assert_array_equal(back, zor_math.hsi_to_rgb(byte_hue.astype(np.uint8)))
    assert np.abs(back.astype(int) - image).max() <= 3


def test_colour_floating_model_and_nodata(tmp_path):
    source = gdal.Translate(
        str(tmp_path / "rgb.tif"), SCENE, bandList=[3, 2, 1], outputType=gdal.GDT_Float32
    )
    image = source.ReadAsArray()
    image[1, 10:20, 10:20] = -1
    for b in range(3):
        source.GetRasterBand(b + 1).WriteArray(image[b])
        source.GetRasterBand(b + 1).SetNoDataValue(-1)
    source = None
    output = tmp_path / "hsi.tif"
    run("rgbtohsi", {"INPUT": str(tmp_path / "rgb.tif"), "OUTPUT": str(output)})
    dataset, pixels = read(output)
    expected = zor_math.rgb_to_hsi(image.astype(np.float64), nodata=-1)
    np.testing.assert_array_equal(pixels, expected)
    assert np.all(pixels[:, 10:20, 10:20] == -1)
    assert dataset.GetRasterBand(1).GetNoDataValue() == -1


@pytest.mark.parametrize(
    "name, parameters, wanted",
    [
        ("filter", {"INPUT": SCENE, "KERNEL": 0, "CUSTOM_KERNEL": "1 2; 3"}, "(CUSTOM_KERNEL)"),
        ("filter", {"INPUT": SCENE, "KERNEL": 0, "CUSTOM_KERNEL": "1 x"}, "(CUSTOM_KERNEL)"),
        ("filter", {"INPUT": SCENE, "KERNEL": 0}, "(CUSTOM_KERNEL)"),
        ("fitcontrolpoints", {}, "(POINTS_FILE)"),
        ("rectify", {"INPUT": RAW, "POINTS_FILE": "BAD_POINTS"}, "(POINTS_FILE)"),
        ("rectify", {"INPUT": RAW, "POINTS_FILE": "TWO_POINTS"}, "(TRANSFORM)"),
        ("rectify", {"INPUT": RAW, "POINTS_FILE": GCPS, "SOURCE_NODATA": 300}, "(SOURCE_NODATA)"),
        (
            "classify",
            {"INPUT": SCENE, "CLASS_FIELD": "class", "RULE": 0, "THRESHOLD": 3},
            "(THRESHOLD)",
        ),
        ("classify", {"INPUT": SCENE, "CLASS_FIELD": "colour", "TEST": "TEST"}, "(TEST)"),
        ("classify", {"INPUT": RAW, "CLASS_FIELD": "class"}, "(INPUT)"),
    ],
)
def test_errors_name_the_parameter(tmp_path, name, parameters, wanted):
    parameters = dict(parameters)
    bad = tmp_path / "bad.csv"
    bad.write_text("id,pixel,line,easting,northing\nA,1,2,3,4\nB,1,two,3,4\n")
    two = tmp_path / "two.csv"
    two.write_text("pixel,line,easting,northing\n1,2,3,4\n5,6,7,9\n")
    files = {"BAD_POINTS": str(bad), "TWO_POINTS": str(two)}
    if parameters.get("POINTS_FILE") in files:
        parameters["POINTS_FILE"] = files[parameters["POINTS_FILE"]]
    if name == "classify":
        parameters["TRAINING"] = regions("training")
        if parameters.get("TEST"):
            parameters["TEST"] = regions("test")
            parameters["TEST_FIELD"] = "class"
    output = "RESIDUALS" if name == "fitcontrolpoints" else "OUTPUT"
    parameters[output] = str(tmp_path / ("out.gpkg" if output == "RESIDUALS" else "out.tif"))
    if name == "fitcontrolpoints":
        parameters["RMS"] = str(tmp_path / "rms.gpkg")
    with pytest.raises(
        QgsProcessingException, match=wanted.replace("(", r"\(").replace(")", r"\)")
    ):
        run(name, parameters)
    assert not os.path.exists(parameters[output]) or name == "fitcontrolpoints"
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".part.tif")]


class CancelAfter(QgsProcessingFeedback):
    """Cancels once progress passes a share."""

    def __init__(self, share):
        super().__init__()
        self.share = share
        self.progressChanged.connect(self.check)

    def check(self, progress):
        if progress >= self.share and not self.isCanceled():
            self.cancel()


@pytest.mark.parametrize(
    "name, parameters",
    [
        ("rectify", {"INPUT": RAW, "POINTS_FILE": GCPS, "TRANSFORM": 2, "RESOLUTION": 28.5}),
        ("classify", {"INPUT": SCENE, "CLASS_FIELD": "class", "TEST": "TEST"}),
        ("filter", {"INPUT": SCENE, "KERNEL": 4}),
        ("rgbtohsi", {"INPUT": SCENE}),
    ],
)
def test_cancel_leaves_no_output(tmp_path, small_blocks, name, parameters):
    parameters = dict(parameters, OUTPUT=str(tmp_path / "out.tif"))
    if name == "classify":
        parameters.update(
            TRAINING=regions("training"), TEST=regions("test"), REPORT=str(tmp_path / "report.html")
        )
    feedback = CancelAfter(50)
    with pytest.raises(QgsProcessingException, match="Cancelled"):
        run(name, parameters, feedback=feedback)
    assert feedback.isCanceled()
    assert 50 <= feedback.progress() < 100
    assert os.listdir(tmp_path) == []


def test_style_applied_when_processing_loads_the_class_map(tmp_path):
    from qgis.core import QgsProcessingUtils, QgsProject  # noqa: PLC0415

    output = str(tmp_path / "classes.tif")
    context = QgsProcessingContext()
    context.setProject(QgsProject.instance())
    context.addLayerToLoadOnCompletion(
        output, QgsProcessingContext.LayerDetails("classes", QgsProject.instance(), "OUTPUT")
    )
    run(
        "classify",
        {"INPUT": SCENE, "TRAINING": regions("training"), "CLASS_FIELD": "class", "OUTPUT": output},
        context=context,
    )
    details = context.layerToLoadOnCompletionDetails(output)
    assert details.postProcessor() is not None
    # Processing loads results without their default style, then runs the
    # post-processor.
    layer = QgsProcessingUtils.mapLayerFromString(output, context)
    details.postProcessor().postProcessLayer(layer, context, QgsProcessingFeedback())
    assert [c.label for c in layer.renderer().classes()] == class_codes()[0]
