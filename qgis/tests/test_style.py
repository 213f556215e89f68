"""zor_math._style: the class maps' QGIS styles, as QGIS reads them."""

import pytest

from zor_math import _style

from qgis.core import QgsRasterLayer


def test_qgis_reads_the_style(tmp_path, qgis_app):
    from osgeo import gdal  # noqa: PLC0415

    raster = tmp_path / "classes.tif"
    dataset = gdal.GetDriverByName("GTiff").Create(str(raster), 4, 3, 1, gdal.GDT_UInt16)
    dataset.SetGeoTransform((0, 1, 0, 0, 0, -1))
    dataset = None
    path = _style.write_paletted_qml(
        _style.style_path(raster),
        [(3, "water & <sea>", "#2060d0"), (700, "forest", (26, 138, 42, 128)), (9, "urban", None)],
    )
    assert path == str(tmp_path / "classes.qml")
    layer = QgsRasterLayer(str(raster), "classes", "gdal")
    classes = layer.renderer().classes()
    assert [(int(c.value), c.label) for c in classes] == [
        (3, "water & <sea>"),
        (700, "forest"),
        (9, "urban"),
    ]
    assert [c.color.name() for c in classes] == ["#2060d0", "#1a8a2a", _style.default_colour(2)]
    assert classes[1].color.alpha() == 128


@pytest.mark.parametrize(
    "classes, error",
    [
        ([], ValueError),
        ([(1, "a", "#12345")], ValueError),
        ([(1, "a", "#gg0000")], ValueError),
        ([(1, "a", (1, 2, 300))], ValueError),
        ([(1, "a", "red")], ValueError),
        ([(1.5, "a", None)], ValueError),
        ([(1, "a", None), (1, "b", None)], ValueError),
        ([(1, "a")], TypeError),
    ],
)
def test_style_refuses(classes, error):
    with pytest.raises(error):
        _style.paletted_qml(classes)
