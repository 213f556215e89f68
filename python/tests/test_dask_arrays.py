"""Dask arrays give lazy results that, for any chunking, hold the bits of
the whole-array call."""

import numpy as np
import pytest

import zor_math
from conftest import assert_same_bits

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402

DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.int32, np.float32, np.float64]
SETTINGS = settings(max_examples=100, deadline=None, derandomize=True, database=None)


@pytest.fixture(autouse=True)
def synchronous():
    with dask.config.set(scheduler="synchronous"):
        yield


def chunking(size: int):
    """Any split of size into chunks, single pixels included."""
    if size <= 1:
        return st.just((size,))
    return st.sets(st.integers(1, size - 1), max_size=min(size - 1, 6)).map(
        lambda cuts: tuple(np.diff([0, *sorted(cuts), size]).tolist())
    )


def pixels(rng, shape, dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return (rng.standard_normal(shape) * 100).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(
        max(info.min, -40000), min(info.max, 70000), shape, endpoint=True, dtype=np.int64
    ).astype(dtype)


@st.composite
def convolve_case(draw):
    bands = draw(st.sampled_from([None, 1, 2]))
    rows, columns = draw(st.integers(1, 24)), draw(st.integers(1, 24))
    shape = (rows, columns) if bands is None else (bands, rows, columns)
    chunks = tuple(draw(chunking(n)) for n in shape)
    kernel = (draw(st.integers(1, 7)), draw(st.integers(1, 7)))
    return shape, chunks, kernel, draw(st.sampled_from(DTYPES)), draw(st.integers(0, 2**32 - 1))


@SETTINGS
@given(convolve_case())
def test_convolve_any_chunking_keeps_the_bits(case):
    shape, chunks, kernel_shape, dtype, seed = case
    rng = np.random.default_rng(seed)
    image = pixels(rng, shape, dtype)
    kernel = rng.uniform(-1, 1, kernel_shape)
    lazy = zor_math.convolve(da.from_array(image, chunks=chunks), kernel, bias=0.25)
    assert isinstance(lazy, da.Array)
    assert_same_bits(lazy.compute(), zor_math.convolve(image, kernel, bias=0.25))


def test_the_overlap_is_what_the_filter_reads():
    # One pixel less of overlap after a block (the kernel's reach alone,
    # kernel // 2) leaves pixels along every seam unwritten.
    image = pixels(np.random.default_rng(3), (64, 64), np.uint8)
    kernel = np.full((5, 5), 1 / 25)
    whole = zor_math.convolve(image, kernel)
    short = da.from_array(image, chunks=16).map_overlap(
        zor_math.convolve, depth=2, boundary="none", kernel=kernel, dtype=image.dtype
    )
    assert (short.compute() != whole).sum() > 0
    assert zor_math._dask.window_depth((5, 4), 3) == {0: 0, 1: (2, 3), 2: (2, 2)}


@st.composite
def classify_case(draw):
    rows, columns = draw(st.integers(1, 20)), draw(st.integers(1, 20))
    bands = draw(st.integers(1, 4))
    chunks = (draw(chunking(bands)), draw(chunking(rows)), draw(chunking(columns)))
    rule = draw(st.sampled_from(zor_math._classify.RULES))
    return (
        (bands, rows, columns),
        chunks,
        rule,
        draw(st.sampled_from(DTYPES[:2] + DTYPES[-2:])),
        draw(st.integers(0, 2**32 - 1)),
    )


@settings(max_examples=40, deadline=None, derandomize=True, database=None)
@given(classify_case())
def test_classify_any_chunking_keeps_the_bits(case):
    shape, chunks, rule, dtype, seed = case
    rng = np.random.default_rng(seed)
    image = pixels(rng, shape, dtype)
    samples = rng.normal(0, 30, (60, shape[0])) + rng.integers(0, 3, 60)[:, None] * 20
    statistics = zor_math.ClassStatistics.from_samples(samples, np.arange(60) % 3)
    classes, values = zor_math.classify(da.from_array(image, chunks=chunks), statistics, rule)
    assert classes.chunks == chunks[1:] and classes.dtype == np.int32
    expected = zor_math.classify(image, statistics, rule)
    got = dask.compute(classes, values)
    assert_same_bits(got[0], expected[0])
    assert_same_bits(got[1], expected[1])


@settings(max_examples=30, deadline=None, derandomize=True, database=None)
@given(
    st.integers(1, 12),
    st.integers(1, 12),
    st.sampled_from([np.uint8, np.float64]),
    st.sampled_from([0, -1]),
    st.data(),
)
def test_colour_any_chunking_keeps_the_bits(rows, columns, dtype, axis, data):
    shape = (3, rows, columns) if axis == 0 else (rows, columns, 3)
    chunks = tuple(data.draw(chunking(n)) for n in shape)
    rng = np.random.default_rng(rows * 13 + columns)
    image = pixels(rng, shape, dtype)
    if dtype == np.float64:
        image = np.abs(image)
    lazy = zor_math.rgb_to_hsi(da.from_array(image, chunks=chunks), axis=axis)
    hsi = zor_math.rgb_to_hsi(image, axis=axis)
    assert_same_bits(lazy.compute(), hsi)
    back = hsi.astype(np.uint8) if dtype == np.uint8 else hsi
    assert_same_bits(
        zor_math.hsi_to_rgb(da.from_array(back, chunks=chunks), axis=axis).compute(),
        zor_math.hsi_to_rgb(back, axis=axis),
    )


@settings(max_examples=30, deadline=None, derandomize=True, database=None)
@given(st.integers(1, 30), st.integers(1, 30), st.data())
def test_polygon_mask_any_chunking_keeps_the_bits(rows, columns, data):
    chunks = (data.draw(chunking(rows)), data.draw(chunking(columns)))
    vertices = np.array([[2, 1], [columns + 3, 5], [columns // 2, rows], [-1, rows // 2]])
    template = da.zeros((rows, columns), chunks=chunks)
    lazy = zor_math.polygon_mask(vertices, template, origin=(-3, 2))
    assert lazy.chunks == chunks
    assert_same_bits(
        lazy.compute(), zor_math.polygon_mask(vertices, (rows, columns), origin=(-3, 2))
    )


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda x: zor_math.convolve(x.astype(bool), np.ones((3, 3))), TypeError),
        (lambda x: zor_math.convolve(x, np.ones(3)), ValueError),
        (
            lambda x: zor_math.convolve(x, np.ones((3, 3)), out=np.empty(x.shape, x.dtype)),
            TypeError,
        ),
        (lambda x: zor_math.rgb_to_hsi(x[:2]), ValueError),
        (
            lambda x: zor_math.classify(
                x, zor_math.ClassStatistics(np.zeros((1, 2)), np.eye(2)[None])
            ),
            ValueError,
        ),
        (lambda x: zor_math.polygon_mask([[0, 0]], x, origin=(2**31 - 5, 0)), ValueError),
    ],
)
def test_bad_arguments_raise_before_any_block_is_computed(call, error):
    with pytest.raises(error):
        call(da.zeros((3, 40, 40), chunks=10, dtype=np.uint8))


def _bad_block(block_info=None):
    # A reader that returns three bands for one block of a two-band image.
    info = block_info[None]
    bands = 3 if info["chunk-location"] == (0, 1, 2) else 2
    return np.zeros((bands,) + info["chunk-shape"][1:], dtype=np.uint8)


def test_a_failing_block_is_named():
    image = da.map_blocks(_bad_block, chunks=((2,), (10,) * 3, (10,) * 3), dtype=np.uint8)
    statistics = zor_math.ClassStatistics(np.zeros((1, 2)), np.eye(2)[None])
    classes, _ = zor_math.classify(image, statistics)
    with pytest.raises(ValueError) as raised:
        classes.compute()
    assert raised.value.__notes__ == [
        "in zor_math.classify, block (0, 1, 2) (rows 10:20, columns 20:30)"
    ]


def _every_other(pixels, block, origin):
    # Output pixel (r, c) is source pixel (2r + 1, 2c), found from the
    # block's global place.
    r0, r1, c0, c1 = block
    rows = np.arange(r0, r1) * 2 + 1 - origin[0]
    columns = np.arange(c0, c1) * 2 - origin[1]
    return pixels[..., rows[:, None], columns[None, :]]


@settings(max_examples=30, deadline=None, derandomize=True, database=None)
@given(st.integers(1, 15), st.integers(1, 15), st.data())
def test_blocks_reading_windows_of_their_choice(rows, columns, data):
    # The mechanism a resampler's lazy path builds on: each output block
    # reads the source window it names, wherever the source's chunks lie.
    source = np.arange(2 * (2 * rows + 1) * 2 * columns).reshape(2, 2 * rows + 1, 2 * columns)
    chunks = (data.draw(chunking(rows)), data.draw(chunking(columns)))
    lazy = zor_math._dask.by_window(
        _every_other,
        "every_other",
        da.from_array(source, chunks=(1, 5, 4)),
        chunks,
        lambda r0, r1, c0, c1: (2 * r0 + 1, 2 * r1, 2 * c0, 2 * c1 - 1),
        source.dtype,
    )
    assert lazy.chunks == ((2,),) + chunks
    assert_same_bits(lazy.compute(), source[:, 1::2, ::2])


@pytest.mark.parametrize("chunks", [(1, 7, 9), (2, 13, 5), (1, 3, 4)])
def test_convolve_with_nodata_is_the_whole_array_call(chunks):
    rng = np.random.default_rng(1)
    image = rng.integers(-5, 100, (2, 57, 61)).astype(np.int16)
    image[rng.random(image.shape) < 0.05] = -32768
    kernel = rng.uniform(-1, 1, (5, 3))
    whole = zor_math.convolve(image, kernel, nodata=-32768)
    lazy = zor_math.convolve(da.from_array(image, chunks=chunks), kernel, nodata=-32768)
    assert_same_bits(lazy.compute(), whole)


def test_different_kernels_name_different_tasks():
    # Two kernels alike but for one weight inside (numpy's str of a large
    # array leaves it out): computed together, each keeps its own result.
    image = pixels(np.random.default_rng(5), (50, 50), np.float64)
    one = np.zeros((41, 41))
    other = one.copy()
    other[20, 20] = 1
    lazy = da.from_array(image, chunks=25)
    got = dask.compute(zor_math.convolve(lazy, one), zor_math.convolve(lazy, other))
    assert_same_bits(got[0], zor_math.convolve(image, one))
    assert_same_bits(got[1], zor_math.convolve(image, other))


@st.composite
def rectify_case(draw):
    bands = draw(st.sampled_from([None, 1, 3]))
    rows, columns = draw(st.integers(1, 16)), draw(st.integers(1, 16))
    shape = (rows, columns) if bands is None else (bands, rows, columns)
    grid_shape = (draw(st.integers(1, 16)), draw(st.integers(1, 16)))
    window = draw(st.sampled_from([None, "part"]))
    if window:
        r0, c0 = draw(st.integers(0, grid_shape[0] - 1)), draw(st.integers(0, grid_shape[1] - 1))
        window = np.s_[
            r0 : draw(st.integers(r0 + 1, grid_shape[0])),
            c0 : draw(st.integers(c0 + 1, grid_shape[1])),
        ]
    out_shape = grid_shape if window is None else tuple(s.stop - s.start for s in window)
    return dict(
        shape=shape,
        chunks=tuple(draw(chunking(n)) for n in shape),
        grid_shape=grid_shape,
        window=window,
        out_chunks=tuple(draw(chunking(n)) for n in out_shape),
        resampling=draw(st.sampled_from(zor_math._warp.RESAMPLING)),
        dtype=draw(st.sampled_from(DTYPES)),
        out_dtype=draw(st.sampled_from([None, np.float32])),
        kind=draw(st.sampled_from(["affine", "quadratic"])),
        nodata=draw(st.booleans()),
        mask=draw(st.booleans()),
        seed=draw(st.integers(0, 2**32 - 1)),
    )


@settings(max_examples=80, deadline=None, derandomize=True, database=None)
@given(rectify_case())
def test_rectify_any_chunking_keeps_the_bits(case):
    rng = np.random.default_rng(case["seed"])
    image = pixels(rng, case["shape"], case["dtype"])
    rows, columns = case["shape"][-2:]
    height, width = case["grid_shape"]
    # Map coordinates are the grid's pixel corners; the transform reaches
    # somewhat past the image on every side, turned a little.
    sx, sy = rows / height, columns / width
    coef_x = [rng.uniform(0.6, 1.4) * sy, rng.uniform(-0.2, 0.2), rng.uniform(-2, 2)]
    coef_y = [rng.uniform(-0.2, 0.2), rng.uniform(0.6, 1.4) * sx, rng.uniform(-2, 2)]
    if case["kind"] == "quadratic":
        coef_x = [rng.uniform(-0.01, 0.01), rng.uniform(-0.01, 0.01), 0.0] + coef_x
        coef_y = [rng.uniform(-0.01, 0.01), rng.uniform(-0.01, 0.01), 0.0] + coef_y
    transform = zor_math.Transform(case["kind"], coef_x, coef_y)
    grid = zor_math.Grid((0.0, 1.0, 0.0, 0.0, 0.0, 1.0), case["grid_shape"])
    options = dict(resampling=case["resampling"], dtype=case["out_dtype"], window=case["window"])
    if case["nodata"]:
        options["nodata"] = image.flat[0]
    mask = rng.random((rows, columns)) < 0.1 if case["mask"] else None
    whole = zor_math.rectify(image, transform, grid, mask=mask, **options)
    lazy = zor_math.rectify(
        da.from_array(image, chunks=case["chunks"]),
        transform,
        grid,
        mask=None if mask is None else da.from_array(mask, chunks=5),
        chunks=case["out_chunks"],
        **options,
    )
    assert lazy.chunks[-2:] == case["out_chunks"] and lazy.dtype == whole.dtype
    assert_same_bits(lazy.compute(), whole)


def _shifted(rows, columns):
    """The map-to-image transform of a grid of the image's pixels moved by
    (rows, columns)."""
    return zor_math.Transform("affine", [1, 0, columns], [0, 1, rows])


def test_rectify_of_a_part_of_a_larger_source():
    # A dask image that is rows 10:40 of a larger source: the same bits as
    # the whole source's result, and a window it cannot serve is refused now.
    source = pixels(np.random.default_rng(6), (2, 50, 30), np.int16)
    transform = _shifted(12.3, -0.4)
    grid = zor_math.Grid((0.0, 1.0, 0.0, 0.0, 0.0, 1.0), (20, 30))
    whole = zor_math.rectify(source, transform, grid)
    part = da.from_array(source[:, 10:40], chunks=(2, 7, 8))
    lazy = zor_math.rectify(
        part, transform, grid, source_offset=(10, 0), source_shape=(50, 30), chunks=(6, 11)
    )
    assert_same_bits(lazy.compute(), whole)
    with pytest.raises(ValueError, match="does not hold source rows"):
        zor_math.rectify(
            part,
            transform,
            zor_math.Grid(grid.geotransform, (30, 30)),
            source_offset=(10, 0),
            source_shape=(50, 30),
        )
    # Without chunks the blocks have the image's block size.
    assert zor_math.rectify(
        part, transform, grid, source_offset=(10, 0), source_shape=(50, 30)
    ).chunks == ((2,), (7, 7, 6), (8, 8, 8, 6))


@pytest.mark.parametrize(
    "call, error",
    [
        (
            lambda x: zor_math.rectify(
                x.astype(bool), _shifted(0, 0), ((0, 1, 0, 0, 0, 1), (5, 5))
            ),
            TypeError,
        ),
        (lambda x: zor_math.rectify(x, _shifted(0, 0), ((0, 1, 0, 0, 0, 0), (5, 5))), ValueError),
        (
            lambda x: zor_math.rectify(
                x, _shifted(0, 0), ((0, 1, 0, 0, 0, 1), (5, 5)), resampling="lanczos"
            ),
            ValueError,
        ),
        (
            lambda x: zor_math.rectify(x, _shifted(0, 0), ((0, 1, 0, 0, 0, 1), (5, 5)), nodata=300),
            ValueError,
        ),
        (
            lambda x: zor_math.rectify(
                x, _shifted(0, 0), ((0, 1, 0, 0, 0, 1), (5, 5)), window=np.s_[3:3, 0:2]
            ),
            ValueError,
        ),
        (
            lambda x: zor_math.rectify(
                x, _shifted(0, 0), ((0, 1, 0, 0, 0, 1), (5, 5)), mask=np.ones((40, 40))
            ),
            TypeError,
        ),
        (
            lambda x: zor_math.rectify(
                x, _shifted(0, 0), ((0, 1, 0, 0, 0, 1), (5, 5)), mask=np.ones((2, 40), dtype=bool)
            ),
            ValueError,
        ),
        (
            lambda x: zor_math.rectify(
                x,
                _shifted(0, 0),
                ((0, 1, 0, 0, 0, 1), (5, 5)),
                source_offset=(1, 0),
                source_shape=(40, 40),
            ),
            ValueError,
        ),
    ],
)
def test_bad_rectify_arguments_raise_before_any_block_is_computed(call, error):
    with pytest.raises(error):
        call(da.zeros((3, 40, 40), chunks=10, dtype=np.uint8))


def _int64_block(block_info=None):
    # A reader that returns int64 pixels for one block of a uint8 image.
    info = block_info[None]
    dtype = np.int64 if info["chunk-location"] == (0, 1, 2) else np.uint8
    return np.zeros(info["chunk-shape"], dtype=dtype)


def test_a_failing_rectify_block_is_named():
    image = da.map_blocks(_int64_block, chunks=((2,), (10,) * 3, (10,) * 3), dtype=np.uint8)
    # Output block (1, 2) reads input block (1, 2) alone.
    lazy = zor_math.rectify(
        image, _shifted(0, 0), ((0, 1, 0, 0, 0, 1), (30, 30)), resampling="nearest", chunks=10
    )
    with pytest.raises(TypeError) as raised:
        lazy.compute()
    assert raised.value.__notes__[-1] == (
        "in zor_math.rectify, block (1, 2) (rows 10:20, columns 20:30)"
    )


def _classifier(rule, rng, bands=3, codes=(10, 20, 30)):
    centres = rng.uniform(40, 200, (len(codes), bands))
    samples = np.concatenate([rng.normal(c, 15, (40, bands)) for c in centres])
    model = zor_math.Classifier(rule, threshold=None, epochs=3, nodata_label=255)
    return model.fit(samples, np.repeat(codes, 40))


@settings(max_examples=30, deadline=None, derandomize=True, database=None)
@given(
    st.sampled_from(zor_math._classify.RULES + ("neural_network",)),
    st.integers(1, 14),
    st.integers(1, 14),
    st.sampled_from([np.uint8, np.float32]),
    st.booleans(),
    st.data(),
)
def test_predict_any_chunking_keeps_the_bits(rule, rows, columns, dtype, flat, data):
    rng = np.random.default_rng(rows * 17 + columns)
    model = _classifier(rule, rng)
    image = rng.uniform(0, 255, (3, rows, columns)).astype(dtype)
    image[:, 0, 0] = 7
    if flat:  # samples (n, bands)
        image = image.reshape(3, -1).T.copy()
    chunks = tuple(data.draw(chunking(n)) for n in image.shape)
    lazy = model.predict(da.from_array(image, chunks=chunks), nodata=7)
    assert isinstance(lazy, da.Array)
    assert_same_bits(lazy.compute(), model.predict(image, nodata=7))


def test_predict_blocks_take_the_threads_given(monkeypatch):
    model = _classifier("minimum_distance", np.random.default_rng(1))
    seen = []
    classify = zor_math._estimator._classify

    def spy(*args, threads=None, **kwargs):
        seen.append(threads)
        return classify(*args, threads=threads, **kwargs)

    monkeypatch.setattr(zor_math._estimator, "_classify", spy)
    image = da.zeros((3, 8, 8), chunks=(3, 4, 8), dtype=np.uint8)
    model.predict(image).compute()
    model.predict(image, threads=3).compute()
    model.set_params(threads=2).predict(image).compute()
    # The first call of each is the check of the arguments on one pixel.
    assert seen == [None, 1, 1, 3, 3, 3, 2, 2, 2]
    with pytest.raises(ValueError, match="not fitted"):
        zor_math.Classifier().predict(image)
