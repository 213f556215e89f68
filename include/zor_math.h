/*
 * zor_math.h - numerical routines for multi-band raster image processing.
 *
 * The one public header of the zor_math library: its 36 entry points,
 * grouped by family, with the status codes and the version as macros. It is
 * plain C89 and compiles as C99 and C++ alike.
 *
 * The entry points and their export ordinals
 * ------------------------------------------
 * The ordinals (for a host that resolves the Windows DLL's exports by
 * number) follow the byte order of the names, upper-case letters before
 * lower-case. Below, the families are listed in the order of this header.
 *
 *   Matrix arithmetic            32 madd     35 msub     34 mmul
 *                                36 mtra
 *   Solvers and inversion         8 GAUSSJ   17 NonLinearNewton33
 *                                33 minver
 *   Fitting and transformation    3 CalcTransCoeff        6 DoXYTransform
 *                                20 PolyFit
 *   Classification and the       15 MinDis_Classify      19 Parallel_Classify
 *   network                      13 Mahala_Classify      14 MaxLike_Classify
 *                                24 SpectralAngle_Classify
 *                                11 InitNNWeight          7 Forward_Prop
 *                                 4 Calculate_Error       1 Backward_Prop
 *                                16 NeuralNet_Classify
 *   Colour                       22 RGBtoHSI             10 HSItoRGB
 *                                21 RGB2HSI               9 HSI2RGB
 *   Raster, curves and geometry  29 convolve             25 Spline
 *                                26 Splint               27 SplintDerivOne
 *                                28 SplintDerivTwo       12 IsInsidePolygon
 *   Scalar helpers               30 cubic_function       31 distance
 *                                23 Round                 5 Deg2Rad
 *                                 2 ByteOrderShort       18 Normal_Prob
 *
 * Conventions shared by every function
 * ------------------------------------
 *  - Plain C functions with the caller-cleans-up calling convention (cdecl).
 *    int is 32 bits; doubles go by value; arrays and outputs go by pointer.
 *  - Status codes (int), the ZOR_MATH_* macros below: ZOR_MATH_OK (0)
 *    success; ZOR_MATH_REJECTED (999) a rejected dimension or argument, an
 *    unknown pixel type, a singular system, no parameter to fit, or scratch
 *    memory that could not be had; ZOR_MATH_TOO_FEW_POINTS (100) an unknown
 *    transformation type or too few used points;
 *    ZOR_MATH_PIVOT_NOT_ABOVE_THRESHOLD (1) a pivot not above the
 *    threshold (minver). A function returning a status writes none of its
 *    outputs on failure unless its comment says otherwise.
 *  - Arrays: each function lists the length of every array parameter, in
 *    elements (not bytes). A pointer parameter not listed as an array
 *    points to one element. A count below 1 gives an empty array unless
 *    the function says otherwise.
 *  - Class numbers (int): the 0-based index of a class in the caller's
 *    tables (for the network, the output node); -1 means "not classified".
 *  - Flat matrix: doubles stored row after row; element (i, j) of a matrix
 *    with c columns lies at index i*c + j.
 *  - Row-pointer matrix (double **): one pointer per row; element (i, j) is
 *    row[i][j]. A routine given order n touches rows and columns 0..n-1 only.
 *  - Use flag (int): nonzero means the point or parameter takes part.
 *  - Floating arithmetic is double precision unless a function says
 *    otherwise; float-to-integer conversions truncate toward zero.
 *  - No function validates pointers or array sizes: counts must match the
 *    arrays. No function keeps a pointer after it returns, keeps state
 *    between calls (InitNNWeight reseeds the C library's random generator),
 *    or lets an exception escape.
 *
 * Threads
 * -------
 * Every function is reentrant and may run on several threads at once, on
 * shared inputs and separate outputs and work arrays, except InitNNWeight,
 * which seeds and draws from the C library's one random generator. The
 * spline evaluators (Splint, SplintDerivOne, SplintDerivTwo) on their error
 * path show a modal message box on the calling thread on Windows and block
 * that thread until the user closes it; other threads carry on.
 *
 * Floating-point environment
 * --------------------------
 * The library expects the default environment: round to nearest, subnormal
 * numbers kept (no flush-to-zero), every exception masked (no traps). It
 * neither reads nor changes the environment. Exception flags may be raised
 * on the documented infinite, zero and not-a-number cases (for example
 * divide-by-zero for MaxLike_Classify with a prior of 0, whose score is
 * minus infinity; invalid for HSI2RGB with an infinite hue), and errno may
 * be set by the C library's mathematical functions on the same cases. A host
 * that enables floating-point traps must mask them around its calls.
 *
 * Bit-identical results
 * ---------------------
 * Every result is the same to the bit on every build of the library (any
 * compiler, optimisation level, processor and vector path chosen at run
 * time): each function fixes its order of operations, and the build keeps
 * it with no contraction of a*b + c into a fused multiply-add, no fast-math
 * or reassociation, and doubles in SSE2 registers on 32-bit x86 (never the
 * x87 unit's extended precision). The one exception: results that pass
 * through the C library's pow, exp, log, cos or acos may differ in the last
 * bits between C libraries (pow: PolyFit, cubic_function, distance; exp:
 * Forward_Prop, NeuralNet_Classify; log: MaxLike_Classify; cos: HSI2RGB;
 * acos: SpectralAngle_Classify and the angle sum of IsInsidePolygon).
 * Not-a-number results are NaN on every build, but when two NaNs of
 * different bits meet in one addition or multiplication, which one the
 * processor passes on depends on the order in which the compiler hands it
 * the operands; so the bits of a NaN result are fixed only where a function
 * says so (mmul and convolve store every NaN result as the one quiet NaN).
 * Verified on x86-64 (GCC and Clang), 32-bit x86 Windows and 64-bit ARM.
 */
