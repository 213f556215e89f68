"""Runs the demonstration host on the bundled scene and checks its outputs.

usage: check_demo.py DEMO_PROGRAM DATA_FOLDER WORK_FOLDER LIBRARY

LIBRARY is the shared library the program links (for its point-in-polygon
test, which decides the test regions' pixels).

The printed RMS values and accuracies, and the pixels of the rasters the
library's arithmetic makes, are compared with the values recorded below: the
library's results are bit-stable across builds, so any change is a fault to
look into, not noise. Every picture must decode at the scene's
size and appear in report.html. The accuracy summary at the top of the
report is recomputed from the written class maps and the test regions, and
each class map's QGIS style must list exactly the classes. A failed run must
leave the output as it was, and a second complete run replace it as a whole.
"""

import ctypes
import hashlib
import json
import math
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

import numpy as np
from osgeo import gdal

gdal.UseExceptions()

WIDTH, HEIGHT = 349, 352

# Control-point and check-point RMS totals in metres, per transformation type.
RECORDED_RMS = {
    "1 affine": ("70.00", "66.51"),
    "2 bilinear": ("53.43", "45.81"),
    "3 second order": ("6.24", "7.45"),
    "4 third order": ("5.14", "7.58"),
}
RECORDED_CHOICE = "3"
RECORDED_RESAMPLING = ("0.228", "0.339")  # map-to-raw RMS, pixels
# Accuracy on the test regions and share unclassified, percent.
RECORDED_ACCURACY = {
    "Minimum distance": ("82.6", "20.8"),
    "Parallelepiped": ("75.7", "12.1"),
    "Mahalanobis": ("67.7", "11.4"),
    "Maximum likelihood": ("91.2", "0.0"),
    "Spectral angle": ("83.0", "10.5"),
    "Network": ("92.9", "0.0"),
}

# The first 16 hex digits of the SHA-256 of the pixels (every band, as GDAL
# reads them) of the outputs made by the library's arithmetic. A fast path
# that changes one output bit changes these.
RECORDED_PIXELS = {
    "band4_sharpen.png": "d1b06d861d4816a4",
    "band4_smooth.png": "ccdbd034739a594a",
    "class_angle.tif": "8f44cbb2e70f62a0",
    "class_mahalanobis.tif": "c1fa5ad06d651579",
    "class_maxlike.tif": "d50b7cc98275f868",
    "class_mindist.tif": "54b25c74a01708a9",
    "class_network.tif": "d30b673f5d17bbe4",
    "class_parallel.tif": "4c2804322f5b8b08",
    "rectified.tif": "e2d7c47554035fa3",
    "saturated.png": "a19b50c9d27fd71a",
    "truecolour_hsi.png": "45fe249d50a363be",
}

# Class map file of each row of the summary.
CLASS_MAPS = {
    "Minimum distance": "class_mindist",
    "Parallelepiped": "class_parallel",
    "Mahalanobis": "class_mahalanobis",
    "Maximum likelihood": "class_maxlike",
    "Spectral angle": "class_angle",
    "Network": "class_network",
}
UNCLASSIFIED = 255  # the class maps' value (and nodata) for no class

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run_demo(program, data, output):
    return subprocess.run([program, "--data", data, output], capture_output=True, text=True)


def check_printed_values(stdout):
    rms = dict(
        (m.group(1), (m.group(2), m.group(3)))
        for m in re.finditer(
            r"^  (\d [a-z ]+?) +[\d.]+ +[\d.]+ +([\d.]+) \( *[\d.]+ px\)"
            r" +[\d.]+ +[\d.]+ +([\d.]+) \(",
            stdout,
            re.M,
        )
    )
    check(rms == RECORDED_RMS, f"RMS table {rms}, recorded {RECORDED_RMS}")
    choice = re.search(r"The residuals call for type (\d)", stdout)
    check(
        choice and choice.group(1) == RECORDED_CHOICE, f"chosen type {choice and choice.group(1)}"
    )
    resampling = re.search(
        r"RMS over control points ([\d.]+) px, over check" r" points ([\d.]+) px", stdout
    )
    check(
        resampling and resampling.groups() == RECORDED_RESAMPLING,
        f"resampling RMS {resampling and resampling.groups()}",
    )
    accuracy = dict(
        (m.group(1), (m.group(2), m.group(3)))
        for m in re.finditer(
            r"^([A-Z][a-z ]+): accuracy on the \d+ test pixels ([\d.]+) %,"
            r" unclassified ([\d.]+) %",
            stdout,
            re.M,
        )
    )
    check(accuracy == RECORDED_ACCURACY, f"accuracies {accuracy}, recorded {RECORDED_ACCURACY}")


