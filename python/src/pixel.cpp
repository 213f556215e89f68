// Per-pixel conversions and element-wise functions over whole arrays.
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core.h"
#include "zor_math.h"
#include "zor_math_internal/colour_rows.h"

namespace zorpy {
namespace {

// The span of the memory pages that the kernel backs a large new array
// with (transparent huge pages, 2 MiB on x86-64 and on 4 KiB-page ARM).
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// A new result at least this large is shared out by its huge pages. glibc
// maps every allocation from 32 MiB up afresh from the kernel, so such a
// result's pages are all faulted in, and zeroed, by the conversion.
constexpr std::size_t kPagedBytes = std::size_t{32} << 20;

// Converts the pixels of `source` into `target` with row(in, out, count,
// layout), a row routine of the colour conversions, over ranges of pixels
// spread across threads. Both arrays are C-ordered and hold three channels
// per pixel in the same layout: channel-major, (3, pixels), or pixel-major,
// (pixels, 3).
//
// `fresh` says that `target` was just allocated. A large fresh target is
// handed out by huge pages (of the whole array, or of its first plane)
// rather than in the usual fine ranges: each page is then faulted in, and
// zeroed by the kernel, on the thread that fills it, while the zeroed
// lines are still in that core's caches. Fine ranges put two or three
// threads on each page, most of them writing lines that another core has
// just zeroed; the 4096 x 4096 byte conversion took a fifth longer so.
// That holds whatever the number of pages: a result of fewer pages than
// two a thread (2500 x 3300 bytes, 24 pages) took fine ranges once, and
// ran at 0.55 of cvtColor's speed where the sizes around it, by pages,
// ran at 0.9. Each pixel's result is the same whatever the ranges.
//
// `nanoseconds` is about what a pixel takes on one thread, which decides
// how many threads a small image is worth.
template <class In_, class Out_, class Row>
void ConvertRows(const py::array& source, py::array& target, bool channels_last,
                 bool fresh, int threads, double nanoseconds, Row row) {
  Require(source.size() % 3 == 0, "image must hold three channels per pixel");
  const std::size_t pixels = static_cast<std::size_t>(source.size()) / 3;
  const In_* s = In<In_>(source, "image", 3 * pixels);
  Out_* t = Out<Out_>(target, "out", 3 * pixels);
  const zor::colour::Layout layout =
      channels_last ? zor::colour::Interleaved() : zor::colour::Planes(pixels);
  // Bytes of result per pixel within the span the pages are counted over.
  const std::size_t unit = (channels_last ? 3 : 1) * sizeof(Out_);
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(t);
  const std::uintptr_t first_page = base / kHugePage;
  const std::size_t pages =
      pixels == 0
          ? 0
          : static_cast<std::size_t>((base + pixels * unit - 1) / kHugePage -
                                     first_page + 1);
  if (fresh && 3 * pixels * sizeof(Out_) >= kPagedBytes) {
    // The first pixel whose result lies wholly in page k or after it.
    const auto start = [=](std::size_t k) -> std::size_t {
      if (k == 0) return 0;
      if (k >= pages) return pixels;
      const std::size_t offset =
          static_cast<std::size_t>((first_page + k) * kHugePage - base);
      return std::min(pixels, (offset + unit - 1) / unit);
    };
    ParallelFor(pages, threads,
                [=](std::size_t, std::size_t begin, std::size_t end) {
                  const std::size_t first = start(begin);
                  const std::size_t offset = first * layout.pixel_stride;
                  row(s + offset, t + offset, start(end) - first, layout);
                });
    return;
  }
  ParallelFor(
      pixels, threads,
      [=](std::size_t, std::size_t begin, std::size_t end) {
        const std::size_t first = begin * layout.pixel_stride;
        row(s + first, t + first, end - begin, layout);
      },
      GrainFor(nanoseconds));
}

// Byte hue in whole degrees 0..359, saturation and intensity 0..255, as
// uint16.
void RgbToHsiBytes(const py::array& rgb, py::array& hsi, bool channels_last,
                   bool fresh, int threads) {
  ConvertRows<std::uint8_t, std::uint16_t>(
      rgb, hsi, channels_last, fresh, threads, 1.0, zor::colour::RgbToHsiRow);
}

void HsiToRgbBytes(const py::array& hsi, py::array& rgb, bool channels_last,
                   bool fresh, int threads) {
  ConvertRows<std::uint8_t, std::uint8_t>(
      hsi, rgb, channels_last, fresh, threads, 2.0, zor::colour::HsiToRgbRow);
}

// The floating conversions take float32 or float64 channels and give
// float64, each pixel widened on its way in, with no converted copy of the
// image. RGB to HSI, four pixels side by side, is bound by memory like
// the byte conversions and shares a large new result out by pages (0.55
// to 0.60 of cvtColor's float32 time where fine ranges gave 0.50 to
// 0.60); HSI to RGB is bound by its two cosines a pixel, and lost a few
// percent to the coarser ranges, so it keeps the fine ones.
template <class Row>
void ConvertFloating(const py::array& in, py::array& out, bool channels_last,
                     bool fresh, int threads, double nanoseconds, Row row) {
  if (py::isinstance<py::array_t<float>>(in)) {
    ConvertRows<float, double>(
        in, out, channels_last, fresh, threads, nanoseconds,
        [=](const float* s, double* t, std::size_t count,
            zor::colour::Layout layout) { row(s, t, count, layout); });
  } else {
    ConvertRows<double, double>(
        in, out, channels_last, fresh, threads, nanoseconds,
        [=](const double* s, double* t, std::size_t count,
            zor::colour::Layout layout) { row(s, t, count, layout); });
  }
}

void RgbToHsi(const py::array& rgb, py::array& hsi, bool channels_last,
              bool fresh, int threads) {
  ConvertFloating(
      rgb, hsi, channels_last, fresh, threads, 1.5,
      [](auto s, double* t, std::size_t count, zor::colour::Layout layout) {
        zor::colour::Rgb2HsiRow(s, t, count, layout);
      });
}

void HsiToRgb(const py::array& hsi, py::array& rgb, bool channels_last,
              bool /*fresh*/, int threads) {
  ConvertFloating(
      hsi, rgb, channels_last, false, threads, 28.0,
      [](auto s, double* t, std::size_t count, zor::colour::Layout layout) {
        zor::colour::Hsi2RgbRow(s, t, count, layout);
      });
}

// The first channel (0, 1 or 2) of a floating image, channels first or
// last, with a value outside [low[c], high[c]] (a NaN is outside every
// range), or -1 when every value is inside: one read-only pass over the
// image, shared out over threads, in place of NumPy's comparisons with
// their temporaries.
template <class T>
int ChannelOutsideOf(const T* values, std::size_t pixels, bool channels_last,
                     const double* low, const double* high, int threads) {
  std::atomic<int> found{3};
  ParallelFor(
      pixels, threads,
      [&](std::size_t, std::size_t begin, std::size_t end) {
        const auto outside_in = [&](std::size_t c, const T* v,
                                    std::size_t step) {
          const double lo = low[c], hi = high[c];
          for (std::size_t i = begin; i < end; ++i) {
            const double x = v[i * step];
            if (!(x >= lo && x <= hi)) return true;
          }
          return false;
        };
        for (std::size_t c = 0; c < 3; ++c) {
          if (static_cast<int>(c) >= found.load(std::memory_order_relaxed))
            return;
          const bool outside = channels_last
                                   ? outside_in(c, values + c, 3)
                                   : outside_in(c, values + c * pixels, 1);
          if (outside) {
            int seen = found.load(std::memory_order_relaxed);
            while (static_cast<int>(c) < seen &&
                   !found.compare_exchange_weak(seen, static_cast<int>(c))) {
            }
            return;
          }
        }
      },
      GrainFor(0.5));
  const int channel = found.load();
  return channel == 3 ? -1 : channel;
}

int ChannelOutside(const py::array& image, bool channels_last,
                   const std::vector<double>& low,
                   const std::vector<double>& high, int threads) {
  Require(low.size() == 3 && high.size() == 3,
          "low and high must hold 3 bounds");
  Require(image.size() % 3 == 0, "image must hold three channels per pixel");
  const std::size_t pixels = static_cast<std::size_t>(image.size()) / 3;
  if (py::isinstance<py::array_t<float>>(image)) {
    return ChannelOutsideOf(In<float>(image, "image", 3 * pixels), pixels,
                            channels_last, low.data(), high.data(), threads);
  }
  return ChannelOutsideOf(In<double>(image, "image", 3 * pixels), pixels,
                          channels_last, low.data(), high.data(), threads);
}

// out[i] = function(x[i]) for the library's functions of one double.
void ElementWise(const std::string& name, const py::array& x, py::array& out,
                 int threads) {
  double (*function)(double);
  double nanoseconds;  // an element's time on one thread, about
  if (name == "normal_cdf") {
    function = Normal_Prob;
    nanoseconds = 10.0;
  } else if (name == "round") {
    function = Round;
    nanoseconds = 1.0;
  } else if (name == "deg2rad") {
    function = Deg2Rad;
    nanoseconds = 1.0;
  } else if (name == "cubic_weight") {
    function = cubic_function;
    nanoseconds = 2.0;
  } else {
    throw py::value_error("unknown function " + name);
  }
  const std::size_t n = static_cast<std::size_t>(x.size());
  const double* in = In<double>(x, "x", n);
  double* result = Out<double>(out, "out", n);
  ParallelFor(
      n, threads,
      [=](std::size_t, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) result[i] = function(in[i]);
      },
      GrainFor(nanoseconds));
}

}  // namespace

void RegisterPixel(py::module_& m) {
  using namespace pybind11::literals;
  m.def("rgb_to_hsi_bytes", &RgbToHsiBytes, "image"_a, "out"_a,
        "channels_last"_a, "fresh"_a, "threads"_a);
  m.def("hsi_to_rgb_bytes", &HsiToRgbBytes, "image"_a, "out"_a,
        "channels_last"_a, "fresh"_a, "threads"_a);
  m.def("rgb_to_hsi", &RgbToHsi, "image"_a, "out"_a, "channels_last"_a,
        "fresh"_a, "threads"_a);
  m.def("hsi_to_rgb", &HsiToRgb, "image"_a, "out"_a, "channels_last"_a,
        "fresh"_a, "threads"_a);
  m.def("channel_outside", &ChannelOutside, "image"_a, "channels_last"_a,
        "low"_a, "high"_a, "threads"_a);
  m.def("new_result", &NewResult, "shape"_a, "dtype"_a);
  m.def("element_wise", &ElementWise, "name"_a, "x"_a, "out"_a, "threads"_a);
}

}  // namespace zorpy
