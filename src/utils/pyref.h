// Python references and errors, the rules in one place.
//
//   Ref       owns one reference. Ref::steal(p) takes over a new reference
//             (what most C API calls return); Ref::take(p) adds one to a
//             borrowed pointer. The destructor gives the reference back.
//   Borrowed  a pointer that owns nothing; it must not outlive its owner.
//   PyErr     a Python exception taken off the interpreter's error indicator,
//             owned until it is restored (handed back to the interpreter) or
//             dropped.
//   Result<T> either a T or the PyErr that stopped the operation. Callers
//             pass the error on unchanged.
//   InternalFault  a C++ exception for a broken invariant of the module; it
//             is caught at every entry point and never reaches the
//             interpreter as a C++ exception.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace mavu {

namespace compat {
// Defined with the other version differences in utils/compat.h, which is
// included at the end of this header: it needs the types below.
inline bool interpreter_finalizing() noexcept;
}  // namespace compat

class Borrowed {
public:
    constexpr Borrowed() noexcept = default;
    constexpr Borrowed(PyObject* p) noexcept : p_(p) {}  // NOLINT: implicit by design
    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Whether this thread may give references back. A daemon thread that wants
// the interpreter lock back while the interpreter shuts down is ended on the
// spot (pthread_exit); the forced unwind runs the destructors of the native
// frames on its stack without the interpreter lock, while the main thread
// tears the interpreter down. Freeing an object there crashes the process
// at exit, so such a thread leaves its references alone: the process is
// ending anyway.
inline bool may_release_references() noexcept {
    if (!compat::interpreter_finalizing()) return true;
    return PyGILState_Check() != 0;
}

class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref take(Borrowed b) noexcept {
        Py_XINCREF(b.get());
        return Ref(b.get());
    }
    static Ref none() noexcept { return take(Py_None); }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
            if (old != nullptr && may_release_references()) Py_DECREF(old);
        }
        return *this;
    }
    ~Ref() {
        if (p_ != nullptr && may_release_references()) Py_DECREF(p_);
    }

    PyObject* get() const noexcept { return p_; }
    Borrowed borrow() const noexcept { return Borrowed(p_); }
    operator Borrowed() const noexcept { return Borrowed(p_); }  // NOLINT
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // Hands the reference to a C API call that steals it.
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    Ref copy() const noexcept { return take(p_); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A fetched Python exception (normalised to an instance).
class PyErr {
public:
    // Takes the pending exception off the error indicator. If none is
    // pending (a C API contract was broken), a SystemError stands in.
    static PyErr fetch();
    // Makes a new exception of `type` with `message`.
    static PyErr format(PyObject* type, const char* message);
    static PyErr from_instance(Ref exc) { return PyErr(std::move(exc)); }

    PyErr(PyErr&&) noexcept = default;
    PyErr& operator=(PyErr&&) noexcept = default;

    // Sets it as the interpreter's pending exception.
    void restore() &&;
    PyObject* exception() const noexcept { return exc_.get(); }
    // The exception instance, leaving this empty.
    Ref into_exception() && noexcept { return std::move(exc_); }
    bool matches(PyObject* type) const noexcept {
        return PyErr_GivenExceptionMatches(exc_.get(), type) != 0;
    }

private:
    explicit PyErr(Ref exc) : exc_(std::move(exc)) {}
    Ref exc_;
};

struct Unit {};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
    Result(PyErr err) : v_(std::move(err)) {}  // NOLINT
    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    PyErr&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, PyErr> v_;
};

// The outcome of an operation that gives no value: one pointer, null when
// it went well, so that code which returns one per step (the value
// encoder's walk) pays a null check and nothing more.
template <>
class [[nodiscard]] Result<Unit> {
public:
    Result() noexcept = default;
    Result(Unit) noexcept {}                                           // NOLINT: implicit by design
    Result(PyErr err) noexcept : exc_(std::move(err).into_exception()) {}  // NOLINT
    bool ok() const noexcept { return !exc_; }
    explicit operator bool() const noexcept { return ok(); }
    Unit value() const noexcept { return {}; }
    PyErr error() && { return PyErr::from_instance(std::move(exc_)); }

private:
    Ref exc_;
};

using Status = Result<Unit>;
inline Status ok_status() noexcept { return Status(); }

// Turns the C API convention (null / -1 with the error set) into results.
inline Result<Ref> checked(PyObject* new_ref) {
    if (new_ref == nullptr) return PyErr::fetch();
    return Ref::steal(new_ref);
}
inline Status checked_status(int rc) {
    if (rc < 0) return PyErr::fetch();
    return ok_status();
}

// A violated invariant. Carries the message that users see.
class InternalFault {
public:
    explicit InternalFault(std::string message) : message_(std::move(message)) {}
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// Fault message followed by ": " and the description of the Python error
// that caused it (the error is consumed).
[[noreturn]] void fault_with_error(const char* message, PyErr err);

}  // namespace mavu

// Unwraps a Result into `var`, or returns its error from the enclosing
// function. The enclosing function must itself return a Result.
#define MAVU_TRY_ASSIGN(var, expr)                                 \
    auto var##_result_ = (expr);                                   \
    if (!var##_result_.ok()) return std::move(var##_result_).error(); \
    auto var = std::move(var##_result_).value()

#define MAVU_TRY(expr)                                             \
    do {                                                           \
        auto mavu_status_ = (expr);                                \
        if (!mavu_status_.ok()) return std::move(mavu_status_).error(); \
    } while (0)

#include "utils/compat.h"  // IWYU pragma: export
