// The Python side of `task<T>`: a coroutine object that asyncio can drive, and
// a callable type that `inspect.iscoroutinefunction` recognises.
#include "orvanta/coro.hpp"

#include <pybind11/eval.h>

#include <pybind11/detail/exception_translation.h>

#include "orvanta/helpers.hpp"

namespace orvanta {
namespace detail {

namespace {

// created lasts until the first send. running covers the time a C++ frame is executing. suspended
// means a Python delegate is mid-await. finished means the root frame ended or was destroyed
// without running.
enum class coro_state : unsigned char { created, suspended, running, finished };

// The Python object for one root task. st is the driver that every nested task frame of this root
// points to, so whichever frame is innermost reports its Python delegate through it.
struct PyCoro {
    PyObject_HEAD
    driver_state st;
    // Owned handle of the outermost C++ frame. It is empty once destroy_root has run.
    std::coroutine_handle<task_promise<py::object>> root;
    PyObject *name;
    PyObject *qualname;
    PyObject *weakreflist;
    coro_state state;
};

PyTypeObject *coro_type();

// Generators marked with types.coroutine carry CO_ITERABLE_COROUTINE, and await accepts them
// directly as their own iterators.
bool is_iterable_coroutine_generator(PyObject *o) {
    if (!PyGen_CheckExact(o)) return false;
    PyObject *code = PyObject_GetAttrString(o, "gi_code");
    if (!code) {
        PyErr_Clear();
        return false;
    }
    bool r = (reinterpret_cast<PyCodeObject *>(code)->co_flags & CO_ITERABLE_COROUTINE) != 0;
    Py_DECREF(code);
    return r;
}

// The handle is emptied before destroy() so any re-entry sees no frame. Destroying the root
// destroys its locals, including any awaited child task, whose destructor destroys that frame in
// turn. The delegate and the pending yield are dropped as well.
void destroy_root(PyCoro *self) noexcept {
    if (self->root) {
        auto h = self->root;
        self->root = {};
        h.destroy();
    }
    Py_CLEAR(self->st.delegate);
    Py_CLEAR(self->st.pending_yield);
    self->st.leaf = {};
    self->st.awaiter = nullptr;
}

// Sets the Python error for an exception that left the outermost frame.
void raise_from_frame(std::exception_ptr ep) {
    try {
        std::rethrow_exception(ep);
    } catch (py::error_already_set &e) {
        // The StopIteration becomes both the cause and the context of a new RuntimeError. SetCause
        // steals cause and SetContext steals the extra reference, so the counts balance.
        if (e.matches(PyExc_StopIteration)) {
            // As PEP 479 does for native coroutines.
            PyObject *cause = e.value().inc_ref().ptr();
            PyObject *err = PyObject_CallFunction(PyExc_RuntimeError, "s", "coroutine raised StopIteration");
            if (!err) {
                Py_DECREF(cause);
                return;
            }
            PyException_SetContext(err, Py_NewRef(cause));
            PyException_SetCause(err, cause);
            PyErr_SetObject(PyExc_RuntimeError, err);
            Py_DECREF(err);
            return;
        }
        e.restore();
    } catch (...) {
        // Any non-Python C++ exception goes through pybind11's registered translators, which set
        // the matching Python error; std::runtime_error, for example, becomes RuntimeError.
        py::detail::try_translate_exceptions();
    }
}

// Called after every resume of the C++ side. A done root yields the return value or the error.
// Otherwise the leaf must have suspended on a Python delegate, whose first yielded value is passed
// up to the event loop as PYGEN_NEXT.
PySendResult after_resume(PyCoro *self, PyObject **out) {
    auto &st = self->st;
    if (self->root.done()) {
        self->state = coro_state::finished;
        auto &p = self->root.promise();
        // The error is copied out before destroy_root, because destroying the frame also destroys
        // the promise that holds it.
        if (p.error) {
            std::exception_ptr ep = p.error;
            p.error = nullptr;
            destroy_root(self);
            raise_from_frame(ep);
            ep = nullptr;
            return PYGEN_ERROR;
        }
        // The value is taken before destroy_root for the same reason: the promise dies with the
        // frame.
        py::object v = p.take();
        destroy_root(self);
        *out = v.release().ptr();
        return PYGEN_RETURN;
    }
    self->state = coro_state::suspended;
    *out = st.pending_yield;
    st.pending_yield = nullptr;
    if (!*out) {
        // A frame suspended without a Python awaitable below it: only a
        // misuse of the coroutine machinery gets here.
        PyErr_SetString(PyExc_RuntimeError, "C++ coroutine suspended without awaiting a Python awaitable");
        return PYGEN_ERROR;
    }
    return PYGEN_NEXT;
}

// Resumes the innermost frame with the delegate's outcome (result, or the
// pending Python error when `result` is null).
void resume_leaf(PyCoro *self, PyObject *result) {
    // awaiter and leaf are cleared before resuming, because the resumed frame may await another
    // Python object, and await_suspend then sets them anew.
    auto &st = self->st;
    py_awaiter *aw = st.awaiter;
    st.awaiter = nullptr;
    // With a null result, emplace() captures the Python error currently set, and await_resume
    // throws it inside the frame as py::error_already_set.
    if (result)
        aw->result = result;
    else
        aw->error.emplace();
    auto leaf = st.leaf;
    st.leaf = {};
    leaf.resume();
}

// Throws `exc` into an iterator like `yield from` does.
PySendResult throw_into(PyObject *it, PyObject *exc, PyObject **res) {
    // When the delegate has no throw method, the exception is set as the current error and
    // PYGEN_ERROR is returned. The caller then delivers it into the C++ leaf instead.
    PyObject *meth = PyObject_GetAttrString(it, "throw");
    if (!meth) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PYGEN_ERROR;
        PyErr_Clear();
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
        return PYGEN_ERROR;
    }
    PyObject *r = PyObject_CallOneArg(meth, exc);
    Py_DECREF(meth);
    if (r) {
        *res = r;
        return PYGEN_NEXT;
    }
    // A StopIteration from throw means the delegate handled the exception and returned; its value
    // attribute becomes the await result. If the exception carries no value object, the result is
    // None.
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        PyObject *v = value ? PyObject_GetAttrString(value, "value") : Py_NewRef(Py_None);
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        if (!v) return PYGEN_ERROR;
        *res = v;
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

PySendResult coro_drive(PyCoro *self, PyObject *value, PyObject *exc, PyObject **out) {
    *out = nullptr;
    switch (self->state) {
        case coro_state::running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return PYGEN_ERROR;
        case coro_state::finished:
            // A finished coroutine raises a thrown exception unchanged. Plain send or next gets
            // the reuse error instead.
            if (exc) {
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
                return PYGEN_ERROR;
            }
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            return PYGEN_ERROR;
        case coro_state::created:
            // Throwing into a coroutine that never started finishes it without running any of the
            // frame, so the body never sees the exception.
            if (exc) {
                self->state = coro_state::finished;
                destroy_root(self);
                PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc)), exc);
                return PYGEN_ERROR;
            }
            if (value && value != Py_None) {
                PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
                return PYGEN_ERROR;
            }
            self->state = coro_state::running;
            self->root.resume();
            return after_resume(self, out);
        case coro_state::suspended: {
            self->state = coro_state::running;
            PyObject *res = nullptr;
            // While suspended, each send or throw goes to the delegate, and the C++ frames stay
            // parked until it returns or raises.
            PySendResult r = exc ? throw_into(self->st.delegate, exc, &res)
                                 : PyIter_Send(self->st.delegate, value ? value : Py_None, &res);
            if (r == PYGEN_NEXT) {
                self->state = coro_state::suspended;
                *out = res;
                return PYGEN_NEXT;
            }
            // The delegate is done either way, so it is dropped before resuming, because the leaf
            // may install a new delegate. If the delegate returns 5, the awaiter gets 5, the leaf
            // continues, and after_resume reports the next yield or the final return.
            Py_CLEAR(self->st.delegate);
            resume_leaf(self, r == PYGEN_RETURN ? res : nullptr);
            return after_resume(self, out);
        }
    }
    return PYGEN_ERROR;
}

