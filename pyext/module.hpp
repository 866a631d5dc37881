// Module initialisation: multi-phase (create, then exec), with the guards that
// keep a module to one initialisation per process and to one interpreter.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "pyext/boundary.hpp"
#include "pyext/objects.hpp"

namespace pyext {

// Per-module, process-wide: which interpreter loaded it and the module object
// its exec step ran on. Raw pointers on purpose: they must outlive any
// static destructor that would run after the interpreter has finalised.
// Interpreters with a GIL of their own may import at the same moment, so the
// first claim is atomic; the module object is only touched by the
// interpreter that holds the claim.
struct ModuleGuard {
  const char* short_name;
  PyObject* module = nullptr;
  std::atomic<std::int64_t> interpreter_id = -1;
};

// Claims the module for the running interpreter, or refuses another one.
inline bool claim_interpreter(ModuleGuard& guard) noexcept {
  std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return false;
  std::int64_t expected = -1;
  if (guard.interpreter_id.compare_exchange_strong(expected, current) || expected == current) return true;
  PyErr_SetString(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one interpreter per "
                  "process.");
  return false;
}

// The create slot: refuses a second interpreter, and hands back the module
// already made so that importing again yields the same object.
inline PyObject* guarded_create(ModuleGuard& guard, PyObject* spec) noexcept {
  if (!claim_interpreter(guard)) return nullptr;
  if (guard.module != nullptr) return Py_NewRef(guard.module);
  return guarded_object([&] {
    Ref name = attr(spec, "name");
    return steal(PyModule_NewObject(name));
  });
}

// The exec slot: runs body(module) once. On another module object it fails;
// on the same one (a repeated import) it does nothing. A body that fails
// leaves the guard as it was before, so a later import starts afresh.
template <class F>
int guarded_exec(ModuleGuard& guard, PyObject* module, F&& body) noexcept {
  if (!claim_interpreter(guard)) return -1;
  if (guard.module != nullptr) {
    if (guard.module == module) return 0;
    PyErr_Format(PyExc_RuntimeError, "Module '%s' has already been imported. Re-initialisation is not supported.",
                 guard.short_name);
    return -1;
  }
  guard.module = Py_NewRef(module);
  int status = guarded(-1, [&] {
    body(module);
    return 0;
  });
  if (status < 0) Py_CLEAR(guard.module);
  return status;
}

// The module definition: multi-phase initialisation with the guards above,
// declared fit for every kind of interpreter, even one with its own GIL, so
// that every second interpreter reaches the guard and gets its message; and
// relying on the GIL (nothing here is made for free threading).
template <ModuleGuard& guard, void (*body)(PyObject*)>
PyObject* module_init(const char* name, const char* doc) {
  static PyModuleDef_Slot slots[] = {
      {Py_mod_create,
       reinterpret_cast<void*>(+[](PyObject* spec, PyModuleDef*) { return guarded_create(guard, spec); })},
      {Py_mod_exec, reinterpret_cast<void*>(+[](PyObject* module) { return guarded_exec(guard, module, body); })},
      {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
      {Py_mod_gil, Py_MOD_GIL_USED},
      {0, nullptr},
  };
  static PyModuleDef definition = {
      PyModuleDef_HEAD_INIT, name, doc, 0, nullptr, slots, nullptr, nullptr, nullptr,
  };
  return PyModuleDef_Init(&definition);
}

}  // namespace pyext