#ifndef ZOR_MATH_H
#define ZOR_MATH_H

/* The library's version, and one number that compares in order:
 * major*10000 + minor*100 + patch (20200 for 2.2.0). */
#define ZOR_MATH_VERSION_MAJOR 2
#define ZOR_MATH_VERSION_MINOR 2
#define ZOR_MATH_VERSION_PATCH 0
#define ZOR_MATH_VERSION                                           \
  (ZOR_MATH_VERSION_MAJOR * 10000 + ZOR_MATH_VERSION_MINOR * 100 + \
   ZOR_MATH_VERSION_PATCH)

/* Status codes (see the conventions above). */
#define ZOR_MATH_OK 0
#define ZOR_MATH_REJECTED 999
#define ZOR_MATH_TOO_FEW_POINTS 100
#define ZOR_MATH_PIVOT_NOT_ABOVE_THRESHOLD 1

/* Pixel types of convolve's pixel_type. */
#define ZOR_MATH_PIXEL_UINT8 1
#define ZOR_MATH_PIXEL_INT8 2
#define ZOR_MATH_PIXEL_UINT16 3
#define ZOR_MATH_PIXEL_INT16 4
#define ZOR_MATH_PIXEL_INT32 5
#define ZOR_MATH_PIXEL_FLOAT 6
#define ZOR_MATH_PIXEL_DOUBLE 7

/*
 * ZOR_MATH_API(type) declares an entry point returning `type`: the export
 * or import decoration and the cdecl calling convention in one place.
 * Define ZOR_MATH_STATIC when linking the library's objects directly.
 */
#if defined(_WIN32) || defined(__CYGWIN__)
#  if defined(ZOR_MATH_STATIC)
#    define ZOR_MATH_LINKAGE_
#  elif defined(ZOR_MATH_BUILDING)
#    define ZOR_MATH_LINKAGE_ __declspec(dllexport)
#  else
#    define ZOR_MATH_LINKAGE_ __declspec(dllimport)
#  endif
#  define ZOR_MATH_API(type) ZOR_MATH_LINKAGE_ type __cdecl
#elif defined(__GNUC__)
#  define ZOR_MATH_API(type) __attribute__((visibility("default"))) type
#else
#  define ZOR_MATH_API(type) type
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ======================================================================
 * Matrix arithmetic
 *
 * Sums, differences, products and transposes of flat matrices, the row
 * stride equal to the column count. Every dimension is tested before
 * anything is read or written; a rejected one returns ZOR_MATH_REJECTED
 * and leaves result untouched. Otherwise ZOR_MATH_OK is returned.
 * ====================================================================== */

/*
 * madd - result = left + right, element by element (row_count x
 * column_count, both at least 1). result may be left or right itself.
 * Arrays: left, right, result row_count*column_count.
 */
ZOR_MATH_API(int) madd(const double *left, const double *right, double *result,
                       int row_count, int column_count);

/* msub - result = left - right; otherwise as madd. */
ZOR_MATH_API(int) msub(const double *left, const double *right, double *result,
                       int row_count, int column_count);

/*
 * mmul - result = left * right, left_rows x right_columns. Each element is
 * summed over k ascending. Rejects left_rows, right_rows or right_columns
 * below 1 and left_columns != right_rows. result must not overlap either
 * operand.
 * Arrays: left left_rows*left_columns; right right_rows*right_columns;
 * result left_rows*right_columns.
 */
