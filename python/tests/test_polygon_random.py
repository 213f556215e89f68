"""Polygon masks by spans against the per-pixel test on random outlines."""

import numpy as np
import pytest

from test_polygon import REACH, _assert_spans_are_pixels, _on_edge

pytest.importorskip("hypothesis")
from hypothesis import given, settings, strategies as st  # noqa: E402

small = st.lists(st.tuples(st.integers(-6, 45), st.integers(-6, 45)), min_size=1, max_size=24)
# Few distinct values: many horizontal, vertical, repeated and collinear edges.
coarse = st.lists(
    st.tuples(st.integers(-1, 9), st.integers(-1, 9)).map(lambda p: (4 * p[0], 4 * p[1])),
    min_size=1,
    max_size=16,
)


@settings(max_examples=300, deadline=None, database=None)
@given(st.one_of(small, coarse))
def test_spans_are_pixels_small_polygons(vertices):
    # Random outlines cross themselves, repeat vertices, double back along
    # their own edges and have one or two vertices.
    _assert_spans_are_pixels(vertices)


@settings(max_examples=150, deadline=None, database=None)
@given(
    st.lists(
        st.tuples(st.integers(-REACH, REACH), st.integers(-REACH, REACH)), min_size=2, max_size=12
    ),
    st.integers(0, 11),
    st.floats(0, 1),
    st.integers(-30, 10),
    st.integers(-30, 10),
    st.integers(0, 4),
)
def test_spans_are_pixels_huge_polygons(vertices, edge, t, dx, dy, beyond):
    # Vertices anywhere up to 2**23, with the raster put on one of the
    # edges, where the angle sum's rounding is largest. Some vertices beyond
    # 2**23 take the per-pixel path, which must hold there too.
    vertices = np.array(vertices, dtype=np.int64)
    if beyond == 0:
        vertices[0] = vertices[0] * 200
        vertices = np.clip(vertices, -(2**31), 2**31 - 1)
    x, y = _on_edge(vertices, t, edge % len(vertices))
    origin = (
        int(np.clip(x + dx, -(2**31), 2**31 - 41)),
        int(np.clip(y + dy, -(2**31), 2**31 - 41)),
    )
    _assert_spans_are_pixels(vertices, origin=origin)
