"""Builds the compiled module zor_math._core with the project's CMake.

The library's sources are in the parent folder, so the package is built
from the source tree: ``pip install --no-build-isolation python/``. The
version is the C header's; the bundled scene (examples/data) and the
example scripts (python/examples) go into the package as zor_math/data and
zor_math/examples, and the licences into its metadata.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext
from setuptools.command.build_py import build_py

ROOT = Path(__file__).resolve().parent.parent


def header_version():
    header = (ROOT / "include" / "zor_math.h").read_text()
    return ".".join(
        re.search(rf"^#define ZOR_MATH_VERSION_{part} (\d+)$", header, re.M)[1]
        for part in ("MAJOR", "MINOR", "PATCH")
    )


class BuildPy(build_py):
    """The package's files, plus the scene and the examples from the tree."""

    def run(self):
        super().run()
        package = Path(self.build_lib) / "zor_math"
        for source, folder in (
            (ROOT / "examples" / "data", "data"),
            (ROOT / "python" / "examples", "examples"),
        ):
            (package / folder).mkdir(parents=True, exist_ok=True)
            for path in sorted(source.iterdir()):
                if path.is_file() and path.suffix != ".pyc":
                    self.copy_file(str(path), str(package / folder / path.name))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake",
            "-S",
            str(ROOT),
            "-B",
            str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            f"-DPython3_EXECUTABLE={sys.executable}",
            "-DZOR_MATH_BUILD_TESTS=OFF",
            "-DZOR_MATH_BUILD_BENCHMARKS=OFF",
            "-DZOR_MATH_BUILD_EXAMPLES=OFF",
            "-DZOR_MATH_BUILD_PYTHON=ON",
        ]
        try:
            # pybind11's CMake files, where its Python package has them.
            import pybind11

            cmake_dir = Path(pybind11.get_cmake_dir())
            if cmake_dir.is_dir():
                configure.append(f"-Dpybind11_DIR={cmake_dir}")
        except (ImportError, AttributeError):
            pass
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 6)))
        subprocess.run(
            ["cmake", "--build", str(build_dir), "--target", "zor_math_python", "--parallel", jobs],
            check=True,
        )
        built = build_dir / "python" / "zor_math" / Path(self.get_ext_filename("_core")).name
        if not built.exists():
            raise RuntimeError(
                f"CMake did not build {built} (are Python's development "
                "files and pybind11 installed?)"
            )
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=header_version(),
    ext_modules=[Extension("zor_math._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild, "build_py": BuildPy},
)
