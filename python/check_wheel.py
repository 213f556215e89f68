#!/usr/bin/python3
"""Checks a built wheel or sdist of zor_math: the C header's version, the
licences, and (in the wheel) the bundled scene and the example scripts.

    /usr/bin/python3 python/check_wheel.py dist/zor_math-2.2.0-*.whl [dist/zor_math-2.2.0.tar.gz]
"""

import re
import sys
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def header_version():
    header = (ROOT / "include" / "zor_math.h").read_text()
    return ".".join(
        re.search(rf"^#define ZOR_MATH_VERSION_{part} (\d+)$", header, re.M)[1]
        for part in ("MAJOR", "MINOR", "PATCH")
    )


def check(path):
    version = header_version()
    if path.endswith(".whl"):
        names = set(zipfile.ZipFile(path).namelist())
        info = f"zor_math-{version}.dist-info/"
        required = [
            info + "LICENSE",
            info + "L7_ETMs.copyright",
            info + "METADATA",
            "zor_math/py.typed",
            "zor_math/__init__.pyi",
            "zor_math/data/L7_ETMs.tif",
            "zor_math/data/L7_ETMs.copyright",
            "zor_math/data/regions.geojson",
            "zor_math/data/gcps.csv",
            "zor_math/examples/dask_classify.py",
            "zor_math/examples/read_scene.py",
        ]
    else:
        names = set(tarfile.open(path).getnames())
        top = f"zor_math-{version}/"
        required = [top + "LICENSE", top + "L7_ETMs.copyright", top + "PKG-INFO"]
    missing = [name for name in required if name not in names]
    if missing:
        sys.exit(f"{path} lacks {', '.join(missing)}")
    print(
        f"{Path(path).name}: version {version}, licences"
        + (", scene and examples" if path.endswith(".whl") else "")
        + " in place"
    )


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    for argument in sys.argv[1:]:
        check(argument)
