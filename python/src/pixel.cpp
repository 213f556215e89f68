// Per-pixel conversions and element-wise functions over whole arrays.
#include <cstddef>
#include <cstdint>
#include <string>

#include "colour/colour.h"
#include "core.h"
#include "zor_math.h"

namespace zorpy {
namespace {

// Converts the pixels of `source` into `target` with row(in, out, count,
// layout), a row routine of the colour conversions, over ranges of pixels
// spread across threads. Both arrays are C-ordered and hold three channels
// per pixel in the same layout: channel-major, (3, pixels), or pixel-major,
// (pixels, 3).
template <class In_, class Out_, class Row>
void ConvertRows(const py::array& source, py::array& target,
                 bool channels_last, int threads, Row row) {
  Require(source.size() % 3 == 0, "image must hold three channels per pixel");
  const std::size_t pixels = static_cast<std::size_t>(source.size()) / 3;
  const In_* s = In<In_>(source, "image", 3 * pixels);
  Out_* t = Out<Out_>(target, "out", 3 * pixels);
  const zor::colour::Layout layout = channels_last
                                         ? zor::colour::Interleaved()
                                         : zor::colour::Planes(pixels);
  ParallelFor(pixels, threads,
              [=](std::size_t, std::size_t begin, std::size_t end) {
                const std::size_t first = begin * layout.pixel_stride;
                row(s + first, t + first, end - begin, layout);
              });
}

// Byte hue in whole degrees 0..359, saturation and intensity 0..255, as
// uint16.
void RgbToHsiBytes(const py::array& rgb, py::array& hsi, bool channels_last,
                   int threads) {
  ConvertRows<std::uint8_t, std::uint16_t>(rgb, hsi, channels_last, threads,
                                           zor::colour::RgbToHsiRow);
}

void HsiToRgbBytes(const py::array& hsi, py::array& rgb, bool channels_last,
                   int threads) {
  ConvertRows<std::uint8_t, std::uint8_t>(hsi, rgb, channels_last, threads,
                                          zor::colour::HsiToRgbRow);
}

void RgbToHsi(const py::array& rgb, py::array& hsi, bool channels_last,
              int threads) {
  ConvertRows<double, double>(rgb, hsi, channels_last, threads,
                              zor::colour::Rgb2HsiRow);
}

void HsiToRgb(const py::array& hsi, py::array& rgb, bool channels_last,
              int threads) {
  ConvertRows<double, double>(hsi, rgb, channels_last, threads,
                              zor::colour::Hsi2RgbRow);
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
