// A native writer for the text of json.dumps(value, indent=2, ensure_ascii=False),
// straight into UTF-8 bytes.
//
// Contract: json_writer::dump(value, out, newline) appends to `out` exactly
// the UTF-8 encoding of json.dumps(value, indent=2, ensure_ascii=False), with
// each line break written as `newline` ("\n", or "\r\n" where text files end
// lines so), and returns true. It takes only values of the exact built-in
// types str, int, float, bool, None, list and dict with exact-str keys,
// nested at most kMaxDepth containers deep. On anything else (a subclass, a
// tuple, a non-str key, a lone surrogate, a deeper or circular structure, a
// thread's stack nearly used, an int whose decimal form the interpreter
// refuses, no memory) it returns false with `out` as it was and no Python
// exception set: the caller then takes json.dumps, which gives the exact
// error or text.
//
// It runs no Python code: only exact types are read, through their C layout,
// so no container can change while it is written. Needs the GIL.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__) || defined(_M_X64) || defined(_M_AMD64)
#include <emmintrin.h>
#define JSON_WRITER_SSE2 1
#endif

#include "communication/json_nesting.hpp"
#include "communication/large_pages.hpp"
#include "communication/shortest_double.hpp"
#include "pyext/ref.hpp"

namespace json_writer {

inline constexpr int kMaxDepth = json_nesting::kMaxDepth;

template <class Out>
class BasicStream;

template <class Out>
bool dump_records(Out& out, std::string_view newline, PyObject* under, std::span<const std::string> names,
                  std::span<pyext::Ref> values, PyObject* tail_key, PyObject* tail, std::size_t sampled = 64,
                  std::size_t let_go_from = 16384) noexcept;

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

using StackGuard = json_nesting::StackGuard<Refused>;

template <class Out>
class Writer {
 public:
  Writer(Out& out, std::string_view newline) : out_(out), newline_(newline) {
    pad_.reserve(newline.size() + 2 * kMaxDepth);
    pad_.append(newline);
    pad_.append(2 * kMaxDepth, ' ');
    cur_ = lim_ = out_.data() + out_.size();
  }

  // Lets go of the keys member() keeps.
  void forget_keys() noexcept {
    for (KeyText& kept : keys_) kept.key = pyext::Ref();
  }

  // Cuts `out` to what was written.
  void finish() { out_.resize(static_cast<std::size_t>(cur_ - out_.data())); }

  void value(PyObject* o, int depth) {
    PyTypeObject* type = Py_TYPE(o);
    if (o == Py_None) {
      put("null", 4);
    } else if (o == Py_True) {
      put("true", 4);
    } else if (o == Py_False) {
      put("false", 5);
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
  template <class>
  friend class json_writer::BasicStream;
  template <class O>
  friend bool json_writer::dump_records(O&, std::string_view, PyObject*, std::span<const std::string>,
                                        std::span<pyext::Ref>, PyObject*, PyObject*, std::size_t,
                                        std::size_t) noexcept;

  // One record: the values `v` (members of an object inside the list inside
  // the document, so at depth 3), each after its block of `before` (the
  // separator, line break, indentation and quoted name), then `close`.
  void record(std::span<const std::string> before, const pyext::Ref* v, std::string_view close) {
    for (std::size_t j = 0; j < before.size(); ++j) {
      put(before[j].data(), before[j].size());
      value(v[j], 3);
    }
    put(close.data(), close.size());
  }

  // The output is written through cur_ into out_'s own storage, which is
  // grown ahead of each piece (room() bytes at least) and cut at the end.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(lim_ - cur_) < n) grow(n);
  }
  void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(cur_ - out_.data());
    std::size_t want = out_.size() * 2;
    if (want < used + n + 4096) want = used + n + 4096;
    if constexpr (requires { out_.grow(want, used); }) {
      out_.grow(want, used);  // carries over only what is written
    } else {
      out_.resize(want);
    }
    cur_ = out_.data() + used;
    lim_ = out_.data() + out_.size();
  }
  // Room for `n` more bytes where it can be had; where it cannot, the
  // writing goes on as before (what is written, and out_, are kept).
  void reserve(std::size_t n) noexcept {
    if (static_cast<std::size_t>(lim_ - cur_) >= n) return;
    const auto used = static_cast<std::size_t>(cur_ - out_.data());
    if (n > SIZE_MAX - 4096 - used) return;
    const std::size_t want = used + n + 4096;
    if constexpr (requires { out_.try_grow(want, used); }) {
      if (!out_.try_grow(want, used)) return;
    } else {
      try {
        out_.resize(want);  // a std::string is kept as it was where it throws
      } catch (...) {
        return;
      }
    }
    cur_ = out_.data() + used;
    lim_ = out_.data() + out_.size();
  }
  // The bytes written to out_ so far, what was there before included.
  std::size_t written() const noexcept { return static_cast<std::size_t>(cur_ - out_.data()); }

