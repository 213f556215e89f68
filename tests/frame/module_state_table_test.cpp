// Which entry points make the library's module state current while they
// run: one row per export, in ordinal order. Each row calls its export on
// the return paths it has (success and each early failure) while a foreign
// module state is current. An export that opens the scope must open exactly
// one, with the library's state current, and put the caller's state back on
// every path; the others must open none and leave the caller's state alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "classify/classify.h"
#include "fit/fit.h"
#include "frame/notice.h"
#include "frame/scratch.h"
#include "linalg/linalg.h"
#include "support/row_matrix.h"
#include "support/scope_probe.h"
#include "zor_math.h"

namespace {

using zor::testing::LeavesModuleStateAlone;
using zor::testing::OpensModuleScope;
using zor::testing::RowMatrix;

// One way through an export.
struct Path {
  const char* what;
  std::function<void()> call;
};

struct Row {
  const char* name;
  bool opens_scope;
  std::vector<Path> paths;
};

void PrintTo(const Row& row, std::ostream* os) {
  *os << (row.opens_scope ? "opens the scope" : "opens no scope") << " on "
      << row.paths.size() << (row.paths.size() == 1 ? " path" : " paths");
}

// Runs `call` with every scratch request failing.
void WithoutScratch(const std::function<void()>& call) {
  zor::frame::FailScratchAfterForTesting(0);
  call();
  zor::frame::FailScratchAfterForTesting(-1);
}

// Three control points of an affine fit, and their outputs.
struct ControlPoints {
  int flags[3] = {1, 1, 1};
  double x[3] = {0, 1, 0}, y[3] = {0, 0, 1};
  double to_x[3] = {5, 6, 5}, to_y[3] = {7, 7, 9};
  double coef_x[10], coef_y[10], resid_x[3], resid_y[3], rms[3];

  void Fit(int type) {
    CalcTransCoeff(type, 3, flags, x, y, to_x, to_y, coef_x, coef_y, resid_x,
                   resid_y, &rms[0], &rms[1], &rms[2]);
  }
};

// A curve of three points, and the outputs of its fit; all at one x, the
// points leave the normal matrix singular.
struct CurvePoints {
  int flags[3] = {1, 1, 1};
  double x[3] = {0, 1, 2}, same_x[3] = {1, 1, 1}, y[3] = {1, 3, 5};
  double sigmas[3] = {1, 1, 1};
  double coefficients[4], residuals[3], rms, chi_square;

  void Fit(int degree, const double* at) {
    PolyFit(degree, 3, flags, at, y, sigmas, coefficients, residuals, &rms,
            &chi_square);
  }
  void Fit(int degree) { Fit(degree, x); }
};

// Spline tables of y = x^2 at 0..3, one-based for the evaluators.
struct SplineTable {
  double x[5] = {0, 0, 1, 2, 3}, y[5] = {0, 0, 1, 4, 9}, c[5] = {0, 0, 2, 2, 2};
  // The first two knots at one place: an interval of zero width.
  double flat_x[5] = {0, 1, 1, 2, 3};