ZOR_MATH_API(int) mmul(const double *left, const double *right, double *result,
                       int left_rows, int left_columns, int right_rows,
                       int right_columns);

/*
 * mtra - result (column_count x row_count) = transpose of source, copying
 * each element's bits unchanged (both counts at least 1). result must not
 * overlap source.
 * Arrays: source, result row_count*column_count.
 */
ZOR_MATH_API(int) mtra(const double *source, double *result, int row_count,
                       int column_count);

/* ======================================================================
 * Solvers and inversion
 *
 * Linear systems and inverses of square matrices: Gauss-Jordan elimination
 * with full pivoting on row-pointer matrices (GAUSSJ, NonLinearNewton33),
 * and in-place inversion with the determinant on a flat matrix with a row
 * stride (minver).
 *
 * Nearly singular systems: GAUSSJ, NonLinearNewton33 and the fits below
 * call a system singular only when an elimination step meets a pivot that
 * is exactly zero, and minver only when a pivot is not above the caller's
 * absolute threshold. Rounding seldom leaves an exact zero: a system that
 * is singular in exact arithmetic (collinear points, a repeated row, a
 * covariance of fewer distinct samples than bands) usually passes with
 * pivots of the order of the rounding error, and the results are then
 * dominated by that rounding: huge, of either sign, and still reported as
 * success. The functions do not estimate conditioning. A host that may
 * meet such data must judge the result itself: by the rank of its own
 * matrix (for example from its singular values), or by how well the
 * solution reproduces data that took no part in it (check points).
 * ====================================================================== */

/*
 * GAUSSJ - solves matrix * X = rhs by Gauss-Jordan elimination with full
 * pivoting, in place: `matrix` (order x order, row pointers) becomes its
 * inverse and each of the rhs_count columns of `rhs` becomes its solution.
 * Of equal pivot candidates the last one met row by row wins. No status is
 * returned: when the matrix is singular (a zero pivot, or no pivot at all
 * because every remaining candidate is not a number) the elimination stops
 * there and leaves matrix and rhs as they stand; when scratch memory could
 * not be had (also for a negative order) they are untouched. A nearly
 * singular matrix (smallest pivot not exactly zero) is inverted through
 * its tiny pivots, and nothing tells the caller apart from a sound result:
 * check A * X against rhs where it matters.
 * Arrays: matrix order row pointers, each to order doubles; rhs order row
 * pointers, each to rhs_count doubles (rhs may be null, and is not read,
 * when rhs_count is 0 or below).
 */
ZOR_MATH_API(void) GAUSSJ(double **matrix, int order, double **rhs,
                          int rhs_count);

/*
 * NonLinearNewton33 - Newton correction of a 3 x 3 system: inverts the
 * Jacobian in place (row pointers) and writes correction = J^-1 * f with
 * f = (residual_0, residual_1, residual_2), each element summed as
 * (residual_0*J^-1[i][0] + residual_1*J^-1[i][1]) + residual_2*J^-1[i][2].
 * When the Jacobian is singular all three corrections are quiet NaN, since
 * there is no status to report it, and the Jacobian is left as the
 * elimination had it. A nearly singular Jacobian (no pivot exactly zero)
 * gives finite corrections that may be arbitrarily large: a Newton loop
 * should bound its step or test the residual after it. Uses no heap memory.
 * Arrays: jacobian 3 row pointers, each to 3 doubles; correction 3.
 */
ZOR_MATH_API(void) NonLinearNewton33(double **jacobian, double residual_0,
                                     double residual_1, double residual_2,
                                     double *correction);

/*
 * minver - inverts the order x order matrix in place (row stride
 * leading_dimension) by Gauss-Jordan elimination with partial pivoting and
 * writes its determinant. A pivot is accepted only when its magnitude is
 * strictly above `threshold` (an absolute bound). Uses no heap memory.
 * Returns ZOR_MATH_OK on success; ZOR_MATH_PIVOT_NOT_ABOVE_THRESHOLD when a
 * pivot is not above the threshold (matrix partly transformed,
 * *determinant the product of the pivots accepted so far, sign included),
 * and also when an element of the order x order matrix is not a number
 * (matrix untouched, *determinant a quiet NaN); ZOR_MATH_REJECTED when
 * order is not 2..500, leading_dimension is below order, or threshold is
 * not above 0 (nothing written). The threshold is not scaled by the
 * matrix: a nearly singular matrix whose pivots all stay above it is
 * inverted with success, a tiny determinant and huge elements, so choose
 * the threshold for the matrix's scale, or test the rank yourself.
 * Infinite elements are taken as values; the inverse may then hold
 * infinities or NaN.
 * Arrays: matrix (order - 1)*leading_dimension + order.
 */