  void put(char c) {
    room(1);
    *cur_++ = c;
  }
  void put(const char* p, std::size_t n) {
    room(n);
    std::memcpy(cur_, p, n);
    cur_ += n;
  }
  // After room(): no check.
  void raw(char c) { *cur_++ = c; }
  void raw(const char* p, std::size_t n) {
    std::memcpy(cur_, p, n);
    cur_ += n;
  }

  // A line break and the indentation of `depth`, after `before` (',' or none).
  void line(int depth, char before = 0) {
    const std::size_t n = newline_.size() + 2 * static_cast<std::size_t>(depth);
    room(n + 1);
    if (before != 0) raw(before);
    raw(pad_.data(), n);
  }

  void list(PyObject* o, int depth) {
    StackGuard guard(depth);
    if (PyList_GET_SIZE(o) == 0) {
      put("[]", 2);
      return;
    }
    pyext::Ref hold = pyext::borrow(o);
    put('[');
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
      line(depth, i != 0 ? ',' : 0);
      pyext::Ref item = pyext::borrow(PyList_GET_ITEM(o, i));
      value(item, depth);
    }
    line(depth - 1);
    put(']');
  }

  void dict(PyObject* o, int depth) {
    StackGuard guard(depth);
    if (PyDict_GET_SIZE(o) == 0) {
      put("{}", 2);
      return;
    }
    pyext::Ref hold = pyext::borrow(o);
    put('{');
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* val = nullptr;
    bool first = true;
    while (PyDict_Next(o, &pos, &key, &val)) {
      if (!Py_IS_TYPE(key, &PyUnicode_Type)) throw Refused{};
      pyext::Ref k = pyext::borrow(key), v = pyext::borrow(val);
      line(depth, first ? 0 : ',');
      first = false;
      member(std::move(k));
      value(v, depth);
    }
    line(depth - 1);
    put('}');
  }

  // A key and its ": ". The same few keys come back dict after dict (a
  // record's nested dicts), so the text of the last ones is kept with the
  // key itself held (a str never changes, and a held one is never another
  // object at the same address) and copied instead of checked again.
  void member(pyext::Ref key) {
    for (KeyText& kept : keys_) {
      if (kept.key.get() == key.get()) {
        put(kept.text.data(), kept.text.size());
        return;
      }
    }
    const std::size_t from = written();
    string(key);
    put(": ", 2);
    if (PyUnicode_GET_LENGTH(key) > kKeptLength) return;
    KeyText& slot = keys_[next_key_++ % std::size(keys_)];
    slot.text.assign(out_.data() + from, written() - from);
    slot.key = std::move(key);
  }

