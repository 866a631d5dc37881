// Owning references and the error that carries a pending Python exception.
//
// Every object the module code holds is a Ref: made only through steal()
// (adopt a new reference) or borrow() (take one more), so each ownership
// decision is visible where it is made. A C API call that fails leaves its
// exception set and throws PyErrorSet; the boundary with the interpreter
// (see boundary.hpp) turns that back into NULL or -1.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace pyext {

// The Python exception is already set; nothing else to carry.
struct PyErrorSet {};

[[noreturn]] inline void raise_pending() { throw PyErrorSet{}; }

// Sets a Python exception and throws.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PyErrorSet{};
}

template <class... A>
[[noreturn]] void raise_format(PyObject* type, const char* format, A... args) {
  PyErr_Format(type, format, args...);
  throw PyErrorSet{};
}

// Checks the -1 of int-returning C API calls.
inline int check(int status) {
  if (status < 0) raise_pending();
  return status;
}

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref& other) noexcept : p_(Py_XNewRef(other.p_)) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  // Adopts a new reference; a NULL result means the call failed.
  friend Ref steal(PyObject* o) {
    if (o == nullptr) raise_pending();
    return Ref(o);
  }
  // Takes one more reference to a borrowed object; NULL means failure.
  friend Ref borrow(PyObject* o) {
    if (o == nullptr) raise_pending();
    return Ref(Py_NewRef(o));
  }
  // Adopts a reference that may be NULL without an error (optional lookups).
  friend Ref steal_optional(PyObject* o) noexcept { return Ref(o); }

  PyObject* get() const noexcept { return p_; }
  operator PyObject*() const noexcept { return p_; }  // NOLINT: a handle reads like one
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller (the interpreter, at a boundary).
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  explicit Ref(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

Ref steal(PyObject* o);
Ref borrow(PyObject* o);
Ref steal_optional(PyObject* o) noexcept;

}  // namespace pyext