ZOR_MATH_API(int) minver(double *matrix, int order, int leading_dimension,
                         double threshold, double *determinant);

/* ======================================================================
 * Fitting and transformation
 *
 * Least-squares fits by normal equations: polynomial transformations
 * between two coordinate systems from control points (CalcTransCoeff),
 * mapping positions through them (DoXYTransform), and polynomial curves in
 * one variable (PolyFit).
 *
 * Transformation types: 1 affine (3 coefficients per axis), 2 bilinear (4),
 * 3 second order (6), 4 third order (10). Terms per axis, in layout order:
 *   1: x, y, 1
 *   2: x, y, xy, 1
 *   3: x^2, y^2, xy, x, y, 1
 *   4: x^3, y^3, x^2 y, x y^2, x^2, y^2, xy, x, y, 1
 * A polynomial value is sum_j k[j]*term_j, each term formed left to right
 * with the coefficient first ((k[2]*x)*x)*y) and the terms added in layout
 * order, the constant last. CalcTransCoeff and DoXYTransform share this
 * evaluation, so mapping the control points reproduces the fitted values.
 * ====================================================================== */

/*
 * CalcTransCoeff - least-squares fit of a polynomial transformation from
 * source (src_x, src_y) to target (dst_x, dst_y) over the points whose
 * use_flags entry is nonzero (an ordinary, unweighted fit).
 *
 * Writes coef_x and coef_y, the residual of every point, used or not
 * (fitted minus target), and the RMS errors over the U used points:
 * rms_x = sqrt(sum resid_x^2 / U), rms_y likewise, rms_total =
 * sqrt((sum resid_x^2 + sum resid_y^2) / U). Outputs must not overlap the
 * inputs or each other.
 *
 * Returns ZOR_MATH_OK on success; ZOR_MATH_TOO_FEW_POINTS when
 * transform_type is not 1 to 4 or fewer points are used than there are
 * coefficients per axis; ZOR_MATH_REJECTED when the normal matrix is
 * singular or scratch memory could not be had. Nothing is written unless
 * ZOR_MATH_OK is returned. Singular means an exactly zero pivot: used
 * points that do not determine the fit (all on one line for the affine
 * type, on a conic for the second order, ...) usually leave rounding-sized
 * pivots instead and return ZOR_MATH_OK with coefficients of no meaning
 * and small control-point residuals. The residuals of the used points do
 * not reveal this; judge a fit by points that took no part in it (check
 * points, use flag 0, whose residuals are written too), or test the rank
 * of the design matrix before the call. Centring and scaling the source
 * coordinates also keeps the normal equations well conditioned.
 * Arrays: use_flags, src_x, src_y, dst_x, dst_y, resid_x, resid_y
 * point_count; coef_x, coef_y the coefficients per axis (3, 4, 6 or 10).
 */
ZOR_MATH_API(int) CalcTransCoeff(int transform_type, int point_count,
                                 const int *use_flags, const double *src_x,
                                 const double *src_y, const double *dst_x,
                                 const double *dst_y, double *coef_x,
                                 double *coef_y, double *resid_x,
                                 double *resid_y, double *rms_x, double *rms_y,
                                 double *rms_total);

/*
 * DoXYTransform - maps `count` source positions through the polynomials of
 * transform_type (layout above): dst_x[i] from coef_x, then dst_y[i] from
 * coef_y. An unknown type or a count of 0 or less writes nothing. Outputs
 * must not overlap the inputs.
 * Arrays: coef_x, coef_y the coefficients per axis (3, 4, 6 or 10); src_x,
 * src_y, dst_x, dst_y count.
 */
ZOR_MATH_API(void) DoXYTransform(int transform_type, const double *coef_x,
                                 const double *coef_y, int count,
                                 const double *src_x, const double *src_y,
                                 double *dst_x, double *dst_y);

/*
 * PolyFit - weighted least-squares fit of y = sum_p a_p x^p, p = 0..degree,
 * over the points with a nonzero use flag (weight 1/sigma^2).
 * Writes coefficients (lowest power first), residuals of the used points
 * (observed minus fitted; other entries untouched), the plain RMS of those
 * residuals and the chi-square sum ((y - f)/sigma)^2.
 * Returns ZOR_MATH_OK on success; ZOR_MATH_TOO_FEW_POINTS when fewer
 * points are used than coefficients; ZOR_MATH_REJECTED when the normal
 * matrix is singular, degree is negative (no coefficient to fit), or
 * scratch memory could not be had. Nothing is written unless ZOR_MATH_OK
 * is returned. Singular means an exactly zero pivot: fewer distinct x
 * values than coefficients usually gives rounding-sized pivots instead and
 * ZOR_MATH_OK with meaningless coefficients; count the distinct x, or judge
 * the fit by points left out of it.
 * Arrays: use_flags, x, y, sigmas, residuals point_count; coefficients
 * degree + 1.
 */