def check_rasters(output, scene):
    for name in sorted(os.listdir(output)):
        path = os.path.join(output, name)
        if not name.endswith((".png", ".tif")):
            continue
        dataset = gdal.Open(path)
        check(
            dataset is not None and (dataset.RasterXSize, dataset.RasterYSize) == (WIDTH, HEIGHT),
            f"{name}: not a {WIDTH} x {HEIGHT} raster",
        )
        if dataset is None:
            continue
        # Reading every pixel decodes the whole file.
        digest = hashlib.sha256(dataset.ReadRaster()).hexdigest()[:16]
        if name in RECORDED_PIXELS:
            check(
                digest == RECORDED_PIXELS[name],
                f"{name}: pixels {digest}, recorded {RECORDED_PIXELS[name]}",
            )
        if name.endswith(".tif"):
            check(
                dataset.GetGeoTransform() == scene.GetGeoTransform(),
                f"{name}: geotransform {dataset.GetGeoTransform()}",
            )
            check(
                dataset.GetSpatialRef().IsSame(scene.GetSpatialRef()),
                f"{name}: not in the scene's reference system",
            )
        if name.startswith("class_") and name.endswith(".tif"):
            band = dataset.GetRasterBand(1)
            names = band.GetCategoryNames() or []
            check(
                band.GetColorTable() is not None
                and names[:4] == ["water", "forest", "urban", "bare soil"]
                and names[255] == "unclassified",
                f"{name}: colour table or class names missing",
            )
    rectified = gdal.Open(os.path.join(output, "rectified.tif"))
    check(rectified.RasterCount == 6, "rectified.tif: not six bands")
    missing = [n for n in RECORDED_PIXELS if not os.path.exists(os.path.join(output, n))]
    check(not missing, f"not written: {missing}")


def check_report(output):
    with open(os.path.join(output, "report.html"), encoding="utf-8") as f:
        report = f.read()
    shown = set(re.findall(r'<img src="([^"]+)"', report))
    pictures = {n for n in os.listdir(output) if n.endswith((".png", ".svg"))}
    check(shown == pictures, f"report shows {sorted(shown)}, folder holds {sorted(pictures)}")
    for name in sorted(pictures):
        if name.endswith(".svg"):
            ElementTree.parse(os.path.join(output, name))  # well-formed
    for heading in ("Geometric correction", "Classification", "Colour and filtering", "Spectra"):
        check(heading in report, f"report has no section {heading}")
    check(not os.path.exists(output + ".incomplete"), "the staging folder was left behind")


def round_half_away(value):
    return math.copysign(math.floor(abs(value) + 0.5), value)


def read_regions(data, scene, library):
    """The class names and colours, and the test labels per pixel (-1 for
    none): a test polygon holds the pixels that the library's
    IsInsidePolygon puts inside it, its vertices taken to the nearest pixel
    centre as the demonstration does."""
    inside = ctypes.CDLL(library).IsInsidePolygon
    inside.restype = ctypes.c_int
    inside.argtypes = [
        ctypes.c_int,
        ctypes.c_int,
        ctypes.c_int,
        ctypes.POINTER(ctypes.c_int),
        ctypes.POINTER(ctypes.c_int),
    ]
    with open(os.path.join(data, "regions.geojson"), encoding="utf-8") as f:
        features = json.load(f)["features"]
    names, colours = [], []
    for feature in features:
        name = feature["properties"]["class"]
        if name not in names:
            names.append(name)
            colours.append(feature["properties"]["colour"])
    x0, dx, _, y0, _, dy = scene.GetGeoTransform()
    labels = np.full((HEIGHT, WIDTH), -1)
    for feature in features:
        if feature["properties"]["role"] != "test":
            continue
        ring = feature["geometry"]["coordinates"][0][:-1]  # closed: last = first
        xs = [int(round_half_away((x - x0) / dx - 0.5)) for x, _ in ring]
        ys = [int(round_half_away((y - y0) / dy - 0.5)) for _, y in ring]
        vertex_xs, vertex_ys = ((ctypes.c_int * len(ring))(*v) for v in (xs, ys))
        for row in range(max(min(ys), 0), min(max(ys) + 1, HEIGHT)):
            for column in range(max(min(xs), 0), min(max(xs) + 1, WIDTH)):
                if inside(column, row, len(ring), vertex_xs, vertex_ys):
                    labels[row, column] = names.index(feature["properties"]["class"])
    return names, colours, labels


def cohen_kappa(truth, mapped):
    """Cohen's kappa as sklearn.metrics.cohen_kappa_score computes it: the
    confusion matrix over every label either list holds."""
    labels = np.union1d(truth, mapped)
    confusion = np.zeros((labels.size, labels.size))
    np.add.at(confusion, (np.searchsorted(labels, truth), np.searchsorted(labels, mapped)), 1)
    sum0, sum1 = confusion.sum(axis=0), confusion.sum(axis=1)
    expected = np.outer(sum0, sum1) / np.sum(sum0)
    weights = np.ones_like(confusion) - np.eye(labels.size)
    return 1 - np.sum(weights * confusion) / np.sum(weights * expected)