PySendResult coro_am_send(PyObject *o, PyObject *arg, PyObject **result) {
    return coro_drive(reinterpret_cast<PyCoro *>(o), arg, nullptr, result);
}

// Turns a drive result into the generator-protocol return of send()/throw().
PyObject *as_gen_result(PySendResult r, PyObject *res) {
    if (r == PYGEN_NEXT) return res;
    if (r == PYGEN_ERROR) return nullptr;
    // Build StopIteration explicitly so a tuple result is not taken as args.
    if (res == Py_None) {
        Py_DECREF(res);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject *stop = PyObject_CallOneArg(PyExc_StopIteration, res);
    Py_DECREF(res);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyObject *coro_iternext(PyObject *o) {
    PyObject *res = nullptr;
    PySendResult r = coro_drive(reinterpret_cast<PyCoro *>(o), Py_None, nullptr, &res);
    return as_gen_result(r, res);
}

PyObject *coro_send(PyObject *o, PyObject *arg) {
    PyObject *res = nullptr;
    PySendResult r = coro_drive(reinterpret_cast<PyCoro *>(o), arg, nullptr, &res);
    return as_gen_result(r, res);
}

// throw(value) or the legacy throw(type[, value[, traceback]]).
PyObject *coro_throw(PyObject *o, PyObject *const *args, Py_ssize_t nargs) {
    // Accepts throw(exc), throw(type), throw(type, value) and throw(type, value, traceback), as
    // generators do.
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject *typ = args[0];
    PyObject *val = nargs > 1 ? args[1] : Py_None;
    PyObject *tb = nargs > 2 ? args[2] : Py_None;
    PyObject *exc = nullptr;
    if (PyExceptionInstance_Check(typ)) {
        if (val != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(typ);
    } else if (PyExceptionClass_Check(typ)) {
        // A value that is already an instance of the class is used as it is. A tuple value is
        // spread as constructor arguments, and any other value becomes the single argument.
        if (PyExceptionInstance_Check(val) && PyObject_IsInstance(val, typ) == 1) {
            exc = Py_NewRef(val);
        } else if (val == Py_None) {
            exc = PyObject_CallNoArgs(typ);
        } else if (PyTuple_Check(val)) {
            exc = PyObject_Call(typ, val, nullptr);
        } else {
            exc = PyObject_CallOneArg(typ, val);
        }
        if (!exc) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        return nullptr;
    }
    if (tb != Py_None) {
        if (!PyTraceBack_Check(tb)) {
            Py_DECREF(exc);
            PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
            return nullptr;
        }
        PyException_SetTraceback(exc, tb);
    }
    PyObject *res = nullptr;
    PySendResult r = coro_drive(reinterpret_cast<PyCoro *>(o), nullptr, exc, &res);
    // coro_drive does not take ownership of exc, so the reference made above is released here.
    Py_DECREF(exc);
    return as_gen_result(r, res);
}

int close_iter(PyObject *it) {
    PyObject *meth = PyObject_GetAttrString(it, "close");
    if (!meth) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    PyObject *r = PyObject_CallNoArgs(meth);
    Py_DECREF(meth);
    if (!r) return -1;
    Py_DECREF(r);
    return 0;
}

PyObject *coro_close(PyObject *o, PyObject *) {
    auto *self = reinterpret_cast<PyCoro *>(o);
    switch (self->state) {
        // A coroutine that is created or already finished just drops its frame, and close returns
        // None.
        case coro_state::created:
        case coro_state::finished:
            self->state = coro_state::finished;
            destroy_root(self);
            Py_RETURN_NONE;
        case coro_state::running:
            PyErr_SetString(PyExc_ValueError, "coroutine already executing");
            return nullptr;
        case coro_state::suspended:
            break;
    }
    // Like `yield from`: close the delegate, then raise GeneratorExit in the frame.
    self->state = coro_state::running;
    PyObject *d = self->st.delegate;
    self->st.delegate = nullptr;
    // If closing the delegate fails, its error stays set; otherwise GeneratorExit is set. Either
    // error is then delivered into the leaf frame.
    int err = close_iter(d);
    Py_DECREF(d);
    if (!err) PyErr_SetNone(PyExc_GeneratorExit);
    resume_leaf(self, nullptr);
    PyObject *res = nullptr;
    PySendResult r = after_resume(self, &res);
    // The frame swallowed GeneratorExit and awaited again. The yielded value is dropped, the frame
    // is destroyed, and the close fails.
    if (r == PYGEN_NEXT) {
        Py_DECREF(res);
        self->state = coro_state::finished;
        destroy_root(self);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(res);
        Py_RETURN_NONE;
    }
    // A frame that ends with GeneratorExit or StopIteration counts as closed cleanly.
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// The pending exception is saved and restored because finalizers can run while an error is set. A
// never-started coroutine that still has a frame warns that it was never awaited. A suspended one
// is closed so its C++ frames unwind, and a failure is reported as unraisable.
void coro_finalize(PyObject *o) {
    auto *self = reinterpret_cast<PyCoro *>(o);
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (self->state == coro_state::created && self->root) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", self->qualname) < 0)
            PyErr_WriteUnraisable(o);
    } else if (self->state == coro_state::suspended) {
        PyObject *r = coro_close(o, nullptr);
        if (r)
            Py_DECREF(r);
        else
            PyErr_WriteUnraisable(o);
    }
    PyErr_Restore(type, value, tb);
}

// Only Python references held directly by the object are reported; objects held inside C++ frame
// locals are not visited.
int coro_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<PyCoro *>(o);
    Py_VISIT(self->st.delegate);
    Py_VISIT(self->st.pending_yield);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    return 0;
}

int coro_clear(PyObject *o) {
    auto *self = reinterpret_cast<PyCoro *>(o);
    // A frame that is currently executing is not destroyed; the names are cleared in every state.
    if (self->state != coro_state::running) {
        self->state = coro_state::finished;
        destroy_root(self);
    }
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    return 0;
}

void coro_dealloc(PyObject *o) {
    auto *self = reinterpret_cast<PyCoro *>(o);
    PyObject_GC_UnTrack(o);
    // The finalizer may resurrect the object through coro_close or the warning; in that case
    // deallocation stops here.
    if (PyObject_CallFinalizerFromDealloc(o) < 0) return;  // resurrected
    if (self->weakreflist) PyObject_ClearWeakRefs(o);
    destroy_root(self);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    // st was placement-constructed in wrap_root, so its destructor is called by hand before the
    // raw memory is freed.
    self->st.~driver_state();
    Py_TYPE(o)->tp_free(o);
}

// await on the object returns the object itself, because it is its own iterator, as a native
// coroutine is.
PyObject *coro_await(PyObject *o) { return Py_NewRef(o); }

PyObject *coro_repr(PyObject *o) {
    auto *self = reinterpret_cast<PyCoro *>(o);
    return PyUnicode_FromFormat("<cpp_coroutine object %S at %p>", self->qualname, o);
}

PyObject *get_name(PyObject *o, void *) { return Py_NewRef(reinterpret_cast<PyCoro *>(o)->name); }
PyObject *get_qualname(PyObject *o, void *) { return Py_NewRef(reinterpret_cast<PyCoro *>(o)->qualname); }
PyObject *get_running(PyObject *o, void *) {
    return PyBool_FromLong(reinterpret_cast<PyCoro *>(o)->state == coro_state::running);
}
PyObject *get_suspended(PyObject *o, void *) {
    return PyBool_FromLong(reinterpret_cast<PyCoro *>(o)->state == coro_state::suspended);
}
PyObject *get_await(PyObject *o, void *) {
    PyObject *d = reinterpret_cast<PyCoro *>(o)->st.delegate;
    return Py_NewRef(d ? d : Py_None);
}
// cr_frame and cr_code return None because no Python frame or code object exists for C++ frames.
PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", (PyCFunction)coro_send, METH_O, "send(value) -> the next value the coroutine yields"},
    {"throw", (PyCFunction)(void (*)(void))coro_throw, METH_FASTCALL, "throw(exc) -> raise exc inside the coroutine"},
    {"close", (PyCFunction)coro_close, METH_NOARGS, "close() -> raise GeneratorExit inside the coroutine"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_none, nullptr, nullptr, nullptr},
    {"cr_code", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Provides am_await and am_send, with no async-iterator slots. am_send lets PyIter_Send drive the
// object without creating a StopIteration per step.
PyAsyncMethods coro_as_async = {coro_await, nullptr, nullptr, coro_am_send};

PyTypeObject make_coro_type() {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "orvanta_bridge.cpp_coroutine";
    t.tp_basicsize = sizeof(PyCoro);
    t.tp_dealloc = coro_dealloc;
    t.tp_as_async = &coro_as_async;
    t.tp_repr = coro_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t.tp_traverse = coro_traverse;
    t.tp_clear = coro_clear;
    t.tp_weaklistoffset = offsetof(PyCoro, weakreflist);
    t.tp_iternext = coro_iternext;
    t.tp_methods = coro_methods;
    t.tp_getset = coro_getset;
    t.tp_finalize = coro_finalize;
    return t;
}

PyTypeObject coro_type_storage = make_coro_type();

// The registration makes isinstance checks against collections.abc.Coroutine true;
// asyncio.iscoroutine relies on those checks.
void register_coroutine_abc(PyObject *type) {
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(py::handle(type));
}

// The static type is readied and registered on first use; the GIL serialises the ready flag.
PyTypeObject *coro_type() {
    static bool ready = false;  // guarded by the GIL
    if (!ready) {
        if (PyType_Ready(&coro_type_storage) < 0) throw py::error_already_set();
        ready = true;
        register_coroutine_abc(reinterpret_cast<PyObject *>(&coro_type_storage));
    }
    return &coro_type_storage;
}

// ---------------------------------------------------------------------------
// coroutine_function

struct CoroFunc {
    PyObject_HEAD
    PyObject *func;
    PyObject *dict;
    PyObject *weakreflist;
    vectorcallfunc vectorcall;
};

// Calls are forwarded unchanged through vectorcall, so argument errors surface when the function
// is called rather than when its result is awaited.
PyObject *cf_vectorcall(PyObject *o, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    return PyObject_Vectorcall(reinterpret_cast<CoroFunc *>(o)->func, args, nargsf, kwnames);
}

// Accessed on an instance, it binds as a method; accessed on the class, or with None, it returns
// itself, as a plain function does.
PyObject *cf_descr_get(PyObject *o, PyObject *obj, PyObject *) {
    if (!obj || obj == Py_None) return Py_NewRef(o);
    return PyMethod_New(o, obj);
}

int cf_traverse(PyObject *o, visitproc visit, void *arg) {
    auto *self = reinterpret_cast<CoroFunc *>(o);
    Py_VISIT(self->func);
    Py_VISIT(self->dict);
    return 0;
}

int cf_clear(PyObject *o) {
    auto *self = reinterpret_cast<CoroFunc *>(o);
    Py_CLEAR(self->func);
    Py_CLEAR(self->dict);
    return 0;
}

void cf_dealloc(PyObject *o) {
    PyObject_GC_UnTrack(o);
    if (reinterpret_cast<CoroFunc *>(o)->weakreflist) PyObject_ClearWeakRefs(o);
    cf_clear(o);
    Py_TYPE(o)->tp_free(o);
}

PyObject *cf_repr(PyObject *o) {
    // PyDict_GetItemString returns a borrowed reference or null without setting an error; a
    // missing __qualname__ shows as None.
    PyObject *q = PyDict_GetItemString(reinterpret_cast<CoroFunc *>(o)->dict, "__qualname__");
    return PyUnicode_FromFormat("<cpp_coroutine_function %S at %p>", q ? q : Py_None, o);
}

// Pickled by reference, like a function defined in a module.
PyObject *cf_reduce(PyObject *o, PyObject *) {
    // Returning a string makes pickle store a reference by module and qualname, and loading looks
    // the name up again.
    PyObject *q = PyDict_GetItemString(reinterpret_cast<CoroFunc *>(o)->dict, "__qualname__");
    if (!q) {
        PyErr_SetString(PyExc_TypeError, "cannot pickle a coroutine function without __qualname__");
        return nullptr;
    }
    return Py_NewRef(q);
}

PyMethodDef cf_methods[] = {
    {"__reduce__", cf_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject make_cf_type() {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "orvanta_bridge.cpp_coroutine_function";
    t.tp_basicsize = sizeof(CoroFunc);
    t.tp_dealloc = cf_dealloc;
    t.tp_vectorcall_offset = offsetof(CoroFunc, vectorcall);
    t.tp_call = PyVectorcall_Call;
    t.tp_repr = cf_repr;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    t.tp_traverse = cf_traverse;
    t.tp_clear = cf_clear;
    t.tp_weaklistoffset = offsetof(CoroFunc, weakreflist);
    t.tp_dictoffset = offsetof(CoroFunc, dict);
    t.tp_descr_get = cf_descr_get;
    t.tp_methods = cf_methods;
    return t;
}

PyTypeObject cf_type_storage = make_cf_type();

PyTypeObject *cf_type() {
    static bool ready = false;  // guarded by the GIL
    if (!ready) {
        if (PyType_Ready(&cf_type_storage) < 0) throw py::error_already_set();
        ready = true;
    }
    return &cf_type_storage;
}

// The code object `inspect` reads: that of `async def f(*args, **kwargs)`.
py::object coroutine_code_template() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> store;
    return store
        .call_once_and_store_result([] {
            py::dict g;
            py::exec("async def _cpp_coroutine_function(*args, **kwargs):\n    pass\n", g);
            return g["_cpp_coroutine_function"].attr("__code__");
        })
        .get_stored();
}

}  // namespace

// Native coroutines, this type and iterable-coroutine generators serve as their own iterators.
// Anything else goes through __await__, whose result must be an iterator and not a coroutine, with
// the interpreter's error texts.
PyObject *get_awaitable_iter(PyObject *o) {
    if (PyCoro_CheckExact(o) || Py_TYPE(o) == &coro_type_storage || is_iterable_coroutine_generator(o))
        return Py_NewRef(o);
    unaryfunc getter = Py_TYPE(o)->tp_as_async ? Py_TYPE(o)->tp_as_async->am_await : nullptr;
    if (!getter) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(o)->tp_name);
        return nullptr;
    }
    PyObject *res = getter(o);
    if (!res) return nullptr;
    if (PyCoro_CheckExact(res) || is_iterable_coroutine_generator(res)) {
        PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
        Py_DECREF(res);
        return nullptr;
    }
    if (!PyIter_Check(res)) {
        PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(res)->tp_name);
        Py_DECREF(res);
        return nullptr;
    }
    return res;
}