  // An exact int: the digits of int.__repr__, which for an exact int is the
  // interpreter's C conversion (it refuses beyond sys.get_int_max_str_digits()).
  void integer(PyObject* o) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow == 0) {
      if (v == -1 && PyErr_Occurred()) throw Refused{};
      room(24);
      cur_ = std::to_chars(cur_, lim_, v).ptr;
      return;
    }
    PyObject* text = PyLong_Type.tp_repr(o);
    if (text == nullptr) throw Refused{};
    pyext::Ref hold = pyext::steal(text);
    Py_ssize_t size = 0;
    const char* digits = PyUnicode_AsUTF8AndSize(text, &size);  // ASCII: no copy is cached
    if (digits == nullptr) throw Refused{};
    put(digits, static_cast<std::size_t>(size));
  }

  // float.__repr__ for the finite ones (see shortest_double.hpp).
  void real(double x) {
    room(32);  // "-0.000" and 17 digits, or 17 digits, ".", "e-308"
    if (std::isnan(x)) {
      raw("NaN", 3);
      return;
    }
    if (std::isinf(x)) {
      if (x > 0) {
        raw("Infinity", 8);
      } else {
        raw("-Infinity", 9);
      }
      return;
    }
    cur_ = shortest_double::repr(cur_, x);
  }

  // A str as json's encoder writes it without ensure_ascii: the escapes of
  // the table, everything else as UTF-8. A lone surrogate has no UTF-8 form.
  // The character loops write through a local pointer: a store through a
  // char* could alias cur_, which would then be reloaded at every byte.
  void string(PyObject* s) {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(s));
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    room(6 * n + 2);  // at most "\u00XX" or four bytes per character
    char* o = cur_;
    *o++ = '"';
    if (kind == PyUnicode_1BYTE_KIND) {
      const auto* p = static_cast<const Py_UCS1*>(data);
      if (PyUnicode_IS_ASCII(s)) {
        o = ascii(o, reinterpret_cast<const char*>(p), n);
      } else {
        for (std::size_t i = 0; i < n; ++i) o = code_point(o, p[i]);
      }
    } else if (kind == PyUnicode_2BYTE_KIND) {
      const auto* p = static_cast<const Py_UCS2*>(data);
      for (std::size_t i = 0; i < n; ++i) o = code_point(o, p[i]);
    } else {
      const auto* p = static_cast<const Py_UCS4*>(data);
      for (std::size_t i = 0; i < n; ++i) o = code_point(o, p[i]);
    }
    *o++ = '"';
    cur_ = o;
  }

  // Whether none of the eight ASCII characters in `w` needs an escape: no
  // control character, quote or backslash (exact for ASCII, where no byte
  // has its high bit set).
  static bool clean(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    const std::uint64_t quote = w ^ (ones * '"'), backslash = w ^ (ones * '\\');
    return (((w - ones * 0x20) | (quote - ones) | (backslash - ones)) & highs) == 0;
  }

  static std::uint64_t word(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
  }

#ifdef JSON_WRITER_SSE2
  // The same for sixteen ASCII characters (signed compares: no byte is
  // above 0x7F).
  static bool clean(__m128i v) {
    const __m128i bad = _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)),
                                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                  _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    return _mm_movemask_epi8(bad) == 0;
  }
  static __m128i vector(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
#endif

  // ASCII text: checked and copied sixteen characters at a time (eight
  // without SSE2, or for a text shorter than sixteen; the last ones as one
  // more block, overlapping) while nothing needs an escape, as is usual;
  // otherwise runs that need no escape are copied whole from the first
  // block that holds one on. Inlined into string(): as a call of its own it
  // costs more than the checks it spares.
  [[gnu::always_inline]] static char* ascii(char* o, const char* p, std::size_t n) {
    std::size_t i = 0;
#ifdef JSON_WRITER_SSE2
    if (n >= 16) {
      // Each clean block is stored as it is checked (room() gave n bytes at
      // least): a copy of the whole as one call costs more at these lengths.
      for (; i + 16 <= n; i += 16) {
        const __m128i v = vector(p + i);
        if (!clean(v)) break;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + i), v);
      }
      if (i + 16 > n) {
        const __m128i last = vector(p + n - 16);
        if (clean(last)) {
          _mm_storeu_si128(reinterpret_cast<__m128i*>(o + n - 16), last);
          return o + n;
        }
        i = n - 16;
      }
    } else
#endif
    if (n >= 8) {
      for (; i + 8 <= n; i += 8) {
        const std::uint64_t w = word(p + i);
        if (!clean(w)) break;
        std::memcpy(o + i, &w, 8);
      }
      if (i + 8 > n) {
        const std::uint64_t last = word(p + n - 8);
        if (clean(last)) {
          std::memcpy(o + n - 8, &last, 8);
          return o + n;
        }
        i = n - 8;
      }
    }
    // What is stored before i is copied again below: the run starts at 0.
    std::size_t run = 0;
    for (; i < n; ++i) {
      const char code = kEscapes.code[static_cast<unsigned char>(p[i])];
      if (code == 0) continue;
      std::memcpy(o, p + run, i - run);
      o = escape(o + (i - run), static_cast<unsigned char>(p[i]), code);
      run = i + 1;
    }
    std::memcpy(o, p + run, n - run);
    return o + (n - run);
  }

  static char* escape(char* o, unsigned c, char code) {
    *o++ = '\\';
    if (code != 'u') {
      *o++ = code;
      return o;
    }
    static constexpr char hex[] = "0123456789abcdef";
    *o++ = 'u';
    *o++ = '0';
    *o++ = '0';
    *o++ = hex[c >> 4];
    *o++ = hex[c & 0xF];
    return o;
  }

  static char* code_point(char* o, Py_UCS4 c) {
    if (c < 0x80) {
      const char code = kEscapes.code[c];
      if (code != 0) return escape(o, c, code);
      *o++ = static_cast<char>(c);
    } else if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | (c >> 6));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      if (c >= 0xD800 && c <= 0xDFFF) throw Refused{};
      *o++ = static_cast<char>(0xE0 | (c >> 12));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (c >> 18));
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return o;
  }

  struct KeyText {
    pyext::Ref key;
    std::string text;  // as written: quoted, escaped, then ": "
  };
  static constexpr Py_ssize_t kKeptLength = 64;  // longer keys are rare and cost more to keep

  Out& out_;
  std::string_view newline_;
  std::string pad_;  // newline followed by the deepest indentation
  KeyText keys_[4];
  std::size_t next_key_ = 0;
  char* cur_;        // the end of what is written, in out_'s storage
  char* lim_;        // the end of out_'s current size
};

}  // namespace detail

