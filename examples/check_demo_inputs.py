"""Runs the demonstration host on corrupted copies of its inputs.

usage: check_demo_inputs.py DEMO_PROGRAM DATA_FOLDER WORK_FOLDER

Every case must stop the run with exit status 1 and a message naming the
file (and the line and field, or the feature, where there is one), and leave
the output of an earlier run exactly as it was: same files, same bytes,
nothing beside it. A second table starts runs over the folders an
interrupted run leaves behind.
"""

import os
import re
import shutil
import subprocess
import sys

from osgeo import gdal

gdal.UseExceptions()

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)


# ---- Edits of one input file: bytes in, bytes out ----


def replace(old, new, count=1):
    def edit(data):
        assert old in data, old
        return data.replace(old, new, count)

    return edit


def edit_line(number, change):
    """Applies change (str -> str) to line `number` (1 = the header)."""

    def edit(data):
        lines = data.decode().split("\n")
        lines[number - 1] = change(lines[number - 1])
        return "\n".join(lines).encode()

    return edit


def set_field(number, field, value):
    def change(line):
        fields = line.split(",")
        fields[field] = value
        return ",".join(fields)

    return edit_line(number, change)


def control_points(positions):
    """A points file whose control points (use 1) lie at `positions`, each
    mapped to a made-up map position; the check points are kept."""

    def edit(data):
        lines = data.decode().split("\n")
        out = [lines[0]]
        for i, (x, y) in enumerate(positions):
            out.append(f"P{i:02},{x},{y},{290000 + 28.5 * x}," f"{9120000 - 28.5 * y},1")
        out += [line for line in lines[1:] if line.endswith(",0")]
        return "\n".join(out).encode()

    return edit


# 20 points on one line, at integer pixels: an exactly singular affine fit
# that rounding lets through the solver.
COLLINEAR = [(10 + 10 * i, 20 + 5 * i) for i in range(20)]
# 20 points on the circle of radius 65 about (150, 150), at integer pixels:
# every affine and bilinear fit is determined, the second-order one is not
# (x^2 + y^2 is a combination of x, y and 1 on them).
CIRCLE = [
    (150 + sx * a, 150 + sy * b)
    for a, b in [(16, 63), (33, 56), (39, 52), (60, 25), (63, 16)]
    for sx, sy in [(1, 1), (1, -1), (-1, 1), (-1, -1)]
]


def keep_used(count):
    """Makes every control point after the first `count` a check point."""

    def edit(data):
        lines = data.decode().split("\n")
        used = 0
        for i, line in enumerate(lines):
            if line.endswith(",1"):
                used += 1
                if used > count:
                    lines[i] = line[:-1] + "0"
        return "\n".join(lines).encode()

    return edit


def features(text):
    def edit(data):
        return data[: data.index(b'"features": [')] + text

    return edit


FIRST_RING = (
    b"[[[295901.3, 9112210.8], [297041.3, 9112210.8], "
    b"[297041.3, 9111070.8], [295901.3, 9111070.8], "
    b"[295901.3, 9112210.8]]]"
)


def copy_band(source, target):
    """The scene with band `target` (1-based) a copy of band `source`."""

    def edit(path):
        dataset = gdal.Open(path, gdal.GA_Update)
        band = dataset.GetRasterBand(source)
        data = band.ReadRaster()
        dataset.GetRasterBand(target).WriteRaster(0, 0, band.XSize, band.YSize, data)
        dataset = None

    return edit


