"""The ``zor-math`` command line (also ``python -m zor_math``).

Each subcommand is a `Command` in `COMMANDS`: a name, a one-line summary, a
function that adds its options to an argparse parser and a function that
runs it. The framework gives every subcommand the options ``-q``,
``--verbose`` and ``--threads``, turns a `CommandError` (or a failure to read
or write a file) into one line on standard error and exit status 1, and
offers the pieces a raster subcommand is built from:

- `open_raster`: opens an input with its name in every error;
- `block_windows` and `read_with_margin`: the windows a raster is processed
  in, so that memory stays bounded whatever the raster's size;
- `add_output_options` and `output_raster`: GDAL's ``-of``, ``-co``, ``-ot``
  and ``-a_nodata``, and an output written beside its target and renamed
  into place only when complete (`replace_when_complete` does the same for
  any file; `finish=` sets what only GDAL itself can before the rename);
- `Progress`: a bar on standard error when it is a terminal;
- `write_colour_table` and `write_qgis_style`: a class map's colours, and
  the QGIS style beside it that lists only its classes.

The subcommands: `gcps` and `rectify` (control points: `read_points`,
`fit_all`), `classify` (polygons: `Polygons`, `burn`; the blocks here or on
Dask: `classified_windows`), `filter` and `hsi`.
"""

from __future__ import annotations

import argparse
import contextlib
import itertools
import logging
import math
import os
import re
import signal
import sys
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np

from . import _kernels

PROG = "zor-math"

# GDAL's names of the pixel types and their NumPy dtypes.
GDAL_TYPES = {
    "Byte": np.uint8,
    "Int8": np.int8,
    "UInt16": np.uint16,
    "Int16": np.int16,
    "UInt32": np.uint32,
    "Int32": np.int32,
    "Float32": np.float32,
    "Float64": np.float64,
}

# Pixels per side of a processing block (tiled outputs), or pixels per block
# (striped outputs, whose blocks span whole rows).
DEFAULT_BLOCK = 512
# GDAL's block cache, in MiB: part of the memory bound.
GDAL_CACHE_MB = 64
# Threads (each with a dataset handle of its own) that read rectify's input
# windows ahead of the computation.
READERS = 2


class CommandError(Exception):
    """Bad input or a failed step: its message is printed as it stands
    (naming the file, and the line and field where there is one)."""


@dataclass
class Command:
    name: str
    summary: str
    description: str
    add_arguments: Callable[[argparse.ArgumentParser], None]
    run: Callable[[argparse.Namespace, "Messages"], None]


# ---------------------------------------------------------------------------
# Messages and progress


class Messages:
    """What a subcommand tells its user, all on standard error: warnings
    (unless --quiet), details (with --verbose) and progress."""

    def __init__(self, quiet: bool = False, verbose: bool = False):
        self.quiet, self.verbose = quiet, verbose and not quiet

    def warn(self, text: str) -> None:
        if not self.quiet:
            print(f"{PROG}: warning: {text}", file=sys.stderr)

    def detail(self, text: str) -> None:
        if self.verbose:
            print(f"{PROG}: {text}", file=sys.stderr)

    def progress(self, total: int, what: str) -> "Progress":
        return Progress(total, what, enabled=not self.quiet and sys.stderr.isatty())


class Progress:
    """A progress bar on standard error (tqdm's when it is installed, else
    GDAL's 0...10...20 ticks); silent when not enabled."""

    def __init__(self, total: int, what: str, *, enabled: bool):
        self.total, self.done, self._bar, self._ticks = max(total, 1), 0, None, 0
        self.enabled = enabled
        if enabled:
            try:
                from tqdm import tqdm

                self._bar = tqdm(
                    total=self.total,
                    desc=what,
                    unit="block",
                    file=sys.stderr,
                    leave=False,
                    dynamic_ncols=True,
                )
            except ImportError:
                sys.stderr.write(f"{what}: 0")

    def update(self, count: int = 1) -> None:
        self.done += count
        if not self.enabled:
            return
        if self._bar is not None:
            self._bar.update(count)
            return
        reached = min(40, 40 * self.done // self.total)
        while self._ticks < reached:
            self._ticks += 1
            sys.stderr.write(f"{self._ticks * 10 // 4}" if self._ticks % 4 == 0 else ".")
        sys.stderr.flush()

    def close(self) -> None:
        if not self.enabled:
            return
        if self._bar is not None:
            self._bar.close()
        else:
            sys.stderr.write(" - done.\n" if self.done >= self.total else "\n")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


# ---------------------------------------------------------------------------
# Arguments


def gdal_type(name: str) -> np.dtype:
    """The dtype of a GDAL type name (any case)."""
    for gdal_name, dtype in GDAL_TYPES.items():
        if name.lower() == gdal_name.lower():
            return np.dtype(dtype)
    raise argparse.ArgumentTypeError(f"unknown type {name!r}; choose from {', '.join(GDAL_TYPES)}")


def type_name(dtype) -> str:
    """GDAL's name of a dtype (its NumPy name when GDAL has none)."""
    dtype = np.dtype(dtype)
    for gdal_name, known in GDAL_TYPES.items():
        if np.dtype(known) == dtype:
            return gdal_name
    return str(dtype)


def creation_option(text: str) -> tuple:
    name, equals, value = text.partition("=")
    if not equals or not name:
        raise argparse.ArgumentTypeError(f"{text!r} is not NAME=VALUE")
    return name, value


def nodata_value(text: str):
    """-a_nodata's value: a number, nan, or none (no nodata)."""
    if text.lower() == "none":
        return "none"
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number (or none)") from None


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"{value} is not at least 1")
    return value


def add_band_option(parser, help_text: str) -> None:
    parser.add_argument(
        "-b", dest="bands", metavar="<band>", type=positive_int, action="append", help=help_text
    )


def add_datasets(parser) -> None:
    parser.add_argument("src_dataset", help="input raster, in any format GDAL reads")
    parser.add_argument("dst_dataset", help="output raster (replaced when complete)")


def add_output_options(
    parser, *, ot_help: str | None, nodata: bool = True, block: int = DEFAULT_BLOCK
) -> None:
    """GDAL's output options: -of, -co, -ot (unless ot_help is None),
    -a_nodata (unless nodata is False) and the block size (default block)."""
    group = parser.add_argument_group("output")
    group.add_argument(
        "-of",
        dest="format",
        metavar="<format>",
        default="GTiff",
        help="GDAL raster format (default GTiff); a format GDAL cannot "
        "write block by block (PNG, JPEG) is written as a GeoTIFF "
        "first and copied",
    )
    group.add_argument(
        "-co",
        dest="creation_options",
        metavar="<NAME>=<VALUE>",
        type=creation_option,
        action="append",
        default=[],
        help="creation option of the format, repeatable: " "-co TILED=YES -co COMPRESS=DEFLATE",
    )
    if ot_help is not None:
        group.add_argument(
            "-ot",
            dest="output_type",
            metavar="<type>",
            type=gdal_type,
            help=ot_help + f" ({', '.join(GDAL_TYPES)})",
        )
    if nodata:
        group.add_argument(
            "-a_nodata",
            dest="nodata",
            metavar="<value>",
            type=nodata_value,
            help="nodata value of the output (a number, nan, or none "
            "for no nodata); default: the input's",
        )
    group.add_argument(
        "--block",
        metavar="<pixels>",
        type=positive_int,
        default=block,
        help=f"side of the processing blocks (default {block}): " "memory grows with its square",
    )


def fits(value: float, dtype) -> bool:
    """Whether a nodata value is held exactly by a dtype."""
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        with np.errstate(over="ignore"):
            return not math.isfinite(value) or bool(np.isfinite(dtype.type(value)))
    info = np.iinfo(dtype)
    return float(value).is_integer() and info.min <= value <= info.max


def output_nodata(args, source_nodata, dtype):
    """The output's nodata value: -a_nodata, else the input's (None: none)."""
    value = source_nodata if args.nodata is None else args.nodata
    if value is None or value == "none":
        return None
    if not fits(value, dtype):
        origin = "-a_nodata" if args.nodata is not None else "the input's nodata value"
        raise CommandError(
            f"{origin} {value:g} is not a value of the output type "
            f"{type_name(dtype)}; give another with -a_nodata"
        )
    return value


# ---------------------------------------------------------------------------
# Rasters


def _rasterio():
    try:
        import rasterio
    except ImportError:
        raise CommandError(
            "this command reads and writes rasters with rasterio: "
            "install it (Debian: apt-get install python3-rasterio)"
        ) from None
    return rasterio


def rasterio_errors() -> tuple:
    """The exceptions rasterio raises for a file it cannot read or write."""
    errors = _rasterio().errors
    return (errors.RasterioError, errors.RasterioIOError, errors.DriverRegistrationError)


def open_raster(path: str):
    """Opens a raster for reading; a CommandError names the file."""
    rasterio = _rasterio()
    if not os.path.exists(path) and "://" not in path and not path.startswith("/vsi"):
        raise CommandError(f"{path}: no such file")
    try:
        return rasterio.open(path)
    except rasterio_errors() as error:
        raise CommandError(f"{path}: cannot open as a raster: {_reason(error, path)}") from None


def _reason(error, path: str) -> str:
    text = str(error).replace(f"'{path}' ", "")
    return text[len(path) + 2 :] if text.startswith(path + ": ") else text


def selected_bands(args, dataset, count=None) -> list:
    """The -b bands (1-based), checked against the raster; all by default
    (or the first `count` when the command takes exactly that many)."""
    bands = args.bands or list(range(1, dataset.count + 1))[:count]
    for band in bands:
        if band > dataset.count:
            raise CommandError(f"{dataset.name}: has {dataset.count} band(s), no band {band}")
    if count is not None and len(bands) != count:
        raise CommandError(
            f"{dataset.name}: {count} bands are needed, "
            f"{'given' if args.bands else 'it has'} {len(bands)}"
            f"{'' if args.bands else '; choose them with -b'}"
        )
    return bands


