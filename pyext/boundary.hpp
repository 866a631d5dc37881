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

// True, with the exception cleared, when the pending one is of `type`.
inline bool clear_if(PyObject* type) noexcept {
  if (!PyErr_ExceptionMatches(type)) return false;
  PyErr_Clear();
  return true;
}

}  // namespace pyext
