"""
Filtering a band and stretching the saturation
==============================================

``convolve`` on band 4 (near infrared) with a smoothing and a sharpening
kernel, and a true-colour composite taken through the byte HSI model and
back with its saturation doubled.
"""

from importlib.resources import files

import matplotlib.pyplot as plt
import numpy as np
from osgeo import gdal

import zor_math

image = gdal.Open(str(files("zor_math") / "data" / "L7_ETMs.tif")).ReadAsArray()
band4 = image[3]

smooth = zor_math.convolve(band4, np.full((3, 3), 1 / 9))
sharpen = zor_math.convolve(band4, [[0, -1, 0], [-1, 5, -1], [0, -1, 0]])

# %%
# The byte model writes the hue in degrees but reads it as a byte (0..255
# for 0..360 degrees): scale it on the way back.
rgb = np.clip(image[[2, 1, 0]].astype(np.int32) * 2, 0, 255).astype(np.uint8)
hsi = zor_math.rgb_to_hsi(rgb)
hue = ((hsi[0].astype(np.int32) * 255 + 359) // 360).astype(np.uint8)
saturation = np.clip(hsi[1].astype(np.int32) * 2, 0, 255).astype(np.uint8)
stretched = zor_math.hsi_to_rgb(np.stack([hue, saturation, hsi[2].astype(np.uint8)]))

# The three band 4 panels share one grey scale.
low, high = np.percentile(band4, [0.5, 99.5])
grey = {"cmap": "gray", "vmin": low, "vmax": high}
figure, axes = plt.subplots(2, 3, figsize=(11, 7.5), constrained_layout=True)
for axis, picture, title, style in [
    (axes[0, 0], band4, "band 4", grey),
    (axes[0, 1], smooth, "3 x 3 mean", grey),
    (axes[0, 2], sharpen, "sharpened", grey),
    (axes[1, 0], np.moveaxis(rgb, 0, -1), "bands 3, 2, 1", {}),
    (axes[1, 1], hsi[1], "saturation (byte model)", {"cmap": "gray"}),
    (axes[1, 2], np.moveaxis(stretched, 0, -1), "saturation doubled", {}),
]:
    axis.imshow(picture, **style)
    axis.set_title(title)
    axis.set_axis_off()
plt.show()
