// Precompiled once, reused by every module.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <coroutine>
#include <optional>
#include <string>
#include <utility>
#include <vector>
