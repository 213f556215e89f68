import enum
import os
from typing import (
    Any,
    Dict,
    Iterable,
    List,
    Literal,
    NamedTuple,
    Sequence,
    Tuple,
    TypeVar,
    Union,
    overload,
)

import numpy as np
from numpy.typing import ArrayLike, DTypeLike, NDArray

__version__: str

Threads = Union[int, None]
Kind = Union[Literal[1, 2, 3, 4], Literal["affine", "bilinear", "quadratic", "cubic"]]
Rule = Literal[
    "minimum_distance", "parallelepiped", "mahalanobis", "maximum_likelihood", "spectral_angle"
]
# Arrays and nested sequences: the element-wise functions return an array
# for these and a float for a number (or a 0-d array).
Values = Union[NDArray[Any], Sequence[Any]]
_Pixel = TypeVar("_Pixel", bound=np.generic)

class Status(enum.IntEnum):
    OK = 0
    REJECTED = 999
    TOO_FEW_POINTS = 100
    PIVOT_NOT_ABOVE_THRESHOLD = 1

class ZorMathError(Exception):
    status: int
    def __init__(self, message: str, status: int) -> None: ...

class SingularMatrixError(ZorMathError): ...
class TooFewPointsError(ZorMathError): ...
class RejectedArgumentError(ZorMathError): ...

class Transform:
    kind: int
    coef_x: NDArray[np.float64]
    coef_y: NDArray[np.float64]
    centred: bool
    src_offset: Tuple[float, float] | None
    scale: float | None
    dst_offset: Tuple[float, float] | None
    # Set by fit_transform.
    use: NDArray[np.bool_]
    residuals: NDArray[np.float64]
    residual_total: NDArray[np.float64]
    rms_x: float
    rms_y: float
    rms_total: float
    check_rms_x: float
    check_rms_y: float
    check_rms_total: float
    # Set by fit_transforms.
    direction: Literal["image_to_map", "map_to_image"] | None
    def __init__(
        self,
        kind: Kind,
        coef_x: ArrayLike,
        coef_y: ArrayLike,
        *,
        src_offset: Sequence[float] | None = ...,
        scale: float | None = ...,
        dst_offset: Sequence[float] | None = ...,
    ) -> None: ...
    def apply(
        self, points: ArrayLike, *, out: NDArray[np.float64] | None = ..., threads: Threads = ...
    ) -> NDArray[np.float64]: ...
    def __call__(
        self, points: ArrayLike, *, out: NDArray[np.float64] | None = ..., threads: Threads = ...
    ) -> NDArray[np.float64]: ...

KindName = Literal["affine", "bilinear", "quadratic", "cubic"]

def fit_transform(
    src: ArrayLike,
    dst: ArrayLike,
    kind: KindName | None = ...,
    *,
    order: Literal[1, 2, 3] | None = ...,
    use: ArrayLike | None = ...,
    centred: bool = ...,
) -> Transform: ...

class TransformPair(NamedTuple):
    image_to_map: Transform
    map_to_image: Transform

def fit_transforms(
    image_points: ArrayLike,
    map_points: ArrayLike,
    kind: KindName | None = ...,
    *,
    order: Literal[1, 2, 3] | None = ...,
    use: ArrayLike | None = ...,
) -> TransformPair: ...

class Grid(NamedTuple):
    geotransform: Tuple[float, float, float, float, float, float]
    shape: Tuple[int, int]
    @classmethod
    def from_bounds(
        cls, bounds: Sequence[float], resolution: float | Tuple[float, float]
    ) -> "Grid": ...
    @property
    def bounds(self) -> Tuple[float, float, float, float]: ...

GridLike = Union[Grid, Tuple[Sequence[float], Tuple[int, int]]]

def covering_grid(
    transform: Transform | TransformPair,
    image_shape: Sequence[int],
    resolution: float | Tuple[float, float],
) -> Grid: ...
def rectify(
    image: ArrayLike,
    transform: Transform | TransformPair,
    grid: GridLike,
    *,
    resampling: Literal["nearest", "bilinear", "cubic"] = ...,
    nodata: float | None = ...,
    mask: ArrayLike | None = ...,
    dst_nodata: float | None = ...,
    dtype: DTypeLike = ...,
    window: Tuple[slice, slice] | None = ...,
    source_offset: Tuple[int, int] | None = ...,
    source_shape: Tuple[int, int] | None = ...,
    out: NDArray[Any] | None = ...,
    threads: Threads = ...,
    crs: object = ...,
    chunks: object = ...,
) -> NDArray[Any]: ...
def source_window(
    transform: Transform | TransformPair,
    grid: GridLike,
    image_shape: Sequence[int],
    *,
    window: Tuple[slice, slice] | None = ...,
    resampling: Literal["nearest", "bilinear", "cubic"] = ...,
    threads: Threads = ...,
) -> Tuple[slice, slice] | None: ...