def common_nodata(dataset, bands, remedy: str):
    """The nodata value the bands share (None: none)."""
    values = [dataset.nodatavals[b - 1] for b in bands]
    same = [
        v
        for v in values
        if v == values[0]
        or (v is not None and values[0] is not None and math.isnan(v) and math.isnan(values[0]))
    ]
    if len(same) != len(values):
        raise CommandError(
            f"{dataset.name}: the bands have different nodata values "
            f"({', '.join(map(str, values))}); {remedy}"
        )
    return values[0]


def same_grid(source, **profile) -> dict:
    """rasterio's profile of an output on the pixel grid of source: its
    size and georeferencing, a geotransform and CRS or its control points."""
    gcps, gcps_crs = source.gcps
    if gcps and source.transform.is_identity:
        return dict(width=source.width, height=source.height, gcps=gcps, crs=gcps_crs, **profile)
    return dict(
        width=source.width,
        height=source.height,
        crs=source.crs,
        transform=source.transform,
        **profile,
    )


def block_windows(width: int, height: int, block: int, *, tiled: bool):
    """The windows a width x height raster is processed in, row by row:
    block x block tiles for a tiled output; for a striped one, whole rows
    (about block * block pixels each), so that each strip of the file is
    written once."""
    from rasterio.windows import Window

    rows, columns = largest_window(width, height, block, tiled=tiled)
    return [
        Window(c, r, min(columns, width - c), min(rows, height - r))
        for r in range(0, height, rows)
        for c in range(0, width, columns)
    ]


