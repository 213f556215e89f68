"""QGIS plugin of the zor_math library: a Processing provider with its
control-point fits, rectification, supervised classification with accuracy
reports, kernel filters and RGB/HSI conversions."""


def classFactory(iface):  # noqa: N802 (QGIS's name)
    from .plugin import ZorMathPlugin  # noqa: PLC0415

    return ZorMathPlugin(iface)
