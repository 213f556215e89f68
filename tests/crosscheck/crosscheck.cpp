// Runs every entry point of a built zor_math on a fixed table of inputs and
// records each result's bits. The same source is built for Linux and for
// Windows:
//
//   crosscheck <library> write <file>   records the results in <file>
//   crosscheck <library> check <file>   compares this build's results with
//                                       the ones recorded in <file>
//
// The library is loaded at run time and every entry point is called through
// a pointer of its declared type, as a host that loads the library does.
// Results must match bit for bit, except those that pass through a C
// library function (pow, exp, log, cos, acos), whose implementations differ
// between C libraries: there the largest difference in units in the last
// place is reported and more than 2 fails. InitNNWeight draws from the C
// library's own rand(), so only its invariants are compared.
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

#include "zor_math.h"

namespace {

constexpr std::int64_t kMaxUlps = 2;

class Library {
 public:
  explicit Library(const char* path) {
#ifdef _WIN32
    handle_ = LoadLibraryA(path);
#else
    handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
#endif
  }
  bool ok() const { return handle_ != nullptr; }
  void* Find(const char* name) const {
#ifdef _WIN32
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
  }

 private:
  void* handle_ = nullptr;
};

// How a recorded value is compared.
enum class Match : char { kBits = 'b', kUlps = 'u' };

struct Value {
  Match match;
  std::uint64_t bits;
};

// Results in the order they were produced, keyed "export/case/output".
class Results {
 public:
  void SetCase(const char* name, int index, bool through_libm) {
    prefix_ = std::string(name) + "/" + std::to_string(index) + "/";
    match_ = through_libm ? Match::kUlps : Match::kBits;
  }
  void Double(const char* what, double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Add(what, bits, match_);
  }
  void Doubles(const char* what, const double* v, int n) {
    for (int i = 0; i < n; ++i)
      Double((std::string(what) + "[" + std::to_string(i) + "]").c_str(), v[i]);
  }
  void Float(const char* what, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Add(what, bits, Match::kBits);
  }
  // Integers (status codes, class numbers, pixel values) always match
  // exactly, even where they are decided by a C library function.
  void Int(const char* what, long long v) {
    Add(what, static_cast<std::uint64_t>(v), Match::kBits);
  }
  void Ints(const char* what, const int* v, int n) {
    for (int i = 0; i < n; ++i)
      Int((std::string(what) + "[" + std::to_string(i) + "]").c_str(), v[i]);
  }

  const std::vector<std::pair<std::string, Value>>& values() const {
    return values_;
  }

 private:
  void Add(const std::string& what, std::uint64_t bits, Match match) {
    values_.push_back({prefix_ + what, {match, bits}});
  }

