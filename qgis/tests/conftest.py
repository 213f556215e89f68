"""A headless QGIS for the plugin's tests: one QgsApplication, Processing
initialised and the provider registered, for the whole session.

Needs Debian's qgis and python3-qgis, and zor_math importable (PYTHONPATH=
build/python, or installed). Run from the top of the tree:

    QT_QPA_PLATFORM=offscreen PYTHONPATH=build/python /usr/bin/python3 -m pytest -q qgis/tests
"""

import atexit
import os
import shutil
import sys
import tempfile
from pathlib import Path

import pytest

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

ROOT = Path(__file__).resolve().parents[2]
# A copy of the bundled data: QGIS records the statistics of the rasters it
# opens beside them (.aux.xml), and the tree stays as it is.
DATA = Path(tempfile.mkdtemp(prefix="zor_math_qgis_")) / "data"
shutil.copytree(ROOT / "examples" / "data", DATA)
atexit.register(shutil.rmtree, DATA.parent, True)
PLUGIN_FOLDER = ROOT / "qgis"
PROCESSING_PLUGINS = "/usr/share/qgis/python/plugins"

qgis_core = pytest.importorskip("qgis.core", reason="needs python3-qgis")
sys.path.insert(0, str(PLUGIN_FOLDER))
if PROCESSING_PLUGINS not in sys.path:
    sys.path.append(PROCESSING_PLUGINS)


@pytest.fixture(scope="session")
def qgis_app(tmp_path_factory):
    # A profile of its own, away from the user's settings.
    os.environ["XDG_DATA_HOME"] = str(tmp_path_factory.mktemp("xdg"))
    os.environ.setdefault("XDG_RUNTIME_DIR", str(tmp_path_factory.mktemp("runtime")))
    qgis_core.QgsApplication.setPrefixPath("/usr", True)
    app = qgis_core.QgsApplication([], False)
    app.initQgis()
    from processing.core.Processing import Processing  # noqa: PLC0415

    Processing.initialize()
    from zor_math_processing.provider import ZorMathProvider  # noqa: PLC0415

    provider = ZorMathProvider()
    assert qgis_core.QgsApplication.processingRegistry().addProvider(provider)
    yield app
    qgis_core.QgsApplication.processingRegistry().removeProvider(provider)


@pytest.fixture
def small_blocks(monkeypatch):
    """Blocks of a few rows, so that every algorithm joins many of them."""
    from zor_math_processing import common  # noqa: PLC0415

    monkeypatch.setattr(common, "BLOCK_ROWS", 37)
