"""Control points: fitting both directions, and reading and writing CSV,
QGIS .points files and GDAL GCPs."""


import numpy as np
import pytest

import zor_math
from conftest import DATA, assert_same_bits


def test_fit_transforms_both_directions():
    points = zor_math.read_gcps(DATA / "gcps.csv")
    assert points.image.shape == (26, 2) and points.use.sum() == 20
    assert points.ids[0] == "G01" and points.image[0].tolist() == [171.19, 136.53]
    pair = points.fit(order=2)
    forward = zor_math.fit_transform(points.image, points.map, "quadratic", use=points.use)
    assert_same_bits(pair.image_to_map.coef_x, forward.coef_x)
    assert pair.image_to_map.direction == "image_to_map"
    assert pair.map_to_image.direction == "map_to_image"
    # Each nearly undoes the other (the inverse of a bending is not a
    # polynomial of the same order).
    back = pair.map_to_image.apply(pair.image_to_map.apply(points.image))
    assert np.abs(back - points.image).max() < 0.2
    assert pair.map_to_image.rms_total < 0.3  # pixels
    assert pair.image_to_map.rms_total < 0.3 * 28.5  # metres


@pytest.mark.parametrize("name", ["points.csv", "points.points"])
def test_write_read_round_trip(tmp_path, name):
    points = zor_math.read_gcps(DATA / "gcps.csv")
    points = points._replace(crs="EPSG:31985" if name.endswith(".points") else None)
    pair = points.fit("quadratic")
    zor_math.write_gcps(
        tmp_path / name, points, residuals=pair.image_to_map if name.endswith(".points") else None
    )
    again = zor_math.read_gcps(tmp_path / name)
    assert_same_bits(again.image, points.image)
    assert_same_bits(again.map, points.map)
    assert np.array_equal(again.use, points.use)
    assert again.crs == points.crs
    if name.endswith(".points"):
        text = (tmp_path / name).read_text().splitlines()
        assert text[0] == "#CRS: EPSG:31985"
        assert text[1] == "mapX,mapY,sourceX,sourceY,enable,dX,dY,residual"
        # QGIS's y of an image without georeferencing: the negated line.
        assert float(text[2].split(",")[3]) == -points.image[0, 1]
    else:
        assert again.ids == points.ids


def test_qgis_2_file(tmp_path):
    path = tmp_path / "old.points"
    path.write_text(
        "mapX\tmapY\tpixelX\tpixelY\tenable\n"
        "290272.5\t9114875.5\t51.6\t-212.57\t1\n"
        "289788.0\t9112852.0\t39.57\t-281.34\t0\n"
    )
    points = zor_math.read_gcps(path)
    assert points.image.tolist() == [[51.6, 212.57], [39.57, 281.34]]
    assert points.use.tolist() == [True, False]


@pytest.mark.parametrize(
    "text,message",
    [
        (
            "id,pixel,line,easting,northing\nA,1,2,3,x\n",
            r"bad.csv:2: field 'northing': 'x' is not a number",
        ),
        ("id,pixel,line,northing\nA,1,2,3\n", r"bad.csv:1: no column for x"),
        (
            "id,pixel,line,easting,northing,use\nA,1,2,3,4,2\n",
            r"bad.csv:2: field 'use': '2' must be 0 or 1",
        ),
        ("id,pixel,line,easting,northing\nA,1,2\n", r"bad.csv:2: 3 fields"),
        ("id,pixel,line,easting,northing\n", r"no control points"),
        ("", r"no header"),
    ],
)
def test_read_errors_name_file_line_field(tmp_path, text, message):
    path = tmp_path / "bad.csv"
    path.write_text(text)
    with pytest.raises(ValueError, match=message):
        zor_math.read_gcps(path)


def test_gdal_gcps(tmp_path):
    gdal = pytest.importorskip("osgeo.gdal")
    points = zor_math.read_gcps(DATA / "gcps.csv")
    gcps = zor_math.gcps_to_gdal(points)
    assert len(gcps) == 20 and gcps[0].GCPPixel == 171.19 and gcps[0].GCPX == 293721.0
    dataset = gdal.GetDriverByName("GTiff").Create(str(tmp_path / "raw.tif"), 349, 352, 1)
    dataset.SetGCPs(gcps, 'LOCAL_CS["test"]')
    dataset = None
    embedded = zor_math.read_raster_gcps(tmp_path / "raw.tif")
    assert_same_bits(embedded.image, points.image[points.use])
    assert_same_bits(embedded.map, points.map[points.use])
    # GeoTIFF keeps no GCP ids; GDAL numbers them.
    assert gcps[0].Id == "G01" and zor_math.gcps_from_gdal(gcps).ids[:2] == ("G01", "G02")
    assert "test" in embedded.crs
    with pytest.raises(TypeError, match="osgeo.gdal.GCP"):
        zor_math.gcps_from_gdal([1, 2])
