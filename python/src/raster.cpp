// Convolution of raster bands and the cubic spline.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core.h"
#include "zor_math.h"
#include "zor_math_internal/splines.h"

namespace zorpy {
namespace {

template <class T>
constexpr int kPixelType = 0;
template <>
constexpr int kPixelType<std::uint8_t> = ZOR_MATH_PIXEL_UINT8;
template <>
constexpr int kPixelType<std::int8_t> = ZOR_MATH_PIXEL_INT8;
template <>
constexpr int kPixelType<std::uint16_t> = ZOR_MATH_PIXEL_UINT16;
template <>
constexpr int kPixelType<std::int16_t> = ZOR_MATH_PIXEL_INT16;
template <>
constexpr int kPixelType<std::int32_t> = ZOR_MATH_PIXEL_INT32;
template <>
constexpr int kPixelType<float> = ZOR_MATH_PIXEL_FLOAT;
template <>
constexpr int kPixelType<double> = ZOR_MATH_PIXEL_DOUBLE;

// Filters each band of `image` (bands, rows, columns) into `out`, of the
// same type and shape. Returns the status of the last call.
//
// Separate rasters are split into bands of window rows, each filtered by
// its own call: a window's result depends on the source alone, so the
// pieces give the bits of one call over the whole band. When out is the
// image itself, each band is one call, since every window then reads what
// the windows before it wrote.
//
// With `copy_unreached`, the pixels that no window writes are copied from
// the image too, each band's rows by the thread that filters them, so
// that a new result's memory is first touched (faulted in and zeroed) on
// the threads that fill it rather than on the caller's beforehand. Needs
// at least one window row and column.
int Convolve(const py::array& image, py::array& out, const py::array& kernel,
             float bias, bool copy_unreached, int threads) {
  Require(image.ndim() == 3,
          "image must be 3-dimensional (bands, rows, columns)");
  Require(kernel.ndim() == 2 && kernel.shape(0) >= 1 && kernel.shape(1) >= 1,
          "kernel must be a non-empty 2-dimensional array");
  const std::size_t bands = static_cast<std::size_t>(image.shape(0));
  const std::size_t rows = static_cast<std::size_t>(image.shape(1));
  const std::size_t columns = static_cast<std::size_t>(image.shape(2));
  const int height = AsInt(rows, "the number of rows");
  const int width = AsInt(columns, "the number of columns");
  const int kernel_height =
      AsInt(static_cast<std::size_t>(kernel.shape(0)), "the kernel's height");
  const int kernel_width =
      AsInt(static_cast<std::size_t>(kernel.shape(1)), "the kernel's width");
  const float* k = In<float>(
      kernel, "kernel", static_cast<std::size_t>(kernel_height) * kernel_width);
  return WithRasterType(image, "image", [&](auto zero) -> int {
    using T = decltype(zero);
    if constexpr (kPixelType<T> == 0) {
      throw py::type_error("image has unsupported dtype " +
                           std::string(py::str(image.dtype())));
    } else {
      const std::size_t plane = rows * columns;
      const T* source = In<T>(image, "image", bands * plane);
      T* target = Out<T>(out, "out", bands * plane);
      const bool in_place = static_cast<const void*>(source) == target;
      if (!in_place) {
        const auto s = reinterpret_cast<std::uintptr_t>(source);
        const auto t = reinterpret_cast<std::uintptr_t>(target);
        const std::size_t bytes = bands * plane * sizeof(T);
        Require(t + bytes <= s || s + bytes <= t,
                "out must be the image itself or not overlap it");
      }
      // Window rows computed: those with top-left row below
      // height - kernel_height.
      const std::size_t window_rows =
          height > kernel_height
              ? static_cast<std::size_t>(height - kernel_height)
              : 0;
      Require(!copy_unreached ||
                  (!in_place && window_rows > 0 && width > kernel_width),
              "copy_unreached needs a separate out and a window");
      int status = 0;
      if (in_place || window_rows == 0) {
        // Bands without pixels all give the first one's status: one call
        // tells it, where a loop over 2**40 empty bands would never end.
        const std::size_t calls =
            plane == 0 ? std::min<std::size_t>(bands, 1) : bands;
        // A signal (Ctrl-C) stops the call between bands.
        WithoutGilUntilSignal([&](detail::SignalWatch& watch) {
          for (std::size_t b = 0; b < calls && !watch.Stopped(); ++b) {
            status =
                convolve(source + b * plane, target + b * plane, width, height,
                         kernel_width, kernel_height, k, bias, kPixelType<T>);
          }
        });
        return status;
      }
      // The rows and columns that the windows write: output rows top to
      // bottom - 1, columns left to right - 1.
      const std::size_t top = static_cast<std::size_t>(kernel_height / 2);
      const std::size_t left = static_cast<std::size_t>(kernel_width / 2);
      const std::size_t bottom = window_rows + top;
      const std::size_t window_columns =
          width > kernel_width ? static_cast<std::size_t>(width - kernel_width)
                               : 0;
      const std::size_t right = window_columns + left;
      // Copies output rows from..to - 1 of band b from the image, whole
      // (`whole`) or only where no window writes.
      const auto copy_rows = [=](std::size_t b, std::size_t from,
                                 std::size_t to, bool whole) {
        for (std::size_t r = from; r < to; ++r) {
          const T* s = source + b * plane + r * columns;
          T* t = target + b * plane + r * columns;
          if (whole) {
            std::copy(s, s + columns, t);
          } else {
            std::copy(s, s + left, t);
            std::copy(s + right, s + columns, t + right);
          }
        }
      };
      ParallelFor(
          bands * window_rows, threads,
          [&](std::size_t, std::size_t begin, std::size_t end) {
            // Items are (band, window row) pairs, band-major; each
            // band's share of the range is one call.
            while (begin < end) {
              const std::size_t b = begin / window_rows;
              const std::size_t first = begin % window_rows;
              const std::size_t last =
                  std::min(window_rows, first + (end - begin));
              const std::size_t offset = b * plane + first * columns;
              if (copy_unreached) {
                if (first == 0) copy_rows(b, 0, top, true);
                copy_rows(b, first + top, last + top, false);
                if (last == window_rows) copy_rows(b, bottom, rows, true);
              }
              convolve(source + offset, target + offset, width,
                       static_cast<int>(last - first) + kernel_height,
                       kernel_width, kernel_height, k, bias, kPixelType<T>);
              begin += last - first;
            }
          },
          // About 0.15 ns a pixel and weight.
          GrainFor(0.15 * static_cast<double>(columns) * kernel_height *
                   kernel_width));
      return status;
    }
  });
}

// Knot tables as the evaluators read them: element 0 spare, knots at
// 1..n. Checks that there are at least two knots, strictly increasing, so
// that no evaluation can meet an interval of zero width.
std::size_t KnotCount(const py::array& x1) {
  const std::size_t size = static_cast<std::size_t>(x1.size());
  Require(size >= 3, "a spline needs at least two knots");
  const double* x = In<double>(x1, "x", size);
  for (std::size_t i = 2; i < size; ++i) {
    Require(x[i] > x[i - 1], "the knots must be strictly increasing");
  }
  return size - 1;
}

// Second derivatives at the knots into c1 (same one-based layout).
void SplineCurvatures(const py::array& x1, const py::array& y1, py::array& c1,
                      double start_slope, double end_slope) {
  const std::size_t n = KnotCount(x1);
  const int count = AsInt(n, "the number of knots");
  const double* x = In<double>(x1, "x", n + 1);
  const double* y = In<double>(y1, "y", n + 1);
  double* c = Out<double>(c1, "curvatures", n + 1);
  Spline(x + 1, y + 1, count, start_slope, end_slope, c + 1);
}

// out[i] = the spline's value (derivative 0), slope (1) or second
// derivative (2) at points[i].
void SplineEvaluate(const py::array& x1, const py::array& y1,
                    const py::array& c1, const py::array& points,
                    py::array& out, int derivative, int threads) {
  const std::size_t n = KnotCount(x1);
  const int count = AsInt(n, "the number of knots");
  const double* x = In<double>(x1, "x", n + 1);
  const double* y = In<double>(y1, "y", n + 1);
  const double* c = In<double>(c1, "curvatures", n + 1);
  Require(derivative >= 0 && derivative <= 2, "nu must be 0, 1 or 2");
  const std::size_t m = static_cast<std::size_t>(points.size());
  const double* p = In<double>(points, "x", m);
  double* result = Out<double>(out, "out", m);
  ParallelFor(
      m, threads,
      [=](std::size_t, std::size_t begin, std::size_t end) {
        zor::raster::EvaluateSpline(derivative, x, y, c, count, p + begin,
                                    result + begin, end - begin);
      },
      GrainFor(5.0));  // ascending points; in random order 20 to 25 ns
}

}  // namespace

void RegisterRaster(py::module_& m) {
  using namespace pybind11::literals;
  m.def("convolve", &Convolve, "image"_a, "out"_a, "kernel"_a, "bias"_a,
        "copy_unreached"_a, "threads"_a);
  m.def("spline_curvatures", &SplineCurvatures, "x"_a, "y"_a, "curvatures"_a,
        "start_slope"_a, "end_slope"_a);
  m.def("spline_evaluate", &SplineEvaluate, "x"_a, "y"_a, "curvatures"_a,
        "points"_a, "out"_a, "nu"_a, "threads"_a);
}

}  // namespace zorpy