ZOR_MATH_API(int) PolyFit(int degree, int point_count, const int *use_flags,
                          const double *x, const double *y,
                          const double *sigmas, double *coefficients,
                          double *residuals, double *rms, double *chi_square);

/* ======================================================================
 * Classification and the network
 *
 * Supervised classification of one pixel's band values: five statistical
 * decision rules against class statistics the caller has computed, and a
 * feed-forward network with one hidden layer whose training the caller
 * drives with the network's own steps. None of these functions allocates.
 *
 * The statistical rules compare the pixel with class_count classes.
 * Per-class vectors are class_count x band_count flat matrices; per-class
 * square matrices are class_count blocks of band_count x band_count. The
 * winner is the class with the smallest value (the largest score for
 * maximum likelihood), strict comparison from the start value 1e32 (-1e30
 * for maximum likelihood), so the lowest class number wins ties. The
 * winning value (the start value when no class wins) is written through
 * the result pointer on every call. When no class improves on the start
 * value (no classes, or every value not a number or beyond it) the pixel is
 * not classified and -1 is returned. With a threshold enabled
 * (use_threshold nonzero), a winning value above the threshold returns -1
 * (a value equal to it is accepted).
 * ====================================================================== */

/*
 * MinDis_Classify - minimum distance: the value of a class is the squared
 * Euclidean distance from the pixel to its mean (no square root).
 * Arrays: pixel band_count; class_means class_count*band_count.
 */
ZOR_MATH_API(int) MinDis_Classify(int band_count, int class_count,
                                  const double *pixel,
                                  const double *class_means, int use_threshold,
                                  double threshold, double *distance_out);

/*
 * Parallel_Classify - parallelepiped: the pixel is accepted when it lies in
 * at least one class box (|pixel - mean| <= half width in every band); the
 * class returned is the one with the nearest centre (Euclidean distance,
 * written to *distance_out), whether or not its own box holds the pixel.
 * Outside every box: the nearest class when force_assign is nonzero, else -1.
 * Arrays: pixel band_count; class_means, box_half_widths
 * class_count*band_count.
 */
ZOR_MATH_API(int) Parallel_Classify(int band_count, int class_count,
                                    const double *pixel,
                                    const double *class_means,
                                    const double *box_half_widths,
                                    int force_assign, double *distance_out);

/*
 * Mahala_Classify - Mahalanobis rule: the value of class i is v^T * M * v,
 * v = row i of `deviations` (pixel minus class mean), M = block i of
 * inverse_covariances, formed as two matrix products through work_row
 * and work_scalar, which are left holding the last class's products. With
 * band_count 0 (or below) every class's form is 0, the empty sum, and the
 * work arrays are neither read nor written. The rule takes M as given: an
 * M inverted from a singular or nearly singular covariance (fewer distinct
 * training samples than bands, or bands that are exact combinations of
 * others) can make forms huge or negative, and the pixel is then
 * classified by rounding noise with no sign of it. Test each covariance's
 * rank (for example by its singular values) before inverting it.
 * Arrays: deviations class_count*band_count; inverse_covariances
 * class_count*band_count*band_count; work_row band_count; work_scalar 1.
 */
ZOR_MATH_API(int) Mahala_Classify(int band_count, int class_count,
                                  const double *deviations,
                                  const double *inverse_covariances,
                                  int use_threshold, double threshold,
                                  double *distance_out, double *work_row,
                                  double *work_scalar);

/*
 * MaxLike_Classify - maximum likelihood: score_i = (ln|p_i| - 0.5*ln|q_i|)
 * - 0.5*D_i with D_i the quadratic form of Mahala_Classify, p the priors and
 * q the covariance determinants. The largest score wins; no threshold. A
 * prior of 0 scores minus infinity and never wins. With band_count 0 (or
 * below) every D_i is 0 and the work arrays are neither read nor written.
 * As for Mahala_Classify, M and q from a nearly singular covariance give
 * scores of no meaning; the host must test each covariance's rank.
 * Arrays: deviations class_count*band_count; inverse_covariances
 * class_count*band_count*band_count; priors, determinants class_count;
 * work_row band_count; work_scalar 1.
 */
