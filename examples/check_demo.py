"""Runs the demonstration host on the bundled scene and checks its outputs.

usage: check_demo.py DEMO_PROGRAM DATA_FOLDER WORK_FOLDER

The printed RMS values and accuracies, and the pixels of the rasters the
library's arithmetic makes, are compared with the values recorded below: the
library's results are bit-stable across builds, so any change is a fault to
look into, not noise. Every picture must decode at the scene's
size and appear in report.html. A failed run must leave the output as it
was, and a second complete run replace it as a whole.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree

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

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


def run_demo(program, data, output):
    return subprocess.run([program, "--data", data, output],
                          capture_output=True, text=True)


def check_printed_values(stdout):
    rms = dict(
        (m.group(1), (m.group(2), m.group(3))) for m in re.finditer(
            r"^  (\d [a-z ]+?) +[\d.]+ +[\d.]+ +([\d.]+) \( *[\d.]+ px\)"
            r" +[\d.]+ +[\d.]+ +([\d.]+) \(", stdout, re.M))
    check(rms == RECORDED_RMS, f"RMS table {rms}, recorded {RECORDED_RMS}")
    choice = re.search(r"The residuals call for type (\d)", stdout)
    check(choice and choice.group(1) == RECORDED_CHOICE,
          f"chosen type {choice and choice.group(1)}")
    resampling = re.search(r"RMS over control points ([\d.]+) px, over check"
                           r" points ([\d.]+) px", stdout)
    check(resampling and resampling.groups() == RECORDED_RESAMPLING,
          f"resampling RMS {resampling and resampling.groups()}")
    accuracy = dict(
        (m.group(1), (m.group(2), m.group(3))) for m in re.finditer(
            r"^([A-Z][a-z ]+): accuracy on the \d+ test pixels ([\d.]+) %,"
            r" unclassified ([\d.]+) %", stdout, re.M))
    check(accuracy == RECORDED_ACCURACY,
          f"accuracies {accuracy}, recorded {RECORDED_ACCURACY}")


def check_rasters(output, scene):
    for name in sorted(os.listdir(output)):
        path = os.path.join(output, name)
        if not name.endswith((".png", ".tif")):
            continue
        dataset = gdal.Open(path)
        check(dataset is not None and
              (dataset.RasterXSize, dataset.RasterYSize) == (WIDTH, HEIGHT),
              f"{name}: not a {WIDTH} x {HEIGHT} raster")
        if dataset is None:
            continue
        # Reading every pixel decodes the whole file.
        digest = hashlib.sha256(dataset.ReadRaster()).hexdigest()[:16]
        if name in RECORDED_PIXELS:
            check(digest == RECORDED_PIXELS[name],
                  f"{name}: pixels {digest}, recorded {RECORDED_PIXELS[name]}")
        if name.endswith(".tif"):
            check(dataset.GetGeoTransform() == scene.GetGeoTransform(),
                  f"{name}: geotransform {dataset.GetGeoTransform()}")
            check(dataset.GetSpatialRef().IsSame(scene.GetSpatialRef()),
                  f"{name}: not in the scene's reference system")
        if name.startswith("class_") and name.endswith(".tif"):
            band = dataset.GetRasterBand(1)
            names = band.GetCategoryNames() or []
            check(band.GetColorTable() is not None and
                  names[:4] == ["water", "forest", "urban", "bare soil"] and
                  names[255] == "unclassified",
                  f"{name}: colour table or class names missing")
    rectified = gdal.Open(os.path.join(output, "rectified.tif"))
    check(rectified.RasterCount == 6, "rectified.tif: not six bands")
    missing = [n for n in RECORDED_PIXELS
               if not os.path.exists(os.path.join(output, n))]
    check(not missing, f"not written: {missing}")


def check_report(output):
    with open(os.path.join(output, "report.html"), encoding="utf-8") as f:
        report = f.read()
    shown = set(re.findall(r'<img src="([^"]+)"', report))
    pictures = {n for n in os.listdir(output) if n.endswith((".png", ".svg"))}
    check(shown == pictures,
          f"report shows {sorted(shown)}, folder holds {sorted(pictures)}")
    for name in sorted(pictures):
        if name.endswith(".svg"):
            ElementTree.parse(os.path.join(output, name))  # well-formed
    for heading in ("Geometric correction", "Classification",
                    "Colour and filtering", "Spectra"):
        check(heading in report, f"report has no section {heading}")
    check(not os.path.exists(output + ".incomplete"),
          "the staging folder was left behind")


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
    check(result.returncode == 1 and "regions.geojson" in result.stderr,
          f"missing regions: exit status {result.returncode},"
          f" {result.stderr!r}")
    check(snapshot(output) == before, "a failed run changed the output")
    # A file the new run does not write goes with the old output.
    with open(os.path.join(output, "stale.png"), "wb") as f:
        f.write(b"stale")
    result = run_demo(program, data, output)
    check(result.returncode == 0, f"second run: {result.stderr}")
    after = snapshot(output)
    check("stale.png" not in after, "the old output was not replaced whole")
    check(after.keys() == before.keys(), "a second run wrote other files")
    check(not [p for p in (output + ".incomplete", output + ".previous")
               if os.path.exists(p)], "folders left beside the output")


def main():
    program, data, work = sys.argv[1:4]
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
    check_replacement(program, data, work, output)
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
