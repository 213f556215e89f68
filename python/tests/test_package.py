"""The package's documentation: its stubs name what it exports, every
public function has a docstring, and the README's example runs."""

import ast
import importlib.metadata
import os
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import zor_math
from zor_math import _core

PACKAGE = Path(zor_math.__file__).resolve().parent
# The bundled scene and the example scripts, installed with the package.
DATA, EXAMPLES = PACKAGE / "data", PACKAGE / "examples"


def _readme():
    """The package's README: the installed metadata's description, or in an
    in-place build (no metadata) the source tree's."""
    try:
        installed = importlib.metadata.distribution("zor_math")
        where = Path(installed.locate_file("zor_math/__init__.py")).resolve()
        if where == PACKAGE / "__init__.py":
            return installed.metadata["Description"]
    except importlib.metadata.PackageNotFoundError:
        pass
    return (Path(__file__).resolve().parent.parent / "README.md").read_text()


def _stub_names(path):
    names = set()
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign) and not node.target.id.startswith("__"):
            names.add(node.target.id)
    return names


def test_stubs_match_the_package():
    assert _stub_names(PACKAGE / "__init__.pyi") == set(zor_math.__all__)
    # The names the package loads on first use are the public ones.
    assert set(zor_math._HOME) == set(zor_math.__all__) - {"__version__"}
    compiled = {n for n in dir(_core) if not n.startswith("__")}
    assert _stub_names(PACKAGE / "_core.pyi") == compiled


def test_every_public_name_is_documented():
    for name in zor_math.__all__:
        item = getattr(zor_math, name)
        assert item.__doc__ and item.__module__ == "zor_math", name
        for member in vars(item).values() if isinstance(item, type) else ():
            if callable(member) and not getattr(member, "__name__", "_").startswith("_"):
                assert member.__doc__, f"{name}.{member.__name__}"


def test_readme_example_runs(monkeypatch, capsys, tmp_path):
    pytest.importorskip("osgeo.gdal")
    example = re.search(r"```python\n(.*?)```", _readme(), re.S).group(1)
    assert len(example.strip().splitlines()) <= 13
    # The example reads examples/data/ from the top of the source tree.
    (tmp_path / "examples").mkdir()
    (tmp_path / "examples" / "data").symlink_to(DATA)
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(EXAMPLES))
    namespace = {}
    exec(compile(example, "README.md", "exec"), namespace)
    classes = namespace["classes"]
    assert classes.shape == namespace["grid"].shape
    assert set(np.unique(classes)) == {0, 1, 2, 3, 255}
    out = capsys.readouterr().out
    assert "water" in out and "kappa" in out


def test_raw_scene_reader_matches_gdal():
    pytest.importorskip("osgeo.gdal")
    sys.path.insert(0, str(EXAMPLES))
    import read_scene

    path = str(DATA / "L7_ETMs.tif")
    image, geotransform = read_scene.read_scene(path)
    raw, raw_geotransform = read_scene.read_tiff_strips(path)
    assert np.array_equal(raw, image) and raw_geotransform == pytest.approx(geotransform)