  using Evaluator = double (*)(const double*, const double*, const double*, int,
                               double);
  std::vector<Path> Paths(Evaluator f) {
    return {{"inside the knots", [this, f] { f(x, y, c, 4, 1.5); }},
            {"interval of zero width", [this, f] { f(flat_x, y, c, 4, 1.0); }},
            {"no knots", [f] { f(nullptr, nullptr, nullptr, 0, 1.0); }}};
  }
};

// A small network: one input, two hidden nodes, one output.
struct Network {
  double input[1] = {1}, labels[1] = {0};
  double input_weights[2] = {0.1, -0.2}, output_weights[2] = {0.3, 0.4};
  double hidden[2], output[1] = {0.5}, hidden_delta[2], output_delta[1] = {0};
  double max_error = 0, activation;
  int correct;
};

// Two bands, one class.
struct Classes {
  double pixel[2] = {1, 1}, ones[2] = {1, 1}, identity[4] = {1, 0, 0, 1};
  double out, work_row[2], work_scalar;
};

std::vector<Row> Rows() {
  static ControlPoints points;
  static CurvePoints curve;
  static SplineTable spline;
  static Network net;
  static Classes classes;
  static const int square_x[4] = {0, 10, 10, 0}, square_y[4] = {0, 0, 10, 10};
  static double a[4] = {1, 2, 3, 4}, b[4] = {4, 3, 2, 1}, out[4];
  static double first, second, third;  // the double colour outputs
  static int hue, saturation, intensity;
  static unsigned char red, green, blue;
  static unsigned short shorts[1] = {0x1234};
  static unsigned char raster[16], filtered[16];
  static const float kernel[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};

  auto gaussj = [](RowMatrix m) {
    RowMatrix rhs = {{3}, {5}};
    GAUSSJ(m.pointers(), 2, rhs.pointers(), 1);
  };
  auto newton = [](RowMatrix jacobian) {
    double correction[3];
    NonLinearNewton33(jacobian.pointers(), 1, 2, 3, correction);
  };
  auto invert = [](std::vector<double> m, int order) {
    double determinant;
    minver(m.data(), order, 2, 1e-12, &determinant);
  };
  const RowMatrix regular = {{2, 1}, {1, 3}}, singular = {{1, 2}, {0, 0}};
  const RowMatrix identity3 = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  const RowMatrix zero3(3, 3);

  return {
      {"Backward_Prop",
       false,
       {{"update",
         [] {
           Backward_Prop(0.5, 1, 2, 1, net.input, net.hidden, net.output,
                         net.input_weights, net.output_weights,
                         net.hidden_delta, net.output_delta);
         }}}},
      {"ByteOrderShort",
       true,
       {{"one value", [] { ByteOrderShort(shorts, 1); }},
        {"no values", [] { ByteOrderShort(shorts, 0); }}}},
      {"CalcTransCoeff",
       true,
       {{"fit", [] { points.Fit(1); }},
        {"unknown type", [] { points.Fit(0); }},
        {"too few points", [] { points.Fit(2); }},
        {"no scratch", [] { WithoutScratch([] { points.Fit(1); }); }}}},
      {"Calculate_Error",
       false,
       {{"error",
         [] {
           Calculate_Error(0, 1, net.labels, net.output, net.output_delta,
                           &net.max_error, &net.correct);
         }}}},
      {"Deg2Rad", true, {{"90 degrees", [] { Deg2Rad(90); }}}},
      {"DoXYTransform",
       true,
       {{"affine",
         [] {
           DoXYTransform(1, points.coef_x, points.coef_y, 3, points.x, points.y,
                         points.resid_x, points.resid_y);
         }},
        {"unknown type",
         [] {
           DoXYTransform(7, points.coef_x, points.coef_y, 3, points.x, points.y,
                         points.resid_x, points.resid_y);
         }}}},
      {"Forward_Prop",
       false,
       {{"pass",
         [] {
           Forward_Prop(1, 2, 1, net.input, net.hidden, net.output,
                        net.input_weights, net.output_weights);
         }}}},
      {"GAUSSJ",
       true,
       {{"regular", [=] { gaussj(regular); }},
        {"singular", [=] { gaussj(singular); }},
        {"no scratch", [=] { WithoutScratch([=] { gaussj(regular); }); }}}},
      {"HSI2RGB",
       true,
       {{"colour", [] { HSI2RGB(90, 0.5, 0.3, &first, &second, &third); }},
        {"black", [] { HSI2RGB(90, 0.5, 0, &first, &second, &third); }},
        {"grey", [] { HSI2RGB(90, 0, 0.3, &first, &second, &third); }}}},
      {"HSItoRGB",
       false,
       {{"colour", [] { HSItoRGB(100, 128, 200, &red, &green, &blue); }},
        {"grey", [] { HSItoRGB(0, 0, 77, &red, &green, &blue); }}}},
      {"InitNNWeight",
       false,
       {{"draw",
         [] {
           InitNNWeight(1, 2, 1, net.input_weights, net.output_weights);
         }}}},
      {"IsInsidePolygon",
       false,
       {{"inside", [] { IsInsidePolygon(5, 5, 4, square_x, square_y); }},
        {"on a vertex", [] { IsInsidePolygon(0, 0, 4, square_x, square_y); }},
        {"no vertices", [] { IsInsidePolygon(5, 5, 0, nullptr, nullptr); }}}},
      {"Mahala_Classify",
       false,
       {{"one class",
         [] {
           Mahala_Classify(2, 1, classes.pixel, classes.identity, 0, 0,
                           &classes.out, classes.work_row,
                           &classes.work_scalar);
         }}}},
      {"MaxLike_Classify",
       false,
       {{"one class",
         [] {
           MaxLike_Classify(2, 1, classes.pixel, classes.identity, classes.ones,
                            classes.ones, &classes.out, classes.work_row,
                            &classes.work_scalar);
         }}}},
      {"MinDis_Classify",
       false,
       {{"one class",
         [] {
           MinDis_Classify(2, 1, classes.pixel, classes.ones, 0, 0,
                           &classes.out);
         }}}},
      {"NeuralNet_Classify",
       false,
       {{"classify",
         [] {
           NeuralNet_Classify(1, 2, 1, net.input_weights, net.output_weights,
                              net.input, net.hidden, net.output,
                              &net.activation);
         }}}},
      {"NonLinearNewton33",
       true,
       {{"regular", [=] { newton(identity3); }},
        {"singular", [=] { newton(zero3); }}}},
      {"Normal_Prob",
       true,
       {{"at 1", [] { Normal_Prob(1.0); }},
        {"at 0", [] { Normal_Prob(0.0); }}}},
      {"Parallel_Classify",
       false,
       {{"one class",
         [] {
           Parallel_Classify(2, 1, classes.pixel, classes.ones, classes.ones, 0,
                             &classes.out);
         }}}},
      {"PolyFit",
       true,
       {{"fit", [] { curve.Fit(1); }},
        {"too few points", [] { curve.Fit(3); }},
        {"singular", [] { curve.Fit(1, curve.same_x); }},
        {"no coefficient", [] { curve.Fit(-1); }},
        {"no scratch", [] { WithoutScratch([] { curve.Fit(1); }); }}}},
      {"RGB2HSI",
       true,
       {{"colour", [] { RGB2HSI(200, 100, 50, &first, &second, &third); }},
        {"grey", [] { RGB2HSI(7, 7, 7, &first, &second, &third); }}}},
      {"RGBtoHSI",
       false,
       {{"colour",
         [] { RGBtoHSI(200, 100, 50, &hue, &saturation, &intensity); }},
        {"grey", [] { RGBtoHSI(7, 7, 7, &hue, &saturation, &intensity); }}}},
      {"Round",
       true,
       {{"a half", [] { Round(2.5); }}, {"zero", [] { Round(0.0); }}}},
      {"SpectralAngle_Classify",
       false,
       {{"one class",
         [] {
           SpectralAngle_Classify(2, 1, classes.pixel, classes.ones,
                                  classes.ones, 0, 0, &classes.out);
         }}}},
      {"Spline",
       true,
       {{"four knots",
         [] { Spline(spline.x + 1, spline.y + 1, 4, 0, 6, spline.c + 1); }},
        {"one knot",
         [] { Spline(spline.x + 1, spline.y + 1, 1, 0, 6, spline.c + 1); }},
        {"no scratch",
         [] {
           WithoutScratch([] {
             Spline(spline.x + 1, spline.y + 1, 4, 0, 6, spline.c + 1);
           });
         }}}},
      {"Splint", true, spline.Paths(&Splint)},
      {"SplintDerivOne", true, spline.Paths(&SplintDerivOne)},
      {"SplintDerivTwo", true, spline.Paths(&SplintDerivTwo)},
      {"convolve",
       true,
       {{"filter",
         [] { convolve(raster, filtered, 4, 4, 3, 3, kernel, 0, 1); }},
        {"unknown pixel type",
         [] { convolve(raster, filtered, 4, 4, 3, 3, kernel, 0, 8); }},
        {"negative kernel width",
         [] { convolve(raster, filtered, 4, 4, -3, 3, kernel, 0, 1); }}}},
      {"cubic_function", false, {{"at 0.5", [] { cubic_function(0.5); }}}},
      {"distance", false, {{"two points", [] { distance(1, 2, 3, 4); }}}},
      {"madd",
       false,
       {{"sum", [] { madd(a, b, out, 2, 2); }},
        {"no rows", [] { madd(a, b, out, 0, 2); }}}},
      {"minver",
       false,
       {{"regular",
         [=] {
           invert({4, 3, 6, 3}, 2);
         }},
        {"pivot not above the threshold",
         [=] {
           invert({0, 0, 0, 0}, 2);
         }},
        {"order 1",
         [=] {
           invert({4, 3, 6, 3}, 1);
         }}}},
      {"mmul",
       false,
       {{"product", [] { mmul(a, b, out, 2, 2, 2, 2); }},
        {"inner sizes differ", [] { mmul(a, b, out, 2, 2, 1, 2); }}}},
      {"msub",
       false,
       {{"difference", [] { msub(a, b, out, 2, 2); }},
        {"no columns", [] { msub(a, b, out, 2, 0); }}}},
      {"mtra",
       false,
       {{"transpose", [] { mtra(a, out, 2, 2); }},
        {"no rows", [] { mtra(a, out, 0, 2); }}}},
  };
}

// The evaluators' error path shows "Internal Error"; here it goes nowhere.
class ModuleStateTable : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    previous_ = zor::frame::SetNoticeHookForTesting([](const char*) {});
  }
  void TearDown() override { zor::frame::SetNoticeHookForTesting(previous_); }

 private:
  zor::frame::NoticeHook previous_ = nullptr;
};