# (what, file, edit, expected message): edit is bytes -> bytes, None to
# delete the file, "folder" to put a folder in its place, or a callable on
# the path of a raster (raster=...).
CORRUPT_INPUTS = [
    ("missing file", "gcps.csv", None, r"gcps\.csv: cannot open: No such file"),
    (
        "malformed number",
        "gcps.csv",
        set_field(5, 1, "x14.96"),
        r"gcps\.csv:5: field 'pixel': \"x14\.96\" is not a number",
    ),
    (
        "hexadecimal number",
        "gcps.csv",
        set_field(3, 2, "0x10"),
        r"gcps\.csv:3: field 'line': \"0x10\" is not a number",
    ),
    (
        "infinite number",
        "gcps.csv",
        set_field(4, 3, "inf"),
        r"gcps\.csv:4: field 'easting': \"inf\" is not a number",
    ),
    (
        "short line",
        "gcps.csv",
        edit_line(8, lambda l: l.rsplit(",", 1)[0]),
        r"gcps\.csv:8: expected the 6 fields",
    ),
    (
        "NUL byte",
        "gcps.csv",
        edit_line(6, lambda l: l[:9] + "\0" + l[9:]),
        r"gcps\.csv:6: column 10: a NUL byte",
    ),
    (
        "control point outside the raw image",
        "gcps.csv",
        set_field(2, 1, "1e7"),
        r"gcps\.csv:2: field 'pixel': 10000000 lies outside 0 to 349",
    ),
    (
        "control point far off the map",
        "gcps.csv",
        set_field(7, 4, "9e15"),
        r"gcps\.csv:7: field 'northing': 9e\+15 lies outside",
    ),
    (
        "too few control points",
        "gcps.csv",
        keep_used(8),
        r"gcps\.csv: 8 control points in use \(use = 1\); the third order fit"
        r" needs at least 10",
    ),
    (
        "collinear control points",
        "gcps.csv",
        control_points(COLLINEAR),
        r"gcps\.csv: the control points do not determine the affine fit \(they"
        r" lie on a line .*\): its design matrix has rank 2 of 3",
    ),
    (
        "control points all at one place",
        "gcps.csv",
        control_points([(100, 100)] * 20),
        r"gcps\.csv: the control points do not determine the affine fit .*" r"rank 1 of 3",
    ),
    (
        "control points on a circle",
        "gcps.csv",
        control_points(CIRCLE),
        r"gcps\.csv: the control points do not determine the second order fit" r" .*rank 5 of 6",
    ),
    (
        "no features",
        "regions.geojson",
        features(b'"features": []}'),
        r"regions\.geojson: no features",
    ),
    (
        "polygon of 2 vertices",
        "regions.geojson",
        replace(
            FIRST_RING,
            b"[[[295901.3, 9112210.8], [297041.3, 9112210.8], " b"[295901.3, 9112210.8]]]",
        ),
        r"regions\.geojson: feature 1 \(class \"water\"\): geometry: the polygon"
        r" has no area on the pixel grid",
    ),
    (
        "polygon of 4 vertices on a line",
        "regions.geojson",
        replace(
            FIRST_RING,
            b"[[[295901.3, 9112210.8], [297041.3, 9112210.8], "
            b"[296041.3, 9112210.8], [298041.3, 9112210.8], "
            b"[295901.3, 9112210.8]]]",
        ),
        r"regions\.geojson: feature 1 \(class \"water\"\): geometry: the polygon"
        r" has no area on the pixel grid",
    ),
    (
        "vertex at 1e20",
        "regions.geojson",
        replace(b"[297041.3, 9112210.8]", b"[1e20, 9112210.8]"),
        r"regions\.geojson: feature 1 \(class \"water\"\): geometry: vertex 2"
        r" lies more than 16777216 pixels from the scene",
    ),
    (
        "polygon with no pixels",
        "regions.geojson",
        replace(FIRST_RING, FIRST_RING.replace(b"[29", b"[39")),
        r"regions\.geojson: feature 1 \(class \"water\"\): geometry: the"
        r" polygon holds no pixel centre",
    ),
    (
        "truncated vector file",
        "regions.geojson",
        lambda data: data[:700],
        r"regions\.geojson: cannot open as a vector file: \S",
    ),
    (
        "vector file of text",
        "regions.geojson",
        lambda data: b"hello\n",
        r"regions\.geojson: cannot open as a vector file: not GeoJSON",
    ),
    (
        "vector file a folder",
        "regions.geojson",
        "folder",
        r"regions\.geojson: cannot read: Is a directory",
    ),
    ("empty vector file", "regions.geojson", lambda data: b"", r"regions\.geojson: empty file"),
    (
        "singular covariance",
        "L7_ETMs.tif",
        copy_band(5, 6),
        r"regions\.geojson: class \"water\": the covariance matrix of its"
        r" training pixels has rank 5 of 6",
    ),
]

# Inputs that are unusual but sound: the run must succeed.
SOUND_INPUTS = [
    ("byte order mark", "gcps.csv", lambda data: b"\xef\xbb\xbf" + data),
    ("byte order mark", "regions.geojson", lambda data: b"\xef\xbb\xbf" + data),
]


def make_data(data, work, name, edit):
    """A copy of the data folder (links to the unchanged files) with `name`
    edited."""
    folder = os.path.join(work, "data")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for entry in os.listdir(data):
        if entry != name:
            os.symlink(os.path.join(os.path.abspath(data), entry), os.path.join(folder, entry))
    path = os.path.join(folder, name)
    if edit == "folder":
        os.mkdir(path)
    elif edit is not None and name.endswith(".tif"):
        shutil.copy(os.path.join(data, name), path)
        edit(path)
    elif edit is not None:
        with open(os.path.join(data, name), "rb") as f:
            original = f.read()
        with open(path, "wb") as f:
            f.write(edit(original))
    return folder


