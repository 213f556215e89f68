"""The zor-math command line on real files: outputs checked with rasterio
against the package's whole-array functions, the error paths, and the rule
that an output appears only when complete."""

import importlib.util
import io
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import zor_math
from zor_math import _cli, _kernels

from conftest import DATA, assert_same_bits

rasterio = pytest.importorskip("rasterio")

SCENE = str(DATA / "L7_ETMs.tif")


@pytest.fixture(scope="module")
def scene():
    with rasterio.open(SCENE) as dataset:
        return dataset.read(), dataset.profile


def run(*argv):
    return _cli.main([str(a) for a in argv])


def check_georeferencing(path, profile, *, count, dtype, nodata):
    with rasterio.open(path) as output:
        assert output.crs == profile["crs"] and output.transform == profile["transform"]
        assert (output.count, output.width, output.height) == (
            count,
            profile["width"],
            profile["height"],
        )
        assert output.dtypes == (np.dtype(dtype).name,) * count
        if nodata is not None and np.isnan(nodata):
            assert all(np.isnan(v) for v in output.nodatavals)
        else:
            assert output.nodatavals == (nodata,) * count
        return output.read()


def write_raster(path, array, profile, **changes):
    profile = dict(profile, count=array.shape[0], dtype=array.dtype.name, **changes)
    with rasterio.open(path, "w", **profile) as dataset:
        dataset.write(array)


# Each case: the command's options, the kernel, the bands, the working type.
# Small blocks make many windows, tiled and striped, so that the seams are
# checked against the whole-array filter bit for bit.
FILTER_CASES = [
    (["-k", "gauss5"], _cli.KERNELS["gauss5"], None, None),
    (
        [
            "-k",
            "laplace",
            "-ot",
            "Int16",
            "--block",
            "37",
            "-co",
            "TILED=YES",
            "-co",
            "BLOCKXSIZE=64",
            "-co",
            "BLOCKYSIZE=64",
            "-co",
            "COMPRESS=DEFLATE",
        ],
        _cli.KERNELS["laplace"],
        None,
        np.int16,
    ),
    (
        ["-k", "sobel_x", "-ot", "Float32", "-b", "4", "-b", "2", "--block", "29", "-bias", "0.25"],
        _cli.KERNELS["sobel_x"],
        [4, 2],
        np.float32,
    ),
    # An even kernel from a file, normalised: the margins differ per side.
    (
        [
            "-kf",
            "{kernel}",
            "-normalize",
            "--block",
            "40",
            "-co",
            "TILED=YES",
            "-co",
            "BLOCKXSIZE=16",
            "-co",
            "BLOCKYSIZE=16",
        ],
        np.array([[1, 2, 3, 2], [2, 4, 6, 1]]) / 21,
        None,
        None,
    ),
]


@pytest.mark.parametrize("options, kernel, bands, work_type", FILTER_CASES)
def test_filter_equals_the_whole_array_filter(tmp_path, scene, options, kernel, bands, work_type):
    image, profile = scene
    kernel_file = tmp_path / "kernel.txt"
    kernel_file.write_text("# weights\n1, 2, 3, 2\n\n2 4 6 1  # second row\n")
    options = [o.format(kernel=kernel_file) for o in options]
    target = tmp_path / "out.tif"
    assert run("filter", *options, SCENE, target) == 0
    source = image if bands is None else image[[b - 1 for b in bands]]
    work_type = work_type or source.dtype
    bias = float(options[options.index("-bias") + 1]) if "-bias" in options else 0.0
    expected = zor_math.convolve(source.astype(work_type), kernel, bias=bias)
    result = check_georeferencing(
        target, profile, count=source.shape[0], dtype=work_type, nodata=None
    )
    assert_same_bits(result, expected)


@pytest.mark.parametrize("block, options", [(512, []), (23, []), (19, ["-co", "TILED=YES"])])
def test_filter_with_nodata(tmp_path, scene, block, options):
    """Int16 with nodata -32768 (below the filter's clamp of -32767): a
    window holding a nodata pixel gives nodata, the other pixels keep the
    bits of the plain filter, on every block layout."""
    image, profile = scene
    dem = image[3:4].astype(np.int16) * 20 - 1000
    dem[0, 100:140, 50:53] = -32768
    dem[0, 0, :] = -32768
    source = tmp_path / "dem.tif"
    write_raster(source, dem, profile, nodata=-32768)
    target = tmp_path / "smooth.tif"
    assert run("filter", "-k", "mean5", "--block", block, *options, source, target) == 0
    result = check_georeferencing(target, profile, count=1, dtype=np.int16, nodata=-32768)
    plain = zor_math.convolve(dem, _cli.KERNELS["mean5"])
    touched = zor_math.convolve((dem == -32768).view(np.uint8), np.ones((5, 5))) != 0
    assert_same_bits(result[~touched], plain[~touched])
    assert np.all(result[touched] == -32768) and touched[0, 98:142, 48:55].all()
    assert not np.any((result > -32768) & (result < -1000))

    # Another nodata value for the output.
    assert run("filter", "-k", "mean5", "-a_nodata", "-9999", source, target) == 0
    result = check_georeferencing(target, profile, count=1, dtype=np.int16, nodata=-9999)
    assert np.all(result[touched] == -9999)


