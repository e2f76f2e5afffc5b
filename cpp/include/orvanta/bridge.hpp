// Everything a module needs from the bridge.
#pragma once

#include <pybind11/pybind11.h>

#include "orvanta/classes.hpp"
#include "orvanta/coro.hpp"
#include "orvanta/helpers.hpp"
#include "orvanta/telemetry.hpp"
#include "orvanta/unpack.hpp"