def summary_rows(report):
    """The summary table of report.html: {row heading: [cell texts]}."""
    table = re.search(r'<table class="summary">.*?</table>', report, re.S)
    check(table is not None, "report.html has no accuracy summary table")
    if table is None:
        return {}
    rows = {}
    for row in ElementTree.fromstring(table.group(0)).iter("tr"):
        heading = row.find("th")
        if row.find("td") is not None:
            rows[heading.text] = [cell.text for cell in row.iter("td")]
    return rows


def percent(numerator, denominator):
    return "n/a" if denominator == 0 else f"{100.0 * numerator / denominator:.1f}"


def check_summary(output, names, labels, stdout):
    with open(os.path.join(output, "report.html"), encoding="utf-8") as f:
        report = f.read()
    check(
        report.find("Accuracy summary") < report.find("Geometric correction"),
        "the accuracy summary is not at the top of the report",
    )
    rows = summary_rows(report)
    check(list(rows) == list(CLASS_MAPS), f"summary rows {list(rows)}, expected {list(CLASS_MAPS)}")
    tested = labels >= 0
    check(
        f"accuracy on the {tested.sum()} test pixels" in stdout,
        f"the test regions hold {tested.sum()} pixels, not as printed",
    )
    sklearn_kappa = None
    try:
        from sklearn.metrics import cohen_kappa_score as sklearn_kappa
    except ImportError:
        pass
    for title, key in CLASS_MAPS.items():
        dataset = gdal.Open(os.path.join(output, key + ".tif"))
        values = dataset.GetRasterBand(1).ReadAsArray().astype(int)
        mapped = np.where(values == UNCLASSIFIED, -1, values)
        truth, got = labels[tested], mapped[tested]
        kappa = cohen_kappa(truth, got)
        if sklearn_kappa is not None:
            check(
                abs(kappa - sklearn_kappa(truth, got)) < 1e-12,
                f"{title}: kappa {kappa} differs from scikit-learn's",
            )
        expected = [
            percent((truth == got).sum(), truth.size),
            f"{kappa:.3f}",
            percent((got < 0).sum(), truth.size),
            percent((mapped < 0).sum(), mapped.size),
        ]
        for c in range(len(names)):
            right = ((truth == c) & (got == c)).sum()
            expected += [percent(right, (truth == c).sum()), percent(right, (got == c).sum())]
        check(
            rows.get(title) == expected,
            f"{title}: summary {rows.get(title)}, recomputed {expected}",
        )


def check_styles(output, names, colours):
    for key in CLASS_MAPS.values():
        path = os.path.join(output, key + ".qml")
        try:
            style = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as error:
            check(False, f"{key}.qml: {error}")
            continue
        renderer = style.find("pipe/rasterrenderer")
        check(
            style.tag == "qgis"
            and renderer is not None
            and renderer.get("type") == "paletted"
            and renderer.get("band") == "1",
            f"{key}.qml: no paletted renderer of band 1",
        )
        entries = (
            []
            if renderer is None
            else [
                (e.get("value"), e.get("color"), e.get("label"))
                for e in renderer.iter("paletteEntry")
            ]
        )
        expected = [(str(c), colours[c], names[c]) for c in range(len(names))]
        check(entries == expected, f"{key}.qml: palette {entries}, expected {expected}")


def snapshot(folder):
    files = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            files[name] = f.read()
    return files


def check_replacement(program, data, work, output):
    """A failed run leaves the complete output as it was; a complete run
    replaces it as a whole. (check_demo_inputs.py holds the table of
    corrupted inputs.)"""
    before = snapshot(output)
    bad = os.path.join(work, "bad-data")
    shutil.copytree(data, bad)
    os.remove(os.path.join(bad, "regions.geojson"))
    result = run_demo(program, bad, output)
    check(
        result.returncode == 1 and "regions.geojson" in result.stderr,
        f"missing regions: exit status {result.returncode}," f" {result.stderr!r}",
    )
    check(snapshot(output) == before, "a failed run changed the output")
    # A file the new run does not write goes with the old output.
    with open(os.path.join(output, "stale.png"), "wb") as f:
        f.write(b"stale")
    result = run_demo(program, data, output)
    check(result.returncode == 0, f"second run: {result.stderr}")
    after = snapshot(output)
    check("stale.png" not in after, "the old output was not replaced whole")
    check(after.keys() == before.keys(), "a second run wrote other files")
    check(
        not [p for p in (output + ".incomplete", output + ".previous") if os.path.exists(p)],
        "folders left beside the output",
    )


def main():
    program, data, work, library = sys.argv[1:5]
    output = os.path.join(work, "output")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    result = run_demo(program, data, output)
    if result.returncode != 0:
        sys.exit(f"the demonstration failed:\n{result.stderr}")
    check(result.stderr == "", f"messages on standard error: {result.stderr}")
    scene = gdal.Open(os.path.join(data, "L7_ETMs.tif"))
    check_printed_values(result.stdout)
    check_rasters(output, scene)
    check_report(output)
    names, colours, labels = read_regions(data, scene, library)
    check_summary(output, names, labels, result.stdout)
    check_styles(output, names, colours)
    check_replacement(program, data, work, output)
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
