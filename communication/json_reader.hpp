// A native reader of JSON text, giving the values json.loads gives.
//
// Contract: json_reader::load(utf8) parses UTF-8 bytes and returns what
// json.loads(utf8.decode("utf-8")) returns for an ordinary document: dicts
// (of two equal keys the later value wins, at the first one's place), lists,
// str, int of any size, float exactly as float() reads the token, the words
// NaN, Infinity and -Infinity, True, False and None; equal keys anywhere in
// the document are one str object, as json.loads's are. load(text) does the
// same for an exact str (and leaves the str's UTF-8 form cached in it). On
// anything else it returns an empty Ref with no Python exception set, and
// the caller falls back to json.loads, which gives the exact error or value:
// invalid JSON or UTF-8, a byte-order mark, an escaped lone surrogate,
// nesting deeper than kMaxDepth or near the end of the thread's stack, an
// int beyond sys.get_int_max_str_digits(), or running out of memory.
//
// Records: given `Records`, each element of the array under the top-level
// member `under` that is an object with exactly the keys `fields` (the
// caller's known key objects), once each and in that order, is given as a
// tuple of its values instead of a dict, or, where `make` is given, as what
// it makes of those values (a run of records at a time), the caller's own
// object; every other element is the dict it always is. Neither is ever a
// JSON value, so the caller tells them apart. The tuples are the caller's, not Python code's: they hold only
// what the document holds, so they are in no cycle, and the collector does
// not track them.
//
// Line breaks need no translation first (a file's bytes may come straight
// here, where the general path reads it in text mode): outside strings they
// are whitespace, inside them a raw one is invalid either way. Runs no
// Python code. Needs the GIL.
#pragma once

#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "communication/json_nesting.hpp"
#include "pyext/ref.hpp"

namespace json_reader {

// As deep as the writer goes, for the same reason (see json_nesting.hpp);
// json.loads takes the rest.
inline constexpr int kMaxDepth = json_nesting::kMaxDepth;

namespace detail {

// Input the reader does not take; the caller falls back.
struct Refused {};

using pyext::Ref;
using pyext::steal;

inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline void append_utf8(std::string& out, unsigned c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

using StackGuard = json_nesting::StackGuard<Refused>;

}  // namespace detail

// The objects to give for NaN, Infinity and -Infinity: json.loads gives the
// same ones every time (its decoder's table). Without them, new floats.
struct Constants {
  PyObject* nan = nullptr;
  PyObject* infinity = nullptr;
  PyObject* negative_infinity = nullptr;
};

// Where a document's records are, and their keys (see the contract above).
struct Records {
  PyObject* under = nullptr;
  std::span<PyObject* const> fields;
  // A new reference made of a record's values (borrowed, in field order),
  // or NULL to refuse the document. Runs no Python code.
  PyObject* (*make)(PyObject* const* values) = nullptr;
};

namespace detail {

class Reader {
 public:
  Reader(const char* begin, const char* end, std::span<PyObject* const> known_keys, const Constants& constants,
         const Records& records)
      : p_(begin), end_(end), known_keys_(known_keys), constants_(constants), records_(records) {
    follows_.fill(kNoSlot);
    if (records_.fields.empty()) records_ = Records{};
  }

  Ref document() {
    skip_space();
    Ref v = value(0, kNoSlot);
    skip_space();
    if (p_ != end_) throw Refused{};
    return v;
  }