// The first step runs eagerly by sending None to the fresh iterator. If it returns at once, the
// result is stored and the frame never suspends. If it yields, the iterator and the yielded value
// go to the driver, and after_resume passes that value up.
bool py_awaiter::await_ready() {
    PyObject *it = get_awaitable_iter(awaitable.ptr());
    if (!it) throw py::error_already_set();
    PyObject *res = nullptr;
    PySendResult r = PyIter_Send(it, Py_None, &res);
    if (r == PYGEN_RETURN) {
        Py_DECREF(it);
        result = res;
        return true;
    }
    if (r == PYGEN_ERROR) {
        Py_DECREF(it);
        throw py::error_already_set();
    }
    // The driver takes the iterator reference; coro_drive or destroy_root releases it later.
    driver->delegate = it;
    driver->pending_yield = res;
    return false;
}

// PyObject_GC_New returns raw memory, so driver_state is placement-constructed. The root promise
// points at st, and each child task copies that pointer from its parent when it is awaited.
py::object wrap_root(task<py::object> root, py::object name, py::object qualname) {
    PyTypeObject *t = coro_type();
    auto *self = PyObject_GC_New(PyCoro, t);
    if (!self) throw py::error_already_set();
    new (&self->st) driver_state();
    self->root = root.release();
    self->root.promise().driver = &self->st;
    self->name = name.release().ptr();
    self->qualname = qualname.release().ptr();
    self->weakreflist = nullptr;
    self->state = coro_state::created;
    PyObject_GC_Track(reinterpret_cast<PyObject *>(self));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
}

}  // namespace detail

