// How deep the native JSON writer and reader go, and the guard of each level.
#pragma once

#include "pyext/ref.hpp"

namespace json_nesting {

// Deep enough for any real record, and below the depth at which json's own
// encoder runs out of stack even in a thread with the smallest stack that
// threading.stack_size() allows (about 40 nested dicts there).
inline constexpr int kMaxDepth = 32;

// One level of nesting: refused (by throwing `Refused`) beyond kMaxDepth, and
// where the interpreter's stack guard (which json's own code also asks at
// each level) finds the thread's stack nearly used.
template <class Refused>
class StackGuard {
 public:
  explicit StackGuard(int depth) {
    if (depth > kMaxDepth || Py_EnterRecursiveCall("") != 0) throw Refused{};
  }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;
  ~StackGuard() { Py_LeaveRecursiveCall(); }
};

}  // namespace json_nesting
