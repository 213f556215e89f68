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
  any file);
- `Progress`: a bar on standard error when it is a terminal;
- `write_colour_table` and `write_qgis_style`: a class map's colours, and
  the QGIS style beside it that lists only its classes.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import math
import os
import re
import secrets
import signal
import sys
import warnings
from dataclasses import dataclass
from typing import Callable

import numpy as np

from . import _style

PROG = "zor-math"

# GDAL's names of the pixel types and their NumPy dtypes.
GDAL_TYPES = {
    "Byte": np.uint8, "Int8": np.int8, "UInt16": np.uint16, "Int16": np.int16,
    "UInt32": np.uint32, "Int32": np.int32, "Float32": np.float32,
    "Float64": np.float64,
}

# Pixels per side of a processing block (tiled outputs), or pixels per block
# (striped outputs, whose blocks span whole rows).
DEFAULT_BLOCK = 512
# GDAL's block cache, in MiB: part of the memory bound.
GDAL_CACHE_MB = 64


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
                self._bar = tqdm(total=self.total, desc=what, unit="block",
                                 file=sys.stderr, leave=False, dynamic_ncols=True)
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
    raise argparse.ArgumentTypeError(
        f"unknown type {name!r}; choose from {', '.join(GDAL_TYPES)}")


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
    parser.add_argument("-b", dest="bands", metavar="<band>", type=positive_int,
                        action="append", help=help_text)


def add_datasets(parser) -> None:
    parser.add_argument("src_dataset", help="input raster, in any format GDAL reads")
    parser.add_argument("dst_dataset", help="output raster (replaced when complete)")


def add_output_options(parser, *, ot_help: str) -> None:
    """GDAL's output options: -of, -co, -ot, -a_nodata and the block size."""
    group = parser.add_argument_group("output")
    group.add_argument("-of", dest="format", metavar="<format>", default="GTiff",
                       help="GDAL raster format (default GTiff); a format GDAL cannot "
                       "write block by block (PNG, JPEG) is written as a GeoTIFF "
                       "first and copied")
    group.add_argument("-co", dest="creation_options", metavar="<NAME>=<VALUE>",
                       type=creation_option, action="append", default=[],
                       help="creation option of the format, repeatable: "
                       "-co TILED=YES -co COMPRESS=DEFLATE")
    group.add_argument("-ot", dest="output_type", metavar="<type>", type=gdal_type,
                       help=ot_help + f" ({', '.join(GDAL_TYPES)})")
    group.add_argument("-a_nodata", dest="nodata", metavar="<value>", type=nodata_value,
                       help="nodata value of the output (a number, nan, or none "
                       "for no nodata); default: the input's")
    group.add_argument("--block", metavar="<pixels>", type=positive_int,
                       default=DEFAULT_BLOCK,
                       help=f"side of the processing blocks (default {DEFAULT_BLOCK}): "
                       "memory grows with its square")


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
        raise CommandError(f"{origin} {value:g} is not a value of the output type "
                           f"{type_name(dtype)}; give another with -a_nodata")
    return value


# ---------------------------------------------------------------------------
# Rasters


def _rasterio():
    try:
        import rasterio
    except ImportError:
        raise CommandError("this command reads and writes rasters with rasterio: "
                           "install it (Debian: apt-get install python3-rasterio)") from None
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
    return text[len(path) + 2:] if text.startswith(path + ": ") else text


def selected_bands(args, dataset, count=None) -> list:
    """The -b bands (1-based), checked against the raster; all by default
    (or the first `count` when the command takes exactly that many)."""
    bands = args.bands or list(range(1, dataset.count + 1))[:count]
    for band in bands:
        if band > dataset.count:
            raise CommandError(f"{dataset.name}: has {dataset.count} band(s), no band {band}")
    if count is not None and len(bands) != count:
        raise CommandError(f"{dataset.name}: {count} bands are needed, "
                           f"{'given' if args.bands else 'it has'} {len(bands)}"
                           f"{'' if args.bands else '; choose them with -b'}")
    return bands


def common_nodata(dataset, bands, remedy: str):
    """The nodata value the bands share (None: none)."""
    values = [dataset.nodatavals[b - 1] for b in bands]
    same = [v for v in values if v == values[0] or
            (v is not None and values[0] is not None and math.isnan(v) and math.isnan(values[0]))]
    if len(same) != len(values):
        raise CommandError(f"{dataset.name}: the bands have different nodata values "
                           f"({', '.join(map(str, values))}); {remedy}")
    return values[0]


