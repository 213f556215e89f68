#!/usr/bin/python3
"""Builds the plugin zip that QGIS's plugin manager installs ("Install from
ZIP"): the folder zor_math_processing/ with, by default, a copy of the
zor_math package (its compiled module included) in
zor_math_processing/vendor/.

    python3 qgis/build_zip.py [--package DIR | --without-package] [-o OUT.zip]

--package takes the package folder to bundle (default: the zor_math that
this interpreter imports, e.g. with PYTHONPATH=build/python after
`cmake --build build --target zor_math_python`). The compiled module only
loads into the Python version and platform it was built for: run this with
the Python that QGIS uses (/usr/bin/python3 on Debian). --without-package
gives a plugin that uses the zor_math installed for QGIS's Python.
"""

import argparse
import importlib
import os
import shutil
import subprocess
import sys
import tempfile
import sysconfig
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
PLUGIN = "zor_math_processing"
SKIP_DIRS = {"__pycache__", "vendor"}
SKIP_SUFFIXES = {".pyc", ".pyo"}


def files(folder: Path):
    for root, dirs, names in os.walk(folder):
        dirs[:] = sorted(d for d in dirs if d not in SKIP_DIRS)
        for name in sorted(names):
            if Path(name).suffix not in SKIP_SUFFIXES:
                yield Path(root) / name


def stripped(path: Path, scratch: str) -> Path:
    """A copy of a compiled module without its debugging sections (a
    RelWithDebInfo build's module is ten times the size), or path itself."""
    strip = shutil.which("strip")
    if not path.name.startswith("_core") or path.suffix not in (".so", ".pyd") or not strip:
        return path
    copy = Path(scratch) / path.name
    shutil.copyfile(path, copy)
    if subprocess.run([strip, "--strip-debug", str(copy)]).returncode != 0:
        return path
    return copy


def version() -> str:
    for line in (HERE / PLUGIN / "metadata.txt").read_text(encoding="utf-8").splitlines():
        if line.startswith("version="):
            return line.split("=", 1)[1].strip()
    raise SystemExit("metadata.txt has no version")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--package", type=Path, help="the zor_math package folder to bundle")
    group.add_argument(
        "--without-package",
        action="store_true",
        help="bundle no package: the plugin uses the installed one",
    )
    parser.add_argument(
        "-o",
        "--output",
        type=Path,
        help="the zip to write (default: " "build/zor_math_processing-VERSION[-PLATFORM].zip)",
    )
    args = parser.parse_args(argv)

    package = None
    if not args.without_package:
        if args.package is None:
            try:
                args.package = Path(importlib.import_module("zor_math").__file__).parent
            except ImportError as error:
                parser.error(
                    f"{error}: build the package (cmake --build build --target "
                    "zor_math_python) and set PYTHONPATH=build/python, give "
                    "--package, or --without-package"
                )
        package = args.package.resolve()
        if not (package / "__init__.py").is_file() or not list(package.glob("_core*")):
            parser.error(
                f"{package} is not a built zor_math package (no __init__.py and " "compiled _core)"
            )
    output = args.output
    if output is None:
        tag = ""
        if package is not None:
            tag = (
                "-"
                + sysconfig.get_platform().replace("-", "_")
                + f"-cp{sys.version_info.major}{sys.version_info.minor}"
            )
        output = HERE.parent / "build" / f"{PLUGIN}-{version()}{tag}.zip"
    output.parent.mkdir(parents=True, exist_ok=True)
    temp = output.with_name(output.name + ".part")
    with zipfile.ZipFile(temp, "w", zipfile.ZIP_DEFLATED) as archive:
        for path in files(HERE / PLUGIN):
            archive.write(path, Path(PLUGIN) / path.relative_to(HERE / PLUGIN))
        if package is not None:
            scratch = tempfile.mkdtemp()
            try:
                for path in files(package):
                    name = Path(PLUGIN) / "vendor" / "zor_math" / path.relative_to(package)
                    archive.write(stripped(path, scratch), name)
            finally:
                shutil.rmtree(scratch)
    os.replace(temp, output)
    print(output)
    return 0


if __name__ == "__main__":
    sys.exit(main())