// A bytes object to write into, grown in place (realloc: no zero fill, no
// copy for a large one), for a caller that hands the text to a file's write.
// Long storage is asked in large pages; once it is, it grows by a move that
// gives the old pages back as it goes (see large_pages.hpp), so that one
// copy of the text is resident, not two. A small cut at the end only sets
// the size: giving the storage's tail back would make the allocator map a
// fresh region (and fault its pages in) for the next text of about the same
// size, on every save.
class Bytes {
 public:
  Bytes() = default;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes() { Py_XDECREF(bytes_); }

  // The bytes written, or an empty Ref when there are none.
  pyext::Ref take() noexcept {
    capacity_ = 0;
    advised_ = false;
    return pyext::steal_optional(std::exchange(bytes_, nullptr));
  }

  char* data() noexcept { return bytes_ != nullptr ? PyBytes_AS_STRING(bytes_) : nothing_; }
  std::size_t size() const noexcept {
    return bytes_ != nullptr ? static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_)) : 0;
  }
  // Throws on failure, with the exception set.
  void resize(std::size_t n) { grow(n, size()); }
  // grow(n, used) that keeps the storage as it was where n bytes cannot be
  // had (false, no exception set).
  bool try_grow(std::size_t n, std::size_t used) noexcept {
    if (bytes_ != nullptr && n <= capacity_) {
      grow(n, used);  // only sets the size
      return true;
    }
    PyObject* fresh = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (fresh == nullptr) {
      PyErr_Clear();
      return false;
    }
    replace(fresh, n, used);
    return true;
  }
  // resize(n) for a writer that has written only the first `used` bytes:
  // only those are carried over.
  void grow(std::size_t n, std::size_t used) {
    if (n == 0) {
      Py_CLEAR(bytes_);
      capacity_ = 0;
      advised_ = false;
    } else if (bytes_ != nullptr && n <= capacity_ && n >= capacity_ / 2) {
      Py_SET_SIZE(bytes_, static_cast<Py_ssize_t>(n));
      PyBytes_AS_STRING(bytes_)[n] = '\0';  // bytes keep a terminating NUL
    } else if (bytes_ == nullptr || (advised_ && n > capacity_)) {
      PyObject* fresh = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
      if (fresh == nullptr) pyext::raise_pending();
      replace(fresh, n, used);
    } else if (_PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(n)) < 0) {
      capacity_ = 0;
      advised_ = false;
      pyext::raise_pending();  // the object is gone and bytes_ is NULL
    } else {
      capacity_ = n;
      if (!advised_) advised_ = advise(bytes_, n);
    }
  }

 private:
  static bool advise(PyObject* bytes, std::size_t n) noexcept {
    if (n < large_pages::kLong) return false;
    large_pages::advise(PyBytes_AS_STRING(bytes), n);
    return true;
  }

  // Moves the first `used` bytes into `fresh` (of n bytes), which takes the
  // storage's place.
  void replace(PyObject* fresh, std::size_t n, std::size_t used) noexcept {
    const bool advised = advise(fresh, n);
    if (bytes_ != nullptr) {
      large_pages::moved(PyBytes_AS_STRING(fresh), PyBytes_AS_STRING(bytes_), std::min(used, n));
      Py_DECREF(bytes_);
    }
    bytes_ = fresh;
    capacity_ = n;
    advised_ = advised;
  }

  PyObject* bytes_ = nullptr;
  std::size_t capacity_ = 0;  // what the storage holds, the NUL aside
  bool advised_ = false;      // the storage was asked in large pages
  char nothing_[1] = {};
};