class ControlPoints(NamedTuple):
    image: NDArray[np.float64]
    map: NDArray[np.float64]
    use: NDArray[np.bool_]
    ids: Tuple[str, ...]
    crs: str | None = ...
    def fit(
        self, kind: KindName | None = ..., *, order: Literal[1, 2, 3] | None = ...
    ) -> TransformPair: ...

def control_points(
    image: ArrayLike,
    map: ArrayLike,
    *,
    use: ArrayLike | None = ...,
    ids: Sequence[object] | None = ...,
    crs: str | None = ...,
) -> ControlPoints: ...
def read_gcps(path: str | os.PathLike[str]) -> ControlPoints: ...
def write_gcps(
    path: str | os.PathLike[str], points: ControlPoints, residuals: Transform | None = ...
) -> None: ...
def gcps_from_gdal(gcps: Sequence[object], crs: str | None = ...) -> ControlPoints: ...
def gcps_to_gdal(points: ControlPoints, *, used_only: bool = ...) -> List[object]: ...
def read_raster_gcps(raster: object) -> ControlPoints: ...

class PolyFitResult(NamedTuple):
    coefficients: NDArray[np.float64]
    residuals: NDArray[np.float64]
    rms: float
    chi_square: float

def polyfit(
    x: ArrayLike,
    y: ArrayLike,
    degree: int,
    *,
    sigma: ArrayLike | None = ...,
    use: ArrayLike | None = ...,
) -> PolyFitResult: ...

class ClassStatistics:
    means: NDArray[np.float64]
    covariances: NDArray[np.float64]
    inverse_covariances: NDArray[np.float64]
    determinants: NDArray[np.float64]
    priors: NDArray[np.float64]
    box_sigmas: float
    box_half_widths: NDArray[np.float64]
    square_norms: NDArray[np.float64]
    counts: NDArray[np.int64] | None
    def __init__(
        self,
        means: ArrayLike,
        covariances: ArrayLike,
        *,
        priors: ArrayLike | None = ...,
        box_sigmas: float = ...,
        counts: ArrayLike | None = ...,
    ) -> None: ...
    @property
    def class_count(self) -> int: ...
    @property
    def band_count(self) -> int: ...
    @classmethod
    def from_samples(
        cls,
        samples: ArrayLike,
        labels: ArrayLike,
        *,
        priors: Union[Literal["proportional", "equal"], ArrayLike] = ...,
        box_sigmas: float = ...,
    ) -> "ClassStatistics": ...
    @classmethod
    def from_image(
        cls,
        image: ArrayLike,
        labels: ArrayLike,
        *,
        priors: Union[Literal["proportional", "equal"], ArrayLike] = ...,
        box_sigmas: float = ...,
    ) -> "ClassStatistics": ...

def classify(
    image: ArrayLike,
    statistics: ClassStatistics,
    rule: Rule = ...,
    *,
    threshold: float | None = ...,
    force_assign: bool = ...,
    nodata: float | None = ...,
    names: Sequence[str] | None = ...,
    threads: Threads = ...,
) -> Tuple[NDArray[np.int32], NDArray[np.float64]]: ...

class Classifier:
    rule: str
    threshold: float | None
    force_assign: bool
    priors: Union[Literal["proportional", "equal"], ArrayLike]
    box_sigmas: float
    hidden: int
    epochs: int
    learning_rate: float
    input_scale: float
    seed: int
    nodata_label: int
    threads: Threads
    classes_: NDArray[Any]
    statistics_: ClassStatistics | None
    network_: "NeuralNetwork | None"
    n_features_in_: int
    def __init__(
        self,
        rule: Union[Rule, Literal["neural_network"]] = ...,
        *,
        threshold: float | None = ...,
        force_assign: bool = ...,
        priors: Union[Literal["proportional", "equal"], ArrayLike] = ...,
        box_sigmas: float = ...,
        hidden: int = ...,
        epochs: int = ...,
        learning_rate: float = ...,
        input_scale: float = ...,
        seed: int = ...,
        nodata_label: int = ...,
        threads: Threads = ...,
    ) -> None: ...
    def get_params(self, deep: bool = ...) -> Dict[str, object]: ...
    def set_params(self, **params: object) -> "Classifier": ...
    def fit(self, samples: ArrayLike, labels: ArrayLike) -> "Classifier": ...
    def predict(
        self,
        samples: ArrayLike,
        *,
        nodata: float | None = ...,
        threads: Threads = ...,
        names: Sequence[str] | None = ...,
    ) -> NDArray[Any]: ...
    def score(self, samples: ArrayLike, labels: ArrayLike) -> float: ...

class AccuracyReport(NamedTuple):
    classes: NDArray[Any]
    confusion: NDArray[np.int64]
    overall: float
    kappa: float
    producers: NDArray[np.float64]
    users: NDArray[np.float64]
    unclassified: float
    count: int  # type: ignore[assignment]  # the field shadows tuple.count
    def as_dict(self, names: Sequence[object] | None = ...) -> Dict[str, object]: ...
    def table(self, names: Sequence[object] | None = ...) -> str: ...
    def html(
        self,
        names: Sequence[object] | None = ...,
        *,
        title: str = ...,
        description: str = ...,
        colours: Sequence[Sequence[int]] | None = ...,
        image: str = ...,
    ) -> str: ...

