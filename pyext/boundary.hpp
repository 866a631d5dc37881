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

}  // namespace pyext
