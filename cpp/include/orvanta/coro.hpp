// C++20 coroutines that Python awaits and that await Python awaitables.
//
// A `task<T>` is a lazily started C++ coroutine. Awaited from another task it
// runs inline (symmetric transfer, no Python object in between). Handed to
// Python (`to_python`, `def_async`) it becomes a coroutine object that asyncio
// drives like a native one: what the awaited Python iterator yields goes up to
// the Task, `send`/`throw`/`close` go down to it, and its result or exception
// resumes the innermost C++ frame.
//
// Rules for coroutine bodies: take parameters by value (a reference dangles
// once the caller returns), never use a capturing lambda as a coroutine, never
// `co_await` inside a `catch` block, and keep the GIL held across `co_await`.
//
// Await in a statement of its own (`auto x = co_await f(a);`, `co_await x;`,
// `co_return co_await f(a);`), its arguments plain names, and make the awaited
// object in the statement before when making it takes temporaries (an
// attribute, a call's result, a text built in place, another `co_await`):
// `py::object call = obj.attr("m")(a); py::object r = co_await std::move(call);`.
// Every temporary of the awaiting full-expression lives across the suspension
// in the frame, where GCC 12 destroys some twice (those of a `?:`: a double
// Py_DECREF, met as heap corruption); and a `co_await` inside `+` or a call's
// arguments runs in an order the standard leaves open.
#pragma once

#include <pybind11/pybind11.h>

#include <coroutine>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace orvanta {
namespace py = pybind11;

namespace detail {

struct py_awaiter;

// State shared by every frame of one Python-visible coroutine object.
struct driver_state {
    PyObject *delegate = nullptr;        // iterator of the Python awaitable being awaited
    PyObject *pending_yield = nullptr;   // value the delegate yielded, to pass up
    std::coroutine_handle<> leaf;        // innermost suspended frame
    py_awaiter *awaiter = nullptr;       // where the delegate's outcome goes
};

// Returns a new reference to the iterator that `await obj` would drive, or
// raises TypeError naming the type when obj is not awaitable.
PyObject *get_awaitable_iter(PyObject *obj);

struct py_awaiter {
    py::object awaitable;
    driver_state *driver;
    PyObject *result = nullptr;                // owned
    std::optional<py::error_already_set> error;

    py_awaiter(py::object a, driver_state *d) : awaitable(std::move(a)), driver(d) {}
    py_awaiter(py_awaiter &&o) noexcept
        : awaitable(std::move(o.awaitable)), driver(o.driver), result(o.result), error(std::move(o.error)) {
        o.result = nullptr;
    }
    ~py_awaiter() { Py_XDECREF(result); }

    bool await_ready();
    void await_suspend(std::coroutine_handle<> h) noexcept {
        driver->leaf = h;
        driver->awaiter = this;
    }
    py::object await_resume() {
        if (error) {
            py::error_already_set e = std::move(*error);
            error.reset();
            throw e;
        }
        PyObject *r = result;
        result = nullptr;
        return py::reinterpret_steal<py::object>(r);
    }
};

template <class T>
struct value_holder {
    std::optional<T> value;
    template <class U>
    void return_value(U &&v) { value.emplace(std::forward<U>(v)); }
    T take() { return std::move(*value); }
};
template <>
struct value_holder<void> {
    void return_void() noexcept {}
    void take() noexcept {}
};

}  // namespace detail

template <class T = py::object>
class task;

namespace detail {

template <class T>
struct task_promise : value_holder<T> {
    driver_state *driver = nullptr;
    std::coroutine_handle<> continuation;
    std::exception_ptr error;

    task<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() noexcept { return {}; }

    struct final_awaiter {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<task_promise> h) noexcept {
            auto c = h.promise().continuation;
            return c ? c : std::noop_coroutine();
        }
        void await_resume() noexcept {}
    };
    final_awaiter final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { error = std::current_exception(); }

    template <class U>
    auto await_transform(task<U> &&t) noexcept;
    py_awaiter await_transform(py::object o) { return py_awaiter(std::move(o), driver); }
    py_awaiter await_transform(py::handle h) { return py_awaiter(py::reinterpret_borrow<py::object>(h), driver); }
    template <class O>
        requires std::is_base_of_v<py::object, std::remove_cvref_t<O>>
    py_awaiter await_transform(O &&o) {
        return py_awaiter(py::object(std::forward<O>(o)), driver);
    }
};

}  // namespace detail