  std::string prefix_;
  Match match_ = Match::kBits;
  std::vector<std::pair<std::string, Value>> values_;
};

std::vector<std::string> g_errors;
std::map<std::string, bool> g_missing;

void Error(const std::string& message) { g_errors.push_back(message); }

// Fills outputs before a call, so that untouched elements compare too.
constexpr double kUntouched = -12345.678;
void Fill(double* v, int n) {
  for (int i = 0; i < n; ++i) v[i] = kUntouched;
}

template <class Fn>
Fn Get(const Library& library, const char* name) {
  void* address = library.Find(name);
  if (address == nullptr && !g_missing[name]) {
    g_missing[name] = true;
    Error(std::string(name) + ": not exported");
  }
  return reinterpret_cast<Fn>(address);
}

// Declares `name` as a pointer of the entry point's declared type, or
// skips the rest of the enclosing block (a lambda) when it is missing.
#define ZOR_ENTRY(name)                                     \
  const auto name = Get<decltype(&::name)>(library, #name); \
  if (name == nullptr) return

// ---------------------------------------------------------------------
// Cases, one function per family, in the header's order within it.
// ---------------------------------------------------------------------

void NeuralNetwork(const Library& library, Results& r) {
  // 3 inputs, 4 hidden nodes, 2 outputs.
  const double input[3] = {0.2, 0.7, 0.45};
  const double iw0[12] = {0.1,  -0.2,  0.05, 0.23, -0.11, 0.07,
                          0.19, -0.03, 0.02, 0.16, -0.24, 0.09};
  const double ow0[8] = {0.21, -0.13, -0.08, 0.17, 0.12, 0.04, -0.22, 0.15};
  [&] {
    ZOR_ENTRY(Forward_Prop);
    double hidden[4], output[2];
    Fill(hidden, 4);
    Fill(output, 2);
    r.SetCase("Forward_Prop", 0, true);
    Forward_Prop(3, 4, 2, input, hidden, output, iw0, ow0);
    r.Doubles("hidden", hidden, 4);
    r.Doubles("output", output, 2);
  }();
  [&] {
    ZOR_ENTRY(NeuralNet_Classify);
    const double inputs[3][3] = {{0.2, 0.7, 0.45}, {0.9, 0.1, 0.3}, {0, 0, 0}};
    for (int c = 0; c < 3; ++c) {
      double hidden[4], output[2], activation = kUntouched;
      Fill(hidden, 4);
      Fill(output, 2);
      r.SetCase("NeuralNet_Classify", c, true);
      r.Int("class", NeuralNet_Classify(3, 4, 2, iw0, ow0, inputs[c], hidden,
                                        output, &activation));
      r.Double("activation", activation);
      r.Doubles("output", output, 2);
    }
    // No output node: no class.
    double hidden[4], activation = kUntouched;
    r.SetCase("NeuralNet_Classify", 3, true);
    r.Int("class", NeuralNet_Classify(3, 4, 0, iw0, ow0, input, hidden, nullptr,
                                      &activation));
    r.Double("activation", activation);
  }();
  [&] {
    ZOR_ENTRY(Calculate_Error);
    const double labels[3] = {2.0, 0.0, 1.7};
    const double outputs[2][3] = {{0.15, 0.32, 0.81}, {0.5, 0.5, 0.2}};
    for (int c = 0; c < 3; ++c) {
      double delta[3];
      Fill(delta, 3);
      double max_error = c == 2 ? 0.95 : 0.0;
      int correct = -7;
      r.SetCase("Calculate_Error", c, false);
      r.Double("result", Calculate_Error(c, 3, labels, outputs[c % 2], delta,
                                         &max_error, &correct));
      r.Doubles("delta", delta, 3);
      r.Double("max_error", max_error);
      r.Int("correct", correct);
    }
  }();
  [&] {
    ZOR_ENTRY(Backward_Prop);
    const double hidden[4] = {0.55, 0.48, 0.61, 0.37};
    const double output[2] = {0.3, 0.6};
    const double output_delta[2] = {0.042, -0.0315};
    const double rates[2] = {0.3, 1.25};
    for (int c = 0; c < 2; ++c) {
      double iw[12], ow[8], hidden_delta[4];
      std::memcpy(iw, iw0, sizeof iw);
      std::memcpy(ow, ow0, sizeof ow);
      Fill(hidden_delta, 4);
      r.SetCase("Backward_Prop", c, false);
      Backward_Prop(rates[c], 3, 4, 2, input, hidden, output, iw, ow,
                    hidden_delta, output_delta);
      r.Doubles("input_weights", iw, 12);
      r.Doubles("output_weights", ow, 8);
      r.Doubles("hidden_delta", hidden_delta, 4);
    }
  }();
  {
    // Every weight within [-0.25, 0.25], the largest draw exactly +0.25,
    // and two calls within one second (one seed) drawing the same weights.
    ZOR_ENTRY(InitNNWeight);
    double iw[2][12], ow[2][8];
    std::time_t before, after;
    do {
      before = std::time(nullptr);
      InitNNWeight(3, 4, 2, iw[0], ow[0]);
      InitNNWeight(3, 4, 2, iw[1], ow[1]);
      after = std::time(nullptr);
    } while (before != after);
    bool in_range = true;
    double largest = -1.0;
    auto scan = [&](const double* weights, int n) {
      for (int i = 0; i < n; ++i) {
        in_range = in_range && weights[i] >= -0.25 && weights[i] <= 0.25;
        largest = std::fmax(largest, weights[i]);
      }
    };
    scan(iw[0], 12);
    scan(ow[0], 8);
    const bool repeatable = std::memcmp(iw[0], iw[1], sizeof iw[0]) == 0 &&
                            std::memcmp(ow[0], ow[1], sizeof ow[0]) == 0;
    if (!in_range) Error("InitNNWeight: a weight outside [-0.25, 0.25]");
    if (largest != 0.25) Error("InitNNWeight: the largest weight is not +0.25");
    if (!repeatable) Error("InitNNWeight: one seed drew two different sets");
    r.SetCase("InitNNWeight", 0, false);
    r.Int("in_range", in_range);
    r.Int("largest_is_quarter", largest == 0.25);
    r.Int("repeatable", repeatable);
  }
}

void ScalarHelpers(const Library& library, Results& r) {
  [&] {
    ZOR_ENTRY(ByteOrderShort);
    const int counts[3] = {4, 3, 0};
    for (int c = 0; c < 3; ++c) {
      unsigned short values[4] = {0x1234, 0xABCD, 0x00FF, 0xFF01};
      r.SetCase("ByteOrderShort", c, false);
      ByteOrderShort(values, counts[c]);
      for (int i = 0; i < 4; ++i)
        r.Int(("values[" + std::to_string(i) + "]").c_str(), values[i]);
    }
  }();
  [&] {
    ZOR_ENTRY(Deg2Rad);
    const double degrees[] = {0.0,    1.0,     45.0,   90.0, 180.0,
                              -360.0, 123.456, 1e-300, 1e300};
    int c = 0;
    for (double d : degrees) {
      r.SetCase("Deg2Rad", c++, false);
      r.Double("result", Deg2Rad(d));
    }
  }();
  [&] {
    ZOR_ENTRY(Round);
    const double values[] = {0.0,
                             -0.0,
                             0.5,
                             -0.5,
                             1.5,
                             2.5,
                             -2.5,
                             0.49999999999999994,
                             4503599627370495.5,
                             -4503599627370497.0,
                             1e300,
                             7.3,
                             -7.7,
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::quiet_NaN()};
    int c = 0;
    for (double v : values) {
      r.SetCase("Round", c++, false);
      r.Double("result", Round(v));
    }
  }();
  [&] {
    ZOR_ENTRY(cubic_function);
    const double xs[] = {-2.5, -2.0,  -1.5, -1.0, -0.3,   0.0,
                         0.25, 0.999, 1.0,  1.7,  1.9999, 2.0};
    int c = 0;
    for (double x : xs) {
      r.SetCase("cubic_function", c++, true);
      r.Double("result", cubic_function(x));
    }
  }();
  [&] {
    ZOR_ENTRY(distance);
    const double points[][4] = {{0, 0, 3, 4},
                                {1.5, -2.25, 7, 11},
                                {-1e3, 2e3, -1000, 2000},
                                {0.1, 0.2, -5, 9}};
    int c = 0;
    for (const auto& p : points) {
      r.SetCase("distance", c++, true);
      r.Double("result", distance(p[0], p[1], static_cast<int>(p[2]),
                                  static_cast<int>(p[3])));
    }
  }();
}

// Control points near a rotated, scaled and slightly bent grid.
struct ControlPoints {
  static constexpr int kCount = 12;
  double x[kCount], y[kCount], X[kCount], Y[kCount];
  int use[kCount];
  ControlPoints() {
    for (int i = 0; i < kCount; ++i) {
      x[i] = 100.0 * (i % 4) + 3.0 * i;
      y[i] = 80.0 * (i / 4) - 2.5 * (i % 3);
      X[i] = 5000.0 + 0.98 * x[i] - 0.17 * y[i] + 1e-4 * x[i] * y[i] +
             0.31 * ((i * 7) % 5);
      Y[i] = 2000.0 + 0.17 * x[i] + 0.98 * y[i] - 2e-4 * x[i] * x[i] -
             0.27 * ((i * 3) % 4);
      use[i] = i != 5;
    }
  }
};

void GeometricCorrection(const Library& library, Results& r) {
  const ControlPoints gcp;
  [&] {
    ZOR_ENTRY(CalcTransCoeff);
    for (int type = 0; type <= 5; ++type) {
      double cx[10], cy[10], rx[12], ry[12], rms[3];
      Fill(cx, 10);
      Fill(cy, 10);
      Fill(rx, 12);
      Fill(ry, 12);
      Fill(rms, 3);
      r.SetCase("CalcTransCoeff", type, false);
      r.Int("status", CalcTransCoeff(type, ControlPoints::kCount, gcp.use,
                                     gcp.x, gcp.y, gcp.X, gcp.Y, cx, cy, rx, ry,
                                     &rms[0], &rms[1], &rms[2]));
      r.Doubles("coef_x", cx, 10);
      r.Doubles("coef_y", cy, 10);
      r.Doubles("resid_x", rx, 12);
      r.Doubles("resid_y", ry, 12);
      r.Doubles("rms", rms, 3);
    }
    // Too few used points for a third-order fit.
    int few[ControlPoints::kCount] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0};
    double cx[10], cy[10], rx[12], ry[12], rms[3];
    Fill(cx, 10);
    Fill(cy, 10);
    Fill(rx, 12);
    Fill(ry, 12);
    Fill(rms, 3);
    r.SetCase("CalcTransCoeff", 6, false);
    r.Int("status",
          CalcTransCoeff(4, ControlPoints::kCount, few, gcp.x, gcp.y, gcp.X,
                         gcp.Y, cx, cy, rx, ry, &rms[0], &rms[1], &rms[2]));
    r.Doubles("coef_x", cx, 10);
  }();
  [&] {
    ZOR_ENTRY(DoXYTransform);
    const double cx[10] = {1.2e-6,  -3.4e-7, 2.2e-6, 5.1e-7, 1.3e-4,
                           -2.1e-4, 3.3e-5,  0.98,   -0.17,  5000.0};
    const double cy[10] = {-7.5e-7, 1.1e-6, 4.4e-7, -9.9e-7, -2.2e-4,
                           1.7e-4,  6.1e-5, 0.17,   0.98,    2000.0};
    const double sx[5] = {0.0, 123.25, -40.5, 999.0, 1e-3};
    const double sy[5] = {0.0, 77.75, 310.0, -512.5, 2e-3};
    for (int type = 0; type <= 5; ++type) {
      double dx[5], dy[5];
      Fill(dx, 5);
      Fill(dy, 5);
      r.SetCase("DoXYTransform", type, false);
      DoXYTransform(type, cx, cy, 5, sx, sy, dx, dy);
      r.Doubles("dst_x", dx, 5);
      r.Doubles("dst_y", dy, 5);
    }
  }();
  [&] {
    ZOR_ENTRY(PolyFit);
    const int n = 8;
    double x[n], y[n], sigma[n];
    int use[n];
    for (int i = 0; i < n; ++i) {
      x[i] = -1.75 + 0.6 * i;
      y[i] = 0.5 - 1.25 * x[i] + 0.75 * x[i] * x[i] + 0.1 * ((i * 5) % 3);
      sigma[i] = 0.5 + 0.125 * (i % 3);
      use[i] = i != 3;
    }
    const int degrees[] = {0, 1, 2, 3, -1, 7};
    int c = 0;
    for (int degree : degrees) {
      double coef[8], resid[8], rms = kUntouched, chi = kUntouched;
      Fill(coef, 8);
      Fill(resid, 8);
      r.SetCase("PolyFit", c++, true);
      r.Int("status",
            PolyFit(degree, n, use, x, y, sigma, coef, resid, &rms, &chi));
      r.Doubles("coefficients", coef, 8);
      r.Doubles("residuals", resid, 8);
      r.Double("rms", rms);
      r.Double("chi_square", chi);
    }
  }();
}

void LinearSolvers(const Library& library, Results& r) {
  [&] {
    ZOR_ENTRY(GAUSSJ);
    const double systems[2][9] = {{4, -2, 1, -3, 6, 2, 1, 1, 5},
                                  {1, 2, 3, 2, 4, 6, 0, 1, 1}};
    for (int c = 0; c < 2; ++c) {
      double a[9], b[6] = {1, 0.5, -2, 3, 0.25, -1};
      std::memcpy(a, systems[c], sizeof a);
      double* rows[3] = {a, a + 3, a + 6};
      double* rhs[3] = {b, b + 2, b + 4};
      r.SetCase("GAUSSJ", c, false);
      GAUSSJ(rows, 3, rhs, 2);
      r.Doubles("matrix", a, 9);
      r.Doubles("rhs", b, 6);
    }
  }();
  [&] {
    ZOR_ENTRY(NonLinearNewton33);
    const double jacobians[2][9] = {{2, 1, 0.5, -1, 3, 0.25, 0.5, -0.75, 4},
                                    {1, 2, 3, 2, 4, 6, 1, 1, 1}};
    for (int c = 0; c < 2; ++c) {
      double j[9], correction[3];
      std::memcpy(j, jacobians[c], sizeof j);
      Fill(correction, 3);
      double* rows[3] = {j, j + 3, j + 6};
      r.SetCase("NonLinearNewton33", c, false);
      NonLinearNewton33(rows, 0.3, -1.1, 2.5, correction);
      r.Doubles("jacobian", j, 9);
      r.Doubles("correction", correction, 3);
    }
  }();
  [&] {
    ZOR_ENTRY(minver);
    struct Case {
      double matrix[16];
      int order, stride;
      double threshold;
    };
    const Case cases[] = {
        {{4, 1, -2, 99, 3, 5, 0.5, 99, -1, 2, 6, 99, 99, 99, 99, 99},
         3,
         4,
         1e-12},
        {{1, 2, 0, 0, 2, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 4, 4, 1e-9},
        {{2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2, 4, 2.5},
        {{5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1, 1, 1e-12},
    };
    int c = 0;
    for (const Case& k : cases) {
      double m[16], det = kUntouched;
      std::memcpy(m, k.matrix, sizeof m);
      r.SetCase("minver", c++, false);
      r.Int("status", minver(m, k.order, k.stride, k.threshold, &det));
      r.Doubles("matrix", m, 16);
      r.Double("determinant", det);
    }
  }();
}

void MatrixArithmetic(const Library& library, Results& r) {
  const double a[6] = {1.5, -2.25, 3.0, 0.1, 1e300, -7.0};
  const double b[6] = {0.2, 0.3, -3.0, 1e-300, 1e300, 2.5};
  // Rounding after every step: in x87 extended precision 1 + 2^-53 - 1
  // would be 2^-53 instead of 0.
  const double tiny_row[3] = {1.0, 0x1p-53, -1.0};
  const double ones[3] = {1.0, 1.0, 1.0};
  struct Shape {
    int rows, columns;
  };
  const Shape shapes[] = {{2, 3}, {3, 2}, {1, 6}, {0, 3}, {2, -1}};
  [&] {
    ZOR_ENTRY(madd);
    ZOR_ENTRY(msub);
    int c = 0;
    for (const Shape& s : shapes) {
      double sum[6], difference[6];
      Fill(sum, 6);
      Fill(difference, 6);
      r.SetCase("madd", c, false);
      r.Int("status", madd(a, b, sum, s.rows, s.columns));
      r.Doubles("result", sum, 6);
      r.SetCase("msub", c++, false);
      r.Int("status", msub(a, b, difference, s.rows, s.columns));
      r.Doubles("result", difference, 6);
    }
  }();
  [&] {
    ZOR_ENTRY(mmul);
    double product[9];
    Fill(product, 9);
    r.SetCase("mmul", 0, false);
    r.Int("status", mmul(a, b, product, 2, 3, 3, 2));
    r.Doubles("result", product, 9);
    Fill(product, 9);
    r.SetCase("mmul", 1, false);
    r.Int("status", mmul(b, a, product, 3, 2, 2, 3));
    r.Doubles("result", product, 9);
    Fill(product, 9);
    r.SetCase("mmul", 2, false);
    r.Int("status", mmul(tiny_row, ones, product, 1, 3, 3, 1));
    r.Doubles("result", product, 1);
    Fill(product, 9);
    r.SetCase("mmul", 3, false);
    r.Int("status", mmul(a, b, product, 2, 3, 2, 3));
    r.Doubles("result", product, 9);
  }();
  [&] {
    ZOR_ENTRY(mtra);
    int c = 0;
    for (const Shape& s : shapes) {
      double t[6];
      Fill(t, 6);
      r.SetCase("mtra", c++, false);
      r.Int("status", mtra(a, t, s.rows, s.columns));
      r.Doubles("result", t, 6);
    }
  }();
}

void Colour(const Library& library, Results& r) {
  [&] {
    ZOR_ENTRY(HSI2RGB);
    const double cases[][3] = {
        {0, 0.5, 0.4},    {60, 0.5, 0.4},  {120.5, 0.8, 0.3},
        {200, 0.25, 0.6}, {300, 1.0, 0.5}, {-30, 0.5, 0.4},
        {360, 0.5, 0.4},  {45, 0.0, 0.7},  {45, 0.6, 0.0}};
    int c = 0;
    for (const auto& k : cases) {
      double rgb[3];
      Fill(rgb, 3);
      r.SetCase("HSI2RGB", c++, true);
      HSI2RGB(k[0], k[1], k[2], &rgb[0], &rgb[1], &rgb[2]);
      r.Doubles("rgb", rgb, 3);
    }
  }();
  [&] {
    ZOR_ENTRY(RGB2HSI);
    const double cases[][3] = {
        {0.8, 0.2, 0.1}, {0.1, 0.9, 0.3}, {0.2, 0.3, 0.95}, {0.5, 0.5, 0.5},
        {0, 0, 0},       {1, 0, 1},       {0.3, 0.6, 0.6},  {250, 17, 3}};
    int c = 0;
    for (const auto& k : cases) {
      double hsi[3];
      Fill(hsi, 3);
      r.SetCase("RGB2HSI", c++, false);
      RGB2HSI(k[0], k[1], k[2], &hsi[0], &hsi[1], &hsi[2]);
      r.Doubles("hsi", hsi, 3);
    }
  }();
  [&] {
    ZOR_ENTRY(HSItoRGB);
    ZOR_ENTRY(RGBtoHSI);
    const unsigned char levels[] = {0, 37, 85, 128, 170, 213, 255};
    const unsigned char kSaturations[] = {0, 100, 255};
    int c = 0;
    for (unsigned char p : levels) {
      for (unsigned char q : levels) {
        for (unsigned char s : kSaturations) {
          unsigned char rgb[3] = {9, 9, 9};
          r.SetCase("HSItoRGB", c, false);
          HSItoRGB(p, s, q, &rgb[0], &rgb[1], &rgb[2]);
          for (int i = 0; i < 3; ++i)
            r.Int(("rgb[" + std::to_string(i) + "]").c_str(), rgb[i]);
          int hsi[3] = {-9, -9, -9};
          r.SetCase("RGBtoHSI", c++, false);
          RGBtoHSI(p, q, s, &hsi[0], &hsi[1], &hsi[2]);
          r.Ints("hsi", hsi, 3);
        }
      }
    }
  }();
}

void Classifiers(const Library& library, Results& r) {
  // Two bands, three classes.
  const double deviations[6] = {0.5, -1.25, 2.0, 0.75, -0.3, 0.2};
  const double inverse_covariances[12] = {2.0,  0.3, 0.3, 1.5, 0.8, -0.1,
                                          -0.1, 0.6, 4.0, 1.0, 1.0, 3.0};
  [&] {
    ZOR_ENTRY(Mahala_Classify);
    const struct {
      int use;
      double threshold;
    } cases[] = {{0, 0}, {1, 10.0}, {1, 0.01}};
    int c = 0;
    for (const auto& k : cases) {
      double value = kUntouched, row[2], scalar = kUntouched;
      Fill(row, 2);
      r.SetCase("Mahala_Classify", c++, false);
      r.Int("class", Mahala_Classify(2, 3, deviations, inverse_covariances,
                                     k.use, k.threshold, &value, row, &scalar));
      r.Double("value", value);
      r.Doubles("work_row", row, 2);
      r.Double("work_scalar", scalar);
    }
  }();
  [&] {
    ZOR_ENTRY(MaxLike_Classify);
    const double priors[2][3] = {{0.3, 0.5, 0.2}, {0.05, 0.05, 0.9}};
    const double determinants[3] = {0.4, 2.5, 0.083};
    for (int c = 0; c < 2; ++c) {
      double score = kUntouched, row[2], scalar = kUntouched;
      Fill(row, 2);
      r.SetCase("MaxLike_Classify", c, true);
      r.Int("class",
            MaxLike_Classify(2, 3, deviations, inverse_covariances, priors[c],
                             determinants, &score, row, &scalar));
      r.Double("score", score);
      r.Doubles("work_row", row, 2);
      r.Double("work_scalar", scalar);
    }
  }();
  // Three bands, three classes.
  const double pixel[3] = {42.0, 17.5, 63.25};
  const double means[9] = {40.0, 20.0, 60.0, 10.0, 15.0,
                           70.0, 44.0, 16.0, 64.0};
  [&] {
    ZOR_ENTRY(MinDis_Classify);
    const struct {
      int use;
      double threshold;
    } cases[] = {{0, 0}, {1, 100.0}, {1, 1.0}};
    int c = 0;
    for (const auto& k : cases) {
      double value = kUntouched;
      r.SetCase("MinDis_Classify", c++, false);
      r.Int("class",
            MinDis_Classify(3, 3, pixel, means, k.use, k.threshold, &value));
      r.Double("value", value);
    }
  }();
  [&] {
    ZOR_ENTRY(Parallel_Classify);
    const double half_widths[2][9] = {{3, 3, 4, 5, 5, 5, 1, 1, 1},
                                      {1, 1, 1, 1, 1, 1, 0.5, 0.5, 0.5}};
    for (int c = 0; c < 4; ++c) {
      double value = kUntouched;
      r.SetCase("Parallel_Classify", c, false);
      r.Int("class", Parallel_Classify(3, 3, pixel, means, half_widths[c / 2],
                                       c % 2, &value));
      r.Double("value", value);
    }
  }();
  [&] {
    ZOR_ENTRY(SpectralAngle_Classify);
    double norms[3];
    for (int i = 0; i < 3; ++i) {
      norms[i] = means[3 * i] * means[3 * i] +
                 means[3 * i + 1] * means[3 * i + 1] +
                 means[3 * i + 2] * means[3 * i + 2];
    }
    const struct {
      int use;
      double threshold;
    } cases[] = {{0, 0}, {1, 0.5}, {1, 1e-4}};
    int c = 0;
    for (const auto& k : cases) {
      double angle = kUntouched;
      r.SetCase("SpectralAngle_Classify", c++, true);
      r.Int("class", SpectralAngle_Classify(3, 3, pixel, means, norms, k.use,
                                            k.threshold, &angle));
      r.Double("angle", angle);
    }
  }();
}

void Raster(const Library& library, Results& r) {
  [&] {
    ZOR_ENTRY(IsInsidePolygon);
    const int square_x[4] = {0, 10, 10, 0}, square_y[4] = {0, 0, 10, 10};
    const int notch_x[6] = {0, 20, 20, 12, 8, 0},
              notch_y[6] = {0, 0, 15, 5, 15, 15};
    const int star_x[5] = {0, 20, 4, 10, 16}, star_y[5] = {0, 0, 12, -6, 12};
    const int points[][2] = {{5, 5},   {0, 0},   {10, 4},  {3, 10}, {11, 5},
                             {-1, -1}, {10, 10}, {10, 12}, {10, 3}, {2, 14},
                             {19, 1},  {10, 1},  {10, 4},  {30, 30}};
    int c = 0;
    for (const auto& p : points) {
      r.SetCase("IsInsidePolygon", c++, false);
      r.Int("square", IsInsidePolygon(p[0], p[1], 4, square_x, square_y));
      r.Int("notch", IsInsidePolygon(p[0], p[1], 6, notch_x, notch_y));
      r.Int("star", IsInsidePolygon(p[0], p[1], 5, star_x, star_y));
    }
  }();
  [&] {
    ZOR_ENTRY(Normal_Prob);
    const double xs[] = {-7.0, -6.0,   -3.5, -1.96, -1.0, -0.5, 0.0, 0.3,
                         1.0,  1.9999, 2.0,  2.9,   3.0,  5.9,  6.0, 8.0};
    int c = 0;
    for (double x : xs) {
      r.SetCase("Normal_Prob", c++, false);
      r.Double("result", Normal_Prob(x));
    }
  }();
  [&] {
    ZOR_ENTRY(Spline);
    ZOR_ENTRY(Splint);
    ZOR_ENTRY(SplintDerivOne);
    ZOR_ENTRY(SplintDerivTwo);
    // The evaluators read their tables one-based: element 0 is unused.
    const double x[7] = {0.0, 0.0, 0.5, 1.25, 2.0, 3.5, 4.0};
    const double y[7] = {0.0, 1.0, 0.25, -0.75, 0.5, 2.0, 1.5};
    const double slopes[2][2] = {{1e30, 1e30}, {-1.5, 0.75}};
    const double at[] = {-0.5, 0.0, 0.3, 1.25, 1.7, 3.0, 4.0, 4.6};
    for (int c = 0; c < 2; ++c) {
      double curvatures[7];
      Fill(curvatures, 7);
      r.SetCase("Spline", c, false);
      Spline(x + 1, y + 1, 6, slopes[c][0], slopes[c][1], curvatures + 1);
      r.Doubles("curvatures", curvatures, 7);
      int k = 0;
      for (double e : at) {
        r.SetCase("Splint", 8 * c + k, false);
        r.Double("result", Splint(x, y, curvatures, 6, e));
        r.SetCase("SplintDerivOne", 8 * c + k, false);
        r.Double("result", SplintDerivOne(x, y, curvatures, 6, e));
        r.SetCase("SplintDerivTwo", 8 * c + k++, false);
        r.Double("result", SplintDerivTwo(x, y, curvatures, 6, e));
      }
    }
  }();
  [&] {
    ZOR_ENTRY(convolve);
    // Wider than a tile of side-by-side windows plus a ragged end, so every
    // convolution path of the build is compared: general weights (double
    // steps), and a binomial blur whose products are exact in single
    // precision (single-precision steps for the integer types).
    constexpr int w = 200, h = 6, n = w * h;
    const float kernels[2][9] = {{0.0625f, 0.125f, 0.0625f, 0.125f, 0.3f,
                                  0.125f, 0.0625f, -0.2f, 0.0625f},
                                 {0.0625f, 0.125f, 0.0625f, 0.125f, 0.25f,
                                  0.125f, 0.0625f, 0.125f, 0.0625f}};
    double source[n];
    for (int i = 0; i < n; ++i) source[i] = ((i * 37) % 23) * 11.5 - 40.0;
    for (int c = 0; c < 2 * 8; ++c) {
      const float* const kernel = kernels[c / 8];
      const int type = c % 8 + 1;
      // The same pixel values in each type's own storage.
      alignas(double) unsigned char src[n * 8], dst[n * 8];
      for (int i = 0; i < n; ++i) {
        const double v = source[i];
        switch (type) {
          case 1: src[i] = static_cast<unsigned char>(std::fabs(v)); break;
          case 2:
            reinterpret_cast<signed char*>(src)[i] =
                static_cast<signed char>(v / 2);
            break;
          case 3:
            reinterpret_cast<std::uint16_t*>(src)[i] =
                static_cast<std::uint16_t>(std::fabs(v) * 300);
            break;
          case 4:
            reinterpret_cast<std::int16_t*>(src)[i] =
                static_cast<std::int16_t>(v * 150);
            break;
          case 5:
            reinterpret_cast<std::int32_t*>(src)[i] =
                static_cast<std::int32_t>(v * 1e7);
            break;
          case 6:
            reinterpret_cast<float*>(src)[i] = static_cast<float>(v / 3);
            break;
          default: reinterpret_cast<double*>(src)[i] = v / 3; break;
        }
      }
      std::memset(dst, 0x5A, sizeof dst);
      r.SetCase("convolve", c, false);
      r.Int("status", convolve(src, dst, w, h, 3, 3, kernel, 0.75f, type));
      for (int i = 0; i < n; ++i) {
        const std::string what = "target[" + std::to_string(i) + "]";
        switch (type) {
          case 1: r.Int(what.c_str(), dst[i]); break;
          case 2:
            r.Int(what.c_str(), reinterpret_cast<signed char*>(dst)[i]);
            break;
          case 3:
            r.Int(what.c_str(), reinterpret_cast<std::uint16_t*>(dst)[i]);
            break;
          case 4:
            r.Int(what.c_str(), reinterpret_cast<std::int16_t*>(dst)[i]);
            break;
          case 5:
            r.Int(what.c_str(), reinterpret_cast<std::int32_t*>(dst)[i]);
            break;
          case 6:
            r.Float(what.c_str(), reinterpret_cast<float*>(dst)[i]);
            break;
          case 7:
            r.Double(what.c_str(), reinterpret_cast<double*>(dst)[i]);
            break;
          default: r.Int(what.c_str(), dst[i]); break;
        }
      }
    }
  }();
}

// Deterministic pseudo-random numbers, the same on every platform: a
// 64-bit linear congruential generator whose top bits give doubles in
// [-1, 1) with full 53-bit significands.
class Draws {
 public:
  explicit Draws(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return state_ >> 11;
  }
  double Unit() { return static_cast<double>(Next()) * 0x1p-52 - 1.0; }
  int Below(int n) {
    return static_cast<int>(Next() % static_cast<std::uint64_t>(n));
  }

 private:
  std::uint64_t state_;
};

// Sizes large enough for the vector paths, their blocks and their ragged
// ends: the table above mostly stays below them.
void VectorPaths(const Library& library, Results& r) {
  [&] {
    ZOR_ENTRY(GAUSSJ);
    // Regular systems across several deferred blocks, and one whose last
    // columns are zero, so that elimination fails part of the way through
    // with exact zeros left as the only candidates.
    struct Case {
      int order, rhs_count, zero_columns;
    };
    const Case cases[] = {{37, 2, 0}, {100, 1, 0}, {29, 1, 9}};
    int c = 0;
    for (const Case& k : cases) {
      Draws draw(100 + c);
      const int n = k.order;
      std::vector<double> a(n * n), b(n * k.rhs_count);
      for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j)
          a[i * n + j] = j < n - k.zero_columns ? draw.Unit() : 0.0;
      }
      for (double& v : b) v = draw.Unit();
      std::vector<double*> rows(n), rhs(n);
      for (int i = 0; i < n; ++i) {
        rows[i] = &a[i * n];
        rhs[i] = &b[i * k.rhs_count];
      }
      r.SetCase("GAUSSJ", 100 + c++, false);
      GAUSSJ(rows.data(), n, rhs.data(), k.rhs_count);
      r.Doubles("matrix", a.data(), n * n);
      r.Doubles("rhs", b.data(), n * k.rhs_count);
    }
  }();
  [&] {
    ZOR_ENTRY(minver);
    // A row stride above the order, and a matrix whose last columns are
    // zero, so that a pivot fails the threshold inside a block.
    struct Case {
      int order, stride, zero_columns;
    };
    const Case cases[] = {{45, 48, 0}, {70, 70, 0}, {40, 40, 13}};
    int c = 0;
    for (const Case& k : cases) {
      Draws draw(200 + c);
      std::vector<double> m(k.order * k.stride);
      for (int i = 0; i < k.order; ++i) {
        for (int j = 0; j < k.stride; ++j) {
          m[i * k.stride + j] = j < k.order - k.zero_columns
                                    ? draw.Unit()
                                    : (j < k.order ? 0.0 : 99.0);
        }
      }
      double det = kUntouched;
      r.SetCase("minver", 100 + c++, false);
      r.Int("status", minver(m.data(), k.order, k.stride, 1e-12, &det));
      r.Doubles("matrix", m.data(), k.order * k.stride);
      r.Double("determinant", det);
    }
  }();
  [&] {
    ZOR_ENTRY(mmul);
    // Ragged tiles, and an inner dimension past one block of the sum.
    struct Shape {
      int rows, inner, columns;
    };
    const Shape shapes[] = {{37, 29, 23}, {13, 140, 9}};
    int c = 0;
    for (const Shape& s : shapes) {
      Draws draw(300 + c);
      std::vector<double> left(s.rows * s.inner), right(s.inner * s.columns),
          product(s.rows * s.columns);
      for (double& v : left) v = draw.Unit();
      for (double& v : right) v = draw.Unit();
      Fill(product.data(), s.rows * s.columns);
      r.SetCase("mmul", 100 + c++, false);
      r.Int("status", mmul(left.data(), right.data(), product.data(), s.rows,
                           s.inner, s.inner, s.columns));
      r.Doubles("result", product.data(), s.rows * s.columns);
    }
  }();
  [&] {
    ZOR_ENTRY(CalcTransCoeff);
    ZOR_ENTRY(DoXYTransform);
    // Control points over a 3000-unit scene with a smooth distortion and
    // noise, every seventh point held out for checking.
    constexpr int n = 400;
    Draws draw(400);
    std::vector<double> x(n), y(n), X(n), Y(n);
    std::vector<int> use(n);
    for (int i = 0; i < n; ++i) {
      x[i] = 1500.0 + 1500.0 * draw.Unit();
      y[i] = 1500.0 + 1500.0 * draw.Unit();
      X[i] = 4.0e5 + 0.7 * x[i] - 0.3 * y[i] + 2e-5 * x[i] * y[i] + draw.Unit();
      Y[i] = 6.1e6 + 0.3 * x[i] + 0.7 * y[i] - 1e-5 * x[i] * x[i] + draw.Unit();
      use[i] = i % 7 != 3;
    }
    for (int type : {1, 3, 4}) {
      double cx[10], cy[10], rms[3];
      std::vector<double> rx(n), ry(n);
      Fill(cx, 10);
      Fill(cy, 10);
      Fill(rms, 3);
      r.SetCase("CalcTransCoeff", 100 + type, false);
      r.Int("status", CalcTransCoeff(type, n, use.data(), x.data(), y.data(),
                                     X.data(), Y.data(), cx, cy, rx.data(),
                                     ry.data(), &rms[0], &rms[1], &rms[2]));
      r.Doubles("coef_x", cx, 10);
      r.Doubles("coef_y", cy, 10);
      r.Doubles("resid_x", rx.data(), n);
      r.Doubles("resid_y", ry.data(), n);
      r.Doubles("rms", rms, 3);
      // The fitted transform applied to 37 points: whole vectors and a
      // ragged end.
      std::vector<double> dx(37), dy(37);
      r.SetCase("DoXYTransform", 100 + type, false);
      DoXYTransform(type, cx, cy, 37, x.data(), y.data(), dx.data(), dy.data());
      r.Doubles("dst_x", dx.data(), 37);
      r.Doubles("dst_y", dy.data(), 37);
    }
  }();
  [&] {
    ZOR_ENTRY(MinDis_Classify);
    ZOR_ENTRY(Parallel_Classify);
    ZOR_ENTRY(Mahala_Classify);
    struct Shape {
      int bands, classes;
    };
    const Shape shapes[] = {{6, 16}, {36, 6}};
    int c = 0;
    for (const Shape& s : shapes) {
      Draws draw(500 + c);
      const int nb = s.bands, nc = s.classes;
      std::vector<double> means(nc * nb), widths(nc * nb), deviations(nc * nb),
          inverses(nc * nb * nb), pixel(nb), row(nb);
      for (double& v : means) v = 100.0 + 50.0 * draw.Unit();
      for (double& v : widths) v = 40.0 + 20.0 * draw.Unit();
      for (double& v : deviations) v = 10.0 * draw.Unit();
      for (int k = 0; k < nc; ++k) {
        // Symmetric and diagonally dominant, as an inverse covariance is.
        double* m = &inverses[k * nb * nb];
        for (int i = 0; i < nb; ++i) {
          for (int j = 0; j <= i; ++j)
            m[i * nb + j] = m[j * nb + i] =
                i == j ? nb + draw.Unit() : 0.1 * draw.Unit();
        }
      }
      for (int p = 0; p < 8; ++p, ++c) {
        for (double& v : pixel) v = 100.0 + 60.0 * draw.Unit();
        double value = kUntouched, scalar = kUntouched;
        r.SetCase("MinDis_Classify", 100 + c, false);
        r.Int("class", MinDis_Classify(nb, nc, pixel.data(), means.data(),
                                       p % 2, 4000.0, &value));
        r.Double("value", value);
        value = kUntouched;
        r.SetCase("Parallel_Classify", 100 + c, false);
        r.Int("class", Parallel_Classify(nb, nc, pixel.data(), means.data(),
                                         widths.data(), p % 2, &value));
        r.Double("value", value);
        value = kUntouched;
        Fill(row.data(), nb);
        r.SetCase("Mahala_Classify", 100 + c, false);
        r.Int("class",
              Mahala_Classify(nb, nc, deviations.data(), inverses.data(), p % 2,
                              500.0, &value, row.data(), &scalar));
        r.Double("value", value);
        r.Doubles("work_row", row.data(), nb);
        r.Double("work_scalar", scalar);
        for (double& v : deviations) v = 10.0 * draw.Unit();
      }
    }
  }();
  [&] {
    ZOR_ENTRY(IsInsidePolygon);
    // 64 random vertices (a polygon that crosses itself: the angle sum
    // decides every point of it all the same), and points on its
    // vertices, on and beside the middles of its edges, and anywhere.
    constexpr int kVertices = 64;
    Draws draw(600);
    int vx[kVertices], vy[kVertices];
    for (int i = 0; i < kVertices; ++i) {
      vx[i] = draw.Below(2000);
      vy[i] = draw.Below(2000);
    }
    int c = 0;
    for (int i = 0; i < kVertices; ++i, ++c) {
      const int j = (i + 1) % kVertices;
      const int mx = (vx[i] + vx[j]) / 2, my = (vy[i] + vy[j]) / 2;
      // One draw a statement: the order in which a call's arguments are
      // evaluated differs between compilers and targets.
      const int bx = mx + draw.Below(5) - 2;
      const int by = my + draw.Below(5) - 2;
      const int rx = draw.Below(2000);
      const int ry = draw.Below(2000);
      r.SetCase("IsInsidePolygon", 100 + c, false);
      r.Int("vertex", IsInsidePolygon(vx[i], vy[i], kVertices, vx, vy));
      r.Int("middle", IsInsidePolygon(mx, my, kVertices, vx, vy));
      r.Int("beside", IsInsidePolygon(bx, by, kVertices, vx, vy));
      r.Int("random", IsInsidePolygon(rx, ry, kVertices, vx, vy));
    }
  }();
  [&] {
    ZOR_ENTRY(Spline);
    ZOR_ENTRY(Splint);
    ZOR_ENTRY(SplintDerivOne);
    ZOR_ENTRY(SplintDerivTwo);
    // 1000 knots at uneven spacing; the evaluators read them one-based.
    constexpr int n = 1000;
    Draws draw(700);
    std::vector<double> x(n + 1), y(n + 1), curvatures(n + 1);
    x[0] = y[0] = 0.0;
    for (int i = 1; i <= n; ++i) {
      x[i] = (i == 1 ? 0.0 : x[i - 1]) + 1.0 + 0.5 * draw.Unit();
      y[i] = draw.Unit();
    }
    Spline(&x[1], &y[1], n, 1e30, -0.25, &curvatures[1]);
    r.SetCase("Spline", 100, false);
    r.Doubles("curvatures", curvatures.data() + 1, n);
    for (int c = 0; c < 64; ++c) {
      // Knots themselves, points between them, and both ends beyond.
      const double at =
          c % 4 == 0 ? x[1 + draw.Below(n)] : x[n] * (0.5 + 0.55 * draw.Unit());
      r.SetCase("Splint", 100 + c, false);
      r.Double("result", Splint(x.data(), y.data(), curvatures.data(), n, at));
      r.SetCase("SplintDerivOne", 100 + c, false);
      r.Double("result",
               SplintDerivOne(x.data(), y.data(), curvatures.data(), n, at));
      r.SetCase("SplintDerivTwo", 100 + c, false);
      r.Double("result",
               SplintDerivTwo(x.data(), y.data(), curvatures.data(), n, at));
    }
  }();
}

Results RunAll(const Library& library) {
  Results r;
  NeuralNetwork(library, r);
  ScalarHelpers(library, r);
  GeometricCorrection(library, r);
  LinearSolvers(library, r);
  MatrixArithmetic(library, r);
  Colour(library, r);
  Classifiers(library, r);
  Raster(library, r);
  VectorPaths(library, r);
  return r;
}

// Distance between two doubles in units in the last place, counting
// across zero; values of which one is not a number are equal only bit for
// bit.
std::uint64_t UlpDistance(std::uint64_t a, std::uint64_t b) {
  auto ordered = [](std::uint64_t bits) {
    const auto value = static_cast<std::int64_t>(bits);
    return value < 0 ? std::numeric_limits<std::int64_t>::min() - value : value;
  };
  const std::int64_t x = ordered(a), y = ordered(b);
  return x > y ? static_cast<std::uint64_t>(x) - static_cast<std::uint64_t>(y)
               : static_cast<std::uint64_t>(y) - static_cast<std::uint64_t>(x);
}

bool IsNaN(std::uint64_t bits) {
  return (bits & 0x7FF0000000000000u) == 0x7FF0000000000000u &&
         (bits & 0x000FFFFFFFFFFFFFu) != 0;
}

int Write(const Results& results, const char* path) {
  std::FILE* out = std::fopen(path, "w");
  if (out == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  for (const auto& [key, value] : results.values()) {
    std::fprintf(out, "%s %c %016" PRIx64 "\n", key.c_str(),
                 static_cast<char>(value.match), value.bits);
  }
  std::fclose(out);
  std::printf("%zu results written to %s\n", results.values().size(), path);
  return 0;
}

int Check(const Results& results, const char* path) {
  std::FILE* in = std::fopen(path, "r");
  if (in == nullptr) {
    std::fprintf(stderr,
                 "cannot read the reference results %s (the Linux build's "
                 "tests write them)\n",
                 path);
    return 1;
  }
  std::map<std::string, Value> reference;
  char key[256], match;
  std::uint64_t bits;
  while (std::fscanf(in, "%255s %c %" SCNx64, key, &match, &bits) == 3) {
    reference[key] = {static_cast<Match>(match), bits};
  }
  std::fclose(in);

  struct Summary {
    int values = 0;
    std::uint64_t max_ulps = 0;
    bool libm = false;
  };
  std::map<std::string, Summary> by_export;
  std::map<std::string, bool> produced;
  for (const auto& [key, value] : results.values()) {
    produced[key] = true;
    Summary& summary = by_export[key.substr(0, key.find('/'))];
    ++summary.values;
    if (value.match == Match::kUlps) summary.libm = true;
    const auto found = reference.find(key);
    if (found == reference.end()) {
      Error(key + ": not in the reference results");
      continue;
    }
    const std::uint64_t expected = found->second.bits;
    if (value.bits == expected) continue;
    if (value.match == Match::kUlps && !IsNaN(value.bits) && !IsNaN(expected)) {
      const std::uint64_t ulps = UlpDistance(value.bits, expected);
      if (ulps > summary.max_ulps) summary.max_ulps = ulps;
      if (ulps <= static_cast<std::uint64_t>(kMaxUlps)) continue;
    }
    char message[400];
    std::snprintf(message, sizeof message,
                  "%s: %016" PRIx64 " here, %016" PRIx64 " on Linux",
                  key.c_str(), value.bits, expected);
    Error(message);
  }
  for (const auto& [key, value] : reference) {
    const std::string name = key.substr(0, key.find('/'));
    if (!produced.count(key) && !g_missing.count(name)) {
      Error(key + ": in the reference results but not produced here");
    }
  }
  if (!g_errors.empty() && reference.size() != results.values().size()) {
    std::printf(
        "the reference holds %zu results and this run produced %zu: were both "
        "built from the same "
        "sources? Run the Linux build's crosscheck_reference test again.\n",
        reference.size(), results.values().size());
  }
  for (const auto& [name, summary] : by_export) {
    // Results through the C library's functions may differ by a few ulp;
    // the summary says how far they did, or that they did not.
    if (summary.libm && summary.max_ulps > 0) {
      std::printf("%-24s %4d results, largest difference %" PRIu64
                  " ulp (through the C library)\n",
                  name.c_str(), summary.values, summary.max_ulps);
    } else if (summary.libm) {
      std::printf(
          "%-24s %4d results, identical (through the C library, 0 ulp)\n",
          name.c_str(), summary.values);
    } else {
      std::printf("%-24s %4d results, identical\n", name.c_str(),
                  summary.values);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[2], "write") != 0 &&
                    std::strcmp(argv[2], "check") != 0)) {
    std::fprintf(stderr, "usage: %s <library> write|check <file>\n", argv[0]);
    return 2;
  }
  const Library library(argv[1]);
  if (!library.ok()) {
    std::fprintf(stderr, "cannot load %s\n", argv[1]);
    return 1;
  }
  const Results results = RunAll(library);
  int status = std::strcmp(argv[2], "write") == 0 ? Write(results, argv[3])
                                                  : Check(results, argv[3]);
  for (const std::string& error : g_errors)
    std::printf("FAILED %s\n", error.c_str());
  if (!g_errors.empty()) status = 1;
  if (!g_errors.empty()) {
    std::printf("%zu failures\n", g_errors.size());
  } else if (std::strcmp(argv[2], "check") == 0) {
    std::printf("every result matches the reference\n");
  }
  return status;
}