def snapshot(folder):
    """Every file under `folder` with its bytes; None when it is missing."""
    if not os.path.lexists(folder):
        return None
    files = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, folder)] = f.read()
    return files


def fake_output(folder, text):
    """An output of an earlier run, as far as the program can tell."""
    os.makedirs(folder)
    for name, data in [
        (".zor_math_demo", b"output of zor_math_demo\n"),
        ("report.html", f"<p>{text}</p>".encode()),
        ("raw.png", text.encode() * 100),
    ]:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def run(program, data, output):
    return subprocess.run([program, "--data", data, output], capture_output=True, text=True)


def siblings(output):
    return [p for p in (output + ".incomplete", output + ".previous") if os.path.lexists(p)]


def check_corrupt_inputs(program, data, work):
    output = os.path.join(work, "output")
    for what, name, edit, expected in CORRUPT_INPUTS:
        shutil.rmtree(output, ignore_errors=True)
        fake_output(output, "previous run")
        before = snapshot(output)
        result = run(program, make_data(data, work, name, edit), output)
        check(result.returncode == 1, f"{what}: exit status {result.returncode}")
        check(re.search(expected, result.stderr), f"{what}: message {result.stderr!r}")
        check(snapshot(output) == before, f"{what}: the earlier output was changed")
        check(not siblings(output), f"{what}: left {siblings(output)}")


def check_sound_inputs(program, data, work):
    output = os.path.join(work, "output")
    for what, name, edit in SOUND_INPUTS:
        shutil.rmtree(output, ignore_errors=True)
        result = run(program, make_data(data, work, name, edit), output)
        check(
            result.returncode == 0 and result.stderr == "",
            f"{what} in {name}: exit status {result.returncode}," f" {result.stderr!r}",
        )


# States a run cut short (or a user) leaves; every run below fails on a
# malformed points file. (what, folders before: output, output.previous,
# output.incomplete as "old" / "new" fake outputs, "foreign" or None;
# expected output afterwards; expected message or None).
INTERRUPTED_RUNS = [
    ("cut short between the renames", (None, "old", None), "old", None),
    ("cut short before removing the old output", ("new", "old", None), "new", None),
    ("cut short while staging", ("old", None, "new"), "old", None),
    (
        "the output folder is the user's",
        ("foreign", None, None),
        "foreign",
        r"holds files this program did not write",
    ),
    (
        "a folder of the user's where the old output goes",
        ("old", "foreign", None),
        "old",
        r"output\.previous: in the way",
    ),
]


def make_folder(path, kind):
    if kind == "foreign":
        os.makedirs(path)
        with open(os.path.join(path, "notes.txt"), "w") as f:
            f.write("mine\n")
    elif kind is not None:
        fake_output(path, kind)


def check_interrupted_runs(program, data, work):
    output = os.path.join(work, "output")
    bad = make_data(data, work, "gcps.csv", set_field(5, 1, "x"))
    for what, before, after, message in INTERRUPTED_RUNS:
        paths = [output, output + ".previous", output + ".incomplete"]
        for path, kind in zip(paths, before):
            shutil.rmtree(path, ignore_errors=True)
            make_folder(path, kind)
        expected = {p: snapshot(p) for p in paths}
        reference = os.path.join(work, "expected")
        shutil.rmtree(reference, ignore_errors=True)
        make_folder(reference, after)
        result = run(program, bad, output)
        check(result.returncode == 1, f"{what}: exit status {result.returncode}")
        check(
            re.search(message or r"gcps\.csv:5: field 'pixel'", result.stderr),
            f"{what}: message {result.stderr!r}",
        )
        check(
            snapshot(output) == snapshot(reference),
            f"{what}: output folder {sorted(snapshot(output) or [])}",
        )
        if message is None:
            check(not siblings(output), f"{what}: left {siblings(output)}")
        else:
            # Nothing of the user's is moved or removed.
            check({p: snapshot(p) for p in paths} == expected, f"{what}: folders changed")
        for path in paths:
            shutil.rmtree(path, ignore_errors=True)


def main():
    program, data, work = sys.argv[1:4]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    check_corrupt_inputs(program, data, work)
    check_sound_inputs(program, data, work)
    check_interrupted_runs(program, data, work)
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
