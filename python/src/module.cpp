// The compiled module zor_math._core. Its functions take arrays of exactly
// the element type and layout they need and write into arrays the caller
// allocated; the package zor_math builds its public functions on them.
#include <cstdint>
#include <string>

#include "core.h"
#include "zor_math.h"

namespace zorpy {
void RegisterWarp(py::module_& module);  // warp.cpp
}  // namespace zorpy

namespace {

// The addresses of the library's entry points compiled into this module,
// by name, for tests that call them one element at a time (through ctypes)
// to check the whole-array functions against them.
pybind11::dict ExportAddresses() {
  pybind11::dict table;
  const auto add = [&table](const char* name, auto* function) {
    table[name] = reinterpret_cast<std::uintptr_t>(function);
  };
  add("Backward_Prop", &Backward_Prop);
  add("ByteOrderShort", &ByteOrderShort);
  add("CalcTransCoeff", &CalcTransCoeff);
  add("Calculate_Error", &Calculate_Error);
  add("Deg2Rad", &Deg2Rad);
  add("DoXYTransform", &DoXYTransform);
  add("Forward_Prop", &Forward_Prop);
  add("GAUSSJ", &GAUSSJ);
  add("HSI2RGB", &HSI2RGB);
  add("HSItoRGB", &HSItoRGB);
  add("InitNNWeight", &InitNNWeight);
  add("IsInsidePolygon", &IsInsidePolygon);
  add("Mahala_Classify", &Mahala_Classify);
  add("MaxLike_Classify", &MaxLike_Classify);
  add("MinDis_Classify", &MinDis_Classify);
  add("NeuralNet_Classify", &NeuralNet_Classify);
  add("NonLinearNewton33", &NonLinearNewton33);
  add("Normal_Prob", &Normal_Prob);
  add("Parallel_Classify", &Parallel_Classify);
  add("PolyFit", &PolyFit);
  add("RGB2HSI", &RGB2HSI);
  add("RGBtoHSI", &RGBtoHSI);
  add("Round", &Round);
  add("SpectralAngle_Classify", &SpectralAngle_Classify);
  add("Spline", &Spline);
  add("Splint", &Splint);
  add("SplintDerivOne", &SplintDerivOne);
  add("SplintDerivTwo", &SplintDerivTwo);
  add("convolve", &convolve);
  add("cubic_function", &cubic_function);
  add("distance", &distance);
  add("madd", &madd);
  add("minver", &minver);
  add("mmul", &mmul);
  add("msub", &msub);
  add("mtra", &mtra);
  return table;
}

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "Compiled core of zor_math; use the functions of zor_math itself.";
  zorpy::detail::RememberMainThread();
  zorpy::RegisterClassify(m);
  zorpy::RegisterFit(m);
  zorpy::RegisterLinalg(m);
  zorpy::RegisterPixel(m);
  zorpy::RegisterPolygon(m);
  zorpy::RegisterRaster(m);
  zorpy::RegisterWarp(m);
  m.def("_export_addresses", &ExportAddresses);
  // The header's version, the package's __version__.
  m.attr("__version__") = std::to_string(ZOR_MATH_VERSION_MAJOR) + "." +
                          std::to_string(ZOR_MATH_VERSION_MINOR) + "." +
                          std::to_string(ZOR_MATH_VERSION_PATCH);
  // The header's status codes, for zor_math.Status.
  m.attr("STATUS_OK") = ZOR_MATH_OK;
  m.attr("STATUS_REJECTED") = ZOR_MATH_REJECTED;
  m.attr("STATUS_TOO_FEW_POINTS") = ZOR_MATH_TOO_FEW_POINTS;
  m.attr("STATUS_PIVOT_NOT_ABOVE_THRESHOLD") =
      ZOR_MATH_PIVOT_NOT_ABOVE_THRESHOLD;
}