TEST_P(ModuleStateTable, ScopeOnEveryPath) {
  const Row& row = GetParam();
  for (const Path& path : row.paths) {
    if (row.opens_scope) {
      EXPECT_TRUE(OpensModuleScope(path.call)) << path.what;
    } else {
      EXPECT_TRUE(LeavesModuleStateAlone(path.call)) << path.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Exports, ModuleStateTable, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

TEST(ModuleStateTableRows, OneRowPerExportInOrdinalOrder) {
  const std::vector<std::string> exports = {
#define ZOR_MATH_EXPORT(ordinal, name) #name,
#include "zor_math_exports.inc"
#undef ZOR_MATH_EXPORT
  };
  std::vector<std::string> rows;
  for (const Row& row : Rows()) rows.push_back(row.name);
  EXPECT_EQ(rows, exports);
}

// The internal routines run inside their caller's scope and never open
// one of their own.
TEST(ModuleStateTableRows, InternalRoutinesOpenNoScope) {
  RowMatrix matrix = {{2, 1}, {1, 3}};
  EXPECT_TRUE(LeavesModuleStateAlone(
      [&] { zor::linalg::GaussJordan(matrix.pointers(), 2, nullptr, 0); }));
  const int flags[2] = {0, 1};
  EXPECT_TRUE(LeavesModuleStateAlone(
      [&] { zor::fit::SpreadCovariance(matrix.pointers(), 2, flags, 1); }));
  const double row_0[2] = {1, 0}, row_1[2] = {1, 1};
  const double* design[2] = {row_0, row_1};
  const double observations[2] = {1, 3}, sigmas[2] = {1, 1};
  double params[2] = {0, 0}, chi_square;
  const int fit_flags[2] = {1, 1};
  EXPECT_TRUE(LeavesModuleStateAlone([&] {
    zor::fit::LinearLeastSquares(design, observations, sigmas, 2, params,
                                 fit_flags, 2, matrix.pointers(), &chi_square);
  }));
  EXPECT_TRUE(LeavesModuleStateAlone([] { zor::classify::Sigmoid(0.5); }));
}

}  // namespace