def same_grid(source, **profile) -> dict:
    """rasterio's profile of an output on the pixel grid of source: its
    size and georeferencing, a geotransform and CRS or its control points."""
    gcps, gcps_crs = source.gcps
    if gcps and source.transform.is_identity:
        return dict(width=source.width, height=source.height, gcps=gcps, crs=gcps_crs,
                    **profile)
    return dict(width=source.width, height=source.height, crs=source.crs,
                transform=source.transform, **profile)


def block_windows(width: int, height: int, block: int, *, tiled: bool):
    """The windows a width x height raster is processed in, row by row:
    block x block tiles for a tiled output; for a striped one, whole rows
    (about block * block pixels each), so that each strip of the file is
    written once."""
    from rasterio.windows import Window
    rows, columns = largest_window(width, height, block, tiled=tiled)
    return [Window(c, r, min(columns, width - c), min(rows, height - r))
            for r in range(0, height, rows) for c in range(0, width, columns)]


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
    return any(name.upper() == "TILED" and value.upper() in ("YES", "TRUE", "ON", "1")
               for name, value in args.creation_options)


def _temporary_name(target: str) -> tuple:
    """A hidden name beside target for writing it, and the prefix every
    file of that write (sidecars included) starts with."""
    folder, name = os.path.split(os.path.abspath(target))
    stem, suffix = os.path.splitext(name)
    prefix = f".{stem}.part-{secrets.token_hex(4)}"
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
            os.replace(os.path.join(folder, name),
                       os.path.join(folder, target_stem + name[len(prefix):]))
    except BaseException:
        for name in written():
            with contextlib.suppress(OSError):
                os.remove(os.path.join(folder, name))
        raise


@contextlib.contextmanager
def output_raster(args, messages: Messages, target: str, profile: dict):
    """Opens the output raster for block-wise writing and puts it in place
    only once it is complete (see replace_when_complete). profile: rasterio's
    width, height, count, dtype, crs, transform, nodata; the format and
    creation options come from args."""
    rasterio = _rasterio()
    import rasterio.io
    import rasterio.shutil
    options = dict(args.creation_options)
    try:
        block_writer = rasterio.io.get_writer_for_driver(args.format) is rasterio.io.DatasetWriter
    except rasterio_errors():
        raise CommandError(f"-of {args.format}: not a raster format GDAL knows "
                           "(see gdalinfo --formats)") from None
    with replace_when_complete(target) as temporary:
        if block_writer:
            path, driver, final_options = temporary, args.format, options
        else:
            # Written block by block as a GeoTIFF, then copied.
            path, driver, final_options = temporary + ".tif", "GTiff", {}
            messages.detail(f"{args.format} cannot be written block by block: "
                            "writing a GeoTIFF first, then copying it")
        try:
            dataset = rasterio.open(path, "w", driver=driver, **profile, **final_options)
        except rasterio_errors() as error:
            raise CommandError(f"{target}: cannot create: {_reason(error, path)}") from None
        try:
            yield dataset
        finally:
            dataset.close()
        if not block_writer:
            try:
                rasterio.shutil.copy(path, temporary, driver=args.format, **options)
            except rasterio_errors() as error:
                raise CommandError(f"{target}: cannot write as {args.format}: {error}") from None
            finally:
                for name in os.listdir(os.path.dirname(path)):
                    if name.startswith(os.path.basename(path)):
                        os.remove(os.path.join(os.path.dirname(path), name))


def describe_memory(messages: Messages, pixels: int, bytes_per_pixel: float,
                    what: str) -> None:
    """Prints (with --verbose) the memory bound of a block-wise job."""
    arrays = pixels * bytes_per_pixel
    size = f"{arrays / 2**20:.1f} MiB" if arrays >= 2**20 else f"{arrays / 2**10:.1f} KiB"
    messages.detail(f"memory: {what}; at most {size} of arrays at a time, "
                    f"plus GDAL's block cache of {GDAL_CACHE_MB} MiB")


# ---------------------------------------------------------------------------
# Class maps: classes are (value, (red, green, blue), name) triples.


def write_colour_table(dataset, classes) -> None:
    """Sets band 1's colour table of a raster open for writing."""
    dataset.write_colormap(1, {value: (*colour, 255) for value, colour, _ in classes})