 private:
  char peek() const { return p_ < end_ ? *p_ : '\0'; }

  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  // The bytes of `word` here (the caller has seen its first one).
  bool take(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // `context` is the key slot of the member whose value this is (for an
  // array's elements, the array's), or kNoSlot: an object's first key is
  // guessed from it.
  Ref value(int depth, std::size_t context) {
    switch (peek()) {
      case '{':
        return object(depth + 1, context);
      case '[':
        return array(depth + 1, context);
      case '"':
        return string();
      case 't':
        if (take("true")) return pyext::borrow(Py_True);
        break;
      case 'f':
        if (take("false")) return pyext::borrow(Py_False);
        break;
      case 'n':
        if (take("null")) return pyext::borrow(Py_None);
        break;
      case 'N':
        // float('nan'), as json's NaN is.
        if (take("NaN")) return constant(constants_.nan, std::fabs(Py_NAN));
        break;
      case 'I':
        if (take("Infinity")) return constant(constants_.infinity, Py_HUGE_VAL);
        break;
      case '-':
        if (take("-Infinity")) return constant(constants_.negative_infinity, -Py_HUGE_VAL);
        return number();
      default:
        if (is_digit(peek())) return number();
        break;
    }
    throw Refused{};
  }

  // `record`: an element of the records' array. Its values are held (in
  // held_, from `base` on) while its keys are the fields in order; at the
  // first key that is not, its dict is made of them and reading goes on as
  // for any object, so that the dict is the one made member by member.
  Ref object(int depth, std::size_t context, bool record = false) {
    StackGuard guard(depth);
    ++p_;  // '{'
    const std::size_t base = held_.size();
    Ref d;
    if (!record) d = steal(PyDict_New());
    skip_space();
    if (peek() == '}') {
      ++p_;
      return d ? d : record_of(base);
    }
    std::size_t previous = kFirstUnder + context;  // where member_name's guess is kept
    while (true) {
      if (peek() != '"') throw Refused{};
      Ref key = member_name(previous);
      skip_space();
      if (peek() != ':') throw Refused{};
      ++p_;
      skip_space();
      // The top-level member named as the records' place holds them.
      Ref v = depth == 1 && key.get() == records_.under && peek() == '[' ? array(depth + 1, previous, true)
                                                                        : value(depth, previous);
      if (!d) {
        const std::size_t taken = held_.size() - base;
        if (taken < records_.fields.size() && key.get() == records_.fields[taken]) {
          held_.push_back(std::move(v));
        } else {
          d = dict_of(base);
        }
      }
      // On an equal key the value is replaced and the first place kept.
      if (d && PyDict_SetItem(d, key, v) < 0) throw Refused{};
      skip_space();
      const char c = peek();
      if (c != '}' && c != ',') throw Refused{};
      ++p_;
      if (c == '}') return d ? d : record_of(base);
      skip_space();
    }
  }

  // A record read to its end: the tuple of its values (or what `make`
  // makes of them) where it holds every field, else the dict of those it holds.
  Ref record_of(std::size_t base) {
    const std::size_t taken = held_.size() - base;
    if (taken != records_.fields.size()) return dict_of(base);
    if (records_.make != nullptr) {
      // Made with the next few (see make_pending): the empty Ref holds its place.
      for (std::size_t i = 0; i < taken; ++i) pending_.push_back(std::move(held_[base + i]));
      held_.resize(base);
      return Ref();
    }
    Ref t = steal(PyTuple_New(static_cast<Py_ssize_t>(taken)));
    for (std::size_t i = 0; i < taken; ++i) {
      PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), held_[base + i].release());
    }
    held_.resize(base);
    // Only the caller holds it, and it is in no cycle: the collector need
    // not walk it (what it holds stays reachable, as from any outside reference).
    PyObject_GC_UnTrack(t.get());
    return t;
  }

  // The records whose values are pending, made into their places in items_.
  // They are made in runs, while those values are still in the core's
  // cache, and each run lies together in memory as records made one after
  // another do: a record made right after its values shares the pages of
  // its size with the values of that size (a public key is as large as a
  // record), and a later pass over the records took twice as long (the
  // first get_online_peers at 100,000 peers 2.3 against 1.0 ms; 2.2 ms in
  // runs of 64, 1.1 ms in runs of 1,024: about 128 KiB of records, their
  // values half a megabyte).
  void make_pending() {
    const std::size_t n = records_.fields.size();
    for (std::size_t k = 0; k < pending_at_.size(); ++k) {
      made_from_.clear();
      for (std::size_t i = 0; i < n; ++i) made_from_.push_back(pending_[k * n + i].get());
      Ref made = steal(records_.make(made_from_.data()));
      if (!made) throw Refused{};
      items_[pending_at_[k]] = std::move(made);
    }
    pending_.clear();
    pending_at_.clear();
  }

  // The dict of the fields held from `base` on: their keys are distinct, so
  // it is the dict their members make one by one.
  Ref dict_of(std::size_t base) {
    Ref d = steal(PyDict_New());
    for (std::size_t i = base; i < held_.size(); ++i) {
      if (PyDict_SetItem(d, records_.fields[i - base], held_[i]) < 0) throw Refused{};
    }
    held_.resize(base);
    return d;
  }