@pytest.mark.parametrize(
    "options, convert, bands, in_type, out_type",
    [
        (["-b", "3", "-b", "2", "-b", "1"], zor_math.rgb_to_hsi, [3, 2, 1], np.uint8, np.uint16),
        (["--block", "50"], zor_math.hsi_to_rgb, None, np.uint8, np.uint8),
        (["-co", "TILED=YES", "--block", "48"], zor_math.rgb_to_hsi, None, np.float32, np.float64),
        (["-ot", "Float32"], zor_math.hsi_to_rgb, None, np.float64, np.float32),
    ],
)
def test_hsi(tmp_path, scene, options, convert, bands, in_type, out_type):
    image, profile = scene
    source = image[:3] if bands is None else image[[b - 1 for b in bands]]
    path = SCENE
    if in_type != np.uint8:
        # Floating input: intensities for the forward model, degrees and
        # fractions for the inverse.
        source = source.astype(in_type)
        if convert is zor_math.hsi_to_rgb:
            source *= np.array([360 / 255, 1 / 255, 1.0])[:, None, None]
        path = tmp_path / "float.tif"
        write_raster(path, source, profile)
    inverse = ["-inverse"] if convert is zor_math.hsi_to_rgb else []
    target = tmp_path / "out.tif"
    assert run("hsi", *inverse, *options, path, target) == 0
    result = check_georeferencing(target, profile, count=3, dtype=out_type, nodata=None)
    assert_same_bits(result, convert(source).astype(out_type))
    with rasterio.open(target) as output:
        if inverse:
            assert [c.name for c in output.colorinterp] == ["red", "green", "blue"]
        else:
            assert output.descriptions[0].startswith("hue")


def test_hsi_nodata(tmp_path, scene):
    image, profile = scene
    rgb = image[:3].copy()
    rgb[1, 10:20, 10:20] = 0
    source = tmp_path / "rgb.tif"
    write_raster(source, rgb, profile, nodata=0)
    target = tmp_path / "hsi.tif"
    assert run("hsi", "-a_nodata", "65535", source, target) == 0
    result = check_georeferencing(target, profile, count=3, dtype=np.uint16, nodata=65535)
    missing = (rgb == 0).any(axis=0)
    assert np.all(result[:, missing] == 65535)
    assert_same_bits(result[:, ~missing], zor_math.rgb_to_hsi(rgb)[:, ~missing])


def test_control_points_are_kept(tmp_path, scene):
    """A raw image georeferenced by control points keeps them (the pixel
    grid is the same)."""
    from rasterio.control import GroundControlPoint

    image, profile = scene
    gcps = [
        GroundControlPoint(row, col, 290000 + 30 * col, 9120000 - 30 * row, id=str(i))
        for i, (row, col) in enumerate([(0, 0), (0, 348), (351, 0), (351, 348)])
    ]
    source = tmp_path / "raw.tif"
    raw = dict(driver="GTiff", width=349, height=352, count=6, dtype="uint8")
    with rasterio.open(source, "w", gcps=gcps, crs=profile["crs"], **raw) as dataset:
        dataset.write(image)
    target = tmp_path / "out.tif"
    assert run("filter", "-k", "sharpen", source, target) == 0
    with rasterio.open(target) as output:
        kept, crs = output.gcps
        assert crs == profile["crs"] and output.transform.is_identity
        assert [(g.row, g.col, g.x, g.y) for g in kept] == [(g.row, g.col, g.x, g.y) for g in gcps]


def test_the_window_path_equals_the_whole_array_path(tmp_path, scene):
    """The same filter with one block and with blocks of 1 to 17 pixels
    (striped and tiled) writes identical bits."""
    whole = tmp_path / "whole.tif"
    assert run("filter", "-k", "gauss3", "--block", 1024, SCENE, whole) == 0
    with rasterio.open(whole) as dataset:
        expected = dataset.read()
    for block, tiled in [(1, False), (7, True), (17, False), (13, True)]:
        target = tmp_path / f"blocks{block}.tif"
        options = ["-co", "TILED=YES"] if tiled else []
        assert (
            run("filter", "-k", "gauss3", "-b", 4, "--block", block, *options, SCENE, target) == 0
        )
        with rasterio.open(target) as dataset:
            assert_same_bits(dataset.read(), expected[3:4])


@pytest.mark.parametrize(
    "text, expected",
    [
        ("1 2 1\n2,4,2  # comment\n\n1\t2 1\n", [[1, 2, 1], [2, 4, 2], [1, 2, 1]]),
        ("1/9 1/9; 1/9 1/9", np.full((2, 2), 1 / 9)),
        ("-0.5 1e-3", [[-0.5, 1e-3]]),
        ("1 2\n3 1/0", "line 2: field 2: '1/0' is not a finite number"),
        ("1 2; 3 nan", "line 1, row 2: field 2: 'nan' is not a finite number"),
        ("1 2; 3", "line 1, row 2: 1 weights, but line 1, row 1 has 2"),
        ("# only a comment\n", "no weights"),
    ],
)
def test_kernel_text(text, expected):
    """The kernel text that kernel files and the QGIS plugin share: rows by
    line or ';', fractions, comments; faults named by line, row and field."""
    if isinstance(expected, str):
        with pytest.raises(ValueError, match=expected.replace("(", r"\(")):
            _kernels.parse_kernel(text)
    else:
        assert_same_bits(_kernels.parse_kernel(text), np.array(expected, dtype=np.float64))