def write_qgis_style(raster: str, classes) -> str:
    """Writes the style beside a class map (NAME.qml for NAME.tif, the file
    QGIS loads with the raster; see zor_math._style); returns its path."""
    path = _style.style_path(raster)
    with replace_when_complete(path) as temporary:
        _style.write_paletted_qml(temporary, [(value, name, colour)
                                              for value, colour, name in classes])
    return path


# ---------------------------------------------------------------------------
# filter

# Named kernels: weights as the rows of the kernel (row 0 on top).
KERNELS = {
    "mean3": np.full((3, 3), 1 / 9),
    "mean5": np.full((5, 5), 1 / 25),
    "gauss3": np.outer([1, 2, 1], [1, 2, 1]) / 16,
    "gauss5": np.outer([1, 4, 6, 4, 1], [1, 4, 6, 4, 1]) / 256,
    "laplace": np.array([[0, 1, 0], [1, -4, 1], [0, 1, 0]], dtype=float),
    "laplace8": np.array([[1, 1, 1], [1, -8, 1], [1, 1, 1]], dtype=float),
    "sharpen": np.array([[0, -1, 0], [-1, 5, -1], [0, -1, 0]], dtype=float),
    "sobel_x": np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], dtype=float),
    "sobel_y": np.array([[-1, -2, -1], [0, 0, 0], [1, 2, 1]], dtype=float),
}


def read_kernel(path: str) -> np.ndarray:
    """A kernel file: one row of weights per line, separated by spaces, tabs
    or commas; blank lines and everything after # are ignored."""
    try:
        with open(path, encoding="utf-8-sig") as file:
            lines = file.read().split("\n")
    except FileNotFoundError:
        raise CommandError(f"{path}: no such file") from None
    except (OSError, UnicodeDecodeError) as error:
        raise CommandError(f"{path}: cannot read: {error}") from None
    rows, first = [], None
    for number, line in enumerate(lines, 1):
        fields = [f for f in re.split(r"[\s,]+", line.split("#", 1)[0].strip()) if f]
        if not fields:
            continue
        row = []
        for index, field in enumerate(fields, 1):
            try:
                weight = float(field)
            except ValueError:
                weight = math.nan
            if not math.isfinite(weight):
                raise CommandError(f"{path}: line {number}: field {index}: "
                                   f"{field!r} is not a finite number")
            row.append(weight)
        if first is None:
            first = (number, len(row))
        elif len(row) != first[1]:
            raise CommandError(f"{path}: line {number}: {len(row)} weights, but line "
                               f"{first[0]} has {first[1]}: every row needs as many")
        rows.append(row)
    if not rows:
        raise CommandError(f"{path}: no weights (one row of the kernel per line)")
    return np.array(rows)


def _filter_arguments(parser) -> None:
    kernel = parser.add_argument_group("kernel (one of -k and -kf)")
    choice = kernel.add_mutually_exclusive_group(required=True)
    choice.add_argument("-k", dest="kernel_name", metavar="<name>", choices=KERNELS,
                        help=f"a named kernel: {', '.join(KERNELS)}")
    choice.add_argument("-kf", dest="kernel_file", metavar="<file>",
                        help="a kernel file: one row of weights per line, separated "
                        "by spaces or commas, # starts a comment")
    kernel.add_argument("-normalize", action="store_true",
                        help="divide the weights by their sum")
    kernel.add_argument("-bias", type=float, default=0.0, metavar="<value>",
                        help="added to every result (default 0)")
    add_band_option(parser, "input band to filter, repeatable (default: all)")
    add_output_options(parser, ot_help="type the filter works in and writes (default: "
                       "the input's); it must hold every value of the input type")
    add_datasets(parser)


def _filter_kernel(args) -> np.ndarray:
    kernel = (KERNELS[args.kernel_name] if args.kernel_name
              else read_kernel(args.kernel_file))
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
            raise CommandError(f"{args.src_dataset}: the bands differ in type; "
                               "filter them one at a time with -b")
        from ._raster import CONVOLVE_DTYPES
        work_type = args.output_type or in_type
        if work_type not in CONVOLVE_DTYPES:
            raise CommandError(f"{args.src_dataset}: the filter works in "
                               f"{', '.join(type_name(t) for t in CONVOLVE_DTYPES)}, not "
                               f"{type_name(work_type)}; choose one with -ot")
        if not np.can_cast(in_type, work_type, "safe"):
            raise CommandError(f"-ot {type_name(work_type)} cannot hold every "
                               f"{type_name(in_type)} value of the input")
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
        per_pixel = len(bands) * (in_type.itemsize + 2 * work_type.itemsize +
                                  (3 if mask_nodata is not None else 0))
        messages.detail(f"kernel {kernel.shape[0]} x {kernel.shape[1]}, bias {args.bias:g}; "
                        f"{len(windows)} blocks, each read with a margin of {margin[0]}, "
                        f"{margin[1]} rows and {margin[2]}, {margin[3]} columns")
        describe_memory(messages, grown, per_pixel,
                        f"blocks of {rows} x {columns} pixels, {len(bands)} band(s) of "
                        f"{type_name(work_type)}")
        with output_raster(args, messages, args.dst_dataset, profile) as target, \
                messages.progress(len(windows), "filter") as progress:
            for window in windows:
                block, (r, c) = read_with_margin(source, bands, window, margin)
                block = block.astype(work_type, copy=False)
                result = filter_block(block, kernel, args.bias, mask_nodata, out_nodata,
                                      args.threads)
                target.write(result[:, r:r + window.height, c:c + window.width],
                             window=window)
                progress.update()


