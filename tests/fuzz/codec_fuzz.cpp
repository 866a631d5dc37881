// libFuzzer harness of the native JSON codec, held against json itself.
//
// Built twice by tools/fuzz.sh, with ASan and UBSan: -DFUZZ_READER holds
// json_reader::load (of the bytes, and of their str) against json.loads,
// for inputs with an odd first byte as the store reads its file (with its
// records' fields, so that their elements come as tuples; where the byte's
// next bit is set too, made by a maker, as the store makes its records, of
// tuples, so that the oracle's check is the same); -DFUZZ_WRITER
// holds json_writer::dump (into a std::string after a prefix with "\n",
// and into a json_writer::Bytes with "\r\n") against json.dumps(indent=2,
// ensure_ascii=False), and for inputs with an odd first byte also
// json_writer::dump_records, the road of every save, on records made of
// the value. The comparisons live in tests/fuzz/codec_oracle.py; the
// interpreter is embedded once per process.
//
// A finding (a mismatch, an exception left set by a give-way, a changed
// prefix) aborts, so libFuzzer keeps the input as a crash artifact.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "communication/json_reader.hpp"
#include "communication/json_writer.hpp"

#if defined(FUZZ_READER) == defined(FUZZ_WRITER)
#error "build with exactly one of -DFUZZ_READER and -DFUZZ_WRITER"
#endif

namespace {

PyObject* oracle = nullptr;
PyObject* check = nullptr;  // check_read or check_write
#ifdef FUZZ_WRITER
PyObject* build = nullptr;  // the oracle's value from an input
#endif
std::vector<PyObject*> known_keys;
#ifdef FUZZ_READER
json_reader::Records records;  // as the store hands them to the reader
json_reader::Records records_made;  // the same, each record made by tuple_of
std::vector<PyObject*> record_fields;

PyObject* tuple_of(PyObject* const* values) {
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(record_fields.size()));
  if (t == nullptr) return nullptr;
  for (std::size_t i = 0; i < record_fields.size(); ++i) {
    PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), Py_NewRef(values[i]));
  }
  return t;
}
#endif
#ifdef FUZZ_WRITER
PyObject* save_input = nullptr;     // the oracle's save_input
PyObject* save_document = nullptr;  // and save_document
PyObject* records_under = nullptr;
PyObject* records_tail = nullptr;
#endif

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "codec_fuzz: %s\n", what);
  if (PyErr_Occurred()) PyErr_Print();
  std::fflush(stderr);
  std::abort();
}

// Giving way must leave no exception behind.
void no_exception_left(const char* who) {
  if (PyErr_Occurred()) finding(who);
}

PyObject* attr(const char* name) {
  PyObject* o = PyObject_GetAttrString(oracle, name);
  if (o == nullptr) finding("the oracle module lacks a name it needs");
  return o;
}

// The value, or None with `took` false.
PyObject* answer(pyext::Ref& value, bool& took) {
  took = static_cast<bool>(value);
  return took ? value.release() : Py_NewRef(Py_None);
}

#ifdef FUZZ_READER
void one_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const bool as_store = size > 0 && (data[0] & 1) != 0;
  const json_reader::Records given =
      !as_store ? json_reader::Records{} : (data[0] & 2) != 0 ? records_made : records;
  pyext::Ref from_bytes = json_reader::load(bytes, known_keys, {}, given);
  no_exception_left("the reader gave way on bytes with an exception set");
  PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(size), nullptr);
  pyext::Ref from_str;
  if (text == nullptr) {
    PyErr_Clear();
  } else {
    from_str = json_reader::load(text, known_keys, {}, given);
    no_exception_left("the reader gave way on a str with an exception set");
    Py_DECREF(text);
  }
  bool took = false, took_str = false;
  PyObject* py_data = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(size));
  PyObject* value = answer(from_bytes, took);
  PyObject* value_str = answer(from_str, took_str);
  if (py_data == nullptr) finding("no memory for the input");
  PyObject* result = PyObject_CallFunction(check, "OOOOOO", py_data, took ? Py_True : Py_False, value,
                                           took_str ? Py_True : Py_False, value_str,
                                           as_store ? Py_True : Py_False);
  if (result == nullptr) finding("the reader differs from json.loads");
  Py_DECREF(result);
  Py_DECREF(py_data);
  Py_DECREF(value);
  Py_DECREF(value_str);
}
#endif

#ifdef FUZZ_WRITER
constexpr std::string_view kPrefix = "prefix";

// What `write(out, newline)` writes, into a std::string after a prefix with
// "\n" and into a json_writer::Bytes with "\r\n", held against json.dumps of
// `document`. The writer appends: what was in the buffer must stay, also
// where it gives way.
template <class Write>
void hold(const char* who, PyObject* document, Write&& write) {
  const auto found = [&](const char* what) { finding((std::string(who) + what).c_str()); };
  std::string out(kPrefix);
  const bool done = write(out, "\n");
  no_exception_left((std::string(who) + " gave way with an exception set").c_str());
  if (out.compare(0, kPrefix.size(), kPrefix) != 0 || (!done && out.size() != kPrefix.size())) {
    found(" changed what was already in its buffer");
  }
  json_writer::Bytes crlf_out;
  const bool crlf_done = write(crlf_out, "\r\n");
  no_exception_left((std::string(who) + " gave way with an exception set").c_str());
  pyext::Ref crlf_bytes = crlf_out.take();
  if (crlf_done != static_cast<bool>(crlf_bytes)) found("'s Bytes do not match its answer");

  PyObject* lf = done ? PyBytes_FromStringAndSize(out.data() + kPrefix.size(),
                                                  static_cast<Py_ssize_t>(out.size() - kPrefix.size()))
                      : Py_NewRef(Py_None);
  if (lf == nullptr) finding("no memory for the writer's text");
  bool took = false;
  PyObject* crlf = answer(crlf_bytes, took);
  PyObject* result = PyObject_CallFunctionObjArgs(check, document, lf, crlf, nullptr);
  if (result == nullptr) found(" differs from json.dumps");
  Py_DECREF(result);
  Py_DECREF(lf);
  Py_DECREF(crlf);
}

