"""RGB frames of gymnasium's classic-control environments without pygame.

gymnasium draws these scenes with pygame, which is an optional extra. These
functions draw the same scenes (same sizes, geometry and colours, without
anti-aliasing) with OpenCV from the environment's state, so ``rgb_array``
rendering works on machines without pygame.
"""

from __future__ import annotations

import math
from typing import Callable, Optional

import numpy as np

__all__ = ["FRAMES", "frame_for"]

WHITE, BLACK = (255, 255, 255), (0, 0, 0)


def _cv2():
    import cv2
    return cv2


def _rotate(points, angle: float):
    c, s = math.cos(angle), math.sin(angle)
    return [(x * c - y * s, x * s + y * c) for x, y in points]


def _poly(img, points, color, shift=(0.0, 0.0)) -> None:
    pts = np.array([[x + shift[0], y + shift[1]] for x, y in points], dtype=np.float64)
    _cv2().fillPoly(img, [np.rint(pts).astype(np.int32)], color)


def _circle(img, x, y, r, color) -> None:
    _cv2().circle(img, (int(x), int(y)), max(int(r), 1), color, -1)


def _canvas(height: int, width: int) -> np.ndarray:
    return np.full((height, width, 3), 255, dtype=np.uint8)


def _finish(img: np.ndarray) -> np.ndarray:
    # Drawn with y up, like gymnasium before its final flip.
    return np.ascontiguousarray(img[::-1])


def cartpole(env) -> Optional[np.ndarray]:
    if env.state is None:
        return None
    width, height = env.screen_width, env.screen_height
    scale = width / (env.x_threshold * 2)
    polewidth, polelen = 10.0, scale * (2 * env.length)
    cartwidth, cartheight = 50.0, 30.0
    x = env.state
    img = _canvas(height, width)
    cartx, carty = x[0] * scale + width / 2.0, 100
    l, r, t, b = -cartwidth / 2, cartwidth / 2, cartheight / 2, -cartheight / 2
    _poly(img, [(l, b), (l, t), (r, t), (r, b)], BLACK, (cartx, carty))
    axle = cartheight / 4.0
    l, r, t, b = -polewidth / 2, polewidth / 2, polelen - polewidth / 2, -polewidth / 2
    _poly(img, _rotate([(l, b), (l, t), (r, t), (r, b)], -x[2]), (202, 152, 101),
          (cartx, carty + axle))
    _circle(img, cartx, carty + axle, polewidth / 2, (129, 132, 203))
    _cv2().line(img, (0, carty), (width, carty), BLACK, 1)
    return _finish(img)


def mountain_car(env) -> Optional[np.ndarray]:
    if env.state is None:
        return None
    width, height = env.screen_width, env.screen_height
    scale = width / (env.max_position - env.min_position)
    carwidth, carheight, clearance = 40, 20, 10
    pos = float(env.state[0])
    img = _canvas(height, width)
    xs = np.linspace(env.min_position, env.max_position, 100)
    ys = env._height(xs)
    curve = np.stack([(xs - env.min_position) * scale, ys * scale], axis=1)
    _cv2().polylines(img, [np.rint(curve).astype(np.int32)], False, BLACK, 1)
    angle = math.cos(3 * pos)
    origin = ((pos - env.min_position) * scale, clearance + env._height(pos) * scale)
    l, r, t, b = -carwidth / 2, carwidth / 2, carheight, 0
    _poly(img, _rotate([(l, b), (l, t), (r, t), (r, b)], angle), BLACK, origin)
    for wx, wy in _rotate([(carwidth / 4, 0), (-carwidth / 4, 0)], angle):
        _circle(img, wx + origin[0], wy + origin[1], carheight / 2.5, (128, 128, 128))
    flagx = int((env.goal_position - env.min_position) * scale)
    flagy1 = int(env._height(env.goal_position) * scale)
    flagy2 = flagy1 + 50
    _cv2().line(img, (flagx, flagy1), (flagx, flagy2), BLACK, 1)
    _poly(img, [(flagx, flagy2), (flagx, flagy2 - 10), (flagx + 25, flagy2 - 5)], (204, 204, 0))
    return _finish(img)


def acrobot(env) -> Optional[np.ndarray]:
    s = env.state
    if s is None:
        return None
    dim = env.SCREEN_DIM
    bound = env.LINK_LENGTH_1 + env.LINK_LENGTH_2 + 0.2
    scale, offset = dim / (bound * 2), dim / 2
    img = _canvas(dim, dim)
    p1 = [-env.LINK_LENGTH_1 * math.cos(s[0]) * scale, env.LINK_LENGTH_1 * math.sin(s[0]) * scale]
    p2 = [p1[0] - env.LINK_LENGTH_2 * math.cos(s[0] + s[1]) * scale,
          p1[1] + env.LINK_LENGTH_2 * math.sin(s[0] + s[1]) * scale]
    xys = np.array([[0, 0], p1, p2])[:, ::-1]
    thetas = [s[0] - math.pi / 2, s[0] + s[1] - math.pi / 2]
    lengths = [env.LINK_LENGTH_1 * scale, env.LINK_LENGTH_2 * scale]
    _cv2().line(img, (int(-2.2 * scale + offset), int(scale + offset)),
                (int(2.2 * scale + offset), int(scale + offset)), BLACK, 1)
    for (x, y), th, length in zip(xys, thetas, lengths):
        x, y = x + offset, y + offset
        l, r, t, b = 0, length, 0.1 * scale, -0.1 * scale
        _poly(img, _rotate([(l, b), (l, t), (r, t), (r, b)], th), (0, 204, 204), (x, y))
        _circle(img, x, y, 0.1 * scale, (204, 204, 0))
    return _finish(img)


def pendulum(env) -> Optional[np.ndarray]:
    if env.state is None:
        return None
    dim = env.screen_dim
    scale, offset = dim / (2.2 * 2), dim // 2
    rod_length, rod_width = 1 * scale, 0.2 * scale
    angle = float(env.state[0]) + np.pi / 2
    img = _canvas(dim, dim)
    l, r, t, b = 0, rod_length, rod_width / 2, -rod_width / 2
    _poly(img, _rotate([(l, b), (l, t), (r, t), (r, b)], angle), (204, 77, 77), (offset, offset))
    _circle(img, offset, offset, rod_width / 2, (204, 77, 77))
    (ex, ey), = _rotate([(rod_length, 0)], angle)
    _circle(img, ex + offset, ey + offset, rod_width / 2, (204, 77, 77))
    _circle(img, offset, offset, 0.05 * scale, BLACK)
    return _finish(img)


FRAMES: dict[str, Callable] = {
    "CartPoleEnv": cartpole,
    "MountainCarEnv": mountain_car,
    "Continuous_MountainCarEnv": mountain_car,
    "AcrobotEnv": acrobot,
    "PendulumEnv": pendulum,
}


def frame_for(unwrapped_env) -> Callable:
    """The drawing function for an environment, or ``KeyError``."""
    return FRAMES[type(unwrapped_env).__name__]