// inspect treats an object that has __code__, __name__, __defaults__, __kwdefaults__ and
// __annotations__ as function-like. It then reads CO_COROUTINE from the template's code flags, so
// iscoroutinefunction is true.
py::object coroutine_function(py::object func, py::str name, py::str qualname, py::object module) {
    PyTypeObject *t = detail::cf_type();
    auto *self = PyObject_GC_New(detail::CoroFunc, t);
    if (!self) throw py::error_already_set();
    self->func = func.release().ptr();
    self->dict = nullptr;
    self->weakreflist = nullptr;
    self->vectorcall = detail::cf_vectorcall;
    auto obj = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject *>(self));
    py::dict d;
    d["__name__"] = name;
    d["__qualname__"] = qualname;
    d["__module__"] = module;
    d["__doc__"] = py::getattr(py::handle(self->func), "__doc__", py::none());
    d["__code__"] = detail::coroutine_code_template().attr("replace")(py::arg("co_name") = name,
                                                                       py::arg("co_qualname") = qualname);
    d["__defaults__"] = py::none();
    d["__kwdefaults__"] = py::none();
    d["__annotations__"] = py::dict();
    d["__signature__"] = py::none();
    self->dict = d.release().ptr();
    PyObject_GC_Track(reinterpret_cast<PyObject *>(self));
    return obj;
}

// A non-awaitable value is returned unchanged without any suspension. An awaitable one is awaited
// through a py_awaiter.
task<py::object> maybe_await(py::object value) {
    if (is_awaitable(value)) co_return co_await std::move(value);
    co_return value;
}

// Applies the same acceptance tests as get_awaitable_iter without calling __await__, so nothing
// runs and no error is raised.
bool is_awaitable(py::handle o) {
    PyObject *p = o.ptr();
    if (PyCoro_CheckExact(p) || Py_TYPE(p) == &detail::coro_type_storage) return true;
    if (Py_TYPE(p)->tp_as_async && Py_TYPE(p)->tp_as_async->am_await) return true;
    return detail::is_iterable_coroutine_generator(p);
}

}  // namespace orvanta