def tapered(windows, pieces: int = 4) -> list:
    """Striped windows (whole rows) with the first and the last split into
    up to `pieces` strips of rows each: the computation starts after a short
    first read and the output is complete soon after the last computation
    ends. The same pixels in the same order, other windows unchanged."""
    from rasterio.windows import Window

    def split(window):
        step = -(-window.height // pieces)
        return [
            Window(window.col_off, r, window.width, min(step, window.row_off + window.height - r))
            for r in range(window.row_off, window.row_off + window.height, step)
        ]

    if len(windows) < 2:
        return [piece for window in windows for piece in split(window)]
    return split(windows[0]) + windows[1:-1] + split(windows[-1])


def largest_window(width: int, height: int, block: int, *, tiled: bool) -> tuple:
    """The (rows, columns) of the largest of block_windows' windows."""
    if tiled:
        return max(1, min(block, height)), max(1, min(block, width))
    return max(1, min(height, block * block // max(width, 1))), max(1, width)


def read_with_margin(dataset, bands, window, margin):
    """Reads `window` of the bands grown by margin = (top, bottom, left,
    right) pixels, clipped to the raster. Returns the block and the offset
    (row, column) of the window inside it."""
    from rasterio.windows import Window

    top, bottom, left, right = margin
    r0, c0 = max(0, window.row_off - top), max(0, window.col_off - left)
    r1 = min(dataset.height, window.row_off + window.height + bottom)
    c1 = min(dataset.width, window.col_off + window.width + right)
    block = dataset.read(bands, window=Window(c0, r0, c1 - c0, r1 - r0))
    return block, (window.row_off - r0, window.col_off - c0)


def is_tiled(args) -> bool:
    """Whether -co asks for a tiled output."""
    return any(
        name.upper() == "TILED" and value.upper() in ("YES", "TRUE", "ON", "1")
        for name, value in args.creation_options
    )


def _temporary_name(target: str) -> tuple:
    """A hidden name beside target for writing it, and the prefix every
    file of that write (sidecars included) starts with."""
    folder, name = os.path.split(os.path.abspath(target))
    stem, suffix = os.path.splitext(name)
    prefix = f".{stem}.part-{os.urandom(4).hex()}"
    return os.path.join(folder, prefix + suffix), prefix


@contextlib.contextmanager
def replace_when_complete(target: str):
    """Yields a path beside target to write to. When the block ends without
    an exception, that file (and any sidecar the writer made beside it, such
    as NAME.aux.xml) is renamed over target; otherwise every one of them is
    removed and target is left as it was."""
    temporary, prefix = _temporary_name(target)
    folder = os.path.dirname(temporary)
    target_stem = os.path.splitext(os.path.basename(target))[0]

    def written():
        try:
            return [n for n in os.listdir(folder) if n.startswith(prefix)]
        except OSError:
            return []

    try:
        yield temporary
        if not os.path.exists(temporary):
            raise CommandError(f"{target}: nothing was written")
        names = written()
        # Sidecars first, the file itself last: a target that is there is
        # complete. A sidecar of an earlier target that this write did not
        # make would describe the new file wrongly.
        main = os.path.basename(temporary)
        stale = os.path.abspath(target) + ".aux.xml"
        if main + ".aux.xml" not in names and os.path.exists(stale):
            os.remove(stale)
        for name in sorted(names, key=lambda n: n == main):
            os.replace(
                os.path.join(folder, name), os.path.join(folder, target_stem + name[len(prefix) :])
            )
    except BaseException:
        for name in written():
            with contextlib.suppress(OSError):
                os.remove(os.path.join(folder, name))
        raise


@contextlib.contextmanager
def output_raster(args, messages: Messages, target: str, profile: dict, *, finish=None):
    """Opens the output raster for block-wise writing and puts it in place
    only once it is complete (see replace_when_complete). profile: rasterio's
    width, height, count, dtype, crs, transform, nodata; the format and
    creation options come from args. finish, when given, is called with the
    path of the closed file before it is copied or renamed (for what only
    GDAL itself sets, such as category names)."""
    rasterio = _rasterio()
    import rasterio.io
    import rasterio.shutil

    options = dict(args.creation_options)
    try:
        block_writer = rasterio.io.get_writer_for_driver(args.format) is rasterio.io.DatasetWriter
    except rasterio_errors():
        raise CommandError(
            f"-of {args.format}: not a raster format GDAL knows " "(see gdalinfo --formats)"
        ) from None
    with replace_when_complete(target) as temporary:
        if block_writer:
            path, driver, final_options = temporary, args.format, options
        else:
            # Written block by block as a GeoTIFF, then copied.
            path, driver, final_options = temporary + ".tif", "GTiff", {}
            messages.detail(
                f"{args.format} cannot be written block by block: "
                "writing a GeoTIFF first, then copying it"
            )
        try:
            dataset = rasterio.open(path, "w", driver=driver, **profile, **final_options)
        except rasterio_errors() as error:
            raise CommandError(f"{target}: cannot create: {_reason(error, path)}") from None
        try:
            yield dataset
        finally:
            dataset.close()
        if finish is not None:
            finish(path)
        if not block_writer:
            try:
                rasterio.shutil.copy(path, temporary, driver=args.format, **options)
            except rasterio_errors() as error:
                raise CommandError(f"{target}: cannot write as {args.format}: {error}") from None
            finally:
                for name in os.listdir(os.path.dirname(path)):
                    if name.startswith(os.path.basename(path)):
                        os.remove(os.path.join(os.path.dirname(path), name))


def describe_memory(messages: Messages, pixels: int, bytes_per_pixel: float, what: str) -> None:
    """Prints (with --verbose) the memory bound of a block-wise job."""
    arrays = pixels * bytes_per_pixel
    size = f"{arrays / 2**20:.1f} MiB" if arrays >= 2**20 else f"{arrays / 2**10:.1f} KiB"
    messages.detail(
        f"memory: {what}; at most {size} of arrays at a time, "
        f"plus GDAL's block cache of {GDAL_CACHE_MB} MiB"
    )


# ---------------------------------------------------------------------------
# Class maps: classes are (value, (red, green, blue), name) triples.


def write_colour_table(dataset, classes) -> None:
    """Sets band 1's colour table of a raster open for writing."""
    dataset.write_colormap(1, {value: (*colour, 255) for value, colour, _ in classes})


def write_qgis_style(raster: str, classes) -> str:
    """Writes the style beside a class map (NAME.qml for NAME.tif, the file
    QGIS loads with the raster; see zor_math._style); returns its path."""
    from . import _style  # xml's import takes urllib with it

    path = _style.style_path(raster)
    with replace_when_complete(path) as temporary:
        _style.write_paletted_qml(
            temporary, [(value, name, colour) for value, colour, name in classes]
        )
    return path


# ---------------------------------------------------------------------------
# filter

KERNELS = _kernels.NAMED


def read_kernel(path: str) -> np.ndarray:
    """A kernel file, in the text form of ``_kernels.parse_kernel``."""
    try:
        with open(path, encoding="utf-8-sig") as file:
            text = file.read()
    except FileNotFoundError:
        raise CommandError(f"{path}: no such file") from None
    except (OSError, UnicodeDecodeError) as error:
        raise CommandError(f"{path}: cannot read: {error}") from None
    try:
        return _kernels.parse_kernel(text)
    except ValueError as error:
        raise CommandError(f"{path}: {error}") from None


def _filter_arguments(parser) -> None:
    kernel = parser.add_argument_group("kernel (one of -k and -kf)")
    choice = kernel.add_mutually_exclusive_group(required=True)
    choice.add_argument(
        "-k",
        dest="kernel_name",
        metavar="<name>",
        choices=KERNELS,
        help=f"a named kernel: {', '.join(KERNELS)}",
    )
    choice.add_argument(
        "-kf",
        dest="kernel_file",
        metavar="<file>",
        help="a kernel file: one row of weights per line (or rows "
        "separated by ;), weights separated by spaces or commas, each a "
        "number or a fraction such as 1/9; # starts a comment",
    )
    kernel.add_argument("-normalize", action="store_true", help="divide the weights by their sum")
    kernel.add_argument(
        "-bias",
        type=float,
        default=0.0,
        metavar="<value>",
        help="added to every result (default 0)",
    )
    add_band_option(parser, "input band to filter, repeatable (default: all)")
    add_output_options(
        parser,
        ot_help="type the filter works in and writes (default: "
        "the input's); it must hold every value of the input type",
    )
    add_datasets(parser)


def _filter_kernel(args) -> np.ndarray:
    kernel = KERNELS[args.kernel_name] if args.kernel_name else read_kernel(args.kernel_file)
    if args.normalize:
        total = kernel.sum()
        if total == 0:
            raise CommandError("-normalize: the weights sum to 0")
        kernel = kernel / total
    return kernel


def nodata_mask(block: np.ndarray, nodata) -> np.ndarray | None:
    """Where block holds the nodata value (NaN matches NaN); None for none."""
    if nodata is None:
        return None
    return np.isnan(block) if math.isnan(nodata) else block == nodata


def filter_block(block, kernel, bias, nodata, out_nodata, threads):
    """The filter of one block, as zor_math.convolve on the whole raster
    gives it (pixels no window reaches keep the input's values). Where the
    input has nodata, a pixel whose window holds a nodata pixel is nodata."""
    from . import convolve

    result = convolve(block, kernel, bias=bias, threads=threads)
    missing = nodata_mask(block, nodata)
    if missing is not None and missing.any():
        # The same windows over the mask: nonzero where a window holds one.
        touched = convolve(missing.view(np.uint8), np.ones(kernel.shape), threads=threads)
        result[touched != 0] = out_nodata
    return result


def filter_margin(kernel_shape) -> tuple:
    """The rows and columns around a window that its filtered pixels read:
    (top, bottom, left, right). The kernel reaches rows // 2 rows above a
    pixel and rows - 1 - rows // 2 below, and convolve computes a pixel only
    when one more row lies below its kernel: bottom is one more than the
    reach (and likewise for the columns)."""
    rows, columns = kernel_shape
    return rows // 2, rows - rows // 2, columns // 2, columns - columns // 2


def _run_filter(args, messages: Messages) -> None:
    kernel = _filter_kernel(args)
    with open_raster(args.src_dataset) as source:
        bands = selected_bands(args, source)
        in_type = np.dtype(source.dtypes[bands[0] - 1])
        if any(np.dtype(source.dtypes[b - 1]) != in_type for b in bands):
            raise CommandError(
                f"{args.src_dataset}: the bands differ in type; "
                "filter them one at a time with -b"
            )
        from ._raster import CONVOLVE_DTYPES

        work_type = args.output_type or in_type
        if work_type not in CONVOLVE_DTYPES:
            raise CommandError(
                f"{args.src_dataset}: the filter works in "
                f"{', '.join(type_name(t) for t in CONVOLVE_DTYPES)}, not "
                f"{type_name(work_type)}; choose one with -ot"
            )
        if not np.can_cast(in_type, work_type, "safe"):
            raise CommandError(
                f"-ot {type_name(work_type)} cannot hold every "
                f"{type_name(in_type)} value of the input"
            )
        in_nodata = common_nodata(source, bands, "filter them one at a time with -b")
        out_nodata = output_nodata(args, in_nodata, work_type)
        # With -a_nodata none the input's nodata pixels are filtered as values.
        mask_nodata = in_nodata if out_nodata is not None else None
        profile = same_grid(source, count=len(bands), dtype=work_type, nodata=out_nodata)
        tiled = is_tiled(args)
        windows = block_windows(source.width, source.height, args.block, tiled=tiled)
        margin = filter_margin(kernel.shape)
        rows, columns = largest_window(source.width, source.height, args.block, tiled=tiled)
        grown = (rows + kernel.shape[0]) * (columns + kernel.shape[1])
        # Per pixel of a block with its margin: the input, the working copy
        # and the result, and with nodata the mask, its filter and the flags.
        per_pixel = len(bands) * (
            in_type.itemsize + 2 * work_type.itemsize + (3 if mask_nodata is not None else 0)
        )
        messages.detail(
            f"kernel {kernel.shape[0]} x {kernel.shape[1]}, bias {args.bias:g}; "
            f"{len(windows)} blocks, each read with a margin of {margin[0]}, "
            f"{margin[1]} rows and {margin[2]}, {margin[3]} columns"
        )
        describe_memory(
            messages,
            grown,
            per_pixel,
            f"blocks of {rows} x {columns} pixels, {len(bands)} band(s) of "
            f"{type_name(work_type)}",
        )
        with output_raster(args, messages, args.dst_dataset, profile) as target, messages.progress(
            len(windows), "filter"
        ) as progress:
            for window in windows:
                block, (r, c) = read_with_margin(source, bands, window, margin)
                block = block.astype(work_type, copy=False)
                result = filter_block(
                    block, kernel, args.bias, mask_nodata, out_nodata, args.threads
                )
                target.write(result[:, r : r + window.height, c : c + window.width], window=window)
                progress.update()


# ---------------------------------------------------------------------------
# hsi


def _hsi_arguments(parser) -> None:
    parser.add_argument(
        "-inverse",
        action="store_true",
        help="from hue, saturation and intensity back to red, green, blue",
    )
    add_band_option(
        parser,
        "the three input bands in order (red, green, blue; or hue, "
        "saturation, intensity with -inverse), -b 3 -b 2 -b 1 for a "
        "Landsat true-colour composite; default: bands 1, 2, 3",
    )
    add_output_options(
        parser, ot_help="Float32 or Float64 for the floating results " "(default Float64)"
    )
    add_datasets(parser)


def _hsi_types(args, in_type: np.dtype):
    """The model's input dtype and its result dtype."""
    if in_type == np.uint8:
        model, out_type = np.uint8, np.uint16 if not args.inverse else np.uint8
    elif args.inverse and in_type.kind != "f":
        raise CommandError(
            f"{args.src_dataset}: -inverse takes Byte bands (the byte model: hue as a "
            "byte, 0..255 for 0..360 degrees) or floating ones (hue in degrees, "
            f"saturation 0..1), not {type_name(in_type)}; the UInt16 result of the "
            "byte model holds hue in degrees and must be rescaled to a byte first"
        )
    else:
        model, out_type = np.float64, np.float64
    out_type = np.dtype(out_type)
    if args.output_type is not None and args.output_type != out_type:
        if out_type.kind != "f" or args.output_type.kind != "f":
            raise CommandError(
                f"-ot {type_name(args.output_type)}: the result of "
                f"{type_name(in_type)} input is {type_name(out_type)}"
            )
        out_type = args.output_type
    return np.dtype(model), out_type


def _run_hsi(args, messages: Messages) -> None:
    from . import hsi_to_rgb, rgb_to_hsi

    convert = hsi_to_rgb if args.inverse else rgb_to_hsi
    with open_raster(args.src_dataset) as source:
        bands = selected_bands(args, source, 3)
        types = {np.dtype(source.dtypes[b - 1]) for b in bands}
        if len(types) > 1:
            raise CommandError(f"{args.src_dataset}: the three bands differ in type")
        in_type = types.pop()
        model, out_type = _hsi_types(args, in_type)
        in_nodata = common_nodata(source, bands, "set one with gdal_edit -a_nodata")
        out_nodata = output_nodata(args, in_nodata, out_type)
        profile = same_grid(source, count=3, dtype=out_type, nodata=out_nodata)
        tiled = is_tiled(args)
        windows = block_windows(source.width, source.height, args.block, tiled=tiled)
        rows, columns = largest_window(source.width, source.height, args.block, tiled=tiled)
        # Per pixel: the input, the model's copy, the result and its copy in
        # the output type, the nodata flags.
        describe_memory(
            messages,
            rows * columns,
            3 * (in_type.itemsize + model.itemsize + 2 * out_type.itemsize + 1),
            f"blocks of {rows} x {columns} pixels",
        )
        with output_raster(args, messages, args.dst_dataset, profile) as target, messages.progress(
            len(windows), "hsi"
        ) as progress:
            _describe_hsi(target, args.inverse, model)
            for window in windows:
                block = source.read(bands, window=window)
                result = convert(block.astype(model, copy=False), threads=args.threads)
                result = result.astype(out_type, copy=False)
                missing = nodata_mask(block, in_nodata)
                if missing is not None and out_nodata is not None:
                    result[:, missing.any(axis=0)] = out_nodata
                target.write(result, window=window)
                progress.update()


def _describe_hsi(target, inverse: bool, model) -> None:
    from rasterio.enums import ColorInterp

    if inverse:
        names = ("red", "green", "blue")
        target.colorinterp = [ColorInterp.red, ColorInterp.green, ColorInterp.blue]
    elif model == np.uint8:
        names = ("hue (degrees, 0..359)", "saturation (0..255)", "intensity")
    else:
        names = ("hue (degrees)", "saturation (0..1)", "intensity")
    for index, name in enumerate(names, 1):
        target.set_band_description(index, name)


# ---------------------------------------------------------------------------
# Control points (gcps, rectify)

KINDS = ("affine", "bilinear", "quadratic", "cubic")
POINT_FILES = (".csv", ".points", ".txt")


def read_points(path: str, raster=None):
    """The ControlPoints of a CSV or .points file, or the GCPs embedded in a
    raster (path, when it is not a points file, or raster)."""
    from ._georef import read_gcps, read_raster_gcps

    source = path if path is not None else raster
    if not os.path.exists(source) and "://" not in source and not source.startswith("/vsi"):
        raise CommandError(f"{source}: no such file")
    try:
        if path is not None and path.lower().endswith(POINT_FILES):
            return read_gcps(path)
        try:
            from osgeo import gdal
        except ImportError:
            raise CommandError(
                f"{source}: reading the GCPs of a raster needs GDAL's Python "
                "bindings (Debian: apt-get install python3-gdal)"
            ) from None
        with _gdal_exceptions(gdal):
            dataset = gdal.Open(source)
        if dataset is None:
            raise CommandError(
                f"{source}: neither a points file (.csv, .points) nor a " "raster GDAL opens"
            )
        if not dataset.GetGCPCount():
            raise CommandError(
                f"{source}: the raster holds no GCPs; give a points file " "with -gcp_file"
            )
        return read_raster_gcps(dataset)
    except UnicodeDecodeError as error:
        raise CommandError(f"{source}: not a text file of points: {error.reason}") from None
    except (ValueError, OSError) as error:
        text = str(error)
        if text.startswith(f"{source}:"):  # path:line: as path: line n:
            text = re.sub(r"^(.*?):(\d+): ", r"\1: line \2: ", text)
        else:
            text = f"{source}: {text}"
        raise CommandError(text) from None


@contextlib.contextmanager
def _gdal_exceptions(gdal):
    """GDAL's errors as None returns, quietly (the caller says what failed)."""
    gdal.PushErrorHandler("CPLQuietErrorHandler")
    try:
        yield
    finally:
        gdal.PopErrorHandler()


def _fit_reason(error) -> str:
    return re.sub(r"^fit_transforms?: ", "", str(error))


def fit_all(points, source: str, messages: Messages) -> dict:
    """{kind: TransformPair} of every transformation type the points allow
    (a warning for each of the others)."""
    from . import SingularMatrixError, TooFewPointsError

    fits, reasons = {}, {}
    for kind in KINDS:
        try:
            fits[kind] = points.fit(kind)
        except (TooFewPointsError, SingularMatrixError) as error:
            reasons[kind] = _fit_reason(error)
    if not fits:
        raise CommandError(
            f"{source}: too few control points for any transformation: " f"{reasons['affine']}"
        )
    for kind, reason in reasons.items():
        messages.warn(f"{kind}: {reason}")
    return fits


def fit_one(points, kind: str, source: str):
    from . import SingularMatrixError, TooFewPointsError

    try:
        return points.fit(kind)
    except (TooFewPointsError, SingularMatrixError) as error:
        raise CommandError(f"{source}: {kind} transformation: {_fit_reason(error)}") from None


def _finite(value):
    value = float(value)
    return value if math.isfinite(value) else None


def recommended_kind(fits: dict) -> str | None:
    """The type with the smallest check-point RMS (None without check points)."""
    checked = {
        k: p.image_to_map.check_rms_total
        for k, p in fits.items()
        if math.isfinite(p.image_to_map.check_rms_total)
    }
    return min(checked, key=checked.get) if checked else None


def _gcps_arguments(parser) -> None:
    parser.add_argument(
        "--json", action="store_true", help="print the fits as JSON (residuals and RMS per type)"
    )
    parser.add_argument(
        "points",
        metavar="points_file",
        help="control points: a CSV file with a header (pixel, line, "
        "easting, northing, optionally id and use: 1 control, 0 check "
        "point), a QGIS georeferencer .points file, or a raster with GCPs",
    )


def _fmt(value, width=11, digits=4) -> str:
    return f"{'-':>{width}}" if not math.isfinite(value) else f"{value:>{width}.{digits}f}"


def _run_gcps(args, messages: Messages) -> None:
    import json

    points = read_points(args.points)
    fits = fit_all(points, args.points, messages)
    best = recommended_kind(fits)
    used = int(points.use.sum())
    if args.json:
        result = {
            "points": len(points.ids),
            "control_points": used,
            "check_points": len(points.ids) - used,
            "crs": points.crs,
            "recommended": best,
            "fits": {},
        }
        for kind, pair in fits.items():
            f, b = pair.image_to_map, pair.map_to_image
            result["fits"][kind] = {
                "rms": {"x": f.rms_x, "y": f.rms_y, "total": f.rms_total, "pixels": b.rms_total},
                "check_rms": {
                    "x": _finite(f.check_rms_x),
                    "y": _finite(f.check_rms_y),
                    "total": _finite(f.check_rms_total),
                    "pixels": _finite(b.check_rms_total),
                },
                "residuals": [
                    {
                        "id": ident,
                        "role": "control" if points.use[i] else "check",
                        "pixel": float(points.image[i, 0]),
                        "line": float(points.image[i, 1]),
                        "x": float(points.map[i, 0]),
                        "y": float(points.map[i, 1]),
                        "dx": float(f.residuals[i, 0]),
                        "dy": float(f.residuals[i, 1]),
                        "residual": float(f.residual_total[i]),
                        "dpixel": float(b.residuals[i, 0]),
                        "dline": float(b.residuals[i, 1]),
                        "residual_pixels": float(b.residual_total[i]),
                    }
                    for i, ident in enumerate(points.ids)
                ],
            }
        print(json.dumps(result, indent=2))
        return
    width = max(4, max(len(i) for i in points.ids))
    print(
        f"{len(points.ids)} points: {used} control, {len(points.ids) - used} check; "
        f"residuals fitted minus true, in map units and in pixels"
    )
    for kind, pair in fits.items():
        f, b = pair.image_to_map, pair.map_to_image
        print(f"\n{kind}")
        print(
            f"{'id':<{width}} {'role':<7}{'pixel':>10}{'line':>10}{'easting':>14}"
            f"{'northing':>14}{'dx':>11}{'dy':>11}{'residual':>11}{'px':>11}"
        )
        for i, ident in enumerate(points.ids):
            print(
                f"{ident:<{width}} {'control' if points.use[i] else 'check':<7}"
                f"{points.image[i, 0]:>10.2f}{points.image[i, 1]:>10.2f}"
                f"{points.map[i, 0]:>14.2f}{points.map[i, 1]:>14.2f}"
                f"{_fmt(f.residuals[i, 0])}{_fmt(f.residuals[i, 1])}"
                f"{_fmt(f.residual_total[i])}{_fmt(b.residual_total[i])}"
            )
    print("\nRMS error        control points                    check points")
    print(
        f"{'type':<10}{'x':>11}{'y':>11}{'total':>11}{'px':>9}"
        f"{'x':>11}{'y':>11}{'total':>11}{'px':>9}"
    )
    for kind, pair in fits.items():
        f, b = pair.image_to_map, pair.map_to_image
        print(
            f"{kind:<10}{_fmt(f.rms_x)}{_fmt(f.rms_y)}{_fmt(f.rms_total)}"
            f"{_fmt(b.rms_total, 9, 3)}{_fmt(f.check_rms_x)}{_fmt(f.check_rms_y)}"
            f"{_fmt(f.check_rms_total)}{_fmt(b.check_rms_total, 9, 3)}"
        )
    if best:
        order = {
            "affine": "order 1",
            "quadratic": "order 2",
            "cubic": "order 3",
            "bilinear": "bilinear",
        }[best]
        print(f"\nThe check points call for the {best} transformation ({order}).")
    else:
        print("\nNo check points (use 0): no transformation type is recommended.")


# ---------------------------------------------------------------------------
# rectify


def _rectify_arguments(parser) -> None:
    points = parser.add_argument_group("control points and transformation")
    points.add_argument(
        "-gcp_file",
        dest="gcp_file",
        metavar="<file>",
        help="control points (CSV with a header, or .points); default: "
        "the GCPs embedded in the raster",
    )
    kind = points.add_mutually_exclusive_group()
    kind.add_argument(
        "-order",
        type=int,
        choices=(1, 2, 3),
        help="polynomial order (1 affine, 2 quadratic, 3 cubic; default 1)",
    )
    kind.add_argument(
        "-transform", choices=KINDS, help="transformation type by name (bilinear has no order)"
    )
    grid = parser.add_argument_group("map grid")
    grid.add_argument(
        "-tr",
        nargs=2,
        type=float,
        metavar=("<xres>", "<yres>"),
        help="output pixel size in map units (default: the side of the "
        "input's centre pixel on the map)",
    )
    grid.add_argument(
        "-te",
        nargs=4,
        type=float,
        metavar=("<xmin>", "<ymin>", "<xmax>", "<ymax>"),
        help="output extent (default: the grid that covers the image, "
        "edges on whole multiples of the pixel size)",
    )
    grid.add_argument(
        "-t_srs", metavar="<srs>", help="the map's CRS (EPSG:n, WKT, PROJ); default: the points'"
    )
    grid.add_argument(
        "-r",
        dest="resampling",
        choices=("nearest", "bilinear", "cubic"),
        default="cubic",
        help="resampling (default cubic)",
    )
    grid.add_argument(
        "-srcnodata",
        type=nodata_value,
        metavar="<value>",
        help="the input's nodata value (default: the bands'; none: no nodata)",
    )
    grid.add_argument(
        "-dstnodata",
        type=nodata_value,
        metavar="<value>",
        help="the output's nodata value (default: the input's, else 0 or "
        "NaN; none: no nodata tag)",
    )
    add_band_option(parser, "input band to rectify, repeatable (default: all)")
    add_output_options(
        parser,
        ot_help="Float32 or Float64 for a floating output " "(default: the input's type)",
        nodata=False,
        block=2048,
    )
    add_datasets(parser)


def centre_pixel_size(pair, shape) -> float:
    """The side on the map of the image's centre pixel: the square root of
    the area its corners enclose."""
    r, c = shape[0] // 2, shape[1] // 2
    corners = pair.image_to_map.apply([[c, r], [c + 1, r], [c + 1, r + 1], [c, r + 1]])
    x, y = corners[:, 0], corners[:, 1]
    return math.sqrt(abs(float(np.dot(x, np.roll(y, -1)) - np.dot(y, np.roll(x, -1)))) / 2)


def _run_rectify(args, messages: Messages) -> None:
    from . import Grid, covering_grid, rectify, source_window
    from rasterio.crs import CRS
    from rasterio.errors import CRSError
    from rasterio.windows import Window

    with open_raster(args.src_dataset) as source:
        points = read_points(args.gcp_file, args.src_dataset)
        kind = args.transform or KINDS[{1: 0, 2: 2, 3: 3}[args.order or 1]]
        pair = fit_one(points, kind, args.gcp_file or args.src_dataset)
        messages.detail(
            f"{kind}: RMS of {int(points.use.sum())} control points "
            f"{pair.image_to_map.rms_total:.4g} map units, "
            f"{pair.map_to_image.rms_total:.4g} pixels"
        )
        bands = selected_bands(args, source)
        in_type = np.dtype(source.dtypes[bands[0] - 1])
        if any(np.dtype(source.dtypes[b - 1]) != in_type for b in bands):
            raise CommandError(
                f"{args.src_dataset}: the bands differ in type; rectify "
                "them one at a time with -b"
            )
        out_type = args.output_type or in_type
        if out_type not in (in_type, np.dtype(np.float32), np.dtype(np.float64)):
            raise CommandError(
                f"-ot {type_name(out_type)}: the output is the input's type "
                f"({type_name(in_type)}), Float32 or Float64"
            )
        if args.srcnodata is None:
            src_nodata = common_nodata(source, bands, "give one with -srcnodata")
        else:
            src_nodata = None if args.srcnodata == "none" else args.srcnodata
        if src_nodata is not None and not fits(src_nodata, in_type):
            raise CommandError(
                f"nodata {src_nodata:g} is not a value of the input type " f"{type_name(in_type)}"
            )
        if args.dstnodata is None or args.dstnodata == "none":
            dst_nodata = (
                src_nodata
                if src_nodata is not None and fits(src_nodata, out_type)
                else math.nan
                if out_type.kind == "f"
                else 0.0
            )
        else:
            dst_nodata = args.dstnodata
            if not fits(dst_nodata, out_type):
                raise CommandError(
                    f"-dstnodata {dst_nodata:g} is not a value of the output "
                    f"type {type_name(out_type)}"
                )
        shape = (source.height, source.width)
        try:
            if args.tr is not None:
                resolution = tuple(args.tr)
            else:
                resolution = centre_pixel_size(pair, shape)
                messages.detail(f"pixel size {resolution:.6g} map units")
            if args.te is not None:
                grid = Grid.from_bounds(args.te, resolution)
            else:
                grid = covering_grid(pair, shape, resolution)
        except ValueError as error:
            raise CommandError(f"{'-te/-tr' if args.te else '-tr'}: {error}") from None
        rows, columns = grid.shape
        if rows * columns > 1 << 40:
            raise CommandError(
                f"the map grid would be {rows} x {columns} pixels: give a "
                "coarser -tr or a smaller -te"
            )
        crs_text = args.t_srs or points.crs
        crs = None
        if crs_text:
            try:
                crs = CRS.from_user_input(crs_text)
            except CRSError as error:
                origin = "-t_srs" if args.t_srs else (args.gcp_file or args.src_dataset)
                raise CommandError(f"{origin}: not a CRS: {error}") from None
        else:
            messages.warn("the control points name no CRS: the output has none (give -t_srs)")
        from affine import Affine

        profile = dict(
            width=columns,
            height=rows,
            count=len(bands),
            dtype=out_type,
            crs=crs,
            transform=Affine.from_gdal(*grid.geotransform),
            nodata=None if args.dstnodata == "none" else dst_nodata,
        )
        tiled = is_tiled(args)
        windows = block_windows(columns, rows, args.block, tiled=tiled)
        if not tiled:
            windows = tapered(windows)
        wrows, wcolumns = largest_window(columns, rows, args.block, tiled=tiled)
        messages.detail(
            f"map grid {rows} x {columns} pixels of {grid.geotransform[1]:g} x "
            f"{-grid.geotransform[5]:g}, {len(windows)} blocks"
        )
        describe_memory(
            messages,
            wrows * wcolumns,
            len(bands) * (2 * out_type.itemsize + (READERS + 1) * 16 * in_type.itemsize),
            f"2 blocks of {wrows} x {wcolumns} pixels and the input of "
            f"{READERS + 1} (about 16 input pixels per output pixel at most at "
            "equal pixel size)",
        )
        with output_raster(args, messages, args.dst_dataset, profile) as target, messages.progress(
            len(windows), "rectify"
        ) as progress, ReaderHandles(args.src_dataset) as handles:
            # The input of window i goes into inputs[i % (READERS + 1)]: the
            # windows read ahead and the one computed each have their own.
            inputs = [np.empty(0, dtype=in_type) for _ in range(READERS + 1)]
            apart = WritesApart()
            order = {(w.row_off, w.col_off): i for i, w in enumerate(windows)}

            def read(window):
                """The window's part of the grid, and the input it reads."""
                part = (
                    slice(window.row_off, window.row_off + window.height),
                    slice(window.col_off, window.col_off + window.width),
                )
                reach = source_window(
                    pair, grid, shape, window=part, resampling=args.resampling, threads=args.threads
                )
                if reach is None:
                    return part, None, None
                r, c = reach
                size = (len(bands), r.stop - r.start, c.stop - c.start)
                slot = order[window.row_off, window.col_off] % len(inputs)
                if inputs[slot].size < math.prod(size):
                    inputs[slot] = np.empty(math.prod(size), dtype=in_type)
                data = inputs[slot][: math.prod(size)].reshape(size)
                with apart.reading():
                    handles.get().read(
                        bands, out=data, window=Window(c.start, r.start, size[2], size[1])
                    )
                return part, reach, data

            # Two output buffers in turn: one is computed while the writer
            # thread writes the other.
            buffers = [
                np.empty(len(bands) * wrows * wcolumns, dtype=out_type)
                for _ in range(min(2, len(windows)))
            ]
            turn = iter(range(len(windows)))

            def resample(window, part, reach, data):
                out = buffers[next(turn) % len(buffers)][
                    : len(bands) * window.height * window.width
                ].reshape(len(bands), window.height, window.width)
                if reach is None:
                    out.fill(dst_nodata)
                    return out
                return rectify(
                    data,
                    pair,
                    grid,
                    resampling=args.resampling,
                    nodata=src_nodata,
                    dst_nodata=dst_nodata,
                    dtype=out_type,
                    window=part,
                    source_offset=(reach[0].start, reach[1].start),
                    source_shape=shape,
                    out=out,
                    threads=args.threads,
                )

            def write(block, window):
                with apart.writing():
                    target.write(block, window=window)
                writeback.start()

            from concurrent.futures import ThreadPoolExecutor

            with Writeback(target.name) as writeback, ThreadPoolExecutor(1) as writer:
                written = None
                for window, block in overlapped(windows, read, resample, readers=READERS):
                    if written is not None:
                        written.result()
                        progress.update()
                    written = writer.submit(write, block, window)
                if written is not None:
                    written.result()
                    progress.update()


class Writeback:
    """Starts the kernel's writeback of a file being written (its dirty
    pages so far) while the work goes on: a file system that allocates on
    writeback (ext4) would otherwise do it all at once when the finished
    file is renamed over an earlier one. A no-op where the path is not a
    local file or the system has no posix_fadvise."""

    def __init__(self, path: str):
        self._descriptor = None
        if hasattr(os, "posix_fadvise"):
            with contextlib.suppress(OSError):
                self._descriptor = os.open(path, os.O_RDONLY)

    def start(self) -> None:
        if self._descriptor is not None:
            os.posix_fadvise(self._descriptor, 0, 0, os.POSIX_FADV_DONTNEED)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self._descriptor is not None:
            os.close(self._descriptor)


class WritesApart:
    """Keeps the writes to the output apart from the reads of the input.
    GDAL has lost band blocks of a pixel-interleaved output written while
    other threads read the input through handles of their own; reads may
    still run together, but a write waits for those running and holds off
    new ones until it is done."""

    def __init__(self):
        import threading

        self._condition = threading.Condition()
        self._reading = 0
        self._writers = 0  # waiting or writing
        self._writing = False

    @contextlib.contextmanager
    def reading(self):
        with self._condition:
            self._condition.wait_for(lambda: self._writers == 0)
            self._reading += 1
        try:
            yield
        finally:
            with self._condition:
                self._reading -= 1
                self._condition.notify_all()

    @contextlib.contextmanager
    def writing(self):
        with self._condition:
            self._writers += 1
            self._condition.wait_for(lambda: self._reading == 0 and not self._writing)
            self._writing = True
        try:
            yield
        finally:
            with self._condition:
                self._writing = False
                self._writers -= 1
                self._condition.notify_all()


class ReaderHandles:
    """One dataset handle per reading thread (a handle is used by one thread
    at a time), opened on first use and closed together at the end."""

    def __init__(self, path: str):
        import threading

        self._path, self._local, self._lock, self._all = (
            path,
            threading.local(),
            threading.Lock(),
            [],
        )

    def get(self):
        dataset = getattr(self._local, "dataset", None)
        if dataset is None:
            dataset = self._local.dataset = open_raster(self._path)
            with self._lock:
                self._all.append(dataset)
        return dataset

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for dataset in self._all:
            dataset.close()


def overlapped(windows, read, compute, *, readers: int = 1):
    """Yields (window, compute(window, *read(window))) in order, reading up
    to `readers` windows ahead in as many threads while this one is computed
    (GDAL's reads and the library's loops both run without the interpreter
    lock). read is called from those threads, several at once when readers
    is above 1: each must read through a dataset handle of its own."""
    from collections import deque
    from concurrent.futures import ThreadPoolExecutor

    if not windows:
        return
    with ThreadPoolExecutor(readers) as reader:
        ahead = iter(windows)
        pending = deque(reader.submit(read, window) for window in itertools.islice(ahead, readers))
        for window in windows:
            parts = pending.popleft().result()
            for following in itertools.islice(ahead, 1):
                pending.append(reader.submit(read, following))
            yield window, compute(window, *parts)


# ---------------------------------------------------------------------------
# classify

RULES = (
    "maximum_likelihood",
    "minimum_distance",
    "mahalanobis",
    "parallelepiped",
    "spectral_angle",
    "neural_network",
)
THRESHOLD_RULES = ("minimum_distance", "mahalanobis", "spectral_angle")
UNCLASSIFIED = 0


def _classify_arguments(parser) -> None:
    model = parser.add_argument_group("classifier")
    model.add_argument(
        "-r",
        dest="rule",
        choices=RULES,
        default="maximum_likelihood",
        help="decision rule, or the neural network (default " "maximum_likelihood)",
    )
    model.add_argument(
        "-threshold",
        type=float,
        metavar="<value>",
        help="rejection threshold of minimum_distance, mahalanobis and "
        "spectral_angle: farther pixels stay unclassified",
    )
    model.add_argument(
        "-force_assign",
        action="store_true",
        help="parallelepiped: assign pixels outside every box to the nearest " "class",
    )
    model.add_argument(
        "-hidden",
        type=positive_int,
        default=10,
        metavar="<n>",
        help="network: hidden nodes (default 10)",
    )
    model.add_argument(
        "-epochs",
        type=int,
        default=150,
        metavar="<n>",
        help="network: training passes (default 150)",
    )
    model.add_argument(
        "-learning_rate",
        type=float,
        default=0.1,
        metavar="<rate>",
        help="network: learning rate (default 0.1)",
    )
    model.add_argument(
        "-input_scale",
        type=float,
        default=1 / 255,
        metavar="<scale>",
        help="network: input scale (default 1/255, for 8-bit bands)",
    )
    model.add_argument(
        "-seed",
        type=int,
        default=0,
        metavar="<n>",
        help="network: seed of its weights and sample order (default 0)",
    )
    polygons = parser.add_argument_group("polygons")
    polygons.add_argument(
        "-field",
        default="class",
        metavar="<field>",
        help="the class field: names (coded 1, 2, ... in sorted order) "
        "or whole numbers of 1 or more (default: class)",
    )
    polygons.add_argument(
        "-colour_field",
        metavar="<field>",
        help="field of class colours (#rrggbb); default: a palette",
    )
    polygons.add_argument(
        "-where",
        metavar="<expression>",
        help="attribute filter of the training polygons (OGR SQL), "
        "for example \"role = 'training'\"",
    )
    polygons.add_argument(
        "-test", metavar="<vector>", help="test polygons: prints the accuracy report"
    )
    polygons.add_argument(
        "-test_where", metavar="<expression>", help="attribute filter of the test polygons"
    )
    report = parser.add_argument_group("accuracy report (with -test)")
    report.add_argument(
        "--json", action="store_true", help="print the report as JSON instead of a table"
    )
    report.add_argument(
        "-html", metavar="<file>", help="also write the report as an HTML page, with the map"
    )
    dask = parser.add_argument_group("Dask (python3-distributed)")
    where = dask.add_mutually_exclusive_group()
    where.add_argument(
        "--scheduler",
        metavar="<address>",
        help="classify the blocks on this Dask scheduler's workers "
        "(tcp://host:8786); they must reach the input raster by its path",
    )
    where.add_argument(
        "--workers",
        type=positive_int,
        metavar="<n>",
        help="classify the blocks on a local Dask cluster of n processes",
    )
    add_band_option(parser, "input band to classify by, repeatable (default: all)")
    add_output_options(parser, ot_help=None, nodata=False)
    parser.add_argument("src_dataset", help="input raster, in any format GDAL reads")
    parser.add_argument(
        "training", help="training polygons, in any vector format GDAL " "reads, in map coordinates"
    )
    parser.add_argument("dst_dataset", help="output class map (replaced when complete)")


class Polygons:
    """The polygons of a vector file, as (GeoJSON geometry, class value,
    feature id), in the raster's CRS."""

    def __init__(self, path: str, field: str, where, crs_wkt: str | None, colour_field=None):
        try:
            from osgeo import ogr, osr
        except ImportError:
            raise CommandError(
                "reading polygons needs GDAL's Python bindings (Debian: "
                "apt-get install python3-gdal)"
            ) from None
        import json

        if not os.path.exists(path) and "://" not in path and not path.startswith("/vsi"):
            raise CommandError(f"{path}: no such file")
        from osgeo import gdal

        with _gdal_exceptions(gdal):
            source = ogr.Open(path)
        if source is None or source.GetLayerCount() == 0:
            raise CommandError(f"{path}: cannot open as a vector file")
        layer = source.GetLayer(0)
        definition = layer.GetLayerDefn()
        index = definition.GetFieldIndex(field)
        names = [definition.GetFieldDefn(i).GetName() for i in range(definition.GetFieldCount())]
        if index < 0:
            raise CommandError(
                f"{path}: no field {field!r} (fields: {', '.join(names)}); "
                "choose one with -field"
            )
        if colour_field is not None and definition.GetFieldIndex(colour_field) < 0:
            raise CommandError(
                f"{path}: no field {colour_field!r} (fields: " f"{', '.join(names)})"
            )
        self.numeric = definition.GetFieldDefn(index).GetType() in (
            ogr.OFTInteger,
            ogr.OFTInteger64,
            ogr.OFTReal,
        )
        if where:
            with _gdal_exceptions(gdal):
                failed = layer.SetAttributeFilter(where)
            if failed:
                raise CommandError(
                    f"{path}: the filter {where!r} is not a valid expression: "
                    f"{gdal.GetLastErrorMsg()}"
                )
        transform = None
        layer_crs = layer.GetSpatialRef()
        if crs_wkt and layer_crs is not None:
            target = osr.SpatialReference()
            target.ImportFromWkt(crs_wkt)
            if not layer_crs.IsSame(target):
                layer_crs.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
                target.SetAxisMappingStrategy(osr.OAMS_TRADITIONAL_GIS_ORDER)
                transform = osr.CoordinateTransformation(layer_crs, target)
        self.path, self.items, self.colours = path, [], {}
        for feature in layer:
            geometry = feature.GetGeometryRef()
            if geometry is None or geometry.IsEmpty():
                continue
            if geometry.GetGeometryType() not in (
                ogr.wkbPolygon,
                ogr.wkbMultiPolygon,
                ogr.wkbPolygon25D,
                ogr.wkbMultiPolygon25D,
            ):
                raise CommandError(
                    f"{path}: feature {feature.GetFID()} is a "
                    f"{geometry.GetGeometryName().lower()}, not a polygon"
                )
            if transform is not None:
                geometry = geometry.Clone()
                geometry.Transform(transform)
            if not feature.IsFieldSetAndNotNull(index):
                raise CommandError(f"{path}: feature {feature.GetFID()} has no {field}")
            value = feature.GetField(index)
            self.items.append((json.loads(geometry.ExportToJson()), value, feature.GetFID()))
            if colour_field is not None:
                colour = feature.GetField(colour_field)
                if colour and str(colour).strip():
                    self.colours.setdefault(self.key(value, feature.GetFID()), str(colour))
        if not self.items:
            raise CommandError(f"{path}: no polygons" + (f" where {where}" if where else ""))

    def key(self, value, fid):
        if not self.numeric:
            return str(value)
        number = float(value)
        if number != math.floor(number) or number < 1:
            raise CommandError(
                f"{self.path}: feature {fid}: class code {value!r} is not a "
                f"whole number of 1 or more ({UNCLASSIFIED} marks "
                "unclassified pixels)"
            )
        return int(number)

    def pixel_boxes(self, inverse, shape) -> np.ndarray:
        """(first row, end row, first column, end column) of the raster
        cells under each polygon's envelope, clipped to the raster (empty
        where a polygon misses it)."""
        boxes = np.zeros((len(self.items), 4), dtype=np.int64)
        for i, (geometry, _, _) in enumerate(self.items):
            xy = np.array([c[:2] for c in _coordinates(geometry["coordinates"])], dtype=float)
            (x0, y0), (x1, y1) = xy.min(axis=0), xy.max(axis=0)
            corners = np.array([inverse * p for p in ((x0, y0), (x0, y1), (x1, y0), (x1, y1))])
            low, high = np.floor(corners.min(axis=0)), np.ceil(corners.max(axis=0))
            boxes[i] = (
                max(0, low[1]),
                min(shape[0], high[1]),
                max(0, low[0]),
                min(shape[1], high[0]),
            )
        return boxes


def _coordinates(nested):
    if nested and isinstance(nested[0], (int, float)):
        yield nested
        return
    for part in nested:
        yield from _coordinates(part)


class Classes:
    """Class codes, names and colours of the training polygons."""

    def __init__(self, polygons: Polygons):
        names = {}
        for _, value, fid in polygons.items:
            names.setdefault(polygons.key(value, fid), str(value))
        keys = sorted(names)
        self.codes = [k if polygons.numeric else i + 1 for i, k in enumerate(keys)]
        self.code_of = dict(zip(keys, self.codes))
        self.names = [names[k] for k in keys]
        self.colours = []
        from . import _style

        for i, k in enumerate(keys):
            colour = polygons.colours.get(k, _style.default_colour(i))
            try:
                self.colours.append(_style.parse_colour(colour)[:3])
            except (TypeError, ValueError) as error:
                raise CommandError(f"{polygons.path}: class {names[k]!r}: {error}") from None
        if max(self.codes) > 65535:
            raise CommandError(f"{polygons.path}: class code {max(self.codes)} is above 65535")
        self.dtype = np.dtype(np.uint8 if max(self.codes) <= 255 else np.uint16)

    def shapes(self, polygons: Polygons):
        result = []
        for geometry, value, fid in polygons.items:
            key = polygons.key(value, fid)
            if key not in self.code_of:
                raise CommandError(
                    f"{polygons.path}: feature {fid}: class {value!r} is not "
                    "among the training classes"
                )
            result.append((geometry, self.code_of[key]))
        return result

    def triples(self):
        return list(zip(self.codes, self.colours, self.names))


def burn(classes: Classes, polygons: Polygons, source, what: str, block: int):
    """The polygons' class codes in strips of rows, each over the columns
    its polygons reach: yields (labels, window) of the strips that hold a
    labelled pixel, one at a time, so that memory follows one strip, not
    the raster. A CommandError when they cover no pixel centre of it."""
    from . import rasterize
    from rasterio.windows import Window

    shapes = classes.shapes(polygons)
    boxes = polygons.pixel_boxes(~source.transform, (source.height, source.width))
    inside = (boxes[:, 0] < boxes[:, 1]) & (boxes[:, 2] < boxes[:, 3])
    if not inside.any():
        raise CommandError(
            f"{polygons.path}: the {what} polygons lie outside the raster "
            f"{source.name} (check that both are in the same CRS)"
        )
    first, end = int(boxes[inside, 0].min()), int(boxes[inside, 1].max())
    # About 4 blocks of pixels per strip across the polygons' columns.
    span = int(boxes[inside, 3].max() - boxes[inside, 2].min())
    rows = max(1, 4 * block * block // max(span, 1))
    found = False
    for r0 in range(first, end, rows):
        r1 = min(end, r0 + rows)
        here = np.flatnonzero(inside & (boxes[:, 0] < r1) & (boxes[:, 1] > r0))
        if here.size == 0:
            continue
        c0, c1 = int(boxes[here, 2].min()), int(boxes[here, 3].max())
        window = Window(c0, r0, c1 - c0, r1 - r0)
        labels = rasterize(
            [shapes[i] for i in here],
            (r1 - r0, c1 - c0),
            source.window_transform(window),
            fill=UNCLASSIFIED,
            dtype=classes.dtype,
        )
        if labels.any():
            found = True
            yield labels, window
    if not found:
        raise CommandError(
            f"{polygons.path}: the {what} polygons cover no pixel centre of "
            f"the raster {source.name}"
        )


class Reference:
    """The test polygons' labelled pixels, sparse: their positions (row *
    width + column, ascending) and class codes."""

    def __init__(self, strips, width: int):
        positions, codes = [], []
        for labels, window in strips:
            rows, columns = np.nonzero(labels)
            positions.append(
                (rows + window.row_off).astype(np.int64) * width + columns + window.col_off
            )
            codes.append(labels[rows, columns])
        self.positions, self.codes, self.width = (
            np.concatenate(positions),
            np.concatenate(codes),
            width,
        )

    def gather(self, window, codes, predicted, truth) -> None:
        """Adds the window's test pixels to predicted and truth."""
        lo, hi = np.searchsorted(
            self.positions,
            [window.row_off * self.width, (window.row_off + window.height) * self.width],
        )
        rows, columns = np.divmod(self.positions[lo:hi], self.width)
        keep = (columns >= window.col_off) & (columns < window.col_off + window.width)
        predicted.append(codes[rows[keep] - window.row_off, columns[keep] - window.col_off])
        truth.append(self.codes[lo:hi][keep])


def training_samples(strips, source, bands, nodata_values):
    """(samples, labels) of the labelled pixels with data in every band."""
    samples, labels = [], []
    for strip, window in strips:
        data = source.read(bands, window=window)
        chosen = strip != UNCLASSIFIED
        missing = _band_mask(data, nodata_values)
        if missing is not None:
            chosen &= ~missing
        samples.append(data[:, chosen].T)
        labels.append(strip[chosen])
    return np.concatenate(samples), np.concatenate(labels)


def _band_mask(data, nodata_values):
    """True where a pixel has no data in any band (None: no nodata)."""
    masks = [
        data[i] == v if not math.isnan(v) else np.isnan(data[i])
        for i, v in enumerate(nodata_values)
        if v is not None
    ]
    if not masks:
        return None
    return np.logical_or.reduce(masks)


def make_classifier(args):
    from . import Classifier

    options = {}
    if args.threshold is not None:
        if args.rule not in THRESHOLD_RULES:
            raise CommandError(f"-threshold: the {args.rule} rule takes none")
        options["threshold"] = args.threshold
    if args.rule == "parallelepiped":
        options["force_assign"] = args.force_assign
    if args.rule == "neural_network":
        options.update(
            hidden=args.hidden,
            epochs=args.epochs,
            learning_rate=args.learning_rate,
            input_scale=args.input_scale,
            seed=args.seed,
        )
    return Classifier(args.rule, nodata_label=UNCLASSIFIED, threads=args.threads, **options)


def _run_classify(args, messages: Messages) -> None:
    import json
    from . import accuracy_report

    if (args.json or args.html) and not args.test:
        raise CommandError(
            f"{'--json' if args.json else '-html'} reports the accuracy "
            "against test polygons: give them with -test"
        )
    with open_raster(args.src_dataset) as source:
        if source.transform.is_identity and not source.crs:
            raise CommandError(
                f"{args.src_dataset}: the raster is not georeferenced; the "
                "polygons are in map coordinates"
            )
        bands = selected_bands(args, source)
        nodata_values = [source.nodatavals[b - 1] for b in bands]
        crs_wkt = source.crs.to_wkt() if source.crs else None
        training = Polygons(args.training, args.field, args.where, crs_wkt, args.colour_field)
        classes = Classes(training)
        samples, sample_labels = training_samples(
            burn(classes, training, source, "training", args.block), source, bands, nodata_values
        )
        model = make_classifier(args)
        messages.detail(
            f"training ({args.rule}) on {sample_labels.size} pixels of "
            f"{len(classes.codes)} classes: "
            f"{samples.size * 9 / 2**20:.1f} MiB of samples, as read and in "
            "double precision"
        )
        try:
            model.fit(samples, sample_labels)
        except (ValueError, ArithmeticError) as error:
            raise CommandError(f"{args.training}: cannot train: {error}") from None
        lost = sorted(set(classes.codes) - set(model.classes_.tolist()))
        if lost:
            raise CommandError(
                f"{args.training}: class(es) "
                f"{', '.join(classes.names[classes.codes.index(c)] for c in lost)}"
                " cover no pixel with data"
            )
        reference = None
        if args.test:
            test = Polygons(args.test, args.field, args.test_where, crs_wkt)
            reference = Reference(burn(classes, test, source, "test", args.block), source.width)
        profile = dict(same_grid(source, count=1, dtype=classes.dtype, nodata=UNCLASSIFIED))
        tiled = is_tiled(args)
        windows = block_windows(source.width, source.height, args.block, tiled=tiled)
        wrows, wcolumns = largest_window(source.width, source.height, args.block, tiled=tiled)
        in_size = max(np.dtype(source.dtypes[b - 1]).itemsize for b in bands)
        describe_memory(
            messages,
            wrows * wcolumns,
            len(bands) * (in_size + 9) + 10,
            f"blocks of {wrows} x {wcolumns} pixels, {len(bands)} band(s)",
        )
        predicted, truth = [], []
        with output_raster(
            args,
            messages,
            args.dst_dataset,
            profile,
            finish=lambda path: describe_classes(path, classes),
        ) as target, messages.progress(len(windows), "classify") as progress:
            for window, codes in classified_windows(
                args, messages, model, source, bands, nodata_values, windows, classes.dtype
            ):
                target.write(codes[np.newaxis], window=window)
                if reference is not None:
                    reference.gather(window, codes, predicted, truth)
                progress.update()
    style = write_qgis_style(args.dst_dataset, classes.triples())
    messages.detail(f"style {style}")
    if reference is None:
        return
    report = accuracy_report(
        np.concatenate(predicted),
        np.concatenate(truth),
        classes=classes.codes,
        nodata=UNCLASSIFIED,
        unclassified=UNCLASSIFIED,
    )
    if args.json:
        result = report.as_dict(classes.names)
        result.update(rule=args.rule, class_map=args.dst_dataset)
        print(json.dumps(_json_safe(result), indent=2))
    else:
        print(report.table(classes.names))
    if args.html:
        with replace_when_complete(args.html) as temporary:
            with open(temporary, "w", encoding="utf-8") as file:
                file.write(
                    accuracy_html(report, classes, args.rule, args.src_dataset, args.dst_dataset)
                )


def _json_safe(value):
    if isinstance(value, float) and not math.isfinite(value):
        return None
    if isinstance(value, list):
        return [_json_safe(v) for v in value]
    if isinstance(value, dict):
        return {k: _json_safe(v) for k, v in value.items()}
    return value


def classify_block(model, source, bands, nodata_values, window, dtype):
    """The class codes of one window (UNCLASSIFIED where a band has no data)."""
    data = source.read(bands, window=window)
    missing = _band_mask(data, nodata_values)
    if missing is not None:
        data = np.ma.MaskedArray(data, np.broadcast_to(missing, data.shape))
    return model.predict(data).astype(dtype)


def classified_windows(args, messages, model, source, bands, nodata_values, windows, dtype):
    """Yields (window, class codes) of every window: computed here, or on
    Dask with --scheduler or --workers (in the order they complete)."""
    if args.scheduler is None and args.workers is None:
        for window in windows:
            yield window, classify_block(model, source, bands, nodata_values, window, dtype)
        return
    try:
        from distributed import Client, LocalCluster, as_completed
    except ImportError:
        raise CommandError(
            "--scheduler and --workers need Dask's distributed scheduler "
            "(Debian: apt-get install python3-distributed)"
        ) from None
    import copy
    import itertools

    path = source.name
    if os.path.exists(path):
        path = os.path.abspath(path)
    with contextlib.ExitStack() as stack:
        if args.scheduler is not None:
            try:
                client = stack.enter_context(Client(args.scheduler, timeout=30))
            except (OSError, TimeoutError) as error:
                raise CommandError(
                    f"--scheduler {args.scheduler}: cannot connect: " f"{error}"
                ) from None
        else:
            cluster = stack.enter_context(
                LocalCluster(
                    n_workers=args.workers,
                    threads_per_worker=1,
                    processes=True,
                    dashboard_address=None,
                    silence_logs=logging.ERROR,
                )
            )
            client = stack.enter_context(Client(cluster))
        threads = sum(client.nthreads().values())
        messages.detail(
            f"classifying on Dask: {len(client.nthreads())} worker(s), {threads} "
            f"thread(s); at most {2 * threads} blocks in flight"
        )
        # Each task is one block, on one core: the cluster runs them in parallel.
        remote = copy.copy(model)
        remote.threads = args.threads or 1
        shared = client.scatter(remote, broadcast=True)
        pending = iter(windows)
        running = as_completed()

        def submit(count):
            for window in itertools.islice(pending, count):
                running.add(
                    client.submit(
                        remote_block,
                        path,
                        bands,
                        nodata_values,
                        (window.col_off, window.row_off, window.width, window.height),
                        np.dtype(dtype).str,
                        shared,
                        pure=False,
                    )
                )

        submit(2 * threads)
        for future in running:
            window, codes = future.result()
            future.release()
            submit(1)
            yield window, codes


def remote_block(path, bands, nodata_values, window, dtype, model):
    """classify_block in a Dask worker: opens the raster itself."""
    rasterio = _rasterio()
    from rasterio.windows import Window

    window = Window(*window)
    with rasterio.Env(GDAL_CACHEMAX=GDAL_CACHE_MB), rasterio.open(path) as source:
        return window, classify_block(model, source, bands, nodata_values, window, np.dtype(dtype))


def describe_classes(path: str, classes: Classes) -> None:
    """The class map's colour table (for UInt16 codes too, which rasterio's
    colour maps do not reach) and category names (GDAL keeps these in
    NAME.aux.xml for a GeoTIFF); unclassified is transparent."""
    try:
        from osgeo import gdal
    except ImportError:
        raise CommandError(
            "writing a class map needs GDAL's Python bindings (Debian: "
            "apt-get install python3-gdal)"
        ) from None
    with _gdal_exceptions(gdal):
        dataset = gdal.Open(path, gdal.GA_Update)
    if dataset is None:
        raise CommandError(f"{path}: cannot reopen to name the classes")
    table = gdal.ColorTable()
    table.SetColorEntry(UNCLASSIFIED, (0, 0, 0, 0))
    names = [""] * (max(classes.codes) + 1)
    names[UNCLASSIFIED] = "unclassified"
    for code, colour, name in classes.triples():
        table.SetColorEntry(code, (*colour, 255))
        names[code] = name
    band = dataset.GetRasterBand(1)
    failed = band.SetRasterColorTable(table) or band.SetCategoryNames(names)
    band = None
    dataset = None
    if failed:
        raise CommandError(f"{path}: cannot set the colour table and class names")


def _figure(value) -> str:
    return "&ndash;" if not math.isfinite(value) else f"{value:.4f}"


def map_preview(path: str, size: int = 800) -> str:
    """The class map with its colours as a PNG data URL, at most size pixels
    across ('' when GDAL cannot draw it)."""
    import base64

    try:
        from osgeo import gdal
    except ImportError:
        return ""
    with _gdal_exceptions(gdal):
        dataset = gdal.Open(path)
        if dataset is None:
            return ""
        scale = min(1.0, size / max(dataset.RasterXSize, dataset.RasterYSize))
        name = f"/vsimem/preview-{os.urandom(4).hex()}.png"
        written = gdal.Translate(
            name,
            dataset,
            format="PNG",
            resampleAlg="nearest",
            rgbExpand="rgba",
            outputType=gdal.GDT_Byte,
            width=max(1, round(dataset.RasterXSize * scale)),
            height=max(1, round(dataset.RasterYSize * scale)),
        )
        if written is None:
            return ""
        written = None
        handle = gdal.VSIFOpenL(name, "rb")
        if handle is None:
            return ""
        gdal.VSIFSeekL(handle, 0, 2)
        length = gdal.VSIFTellL(handle)
        gdal.VSIFSeekL(handle, 0, 0)
        data = gdal.VSIFReadL(1, length, handle)
        gdal.VSIFCloseL(handle)
        gdal.Unlink(name)
    return "data:image/png;base64," + base64.b64encode(data).decode("ascii")


def accuracy_html(report, classes: Classes, rule: str, raster: str, class_map: str) -> str:
    """The accuracy report as an HTML page, with the class map and its legend."""
    import html

    e = html.escape
    return report.html(
        classes.names,
        title=f"Accuracy of {os.path.basename(class_map)}",
        description=(
            f"Class map <code>{e(class_map)}</code> of <code>{e(raster)}</code>, "
            f"rule {e(rule.replace('_', ' '))}, against {report.count} test pixels."
        ),
        colours=classes.colours,
        image=map_preview(class_map),
    )


# ---------------------------------------------------------------------------
# The parser and the entry point

COMMANDS = [
    Command(
        "filter",
        "filter raster bands with a kernel",
        "Filters each band with a kernel (a named one or a file) plus a bias, "
        "as zor_math.convolve: the weights are applied as given (not "
        "mirrored), the running sum is single precision, integer results are "
        "clamped to the type and truncated. Pixels that no window reaches "
        "(the first rows // 2 rows and columns // 2 columns, and the rest at "
        "the bottom and right) keep their input values. Where the input has "
        "nodata, a pixel whose window holds a nodata pixel becomes nodata. "
        "The raster is processed block by block, with the result of the "
        "whole-array filter bit for bit.",
        _filter_arguments,
        _run_filter,
    ),
    Command(
        "hsi",
        "convert red, green, blue to hue, saturation, intensity and back",
        "Converts three bands to hue, saturation and intensity (hexcone "
        "model), or back with -inverse, as zor_math.rgb_to_hsi and "
        "hsi_to_rgb. Byte input takes the byte model: the forward result is "
        "UInt16 (hue in whole degrees 0..359, saturation 0..255, intensity "
        "the largest channel); the inverse reads hue as a byte (0..255 for "
        "0..360 degrees). Other input takes the floating model in Float64: "
        "forward, hue in degrees, saturation 0..1, intensity the largest "
        "channel; inverse, the trigonometric model (intensity the mean of "
        "the channels). A pixel where any input band is nodata is nodata "
        "in all three output bands.",
        _hsi_arguments,
        _run_hsi,
    ),
]

# The georeferencing and classification commands first, in the order of
# the work.
COMMANDS[:0] = [
    Command(
        "gcps",
        "fit control points and report their residuals",
        "Fits the four transformation types (affine, bilinear, quadratic, "
        "cubic: polynomial orders 1, 2 and 3 and the bilinear one) to control "
        "points, image to map and map to image, and prints the residual of "
        "every point (fitted minus true, in map units and in pixels) and the "
        "RMS errors of the control points and of the check points (use 0) "
        "for every type. The type with the smallest check-point RMS is the "
        "one the check points call for: a higher order that fits the control "
        "points better but the check points worse over-fits.",
        _gcps_arguments,
        _run_gcps,
    ),
    Command(
        "rectify",
        "resample a raster onto the map grid through control points",
        "Fits the chosen transformation to the control points (a points file, "
        "or the GCPs embedded in the raster) and resamples the raster onto a "
        "north-up map grid, as zor_math.rectify: output pixel centres go "
        "through the map-to-image fit to the image, and the value is taken "
        "by nearest neighbour, bilinear or cubic convolution. Pixels outside "
        "the image, or reading a nodata pixel, get the output's nodata value. "
        "The output is written block by block, each block reading only the "
        "input it needs, with the bits of the whole-array rectify.",
        _rectify_arguments,
        _run_rectify,
    ),
    Command(
        "classify",
        "supervised classification from training polygons",
        "Trains a decision rule (maximum likelihood, minimum distance, "
        "Mahalanobis, parallelepiped, spectral angle) or the neural network on "
        "the pixels whose centres lie inside the training polygons, and "
        "classifies every pixel of the raster, block by block, with the bits "
        "of the whole-array classification. The class field holds names "
        "(coded 1, 2, ... in sorted order) or whole numbers of 1 or more. The "
        "class map (Byte, or UInt16 for codes above 255) has 0 for "
        "unclassified pixels and pixels without data in a band (its nodata "
        "value), a colour table, category names, and a QGIS style beside it "
        "(NAME.qml) that lists only the classes. With -test polygons it "
        "prints the accuracy report: confusion matrix (reference rows, "
        "predicted columns, the last unclassified), producer's and user's "
        "accuracy per class, overall accuracy and kappa.",
        _classify_arguments,
        _run_classify,
    ),
]

EPILOG = (
    "Exit status: 0 on success, 1 on an error in the input or while writing "
    "(one line on standard error naming the file, and the line and field "
    "where there is one), 2 on wrong usage. An output is written beside its "
    "target under a hidden name and renamed into place only when complete: "
    "a failure leaves no partial file, and an earlier file as it was."
)


class _Parser(argparse.ArgumentParser):
    """argparse, keeping GDAL's single-dash options whole (-of is not -o f)."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("allow_abbrev", False)
        kwargs.setdefault("formatter_class", argparse.RawDescriptionHelpFormatter)
        super().__init__(*args, **kwargs)

    def _get_option_tuples(self, option_string):
        # No option stands for another that it begins (argparse would take
        # -c for -co): GDAL's options are whole words.
        return []


def _add_common(parser) -> None:
    group = parser.add_argument_group("messages and threads")
    group.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no warnings")
    group.add_argument(
        "--verbose", action="store_true", help="say what is done, with the memory bound"
    )
    group.add_argument(
        "--threads",
        type=positive_int,
        metavar="<n>",
        help="threads of the computation (default: one per core)",
    )


def build_parser() -> argparse.ArgumentParser:
    import textwrap
    from . import __version__

    epilog = textwrap.fill(EPILOG, 79)
    parser = _Parser(
        prog=PROG,
        description="Raster processing with zor_math, on files "
        "any GDAL format holds, block by block. 'zor-math <command> "
        "--help' describes each command.",
        epilog=epilog,
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    subparsers = parser.add_subparsers(dest="command", metavar="<command>", required=True)
    for command in COMMANDS:
        sub = subparsers.add_parser(
            command.name,
            help=command.summary,
            prog=f"{PROG} {command.name}",
            description=textwrap.fill(command.description, 79),
            epilog=epilog,
            formatter_class=argparse.RawDescriptionHelpFormatter,
            allow_abbrev=False,
        )
        command.add_arguments(sub)
        _add_common(sub)
        sub.set_defaults(command_object=command)
    return parser


class _Terminated(Exception):
    pass


def _on_terminate(signum, frame):
    raise _Terminated()


class _GdalWarnings(logging.Handler):
    """GDAL's warnings (an unknown creation option, say) as our warnings."""

    def __init__(self, messages: Messages):
        super().__init__(logging.WARNING)
        self.messages = messages

    def emit(self, record):
        self.messages.warn(re.sub(r"^CPLE_\w+ in ", "", record.getMessage()))


def main(argv=None) -> int:
    """Runs the command line; returns the exit status."""
    args = build_parser().parse_args(argv)
    messages = Messages(args.quiet, args.verbose)
    handler = _GdalWarnings(messages)
    logger = logging.getLogger("rasterio")
    logger.addHandler(handler)
    previous = signal.signal(signal.SIGTERM, _on_terminate)
    try:
        with contextlib.ExitStack() as stack:
            try:
                import rasterio

                stack.enter_context(rasterio.Env(GDAL_CACHEMAX=GDAL_CACHE_MB))
                # A raster without georeferencing is as good as any here.
                stack.enter_context(warnings.catch_warnings())
                warnings.simplefilter("ignore", rasterio.errors.NotGeoreferencedWarning)
            except ImportError:  # a command that needs it says so
                pass
            args.command_object.run(args, messages)
        return 0
    except CommandError as error:
        print(f"{PROG}: {error}", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, _Terminated):
        print(f"{PROG}: interrupted; nothing was written", file=sys.stderr)
        return 130
    except Exception as error:  # a failure below us: one line, unless --verbose
        if args.verbose:
            raise
        name = type(error).__name__
        print(f"{PROG}: {name}: {error}", file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, previous)
        logger.removeHandler(handler)
