"""
Class spectra through a cubic spline
====================================

The mean of each training class in the six bands, at the centre
wavelengths of the ETM+ bands, joined by the library's natural cubic
spline. The spline's second derivative marks where each curve bends most.
Between bands far apart (0.835 to 1.65 µm) the curve is the spline's, not
a measurement: it may swing beyond the two values it joins.
"""

import json
from importlib.resources import files

import matplotlib.pyplot as plt
import numpy as np
from osgeo import gdal

import zor_math

data = files("zor_math") / "data"
scene = gdal.Open(str(data / "L7_ETMs.tif"))
image = scene.ReadAsArray()
x0, dx, _, y0, _, dy = scene.GetGeoTransform()
regions = [
    r
    for r in json.loads((data / "regions.geojson").read_text())["features"]
    if r["properties"]["role"] == "training"
]

labels = np.full(image.shape[1:], -1)
for number, region in enumerate(regions):
    ring = np.array(region["geometry"]["coordinates"][0])
    vertices = ((ring - (x0, y0)) / (dx, dy) - 0.5).round().astype(int)
    labels[zor_math.polygon_mask(vertices, labels.shape)] = number
statistics = zor_math.ClassStatistics.from_image(image, labels)

# %%
# Band centres in micrometres (ETM+ bands 1, 2, 3, 4, 5 and 7).
wavelengths = np.array([0.485, 0.560, 0.660, 0.835, 1.650, 2.220])
fine = np.linspace(wavelengths[0], wavelengths[-1], 300)
figure, (spectra, bends) = plt.subplots(
    2, 1, figsize=(8, 7), sharex=True, height_ratios=[3, 1], constrained_layout=True
)
for region, mean in zip(regions, statistics.means):
    spline = zor_math.CubicSpline(wavelengths, mean)
    colour = region["properties"]["colour"]
    spectra.plot(fine, spline(fine), color=colour, label=region["properties"]["class"])
    spectra.plot(wavelengths, mean, "o", color=colour)
    bends.plot(fine, spline(fine, 2), color=colour)
spectra.set_ylabel("mean digital number")
spectra.legend()
bends.set_ylabel("second derivative")
bends.set_xlabel("wavelength (µm)")
plt.show()