ZOR_MATH_API(int) MaxLike_Classify(int band_count, int class_count,
                                   const double *deviations,
                                   const double *inverse_covariances,
                                   const double *priors,
                                   const double *determinants,
                                   double *score_out, double *work_row,
                                   double *work_scalar);

/*
 * SpectralAngle_Classify - spectral angle: the value of class i is
 * |acos(dot(pixel, s_i) / (sqrt(n_i) * sqrt(dot(pixel, pixel))))| in
 * radians, s_i its spectrum and n_i its squared norm. An angle that is not
 * a number (a pixel or spectrum of zero length) never wins.
 * Arrays: pixel band_count; class_spectra class_count*band_count;
 * class_square_norms class_count.
 */
ZOR_MATH_API(int) SpectralAngle_Classify(int band_count, int class_count,
                                         const double *pixel,
                                         const double *class_spectra,
                                         const double *class_square_norms,
                                         int use_threshold, double threshold,
                                         double *angle_out);

/*
 * The network: input_count inputs, hidden_count hidden nodes, output_count
 * outputs (one per class), no bias weights, logistic activations
 * 1 / (exp(-x) + 1). input_weights is an input_count x hidden_count flat
 * matrix (element j*hidden_count + h joins input j to hidden node h);
 * output_weights is hidden_count x output_count (element h*output_count +
 * o). These functions keep no state and check no argument. Arrays, for
 * every function below that takes them: input input_count; hidden,
 * hidden_delta hidden_count; output, output_delta output_count;
 * input_weights input_count*hidden_count; output_weights
 * hidden_count*output_count.
 */

/*
 * InitNNWeight - seeds the C library's generator with srand(time(NULL)) and
 * fills both weight matrices with rand() draws scaled to [-0.25, +0.25]
 * (0.5*r/m - 0.25, m the largest draw; when every draw is 0, every weight
 * is -0.25). Draw order: input_weights column by column (hidden node
 * outer), then output_weights column by column.
 * Not reentrant: it uses the process's single random generator.
 */
ZOR_MATH_API(void) InitNNWeight(int input_count, int hidden_count,
                                int output_count, double *input_weights,
                                double *output_weights);

/*
 * Forward_Prop - forward pass: hidden[h] = sigmoid(sum_j input[j] *
 * input_weights[j][h]), then output[o] = sigmoid(sum_h hidden[h] *
 * output_weights[h][o]); the sums accumulate in hidden and output.
 */
ZOR_MATH_API(void) Forward_Prop(int input_count, int hidden_count,
                                int output_count, const double *input,
                                double *hidden, double *output,
                                const double *input_weights,
                                const double *output_weights);

/*
 * Calculate_Error - compares the output activations with the target class
 * (labels[label_index], truncated toward zero to a node number). Targets are
 * 0.9 for the target node and 0.1 for every other node; a label that names
 * no node (below 0 or from output_count up after truncation, infinite or
 * not a number) gives every node 0.1 and *correct 0. For each node i:
 * e = target_i - output[i]; output_delta[i] = (1 - output[i])*e*output[i];
 * *max_error is raised to |e| when |e| exceeds it (never lowered).
 * *correct is 1 when the most active node (lowest number on ties) is the
 * target class, else 0.
 * Returns the mean absolute node error. With output_count 0, or when no
 * activation is a number above -1e30, no node is the most active:
 * *correct is 0, and with output_count 0 the result is 0.0.
 * Arrays: labels label_index + 1 (only labels[label_index] is read); output,
 * output_delta output_count.
 */
ZOR_MATH_API(double) Calculate_Error(int label_index, int output_count,
                                     const double *labels, const double *output,
                                     double *output_delta, double *max_error,
                                     int *correct);

/*
 * Backward_Prop - one back-propagation update, in this order:
 *   1. output_weights[h][o] += learning_rate*output_delta[o]*hidden[h];
 *   2. hidden_delta[h] = (1 - hidden[h])*hidden[h]*sum_o output_delta[o] *
 *      output_weights[h][o], over the output weights as updated in step 1;
 *   3. input_weights[j][h] += learning_rate*hidden_delta[h]*input[j].
 * `output` is not read; it stands where Forward_Prop takes the activations.
 */
ZOR_MATH_API(void) Backward_Prop(double learning_rate, int input_count,
                                 int hidden_count, int output_count,
                                 const double *input, const double *hidden,
                                 const double *output, double *input_weights,
                                 double *output_weights, double *hidden_delta,
                                 const double *output_delta);

