"""The ``zor`` accessor on xarray DataArrays: ``import zor_math.xarray``
registers it (as ``import rioxarray`` registers ``rio``).

``array.zor.convolve(kernel)`` is ``zor_math.convolve(array, kernel)``,
``array.zor.classify(statistics)`` is ``zor_math.classify(array,
statistics)``, ``array.zor.polygon_mask(vertices)`` the mask on the
array's grid; likewise ``rgb_to_hsi`` and ``hsi_to_rgb``. The functions
themselves take DataArrays without this module.
"""

from ._dispatch import PUBLIC as _PUBLIC
from ._xarray import register_accessor as _register

_register(_PUBLIC)