# ---------------------------------------------------------------------------
# hsi


def _hsi_arguments(parser) -> None:
    parser.add_argument("-inverse", action="store_true",
                        help="from hue, saturation and intensity back to red, green, blue")
    add_band_option(parser, "the three input bands in order (red, green, blue; or hue, "
                    "saturation, intensity with -inverse), -b 3 -b 2 -b 1 for a "
                    "Landsat true-colour composite; default: bands 1, 2, 3")
    add_output_options(parser, ot_help="Float32 or Float64 for the floating results "
                       "(default Float64)")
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
            "byte model holds hue in degrees and must be rescaled to a byte first")
    else:
        model, out_type = np.float64, np.float64
    out_type = np.dtype(out_type)
    if args.output_type is not None and args.output_type != out_type:
        if out_type.kind != "f" or args.output_type.kind != "f":
            raise CommandError(f"-ot {type_name(args.output_type)}: the result of "
                               f"{type_name(in_type)} input is {type_name(out_type)}")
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
        describe_memory(messages, rows * columns,
                        3 * (in_type.itemsize + model.itemsize + 2 * out_type.itemsize + 1),
                        f"blocks of {rows} x {columns} pixels")
        with output_raster(args, messages, args.dst_dataset, profile) as target, \
                messages.progress(len(windows), "hsi") as progress:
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
# The parser and the entry point

COMMANDS = [
    Command("filter", "filter raster bands with a kernel",
            "Filters each band with a kernel (a named one or a file) plus a bias, "
            "as zor_math.convolve: the weights are applied as given (not "
            "mirrored), the running sum is single precision, integer results are "
            "clamped to the type and truncated. Pixels that no window reaches "
            "(the first rows // 2 rows and columns // 2 columns, and the rest at "
            "the bottom and right) keep their input values. Where the input has "
            "nodata, a pixel whose window holds a nodata pixel becomes nodata. "
            "The raster is processed block by block, with the result of the "
            "whole-array filter bit for bit.",
            _filter_arguments, _run_filter),
    Command("hsi", "convert red, green, blue to hue, saturation, intensity and back",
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
            _hsi_arguments, _run_hsi),
]

EPILOG = ("Exit status: 0 on success, 1 on an error in the input or while writing "
          "(one line on standard error naming the file, and the line and field "
          "where there is one), 2 on wrong usage. An output is written beside its "
          "target under a hidden name and renamed into place only when complete: "
          "a failure leaves no partial file, and an earlier file as it was.")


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
    group.add_argument("-q", "--quiet", action="store_true",
                       help="no progress bar and no warnings")
    group.add_argument("--verbose", action="store_true",
                       help="say what is done, with the memory bound")
    group.add_argument("--threads", type=positive_int, metavar="<n>",
                       help="threads of the computation (default: one per core)")


def build_parser() -> argparse.ArgumentParser:
    import textwrap
    from . import __version__
    epilog = textwrap.fill(EPILOG, 79)
    parser = _Parser(prog=PROG, description="Raster processing with zor_math, on files "
                     "any GDAL format holds, block by block. 'zor-math <command> "
                     "--help' describes each command.", epilog=epilog)
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    subparsers = parser.add_subparsers(dest="command", metavar="<command>", required=True)
    for command in COMMANDS:
        sub = subparsers.add_parser(
            command.name, help=command.summary, prog=f"{PROG} {command.name}",
            description=textwrap.fill(command.description, 79), epilog=epilog,
            formatter_class=argparse.RawDescriptionHelpFormatter, allow_abbrev=False)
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