# Each case: arguments ("{tmp}" is a temporary folder holding kernel files
# and a 1-band raster), the exit status, what the message must say.
ERROR_CASES = [
    (
        ["filter", "-k", "mean3", "{tmp}/missing.tif", "{tmp}/out.tif"],
        1,
        "missing.tif: no such file",
    ),
    (
        ["filter", "-kf", "{tmp}/bad_number.txt", SCENE, "{tmp}/out.tif"],
        1,
        "bad_number.txt: line 3: field 2: '0.5x' is not a finite number",
    ),
    (
        ["filter", "-kf", "{tmp}/ragged.txt", SCENE, "{tmp}/out.tif"],
        1,
        "ragged.txt: line 2: 2 weights, but line 1 has 3",
    ),
    (["filter", "-kf", "{tmp}/empty.txt", SCENE, "{tmp}/out.tif"], 1, "empty.txt: no weights"),
    (["filter", "-kf", "{tmp}/none.txt", SCENE, "{tmp}/out.tif"], 1, "none.txt: no such file"),
    (
        ["filter", "-k", "mean3", "-normalize", "-kf", "{tmp}/ragged.txt", SCENE, "{tmp}/out.tif"],
        2,
        "not allowed with argument",
    ),
    (["filter", "-k", "median", SCENE, "{tmp}/out.tif"], 2, "invalid choice: 'median'"),
    (
        ["filter", "-k", "laplace", "-ot", "Complex64", SCENE, "{tmp}/out.tif"],
        2,
        "unknown type 'Complex64'",
    ),
    (
        ["filter", "-k", "mean3", "-co", "TILED", SCENE, "{tmp}/out.tif"],
        2,
        "'TILED' is not NAME=VALUE",
    ),
    (["filter", "-k", "mean3", "-o", "x", SCENE, "{tmp}/out.tif"], 2, "unrecognized arguments: -o"),
    (["filter", "-k", "mean3", "-b", "7", SCENE, "{tmp}/out.tif"], 1, "6 band(s), no band 7"),
    (
        ["filter", "-k", "mean3", "-ot", "Byte", "{tmp}/int16.tif", "{tmp}/out.tif"],
        1,
        "-ot Byte cannot hold every Int16 value",
    ),
    (
        ["filter", "-k", "mean3", "-ot", "UInt32", SCENE, "{tmp}/out.tif"],
        1,
        "not UInt32; choose one with -ot",
    ),
    (
        ["filter", "-k", "mean3", "-a_nodata", "300", SCENE, "{tmp}/out.tif"],
        1,
        "-a_nodata 300 is not a value of the output type Byte",
    ),
    (
        ["filter", "-k", "mean3", "-of", "NoSuchFormat", SCENE, "{tmp}/out.tif"],
        1,
        "-of NoSuchFormat: not a raster format",
    ),
    (
        ["filter", "-k", "mean3", "{tmp}/bad_number.txt", "{tmp}/out.tif"],
        1,
        "bad_number.txt: cannot open as a raster",
    ),
    (["hsi", "{tmp}/int16.tif", "{tmp}/out.tif"], 1, "3 bands are needed, it has 1"),
    (
        ["hsi", "-inverse", "-b", "1", "-b", "1", "-b", "1", "{tmp}/int16.tif", "{tmp}/out.tif"],
        1,
        "-inverse takes Byte bands",
    ),
    (["hsi", "-ot", "Float32", SCENE, "{tmp}/out.tif"], 1, "the result of Byte input is UInt16"),
]


@pytest.mark.parametrize("argv, status, message", ERROR_CASES)
def test_errors(tmp_path, scene, capsys, argv, status, message):
    image, profile = scene
    (tmp_path / "bad_number.txt").write_text("1, 1, 1\n\n1 0.5x 1\n")
    (tmp_path / "ragged.txt").write_text("1 1 1\n1 1\n")
    (tmp_path / "empty.txt").write_text("# nothing\n")
    write_raster(tmp_path / "int16.tif", image[:1].astype(np.int16), profile)
    argv = [a.format(tmp=tmp_path) for a in argv]
    if status == 2:  # wrong usage: argparse's message and exit
        with pytest.raises(SystemExit) as exit:
            run(*argv)
        assert exit.value.code == 2
    else:
        assert run(*argv) == status
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err
    if status == 1:
        assert err.startswith("zor-math: ") and err.count("\n") == 1
    assert not (tmp_path / "out.tif").exists()
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]


@pytest.mark.parametrize("failure", [_cli.CommandError("disk full"), KeyboardInterrupt()])
def test_a_failure_leaves_the_target_as_it_was(tmp_path, monkeypatch, capsys, failure):
    target = tmp_path / "out.tif"
    target.write_bytes(b"earlier output")
    (tmp_path / "out.tif.aux.xml").write_text("<PAMDataset/>")
    calls = []
    plain = _cli.filter_block

    def failing(*args):
        calls.append(1)
        if len(calls) == 3:
            raise failure
        return plain(*args)

    monkeypatch.setattr(_cli, "filter_block", failing)
    assert run("filter", "-k", "mean3", "--block", 64, SCENE, target) in (1, 130)
    assert "disk full" in capsys.readouterr().err or isinstance(failure, KeyboardInterrupt)
    assert target.read_bytes() == b"earlier output"
    assert sorted(os.listdir(tmp_path)) == ["out.tif", "out.tif.aux.xml"]

    # A complete run replaces it, and the earlier file's sidecar with it.
    monkeypatch.setattr(_cli, "filter_block", plain)
    assert run("filter", "-k", "mean3", SCENE, target) == 0
    assert sorted(os.listdir(tmp_path)) == ["out.tif"]
    with rasterio.open(target) as output:
        assert output.count == 6