// The value through dump_records, as a save writes its records: the
// oracle's save_input makes the names, values and tail of it, and its
// save_document the document they stand for.
void save_road(PyObject* value) {
  PyObject* input = PyObject_CallOneArg(save_input, value);
  PyObject *names = nullptr, *values = nullptr, *tail = nullptr, *sampled = nullptr;
  if (input == nullptr || !PyArg_ParseTuple(input, "O!O!OO!", &PyTuple_Type, &names, &PyList_Type, &values, &tail,
                                            &PyLong_Type, &sampled)) {
    finding("the oracle could not make the save's input");
  }
  std::vector<std::string> texts;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i) {
    texts.push_back(json_writer::BasicStream<std::string>::member_text(PyTuple_GET_ITEM(names, i)));
  }
  const auto every = static_cast<std::size_t>(PyLong_AsSize_t(sampled));

  PyObject* document = PyObject_CallFunctionObjArgs(save_document, names, values, tail, nullptr);
  if (document == nullptr) finding("the oracle could not make the save's document");
  hold("dump_records", document, [&](auto& out, std::string_view newline) {
    // Taken afresh each time: the writer lets go of what it wrote. Once
    // the slots are gone too, every value is held as often as before.
    std::vector<Py_ssize_t> counts;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) counts.push_back(Py_REFCNT(PyList_GET_ITEM(values, i)));
    bool done = false;
    {
      std::vector<pyext::Ref> items;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) items.push_back(pyext::borrow(PyList_GET_ITEM(values, i)));
      // Values let go as written where `every` is odd, else kept to the end.
      const std::size_t let_go_from = every % 2 != 0 ? 0 : SIZE_MAX;
      done = json_writer::dump_records(out, newline, records_under, texts, items, records_tail, tail, every,
                                       let_go_from);
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!done && items[i].get() != PyList_GET_ITEM(values, static_cast<Py_ssize_t>(i))) {
          finding("dump_records gave way without its values as given");
        }
      }
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
      if (Py_REFCNT(PyList_GET_ITEM(values, i)) != counts[static_cast<std::size_t>(i)]) {
        finding("dump_records changed what holds a value");
      }
    }
    return done;
  });
  Py_DECREF(document);
  Py_DECREF(input);
}

void one_input(const std::uint8_t* data, std::size_t size) {
  PyObject* program = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Py_ssize_t>(size));
  if (program == nullptr) finding("no memory for the input");
  PyObject* value = PyObject_CallOneArg(build, program);
  Py_DECREF(program);
  if (value == nullptr) finding("the oracle could not build a value from the input");

  hold("the writer", value, [&](auto& out, std::string_view newline) { return json_writer::dump(value, out, newline); });
  if (size > 0 && (data[0] & 1) != 0) save_road(value);
  // A cycle the builder made is collected here, not left to grow.
  Py_DECREF(value);
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  config.install_signal_handlers = 0;  // libFuzzer's own handlers stay
  config.parse_argv = 0;
  PyStatus status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) Py_ExitStatusException(status);

  // The oracle's folder comes from the environment (tools/fuzz.sh sets it).
  const char* dir = std::getenv("FUZZ_ORACLE_DIR");
  if (dir == nullptr) finding("FUZZ_ORACLE_DIR is not set");
  PyObject* sys_path = PySys_GetObject("path");
  PyObject* entry = PyUnicode_FromString(dir);
  if (sys_path == nullptr || entry == nullptr || PyList_Insert(sys_path, 0, entry) < 0) {
    finding("could not put the oracle on sys.path");
  }
  Py_DECREF(entry);
  oracle = PyImport_ImportModule("codec_oracle");
  if (oracle == nullptr) finding("could not import codec_oracle");
  PyObject* depth = attr("MAX_DEPTH");
  if (PyLong_AsLong(depth) != json_reader::kMaxDepth || json_writer::kMaxDepth != json_reader::kMaxDepth) {
    finding("codec_oracle.MAX_DEPTH is not the codec's nesting bound");
  }
  Py_DECREF(depth);
  PyObject* keys = attr("KNOWN_KEYS");
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(keys); ++i) known_keys.push_back(PyTuple_GET_ITEM(keys, i));
  // Kept for the process's life, as are the keys it holds.
#ifdef FUZZ_READER
  check = attr("check_read");
  PyObject* fields = attr("RECORD_FIELDS");
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(fields); ++i) record_fields.push_back(PyTuple_GET_ITEM(fields, i));
  records = {attr("RECORDS_UNDER"), record_fields};
  records_made = {records.under, record_fields, tuple_of};
#else
  check = attr("check_write");
  build = attr("build");
  save_input = attr("save_input");
  save_document = attr("save_document");
  records_under = attr("RECORDS_UNDER");
  records_tail = attr("RECORDS_TAIL");
#endif
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  one_input(data, size);
  return 0;
}
