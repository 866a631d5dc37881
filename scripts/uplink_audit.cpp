// scripts.uplink_audit: the acceptance run of the image capability of the
// host application's free models. Importing the module is the run.
//
// The exec step below reads top to bottom like the module body it stands
// for: every value a statement computes is bound as a module global and read
// back from there, so that a host that rebinds a name sees the same effects
// as it would with a Python body. Within a statement, whatever can run
// Python code is computed into a local first, in the order Python evaluates
// it (callee, then arguments left to right; an assignment's value before its
// target), since C++ leaves the order of a call's arguments open.
#include "pyext/function.hpp"
#include "pyext/module.hpp"
#include "pyext/names.hpp"

#ifndef UPLINK_AUDIT_BASE
#error "UPLINK_AUDIT_BASE (the host application's root directory) must be defined at build time"
#endif
#ifndef UPLINK_AUDIT_REGRESSION_SCRIPT
#error "UPLINK_AUDIT_REGRESSION_SCRIPT (the context regression script) must be defined at build time"
#endif
#ifndef UPLINK_AUDIT_GATEWAY_HOST
#define UPLINK_AUDIT_GATEWAY_HOST "gateway.invalid"
#endif

namespace {

using namespace pyext;

constexpr const char* kModuleDoc = "v9.19.3-image 免费模型图片能力接入验证";
constexpr const char* kGatewayBaseUrl = "https://" UPLINK_AUDIT_GATEWAY_HOST "/zen/v1";
// Two base URLs that lead nowhere (the .invalid domain never resolves).
constexpr const char* kPlaceholderUrl1 = "https://vision-a.invalid/v1";
constexpr const char* kPlaceholderUrl2 = "https://vision-b.invalid/v1";

ModuleGuard guard{"uplink_audit"};

// ---- names -----------------------------------------------------------------

Name n_sys{"sys"}, n_os{"os"}, n_BASE{"BASE"}, n_PASS{"PASS"}, n_FAIL{"FAIL"}, n_check{"check"}, n_f{"f"},
    n_print{"print"}, n_path{"path"}, n_insert{"insert"}, n_chdir{"chdir"}, n_append{"append"}, n_exit{"exit"},
    n_open{"open"}, n_read{"read"}, n_close{"close"}, n_encoding{"encoding"}, n_utf_8{"utf-8"}, n_get{"get"},
    n_find{"find"}, n___import__{"__import__"}, n_time{"time"}, n_modules{"modules"}, n_ImportError{"ImportError"};
// S1
Name n_core_free_model_hub{"core.free_model_hub"}, n_get_model_meta{"get_model_meta"},
    n_make_model_entry_payload{"make_model_entry_payload"}, n_sync_free_model_entries{"sync_free_model_entries"},
    n__MODEL_META{"_MODEL_META"}, n__DEFAULT_META{"_DEFAULT_META"}, n_slug{"slug"}, n_p{"p"}, n_p2{"p2"},
    n_input_modes{"input_modes"}, n_api_type{"api_type"};
// S2
Name n_types{"types"}, n_SimpleNamespace{"SimpleNamespace"}, n_lib{"lib"}, n_up{"up"}, n_up2{"up2"}, n_id{"id"},
    n_provider{"provider"}, n_reasoning{"reasoning"};
// S3
Name n_core_tool_dispatcher{"core.tool_dispatcher"}, n_ToolDispatcher{"ToolDispatcher"}, n_src{"src"}, n_order{"order"},
    n_order2{"order2"}, n_e{"e"}, n_e2{"e2"}, n_e3{"e3"}, n__vision_entry_cm{"_vision_entry_cm"},
    n__vision_entry_cm_loaded_at{"_vision_entry_cm_loaded_at"}, n__discover_vision_entry{"_discover_vision_entry"},
    n_models_library{"models_library"}, n_name{"name"}, n_enabled{"enabled"}, n_model{"model"}, n_base_url{"base_url"},
    n_api_key{"api_key"}, n_max_tokens{"max_tokens"}, n_context_window{"context_window"};
// S4
Name n_openai{"openai"}, n_HAS_OPENAI{"HAS_OPENAI"}, n__t{"_t"}, n__fake{"_fake"},
    n__FakeAsyncOpenAI{"_FakeAsyncOpenAI"}, n_ModuleType{"ModuleType"}, n_AsyncOpenAI{"AsyncOpenAI"},
    n_core_llm{"core.llm"}, n_LLMClient{"LLMClient"}, n_entry{"entry"}, n_c{"c"},
    n__build_vlm_client_from_entry{"_build_vlm_client_from_entry"}, n__ensure_client{"_ensure_client"},
    n__client{"_client"}, n_k{"k"}, n_default_headers{"default_headers"}, n_Authorization{"Authorization"};
// S5 to S7
Name n_src_api{"src_api"}, n_subprocess{"subprocess"}, n_run{"run"}, n_r{"r"}, n_js{"js"},
    n_capture_output{"capture_output"}, n_text{"text"}, n_timeout{"timeout"}, n_returncode{"returncode"},
    n_stderr{"stderr"}, n_stdout{"stdout"}, n_executable{"executable"};

Ref module_name() { return str("scripts.uplink_audit"); }

// ---- what the body's statements are made of ----------------------------------

// The module body's namespaces, set only while its exec step runs; `check`
// holds its own (see check_impl).
Globals body;

Ref G(PyObject* name) { return body.load(name); }
void bind(PyObject* name, PyObject* value) { body.set(name, value); }

// print("<text>"), the banners.
void print(const char* utf8) {
  Ref print_fn = G(n_print);
  call(print_fn, {str(utf8)});
}

// check(name, cond[, detail]) as the body calls it: `check` is looked up
// first, then the condition and the detail are computed, in that order.
template <class Cond>
void check(const char* name, Cond&& cond) {
  Ref check_fn = G(n_check);
  Ref label = str(name);
  Ref c = cond();
  call(check_fn, {label, c});
}
template <class Cond, class Detail>
void check(const char* name, Cond&& cond, Detail&& detail) {
  Ref check_fn = G(n_check);
  Ref label = str(name);
  Ref c = cond();
  Ref d = detail();
  call(check_fn, {label, c, d});
}

Ref text_of(PyObject* value) { return steal(PyObject_Format(value, nullptr)); }
Ref text(PyObject* value) { return steal(PyObject_Str(value)); }
Ref concat(PyObject* a, PyObject* b) { return steal(PyNumber_Add(a, b)); }
// The pieces of an f-string, evaluated in order (a braced list is) and
// joined as the interpreter joins them, without calling any __add__.
Ref fstring(std::initializer_list<PyObject*> pieces) {
  Ref parts = list(pieces);
  Ref empty = str("");
  return steal(PyUnicode_Join(empty, parts));
}
Ref eq(PyObject* a, PyObject* b) { return compare(a, b, Py_EQ); }
Ref is(PyObject* a, PyObject* b) { return boolean(a == b); }
Ref in(PyObject* needle, PyObject* haystack) { return boolean(contains(haystack, needle)); }
Ref text_list() { return list({str("text")}); }

// value[start:stop] with either end open (NULL).
Ref slice(PyObject* value, PyObject* start, PyObject* stop) {
  Ref s = steal(PySlice_New(start, stop, nullptr));
  return item(value, s);
}

// `import name`: the module bound under its own name.
void import_name(Name& name) { bind(name, body.import(name)); }

// `from module import a, b`: one import with the names as its from-list,
// then each name bound as soon as it is fetched.
void from_import(PyObject* module_name_text, std::initializer_list<Name*> names) {
  Ref fromlist = steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (Name* name : names) PyTuple_SET_ITEM(fromlist.get(), i++, Py_NewRef(name->get()));
  Ref module = body.import(module_name_text, fromlist);
  for (Name* name : names) bind(*name, import_from(module, *name));
}

Ref host_path(const char* suffix) { return concat(text(G(n_BASE)), str(suffix)); }

// open(BASE + suffix, encoding="utf-8").read(): as in the body, the file
// object is dropped right after the read, and its last reference going
// closes it.
Ref read_host_file(const char* suffix) {
  Ref open_fn = G(n_open);
  Ref path = host_path(suffix);
  Ref file = call(open_fn, {path}, {{n_encoding, n_utf_8}});
  return call_method(file, n_read);
}

// SimpleNamespace(**kwargs), with the global SimpleNamespace; the values
// given are plain constants.
Ref ns(std::initializer_list<Kw> kwargs) {
  Ref make = G(n_SimpleNamespace);
  return call(make, {}, kwargs);
}

// ---- check(name, cond, detail='') ------------------------------------------------

Ref check_impl(const Args& a) {
  const Globals globals = a.globals();
  PyObject* name = a[0];
  PyObject* cond = a[1];
  PyObject* detail = a[2];
  if (truth(cond)) {
    Ref one = integer(1);
    Ref passed = steal(PyNumber_Add(globals.load(n_PASS), one));
    globals.set(n_PASS, passed);
    Ref print_fn = globals.load(n_print);
    Ref line = fstring({str("  PASS  "), text_of(name)});
    call(print_fn, {line});
  } else {
    call_method(globals.load(n_FAIL), n_append, {name});
    Ref print_fn = globals.load(n_print);
    Ref line = fstring({str("  FAIL  "), text_of(name), str("  "), text_of(detail)});
    call(print_fn, {line});
  }
  return none();
}

const FunctionDef def_check{"check",    "check", "check(name, cond, detail='')", {{"name", "cond", "detail"}, 2},
                            check_impl, {}};

// ---- _FakeAsyncOpenAI ------------------------------------------------------------

Ref fake_init_impl(const Args& a) {
  setattr(a[0], n_k, a.kwargs());
  return none();
}

const FunctionDef def_fake_init{"__init__",
                                "_FakeAsyncOpenAI.__init__",
                                "_FakeAsyncOpenAI.__init__(self, *a, **k)",
                                {{"self"}, 1, true, true},
                                fake_init_impl,
                                {},
                                "a",
                                "k"};

Ref build_fake_class() {
  Ref mod = module_name();
  Ref cls_body = class_body(mod, "_FakeAsyncOpenAI", nullptr);
  setitem(cls_body, interned("__init__"), make_function(def_fake_init, body));
  return make_class("_FakeAsyncOpenAI", cls_body);
}

// ---- the run ---------------------------------------------------------------------

void setup() {
  import_name(n_sys);
  import_name(n_os);
  bind(n_BASE, str(UPLINK_AUDIT_BASE));
  {
    Ref insert = attr(attr(G(n_sys), n_path), n_insert);
    Ref zero = integer(0);
    Ref base = G(n_BASE);
    call(insert, {zero, base});
  }
  {
    Ref chdir = attr(G(n_os), n_chdir);
    Ref base = G(n_BASE);
    call(chdir, {base});
  }
  bind(n_PASS, integer(0));
  bind(n_FAIL, new_list());
  bind(n_check, make_function(def_check, body, {str("")}));
}

void section_s1() {
  print("=== S1. 源码/单元级 ===");
  from_import(n_core_free_model_hub, {&n_get_model_meta, &n_make_model_entry_payload, &n_sync_free_model_entries,
                                      &n__MODEL_META, &n__DEFAULT_META});
  Ref hy3 = str("hy3-free");
  check(
      "hy3-free 纯文本(200但剥图)",
      [&] { return eq(call_method(call(G(n_get_model_meta), {hy3}), n_get, {n_input_modes}), text_list()); },
      [&] { return text(call(G(n_get_model_meta), {hy3})); });
  check("nemotron/laguna 纯文本", [] {
    Ref image = str("image");
    bool cond = !contains(item(call(G(n_get_model_meta), {str("nemotron-3-ultra-free")}), n_input_modes), image) &&
                !contains(item(call(G(n_get_model_meta), {str("laguna-s-2.1-free")}), n_input_modes), image);
    return boolean(cond);
  });
  check("默认 meta 含 input_modes",
        [] { return eq(call_method(G(n__DEFAULT_META), n_get, {n_input_modes}), text_list()); });
  for_each(G(n__MODEL_META), [](PyObject* slug) {
    bind(n_slug, slug);
    Ref check_fn = G(n_check);
    Ref name = fstring({str("meta["), text_of(G(n_slug)), str("] 有 input_modes")});
    Ref meta = G(n__MODEL_META);
    Ref key = G(n_slug);
    Ref cond = in(n_input_modes, item(meta, key));
    call(check_fn, {name, cond});
  });
  bind(n_p, call(G(n_make_model_entry_payload), {hy3}));
  check(
      "payload hy3 纯文本", [] { return eq(item(G(n_p), n_input_modes), text_list()); },
      [] { return text(item(G(n_p), n_input_modes)); });
  check("payload api_type 保持 completions", [] { return eq(item(G(n_p), n_api_type), str("openai-completions")); });
  bind(n_p2, call(G(n_make_model_entry_payload), {str("muse-spark-1.2-contributor-free")}));
  check("payload muse 仍纯文本(上游403)", [] { return eq(item(G(n_p2), n_input_modes), text_list()); });
}

// sync_free_model_entries(lib), both globals, the function first.
Ref sync_library() {
  Ref sync = G(n_sync_free_model_entries);
  Ref lib = G(n_lib);
  return call(sync, {lib});
}

void section_s2() {
  print("=== S2. sync_free_model_entries 存量同步(双向) ===");
  from_import(n_types, {&n_SimpleNamespace});
  Ref opencode_free = str("opencode-free");
  Ref e0 = ns({{n_id, str("free_hy3-free")},
               {n_provider, opencode_free},
               {n_input_modes, list({str("text"), str("image")})},
               {n_reasoning, Py_False}});
  Ref e1 = ns({{n_id, str("free_nemotron-3-ultra-free")},
               {n_provider, opencode_free},
               {n_input_modes, text_list()},
               {n_reasoning, Py_False}});
  Ref e2 =
      ns({{n_id, str("gpt-4o")}, {n_provider, str("openai")}, {n_input_modes, text_list()}, {n_reasoning, Py_False}});
  bind(n_lib, list({e0, e1, e2}));
  bind(n_up, sync_library());
  check(
      "hy3 条目被同步(回退为纯文本)", [] { return in(str("free_hy3-free"), G(n_up)); }, [] { return text(G(n_up)); });
  check("hy3 现为纯文本", [] { return eq(attr(item(G(n_lib), integer(0)), n_input_modes), text_list()); });
  check("nemotron 同步 reasoning=True", [] { return is(attr(item(G(n_lib), integer(1)), n_reasoning), Py_True); });
  check("非 free 条目不动", [] { return eq(attr(item(G(n_lib), integer(2)), n_input_modes), text_list()); });
  bind(n_up2, sync_library());
  check(
      "幂等(二次同步不再报升级)", [] { return eq(G(n_up2), new_list()); }, [] { return text(G(n_up2)); });
}

// An entry of the vision fixture libraries, eleven attributes in order.
Ref vision_entry(const char* id, const char* name, const char* provider, bool enabled, bool image, const char* model,
                 const char* base_url, const char* api_key, const char* api_type, long long max_tokens,
                 long long context_window) {
  Ref modes = image ? list({str("text"), str("image")}) : text_list();
  return ns({{n_id, str(id)},
             {n_name, str(name)},
             {n_provider, str(provider)},
             {n_enabled, enabled ? Py_True : Py_False},
             {n_input_modes, modes},
             {n_model, str(model)},
             {n_base_url, str(base_url)},
             {n_api_key, str(api_key)},
             {n_api_type, str(api_type)},
             {n_max_tokens, integer(max_tokens)},
             {n_context_window, integer(context_window)}});
}

// SimpleNamespace(models_library=[...]): the outer SimpleNamespace is looked
// up before the entries are built.
template <class Entries>
Ref holder(Entries&& entries) {
  Ref make = G(n_SimpleNamespace);
  Ref library = entries();
  return call(make, {}, {{n_models_library, library}});
}

void discovery_checks() {
  {
    Ref now = call(attr(call(G(n___import__), {n_time}), n_time));
    Ref later = steal(PyNumber_Add(now, integer(999)));
    setattr(G(n_ToolDispatcher), n__vision_entry_cm_loaded_at, later);
  }
  bind(n_e, call(attr(G(n_ToolDispatcher), n__discover_vision_entry)));
  check("纯文本 free 条目不算视觉(正确忽略)", [] { return is(G(n_e), Py_None); });

  Ref library2 = holder([] {
    return list({
        vision_entry("qwen-vl-max", "qv", "custom", true, true, "qwen-vl-max", kPlaceholderUrl2, "qz-7",
                     "openai-completions", 8192, 131072),
        vision_entry("free_hy3-free", "hy3", "opencode-free", true, true, "hy3-free", kPlaceholderUrl1, "",
                     "openai-completions", 8192, 131072),
        vision_entry("dead-vision", "dv", "custom", false, true, "x", "", "", "", 1, 1),
    });
  });
  setattr(G(n_ToolDispatcher), n__vision_entry_cm, library2);
  bind(n_e2, call(attr(G(n_ToolDispatcher), n__discover_vision_entry)));
  // False if e2 is None else e2.id == "qwen-vl-max"
  check("paid 视觉条目优先且跳过 disabled",
        [] { return G(n_e2).get() == Py_None ? boolean(false) : eq(attr(G(n_e2), n_id), str("qwen-vl-max")); });

  Ref library3 = holder([] {
    return list({ns(
        {{n_id, str("text-only")}, {n_provider, str("openai")}, {n_enabled, Py_True}, {n_input_modes, text_list()}})});
  });
  setattr(G(n_ToolDispatcher), n__vision_entry_cm, library3);
  bind(n_e3, call(attr(G(n_ToolDispatcher), n__discover_vision_entry)));
  check("无视觉条目→None(回退旧链)", [] { return is(G(n_e3), Py_None); });
}

void clear_vision_cache(PyObject* dispatcher) {
  setattr(dispatcher, n__vision_entry_cm, Py_None);
  setattr(dispatcher, n__vision_entry_cm_loaded_at, real(0.0));
}

void section_s3() {
  print("=== S3. analyze-image 视觉条目发现 ===");
  from_import(n_core_tool_dispatcher, {&n_ToolDispatcher});
  bind(n_src, read_host_file("/core/tool_dispatcher.py"));
  Ref entry_call = str("_discover_vision_entry()");
  check("解析链含 _discover_vision_entry", [&] { return in(entry_call, G(n_src)); });
  bind(n_order, call_method(G(n_src), n_find, {entry_call}));
  bind(n_order2, call_method(G(n_src), n_find, {str("_discover_vision_model()")}));
  check("条目发现先于网关正则(在解析链中)", [] {
    // 0 < order < order2: `order` read once, the second link only when the
    // first holds.
    Ref zero = integer(0);
    Ref order = G(n_order);
    Ref first = compare(zero, order, Py_LT);
    return truth(first) ? compare(order, G(n_order2), Py_LT) : first;
  });
  check("_build_vlm_client_from_entry 存在", [] { return in(str("_build_vlm_client_from_entry"), G(n_src)); });

  Ref library1 = holder([] {
    return list({vision_entry("free_hy3-free", "hy3", "opencode-free", true, false, "hy3-free", kPlaceholderUrl1, "",
                              "openai-completions", 8192, 131072)});
  });
  Ref dispatcher = G(n_ToolDispatcher);
  setattr(dispatcher, n__vision_entry_cm, library1);
  // From here on the class holds fixture entries with a load time far ahead:
  // a run that fails must not leave them for the rest of the process.
  try {
    discovery_checks();
  } catch (const PyErrorSet&) {
    // The same exception goes on; the cache is cleared on the way out.
    cleanup_keeping_error([&] { clear_vision_cache(dispatcher); });
    throw;
  }
  setattr(G(n_ToolDispatcher), n__vision_entry_cm, Py_None);
  setattr(G(n_ToolDispatcher), n__vision_entry_cm_loaded_at, real(0.0));
}

// The handler of `except ImportError:` around `import openai`.
void register_fake_openai() {
  bind(n_HAS_OPENAI, Py_False);
  bind(n__t, body.import(n_types));  // import types as _t
  bind(n__fake, call(attr(G(n__t), n_ModuleType), {n_openai}));
  bind(n__FakeAsyncOpenAI, build_fake_class());
  {
    Ref cls = G(n__FakeAsyncOpenAI);
    setattr(G(n__fake), n_AsyncOpenAI, cls);
  }
  {
    Ref fake = G(n__fake);
    setitem(attr(G(n_sys), n_modules), n_openai, fake);
  }
}

void section_s4() {
  print("=== S4. entry→LLMClient 构建(opencode-free keyless) ===");
  try {
    import_name(n_openai);
    bind(n_HAS_OPENAI, Py_True);
  } catch (const PyErrorSet&) {
    Ref err = steal(PyErr_GetRaisedException());
    bool handled = false;
    {
      Handling handling(err);
      Ref import_error = G(n_ImportError);
      handled = except_matches(err, import_error);
      if (handled) register_fake_openai();
    }
    if (!handled) {
      PyErr_SetRaisedException(err.release());
      throw;
    }
  }

  from_import(n_core_llm, {&n_LLMClient});
  bind(n_entry, ns({{n_id, str("free_hy3-free")},
                    {n_provider, str("opencode-free")},
                    {n_model, str("hy3-free")},
                    {n_base_url, str(kGatewayBaseUrl)},
                    {n_api_key, str("")},
                    {n_api_type, str("openai-completions")},
                    {n_max_tokens, integer(8192)},
                    {n_context_window, integer(131072)}}));
  {
    Ref build = attr(G(n_ToolDispatcher), n__build_vlm_client_from_entry);
    Ref entry = G(n_entry);
    bind(n_c, call(build, {entry}));
  }
  check("client provider=opencode-free", [] { return eq(attr(G(n_c), n_provider), str("opencode-free")); });
  call_method(G(n_c), n__ensure_client);
  check("keyless 客户端构建成功", [] { return boolean(attr(G(n_c), n__client).get() != Py_None); });
  if (!truth(G(n_HAS_OPENAI))) {
    // (getattr(c._client, "k", {}) or {}).get("default_headers", {}).get("Authorization") == ""
    check("(stub) 空Authorization头部传递", [] {
      Ref k = attr_or(attr(G(n_c), n__client), n_k, new_dict());
      if (!truth(k)) k = new_dict();
      Ref headers = call_method(k, n_get, {n_default_headers, new_dict()});
      return eq(call_method(headers, n_get, {n_Authorization}), str(""));
    });
  }
}

void section_s5() {
  print("=== S5. api_server 启动同步接线 ===");
  bind(n_src_api, read_host_file("/web/api_server.py"));
  check("启动时调用 sync_free_model_entries",
        [] { return in(str("sync_free_model_entries(self.core.config.models_library)"), G(n_src_api)); });
  check("有变更才 save", [] {
    bool saved = contains(G(n_src_api), str("if _upgraded:")) && contains(G(n_src_api), str("config_mgr.save()"));
    return boolean(saved);
  });
}

void section_s6() {
  print("=== S6. 前端 JS 语法 ===");
  import_name(n_subprocess);
  const char* page = "/web/ui/admin/admin-free-models.js";
  {
    Ref run = attr(G(n_subprocess), n_run);
    Ref command = list({str("node"), str("--check"), host_path(page)});
    bind(n_r, call(run, {command}, {{n_capture_output, Py_True}, {n_text, Py_True}}));
  }
  check(
      "admin-free-models.js 语法OK", [] { return eq(attr(G(n_r), n_returncode), integer(0)); },
      [] { return slice(attr(G(n_r), n_stderr), Py_None, integer(200)); });
  bind(n_js, read_host_file(page));
  check("徽标用 image_ok/input_modes", [] {
    bool badge = contains(G(n_js), str("image_ok")) && contains(G(n_js), str("input_modes"));
    return boolean(badge);
  });
  check("visionTip 接入 title", [] { return in(str("visionTipOk"), G(n_js)); });
}

void section_s7() {
  print("=== S7. 旧回归(上下文机制) ===");
  {
    Ref run = attr(G(n_subprocess), n_run);
    Ref command = list({attr(G(n_sys), n_executable), str(UPLINK_AUDIT_REGRESSION_SCRIPT)});
    bind(n_r, call(run, {command}, {{n_capture_output, Py_True}, {n_text, Py_True}, {n_timeout, integer(100)}}));
  }
  check(
      "30项上下文回归全绿", [] { return in(str("RESULT: 30 pass, 0 fail"), attr(G(n_r), n_stdout)); },
      [] {
        Ref out_tail = slice(attr(G(n_r), n_stdout), integer(-300), Py_None);
        Ref err_tail = slice(attr(G(n_r), n_stderr), integer(-300), Py_None);
        return concat(out_tail, err_tail);
      });
}

void summary() {
  call(G(n_print));
  {
    Ref print_fn = G(n_print);
    Ref line = fstring(
        {str("RESULT: "), text_of(G(n_PASS)), str(" pass, "), text_of(integer(length(G(n_FAIL)))), str(" fail")});
    call(print_fn, {line});
  }
  if (truth(G(n_FAIL))) {
    for_each(G(n_FAIL), [](PyObject* failed) {
      bind(n_f, failed);
      Ref print_fn = G(n_print);
      Ref label = str("  FAILED:");
      Ref f = G(n_f);
      call(print_fn, {label, f});
    });
    call(attr(G(n_sys), n_exit), {integer(1)});
  }
}

// Makes `body` the running body's namespaces, and forgets them when it ends.
class RunningBody {
 public:
  explicit RunningBody(const ModuleBody& module_body) { body = module_body.globals(); }
  ~RunningBody() { body = Globals(); }
  RunningBody(const RunningBody&) = delete;
  RunningBody& operator=(const RunningBody&) = delete;
};

void exec_module(PyObject* module) {
  Name::intern_all();
  init_function_type(module, "scripts.uplink_audit.native_function");
  // Sets __builtins__ first, where a Python module has it.
  const ModuleBody module_body(module);
  const RunningBody running(module_body);

  setup();
  section_s1();
  section_s2();
  section_s3();
  section_s4();
  section_s5();
  section_s6();
  section_s7();
  summary();
}

}  // namespace

PyMODINIT_FUNC PyInit_uplink_audit() { return pyext::module_init<guard, exec_module>("uplink_audit", kModuleDoc); }
