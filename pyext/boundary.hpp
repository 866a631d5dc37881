// The boundary with the interpreter: no C++ exception may cross it.
#pragma once

#include <exception>
#include <new>

#include "pyext/ref.hpp"

namespace pyext {

// Runs body() and turns a thrown error into the pending Python exception.
// Returns the body's result, or `failed` when it threw.
template <class R, class F>
R guarded(R failed, F&& body) noexcept {
  try {
    return body();
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
  return failed;
}

// For entry points that return a new reference or NULL.
template <class F>
PyObject* guarded_object(F&& body) noexcept {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* { return body().release(); });
}

// Runs `cleanup` (closing a file, removing a temporary one) while a pending
// exception is set aside, then restores it: the first error is the one to
// report, so an error of the cleanup itself is dropped.
template <class F>
void cleanup_keeping_error(F&& cleanup) noexcept {
  PyObject* pending = PyErr_GetRaisedException();
  guarded(0, [&] {
    cleanup();
    return 0;
  });
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

// The body of an except clause: while it lives, `err` is the exception being
// handled, as in Python's handler (sys.exception() returns it, and an error
// raised meanwhile takes it as its __context__). The pending error, if any,
// is left alone.
class Handling {
 public:
  explicit Handling(PyObject* err) noexcept : previous_(PyErr_GetHandledException()) { PyErr_SetHandledException(err); }
  ~Handling() {
    PyErr_SetHandledException(previous_);
    Py_XDECREF(previous_);
  }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

 private:
  PyObject* previous_;
};

// `except classes:` tested against `err`: a class or a tuple of classes, each
// of which must be an exception class, as the interpreter requires.
inline bool except_matches(PyObject* err, PyObject* classes) {
  const bool is_tuple = PyTuple_Check(classes);
  const Py_ssize_t count = is_tuple ? PyTuple_GET_SIZE(classes) : 1;
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!PyExceptionClass_Check(is_tuple ? PyTuple_GET_ITEM(classes, i) : classes)) {
      raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    }
  }
  return PyErr_GivenExceptionMatches(err, classes) != 0;
}

// True, with the exception cleared, when the pending one is of `type`.
inline bool clear_if(PyObject* type) noexcept {
  if (!PyErr_ExceptionMatches(type)) return false;
  PyErr_Clear();
  return true;
}

}  // namespace pyext
