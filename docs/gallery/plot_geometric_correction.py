"""
Control points, residuals and the order of the fit
==================================================

The demonstration's control points give each feature's position in a
distorted copy of the scene (``pixel``, ``line``) and on the map
(``easting``, ``northing``). Fitting the four transformation types shows
which order the distortion calls for: the residual vectors of the control
points and, more tellingly, the RMS error of the check points that took no
part in the fit.
"""

import csv
from importlib.resources import files

import matplotlib.pyplot as plt
import numpy as np

import zor_math

rows = list(csv.DictReader((files("zor_math") / "data" / "gcps.csv").open()))
raw = np.array([[float(r["pixel"]), float(r["line"])] for r in rows])
world = np.array([[float(r["easting"]), float(r["northing"])] for r in rows])
use = np.array([r["use"] == "1" for r in rows])
print(f"{use.sum()} control points, {(~use).sum()} check points")

# %%
# Map to image, the direction a resampler needs: for each map position,
# where to read the raw image. Residuals are in raw pixels.
kinds = ["affine", "bilinear", "quadratic", "cubic"]
fits = {kind: zor_math.fit_transform(world, raw, kind, use=use) for kind in kinds}
for kind, fit in fits.items():
    print(
        f"{kind:10s} control RMS {fit.rms_total:6.3f} px   "
        f"check RMS {fit.check_rms_total:6.3f} px"
    )

# %%
# Residual vectors (fitted minus picked), drawn 20 times their length.
figure, axes = plt.subplots(1, 4, figsize=(13, 4), sharey=True, constrained_layout=True)
for axis, (kind, fit) in zip(axes, fits.items()):
    for chosen, colour, label in ((use, "tab:blue", "control"), (~use, "tab:red", "check")):
        axis.quiver(
            raw[chosen, 0],
            raw[chosen, 1],
            fit.residuals[chosen, 0],
            -fit.residuals[chosen, 1],
            color=colour,
            angles="xy",
            scale_units="xy",
            scale=1 / 20,
            width=0.006,
            label=label,
        )
        axis.plot(raw[chosen, 0], raw[chosen, 1], ".", color=colour)
    axis.set_title(f"{kind}\ncheck RMS {fit.check_rms_total:.2f} px")
    axis.set_xlim(0, 349)
    axis.set_ylim(352, 0)
    axis.set_aspect("equal")
    axis.set_xlabel("pixel")
axes[0].set_ylabel("line")
axes[0].legend(loc="lower left", fontsize="small")
plt.show()

# %%
# Centring matters for map coordinates in metres: the library's raw fit
# squares coordinates of about 9 million, and the third order loses digits.
raw_fit = zor_math.fit_transform(world, raw, "cubic", use=use, centred=False)
print(
    f"cubic, raw coordinates: check RMS {raw_fit.check_rms_total:.3f} px; "
    f"centred: {fits['cubic'].check_rms_total:.3f} px"
)
