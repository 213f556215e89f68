#!/usr/bin/python3
"""The zor-math command line end to end against the command-line peers.

Classification: ``zor-math classify -r maximum_likelihood`` (train on the
training polygons, classify, accuracy report against the test polygons, in
one command) against the Orfeo ToolBox's normal Bayes pipeline, three
commands: ``otbcli_TrainImagesClassifier -classifier bayes`` (every training
pixel: ``-sample.mt -1 -sample.mv -1 -sample.bm 0 -sample.vtr 0``),
``otbcli_ImageClassifier`` and ``otbcli_ComputeConfusionMatrix``. Both read
the same GeoPackages (the bundled regions with an integer class code) and
write an uncompressed GeoTIFF class map; the accuracy of both is computed
from their confusion matrices over the same test pixels. On the bundled
scene and on a SIZE x SIZE mosaic of it (the scene and its polygons
repeated; a tiled GeoTIFF).

Rectification: ``zor-math rectify -order 2 -r cubic`` against ``gdalwarp
-order 2 -r cubic -multi -wo NUM_THREADS=ALL_CPUS`` onto the same grid
(``-te``, ``-tr``), on the bundled scene and on the scene of
bench/rectify.py (the bundled scene tiled to WARP x WARP), each with 40
GCPs of bench/rectify.py's second-order mapping; agreement is the share of
pixels within 1 DN over the pixels both fill, against gdalwarp as run,
with ``-et 0`` and with ``-et 0 -wo XSCALE=1 -wo YSCALE=1`` (its kernel at
its own width). The package's modules are compiled to bytecode first, as
an installed package has them.

Every case alternates peer and ours, ROUNDS times, and prints medians and
the ratio peer time / our time (above 1: ours is faster). Times are whole
processes, interpreter start included. The peers come from Debian
(otb-bin, gdal-bin): the script installs them when missing (as root).

    PYTHONPATH=build/python /usr/bin/python3 python/bench/cli_peers.py \
        [--size 12000] [--warp 12000] [--rounds 3] [--only classify|rectify]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import zor_math

HERE = pathlib.Path(__file__).resolve().parent
DATA = pathlib.Path(zor_math.__file__).resolve().parent / "data"
CLASSES = ("bare soil", "forest", "urban", "water")  # codes 1, 2, 3, 4
PEERS = {"otbcli_TrainImagesClassifier": "otb-bin", "gdalwarp": "gdal-bin"}


def install_peers() -> None:
    missing = sorted(
        {package for program, package in PEERS.items() if shutil.which(program) is None}
    )
    if not missing:
        return
    print(f"installing {' '.join(missing)}", flush=True)
    subprocess.run(
        [
            "apt-get",
            "-o",
            "DPkg::Lock::Timeout=600",
            "install",
            "-y",
            "-qq",
            "--no-install-recommends",
            *missing,
        ],
        check=True,
        env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"),
    )


def cpu() -> str:
    with open("/proc/cpuinfo") as file:
        for line in file:
            if line.startswith("model name"):
                return f"{line.split(':', 1)[1].strip()}, {os.cpu_count()} cores"
    return "unknown CPU"


def run(argv, **options) -> float:
    """Seconds of one command run to completion."""
    start = time.perf_counter()
    subprocess.run(
        [str(a) for a in argv],
        check=True,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        **options,
    )
    return time.perf_counter() - start


# ---------------------------------------------------------------------------
# Data


def code_sql(role: str) -> str:
    cases = " ".join(f"WHEN '{name}' THEN {i + 1}" for i, name in enumerate(CLASSES))
    return (
        f'SELECT geometry, CASE "class" {cases} END AS code FROM regions ' f"WHERE role = '{role}'"
    )


def bundled(folder: pathlib.Path) -> tuple:
    from osgeo import gdal

    gdal.UseExceptions()
    paths = []
    for role in ("training", "test"):
        path = folder / f"{role}.gpkg"
        gdal.VectorTranslate(
            str(path),
            str(DATA / "regions.geojson"),
            format="GPKG",
            SQLDialect="SQLITE",
            SQLStatement=code_sql(role),
            layerName=role,
        )
        paths.append(path)
    return DATA / "L7_ETMs.tif", paths[0], paths[1]


def mosaic(folder: pathlib.Path, size: int, scene, training, test) -> tuple:
    """The scene repeated to size x size, and its polygons repeated with it
    (those wholly inside)."""
    from osgeo import gdal, ogr

    gdal.UseExceptions()
    source = gdal.Open(str(scene))
    image = source.ReadAsArray()
    bands, rows, columns = image.shape
    gt = source.GetGeoTransform()
    path = folder / f"mosaic{size}.tif"
    target = gdal.GetDriverByName("GTiff").Create(
        str(path), size, size, bands, gdal.GDT_Byte, ["TILED=YES", "BIGTIFF=IF_SAFER"]
    )
    target.SetGeoTransform(gt)
    target.SetProjection(source.GetProjection())
    reps = (1, -(-size // rows), -(-size // columns))
    strip = -(-1024 // rows) * rows
    for r0 in range(0, size, strip):
        r1 = min(size, r0 + strip)
        block = np.tile(image, (1, -(-(r1 - r0) // rows), reps[2]))[:, : r1 - r0, :size]
        for b in range(bands):
            target.GetRasterBand(b + 1).WriteArray(block[b], 0, r0)
    target = None
    right, bottom = gt[0] + size * gt[1], gt[3] + size * gt[5]
    outputs = []
    for vector in (training, test):
        name = vector.stem
        source_vector = ogr.Open(str(vector))  # the layer needs its dataset alive
        source_layer = source_vector.GetLayer(0)
        out = folder / f"mosaic{size}_{name}.gpkg"
        dataset = ogr.GetDriverByName("GPKG").CreateDataSource(str(out))
        layer = dataset.CreateLayer(name, source_layer.GetSpatialRef(), ogr.wkbPolygon)
        layer.CreateField(ogr.FieldDefn("code", ogr.OFTInteger))
        layer.StartTransaction()
        features = [(f.GetGeometryRef().Clone(), f.GetField("code")) for f in source_layer]
        for i in range(reps[1]):
            for j in range(reps[2]):
                dx, dy = j * columns * gt[1], i * rows * gt[5]
                for geometry, code in features:
                    moved = ogr.CreateGeometryFromWkb(geometry.ExportToWkb())
                    ring = moved.GetGeometryRef(0)
                    for k in range(ring.GetPointCount()):
                        x, y = ring.GetX(k), ring.GetY(k)
                        ring.SetPoint_2D(k, x + dx, y + dy)
                    x0, x1, y0, y1 = moved.GetEnvelope()
                    if x1 > right or y0 < bottom:
                        continue
                    feature = ogr.Feature(layer.GetLayerDefn())
                    feature.SetGeometry(moved)
                    feature.SetField("code", code)
                    layer.CreateFeature(feature)
        layer.CommitTransaction()
        dataset = source_vector = None
        outputs.append(out)
    return path, outputs[0], outputs[1]


# ---------------------------------------------------------------------------
# Classification


def figures(confusion: np.ndarray) -> dict:
    """Overall accuracy, kappa, producer's and user's accuracy of a square
    confusion matrix (reference rows)."""
    confusion = confusion.astype(float)
    total = confusion.sum()
    diagonal = np.diag(confusion)
    overall = diagonal.sum() / total
    chance = (confusion.sum(axis=0) * confusion.sum(axis=1)).sum() / total**2
    with np.errstate(invalid="ignore", divide="ignore"):
        return {
            "overall": overall,
            "kappa": (overall - chance) / (1 - chance),
            "producers": diagonal / confusion.sum(axis=1),
            "users": diagonal / confusion.sum(axis=0),
            "count": int(total),
        }


def otb_pipeline(folder, scene, training, test) -> tuple:
    model, classes, matrix = folder / "model.txt", folder / "otb.tif", folder / "matrix.csv"
    start = time.perf_counter()
    run(
        [
            "otbcli_TrainImagesClassifier",
            "-io.il",
            scene,
            "-io.vd",
            training,
            "-sample.vfn",
            "code",
            "-classifier",
            "bayes",
            "-sample.mt",
            "-1",
            "-sample.mv",
            "-1",
            "-sample.bm",
            "0",
            "-sample.vtr",
            "0",
            "-io.out",
            model,
        ]
    )
    run(["otbcli_ImageClassifier", "-in", scene, "-model", model, "-out", classes, "uint8"])
    run(
        [
            "otbcli_ComputeConfusionMatrix",
            "-in",
            classes,
            "-ref",
            "vector",
            "-ref.vector.in",
            test,
            "-ref.vector.field",
            "code",
            "-out",
            matrix,
        ]
    )
    seconds = time.perf_counter() - start
    lines = [line for line in matrix.read_text().splitlines() if not line.startswith("#")]
    rows = [line for line in matrix.read_text().splitlines() if line.startswith("#Reference")]
    labels = [int(v) for v in rows[0].split(":")[1].split(",")]
    found = np.array([[int(v) for v in line.split(",")] for line in lines])
    confusion = np.zeros((len(CLASSES), len(CLASSES)), dtype=np.int64)
    for i, a in enumerate(labels):
        for j, b in enumerate(labels):
            confusion[a - 1, b - 1] = found[i, j]
    return seconds, figures(confusion)


def ours_classify(folder, scene, training, test) -> tuple:
    start = time.perf_counter()
    result = subprocess.run(
        [
            sys.executable,
            "-m",
            "zor_math",
            "classify",
            "-q",
            "-r",
            "maximum_likelihood",
            "-field",
            "code",
            "-test",
            str(test),
            "--json",
            str(scene),
            str(training),
            str(folder / "ours.tif"),
        ],
        check=True,
        capture_output=True,
        text=True,
    )
    seconds = time.perf_counter() - start
    report = json.loads(result.stdout)
    return seconds, {
        key: report[key] for key in ("overall", "kappa", "producers", "users", "count")
    }


def bench_classify(folder, name, scene, training, test, rounds) -> list:
    times = {"otb": [], "ours": []}
    for _ in range(rounds):
        t, otb = otb_pipeline(folder, scene, training, test)
        times["otb"].append(t)
        t, ours = ours_classify(folder, scene, training, test)
        times["ours"].append(t)
    peer, mine = statistics.median(times["otb"]), statistics.median(times["ours"])
    print(f"\nclassify, {name}: {ours['count']} test pixels")
    print(f"{'':24}{'overall':>9}{'kappa':>8}" + "".join(f"{c:>20}" for c in CLASSES))
    for label, f in (("normal Bayes (OTB)", otb), ("zor-math ML", ours)):
        print(
            f"{label:<24}{f['overall']:>9.4f}{f['kappa']:>8.4f}"
            + "".join(f"{p:>10.3f}/{u:<9.3f}" for p, u in zip(f["producers"], f["users"]))
        )
    print("(per class: producer's / user's accuracy)")
    print(f"end to end: OTB {peer:.2f} s, zor-math {mine:.2f} s, ratio {peer / mine:.2f}")
    return [name, otb, ours, peer, mine]


# ---------------------------------------------------------------------------
# Rectification


def bench_rectify(folder, size, rounds) -> list:
    """size 0: the bundled scene; else the scene tiled to size x size."""
    sys.path.insert(0, str(HERE))
    from rectify import grid_of, make_scene, write_with_gcps
    from osgeo import gdal

    gdal.UseExceptions()
    source = folder / f"raw{size}.tif"
    if not source.exists():  # kept from an earlier run (--keep)
        if size:
            make_scene(source, size)
        else:
            write_with_gcps(source, gdal.Open(str(DATA / "L7_ETMs.tif")).ReadAsArray())
    dataset = gdal.Open(str(source))
    shape = (dataset.RasterYSize, dataset.RasterXSize)
    dataset = None
    grid = grid_of(source, shape)
    left, bottom, right, top = grid.bounds
    extent = [repr(v) for v in (left, bottom, right, top)]
    resolution = [repr(grid.geotransform[1]), repr(-grid.geotransform[5])]
    peer_out, our_out = folder / "gdalwarp.tif", folder / "rectified.tif"
    peer_argv = [
        "gdalwarp",
        "-q",
        "-overwrite",
        "-order",
        "2",
        "-r",
        "cubic",
        "-multi",
        "-wo",
        "NUM_THREADS=ALL_CPUS",
        "-te",
        *extent,
        "-tr",
        *resolution,
        source,
        peer_out,
    ]
    our_argv = [
        sys.executable,
        "-m",
        "zor_math",
        "rectify",
        "-q",
        "-order",
        "2",
        "-r",
        "cubic",
        "-te",
        *extent,
        "-tr",
        *resolution,
        source,
        our_out,
    ]
    times = {"peer": [], "ours": []}
    for _ in range(rounds):
        times["peer"].append(run(peer_argv))
        times["ours"].append(run(our_argv))
    our_image = gdal.Open(str(our_out)).ReadAsArray()

    def within_one(path):
        """Share of the pixels both fill within 1 DN, and their count."""
        peer_image = gdal.Open(str(path)).ReadAsArray()
        filled = (peer_image != 0).all(axis=0) & (our_image != 0).all(axis=0)
        return (np.abs(peer_image.astype(np.int16) - our_image)[:, filled] <= 1).mean(), int(
            filled.sum()
        )

    share, count = within_one(peer_out)
    # gdalwarp's default error threshold (-et 0.125) interpolates most
    # positions; with -et 0 it transforms every pixel exactly.
    exact = folder / "gdalwarp_et0.tif"
    run([*peer_argv[:-2], "-et", "0", source, exact])
    exact_share, _ = within_one(exact)
    # gdalwarp also widens its kernel where it finds the source pixels
    # smaller than the output's (by chunk of the output); XSCALE=1 and
    # YSCALE=1 keep it at the kernel's own width, as ours.
    run([*peer_argv[:-2], "-et", "0", "-wo", "XSCALE=1", "-wo", "YSCALE=1", source, exact])
    fixed_share, _ = within_one(exact)
    peer, mine = statistics.median(times["peer"]), statistics.median(times["ours"])
    rows, columns = shape
    name = "bundled scene" if not size else "mosaic"
    print(
        f"\nrectify -order 2 -r cubic, {name} {rows} x {columns} x 6 bytes to "
        f"{grid.shape[0]} x {grid.shape[1]}: gdalwarp {peer:.3f} s, zor-math {mine:.3f} s, "
        f"ratio {peer / mine:.2f} (medians of {rounds}); within 1 DN of {count} pixels "
        f"both fill: {100 * share:.3f} % (gdalwarp -et 0: {100 * exact_share:.3f} %; -et 0 "
        f"with XSCALE=1 YSCALE=1: {100 * fixed_share:.3f} %)"
    )
    return [size, grid.shape, peer, mine, share, exact_share, fixed_share]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--size", type=int, default=12000, help="side of the mosaic " "(0: the bundled scene only)"
    )
    parser.add_argument(
        "--warp",
        type=int,
        default=12000,
        help="side of the tiled scene to "
        "rectify besides the bundled one (0: the bundled scene only)",
    )
    parser.add_argument(
        "--rounds",
        type=int,
        default=3,
        help="rounds of each case (at " "least 5 for the rectification and the bundled scene)",
    )
    parser.add_argument("--keep", metavar="FOLDER", help="work in FOLDER and keep the files")
    parser.add_argument(
        "--only", choices=("classify", "rectify"), help="run one of the two cases alone"
    )
    args = parser.parse_args()
    install_peers()
    print(cpu())
    folder = pathlib.Path(args.keep or tempfile.mkdtemp(prefix="cli_peers-"))
    folder.mkdir(parents=True, exist_ok=True)
    try:
        if args.only != "rectify":
            scene, training, test = bundled(folder)
            bench_classify(
                folder, "bundled scene 349 x 352", scene, training, test, max(args.rounds, 5)
            )
            if args.size:
                big = mosaic(folder, args.size, scene, training, test)
                bench_classify(folder, f"mosaic {args.size} x {args.size}", *big, args.rounds)
        if args.only != "classify":
            # Bytecode, as an installed package has it (PYTHONDONTWRITEBYTECODE
            # would have every run compile the modules anew).
            subprocess.run(
                [
                    sys.executable,
                    "-m",
                    "compileall",
                    "-q",
                    str(pathlib.Path(zor_math.__file__).parent),
                ],
                check=True,
            )
            bench_rectify(folder, 0, max(args.rounds, 5))
            if args.warp:
                bench_rectify(folder, args.warp, max(args.rounds, 5))
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
