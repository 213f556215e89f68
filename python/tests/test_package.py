"""The package's documentation: its stubs name what it exports, every
public function has a docstring, and the README's example runs."""

import ast
import os
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import zor_math
from zor_math import _core

PYTHON = Path(__file__).resolve().parent.parent
PACKAGE = Path(zor_math.__file__).resolve().parent


def _stub_names(path):
    names = set()
    for node in ast.parse(path.read_text()).body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
    return names


def test_stubs_match_the_package():
    assert _stub_names(PACKAGE / "__init__.pyi") == set(zor_math.__all__)
    compiled = {n for n in dir(_core) if not n.startswith("__")}
    assert _stub_names(PACKAGE / "_core.pyi") == compiled


def test_every_public_name_is_documented():
    for name in zor_math.__all__:
        item = getattr(zor_math, name)
        assert item.__doc__ and item.__module__ == "zor_math", name
        for member in vars(item).values() if isinstance(item, type) else ():
            if callable(member) and not getattr(member, "__name__", "_").startswith("_"):
                assert member.__doc__, f"{name}.{member.__name__}"


def test_readme_example_runs(monkeypatch, capsys):
    pytest.importorskip("osgeo.gdal")
    if not hasattr(zor_math, "rasterize"):
        pytest.skip("zor_math.rasterize (map-coordinate polygons) is not in this build")
    readme = (PYTHON / "README.md").read_text()
    example = re.search(r"```python\n(.*?)```", readme, re.S).group(1)
    assert len(example.strip().splitlines()) <= 13
    monkeypatch.chdir(PYTHON.parent)
    namespace = {}
    exec(compile(example, "README.md", "exec"), namespace)
    classes = namespace["classes"]
    assert classes.shape == namespace["grid"].shape
    assert set(np.unique(classes)) == {0, 1, 2, 3, 255}
    out = capsys.readouterr().out
    assert "water" in out and "kappa" in out


def test_raw_scene_reader_matches_gdal():
    pytest.importorskip("osgeo.gdal")
    sys.path.insert(0, str(PYTHON / "examples"))
    import read_scene
    path = str(PYTHON.parent / "examples" / "data" / "L7_ETMs.tif")
    image, geotransform = read_scene.read_scene(path)
    raw, raw_geotransform = read_scene.read_tiff_strips(path)
    assert np.array_equal(raw, image) and raw_geotransform == pytest.approx(geotransform)