  // `records`: the elements are read as records (see object()).
  Ref array(int depth, std::size_t context, bool records = false) {
    StackGuard guard(depth);
    ++p_;  // '['
    const std::size_t base = items_.size();
    skip_space();
    if (peek() == ']') {
      ++p_;
      return steal(PyList_New(0));
    }
    while (true) {
      items_.push_back(records && peek() == '{' ? object(depth + 1, context, true) : value(depth, context));
      if (!items_.back()) {
        pending_at_.push_back(items_.size() - 1);
        if (pending_at_.size() == kMadeTogether) make_pending();
      }
      skip_space();
      const char c = peek();
      if (c != ']' && c != ',') throw Refused{};
      ++p_;
      if (c == ']') break;
      skip_space();
    }
    make_pending();
    const std::size_t n = items_.size() - base;
    Ref list = steal(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), items_[base + i].release());
    }
    items_.resize(base);
    return list;
  }

  // A key: repeated keys share one str object, as json's own decoder shares
  // them. Records of one shape repeat their keys in the same order, so the
  // key that followed the previous one last time is tried first, by its raw
  // bytes and the closing quote; else a key without escapes is looked up by
  // its raw bytes, so a repeated one is neither decoded nor made again.
  // `previous` is where the guess is kept: the slot of the key before in
  // this object, or kFirstUnder plus the object's context for its first
  // key; it becomes this key's slot (kNoSlot for an escaped key).
  Ref member_name(std::size_t& previous) {
    const std::size_t guess = follows_[previous];
    if (guess != kNoSlot) {
      const KeySlot& slot = keys_[guess];
      const std::size_t n = slot.raw.size();
      if (static_cast<std::size_t>(end_ - p_) > n + 1 && p_[n + 1] == '"' &&
          same_bytes(p_ + 1, slot.raw.data(), n)) {
        p_ += n + 2;
        previous = guess;
        return slot.key;
      }
    }
    const char* q = p_ + 1;
    while (q < end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20) ++q;
    if (q == end_ || *q != '"') {
      previous = kNoSlot;  // an escaped key has no slot
      Ref key = string();
      for (PyObject* name : known_keys_) {
        if (PyUnicode_Compare(name, key) == 0) return pyext::borrow(name);
      }
      return shared(std::move(key));
    }
    const std::string_view raw(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
    std::size_t h = raw.size();
    for (char c : raw) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3u;
    const std::size_t at = h % kKeySlots;
    KeySlot& slot = keys_[at];
    follows_[previous] = at;
    previous = at;
    if (slot.key && slot.raw == raw) {
      p_ = q + 1;
      return slot.key;
    }
    Ref key = known_key(raw);
    if (!key) key = shared(string());
    slot.raw = raw;
    slot.key = key;
    return key;
  }

  // memcmp(a, b, n) == 0, for a key's few bytes without a call: two
  // overlapping words of each.
  static bool same_bytes(const char* a, const char* b, std::size_t n) {
    if (n >= 8 && n <= 16) return same_words<std::uint64_t>(a, b, n);
    if (n >= 4 && n < 8) return same_words<std::uint32_t>(a, b, n);
    return std::memcmp(a, b, n) == 0;
  }

  // The first and last sizeof(Word) bytes of a and b, n of them (n at least a word), alike.
  template <class Word>
  static bool same_words(const char* a, const char* b, std::size_t n) {
    Word a0 = 0, a1 = 0, b0 = 0, b1 = 0;
    std::memcpy(&a0, a, sizeof(Word));
    std::memcpy(&b0, b, sizeof(Word));
    std::memcpy(&a1, a + n - sizeof(Word), sizeof(Word));
    std::memcpy(&b1, b + n - sizeof(Word), sizeof(Word));
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }

  // The one str object of the document for keys equal to `key`, as json's
  // decoder keeps one (its memo): the slots above miss a key whose slot
  // another took, and an escaped key has none.
  Ref shared(Ref key) {
    if (!memo_) memo_ = steal(PyDict_New());
    PyObject* first = PyDict_SetDefault(memo_, key, key);  // borrowed; exact str keys run no Python code
    if (first == nullptr) throw Refused{};
    return pyext::borrow(first);
  }

  // The caller's own str object for a key spelled `raw` (without escapes),
  // at the position after its closing quote; else nothing, in place.
  Ref known_key(std::string_view raw) {
    for (PyObject* name : known_keys_) {
      Py_ssize_t size = 0;
      const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
      if (utf8 == nullptr) throw Refused{};
      if (std::string_view(utf8, static_cast<std::size_t>(size)) == raw) {
        p_ += raw.size() + 2;
        return pyext::borrow(name);
      }
    }
    return Ref();
  }

  // A string, at its opening quote. Raw runs are copied as they are and
  // checked as UTF-8 when the str is made; control characters are invalid.
  Ref string() {
    ++p_;  // '"'
    const char* run = p_;
    bool escaped = false;
    std::uint64_t seen = 0;  // every plain byte passed, or-ed: its top bits tell ASCII
    while (true) {
      // Eight plain bytes at a time, then byte by byte from one that may end the run.
      while (end_ - p_ >= 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, p_, 8);
        if (may_end_run(w)) break;
        seen |= w;
        p_ += 8;
      }
      if (p_ >= end_) throw Refused{};
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') break;
      if (c < 0x20) throw Refused{};
      if (c == '\\') {
        if (!escaped) {
          buffer_.clear();
          escaped = true;
        }
        buffer_.append(run, static_cast<std::size_t>(p_ - run));
        escape();
        run = p_;
        seen |= 0x80;  // decoded below as UTF-8, whatever the escape gave
        continue;
      }
      seen |= c;
      ++p_;
    }
    const char* data = run;
    std::size_t size = static_cast<std::size_t>(p_ - run);
    if (escaped) {
      buffer_.append(run, size);
      data = buffer_.data();
      size = buffer_.size();
    }
    ++p_;  // '"'
    // ASCII of two characters or more is copied into a new compact str, as
    // decoding it would make one; shorter ones are the interpreter's shared
    // empty and one-character strings, which decoding gives.
    if ((seen & 0x8080808080808080u) == 0 && size >= 2) {
      PyObject* s = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
      if (s == nullptr) throw Refused{};
      std::memcpy(PyUnicode_DATA(s), data, size);
      return steal(s);
    }
    PyObject* s = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), nullptr);
    if (s == nullptr) throw Refused{};
    return steal(s);
  }

  // Whether the eight bytes `w` may hold a quote, a backslash or a
  // control character (never false when one is there; a false alarm only
  // sends the caller to the byte loop).
  static bool may_end_run(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    const std::uint64_t zero_bytes = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash);
    const std::uint64_t below_space = (w - ones * 0x20) & ~w;
    return ((zero_bytes | below_space) & (ones * 0x80)) != 0;
  }

  // One escape, at its backslash, decoded into buffer_.
  void escape() {
    if (end_ - p_ < 2) throw Refused{};
    char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        buffer_.push_back(c);
        return;
      case 'b':
        buffer_.push_back('\b');
        return;
      case 'f':
        buffer_.push_back('\f');
        return;
      case 'n':
        buffer_.push_back('\n');
        return;
      case 'r':
        buffer_.push_back('\r');
        return;
      case 't':
        buffer_.push_back('\t');
        return;
      case 'u':
        break;
      default:
        throw Refused{};
    }
    unsigned u = hex4();
    if (u >= 0xDC00 && u <= 0xDFFF) throw Refused{};  // a lone low surrogate
    if (u >= 0xD800 && u <= 0xDBFF) {
      // Only a pair makes a character; json.loads would keep a lone half.
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') throw Refused{};
      p_ += 2;
      unsigned low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) throw Refused{};
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(buffer_, u);
  }

  unsigned hex4() {
    if (end_ - p_ < 4) throw Refused{};
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(p_[i]);
      if (h < 0) throw Refused{};
      u = u * 16 + static_cast<unsigned>(h);
    }
    p_ += 4;
    return u;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? as json matches it. Where
  // a fraction or exponent is incomplete json ends the number before it, and
  // what is left is then invalid in every place, so this reader may stop too.
  Ref number() {
    const char* start = p_;
    if (peek() == '-') ++p_;
    if (peek() == '0') {
      ++p_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++p_;
    } else {
      throw Refused{};
    }
    bool is_float = false;
    if (peek() == '.') {
      ++p_;
      if (!is_digit(peek())) throw Refused{};
      while (is_digit(peek())) ++p_;
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!is_digit(peek())) throw Refused{};
      while (is_digit(peek())) ++p_;
      is_float = true;
    }
    const auto size = static_cast<std::size_t>(p_ - start);
    if (!is_float && size <= 18) {
      // Fits a long long, sign included.
      long long v = 0;
      for (const char* q = *start == '-' ? start + 1 : start; q < p_; ++q) v = v * 10 + (*q - '0');
      return steal(PyLong_FromLongLong(*start == '-' ? -v : v));
    }
    if (is_float) {
      // A correctly rounded conversion gives the one double float() gives;
      // from_chars is one, and leaves out-of-range tokens to the slow path.
      double d = 0.0;
      auto [stop, error] = std::from_chars(start, p_, d);
      if (error == std::errc{} && stop == p_) return steal(PyFloat_FromDouble(d));
    }
    token_.assign(start, size);  // NUL-terminated for the conversions
    if (!is_float) {
      // int(token): refuses past the digit limit, and then json.loads raises.
      PyObject* v = PyLong_FromString(token_.c_str(), nullptr, 10);
      if (v == nullptr) throw Refused{};
      return steal(v);
    }
    // float(token): the same correctly rounded conversion; out of range
    // gives the infinities, as float() does.
    char* stop = nullptr;
    double d = PyOS_string_to_double(token_.c_str(), &stop, nullptr);
    if (stop != token_.c_str() + token_.size() || (d == -1.0 && PyErr_Occurred())) throw Refused{};
    return steal(PyFloat_FromDouble(d));
  }

  const char* p_;
  const char* end_;
  std::span<PyObject* const> known_keys_;
  Constants constants_;
  Records records_;

  static pyext::Ref constant(PyObject* given, double value) {
    return given != nullptr ? pyext::borrow(given) : steal(PyFloat_FromDouble(value));
  }
  std::vector<Ref> items_;  // elements of the arrays being read, innermost last
  std::vector<Ref> held_;   // the values of the record being read
  // Records read and not yet made: their values, record after record, and
  // their places in items_ (see make_pending).
  static constexpr std::size_t kMadeTogether = 1024;
  std::vector<Ref> pending_;
  std::vector<std::size_t> pending_at_;
  std::vector<PyObject*> made_from_;  // one record's values, borrowed, for `make`
  // The keys seen last, by the hash of their raw bytes (the input outlives the reader).
  static constexpr std::size_t kKeySlots = 64;
  static constexpr std::size_t kNoSlot = kKeySlots;
  static constexpr std::size_t kFirstUnder = kKeySlots + 1;
  struct KeySlot {
    std::string_view raw;
    Ref key;
  };
  KeySlot keys_[kKeySlots];
  // The key slot that came last time after each slot's key, then first in
  // an object under each slot's key (kNoSlot: none yet); a guess only, checked against the input before it is used.
  std::array<std::size_t, 2 * (kKeySlots + 1)> follows_;
  Ref memo_;            // the keys read, each as itself (made at the first key)
  std::string buffer_;  // a string with escapes, decoded
  std::string token_;
};

}  // namespace detail

// See the contract at the top of this file. A key equal to one of
// `known_keys` (exact str objects) is that object itself.
inline pyext::Ref load(std::string_view utf8, std::span<PyObject* const> known_keys = {},
                       const Constants& constants = {}, const Records& records = {}) noexcept {
  try {
    detail::Reader reader(utf8.data(), utf8.data() + utf8.size(), known_keys, constants, records);
    return reader.document();
  } catch (...) {
    // Refused, or out of memory: json.loads gives the exact outcome.
  }
  PyErr_Clear();
  return pyext::Ref();
}

inline pyext::Ref load(PyObject* text, std::span<PyObject* const> known_keys = {},
                       const Constants& constants = {}, const Records& records = {}) noexcept {
  if (!PyUnicode_CheckExact(text)) return pyext::Ref();
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);  // fails on a lone surrogate
  if (utf8 == nullptr) {
    PyErr_Clear();
    return pyext::Ref();
  }
  return load(std::string_view(utf8, static_cast<std::size_t>(size)), known_keys, constants, records);
}

}  // namespace json_reader
