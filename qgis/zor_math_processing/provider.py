"""The Processing provider: the zor_math algorithms in QGIS's toolbox."""

import os

from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from . import package
from .classification import Classify
from .colour import HsiToRgb, RgbToHsi
from .filtering import Filter
from .georef import FitControlPoints, Rectify

ALGORITHMS = (FitControlPoints, Rectify, Classify, Filter, RgbToHsi, HsiToRgb)


class ZorMathProvider(QgsProcessingProvider):
    def id(self):
        return "zormath"

    def name(self):
        return "zor_math"

    def longName(self):
        module, reason = package.load()
        if module is None:
            return "zor_math (the package is missing)"
        return f"zor_math {module.__version__}"

    def icon(self):
        return QIcon(os.path.join(os.path.dirname(__file__), "icon.svg"))

    def versionInfo(self):
        module, _ = package.load()
        return getattr(module, "__version__", "")

    def loadAlgorithms(self):
        for algorithm in ALGORITHMS:
            self.addAlgorithm(algorithm())