template <class T>
class [[nodiscard]] task {
public:
    using promise_type = detail::task_promise<T>;
    using handle_type = std::coroutine_handle<promise_type>;

    task() noexcept = default;
    explicit task(handle_type h) noexcept : h_(h) {}
    task(task &&o) noexcept : h_(std::exchange(o.h_, {})) {}
    task &operator=(task &&o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, {});
        }
        return *this;
    }
    task(const task &) = delete;
    task &operator=(const task &) = delete;
    ~task() { reset(); }

    handle_type handle() const noexcept { return h_; }
    handle_type release() noexcept { return std::exchange(h_, {}); }

    struct awaiter {
        handle_type child;
        bool await_ready() const noexcept { return !child || child.done(); }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
            child.promise().driver = parent.promise().driver;
            child.promise().continuation = parent;
            return child;
        }
        T await_resume() {
            if (!child) throw std::logic_error("await on an empty task");
            auto &p = child.promise();
            if (p.error) std::rethrow_exception(p.error);
            return p.take();
        }
    };

private:
    void reset() noexcept {
        if (h_) {
            h_.destroy();
            h_ = {};
        }
    }
    handle_type h_;
};

namespace detail {
template <class T>
task<T> task_promise<T>::get_return_object() noexcept {
    return task<T>(std::coroutine_handle<task_promise>::from_promise(*this));
}
template <class T>
template <class U>
auto task_promise<T>::await_transform(task<U> &&t) noexcept {
    return typename task<U>::awaiter{t.handle()};
}

inline task<py::object> box_task(task<py::object> t) { return t; }
template <class T>
task<py::object> box_task(task<T> t) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(t);
        co_return py::none();
    } else {
        T value = co_await std::move(t);
        co_return py::cast(std::move(value));
    }
}

py::object wrap_root(task<py::object> root, py::object name, py::object qualname);
}  // namespace detail

// Wraps a task as a Python coroutine object (the frame runs when awaited).
template <class T>
py::object to_python(task<T> t, const char *name = "cpp_coroutine", const char *qualname = nullptr) {
    return detail::wrap_root(detail::box_task(std::move(t)), py::str(name), py::str(qualname ? qualname : name));
}

// Marks `func` (any callable returning an awaitable) as a coroutine function:
// `inspect.iscoroutinefunction` is true, calling it calls `func` at once
// (argument errors surface at call time), and it binds as a method.
py::object coroutine_function(py::object func, py::str name, py::str qualname, py::object module);

namespace detail {
template <class F>
struct fn_traits : fn_traits<decltype(&F::operator())> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> {
    using result = R;
    using ptr = R (*)(A...);
};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using result = R;
    using ptr = R (*)(A...);
};

template <class R, class... A, class... Extra>
py::cpp_function make_async_callable(R (*fn)(A...), const char *name, const char *qualname, const Extra &...extra) {
    struct names {
        std::string name, qualname;
    };
    names n{name, qualname};
    return py::cpp_function(
        [fn, n](A... args) -> py::object {
            return to_python(fn(std::forward<A>(args)...), n.name.c_str(), n.qualname.c_str());
        },
        py::name(name), extra...);
}
}  // namespace detail

// Builds a Python callable that looks like `async def` from a function (or a
// non-capturing lambda) that returns task<T>.
template <class F, class... Extra>
py::object async_function(F &&f, const char *name, const char *qualname, py::object module, const Extra &...extra) {
    using traits = detail::fn_traits<std::remove_cvref_t<F>>;
    typename traits::ptr fp = f;
    auto cf = detail::make_async_callable(fp, name, qualname, extra...);
    return coroutine_function(cf, py::str(name), py::str(qualname), module);
}

// Defines `async def name(...)` on a module.
template <class F, class... Extra>
void def_async(py::module_ &m, const char *name, F &&f, const Extra &...extra) {
    m.attr(name) = async_function(std::forward<F>(f), name, name, m.attr("__name__"), extra...);
}

// True when `await o` would be accepted.
bool is_awaitable(py::handle o);

// Awaits `value` when it is awaitable and returns it as it is otherwise, so a
// hook may be written either as `def` or as `async def`.
task<py::object> maybe_await(py::object value);

}  // namespace orvanta
