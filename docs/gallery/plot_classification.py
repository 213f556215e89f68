"""
Classifying the scene by the five decision rules
================================================

Class statistics from the training polygons, then every pixel classified
by each rule; the accuracy is counted on the test polygons, which no rule
saw in training.
"""

import json
from importlib.resources import files

import matplotlib.pyplot as plt
import numpy as np
from matplotlib.colors import ListedColormap
from osgeo import gdal

import zor_math

data = files("zor_math") / "data"
scene = gdal.Open(str(data / "L7_ETMs.tif"))
image = scene.ReadAsArray()  # (6, 352, 349) uint8
x0, dx, _, y0, _, dy = scene.GetGeoTransform()
print(image.shape, image.dtype)

# %%
# Rasterise the polygons: map coordinates to (column, row), then the
# library's point-in-polygon test for every pixel.
regions = json.loads((data / "regions.geojson").read_text())["features"]
names = list(dict.fromkeys(r["properties"]["class"] for r in regions))
colours = [
    next(r["properties"]["colour"] for r in regions if r["properties"]["class"] == n) for n in names
]


def labels_of(role):
    labels = np.full(image.shape[1:], -1)
    for region in regions:
        if region["properties"]["role"] == role:
            ring = np.array(region["geometry"]["coordinates"][0])
            vertices = ((ring - (x0, y0)) / (dx, dy) - 0.5).round().astype(int)
            mask = zor_math.polygon_mask(vertices, labels.shape)
            labels[mask] = names.index(region["properties"]["class"])
    return labels


training, test = labels_of("training"), labels_of("test")
statistics = zor_math.ClassStatistics.from_image(image, training)
print(dict(zip(names, statistics.counts)))

# %%
# Classify by each rule and draw the maps; black is "not classified".
rules = [
    "minimum_distance",
    "parallelepiped",
    "mahalanobis",
    "maximum_likelihood",
    "spectral_angle",
]
colour_map = ListedColormap(["black"] + colours)
figure, axes = plt.subplots(2, 3, figsize=(11, 7.5), constrained_layout=True)
rgb = np.moveaxis(image[[2, 1, 0]], 0, -1)
axes[0, 0].imshow(np.clip(rgb * 2.2, 0, 255).astype(np.uint8))
axes[0, 0].set_title("bands 3, 2, 1 (stretched)")
for axis, rule in zip(axes.flat[1:], rules):
    classes, _ = zor_math.classify(image, statistics, rule)
    tested = test >= 0
    accuracy = (classes[tested] == test[tested]).mean()
    axis.imshow(classes, cmap=colour_map, vmin=-1, vmax=len(names) - 1, interpolation="nearest")
    axis.set_title(f"{rule.replace('_', ' ')}: {accuracy:.1%}")
    print(f"{rule:20s} test accuracy {accuracy:.3f}")
for axis in axes.flat:
    axis.set_axis_off()
handles = [plt.Rectangle((0, 0), 1, 1, color=c) for c in colours]
axes[0, 0].legend(handles, names, loc="lower left", fontsize="small")
plt.show()
