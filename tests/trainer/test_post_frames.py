"""`Trainer.create_frame_from_obs`: rendered texts become 640 x 480 images,
rendered arrays BGR images, and anything else passes through."""
import cv2
import numpy as np
import pytest

from orvanta_train.trainer.trainer import Trainer


@pytest.fixture(scope="module")
def frame_of():
    return Trainer({}).create_frame_from_obs


def lit_rows(image):
    return np.flatnonzero(image.any(axis=(1, 2)))


def test_text_lines_are_drawn_20_rows_apart(frame_of):
    image = frame_of("AB\nCD")
    assert image.shape == (480, 640, 3) and image.dtype == np.uint8
    # white text on black
    assert set(np.unique(image)) - {0} and np.all(image[..., 0] == image[..., 1])
    first, second = frame_of("AB"), frame_of("\nCD")
    np.testing.assert_array_equal(np.maximum(first, second), image)
    # bottom-left corners at (10, 50) and (10, 70): capitals sit on their baseline
    assert lit_rows(first).max() <= 50 and lit_rows(first).min() > 30
    assert lit_rows(second).max() <= 70 and lit_rows(second).min() > 50
    assert np.flatnonzero(image.any(axis=(0, 2))).min() >= 10


def test_lines_past_the_bottom_are_cut_off_not_wrapped(frame_of):
    lines = [f"line {i}" for i in range(30)]
    image = frame_of("\n".join(lines))
    # line 21 ends at row 470; line 22 (baseline 490) shows at most the tops
    # of its tallest glyphs, later lines nothing
    np.testing.assert_array_equal(image, frame_of("\n".join(lines[:23])))
    assert lit_rows(frame_of("\n".join(lines[:22]))).max() <= 470
    assert lit_rows(image - frame_of("\n".join(lines[:22]))).min() >= 476
    long = frame_of("x" * 200)
    assert long.shape == (480, 640, 3) and long[:, -8:].any()  # runs off the right edge


@pytest.mark.parametrize("text", ["", "\n\n"])
def test_empty_text_gives_a_black_image(frame_of, text):
    image = frame_of(text)
    assert image.shape == (480, 640, 3) and not image.any()


def test_rgb_array_becomes_bgr(frame_of):
    frame = np.zeros((4, 5, 3), np.uint8)
    frame[..., 0], frame[..., 1], frame[..., 2] = 1, 2, 3
    before = frame.copy()
    out = frame_of(frame)
    assert out.shape == (4, 5, 3) and out.dtype == np.uint8
    np.testing.assert_array_equal(out[0, 0], [3, 2, 1])
    np.testing.assert_array_equal(frame, before)


@pytest.mark.parametrize("shape", [(4, 5), (4, 5, 1)])
def test_grey_array_becomes_a_colour_image(frame_of, shape):
    frame = np.arange(20, dtype=np.uint8).reshape(shape)
    out = frame_of(frame)
    assert out.shape == (4, 5, 3)
    for c in range(3):
        np.testing.assert_array_equal(out[..., c], frame.reshape(4, 5))


def test_rgba_array_drops_alpha_and_becomes_bgr(frame_of):
    frame = np.zeros((2, 2, 4), np.uint8)
    frame[...] = (1, 2, 3, 9)
    np.testing.assert_array_equal(frame_of(frame)[1, 1], [3, 2, 1])


def test_array_opencv_cannot_convert_fails_with_its_error(frame_of):
    with pytest.raises(cv2.error):
        frame_of(np.zeros((4, 5, 3), np.int64))


@pytest.mark.parametrize("obs", [None, [1, 2], {"frame": 1}, b"bytes", 3.5])
def test_anything_else_passes_through(frame_of, obs):
    assert frame_of(obs) is obs