/*
 * NeuralNet_Classify - forward pass as Forward_Prop (note the argument
 * order: weights before vectors), then the output node with the largest
 * activation (lowest number on ties) is returned and its activation written
 * to *activation_out. Returns -1 when no activation is a number or
 * output_count is 0 (*activation_out then receives -1e32).
 */
ZOR_MATH_API(int) NeuralNet_Classify(int input_count, int hidden_count,
                                     int output_count,
                                     const double *input_weights,
                                     const double *output_weights,
                                     const double *input, double *hidden,
                                     double *output, double *activation_out);

/* ======================================================================
 * Colour
 *
 * Conversion of one pixel between RGB and hue, saturation and intensity:
 * the hexcone model both ways for 8-bit pixels (RGBtoHSI, HSItoRGB); for
 * doubles the hexcone model forward (RGB2HSI) and the trigonometric model
 * back (HSI2RGB), which are therefore not inverses of each other.
 * ====================================================================== */

/*
 * RGBtoHSI - hexcone RGB to HSI for 8-bit pixels: hue in whole degrees
 * 0..359, saturation 0..255, intensity (the largest channel) 0..255.
 * The hue is in degrees, not the byte unit that HSItoRGB reads.
 */
ZOR_MATH_API(void) RGBtoHSI(unsigned char red, unsigned char green,
                            unsigned char blue, int *hue, int *saturation,
                            int *intensity);

/*
 * HSItoRGB - hexcone HSI to RGB for 8-bit pixels. The hue byte maps 0..255
 * to 0..360 whole degrees ((hue*360)/255, truncated); saturation and
 * intensity are 0..255. All three outputs are written.
 */
ZOR_MATH_API(void) HSItoRGB(unsigned char hue, unsigned char saturation,
                            unsigned char intensity, unsigned char *red,
                            unsigned char *green, unsigned char *blue);

/*
 * RGB2HSI - hexcone RGB to HSI for non-negative doubles: intensity the
 * largest channel, saturation (largest - smallest) / largest, hue in
 * degrees, 0 <= hue < 360. A grey gives hue and saturation 0.
 */
ZOR_MATH_API(void) RGB2HSI(double red, double green, double blue, double *hue,
                           double *saturation, double *intensity);

/*
 * HSI2RGB - trigonometric HSI to RGB. hue in degrees, -360 to 360 (a
 * negative hue is raised by 360 once), saturation 0 to 1, intensity the
 * mean of the three channels. Degrees are converted with the factor
 * 0.017453293. Intensity 0 gives black and saturation 0 gives a grey of
 * the intensity. A hue of 360 takes the last sector and gives the colour
 * of 0 up to about 5e-8 times the channel sum. A hue that is infinite or
 * not a number makes the two channels formed from cosines not a number.
 */
ZOR_MATH_API(void) HSI2RGB(double hue, double saturation, double intensity,
                           double *red, double *green, double *blue);

/* ======================================================================
 * Raster, curves and geometry
 *
 * Filtering a raster band with a kernel (convolve), interpolating cubic
 * splines with their derivatives (Spline and its evaluators), and testing
 * a point against a polygon (IsInsidePolygon).
 * ====================================================================== */

/*
 * convolve - filters a width x height raster with a kernel_width x
 * kernel_height kernel of float weights (not mirrored) plus `bias`. The
 * result of the window with top-left pixel (y, x) goes to target pixel
 * (y + kernel_height/2, x + kernel_width/2), for y < height - kernel_height
 * and x < width - kernel_width; every other target pixel is untouched.
 * The weighted sum is kept in single precision. A kernel width or height
 * of 0 gives windows without weights: the bias, finished as below, at
 * every target pixel the rule reaches.
 *
 * pixel_type: one of the ZOR_MATH_PIXEL_* macros, 1 uint8, 2 int8,
 * 3 uint16, 4 int16, 5 int32, 6 float, 7 double (source and target alike).
 * Types 1 to 4 clamp to 0..255, -127..127, 0..65535 and -32767..32767; type 5
 * saturates to the 32-bit range; an integer result that is not a number is
 * stored as 0, a floating one as the quiet NaN. In place (target == source, or
 * rasters that overlap), windows read pixels already filtered. Returns
 * ZOR_MATH_OK, or ZOR_MATH_REJECTED for an unknown pixel type or a negative
 * kernel_width or kernel_height (neither raster read or written). Arrays:
 * source, target width*height pixels of pixel_type; kernel
 * kernel_width*kernel_height, row after row.
 */
ZOR_MATH_API(int) convolve(const void *source, void *target, int width,
                           int height, int kernel_width, int kernel_height,
                           const float *kernel, float bias, int pixel_type);

