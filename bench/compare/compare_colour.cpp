// The colour conversions against OpenCV's cvtColor on a whole 4096 x 4096
// image: the exports one call per pixel, as the interface requires, with
// the floors of such a call, and the row routine that the Python package
// runs.
//
// Our outputs go to one row of buffers, reused from row to row.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/compare/compare.h"
#include "frame/module_state.h"
#include "zor_math.h"
#include "zor_math_internal/colour_rows.h"

namespace {

using zor::compare::Case;
using zor::compare::KeepAlive;
using zor::compare::SameBits;
using zor::compare::WithPlainLoops;

constexpr int kSide = 4096;

// A case without its functions: what it measures, against what, and the
// ratio to reach (0: report only).
Case Described(const std::string& name, const std::string& peer,
               double target) {
  return Case{name,   peer, "Mpixel", kSide * static_cast<double>(kSide) * 1e-6,
              target, {},   {},       {}};
}

// FNV-1a over the bytes of an array: a row's outputs reduced to one value,
// so that whole images can be compared without keeping them.
template <class T>
std::uint64_t Digest(const T* values, std::size_t count) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(values);
  std::uint64_t h = 1469598103934665603ULL;
  for (std::size_t i = 0; i < count * sizeof(T); ++i) {
    h = (h ^ bytes[i]) * 1099511628211ULL;
  }
  return h;
}

struct ByteImage {
  cv::Mat input;  // CV_8UC3, random
  cv::Mat peer_output;
};

std::shared_ptr<ByteImage> MakeByteImage(unsigned seed) {
  auto d = std::make_shared<ByteImage>();
  d->input.create(kSide, kSide, CV_8UC3);
  cv::RNG rng(seed);
  rng.fill(d->input, cv::RNG::UNIFORM, 0, 256);
  return d;
}

struct FloatImage {
  cv::Mat input;  // CV_32FC3, random
  cv::Mat peer_output;
};

// Channel 0 in [0, scale0), the others in [0, 1).
std::shared_ptr<FloatImage> MakeFloatImage(unsigned seed, float scale0) {
  auto d = std::make_shared<FloatImage>();
  d->input.create(kSide, kSide, CV_32FC3);
  cv::RNG rng(seed);
  rng.fill(d->input, cv::RNG::UNIFORM, 0.0f, 1.0f);
  for (int y = 0; y < kSide; ++y) {
    float* row = d->input.ptr<float>(y);
    for (int x = 0; x < kSide; ++x) row[3 * x] *= scale0;
  }
  return d;
}

// Runs convert_row(row index, digest or null) over every row.
template <class ConvertRow>
std::vector<std::uint64_t> RowDigests(ConvertRow convert_row) {
  std::vector<std::uint64_t> digests(kSide);
  for (int y = 0; y < kSide; ++y) convert_row(y, &digests[y]);
  return digests;
}

template <class ConvertRow>
std::function<bool()> SameAsPlainLoops(ConvertRow convert_row) {
  return [convert_row] {
    const std::vector<std::uint64_t> ours = RowDigests(convert_row);
    std::vector<std::uint64_t> plain;
    WithPlainLoops([&] { plain = RowDigests(convert_row); });
    return SameBits(ours, plain);
  };
}

// The floors of the one-pixel calls: a call of the same signature that
// only stores its inputs (in the module-state scope for the double ones),
// and for HSI2RGB that call with its two cosines.
__attribute__((noinline, noipa)) void StoreOnly(unsigned char a,
                                                unsigned char b,
                                                unsigned char c, int* x, int* y,
                                                int* z) {
  *z = a;
  *y = b;
  *x = c;
}

__attribute__((noinline, noipa)) void StoreScoped(double a, double b, double c,
                                                  double* x, double* y,
                                                  double* z) {
  const zor::frame::ModuleStateScope scope;
  *z = a;
  *y = b;
  *x = c;
}

__attribute__((noinline, noipa)) void TwoCosines(double a, double b, double c,
                                                 double* x, double* y,
                                                 double* z) {
  const zor::frame::ModuleStateScope scope;
  *x = std::cos(a * 0.017453293);
  *y = std::cos((60.0 - a) * 0.017453293);
  *z = b * c;
}