namespace detail {

// `out` cut back to its first `start` bytes, with no exception set.
template <class Out>
void cut_back(Out& out, std::size_t start) noexcept {
  PyErr_Clear();
  try {
    out.resize(start);  // shrinking: cannot fail
  } catch (...) {
  }
  PyErr_Clear();
}

// Runs `write`, which appends to `out`; where it throws (a value refused,
// or no memory: the caller's general path gives the exact outcome), `out`
// is as it was and false is returned.
template <class Out, class F>
bool written_whole(Out& out, F&& write) noexcept {
  const std::size_t start = out.size();
  try {
    write();
    return true;
  } catch (...) {
  }
  cut_back(out, start);
  return false;
}

}  // namespace detail

// See the contract at the top of this file. `out` is a std::string or a
// Bytes (then out.take() gives the bytes object).
template <class Out>
bool dump(PyObject* value, Out& out, std::string_view newline) noexcept {
  return detail::written_whole(out, [&] {
    detail::Writer<Out> writer(out, newline);
    writer.value(value, 0);
    writer.finish();
  });
}

// The same text written piece by piece, for a caller that walks its own
// structure (records whose fields it reads itself) rather than a dict:
//
//   BasicStream<Bytes> w(out, "\n");  // or on a std::string
//   w.begin_object();
//   w.member(key); w.begin_array();
//   for (...) { w.element(); w.value(item); }
//   w.end_array();
//   w.end_object();
//   if (!w.finish()) ...fall back...
//
// Every member() and element() is followed by exactly one value() or
// begin_*(); the layout is that of json.dumps(indent=2), an empty container
// written "[]" or "{}". Nothing throws and nothing raises: after the first
// value it does not take, every call does nothing, and finish() returns
// false with `out` as it was and no exception set. finish() also refuses a
// sequence left open. `out` holds the text only once finish() returned true.
template <class Out>
class BasicStream {
 public:
  BasicStream(Out& out, std::string_view newline) noexcept : out_(out), start_(out.size()) {
    attempt([&] { writer_.emplace(out, newline); });
  }

  void begin_object() noexcept { open('{'); }
  void begin_array() noexcept { open('['); }
  void end_object() noexcept { close('}'); }
  void end_array() noexcept { close(']'); }

  // The next member of the open object: an exact str key.
  void member(PyObject* key) noexcept {
    attempt([&] {
      if (!Py_IS_TYPE(key, &PyUnicode_Type)) throw detail::Refused{};
      next();
      writer_->string(key);
      writer_->put(": ", 2);
    });
  }
  // A member name as the writer writes it (quoted, escaped, then ": "),
  // made once for a caller that writes the same names record after record;
  // empty where the writer does not take the name.
  static std::string member_text(PyObject* key) noexcept {
    std::string text;
    try {
      if (!Py_IS_TYPE(key, &PyUnicode_Type)) throw detail::Refused{};
      detail::Writer<std::string> w(text, "\n");  // a name holds no line break
      w.string(key);
      w.put(": ", 2);
      w.finish();
    } catch (...) {
      text.clear();  // refused, or out of memory
    }
    PyErr_Clear();
    return text;
  }
  // The next element of the open array.
  void element() noexcept {
    attempt([&] { next(); });
  }
  void value(PyObject* v) noexcept {
    attempt([&] { writer_->value(v, depth_); });
    // Code may run before the next call: nothing is held past the value.
    if (writer_) writer_->forget_keys();
  }

  // A value or a call was refused: finish() will return false.
  bool failed() const noexcept { return failed_; }

  bool finish() noexcept {
    if (!failed_ && depth_ == 0 && writer_) {
      writer_->finish();
      return true;
    }
    detail::cut_back(out_, start_);
    return false;
  }

 private:
  template <class F>
  void attempt(F&& body) noexcept {
    if (failed_) return;
    try {
      body();
    } catch (...) {
      failed_ = true;  // refused, or out of memory
    }
  }

  void open(char bracket) noexcept {
    attempt([&] {
      if (depth_ >= kMaxDepth) throw detail::Refused{};
      writer_->put(bracket);
      empty_[++depth_] = true;
    });
  }
  void close(char bracket) noexcept {
    attempt([&] {
      if (depth_ == 0) throw detail::Refused{};
      if (!empty_[depth_]) writer_->line(depth_ - 1);
      writer_->put(bracket);
      --depth_;
    });
  }
  void next() {
    if (depth_ == 0) throw detail::Refused{};
    writer_->line(depth_, empty_[depth_] ? 0 : ',');
    empty_[depth_] = false;
  }

