# The compiled layer: arrays of exactly the dtype, C order and size each
# function needs; outputs are written in place. Use zor_math's functions.
from typing import Dict, Sequence, Tuple

import numpy as np

__version__: str
STATUS_OK: int
STATUS_REJECTED: int
STATUS_TOO_FEW_POINTS: int
STATUS_PIVOT_NOT_ABOVE_THRESHOLD: int

def minimum_distance(
    image: np.ndarray,
    means: np.ndarray,
    use_threshold: bool,
    threshold: float,
    classes: np.ndarray,
    values: np.ndarray,
    threads: int,
) -> None: ...
def parallelepiped(
    image: np.ndarray,
    means: np.ndarray,
    half_widths: np.ndarray,
    force_assign: bool,
    classes: np.ndarray,
    values: np.ndarray,
    threads: int,
) -> None: ...
def mahalanobis(
    image: np.ndarray,
    means: np.ndarray,
    inverse_covariances: np.ndarray,
    use_threshold: bool,
    threshold: float,
    classes: np.ndarray,
    values: np.ndarray,
    threads: int,
) -> None: ...
def maximum_likelihood(
    image: np.ndarray,
    means: np.ndarray,
    inverse_covariances: np.ndarray,
    priors: np.ndarray,
    determinants: np.ndarray,
    classes: np.ndarray,
    values: np.ndarray,
    threads: int,
) -> None: ...
def spectral_angle(
    image: np.ndarray,
    spectra: np.ndarray,
    square_norms: np.ndarray,
    use_threshold: bool,
    threshold: float,
    classes: np.ndarray,
    values: np.ndarray,
    threads: int,
) -> None: ...
def network_init(input_weights: np.ndarray, output_weights: np.ndarray, seed: int) -> None: ...
def network_train(
    input_weights: np.ndarray,
    output_weights: np.ndarray,
    samples: np.ndarray,
    labels: np.ndarray,
    epochs: int,
    learning_rate: float,
    history: np.ndarray,
) -> None: ...
def network_classify(
    input_weights: np.ndarray,
    output_weights: np.ndarray,
    image: np.ndarray,
    classes: np.ndarray,
    values: np.ndarray,
    threads: int,
) -> None: ...
def fit_points(
    transform_type: int,
    use: np.ndarray,
    src: np.ndarray,
    dst: np.ndarray,
    centred: bool,
    coef_x: np.ndarray,
    coef_y: np.ndarray,
    residuals: np.ndarray,
    residual_lengths: np.ndarray,
) -> Tuple[int, float, float, float, float, float, float, float, float, float, float, float]: ...
def design_clearly_full_rank(transform_type: int, use: np.ndarray, src: np.ndarray) -> bool: ...
def apply_transform(
    transform_type: int,
    coef_x: np.ndarray,
    coef_y: np.ndarray,
    points: np.ndarray,
    out: np.ndarray,
    centred: bool,
    x0: float,
    y0: float,
    scale: float,
    x0_out: float,
    y0_out: float,
    threads: int,
) -> None: ...
def poly_fit(
    degree: int,
    use: np.ndarray,
    x: np.ndarray,
    y: np.ndarray,
    sigma: np.ndarray,
    coefficients: np.ndarray,
    residuals: np.ndarray,
) -> Tuple[int, float, float]: ...
def invert_stack(
    a: np.ndarray, threshold: float, status: np.ndarray, determinant: np.ndarray, threads: int
) -> None: ...
def solve_stack(a: np.ndarray, b: np.ndarray, status: np.ndarray, threads: int) -> None: ...
def multiply_stack(
    a: np.ndarray,
    a_offsets: np.ndarray,
    b: np.ndarray,
    b_offsets: np.ndarray,
    out: np.ndarray,
    inner: int,
    threads: int,
) -> int: ...
def rgb_to_hsi_bytes(
    image: np.ndarray, out: np.ndarray, channels_last: bool, fresh: bool, threads: int
) -> None: ...
def hsi_to_rgb_bytes(
    image: np.ndarray, out: np.ndarray, channels_last: bool, fresh: bool, threads: int
) -> None: ...
def channel_outside(
    image: np.ndarray,
    channels_last: bool,
    low: Sequence[float],
    high: Sequence[float],
    threads: int,
) -> int: ...
def rgb_to_hsi(
    image: np.ndarray, out: np.ndarray, channels_last: bool, fresh: bool, threads: int
) -> None: ...
def hsi_to_rgb(
    image: np.ndarray, out: np.ndarray, channels_last: bool, fresh: bool, threads: int
) -> None: ...
def new_result(shape: Tuple[int, ...], dtype: np.dtype) -> Tuple[np.ndarray, bool]: ...
def element_wise(name: str, x: np.ndarray, out: np.ndarray, threads: int) -> None: ...
def convolve(
    image: np.ndarray,
    out: np.ndarray,
    kernel: np.ndarray,
    bias: float,
    copy_unreached: bool,
    threads: int,
) -> int: ...
def polygon_mask(
    vertices_x: np.ndarray,
    vertices_y: np.ndarray,
    x0: int,
    y0: int,
    out: np.ndarray,
    threads: int,
    spans: bool = ...,
) -> None: ...
def rasterize_pixels(
    xs: np.ndarray,
    ys: np.ndarray,
    ring_starts: np.ndarray,
    shape_starts: np.ndarray,
    values: np.ndarray,
    out: np.ndarray,
    threads: int,
) -> None: ...
def spline_curvatures(
    x: np.ndarray, y: np.ndarray, curvatures: np.ndarray, start_slope: float, end_slope: float
) -> None: ...
def spline_evaluate(
    x: np.ndarray,
    y: np.ndarray,
    curvatures: np.ndarray,
    points: np.ndarray,
    out: np.ndarray,
    nu: int,
    threads: int,
) -> None: ...
def _export_addresses() -> Dict[str, int]: ...
def rectify(
    image: np.ndarray,
    mask: np.ndarray | None,
    has_nodata: bool,
    nodata: float,
    out: np.ndarray,
    geotransform: np.ndarray,
    transform_type: int,
    coef_x: np.ndarray,
    coef_y: np.ndarray,
    centred: bool,
    x0: float,
    y0: float,
    scale: float,
    x0_out: float,
    y0_out: float,
    method: int,
    out_nodata: float,
    shift: bool,
    placement: Tuple[int, int, int, int, int, int],
    threads: int,
) -> None: ...
def rectify_reach(
    geotransform: np.ndarray,
    transform_type: int,
    coef_x: np.ndarray,
    coef_y: np.ndarray,
    centred: bool,
    x0: float,
    y0: float,
    scale: float,
    x0_out: float,
    y0_out: float,
    method: int,
    placement: Tuple[int, int, int, int, int, int],
    out_rows: int,
    out_columns: int,
    threads: int,
) -> Tuple[int, int, int, int] | None: ...
def _rectify_path(name: str) -> str: ...
def _rectify_paths() -> list[str]: ...
