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
        lambda cuts: tuple(np.diff([0, *sorted(cuts), size]).tolist()))


def pixels(rng, shape, dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == "f":
        return (rng.standard_normal(shape) * 100).astype(dtype)
    info = np.iinfo(dtype)
    return rng.integers(max(info.min, -40000), min(info.max, 70000), shape, endpoint=True,
                        dtype=np.int64).astype(dtype)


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
        zor_math.convolve, depth=2, boundary="none", kernel=kernel, dtype=image.dtype)
    assert (short.compute() != whole).sum() > 0
    assert zor_math._dask.window_depth((5, 4), 3) == {0: 0, 1: (2, 3), 2: (2, 2)}


@st.composite
def classify_case(draw):
    rows, columns = draw(st.integers(1, 20)), draw(st.integers(1, 20))
    bands = draw(st.integers(1, 4))
    chunks = (draw(chunking(bands)), draw(chunking(rows)), draw(chunking(columns)))
    rule = draw(st.sampled_from(zor_math._classify.RULES))
    return (bands, rows, columns), chunks, rule, draw(st.sampled_from(DTYPES[:2] + DTYPES[-2:])), \
        draw(st.integers(0, 2**32 - 1))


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
@given(st.integers(1, 12), st.integers(1, 12), st.sampled_from([np.uint8, np.float64]),
       st.sampled_from([0, -1]), st.data())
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
    assert_same_bits(zor_math.hsi_to_rgb(da.from_array(back, chunks=chunks), axis=axis).compute(),
                     zor_math.hsi_to_rgb(back, axis=axis))


@settings(max_examples=30, deadline=None, derandomize=True, database=None)
@given(st.integers(1, 30), st.integers(1, 30), st.data())
def test_polygon_mask_any_chunking_keeps_the_bits(rows, columns, data):
    chunks = (data.draw(chunking(rows)), data.draw(chunking(columns)))
    vertices = np.array([[2, 1], [columns + 3, 5], [columns // 2, rows], [-1, rows // 2]])
    template = da.zeros((rows, columns), chunks=chunks)
    lazy = zor_math.polygon_mask(vertices, template, origin=(-3, 2))
    assert lazy.chunks == chunks
    assert_same_bits(lazy.compute(), zor_math.polygon_mask(vertices, (rows, columns),
                                                           origin=(-3, 2)))


@pytest.mark.parametrize("call, error", [
    (lambda x: zor_math.convolve(x.astype(bool), np.ones((3, 3))), TypeError),
    (lambda x: zor_math.convolve(x, np.ones(3)), ValueError),
    (lambda x: zor_math.convolve(x, np.ones((3, 3)), out=np.empty(x.shape, x.dtype)), TypeError),
    (lambda x: zor_math.rgb_to_hsi(x[:2]), ValueError),
    (lambda x: zor_math.classify(x, zor_math.ClassStatistics(np.zeros((1, 2)), np.eye(2)[None])),
     ValueError),
    (lambda x: zor_math.polygon_mask([[0, 0]], x, origin=(2**31 - 5, 0)), ValueError),
])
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
        "in zor_math.classify, block (0, 1, 2) (rows 10:20, columns 20:30)"]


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
        _every_other, "every_other", da.from_array(source, chunks=(1, 5, 4)), chunks,
        lambda r0, r1, c0, c1: (2 * r0 + 1, 2 * r1, 2 * c0, 2 * c1 - 1), source.dtype)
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