def test_formats_written_by_copy(tmp_path, scene):
    """PNG cannot be written block by block: the GeoTIFF in between goes."""
    image, _ = scene
    target = tmp_path / "band4.png"
    assert run("filter", "-k", "mean3", "-b", 4, "-of", "PNG", SCENE, target) == 0
    with rasterio.open(target) as output:
        assert output.driver == "PNG"
        assert_same_bits(output.read(), zor_math.convolve(image[3:4], _cli.KERNELS["mean3"]))
    assert not [n for n in os.listdir(tmp_path) if n.startswith(".")]


def test_messages(tmp_path, capsys, monkeypatch):
    assert run("filter", "-k", "mean3", "--verbose", SCENE, tmp_path / "a.tif") == 0
    err = capsys.readouterr().err
    assert "memory: blocks of 352 x 349 pixels" in err and "MiB" in err
    assert run("filter", "-k", "mean3", "-q", "-co", "NO_SUCH=1", SCENE, tmp_path / "b.tif") == 0
    assert capsys.readouterr().err == ""
    assert run("filter", "-k", "mean3", "-co", "NO_SUCH=1", SCENE, tmp_path / "c.tif") == 0
    assert (
        "warning: driver GTiff does not support creation option NO_SUCH" in capsys.readouterr().err
    )

    # The progress bar without tqdm: GDAL's ticks.
    monkeypatch.setitem(sys.modules, "tqdm", None)
    monkeypatch.setattr(sys, "stderr", io.StringIO())
    with _cli.Progress(8, "filter", enabled=True) as progress:
        for _ in range(8):
            progress.update()
    assert (
        sys.stderr.getvalue() == "filter: 0...10...20...30...40...50...60...70...80...90"
        "...100 - done.\n"
    )


QGIS_CHECK = """
import sys
from qgis.core import QgsApplication, QgsRasterLayer
app = QgsApplication([], False)
app.initQgis()
layer = QgsRasterLayer(sys.argv[1], "map")  # loads NAME.qml beside it itself
renderer = layer.renderer()
print(renderer.type(), [(c.value, c.color.name(), c.label) for c in renderer.classes()])
app.exitQgis()
"""


def test_class_map_style(tmp_path, scene):
    """The style of a class map names only its classes; QGIS (when it is
    installed) loads it with the raster and shows just those."""
    _, profile = scene
    classes = [
        (0, (32, 96, 208), "water"),
        (1, (26, 138, 42), "forest"),
        (3, (224, 176, 64), 'bare <"soil"> & rock'),
    ]
    target = tmp_path / "classes.tif"
    labels = np.array([[[0, 1, 3, 255]]], dtype=np.uint8)
    with rasterio.open(
        target,
        "w",
        driver="GTiff",
        width=4,
        height=1,
        count=1,
        dtype="uint8",
        nodata=255,
        crs=profile["crs"],
        transform=profile["transform"],
    ) as dataset:
        dataset.write(labels)
        _cli.write_colour_table(dataset, classes)
    style = _cli.write_qgis_style(str(target), classes)
    assert style == str(tmp_path / "classes.qml")
    assert sorted(os.listdir(tmp_path)) == ["classes.qml", "classes.tif"]
    from xml.etree import ElementTree

    renderer = ElementTree.parse(style).getroot().find("pipe/rasterrenderer")
    assert renderer.get("type") == "paletted"
    assert [
        (e.get("value"), e.get("color"), e.get("label")) for e in renderer.iter("paletteEntry")
    ] == [
        ("0", "#2060d0", "water"),
        ("1", "#1a8a2a", "forest"),
        ("3", "#e0b040", 'bare <"soil"> & rock'),
    ]
    with rasterio.open(target) as dataset:
        assert dataset.colormap(1)[3] == (224, 176, 64, 255)
    try:
        import importlib.util

        has_qgis = importlib.util.find_spec("qgis") is not None
    except ValueError:
        has_qgis = False
    if has_qgis:
        result = subprocess.run(
            [sys.executable, "-c", QGIS_CHECK, str(target)],
            capture_output=True,
            text=True,
            timeout=120,
            env=dict(os.environ, QT_QPA_PLATFORM="offscreen"),
        )
        assert result.stdout.strip().splitlines()[-1] == (
            "paletted [(0.0, '#2060d0', 'water'), (1.0, '#1a8a2a', 'forest'), "
            "(3.0, '#e0b040', 'bare <\"soil\"> & rock')]"
        ), result.stderr


