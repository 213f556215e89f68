"""QGIS layer styles (.qml) for class maps.

A class map written with a GDAL colour table opens in QGIS with a legend
entry for every value of its data type (256 for a byte raster); a style
file of the same name beside it (``classes.qml`` for ``classes.tif``) is
applied when the layer is loaded, and this one lists the map's classes
only. The module needs neither QGIS nor GDAL.
"""

from __future__ import annotations

import os
from xml.sax.saxutils import quoteattr

# Colours for classes that come without one: a qualitative palette, taken
# in turn.
DEFAULT_COLOURS = (
    "#1f77b4",
    "#2ca02c",
    "#d62728",
    "#ff7f0e",
    "#9467bd",
    "#8c564b",
    "#e377c2",
    "#7f7f7f",
    "#bcbd22",
    "#17becf",
)


def default_colour(index: int) -> str:
    """The palette's colour for the index-th class (0-based), as #rrggbb."""
    return DEFAULT_COLOURS[index % len(DEFAULT_COLOURS)]


def parse_colour(colour) -> tuple:
    """(red, green, blue, alpha), 0..255, of '#rrggbb', '#rrggbbaa' or a
    sequence of 3 or 4 integers."""
    if isinstance(colour, str):
        text = colour.strip()
        digits = text[1:] if text.startswith("#") else None
        if digits is None or len(digits) not in (6, 8):
            raise ValueError(f"colour {colour!r} is not '#rrggbb' or '#rrggbbaa'")
        try:
            values = [int(digits[i : i + 2], 16) for i in range(0, len(digits), 2)]
        except ValueError:
            raise ValueError(f"colour {colour!r} is not '#rrggbb' or '#rrggbbaa'") from None
    else:
        try:
            values = [int(v) for v in colour]
        except (TypeError, ValueError):
            raise TypeError(
                f"colour must be '#rrggbb' or 3 or 4 integers, not {colour!r}"
            ) from None
        if len(values) not in (3, 4) or not all(0 <= v <= 255 for v in values):
            raise ValueError(f"colour {colour!r} must be 3 or 4 integers in 0..255")
    if len(values) == 3:
        values.append(255)
    return tuple(values)


def paletted_qml(classes, *, band: int = 1, opacity: float = 1.0) -> str:
    """The text of a QGIS style (.qml) that draws a class map with a
    paletted renderer listing only the given classes.

    Parameters
    ----------
    classes : iterable of (value, label, colour)
        One entry per class, in legend order: the pixel value (an integer),
        its name, and its colour ('#rrggbb', '#rrggbbaa' or 3 or 4 integers;
        None takes ``default_colour`` of its position). Values not listed
        (the no-data or unclassified value, codes no class uses) are not
        drawn and have no legend entry.
    band : int, optional
        The band that holds the classes (1-based).
    opacity : float, optional
        The layer's opacity, 0..1.

    Returns
    -------
    str
        The style, as QGIS 3 reads it (``QgsMapLayer.loadNamedStyle``, or
        by default beside the raster under the raster's name with the
        extension .qml).
    """
    if int(band) < 1:
        raise ValueError(f"band must be 1 or more, not {band}")
    if not 0.0 <= float(opacity) <= 1.0:
        raise ValueError(f"opacity must be in 0..1, not {opacity}")
    entries, seen = [], set()
    for index, item in enumerate(classes):
        try:
            value, label, colour = item
        except (TypeError, ValueError):
            raise TypeError(f"classes[{index}] must be (value, label, colour)") from None
        if isinstance(value, bool) or int(value) != value:
            raise ValueError(f"classes[{index}]: value {value!r} is not an integer")
        value = int(value)
        if value in seen:
            raise ValueError(f"classes[{index}]: value {value} is listed twice")
        seen.add(value)
        r, g, b, a = parse_colour(default_colour(index) if colour is None else colour)
        entries.append(
            f'        <paletteEntry value="{value}" color="#{r:02x}{g:02x}{b:02x}" '
            f'alpha="{a}" label={quoteattr(str(label))}/>'
        )
    if not entries:
        raise ValueError("classes is empty")
    return "\n".join(
        [
            "<!DOCTYPE qgis PUBLIC 'http://mrcc.com/qgis.dtd' 'SYSTEM'>",
            '<qgis version="3.22.0" styleCategories="Symbology">',
            "  <pipe>",
            f'    <rasterrenderer type="paletted" band="{int(band)}" opacity="{float(opacity):g}" '
            'alphaBand="-1" nodataColor="">',
            "      <rasterTransparency/>",
            "      <colorPalette>",
            *entries,
            "      </colorPalette>",
            "    </rasterrenderer>",
            '    <brightnesscontrast brightness="0" contrast="0" gamma="1"/>',
            '    <huesaturation saturation="0" grayscaleMode="0" invertColors="0" colorizeOn="0" '
            'colorizeRed="255" colorizeGreen="128" colorizeBlue="128" colorizeStrength="100"/>',
            '    <rasterresampler maxOversampling="2"/>',
            "  </pipe>",
            "  <blendMode>0</blendMode>",
            "</qgis>",
            "",
        ]
    )


def style_path(raster_path) -> str:
    """Where QGIS looks for a raster's default style: its path with the
    extension replaced by .qml."""
    return os.path.splitext(os.fspath(raster_path))[0] + ".qml"


def write_paletted_qml(path, classes, **options) -> str:
    """Write ``paletted_qml(classes, **options)`` to path (UTF-8) and
    return path. Give ``style_path(raster)`` to have QGIS apply it when the
    raster is loaded."""
    text = paletted_qml(classes, **options)
    with open(path, "w", encoding="utf-8", newline="\n") as file:
        file.write(text)
    return os.fspath(path)