void AddFloorCases(std::vector<Case>& cases) {
  auto bytes = MakeByteImage(9);
  auto floats = MakeFloatImage(10, 120.0f);
  Case c = Described("floor: a byte call that only stores",
                     "cv::cvtColor RGB2HSV, 8-bit image", 0);
  c.ours = [bytes] {
    thread_local std::vector<int> h(kSide), s(kSide), v(kSide);
    for (int y = 0; y < kSide; ++y) {
      const unsigned char* p = bytes->input.ptr<unsigned char>(y);
      for (int x = 0; x < kSide; ++x, p += 3) {
        StoreOnly(p[0], p[1], p[2], &h[x], &s[x], &v[x]);
      }
      KeepAlive(h.data());
    }
  };
  c.theirs = [bytes] {
    cv::cvtColor(bytes->input, bytes->peer_output, cv::COLOR_RGB2HSV);
    KeepAlive(bytes->peer_output.data);
  };
  cases.push_back(std::move(c));
  using DoubleCall =
      void (*)(double, double, double, double*, double*, double*);
  for (const auto& [name, call] :
       {std::pair<const char*, DoubleCall>{
            "floor: a double call that only stores, in the scope", StoreScoped},
        std::pair<const char*, DoubleCall>{
            "floor: that call with HSI2RGB's two cosines", TwoCosines}}) {
    Case d = Described(name, "cv::cvtColor HSV2RGB, float image", 0);
    d.ours = [floats, f = call] {
      thread_local std::vector<double> out(3 * kSide);
      for (int y = 0; y < kSide; ++y) {
        const float* p = floats->input.ptr<float>(y);
        for (int x = 0; x < kSide; ++x, p += 3) {
          f(p[0], p[1], p[2], &out[3 * x], &out[3 * x + 1], &out[3 * x + 2]);
        }
        KeepAlive(out.data());
      }
    };
    d.theirs = [floats] {
      cv::cvtColor(floats->input, floats->peer_output, cv::COLOR_HSV2RGB);
      KeepAlive(floats->peer_output.data);
    };
    cases.push_back(std::move(d));
  }
}

// One colour case: convert(pixel, out) converts the three channels at
// `pixel` into out[0..2], one call, and the peer converts the whole image
// with `code`.
template <class Out, class Image, class Convert>
Case ColourCase(const char* name, const char* peer,
                std::shared_ptr<Image> image, int code, Convert convert) {
  const auto convert_row = [image, convert](int y, std::uint64_t* digest) {
    thread_local std::vector<Out> out(3 * kSide);
    using Channel = std::conditional_t<std::is_same_v<Image, ByteImage>,
                                       unsigned char, float>;
    const auto* pixel = reinterpret_cast<const Channel*>(image->input.ptr(y));
    for (int x = 0; x < kSide; ++x) convert(pixel + 3 * x, &out[3 * x]);
    if (digest) {
      *digest = Digest(out.data(), out.size());
    } else {
      KeepAlive(out.data());
    }
  };
  Case c = Described(name, peer, 0.35);
  c.ours = [convert_row] {
    for (int y = 0; y < kSide; ++y) convert_row(y, nullptr);
  };
  c.theirs = [image, code] {
    cv::cvtColor(image->input, image->peer_output, code);
    KeepAlive(image->peer_output.data);
  };
  c.exact = SameAsPlainLoops(convert_row);
  return c;
}

