#!/usr/bin/python3
"""The GeoTIFF pipeline of examples/dask_classify.py on a Dask LocalCluster
against the same whole-array calls in one process, on a tiled mosaic of
the bundled scene.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/dask_pipeline.py

Prints, as Markdown tables:
- memory (first, so that this process's peak is the pipeline's): each
  worker's peak resident set on the large scene (--big) at the example's
  chunk (--big-chunk), and this process's;
- overhead: throughput (pixels per second, end to end: read, smooth,
  classify, write the tiled GeoTIFF) of the cluster with one worker
  process per core, at each of --chunks, against the whole-array calls
  with every core, for a scene that fits in memory (--size);
  alternating, medians of --rounds;
- scaling: the cluster's throughput with 1 .. all worker processes
  (--chunk).
"""

from __future__ import annotations

import argparse
import os
import statistics as stats
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "examples"))
import dask_classify  # noqa: E402

import zor_math  # noqa: E402


def whole_array(path, output, statistics, names, colours) -> None:
    """The same steps without Dask: read whole, filter and classify with
    every core, write the class map with the same writer settings."""
    import rasterio

    with rasterio.open(path) as source:
        image = source.read()
        crs, transform = source.crs, source.transform
    smooth = zor_math.convolve(image, dask_classify.KERNEL)
    del image
    classes, _ = zor_math.classify(smooth, statistics, dask_classify.RULE)
    del smooth
    coded = np.where(classes >= 0, classes, dask_classify.NODATA).astype(np.uint8)
    profile = dict(
        driver="GTiff",
        width=coded.shape[1],
        height=coded.shape[0],
        count=1,
        dtype="uint8",
        nodata=dask_classify.NODATA,
        crs=crs,
        transform=transform,
        tiled=True,
        blockxsize=dask_classify.TILE,
        blockysize=dask_classify.TILE,
        compress="deflate",
        num_threads="all_cpus",
        BIGTIFF="IF_SAFER",
    )
    with rasterio.open(output, "w", **profile) as out:
        out.write_colormap(1, {i: dask_classify._rgb(c) for i, c in enumerate(colours)})
        out.set_band_description(1, "class")
        out.update_tags(1, class_names=",".join(names))
        out.write(coded, 1)


def pipeline(client, path, output, statistics, names, colours, chunk) -> None:
    image = dask_classify.open_lazily(path, chunk)
    classes = dask_classify.class_map(image, statistics, names)
    dask_classify.write_blocks(classes, output, client, colours)


def cluster(workers: int):
    from dask.distributed import Client, LocalCluster

    local = LocalCluster(
        n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0"
    )
    return local, Client(local)


def timed(function, *args) -> float:
    start = time.perf_counter()
    function(*args)
    return time.perf_counter() - start


def peak_rss_mb() -> float:
    """This process's peak resident set since it started its program
    (VmHWM; getrusage's maxrss would include the parent's at fork)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def mosaic(folder, size: int) -> str:
    path = os.path.join(folder, f"zor_mosaic_{size}.tif")
    if not os.path.exists(path):
        print(f"# tiling {dask_classify.SCENE.name} into {path}", file=sys.stderr)
        dask_classify.make_mosaic(path, size)
    return path


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=8000, help="the in-memory scene's side")
    parser.add_argument("--big", type=int, default=20000, help="the memory run's side (0: skip)")
    parser.add_argument(
        "--chunks",
        default="1024,1536,2048",
        help="block sizes of the in-memory scene's overhead runs",
    )
    parser.add_argument("--chunk", type=int, default=1536, help="block size of the scaling runs")
    parser.add_argument(
        "--big-chunk",
        type=int,
        default=2048,
        help="block size of the memory run (the example's default)",
    )
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--workers", type=int, default=os.cpu_count() or 1)
    parser.add_argument(
        "--folder",
        default=tempfile.gettempdir(),
        help="where the mosaics are kept (reused when present)",
    )
    args = parser.parse_args()
    cpu = next(
        (
            line.split(":", 1)[1].strip()
            for line in open("/proc/cpuinfo")
            if line.startswith("model name")
        ),
        "?",
    )
    print(f"CPU: {cpu}, {os.cpu_count()} cores; medians of {args.rounds} alternating " "rounds")

    statistics, names, colours = dask_classify.training_statistics()
    path = mosaic(args.folder, args.size)
    out = os.path.join(args.folder, "zor_bench_classes.tif")
    pixels = args.size * args.size

    if args.big:
        big = mosaic(args.folder, args.big)
        local, client = cluster(args.workers)
        try:
            t = timed(pipeline, client, big, out, statistics, names, colours, args.big_chunk)
            rss = client.run(peak_rss_mb)
        finally:
            client.close()
            local.close()
        print(
            f"\nMemory, 6 x {args.big} x {args.big} uint8 "
            f"({6 * args.big ** 2 / 1e9:.1f} GB), chunk {args.big_chunk}, "
            f"{args.workers} workers: {t:.1f} s, {args.big ** 2 / t / 1e6:.1f} Mpixel/s\n"
        )
        print("| process | peak RSS (MB) |")
        print("|---|---|")
        print(f"| worker, largest | {max(rss.values()):.0f} |")
        print(f"| worker, median | {stats.median(rss.values()):.0f} |")
        print(f"| client (writes the GeoTIFF) | {peak_rss_mb():.0f} |\n")
    chunks = [int(c) for c in args.chunks.split(",")]
    local, client = cluster(args.workers)
    try:
        pipeline(client, path, out, statistics, names, colours, chunks[0])  # warm up
        whole, lazy = [], {c: [] for c in chunks}
        for _ in range(args.rounds):
            whole.append(timed(whole_array, path, out, statistics, names, colours))
            for c in chunks:
                lazy[c].append(timed(pipeline, client, path, out, statistics, names, colours, c))
    finally:
        client.close()
        local.close()
    w = stats.median(whole)
    print(f"\nOverhead, 6 x {args.size} x {args.size} uint8:\n")
    print("| run | blocks | s | Mpixel/s | ratio |")
    print("|---|---|---|---|---|")
    print(
        f"| whole-array calls, one process, {os.cpu_count()} threads | 1 | {w:.2f} | "
        f"{pixels / w / 1e6:.1f} | 1.00 |"
    )
    for c in chunks:
        d = stats.median(lazy[c])
        blocks = (-(-args.size // c)) ** 2
        print(
            f"| Dask LocalCluster, {args.workers} worker processes, chunk {c} | {blocks} | "
            f"{d:.2f} | {pixels / d / 1e6:.1f} | {w / d:.2f} |"
        )

    counts = sorted({n for n in (1, 2, 4, 8, args.workers) if n <= args.workers})
    print(f"\nScaling, 6 x {args.size} x {args.size} uint8, chunk {args.chunk}:\n")
    print("| workers | s | Mpixel/s | speed-up |")
    print("|---|---|---|---|")
    base = None
    for n in counts:
        local, client = cluster(n)
        try:
            pipeline(client, path, out, statistics, names, colours, args.chunk)
            t = stats.median(
                timed(pipeline, client, path, out, statistics, names, colours, args.chunk)
                for _ in range(args.rounds)
            )
        finally:
            client.close()
            local.close()
        base = base or t
        print(f"| {n} | {t:.2f} | {pixels / t / 1e6:.1f} | {base / t:.2f} |")

    os.remove(out)


if __name__ == "__main__":
    main()
