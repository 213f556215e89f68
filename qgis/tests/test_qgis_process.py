"""The plugin zip installed into a fresh QGIS profile and one algorithm
run through qgis_process on the command line, with the package bundled in
the zip (the child process cannot import any other zor_math)."""

import json
import os
import shutil
import subprocess
import sys
import zipfile
from pathlib import Path

import numpy as np
import pytest
from conftest import DATA, PLUGIN_FOLDER
from osgeo import gdal
from test_processing import expected_classes

import zor_math

# Debian's qgis_process wrapper passes an option that QGIS 3.22's
# executable refuses (--noversioncheck); the executable itself works.
QGIS_PROCESS = shutil.which(
    "qgis_process.bin", path="/usr/bin:" + os.environ.get("PATH", "")
) or shutil.which("qgis_process")


@pytest.fixture(scope="module")
def plugin_zip(tmp_path_factory):
    sys.path.insert(0, str(PLUGIN_FOLDER))
    import build_zip  # noqa: PLC0415

    output = tmp_path_factory.mktemp("zip") / "plugin.zip"
    assert (
        build_zip.main(["--package", str(Path(zor_math.__file__).parent), "-o", str(output)]) == 0
    )
    return output


def test_zip_layout(plugin_zip):
    names = zipfile.ZipFile(plugin_zip).namelist()
    # QGIS's installer takes the folder of the shortest metadata.txt path.
    assert sorted(n for n in names if n.endswith("metadata.txt")) == [
        "zor_math_processing/metadata.txt"
    ]
    assert "zor_math_processing/__init__.py" in names
    assert any(n.startswith("zor_math_processing/vendor/zor_math/_core") for n in names)
    assert "zor_math_processing/vendor/zor_math/_style.py" in names
    assert not [n for n in names if "__pycache__" in n or n.endswith(".pyc")]
    text = zipfile.ZipFile(plugin_zip).read("zor_math_processing/metadata.txt").decode()
    for key in (
        "name=",
        "qgisMinimumVersion=3.22",
        "description=",
        "version=",
        "author=",
        "hasProcessingProvider=yes",
    ):
        assert key in text


def profile(tmp_path, plugin_zip):
    """Environment of a QGIS profile holding the unpacked plugin zip, with
    no PYTHONPATH; and a runner of qgis_process in it."""
    plugins = tmp_path / "xdg" / "QGIS" / "QGIS3" / "profiles" / "default" / "python" / "plugins"
    plugins.mkdir(parents=True)
    zipfile.ZipFile(plugin_zip).extractall(plugins)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env.update(
        XDG_DATA_HOME=str(tmp_path / "xdg"),
        XDG_RUNTIME_DIR=str(tmp_path),
        QT_QPA_PLATFORM="offscreen",
    )

    def qgis_process(*arguments, status=0):
        done = subprocess.run(
            [QGIS_PROCESS, *arguments],
            env=env,
            capture_output=True,
            text=True,
            timeout=120,
            cwd=tmp_path,
        )
        assert done.returncode == status, done.stdout + done.stderr
        return done

    qgis_process("plugins", "enable", "zor_math_processing")
    return qgis_process


needs_qgis_process = pytest.mark.skipif(
    QGIS_PROCESS is None, reason="needs qgis_process (Debian's qgis)"
)


@needs_qgis_process
def test_qgis_process_classifies_with_accuracy(plugin_zip, tmp_path):
    qgis_process = profile(tmp_path, plugin_zip)
    assert "zormath:classify" in qgis_process("list").stdout
    output = tmp_path / "classes.tif"
    regions = DATA / "regions.geojson"
    result = json.loads(
        qgis_process(
            "--json",
            "run",
            "zormath:classify",
            "--",
            f"INPUT={DATA / 'L7_ETMs.tif'}",
            f"TRAINING={regions}|subset=\"role\" = 'training'",
            "CLASS_FIELD=class",
            f"TEST={regions}|subset=\"role\" = 'test'",
            f"OUTPUT={output}",
            f"REPORT={tmp_path / 'report.html'}",
        ).stdout
    )["results"]
    expected, report = expected_classes("maximum_likelihood")
    assert result["OUTPUT"] == str(output)
    assert (result["OVERALL_ACCURACY"], result["KAPPA"]) == (report.overall, report.kappa)
    np.testing.assert_array_equal(gdal.Open(str(output)).ReadAsArray(), expected)
    assert (tmp_path / "classes.qml").exists() and (tmp_path / "report.html").exists()


@needs_qgis_process
def test_without_the_package_the_algorithms_say_why(tmp_path):
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if (
        subprocess.run(
            ["/usr/bin/python3", "-c", "import zor_math"],
            env=env,
            cwd=tmp_path,
            capture_output=True,
        ).returncode
        == 0
    ):
        pytest.skip("a zor_math is installed for the system's Python")
    sys.path.insert(0, str(PLUGIN_FOLDER))
    import build_zip  # noqa: PLC0415

    bare = tmp_path / "bare.zip"
    assert build_zip.main(["--without-package", "-o", str(bare)]) == 0
    assert not [n for n in zipfile.ZipFile(bare).namelist() if "/vendor/" in n]
    qgis_process = profile(tmp_path, bare)
    done = qgis_process(
        "run",
        "zormath:filter",
        "--",
        f"INPUT={DATA / 'L7_ETMs.tif'}",
        f"OUTPUT={tmp_path / 'out.tif'}",
        status=1,
    )
    assert "zor_math cannot be imported" in done.stdout + done.stderr
    assert not (tmp_path / "out.tif").exists()
