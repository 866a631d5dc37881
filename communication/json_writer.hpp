// A native writer for the text of json.dumps(value, indent=2, ensure_ascii=False),
// straight into UTF-8 bytes.
//
// Contract: json_writer::dump(value, out, newline) appends to `out` exactly
// the UTF-8 encoding of json.dumps(value, indent=2, ensure_ascii=False), with
// each line break written as `newline` ("\n", or "\r\n" where text files end
// lines so), and returns true. It takes only values of the exact built-in
// types str, int, float, bool, None, list and dict with exact-str keys,
// nested at most kMaxDepth containers deep. On anything else (a subclass, a
// tuple, a non-str key, a lone surrogate, a deeper or circular structure, an
// int whose decimal form the interpreter refuses) it returns false with `out`
// as it was and no Python exception set: the caller then takes json.dumps,
// which gives the exact error or text.
//
// It runs no Python code: only exact types are read, through their C layout,
// so no container can change while it is written. Needs the GIL.
#pragma once

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "pyext/ref.hpp"

namespace json_writer {

// Deep enough for any real record, far below the depth at which the
// interpreter's own encoder would run out of stack.
inline constexpr int kMaxDepth = 100;

namespace detail {

// A value the writer does not take; the caller falls back.
struct Refused {};

// JSON's escapes for the characters below 0x80: 0 means written as is,
// 'u' means \u00XX, anything else is the letter after the backslash.
struct EscapeTable {
  char code[128] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code['"'] = '"';
    code['\\'] = '\\';
    code['\n'] = 'n';
    code['\r'] = 'r';
    code['\t'] = 't';
    code['\b'] = 'b';
    code['\f'] = 'f';
  }
};
inline constexpr EscapeTable kEscapes{};

class Writer {
 public:
  Writer(std::string& out, std::string_view newline) : out_(out), newline_(newline) {
    pad_.reserve(newline.size() + 2 * kMaxDepth);
    pad_.append(newline);
    pad_.append(2 * kMaxDepth, ' ');
  }

  void value(PyObject* o, int depth) {
    PyTypeObject* type = Py_TYPE(o);
    if (o == Py_None) {
      out_.append("null", 4);
    } else if (o == Py_True) {
      out_.append("true", 4);
    } else if (o == Py_False) {
      out_.append("false", 5);
    } else if (type == &PyUnicode_Type) {
      string(o);
    } else if (type == &PyLong_Type) {
      integer(o);
    } else if (type == &PyFloat_Type) {
      real(PyFloat_AS_DOUBLE(o));
    } else if (type == &PyList_Type) {
      list(o, depth + 1);
    } else if (type == &PyDict_Type) {
      dict(o, depth + 1);
    } else {
      throw Refused{};
    }
  }

 private:
  void line(int depth) { out_.append(pad_.data(), newline_.size() + 2 * static_cast<std::size_t>(depth)); }

  void list(PyObject* o, int depth) {
    if (depth > kMaxDepth) throw Refused{};
    if (PyList_GET_SIZE(o) == 0) {
      out_.append("[]", 2);
      return;
    }
    pyext::Ref hold = pyext::borrow(o);
    out_.push_back('[');
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      if (i != 0) out_.push_back(',');
      line(depth);
      pyext::Ref item = pyext::borrow(PyList_GET_ITEM(o, i));
      value(item, depth);
    }
    line(depth - 1);
    out_.push_back(']');
  }

  void dict(PyObject* o, int depth) {
    if (depth > kMaxDepth) throw Refused{};
    if (PyDict_GET_SIZE(o) == 0) {
      out_.append("{}", 2);
      return;
    }
    pyext::Ref hold = pyext::borrow(o);
    out_.push_back('{');
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* val = nullptr;
    bool first = true;
    while (PyDict_Next(o, &pos, &key, &val)) {
      if (!Py_IS_TYPE(key, &PyUnicode_Type)) throw Refused{};
      pyext::Ref k = pyext::borrow(key), v = pyext::borrow(val);
      if (!first) out_.push_back(',');
      first = false;
      line(depth);
      string(k);
      out_.append(": ", 2);
      value(v, depth);
    }
    line(depth - 1);
    out_.push_back('}');
  }