void AddColourCases(std::vector<Case>& cases) {
  cases.push_back(
      ColourCase<int>("RGBtoHSI per call, 4096^2",
                      "cv::cvtColor RGB2HSV, 8-bit image", MakeByteImage(5),
                      cv::COLOR_RGB2HSV, [](const unsigned char* p, int* out) {
                        RGBtoHSI(p[0], p[1], p[2], &out[0], &out[1], &out[2]);
                      }));
  cases.push_back(ColourCase<unsigned char>(
      "HSItoRGB per call, 4096^2", "cv::cvtColor HSV2RGB, 8-bit image",
      MakeByteImage(6), cv::COLOR_HSV2RGB,
      [](const unsigned char* p, unsigned char* out) {
        HSItoRGB(p[0], p[1], p[2], &out[0], &out[1], &out[2]);
      }));
  // The double conversions read the peer's float image.
  cases.push_back(ColourCase<double>(
      "RGB2HSI per call, 4096^2", "cv::cvtColor RGB2HSV, float image",
      MakeFloatImage(7, 1.0f), cv::COLOR_RGB2HSV,
      [](const float* p, double* out) {
        RGB2HSI(p[0], p[1], p[2], &out[0], &out[1], &out[2]);
      }));
  cases.push_back(ColourCase<double>(
      "HSI2RGB per call, 4096^2", "cv::cvtColor HSV2RGB, float image",
      MakeFloatImage(8, 360.0f), cv::COLOR_HSV2RGB,
      [](const float* p, double* out) {
        HSI2RGB(p[0], p[1], p[2], &out[0], &out[1], &out[2]);
      }));
}

// The row routine over the interleaved image, one call per row: what the
// Python package runs on each thread.
void AddRowCase(std::vector<Case>& cases) {
  auto bytes = MakeByteImage(11);
  const auto convert_row = [bytes](int y, std::uint64_t* digest) {
    thread_local std::vector<std::uint16_t> out(3 * kSide);
    zor::colour::RgbToHsiRow(bytes->input.ptr<std::uint8_t>(y), out.data(),
                             kSide, zor::colour::Interleaved());
    if (digest) {
      *digest = Digest(out.data(), out.size());
    } else {
      KeepAlive(out.data());
    }
  };
  Case c = Described("RgbToHsiRow, interleaved rows, 4096^2",
                     "cv::cvtColor RGB2HSV, 8-bit image", 0);
  c.ours = [convert_row] {
    for (int y = 0; y < kSide; ++y) convert_row(y, nullptr);
  };
  c.theirs = [bytes] {
    cv::cvtColor(bytes->input, bytes->peer_output, cv::COLOR_RGB2HSV);
    KeepAlive(bytes->peer_output.data);
  };
  c.exact = SameAsPlainLoops(convert_row);
  cases.push_back(std::move(c));
}

// The floating row routine over the interleaved float image, one call per
// row, from the floats themselves (`Source` float) or from the same values
// as doubles: what the Python package runs on float32 and float64 images.
template <class Source>
Case FloatRowCase(const char* name) {
  auto floats = MakeFloatImage(12, 1.0f);
  auto source = std::make_shared<std::vector<Source>>(3 * kSide * kSide);
  for (int y = 0; y < kSide; ++y) {
    const float* row = floats->input.ptr<float>(y);
    for (int x = 0; x < 3 * kSide; ++x) (*source)[3 * kSide * y + x] = row[x];
  }
  const auto convert_row = [source](int y, std::uint64_t* digest) {
    thread_local std::vector<double> out(3 * kSide);
    zor::colour::Rgb2HsiRow(source->data() + 3 * std::size_t{kSide} * y,
                            out.data(), kSide, zor::colour::Interleaved());
    if (digest) {
      *digest = Digest(out.data(), out.size());
    } else {
      KeepAlive(out.data());
    }
  };
  Case c = Described(name, "cv::cvtColor RGB2HSV, float image", 0);
  c.ours = [convert_row] {
    for (int y = 0; y < kSide; ++y) convert_row(y, nullptr);
  };
  c.theirs = [floats] {
    cv::cvtColor(floats->input, floats->peer_output, cv::COLOR_RGB2HSV);
    KeepAlive(floats->peer_output.data);
  };
  c.exact = SameAsPlainLoops(convert_row);
  return c;
}

}  // namespace

ZOR_COMPARE_GROUP(colour) {
  std::vector<Case> cases;
  AddColourCases(cases);
  AddFloorCases(cases);
  AddRowCase(cases);
  cases.push_back(
      FloatRowCase<double>("Rgb2HsiRow, double interleaved rows, 4096^2"));
  cases.push_back(
      FloatRowCase<float>("Rgb2HsiRow, float interleaved rows, 4096^2"));
  return cases;
}