def accuracy_report(
    predicted: ArrayLike,
    reference: ArrayLike,
    *,
    classes: ArrayLike | None = ...,
    nodata: int = ...,
    unclassified: int = ...,
) -> AccuracyReport: ...

class TrainingHistory(NamedTuple):
    mean_error: NDArray[np.float64]
    max_error: NDArray[np.float64]
    accuracy: NDArray[np.float64]

class NeuralNetwork:
    input_weights: NDArray[np.float64]
    output_weights: NDArray[np.float64]
    seed: int
    def __init__(
        self, inputs: int, hidden: int, outputs: int, *, seed: int | None = ...
    ) -> None: ...
    @property
    def sizes(self) -> Tuple[int, int, int]: ...
    def train(
        self,
        samples: ArrayLike,
        labels: ArrayLike,
        *,
        epochs: int = ...,
        learning_rate: float = ...,
    ) -> TrainingHistory: ...
    def predict(
        self, image: ArrayLike, *, threads: Threads = ...
    ) -> Tuple[NDArray[np.int32], NDArray[np.float64]]: ...

def convolve(
    image: NDArray[_Pixel],
    kernel: ArrayLike,
    *,
    bias: float = ...,
    nodata: float | None = ...,
    out: NDArray[_Pixel] | None = ...,
    threads: Threads = ...,
) -> NDArray[_Pixel]: ...
def rgb_to_hsi(
    image: ArrayLike,
    *,
    axis: int = ...,
    nodata: float | None = ...,
    out: NDArray[Any] | None = ...,
    threads: Threads = ...,
) -> NDArray[Any]: ...
def hsi_to_rgb(
    image: ArrayLike,
    *,
    axis: int = ...,
    nodata: float | None = ...,
    out: NDArray[Any] | None = ...,
    threads: Threads = ...,
) -> NDArray[Any]: ...
def polygon_mask(
    vertices: ArrayLike,
    shape: Tuple[int, int],
    *,
    origin: Tuple[int, int] = ...,
    threads: Threads = ...,
) -> NDArray[np.bool_]: ...
def rasterize(
    shapes: Iterable[Any],
    out_shape: Tuple[int, int],
    geotransform: Sequence[float],
    *,
    fill: float = ...,
    default_value: float = ...,
    dtype: DTypeLike = ...,
    threads: Threads = ...,
) -> NDArray[Any]: ...

class CubicSpline:
    start_slope: float | None
    end_slope: float | None
    def __init__(
        self,
        x: ArrayLike,
        y: ArrayLike,
        *,
        start_slope: float | None = ...,
        end_slope: float | None = ...,
    ) -> None: ...
    @property
    def x(self) -> NDArray[np.float64]: ...
    @property
    def y(self) -> NDArray[np.float64]: ...
    @property
    def curvatures(self) -> NDArray[np.float64]: ...
    @overload
    def __call__(self, x: float, nu: int = ..., *, threads: Threads = ...) -> float: ...
    @overload
    def __call__(
        self, x: Values, nu: int = ..., *, threads: Threads = ...
    ) -> NDArray[np.float64]: ...
    @overload
    def __call__(
        self, x: ArrayLike, nu: int = ..., *, threads: Threads = ...
    ) -> NDArray[np.float64] | float: ...
    def derivative(
        self, x: ArrayLike, nu: int = ..., *, threads: Threads = ...
    ) -> NDArray[np.float64] | float: ...

@overload
def normal_cdf(x: float, *, threads: Threads = ...) -> float: ...
@overload
def normal_cdf(x: Values, *, threads: Threads = ...) -> NDArray[np.float64]: ...
@overload
def normal_cdf(x: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64] | float: ...
@overload
def round_half_away(x: float, *, threads: Threads = ...) -> float: ...
@overload
def round_half_away(x: Values, *, threads: Threads = ...) -> NDArray[np.float64]: ...
@overload
def round_half_away(x: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64] | float: ...
@overload
def deg2rad(x: float, *, threads: Threads = ...) -> float: ...
@overload
def deg2rad(x: Values, *, threads: Threads = ...) -> NDArray[np.float64]: ...
@overload
def deg2rad(x: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64] | float: ...
@overload
def cubic_weight(x: float, *, threads: Threads = ...) -> float: ...
@overload
def cubic_weight(x: Values, *, threads: Threads = ...) -> NDArray[np.float64]: ...
@overload
def cubic_weight(x: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64] | float: ...
def inv(
    a: ArrayLike, *, threshold: float = ..., threads: Threads = ...
) -> Tuple[NDArray[np.float64], Union[float, NDArray[np.float64]]]: ...
def solve(a: ArrayLike, b: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64]: ...
def matmul(a: ArrayLike, b: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64]: ...