  // An exact int: the digits of int.__repr__, which for an exact int is the
  // interpreter's C conversion (it refuses beyond sys.get_int_max_str_digits()).
  void integer(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) throw Refused{};
      char buf[24];
      auto result = std::to_chars(buf, buf + sizeof buf, v);
      out_.append(buf, static_cast<std::size_t>(result.ptr - buf));
      return;
    }
    PyObject* text = PyLong_Type.tp_repr(o);
    if (text == nullptr) throw Refused{};
    pyext::Ref hold = pyext::steal(text);
    Py_ssize_t size = 0;
    const char* digits = PyUnicode_AsUTF8AndSize(text, &size);  // ASCII: no copy is cached
    if (digits == nullptr) throw Refused{};
    out_.append(digits, static_cast<std::size_t>(size));
  }

  // float.__repr__: the shortest digits that read back, in positional form
  // for 1e-4 <= |x| < 1e16 (with ".0" when there is no fraction), otherwise
  // as d.ddde+XX with at least two exponent digits.
  void real(double x) {
    if (std::isnan(x)) {
      out_.append("NaN", 3);
      return;
    }
    if (std::isinf(x)) {
      if (x > 0) {
        out_.append("Infinity", 8);
      } else {
        out_.append("-Infinity", 9);
      }
      return;
    }
    char buf[40];
    auto result = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const char* p = buf;
    const char* end = result.ptr;
    if (*p == '-') {
      out_.push_back('-');
      ++p;
    }
    // p: "d[.ddd]e±XX"
    char digits[20];
    int ndigits = 0;
    for (; *p != 'e'; ++p) {
      if (*p != '.') digits[ndigits++] = *p;
    }
    ++p;  // 'e'
    bool negative_exp = *p == '-';
    ++p;
    int exp = 0;
    std::from_chars(p, end, exp);
    if (negative_exp) exp = -exp;
    const int decpt = exp + 1;  // digits are 0.d1d2... * 10**decpt
    const auto nd = static_cast<std::size_t>(ndigits);
    if (decpt <= -4 || decpt > 16) {
      out_.push_back(digits[0]);
      if (ndigits > 1) {
        out_.push_back('.');
        out_.append(digits + 1, nd - 1);
      }
      out_.push_back('e');
      out_.push_back(exp < 0 ? '-' : '+');
      int mag = exp < 0 ? -exp : exp;
      if (mag < 10) out_.push_back('0');
      char ebuf[8];
      auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, mag);
      out_.append(ebuf, static_cast<std::size_t>(er.ptr - ebuf));
    } else if (decpt <= 0) {
      out_.append("0.", 2);
      out_.append(static_cast<std::size_t>(-decpt), '0');
      out_.append(digits, nd);
    } else if (decpt >= ndigits) {
      out_.append(digits, nd);
      out_.append(static_cast<std::size_t>(decpt - ndigits), '0');
      out_.append(".0", 2);
    } else {
      const auto whole = static_cast<std::size_t>(decpt);
      out_.append(digits, whole);
      out_.push_back('.');
      out_.append(digits + whole, nd - whole);
    }
  }

  // A str as json's encoder writes it without ensure_ascii: the escapes of
  // the table, everything else as UTF-8. A lone surrogate has no UTF-8 form.
  void string(PyObject* s) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    out_.push_back('"');
    if (kind == PyUnicode_1BYTE_KIND) {
      const auto* p = static_cast<const Py_UCS1*>(data);
      if (PyUnicode_IS_ASCII(s)) {
        ascii(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
      } else {
        for (Py_ssize_t i = 0; i < n; ++i) code_point(p[i]);
      }
    } else if (kind == PyUnicode_2BYTE_KIND) {
      const auto* p = static_cast<const Py_UCS2*>(data);
      for (Py_ssize_t i = 0; i < n; ++i) code_point(p[i]);
    } else {
      const auto* p = static_cast<const Py_UCS4*>(data);
      for (Py_ssize_t i = 0; i < n; ++i) code_point(p[i]);
    }
    out_.push_back('"');
  }

  // ASCII text: runs that need no escape are copied whole.
  void ascii(const char* p, std::size_t n) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char code = kEscapes.code[static_cast<unsigned char>(p[i])];
      if (code == 0) continue;
      out_.append(p + run, i - run);
      escape(static_cast<unsigned char>(p[i]), code);
      run = i + 1;
    }
    out_.append(p + run, n - run);
  }

  void escape(unsigned c, char code) {
    out_.push_back('\\');
    if (code != 'u') {
      out_.push_back(code);
      return;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out_.append("u00", 3);
    out_.push_back(hex[c >> 4]);
    out_.push_back(hex[c & 0xF]);
  }

  void code_point(Py_UCS4 c) {
    if (c < 0x80) {
      char code = kEscapes.code[c];
      if (code == 0) {
        out_.push_back(static_cast<char>(c));
      } else {
        escape(c, code);
      }
    } else if (c < 0x800) {
      out_.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) throw Refused{};
      out_.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out_.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out_.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out_.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  std::string& out_;
  std::string_view newline_;
  std::string pad_;  // newline followed by the deepest indentation
};

}  // namespace detail

// See the contract at the top of this file.
inline bool dump(PyObject* value, std::string& out, std::string_view newline) noexcept {
  const std::size_t start = out.size();
  try {
    detail::Writer writer(out, newline);
    writer.value(value, 0);
    return true;
  } catch (...) {
    // Refused, or out of memory: the general path gives the exact outcome.
  }
  PyErr_Clear();
  out.resize(start);
  return false;
}

}  // namespace json_writer