def test_entry_points(tmp_path):
    help_text = subprocess.run(
        [sys.executable, "-m", "zor_math", "filter", "--help"],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    for option in (
        "-of <format>",
        "-co <NAME>=<VALUE>",
        "-ot <type>",
        "-a_nodata <value>",
        "-q, --quiet",
        "--verbose",
        "gauss5",
    ):
        assert option in help_text
    script = Path(sys.executable).with_name("zor-math")
    if script.exists():  # installed by pip
        result = subprocess.run([str(script), "hsi", SCENE, str(tmp_path / "hsi.tif")])
        assert result.returncode == 0


# ---------------------------------------------------------------------------
# gcps, rectify, classify

# Control points from rasters, polygons and category names go through
# GDAL's own bindings.
needs_gdal = pytest.mark.skipif(
    importlib.util.find_spec("osgeo") is None, reason="needs GDAL's Python bindings (python3-gdal)"
)

GCPS = str(DATA / "gcps.csv")
RAW = str(DATA / "raw.tif")
REGIONS = str(DATA / "regions.geojson")
TRAINING = ["-where", "role = 'training'"]
TEST = ["-test", REGIONS, "-test_where", "role = 'test'"]


@needs_gdal
def test_gcps_reports_every_type(capsys):
    import json

    points = zor_math.read_gcps(GCPS)
    assert run("gcps", "--json", GCPS) == 0
    report = json.loads(capsys.readouterr().out)
    assert (report["control_points"], report["check_points"]) == (20, 6)
    assert list(report["fits"]) == ["affine", "bilinear", "quadratic", "cubic"]
    checks = {}
    for kind, fit in report["fits"].items():
        pair = points.fit(kind)
        assert fit["rms"]["total"] == pair.image_to_map.rms_total
        assert fit["check_rms"]["pixels"] == pair.map_to_image.check_rms_total
        assert [
            r["residual"] for r in fit["residuals"]
        ] == pair.image_to_map.residual_total.tolist()
        assert [r["role"] for r in fit["residuals"]].count("check") == 6
        checks[kind] = pair.image_to_map.check_rms_total
    assert report["recommended"] == min(checks, key=checks.get)

    assert run("gcps", GCPS) == 0
    text = capsys.readouterr().out
    assert f"The check points call for the {report['recommended']} transformation" in text
    assert text.count("check ") >= 4 * 6 and "RMS error" in text

    # The GCPs embedded in the raw scene: the control points alone.
    assert run("gcps", RAW) == 0
    captured = capsys.readouterr()
    assert "20 points: 20 control, 0 check" in captured.out
    assert "no transformation type is recommended" in captured.out and captured.err == ""


@pytest.fixture(scope="module")
def raw():
    with rasterio.open(RAW) as dataset:
        return dataset.read(), dataset.profile


def whole_rectify(image, points, kind, resampling, resolution=None, bounds=None, **options):
    pair = points.fit(kind)
    if resolution is None:
        resolution = _cli.centre_pixel_size(pair, image.shape[1:])
    grid = (
        zor_math.Grid.from_bounds(bounds, resolution)
        if bounds is not None
        else zor_math.covering_grid(pair, image.shape, resolution)
    )
    return zor_math.rectify(image, pair, grid, resampling=resampling, **options), grid


# Each case: the options, the transformation, the resampling, the block
# layout; the whole-array rectify must give the same bits.
RECTIFY_CASES = [
    ([], "affine", "cubic"),
    (["-order", "2", "-r", "bilinear", "--block", "37"], "quadratic", "bilinear"),
    (
        [
            "-transform",
            "cubic",
            "-r",
            "nearest",
            "-co",
            "TILED=YES",
            "-co",
            "BLOCKXSIZE=32",
            "-co",
            "BLOCKYSIZE=32",
            "--block",
            "29",
        ],
        "cubic",
        "nearest",
    ),
    (["-order", "2", "-co", "TILED=YES", "--block", "13", "-tr", "20", "30"], "quadratic", "cubic"),
    (["-order", "2", "--block", "5", "-ot", "Float32", "-dstnodata", "-1"], "quadratic", "cubic"),
]


@needs_gdal
@pytest.mark.parametrize("options, kind, resampling", RECTIFY_CASES)
def test_rectify_equals_the_whole_array_rectify(tmp_path, raw, options, kind, resampling):
    image, _ = raw
    target = tmp_path / "map.tif"
    assert run("rectify", *options, RAW, target) == 0
    points = zor_math.read_raster_gcps(RAW)
    resolution = None
    if "-tr" in options:
        at = options.index("-tr")
        resolution = (float(options[at + 1]), float(options[at + 2]))
    dtype = np.float32 if "Float32" in options else None
    dst_nodata = -1.0 if "-dstnodata" in options else 0
    expected, grid = whole_rectify(
        image, points, kind, resampling, resolution, nodata=0, dst_nodata=dst_nodata, dtype=dtype
    )
    with rasterio.open(target) as output:
        assert output.crs.to_epsg() == 31985
        assert output.transform.to_gdal() == grid.geotransform
        assert (output.height, output.width) == grid.shape
        assert output.nodatavals == (dst_nodata,) * 6
        assert output.is_tiled == ("TILED=YES" in options)
        assert_same_bits(output.read(), expected)


def test_writeback_keeps_the_file_and_skips_what_is_not_a_file(tmp_path):
    path = tmp_path / "out.bin"
    with open(path, "wb") as file, _cli.Writeback(str(path)) as writeback:
        file.write(b"abc" * 1000)
        file.flush()
        writeback.start()
        file.write(b"d")
    assert path.read_bytes() == b"abc" * 1000 + b"d"
    with _cli.Writeback("/vsimem/nothing.tif") as writeback:
        writeback.start()


@pytest.mark.parametrize(
    "width, height, block", [(8276, 8276, 2048), (50, 3, 4), (9, 7, 9), (10, 40, 6), (5, 1, 2)]
)
def test_tapered_windows_cover_the_rows_once(width, height, block):
    windows = _cli.block_windows(width, height, block, tiled=False)
    pieces = _cli.tapered(windows)
    assert all(w.col_off == 0 and w.width == width and w.height > 0 for w in pieces)
    assert [w.row_off for w in pieces] == list(np.cumsum([0] + [w.height for w in pieces])[:-1])
    assert sum(w.height for w in pieces) == height
    assert pieces[0].height <= -(-windows[0].height // 4)


@pytest.mark.parametrize("readers, count", [(1, 5), (3, 7), (4, 2), (2, 0)])
def test_overlapped_reads_ahead_in_order(readers, count):
    """Windows come back in order whichever read finishes first, with at
    most `readers` reads ahead of the computation."""
    import threading
    import time

    lock, state = threading.Lock(), {"started": 0, "computed": 0, "most_ahead": 0}

    def read(window):
        with lock:
            state["started"] += 1
            state["most_ahead"] = max(state["most_ahead"], state["started"] - state["computed"])
        time.sleep(0.002 * ((count - window) % 3))  # later windows may finish first
        return (window * 10,)

    def compute(window, value):
        with lock:
            state["computed"] += 1
        return value + 1

    results = list(_cli.overlapped(list(range(count)), read, compute, readers=readers))
    assert results == [(w, w * 10 + 1) for w in range(count)]
    assert state["most_ahead"] <= readers + 1


@needs_gdal
@pytest.mark.parametrize("readers", [1, 3])
def test_rectify_reader_threads_keep_the_bits(tmp_path, raw, monkeypatch, readers):
    """Input windows read by several dataset handles at once, and the output
    buffers reused from block to block (a short last block), give the
    whole-array result."""
    monkeypatch.setattr(_cli, "READERS", readers)
    target = tmp_path / "map.tif"
    assert run("rectify", "-order", "2", "--block", "61", RAW, target) == 0
    expected, _ = whole_rectify(
        raw[0], zor_math.read_raster_gcps(RAW), "quadratic", "cubic", nodata=0, dst_nodata=0
    )
    with rasterio.open(target) as output:
        assert_same_bits(output.read(), expected)


@needs_gdal
@pytest.mark.filterwarnings("ignore::rasterio.errors.NotGeoreferencedWarning")
def test_rectify_with_a_points_file_and_an_extent(tmp_path, raw, capsys):
    """The points of a .points file (its CRS line), -te, -srcnodata and
    -dstnodata; without a CRS anywhere, a warning and no CRS."""
    image, _ = raw
    points = zor_math.read_gcps(GCPS)
    with_crs = zor_math.control_points(
        points.image, points.map, use=points.use, ids=points.ids, crs="EPSG:31985"
    )
    qgis_points = tmp_path / "raw.points"
    zor_math.write_gcps(qgis_points, with_crs)
    unreferenced = tmp_path / "plain.tif"
    write_raster(unreferenced, image[:2], dict(driver="GTiff", width=349, height=352))
    bounds = (290000.0, 9110000.0, 296000.0, 9118100.0)
    target = tmp_path / "map.tif"
    assert (
        run(
            "rectify",
            "-gcp_file",
            qgis_points,
            "-order",
            "2",
            "-tr",
            "30",
            "30",
            "-te",
            *bounds,
            "-srcnodata",
            "7",
            "-dstnodata",
            "255",
            "--block",
            "50",
            unreferenced,
            target,
        )
        == 0
    )
    expected, grid = whole_rectify(
        image[:2], points, "quadratic", "cubic", 30.0, bounds, nodata=7, dst_nodata=255
    )
    with rasterio.open(target) as output:
        assert output.crs.to_epsg() == 31985 and output.nodatavals == (255, 255)
        assert output.bounds == bounds
        assert_same_bits(output.read(), expected)

    assert run("rectify", "-gcp_file", GCPS, "-dstnodata", "none", unreferenced, target) == 0
    assert "the control points name no CRS" in capsys.readouterr().err
    with rasterio.open(target) as output:
        assert output.crs is None and output.nodatavals == (None, None)


@pytest.fixture(scope="module")
def trained(scene):
    """The classes of the bundled training polygons, rasterized over the
    whole scene, and a maximum-likelihood classifier fitted on them."""
    image, profile = scene
    import json

    regions = json.loads(Path(REGIONS).read_text())
    names = sorted({f["properties"]["class"] for f in regions["features"]})
    code = {name: i + 1 for i, name in enumerate(names)}

    def labels(role):
        return zor_math.rasterize(
            [
                (f["geometry"], code[f["properties"]["class"]])
                for f in regions["features"]
                if f["properties"]["role"] == role
            ],
            image.shape[1:],
            profile["transform"],
        )

    training, test = labels("training"), labels("test")
    return names, training, test


@needs_gdal
@pytest.mark.parametrize(
    "rule, options",
    [
        ("maximum_likelihood", []),
        ("maximum_likelihood", ["--block", "33", "-co", "TILED=YES"]),
        ("minimum_distance", ["-threshold", "25", "--block", "40"]),
        ("neural_network", ["-epochs", "5", "-hidden", "6"]),
    ],
)
def test_classify_equals_the_whole_array_classification(
    tmp_path, scene, trained, capsys, rule, options
):
    import json
    from osgeo import gdal

    image, profile = scene
    names, training, test = trained
    target = tmp_path / "classes.tif"
    assert (
        run(
            "classify",
            "-r",
            rule,
            *options,
            *TRAINING,
            *TEST,
            "--json",
            "-colour_field",
            "colour",
            SCENE,
            REGIONS,
            target,
        )
        == 0
    )
    model_options = (
        {"threshold": 25.0}
        if rule == "minimum_distance"
        else {"epochs": 5, "hidden": 6}
        if rule == "neural_network"
        else {}
    )
    model = zor_math.Classifier(rule, nodata_label=0, **model_options)
    chosen = training != 0
    model.fit(image[:, chosen].T, training[chosen])
    expected = model.predict(image).astype(np.uint8)
    result = check_georeferencing(target, profile, count=1, dtype=np.uint8, nodata=0)
    assert_same_bits(result[0], expected)

    report = json.loads(capsys.readouterr().out)
    wanted = test != 0
    figures = zor_math.accuracy_report(
        expected[wanted], test[wanted], classes=[1, 2, 3, 4], nodata=0, unclassified=0
    )
    assert report["classes"] == names and report["rule"] == rule
    assert report["confusion"] == figures.confusion.tolist()
    assert (report["overall"], report["kappa"]) == (figures.overall, figures.kappa)

    with rasterio.open(target) as output:
        assert output.colormap(1)[names.index("water") + 1] == (32, 96, 208, 255)
    written = gdal.Open(str(target))
    # GDAL 3.6's GeoTIFF driver reads NAME.aux.xml (where the names are) only
    # once something else asks for it: listing the files does.
    assert written.GetFileList()[1].endswith("classes.tif.aux.xml")
    assert written.GetRasterBand(1).GetCategoryNames()[:5] == ["unclassified"] + names
    written = None
    assert (tmp_path / "classes.qml").exists()
    assert sorted(n for n in os.listdir(tmp_path)) == [
        "classes.qml",
        "classes.tif",
        "classes.tif.aux.xml",
    ]


@needs_gdal
def test_classify_report_nodata_and_codes(tmp_path, scene, capsys):
    """Numeric class codes from a field of another format, nodata pixels
    left unclassified, the text report and the HTML page with the map."""
    from osgeo import gdal

    image, profile = scene
    scene_nodata = image.copy()
    scene_nodata[2, 100:120, 200:230] = 0
    source = tmp_path / "scene.tif"
    write_raster(source, scene_nodata, profile, nodata=0)
    codes = {"water": 10, "forest": 20, "urban": 30, "bare soil": 300}
    polygons = tmp_path / "regions.gpkg"
    converted = gdal.VectorTranslate(
        str(polygons),
        REGIONS,
        format="GPKG",
        SQLDialect="SQLITE",
        SQLStatement='SELECT *, CASE "class" '
        + " ".join(f"WHEN '{k}' THEN {v}" for k, v in codes.items())
        + " END AS code FROM regions",
    )
    assert converted is not None
    converted = None  # closes the file
    target = tmp_path / "classes.tif"
    page = tmp_path / "report.html"
    assert (
        run(
            "classify",
            "-field",
            "code",
            *TRAINING,
            "-test",
            polygons,
            "-test_where",
            "role = 'test'",
            "-html",
            page,
            source,
            polygons,
            target,
        )
        == 0
    )
    out = capsys.readouterr().out
    assert "overall accuracy" in out and "kappa" in out and "producer" in out
    with rasterio.open(target) as output:
        result = output.read(1)
        assert output.dtypes == ("uint16",) and output.nodata == 0
    assert set(np.unique(result)) == {0, 10, 20, 30, 300}
    assert np.all(result[100:120, 200:230] == 0) and (result == 0).sum() == 20 * 30
    written = gdal.Open(str(target))
    table = written.GetRasterBand(1).GetColorTable()
    assert table.GetColorEntry(0)[3] == 0 and table.GetColorEntry(300)[3] == 255
    written = None
    text = page.read_text()
    assert "<h1>Accuracy report</h1>" in text and "data:image/png;base64," in text
    assert "<th>Kappa</th>" in text and "producer's accuracy" in text


CLASSIFY_ERRORS = [
    (
        ["classify", SCENE, "{tmp}/missing.geojson", "{tmp}/out.tif"],
        "missing.geojson: no such file",
    ),
    (["classify", "{tmp}/missing.tif", REGIONS, "{tmp}/out.tif"], "missing.tif: no such file"),
    (
        ["classify", "-field", "kind", SCENE, REGIONS, "{tmp}/out.tif"],
        "no field 'kind' (fields: class, role, colour)",
    ),
    (
        ["classify", SCENE, "{tmp}/far.geojson", "{tmp}/out.tif"],
        "the training polygons lie outside the raster",
    ),
    (
        ["classify", "-where", "role = 'nothing'", SCENE, REGIONS, "{tmp}/out.tif"],
        "no polygons where role = 'nothing'",
    ),
    (
        ["classify", "-where", "role ==== 1", SCENE, REGIONS, "{tmp}/out.tif"],
        "is not a valid expression",
    ),
    (
        ["classify", "-r", "parallelepiped", "-threshold", "3", SCENE, REGIONS, "{tmp}/out.tif"],
        "-threshold: the parallelepiped rule takes none",
    ),
    (
        [
            "classify",
            "-where",
            "class <> 'water'",
            "-test",
            REGIONS,
            SCENE,
            REGIONS,
            "{tmp}/out.tif",
        ],
        "class 'water' is not among the training classes",
    ),
    (
        ["classify", "-html", "{tmp}/report.html", SCENE, REGIONS, "{tmp}/out.tif"],
        "-html reports the accuracy against test polygons: give them with -test",
    ),
    (["gcps", "{tmp}/missing.csv"], "missing.csv: no such file"),
    (["gcps", "{tmp}/bad_line.csv"], "bad_line.csv: line 4: 3 fields, the header has 5"),
    (
        ["gcps", "{tmp}/bad_field.csv"],
        "bad_field.csv: line 3: field 'northing': '91x' is not a number",
    ),
    (
        ["gcps", "{tmp}/few.csv"],
        "few.csv: too few control points for any transformation: "
        "2 used points; the affine transform needs at least 3",
    ),
    (["gcps", SCENE], "the raster holds no GCPs"),
    (
        ["rectify", "-gcp_file", "{tmp}/few.csv", RAW, "{tmp}/out.tif"],
        "few.csv: affine transformation: 2 used points",
    ),
    (
        ["rectify", "-order", "3", "-gcp_file", "{tmp}/few.csv", RAW, "{tmp}/out.tif"],
        "cubic transformation",
    ),
    (["rectify", "-t_srs", "EPSG:999999", RAW, "{tmp}/out.tif"], "-t_srs: not a CRS"),
    (["rectify", "-ot", "Int16", RAW, "{tmp}/out.tif"], "the output is the input's type (Byte)"),
    (
        ["rectify", "-dstnodata", "-1", RAW, "{tmp}/out.tif"],
        "-dstnodata -1 is not a value of the output type Byte",
    ),
    (["rectify", "{tmp}/missing.tif", "{tmp}/out.tif"], "missing.tif: no such file"),
]


@needs_gdal
@pytest.mark.parametrize("argv, message", CLASSIFY_ERRORS)
def test_errors_of_points_and_polygons(tmp_path, capsys, argv, message):
    (tmp_path / "bad_line.csv").write_text(
        "id,pixel,line,easting,northing\nA,1,2,3,4\nB,5,6,7,8\nC,1,2\n"
    )
    (tmp_path / "bad_field.csv").write_text(
        "id,pixel,line,easting,northing\nA,1,2,3,4\nB,5,6,7,91x\n"
    )
    (tmp_path / "few.csv").write_text(
        "pixel,line,easting,northing,use\n" "1,2,3,4,1\n5,6,7,9,1\n9,9,9,9,0\n"
    )
    (tmp_path / "far.geojson").write_text(
        '{"type": "FeatureCollection", "features": [{"type": "Feature", "properties": '
        '{"class": "water"}, "geometry": {"type": "Polygon", "coordinates": '
        "[[[0, 0], [10, 0], [10, 10], [0, 0]]]}}]}"
    )
    argv = [a.format(tmp=tmp_path) for a in argv]
    assert run(*argv) == 1
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err
    assert err.startswith("zor-math: ") and err.endswith("\n")
    assert sorted(os.listdir(tmp_path)) == [
        "bad_field.csv",
        "bad_line.csv",
        "far.geojson",
        "few.csv",
    ]


@needs_gdal
@pytest.mark.parametrize("command", ["rectify", "classify"])
def test_rectify_and_classify_replace_only_when_complete(tmp_path, monkeypatch, command):
    target = tmp_path / "out.tif"
    target.write_bytes(b"earlier output")
    name = "rectify" if command == "rectify" else "classify_block"
    owner = zor_math if command == "rectify" else _cli
    plain = getattr(owner, name)
    calls = []

    def failing(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            raise _cli.CommandError("disk full")
        return plain(*args, **kwargs)

    monkeypatch.setattr(owner, name, failing)
    argv = (
        [command, "--block", 40, RAW, target]
        if command == "rectify"
        else [command, "--block", 40, *TRAINING, SCENE, REGIONS, target]
    )
    assert run(*argv) == 1
    assert target.read_bytes() == b"earlier output" and os.listdir(tmp_path) == ["out.tif"]
    monkeypatch.setattr(owner, name, plain)
    assert run(*argv) == 0
    with rasterio.open(target) as output:
        assert output.count == (6 if command == "rectify" else 1)


@needs_gdal
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # tornado's, under distributed
def test_classify_on_dask_equals_the_local_run(tmp_path):
    """--workers runs the blocks on a local Dask cluster: the same bits, and
    the same accuracy report."""
    pytest.importorskip("distributed")
    outputs = []
    for name, options in (("local", []), ("dask", ["--workers", 2])):
        target = tmp_path / f"{name}.tif"
        page = tmp_path / f"{name}.html"
        assert (
            run(
                "classify",
                *options,
                "--block",
                60,
                *TRAINING,
                *TEST,
                "-html",
                page,
                SCENE,
                REGIONS,
                target,
            )
            == 0
        )
        with rasterio.open(target) as output:
            text = page.read_text()
            outputs.append((output.read(), text[text.index("<table>") : text.index("<img")]))
    assert_same_bits(outputs[0][0], outputs[1][0])
    assert outputs[0][1] == outputs[1][1]
