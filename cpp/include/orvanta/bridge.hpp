// Everything a module needs from the bridge.
#pragma once

#include <pybind11/pybind11.h>

#include "orvanta/classes.hpp"
#include "orvanta/coro.hpp"
#include "orvanta/helpers.hpp"
#include "orvanta/telemetry.hpp"
#include "orvanta/unpack.hpp"

// An interrupt (Ctrl-C, SIGTERM) or SystemExit that lands while a module
// initialises (its imports of Ray and RLlib take seconds) is raised as it
// is; pybind11 would make it "ImportError: initialization failed".
#undef PYBIND11_CATCH_INIT_EXCEPTIONS
#define PYBIND11_CATCH_INIT_EXCEPTIONS                                                      \
    catch (pybind11::error_already_set & e) {                                               \
        if (e.matches(PyExc_Exception))                                                     \
            pybind11::raise_from(e, PyExc_ImportError, "initialization failed");            \
        else                                                                                \
            e.restore();                                                                    \
    }                                                                                       \
    catch (const std::exception &e) {                                                       \
        ::pybind11::set_error(PyExc_ImportError, e.what());                                 \
    }