  Out& out_;
  std::size_t start_;
  std::optional<detail::Writer<Out>> writer_;
  int depth_ = 0;                   // containers open
  bool empty_[kMaxDepth + 1] = {};  // per open container: nothing in it yet
  bool failed_ = false;
};

// The text of json.dumps({under: [record, ...], tail_key: tail}, indent=2,
// ensure_ascii=False) where each record is an object of the members
// `names` (each made by member_text) with the next names.size() of
// `values`: the save's text, written from the records' values without the
// dicts they would make. False, with `out` as it was and no exception set,
// where the writer does not take a value (or a name is empty).
//
// From `let_go_from` records on, each value is let go as soon as its record
// is written, while it is still in the caches (after the text, a pass over
// 700,000 of them waits on the memory: 3.6 of a 47 ms save; below some
// 16,000 records they stay cached and the bookkeeping costs more), where
// something else holds it too, so that nothing is freed before the caller
// would free it, and no code runs: only a reference is dropped. Where the
// text is made, those slots of `values` are empty; where it is not, every
// slot is as it was given.
//
// Once `sampled` records are written their bytes tell about what the whole
// text takes, and room for that (a quarter more) is asked at once: a text
// grown by doubling from a small start would leave its early storage
// resident beside it. Room not written to is never touched, so the guess
// costs no memory; where the room cannot be had, the text is written
// without it.
template <class Out>
bool dump_records(Out& out, std::string_view newline, PyObject* under, std::span<const std::string> names,
                  std::span<pyext::Ref> values, PyObject* tail_key, PyObject* tail, std::size_t sampled,
                  std::size_t let_go_from) noexcept {
  const std::size_t stride = names.size();
  if (stride == 0 || values.size() % stride != 0 || sampled == 0) return false;
  const std::size_t records = values.size() / stride;
  for (const std::string& name : names) {
    if (name.empty() && records > 0) return false;  // a name the writer refused, where one is written
  }
  if (!Py_IS_TYPE(under, &PyUnicode_Type) || !Py_IS_TYPE(tail_key, &PyUnicode_Type)) return false;
  const std::size_t start = out.size();
  std::vector<bool> let_go;  // the slots whose reference was dropped
  const bool written = detail::written_whole(out, [&] {
    if (records >= let_go_from) let_go.resize(values.size());
    // What comes before each value of a record, and what closes it, as one
    // block each: the line breaks, the indentation of the records' members
    // (depth 3) and their names, made once a save instead of piece by piece.
    auto joined = [](std::initializer_list<std::string_view> parts) {
      std::string text;
      for (std::string_view part : parts) text.insert(text.size(), part.data(), part.size());
      return text;
    };
    constexpr std::string_view kMembers = "      ", kRecords = "    ";
    std::vector<std::string> before(stride);
    for (std::size_t j = 0; j < stride; ++j) before[j] = joined({j == 0 ? "{" : ",", newline, kMembers, names[j]});
    const std::string close = joined({newline, kRecords, "}"});
    const std::string next = joined({",", newline, kRecords});
    const std::string_view first = std::string_view(next).substr(1);

    detail::Writer<Out> w(out, newline);
    w.put('{');
    w.line(1);
    w.string(under);
    w.put(": ", 2);
    w.put('[');
    for (std::size_t r = 0; r < records; ++r) {
      if (r == sampled) {
        const std::size_t each = (w.written() - start) / sampled + 1, left = records - r;
        if (each <= SIZE_MAX / 5 / left) w.reserve(each * left / 4 * 5);
      }
      const std::string_view lead = r == 0 ? first : std::string_view(next);
      w.put(lead.data(), lead.size());
      pyext::Ref* record = values.data() + r * stride;
      w.record(before, record, close);
      for (std::size_t j = 0; j < stride && !let_go.empty(); ++j) {
        PyObject* v = record[j].get();
        if (Py_REFCNT(v) > 1) {
          let_go[r * stride + j] = true;
          Py_DECREF(v);
        }
      }
    }
    if (records > 0) w.line(1);
    w.put(']');
    w.put(',');
    w.line(1);
    w.string(tail_key);
    w.put(": ", 2);
    w.value(tail, 1);
    w.line(0);
    w.put('}');
    w.finish();
  });
  // The slots' references: dropped for good, or (no text) taken again.
  for (std::size_t i = 0; i < let_go.size(); ++i) {
    if (!let_go[i]) continue;
    if (written) {
      (void)values[i].release();
    } else {
      Py_INCREF(values[i].get());
    }
  }
  return written;
}

}  // namespace json_writer
