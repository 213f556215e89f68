// Per-pixel conversions and element-wise functions over whole arrays.
#include <cstddef>
#include <cstdint>
#include <string>

#include "colour/colour.h"
#include "core.h"
#include "zor_math.h"

namespace zorpy {
namespace {

// Three channels of `pixels` pixels in one C-ordered array: either
// channel-major, (3, pixels), or pixel-major, (pixels, 3).
struct Channels {
  std::size_t pixels;
  std::size_t channel_stride;
  std::size_t pixel_stride;
};

Channels ChannelsOf(const py::array& array, const char* name, bool channels_last) {
  Require(array.size() % 3 == 0,
          std::string(name) + " must hold three channels per pixel");
  const std::size_t pixels = static_cast<std::size_t>(array.size()) / 3;
  if (channels_last) return Channels{pixels, 1, 3};
  return Channels{pixels, pixels, 1};
}

// Runs convert(a, b, c, &x, &y, &z) for every pixel, reading In from
// `source` and writing Out to `target`, both in the same layout.
template <class In_, class Out_, class Convert>
void ConvertPixels(const py::array& source, py::array& target,
                   bool channels_last, int threads, Convert convert) {
  const Channels layout = ChannelsOf(source, "image", channels_last);
  const In_* s = In<In_>(source, "image", 3 * layout.pixels);
  Out_* t = Out<Out_>(target, "out", 3 * layout.pixels);
  const std::size_t cs = layout.channel_stride, ps = layout.pixel_stride;
  ParallelFor(layout.pixels, threads,
              [=](std::size_t, std::size_t begin, std::size_t end) {
                for (std::size_t p = begin; p < end; ++p) {
                  const std::size_t i = p * ps;
                  convert(s[i], s[i + cs], s[i + 2 * cs], &t[i], &t[i + cs],
                          &t[i + 2 * cs]);
                }
              });
}

void RgbToHsiBytes(const py::array& rgb, py::array& hsi, bool channels_last,
                   int threads) {
  // Hue 0..359, saturation and intensity 0..255, as uint16.
  const Channels layout = ChannelsOf(rgb, "image", channels_last);
  const std::uint8_t* s = In<std::uint8_t>(rgb, "image", 3 * layout.pixels);
  std::uint16_t* t = Out<std::uint16_t>(hsi, "out", 3 * layout.pixels);
  const zor::colour::Layout row{layout.channel_stride, layout.pixel_stride};
  ParallelFor(layout.pixels, threads,
              [=](std::size_t, std::size_t begin, std::size_t end) {
                const std::size_t first = begin * row.pixel_stride;
                zor::colour::RgbToHsiRow(s + first, t + first, end - begin,
                                         row);
              });
}

void HsiToRgbBytes(const py::array& hsi, py::array& rgb, bool channels_last,
                   int threads) {
  ConvertPixels<std::uint8_t, std::uint8_t>(hsi, rgb, channels_last, threads,
                                            HSItoRGB);
}

void RgbToHsi(const py::array& rgb, py::array& hsi, bool channels_last,
              int threads) {
  ConvertPixels<double, double>(rgb, hsi, channels_last, threads, RGB2HSI);
}

void HsiToRgb(const py::array& hsi, py::array& rgb, bool channels_last,
              int threads) {
  ConvertPixels<double, double>(hsi, rgb, channels_last, threads, HSI2RGB);
}

// out[i] = function(x[i]) for the library's functions of one double.
void ElementWise(const std::string& name, const py::array& x, py::array& out,
                 int threads) {
  double (*function)(double);
  if (name == "normal_cdf") {
    function = Normal_Prob;
  } else if (name == "round") {
    function = Round;
  } else if (name == "deg2rad") {
    function = Deg2Rad;
  } else if (name == "cubic_weight") {
    function = cubic_function;
  } else {
    throw py::value_error("unknown function " + name);
  }
  const std::size_t n = static_cast<std::size_t>(x.size());
  const double* in = In<double>(x, "x", n);
  double* result = Out<double>(out, "out", n);
  ParallelFor(n, threads, [=](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) result[i] = function(in[i]);
  });
}

}  // namespace

void RegisterPixel(py::module_& m) {
  using namespace pybind11::literals;
  m.def("rgb_to_hsi_bytes", &RgbToHsiBytes, "image"_a, "out"_a,
        "channels_last"_a, "threads"_a);
  m.def("hsi_to_rgb_bytes", &HsiToRgbBytes, "image"_a, "out"_a,
        "channels_last"_a, "threads"_a);
  m.def("rgb_to_hsi", &RgbToHsi, "image"_a, "out"_a, "channels_last"_a,
        "threads"_a);
  m.def("hsi_to_rgb", &HsiToRgb, "image"_a, "out"_a, "channels_last"_a,
        "threads"_a);
  m.def("element_wise", &ElementWise, "name"_a, "x"_a, "out"_a, "threads"_a);
}

}  // namespace zorpy