/*
 * Cubic splines. Spline reads and writes its tables at indices
 * 0..point_count-1. The three evaluators read theirs one-based, at indices
 * 1..point_count, never 0: keep the tables from the second element of
 * arrays with a spare first one, give Spline (array + 1) and the
 * evaluators the arrays. A slope above 9.9e29 selects a natural end (second
 * derivative zero).
 */

/*
 * Spline - second derivatives of the interpolating cubic spline at every
 * knot (knots_x strictly increasing), written to curvatures. With fewer
 * than two knots (or when scratch memory could not be had) nothing is
 * written.
 * Arrays: knots_x, knots_y, curvatures point_count.
 */
ZOR_MATH_API(void) Spline(const double *knots_x, const double *knots_y,
                          int point_count, double start_slope, double end_slope,
                          double *curvatures);

/*
 * Splint, SplintDerivOne, SplintDerivTwo - the spline's value, first and
 * second derivative at eval_x (outside the knots, the end cubic is
 * extended). When eval_x falls in an interval of zero width, or point_count
 * is below 2, the user is shown "Internal Error" (a modal message box on
 * Windows, one line on standard error elsewhere) and -1.0 is returned once
 * the message is acknowledged; below 1 no table is read. SplintDerivTwo
 * never reads knots_y.
 * Arrays: knots_x, knots_y, curvatures point_count + 1 (element 0 unused).
 */
ZOR_MATH_API(double) Splint(const double *knots_x, const double *knots_y,
                            const double *curvatures, int point_count,
                            double eval_x);
ZOR_MATH_API(double) SplintDerivOne(const double *knots_x,
                                    const double *knots_y,
                                    const double *curvatures, int point_count,
                                    double eval_x);
ZOR_MATH_API(double) SplintDerivTwo(const double *knots_x,
                                    const double *knots_y,
                                    const double *curvatures, int point_count,
                                    double eval_x);

/*
 * IsInsidePolygon - 1 when the integer point lies inside the polygon of
 * vertex_count integer vertices (closed implicitly, either orientation;
 * nonzero-winding rule by angle summation), or on a vertex, a horizontal
 * edge or a vertical edge; 0 outside, and 0 when vertex_count is below 1.
 * A point in line with an edge but beyond its ends is settled by the
 * winding, as any other point. Vertices are held as floats and coordinate
 * differences are single precision: coordinates beyond 2^24 in magnitude
 * lose exactness.
 * Arrays: vertex_xs, vertex_ys vertex_count.
 */
ZOR_MATH_API(int) IsInsidePolygon(int point_x, int point_y, int vertex_count,
                                  const int *vertex_xs, const int *vertex_ys);

/* ======================================================================
 * Scalar helpers
 *
 * Small functions of one or a few numbers: the cubic-convolution weight, a
 * distance, rounding, degree conversion, the normal distribution function,
 * and a byte swap of 16-bit values in place.
 * ====================================================================== */

/*
 * cubic_function - weight of the cubic convolution kernel with a = -0.5 at
 * signed distance x: 1.5t^3 - 2.5t^2 + 1 for t = |x| < 1, -0.5t^3 + 2.5t^2 -
 * 4t + 2 for 1 <= t < 2, and 0 beyond (also for x not a number).
 */
ZOR_MATH_API(double) cubic_function(double x);

/*
 * distance - Euclidean distance from (x1, y1) to the integer point
 * (x2, y2): sqrt((y1 - y2)^2 + (x1 - x2)^2), the y term first.
 */
ZOR_MATH_API(double) distance(double x1, double y1, int x2, int y2);

/*
 * Round - `value` rounded to the nearest whole number, halves away from
 * zero, correctly for every double. Zero of either sign gives +0; not a
 * number stays not a number.
 */
ZOR_MATH_API(double) Round(double value);

/* Deg2Rad - (3.141592653589793 * degrees) / 180.0. */
ZOR_MATH_API(double) Deg2Rad(double degrees);

/*
 * Normal_Prob - the standard normal distribution function P(X <= x), by
 * polynomial approximation (within about 1e-9 of the exact value). Exactly
 * 0.5 at 0, exactly 1 for x >= 6 and 0 for x <= -6.
 */
ZOR_MATH_API(double) Normal_Prob(double x);

/*
 * ByteOrderShort - swaps the two bytes of each of the first `count` 16-bit
 * values in place. A count of 0 or less changes nothing.
 * Arrays: values count.
 */
ZOR_MATH_API(void) ByteOrderShort(unsigned short *values, int count);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* ZOR_MATH_H */
