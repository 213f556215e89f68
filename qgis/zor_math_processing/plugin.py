"""The plugin object QGIS loads: it registers the Processing provider."""

from qgis.core import Qgis, QgsApplication, QgsMessageLog

from . import package
from .provider import ZorMathProvider


class ZorMathPlugin:
    def __init__(self, iface=None):
        self.iface = iface
        self.provider = None

    def initProcessing(self):
        self.provider = ZorMathProvider()
        QgsApplication.processingRegistry().addProvider(self.provider)
        module, reason = package.load()
        if module is None:
            QgsMessageLog.logMessage(reason, "zor_math", Qgis.Warning)

    def initGui(self):
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None
