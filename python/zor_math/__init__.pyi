from typing import Literal, NamedTuple, Sequence, Tuple, Union, overload

import numpy as np
from numpy.typing import ArrayLike, NDArray

__version__: str

Threads = Union[int, None]
Kind = Union[Literal[1, 2, 3, 4], Literal["affine", "bilinear", "quadratic", "cubic"]]
Rule = Literal["minimum_distance", "parallelepiped", "mahalanobis", "maximum_likelihood",
               "spectral_angle"]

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
    def __init__(self, kind: Kind, coef_x: ArrayLike, coef_y: ArrayLike, *,
                 src_offset: Sequence[float] | None = ..., scale: float | None = ...,
                 dst_offset: Sequence[float] | None = ...) -> None: ...
    def apply(self, points: ArrayLike, *, out: NDArray[np.float64] | None = ...,
              threads: Threads = ...) -> NDArray[np.float64]: ...
    def __call__(self, points: ArrayLike, *, out: NDArray[np.float64] | None = ...,
                 threads: Threads = ...) -> NDArray[np.float64]: ...

def fit_transform(src: ArrayLike, dst: ArrayLike, kind: Kind = ..., *,
                  use: ArrayLike | None = ..., centred: bool = ...) -> Transform: ...

class PolyFitResult(NamedTuple):
    coefficients: NDArray[np.float64]
    residuals: NDArray[np.float64]
    rms: float
    chi_square: float

def polyfit(x: ArrayLike, y: ArrayLike, degree: int, *, sigma: ArrayLike | None = ...,
            use: ArrayLike | None = ...) -> PolyFitResult: ...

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
    def __init__(self, means: ArrayLike, covariances: ArrayLike, *,
                 priors: ArrayLike | None = ..., box_sigmas: float = ...,
                 counts: ArrayLike | None = ...) -> None: ...
    @property
    def class_count(self) -> int: ...
    @property
    def band_count(self) -> int: ...
    @classmethod
    def from_samples(cls, samples: ArrayLike, labels: ArrayLike, *,
                     priors: Union[Literal["proportional", "equal"], ArrayLike] = ...,
                     box_sigmas: float = ...) -> "ClassStatistics": ...
    @classmethod
    def from_image(cls, image: ArrayLike, labels: ArrayLike, *,
                   priors: Union[Literal["proportional", "equal"], ArrayLike] = ...,
                   box_sigmas: float = ...) -> "ClassStatistics": ...

def classify(image: ArrayLike, statistics: ClassStatistics, rule: Rule = ..., *,
             threshold: float | None = ..., force_assign: bool = ...,
             threads: Threads = ...) -> Tuple[NDArray[np.int32], NDArray[np.float64]]: ...

class TrainingHistory(NamedTuple):
    mean_error: NDArray[np.float64]
    max_error: NDArray[np.float64]
    accuracy: NDArray[np.float64]

class NeuralNetwork:
    input_weights: NDArray[np.float64]
    output_weights: NDArray[np.float64]
    seed: int
    def __init__(self, inputs: int, hidden: int, outputs: int, *,
                 seed: int | None = ...) -> None: ...
    @property
    def sizes(self) -> Tuple[int, int, int]: ...
    def train(self, samples: ArrayLike, labels: ArrayLike, *, epochs: int = ...,
              learning_rate: float = ...) -> TrainingHistory: ...
    def predict(self, image: ArrayLike, *,
                threads: Threads = ...) -> Tuple[NDArray[np.int32], NDArray[np.float64]]: ...

def convolve(image: np.ndarray, kernel: ArrayLike, *, bias: float = ...,
             out: np.ndarray | None = ..., threads: Threads = ...) -> np.ndarray: ...
def rgb_to_hsi(image: ArrayLike, *, axis: int = ..., out: np.ndarray | None = ...,
               threads: Threads = ...) -> np.ndarray: ...
def hsi_to_rgb(image: ArrayLike, *, axis: int = ..., out: np.ndarray | None = ...,
               threads: Threads = ...) -> np.ndarray: ...
def polygon_mask(vertices: ArrayLike, shape: Tuple[int, int], *,
                 origin: Tuple[int, int] = ..., threads: Threads = ...) -> NDArray[np.bool_]: ...

class CubicSpline:
    start_slope: float | None
    end_slope: float | None
    def __init__(self, x: ArrayLike, y: ArrayLike, *, start_slope: float | None = ...,
                 end_slope: float | None = ...) -> None: ...
    @property
    def x(self) -> NDArray[np.float64]: ...
    @property
    def y(self) -> NDArray[np.float64]: ...
    @property
    def curvatures(self) -> NDArray[np.float64]: ...
    @overload
    def __call__(self, x: float, nu: int = ..., *, threads: Threads = ...) -> float: ...
    @overload
    def __call__(self, x: ArrayLike, nu: int = ..., *,
                 threads: Threads = ...) -> NDArray[np.float64]: ...
    def derivative(self, x: ArrayLike, nu: int = ..., *,
                   threads: Threads = ...) -> NDArray[np.float64] | float: ...

@overload
def normal_cdf(x: float, *, threads: Threads = ...) -> float: ...
@overload
def normal_cdf(x: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64]: ...
@overload
def round_half_away(x: float, *, threads: Threads = ...) -> float: ...
@overload
def round_half_away(x: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64]: ...
@overload
def deg2rad(x: float, *, threads: Threads = ...) -> float: ...
@overload
def deg2rad(x: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64]: ...
@overload
def cubic_weight(x: float, *, threads: Threads = ...) -> float: ...
@overload
def cubic_weight(x: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64]: ...

def inv(a: ArrayLike, *, threshold: float = ..., threads: Threads = ...
        ) -> Tuple[NDArray[np.float64], Union[float, NDArray[np.float64]]]: ...
def solve(a: ArrayLike, b: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64]: ...
def matmul(a: ArrayLike, b: ArrayLike, *, threads: Threads = ...) -> NDArray[np.float64]: ...
