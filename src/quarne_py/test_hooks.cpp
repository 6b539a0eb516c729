// Entry points that only the test copy of the module carries (the build puts
// it beside the public one, in python-test/): they make core errors and log
// records on demand, so the error mapping and the logging bridge can be
// checked from Python. Not part of the module's interface.

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/fork.h"
#include "common/format.h"
#include "common/log.h"
#include "kestrine/lib.h"
#include "gastrel/font.h"
#include "gastrel/glyph/face.h"
#include "quarne/color/lab.h"
#include "quarne/image/open.h"
#include "quarne/compute/pool_gpu/coverage.h"
#include "quarne/compute/pool_gpu/device.h"
#include "quarne/compute/pool_gpu/mod.h"
#include "quarne/compute/pool_gpu/op_table.h"
#include "quarne/compute/pool_gpu/resize_proofs.h"
#include "quarne/compute/pool_gpu/throughput.h"
#include "quarne/compute/pool_gpu/transform_exactness.h"
#include "quarne/compute/pool_cpu/ops/spread_noise.h"
#include "quarne/compute/pool_simd/routing.h"
#include "quarne/compute/registry.h"
#include "quarne/raw_bytes.h"
#include "quarne_py/converters.h"
#include "quarne_py/errors.h"
#include "quarne_py/gpu_library.h"
#include "quarne_py/image_converters.h"
#include "quarne_py/image_font.h"
#include "quarne_py/image_io.h"
#include "quarne_py/image_object.h"
#include "quarne_py/result_converters.h"
#include "quarne_py/test_hooks.h"

namespace quarne_py {

namespace {

using quarne::ZudError;
using Kind = ZudError::Kind;

constexpr std::array<const char*, 2> RAISE_NAMES = {"kind", "payload"};
constexpr Params RAISE_PARAMS = {"_raise_zud_error", RAISE_NAMES, 1};

// _raise_zud_error(kind, payload=None): the payload is a str for message
// kinds, an int for KeyErrorInt and for Io (an errno), a 6-tuple
// (message, encoding, object, start, end, reason) for UnicodeEncodeError.
PyObject* raise_zud_error(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(args, kwargs, RAISE_PARAMS, a)) return nullptr;
  long kind = PyLong_AsLong(a[0]);
  if (kind == -1 && PyErr_Occurred()) return nullptr;
  if (kind < 0 || kind >= ZudError::KIND_COUNT) return fail_with(PyExc_ValueError, "bad kind");
  PyObject* p = a[1] ? a[1] : Py_None;
  const auto k = static_cast<Kind>(kind);
  switch (k) {
    case Kind::KeyErrorInt: {
      long long v = PyLong_AsLongLong(p);
      if (v == -1 && PyErr_Occurred()) return nullptr;
      return raise_error(ZudError::key_int(v));
    }
    case Kind::UnsupportedLibraqm: return raise_error(ZudError::unsupported_libraqm());
    case Kind::Io: {
      long v = PyLong_AsLong(p);
      if (v == -1 && PyErr_Occurred()) return nullptr;
      return raise_error(ZudError::io_errno(static_cast<int>(v)));
    }
    case Kind::UnicodeEncodeError: {
      PyObject *m, *enc, *obj, *reason;
      Py_ssize_t start, end;
      if (!PyArg_ParseTuple(p, "UUUnnU", &m, &enc, &obj, &start, &end, &reason)) return nullptr;
      quarne::UnicodeEncodeInfo info;
      if (!utf8_from_str(m, &info.message) || !utf8_from_str(enc, &info.encoding) ||
          !utf8_from_str(obj, &info.object) || !utf8_from_str(reason, &info.reason)) {
        return nullptr;
      }
      info.start = static_cast<std::size_t>(start);
      info.end = static_cast<std::size_t>(end);
      return raise_error(ZudError::unicode_encode(std::move(info)));
    }
    case Kind::ImageError: {
      std::string text;
      if (!utf8_from_str(p, &text)) return nullptr;
      return raise_error(ZudError::image_error(
          kestrine::ImageError::malformed(kestrine::ImageFormat::Png, std::move(text))));
    }
    default: {
      std::string text;
      if (!utf8_from_str(p, &text)) return nullptr;
      return raise_error(ZudError::make(k, std::move(text)));
    }
  }
}

bool parse_level(PyObject* o, common::log::Level* out) {
  using common::log::Level;
  std::string s;
  if (!utf8_from_str(o, &s)) return false;
  static constexpr std::pair<const char*, Level> LEVELS[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}};
  for (const auto& [name, level] : LEVELS) {
    if (s == name) {
      *out = level;
      return true;
    }
  }
  PyErr_SetString(PyExc_ValueError, "bad level");
  return false;
}

constexpr std::array<const char*, 3> LOG_NAMES = {"level", "target", "message"};
constexpr Params LOG_PARAMS = {"_log", LOG_NAMES, 3};

// _log(level, target, message): one record from the calling thread.
PyObject* log_record(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!match_args(args, kwargs, LOG_PARAMS, a)) return nullptr;
  common::log::Level level;
  if (!parse_level(a[0], &level)) return nullptr;
  std::string target, message;
  if (!utf8_from_str(a[1], &target) || !utf8_from_str(a[2], &message)) return nullptr;
  common::log::write(level, target, message);
  Py_RETURN_NONE;
}

constexpr std::array<const char*, 5> THREADS_NAMES = {"target", "message", "threads",
                                                       "per_thread", "release"};
constexpr Params THREADS_PARAMS = {"_log_from_threads", THREADS_NAMES, 5};

// _log_from_threads(target, message, threads, per_thread, release): starts
// worker threads that each make `per_thread` info records "message t i" and
// waits for them, with the interpreter lock released or, when `release` is
// false, still held.
PyObject* log_from_threads(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[5];
  if (!match_args(args, kwargs, THREADS_PARAMS, a)) return nullptr;
  std::string target, message;
  if (!utf8_from_str(a[0], &target) || !utf8_from_str(a[1], &message)) return nullptr;
  const long threads = PyLong_AsLong(a[2]);
  const long per_thread = PyLong_AsLong(a[3]);
  if (PyErr_Occurred()) return nullptr;
  bool release = false;
  if (!arg_bool(a[4], THREADS_PARAMS, "release", &release)) return nullptr;
  auto run = [&] {
    std::vector<std::thread> workers;
    for (long t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (long i = 0; i < per_thread; ++i) {
          ZLOG(Info, target, common::format("{} {} {}", message, t, i));
        }
      });
    }
    for (auto& w : workers) w.join();
  };
  if (release) {
    without_gil(run);
  } else {
    run();
  }
  Py_RETURN_NONE;
}


PyObject* tagged(const char* tag, PyObject* value) {  // steals value
  if (!value) return nullptr;
  return Py_BuildValue("(sN)", tag, value);
}

// (tag, None): a converter result that carries no value.
PyObject* tag_only(const char* tag) { return Py_BuildValue("(sO)", tag, Py_None); }

PyObject* doubles(const std::vector<double>& v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (!f) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

constexpr std::array<const char*, 2> CONVERT_NAMES = {"converter", "value"};
constexpr Params CONVERT_PARAMS = {"_convert", CONVERT_NAMES, 1};

// _convert(converter, value=<not passed>): the tagged result of one argument
// converter as (tag, value).
PyObject* convert(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(args, kwargs, CONVERT_PARAMS, a)) return nullptr;
  std::string which;
  if (!utf8_from_str(a[0], &which)) return nullptr;
  PyObject* v = a[1];
  if (which == "host_path") {
    std::optional<std::string> path;
    if (!host_path_from_python(v ? v : Py_None, &path)) return nullptr;
    if (!path) return tag_only("no path");
    return tagged("path", PyBytes_FromStringAndSize(path->data(), path->size()));
  }
  if (which == "resample") {
    ResampleInput r;
    if (!resample_input_from_python(v, &r)) return nullptr;
    if (auto* n = std::get_if<std::int64_t>(&r)) return tagged("integer", PyLong_FromLongLong(*n));
    if (auto* t = std::get_if<std::string>(&r)) return tagged("text", to_str(*t));
    return tag_only("absent");
  }
  if (which == "open_mode") {
    OpenModeInput r;
    if (!open_mode_input_from_python(v, &r)) return nullptr;
    if (auto* t = std::get_if<ModeText>(&r)) return tagged("text", to_str(t->text));
    if (auto* t = std::get_if<OtherText>(&r)) return tagged("other text", to_str(t->text));
    return tag_only("absent");
  }
  if (which == "transpose") {
    TransposeInput r;
    if (!transpose_input_from_python(v ? v : Py_None, &r)) return nullptr;
    if (auto* n = std::get_if<std::int64_t>(&r)) return tagged("integer", PyLong_FromLongLong(*n));
    if (auto* t = std::get_if<std::string>(&r)) return tagged("text", to_str(*t));
    return tagged("type name", to_str(std::get<TypeName>(r).name));
  }
  if (which == "blur_radius") {
    std::pair<double, double> r;
    if (!blur_radius_pair_from_python(v, &r)) return nullptr;
    return tagged("pair", Py_BuildValue("(dd)", r.first, r.second));
  }
  if (which == "open_formats") {
    OpenFormatsInput r;
    if (!open_formats_input_from_python(v, &r)) return nullptr;
    if (auto* names = std::get_if<std::vector<std::string>>(&r)) {
      PyObject* list = PyList_New(0);
      if (!list) return nullptr;
      for (const auto& n : *names) {
        Ref s = Ref::steal(to_str(n));
        if (!s || PyList_Append(list, s.get()) < 0) {
          Py_DECREF(list);
          return nullptr;
        }
      }
      return tagged("names", list);
    }
    if (auto* t = std::get_if<TypeName>(&r)) return tagged("type name", to_str(t->name));
    return tag_only("absent");
  }
  if (which == "rotate_point") {
    RotatePointInput r;
    if (!rotate_point_input_from_python(v, &r)) return nullptr;
    if (auto* d = std::get_if<std::vector<double>>(&r)) return tagged("values", doubles(*d));
    if (auto* o = std::get_if<OtherPoint>(&r)) {
      return tagged("other", Py_BuildValue("(NO)", to_str(o->type_name), o->truthy ? Py_True : Py_False));
    }
    return tag_only("absent");
  }
  if (which == "image") {
    std::optional<quarne::Image> img;
    if (!image_from_python(v ? v : Py_None, &img)) return nullptr;
    if (!img) return tag_only("not an image");
    return tagged("image", wrap_image(std::move(*img)));
  }
  if (which == "mask") {
    AnalysisMask r;
    if (!image_analysis_mask_from_python(v, &r)) return nullptr;
    if (auto* img = std::get_if<quarne::Image>(&r)) return tagged("mask", wrap_image(std::move(*img)));
    if (auto* t = std::get_if<TypeName>(&r)) return tagged("type name", to_str(t->name));
    return tag_only("no mask");
  }
  return fail_with(PyExc_ValueError, "unknown converter");
}


constexpr std::array<const char*, 1> IMAGE_NAMES = {"kind"};
constexpr Params IMAGE_PARAMS = {"_test_image", IMAGE_NAMES, 1};

// The pixels of a "filling" image come only once Python code lets them go,
// and it may do so only while a call on the image is under way (such a call
// holds a copy of the image, so its cell has one more owner). A call that
// kept the interpreter lock while it waited would keep that code from
// running: the filler then gives up and the pixels say so.
struct FillGate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
  std::weak_ptr<quarne::MaterializedCell> cell;
  long idle_owners = 0;  // the cell's owners while no call is under way
};

// Far above any wait a scheduler causes; it only keeps a failing test from hanging.
constexpr auto FILL_GIVE_UP = std::chrono::seconds(60);
constexpr const char* FILL_GATE = "_core_parallel.fill_gate";

std::shared_ptr<FillGate>& gate_of(PyObject* capsule) {
  return *static_cast<std::shared_ptr<FillGate>*>(PyCapsule_GetPointer(capsule, FILL_GATE));
}

void free_gate(PyObject* capsule) { delete &gate_of(capsule); }

// let_go(): lets the filler finish when a call on the image is under way;
// answers whether it has been let go.
PyObject* let_go(PyObject* self, PyObject*) {
  FillGate& gate = *gate_of(self);
  bool open;
  {
    std::lock_guard lock(gate.mutex);
    if (gate.cell.use_count() > gate.idle_owners) gate.open = true;
    open = gate.open;
  }
  gate.opened.notify_all();
  return PyBool_FromLong(open);
}

PyMethodDef LET_GO_DEF = {"let_go", cfunc<let_go>(), METH_NOARGS, "let_go()\n--\n\n"};

quarne::Result<quarne::SharedPixels> broken_pixels() {
  return quarne::fail(ZudError::value("broken pixels"));
}

// A not-yet-decoded image whose pixels another thread is filling, with the
// let_go() that lets that thread finish (and fail with "broken pixels").
PyObject* filling_image() {
  auto gate = std::make_shared<FillGate>();
  quarne::EncodedData d;
  d.pixels = std::make_shared<quarne::MaterializedCell>();
  std::promise<void> started;
  std::future<void> is_filling = started.get_future();
  std::thread([cell = d.pixels, gate, started = std::move(started)]() mutable {
    cell->get_or_fill([&]() -> quarne::Result<quarne::SharedPixels> {
      started.set_value();
      std::unique_lock lock(gate->mutex);
      if (!gate->opened.wait_for(lock, FILL_GIVE_UP, [&] { return gate->open; }))
        return quarne::fail(ZudError::value("the pixels were never let go"));
      return broken_pixels();
    });
  }).detach();
  is_filling.wait();
  {
    std::lock_guard lock(gate->mutex);
    gate->cell = d.pixels;
    gate->idle_owners = d.pixels.use_count();  // this image's and the filler's
  }
  auto* held = new std::shared_ptr<FillGate>(std::move(gate));
  Ref capsule = Ref::steal(PyCapsule_New(held, FILL_GATE, free_gate));
  if (!capsule) {
    delete held;
    return nullptr;
  }
  Ref image = Ref::steal(wrap_image(quarne::Image(std::move(d))));
  Ref fn = Ref::steal(PyCFunction_New(&LET_GO_DEF, capsule.get()));
  if (!image || !fn) return nullptr;
  return PyTuple_Pack(2, image.get(), fn.get());
}

// _test_image(kind): "png" an image marked as opened from a PNG file;
// "broken" a not-yet-decoded image whose pixels failed with ValueError;
// "filling" (image, let_go), see FillGate.
PyObject* test_image(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!match_args(args, kwargs, IMAGE_PARAMS, a)) return nullptr;
  std::string kind;
  if (!utf8_from_str(a[0], &kind)) return nullptr;
  if (kind == "png") {
    auto img = quarne::Image::new_image("RGB", 3, 2, 0);
    if (!img) return raise_error(std::move(img.error()));
    std::get<quarne::LoadedData>(img->variant_mut()).format = kestrine::ImageFormat::Png;
    return wrap_image(std::move(*img));
  }
  if (kind == "filling") return filling_image();
  if (kind == "broken") {
    quarne::EncodedData d;
    d.pixels = std::make_shared<quarne::MaterializedCell>();
    d.pixels->get_or_fill(broken_pixels);
    return wrap_image(quarne::Image(std::move(d)));
  }
  return fail_with(PyExc_ValueError, "unknown kind");
}

template <class HoldT>
PyObject* call_holding(Holds& holds, PyObject* fn) {
  HoldT hold(holds);
  if (!hold.ok()) return nullptr;
  return PyObject_CallNoArgs(fn);
}

constexpr std::array<const char*, 3> HOLD_NAMES = {"image", "kind", "fn"};
constexpr Params HOLD_PARAMS = {"_with_hold", HOLD_NAMES, 3};

// _with_hold(image, kind, fn): calls fn() while holding image ("shared" or
// "exclusive"), as a method running on another thread would.
PyObject* with_hold(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!match_args(args, kwargs, HOLD_PARAMS, a)) return nullptr;
  if (!is_image(a[0])) return fail_with(PyExc_TypeError, "not an Image");
  Holds& holds = as_image(a[0])->holds;
  std::string kind;
  if (!utf8_from_str(a[1], &kind)) return nullptr;
  return kind == "shared" ? call_holding<SharedHold>(holds, a[2])
                         : call_holding<ExclusiveHold>(holds, a[2]);
}


constexpr std::array<const char*, 3> RELEASED_NAMES = {"image", "kind", "pending"};
constexpr Params RELEASED_PARAMS = {"_hold_released", RELEASED_NAMES, 3};

// _hold_released(image, kind, pending): a stand-in for a method of the
// released groups: holds the image, releases the interpreter lock, waits
// for the pixels of `pending` (a "filling" test image), then answers the
// image's size.
PyObject* hold_released(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!match_args(args, kwargs, RELEASED_PARAMS, a)) return nullptr;
  if (!is_image(a[0]) || !is_image(a[2])) return fail_with(PyExc_TypeError, "not an Image");
  std::string kind;
  if (!utf8_from_str(a[1], &kind)) return nullptr;
  const quarne::Image pending = as_image(a[2])->image;
  auto work = [&pending](const quarne::Image& im) {
    [[maybe_unused]] auto waited = pending.size();
    return im.size();
  };
  std::optional<quarne::Result<quarne::ImageSize>> r;
  if (kind == "shared") {
    r = with_receiver<Hold::Shared, Lock::Released>(a[0], work);
  } else {
    r = with_receiver<Hold::Exclusive, Lock::Released>(a[0], work);
  }
  if (!r) return nullptr;
  if (!*r) return raise_error(std::move(r->error()));
  return Py_BuildValue("(kk)", static_cast<unsigned long>((*r)->first),
                       static_cast<unsigned long>((*r)->second));
}


// Core result values built from Python descriptions, for the result converters.
using quarne::image::ImageInfoEntries;
using quarne::image::ImageInfoValue;
using quarne::image::StatValue;

template <class T, class Item>
bool items_of(PyObject* seq, Item item, std::vector<T>* out) {
  Ref fast = Ref::steal(PySequence_Fast(seq, "payload must be a sequence"));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    T v;
    if (!item(PySequence_Fast_GET_ITEM(fast.get(), i), &v)) return false;
    out->push_back(std::move(v));
  }
  return true;
}

bool int_item(PyObject* o, std::int64_t* out) {
  *out = PyLong_AsLongLong(o);
  return !(*out == -1 && PyErr_Occurred());
}

bool float_item(PyObject* o, double* out) {
  *out = PyFloat_AsDouble(o);
  return !(*out == -1.0 && PyErr_Occurred());
}

bool pair_item(PyObject* o, quarne::image::StatPair* out) {
  long long a = 0, b = 0;
  if (!PyArg_ParseTuple(o, "LL", &a, &b)) return false;
  *out = {a, b};
  return true;
}

bool info_entries(PyObject* seq, ImageInfoEntries* out);

// (kind, payload) as the kind's Python shape: kind 7 takes a list of
// (key, kind, payload) triples.
bool info_value(long kind, PyObject* p, ImageInfoValue* out) {
  switch (kind) {
    case 0: {
      std::int64_t v;
      if (!int_item(p, &v)) return false;
      out->value = v;
      return true;
    }
    case 1: {
      double v;
      if (!float_item(p, &v)) return false;
      out->value = v;
      return true;
    }
    case 2: {
      std::string v;
      if (!utf8_from_str(p, &v)) return false;
      out->value = std::move(v);
      return true;
    }
    case 3: {
      char* data = nullptr;
      Py_ssize_t n = 0;
      if (PyBytes_AsStringAndSize(p, &data, &n) < 0) return false;
      out->value = quarne::image::InfoBytes(data, data + n);
      return true;
    }
    case 4: {
      std::vector<std::int64_t> v;
      if (!items_of(p, int_item, &v)) return false;
      out->value = std::move(v);
      return true;
    }
    case 5: {
      std::vector<double> v;
      if (!items_of(p, float_item, &v)) return false;
      out->value = std::move(v);
      return true;
    }
    case 6: {
      quarne::image::InfoIntTuple v;
      if (!items_of(p, int_item, &v.values)) return false;
      out->value = std::move(v);
      return true;
    }
    case 7: {
      ImageInfoEntries v;
      if (!info_entries(p, &v)) return false;
      out->value = std::move(v);
      return true;
    }
    default:
      PyErr_SetString(PyExc_ValueError, "bad kind");
      return false;
  }
}

bool info_entries(PyObject* seq, ImageInfoEntries* out) {
  return items_of(seq, [](PyObject* o, quarne::image::ImageInfoEntry* e) {
    PyObject *key, *payload;
    long kind;
    if (!PyArg_ParseTuple(o, "UlO", &key, &kind, &payload)) return false;
    return utf8_from_str(key, &e->first) && info_value(kind, payload, &e->second);
  }, out);
}

constexpr std::array<const char*, 2> INFO_VALUE_NAMES = {"kind", "payload"};
constexpr Params INFO_VALUE_PARAMS = {"_info_value_to_python", INFO_VALUE_NAMES, 2};

PyObject* info_value_to_python(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(args, kwargs, INFO_VALUE_PARAMS, a)) return nullptr;
  const long kind = PyLong_AsLong(a[0]);
  if (kind == -1 && PyErr_Occurred()) return nullptr;
  ImageInfoValue v;
  if (!info_value(kind, a[1], &v)) return nullptr;
  return image_info_value_to_python(std::move(v));
}

constexpr std::array<const char*, 1> INFO_NAMES = {"entries"};
constexpr Params INFO_PARAMS = {"_info_to_python", INFO_NAMES, 1};

// _info_to_python(entries): entries as (key, kind, payload) triples.
PyObject* info_to_python(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!match_args(args, kwargs, INFO_PARAMS, a)) return nullptr;
  ImageInfoEntries entries;
  if (!info_entries(a[0], &entries)) return nullptr;
  return image_info_to_python(std::move(entries));
}

bool stat_value(PyObject* o, StatValue* out) {
  PyObject* payload;
  long kind;
  if (!PyArg_ParseTuple(o, "lO", &kind, &payload)) return false;
  switch (kind) {
    case 0: {
      std::int64_t v;
      if (!int_item(payload, &v)) return false;
      *out = v;
      return true;
    }
    case 1: {
      double v;
      if (!float_item(payload, &v)) return false;
      *out = v;
      return true;
    }
    case 2: {
      std::vector<std::int64_t> v;
      if (!items_of(payload, int_item, &v)) return false;
      *out = std::move(v);
      return true;
    }
    case 3: {
      std::vector<double> v;
      if (!items_of(payload, float_item, &v)) return false;
      *out = std::move(v);
      return true;
    }
    case 4: {
      quarne::image::StatPair v;
      if (!pair_item(payload, &v)) return false;
      *out = v;
      return true;
    }
    case 5: {
      std::vector<quarne::image::StatPair> v;
      if (!items_of(payload, pair_item, &v)) return false;
      *out = std::move(v);
      return true;
    }
    default:
      PyErr_SetString(PyExc_ValueError, "bad kind");
      return false;
  }
}

constexpr std::array<const char*, 1> STAT_NAMES = {"values"};
constexpr Params STAT_PARAMS = {"_stat_result_to_python", STAT_NAMES, 1};

// _stat_result_to_python(values): nine (kind, payload) pairs, in key order.
PyObject* stat_result_hook(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[1];
  if (!match_args(args, kwargs, STAT_PARAMS, a)) return nullptr;
  std::vector<StatValue> values;
  if (!items_of(a[0], stat_value, &values)) return nullptr;
  if (values.size() != 9) return fail_with(PyExc_ValueError, "nine values expected");
  quarne::image::StatResult r;
  auto fields = r.fields();
  for (std::size_t i = 0; i < 9; ++i) *fields[i] = std::move(values[i]);
  return stat_result_to_python(std::move(r));
}

constexpr std::array<const char*, 2> BANDS_NAMES = {"bands", "release"};
constexpr Params BANDS_PARAMS = {"_stat_from_bands", BANDS_NAMES, 2};

// _stat_from_bands(bands, release): records of ten floats per band; with
// release true the dictionary is built by a caller without the interpreter
// lock.
PyObject* stat_from_bands(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[2];
  if (!match_args(args, kwargs, BANDS_PARAMS, a)) return nullptr;
  bool release = false;
  if (!arg_bool(a[1], BANDS_PARAMS, "release", &release)) return nullptr;
  std::vector<quarne::image::StatBand> bands;
  const bool ok = items_of(a[0], [](PyObject* o, quarne::image::StatBand* b) {
    std::vector<double> v;
    if (!items_of(o, float_item, &v)) return false;
    if (v.size() != b->size()) {
      PyErr_SetString(PyExc_ValueError, "ten values per band");
      return false;
    }
    std::copy(v.begin(), v.end(), b->begin());
    return true;
  }, &bands);
  if (!ok) return nullptr;
  auto r = quarne::image::StatResult::from_bands(bands);
  if (!release) return stat_result_to_python(std::move(r));
  return without_gil([&] { return stat_result_to_python(std::move(r)); });
}

namespace gpu = quarne::compute::pool_gpu;

constexpr std::array<const char*, 3> DISPATCH_NAMES = {"variant_name", "shader_file",
                                                        "workgroups"};
constexpr Params DISPATCH_PARAMS = {"_record_shader_dispatch", DISPATCH_NAMES, 3};

// _record_shader_dispatch(variant_name, shader_file, workgroups): what the
// GPU layer records for one dispatch.
PyObject* record_shader_dispatch(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[3];
  if (!match_args(args, kwargs, DISPATCH_PARAMS, a)) return nullptr;
  std::string variant, file;
  if (!utf8_from_str(a[0], &variant) || !utf8_from_str(a[1], &file)) return nullptr;
  const unsigned long long workgroups = PyLong_AsUnsignedLongLong(a[2]);
  if (PyErr_Occurred()) return nullptr;
  gpu::record_gpu_shader_dispatch(variant, file, workgroups);
  Py_RETURN_NONE;
}

// _shader_coverage_records(): None while no collector exists, else its
// records as (variant, file, dispatches, workgroups), leaving them in place.
PyObject* shader_coverage_records(PyObject*, PyObject*) {
  gpu::ShaderCoverage* coverage = gpu::GPU_SHADER_COVERAGE.get_if_created();
  if (!coverage) Py_RETURN_NONE;
  gpu::ShaderCoverageMap copy;
  {
    std::lock_guard lock(coverage->mutex);
    copy = coverage->records;
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& [key, counts] : copy) {
    Ref t = Ref::steal(Py_BuildValue("(NNKK)", to_str(key.first), to_str(key.second),
                                     static_cast<unsigned long long>(counts.dispatches),
                                     static_cast<unsigned long long>(counts.workgroups)));
    if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
  }
  return list.release();
}

// _gpu_device(): makes the process's GPU device (once) and tells whether
// its primary buffers are mappable, or raises its creation error.
PyObject* gpu_device(PyObject*, PyObject*) {
  if (!locate_gpu_library()) return nullptr;
  auto inner = without_gil([] { return gpu::GpuPool::ensure_init(); });
  if (!inner) return raise_error(std::move(inner.error()));
  return PyBool_FromLong((*inner)->mappable_primary());
}

// _gpu_mark_failed(text): records a device failure, as a lost device would.
PyObject* gpu_mark_failed(PyObject*, PyObject* arg) {
  std::string text;
  if (!utf8_from_str(arg, &text)) return nullptr;
  if (!locate_gpu_library()) return nullptr;
  auto inner = without_gil([] { return gpu::GpuPool::ensure_init(); });
  if (!inner) return raise_error(std::move(inner.error()));
  (*inner)->mark_failed(std::move(text));
  Py_RETURN_NONE;
}

// _gpu_device_attempts(): how many times the process tried to make it (0 or 1).
PyObject* gpu_device_attempts(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLong(gpu::gpu_cell().attempts());
}

// _set_gpu_wait_limit(seconds): a shorter wait for the device (0 restores
// the default); the throughput measured so far is forgotten.
PyObject* set_gpu_wait_limit(PyObject*, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  gpu::set_gpu_wait_limit_seconds(seconds);
  gpu::reset_gpu_throughput();
  Py_RETURN_NONE;
}

// _set_gpu_unmeasured_rate(ns): the nanoseconds per unit of work a batch
// of a kind never measured is estimated at, with no sample of the kind
// timed first (0 restores the default).
PyObject* set_gpu_unmeasured_rate(PyObject*, PyObject* arg) {
  const double ns = PyFloat_AsDouble(arg);
  if (ns == -1.0 && PyErr_Occurred()) return nullptr;
  gpu::set_gpu_unmeasured_rate(ns);
  Py_RETURN_NONE;
}

// _set_gpu_throughput_guard(on): off, no batch is kept on the host by its
// estimated time, for tests about results rather than the guard.
PyObject* set_gpu_throughput_guard(PyObject*, PyObject* arg) {
  const int on = PyObject_IsTrue(arg);
  if (on < 0) return nullptr;
  gpu::set_gpu_throughput_guard(on != 0);
  Py_RETURN_NONE;
}

// _gpu_estimate_kinds(): how many batch kinds the GPU's time estimate
// remembers, and the most it keeps.
PyObject* gpu_estimate_kinds(PyObject*, PyObject*) {
  return Py_BuildValue("(nn)", static_cast<Py_ssize_t>(gpu::gpu_estimate_kind_count()),
                       static_cast<Py_ssize_t>(gpu::GPU_ESTIMATE_MAX_KINDS));
}

// _gpu_proof_counts(): how many uniform replays of a transform's map and
// how many typed resize proofs of a batch the calling thread has run.
PyObject* gpu_proof_counts(PyObject*, PyObject*) {
  return Py_BuildValue("(KK)",
                       static_cast<unsigned long long>(gpu::testing::uniform_replays_on_this_thread()),
                       static_cast<unsigned long long>(
                           gpu::testing::typed_resize_proofs_on_this_thread()));
}

// _gpu_operation_kinds(): the operation key of every row of the GPU's
// operation table, with whether the row gives the kind a road of its own
// (a shader, a native byte stage or the resize it becomes).
PyObject* gpu_operation_kinds(PyObject*, PyObject*) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const gpu::GpuOp* row : gpu::gpu_ops()) {
    const bool road = row->shader != gpu::GpuShader::None || row->byte_stage != nullptr ||
                      row->has(gpu::GPU_BECOMES_RESIZE);
    const std::string_view key = quarne::variant_key(static_cast<std::size_t>(row->kind));
    Ref item = Ref::steal(Py_BuildValue("(s#O)", key.data(), static_cast<Py_ssize_t>(key.size()),
                                        road ? Py_True : Py_False));
    if (!item || PyList_Append(out.get(), item.get()) < 0) return nullptr;
  }
  return out.release();
}

// _set_simd_speed_routing(on): whether automatic routing sends to the CPU
// the SIMD steps the CPU path runs faster (the default); off, every step SIMD
// admits goes to SIMD.
PyObject* set_simd_speed_routing(PyObject*, PyObject* arg) {
  const int on = PyObject_IsTrue(arg);
  if (on < 0) return nullptr;
  quarne::compute::pool_simd::set_simd_speed_routing(on != 0);
  Py_RETURN_NONE;
}

// _add_exit_entries_in_fork_handlers(on): off, forks leave the child's exit
// entry to the interpreter's before-fork hook, as on a C library that runs
// fork handlers under its own lock.
PyObject* add_exit_entries_in_fork_handlers(PyObject*, PyObject* arg) {
  const int on = PyObject_IsTrue(arg);
  if (on < 0) return nullptr;
  common::add_exit_entries_in_fork_handlers(on != 0);
  Py_RETURN_NONE;
}

// _lab_from_rgb(data): the "LAB" bytes of packed RGB bytes.
PyObject* lab_from_rgb(PyObject*, PyObject* data) {
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(data, &p, &n) < 0) return nullptr;
  auto lab = quarne::lab::convert_rgb_bytes(
      {reinterpret_cast<const std::uint8_t*>(p), static_cast<std::size_t>(n)},
      static_cast<std::uint64_t>(n) / 3);
  if (!lab) return raise_error(std::move(lab.error()));
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(lab->data()),
                                   static_cast<Py_ssize_t>(lab->size()));
}

// _resample(data, width, height, channels, op, a, b, filter, mode): runs one
// CPU "resize" (to a × b) or "reduce" (by a, b) on raw 8-bit pixels.
PyObject* resample(PyObject*, PyObject* args) {
  Py_buffer data;
  unsigned w = 0, h = 0, ch = 0, a = 0, b = 0, filter = 0;
  const char* op_name = nullptr;
  const char* mode = nullptr;
  if (!PyArg_ParseTuple(args, "y*IIIsIIIz", &data, &w, &h, &ch, &op_name, &a, &b, &filter, &mode))
    return nullptr;
  quarne::raster::ByteSamples bytes(static_cast<const std::uint8_t*>(data.buf),
                                    static_cast<const std::uint8_t*>(data.buf) + data.len);
  PyBuffer_Release(&data);
  const quarne::PipelineOp op =
      std::string_view(op_name) == "reduce"
          ? quarne::PipelineOp(quarne::op::Reduce{a, b})
          : quarne::PipelineOp(quarne::op::Resize{static_cast<quarne::ResampleFilter>(filter % 6), a, b});
  const std::optional<quarne::Mode> m = mode ? quarne::mode_from_text(mode) : std::nullopt;
  quarne::Result<quarne::raster::DynamicImage> out = quarne::fail(ZudError::internal(""));
  without_gil([&] {
    auto img = quarne::image_utils::raw_bytes_to_image_with_empty(w, h, std::move(bytes), ch, false);
    out = img ? quarne::compute::registry::execute_cpu(op, *img, m) : std::move(img);
  });
  if (!out) return raise_error(std::move(out.error()));
  const auto o = out->as_bytes();
  return Py_BuildValue("(IIy#)", out->width(), out->height(), reinterpret_cast<const char*>(o.data()),
                       static_cast<Py_ssize_t>(o.size()));
}

// The file `image` (an Image) encodes to in `format` under `options`, as
// the library's encode entry writes it.
PyObject* encoded_with(PyObject* image_obj, kestrine::ImageFormat format, const kestrine::EncodeOptions& options) {
  SharedHold hold(as_image(image_obj)->holds);
  if (!hold.ok()) return nullptr;
  const quarne::Image& image = as_image(image_obj)->image;
  quarne::Result<quarne::Bytes> out = quarne::fail(ZudError::internal(""));
  without_gil([&] {
    auto mode = image.mode();
    auto decoded = mode ? image_io::decoded_for_format(image, format, *mode) : quarne::fail(std::move(mode.error()));
    if (!decoded) {
      out = quarne::fail(std::move(decoded.error()));
    } else if (auto bytes = kestrine::encode_with_policy(*decoded, format, options, {}); !bytes) {
      out = quarne::fail(ZudError::image_error(std::move(bytes.error())));
    } else {
      out = std::move(*bytes);
    }
  });
  if (!out) return raise_error(std::move(out.error()));
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out->data()), static_cast<Py_ssize_t>(out->size()));
}

constexpr std::array<const char*, 7> WEBP_NAMES = {"image", "quality", "method", "lossless", "icc", "exif", "xmp"};
constexpr Params WEBP_PARAMS = {"_webp_encode", WEBP_NAMES, 1};

// _webp_encode(image, quality=None, method=None, lossless=None, icc=None,
// exif=None, xmp=None): the WebP file of the image under that options
// record; None leaves a field absent.
PyObject* webp_encode(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[7] = {};
  if (!match_args(args, kwargs, WEBP_PARAMS, a)) return nullptr;
  if (!is_image(a[0])) return fail_with(PyExc_TypeError, "not an Image");
  kestrine::WebPEncodeOptions o;
  for (auto [obj, field] : {std::pair{a[1], &o.quality}, {a[2], &o.method}}) {
    if (absent(obj)) continue;
    const long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) return nullptr;
    if (v < 0 || v > 255) return fail_with(PyExc_ValueError, "not a byte");
    *field = static_cast<std::uint8_t>(v);
  }
  if (!absent(a[3])) {
    const int flag = PyObject_IsTrue(a[3]);
    if (flag < 0) return nullptr;
    o.lossless = flag == 1;
  }
  for (auto [obj, field] : {std::pair{a[4], &o.icc}, {a[5], &o.exif}, {a[6], &o.xmp}}) {
    if (absent(obj)) continue;
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(obj, &p, &n) < 0) return nullptr;
    *field = kestrine::Bytes(p, p + n);
  }
  return encoded_with(a[0], kestrine::ImageFormat::WebP, o);
}

constexpr std::array<const char*, 7> JPEG_NAMES = {"image",    "quality",      "subsampling", "progressive",
                                                   "optimize", "restart_rows", "exif"};
constexpr Params JPEG_PARAMS = {"_jpeg_encode", JPEG_NAMES, 1};

// _jpeg_encode(image, quality=None, subsampling=None, progressive=None,
// optimize=None, restart_rows=None, exif=None): the JPEG file of the image
// with those options, the others at their defaults (index 3, "420", for
// the subsampling); saves take every default.
PyObject* jpeg_encode(PyObject*, PyObject* args, PyObject* kwargs) {
  PyObject* a[7] = {};
  if (!match_args(args, kwargs, JPEG_PARAMS, a)) return nullptr;
  if (!is_image(a[0])) return fail_with(PyExc_TypeError, "not an Image");
  kestrine::JpegEncodeOptions o;
  auto number = [](PyObject* obj, unsigned long max, unsigned long& out) {
    const long v = PyLong_AsLong(obj);
    if (v == -1 && PyErr_Occurred()) return false;
    if (v < 0 || static_cast<unsigned long>(v) > max) {
      PyErr_SetString(PyExc_ValueError, "option out of range");
      return false;
    }
    out = static_cast<unsigned long>(v);
    return true;
  };
  unsigned long v = 0;
  if (!absent(a[1])) {
    if (!number(a[1], 255, v)) return nullptr;
    o.quality = static_cast<std::uint8_t>(v);
  }
  if (!absent(a[2])) {
    if (!number(a[2], 3, v)) return nullptr;
    o.subsampling = static_cast<std::uint8_t>(v);
  }
  for (auto [obj, field] : {std::pair{a[3], &o.progressive}, {a[4], &o.optimize}}) {
    if (absent(obj)) continue;
    const int flag = PyObject_IsTrue(obj);
    if (flag < 0) return nullptr;
    *field = flag == 1;
  }
  if (!absent(a[5])) {
    if (!number(a[5], 0xFFFFFFFFul, v)) return nullptr;
    o.restart_rows = static_cast<std::uint32_t>(v);
  }
  if (!absent(a[6])) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(a[6], &p, &n) < 0) return nullptr;
    o.exif = kestrine::Bytes(p, p + n);
  }
  return encoded_with(a[0], kestrine::ImageFormat::Jpeg, o);
}

// The list of what f (a new reference, null on a Python error) makes of
// each unsigned number of a sequence; `message` is the error of a
// non-sequence.
template <class F>
PyObject* map_numbers(PyObject* numbers, const char* message, F f) {
  Ref seq = Ref::steal(PySequence_Fast(numbers, message));
  if (!seq) return nullptr;
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    const unsigned long n = PyLong_AsUnsignedLong(PySequence_Fast_GET_ITEM(seq.get(), i));
    if (PyErr_Occurred()) return nullptr;
    Ref entry = Ref::steal(f(static_cast<std::uint32_t>(n)));
    if (!entry || PyList_Append(out.get(), entry.get()) < 0) return nullptr;
  }
  return out.release();
}

// Loads each glyph of a font held in bytes (arguments: font, glyphs, flags,
// size) with the flags and `extra` added; the list holds what `item` makes
// of each slot (a new reference, null on a Python error), or the error text
// of a failed load.
template <class Item>
PyObject* each_glyph_slot(PyObject* args, std::uint32_t extra, Item item) {
  Py_buffer data;
  PyObject* glyphs = nullptr;
  unsigned flags = 0;
  double size = 0;
  if (!PyArg_ParseTuple(args, "y*OId", &data, &glyphs, &flags, &size)) return nullptr;
  const std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.buf),
                                        static_cast<const std::uint8_t*>(data.buf) + data.len);
  PyBuffer_Release(&data);
  auto font = gastrel::Font::memory_face(bytes, 0, static_cast<float>(size));
  if (!font) return fail_with(PyExc_ValueError, font.error().display().c_str());
  return map_numbers(glyphs, "glyphs must be a sequence", [&](std::uint32_t g) -> PyObject* {
    gastrel::GlyphTransform off;
    auto slot = gastrel::Face::load_glyph_from_font(*font, g, flags | extra, off);
    return slot ? item(*slot) : to_str(slot.error().display());
  });
}

// _load_glyphs(font, glyphs, flags, size): loads glyphs of a font held in
// bytes; each entry is (format, points, contour_ends, metrics, cbox, bbox,
// advance) with points as (x, y, tag), or the error text of a failed load.
PyObject* load_glyphs(PyObject*, PyObject* args) {
  return each_glyph_slot(args, 0, [](const gastrel::GlyphSlot& slot) -> PyObject* {
    Ref pts = Ref::steal(PyList_New(0));
    Ref ends = Ref::steal(PyList_New(0));
    if (!pts || !ends) return nullptr;
    if (slot.outline) {
      for (const auto& p : slot.outline->points) {
        Ref t = Ref::steal(Py_BuildValue("(iii)", p.x, p.y, int(p.tag)));
        if (!t || PyList_Append(pts.get(), t.get()) < 0) return nullptr;
      }
      for (auto e : slot.outline->contour_ends) {
        Ref v = Ref::steal(PyLong_FromLong(e));
        if (!v || PyList_Append(ends.get(), v.get()) < 0) return nullptr;
      }
    }
    const auto& m = slot.metrics;
    const auto& c = slot.cbox;
    const auto& b = slot.bbox;
    return Py_BuildValue("(iOO(iiiiiiii)(iiii)(iiii)(ii))", int(slot.format), pts.get(), ends.get(), m.width, m.height,
                         m.hori_bearing_x, m.hori_bearing_y, m.hori_advance, m.vert_bearing_x, m.vert_bearing_y,
                         m.vert_advance, c.x_min, c.y_min, c.x_max, c.y_max, b.x_min, b.y_min, b.x_max, b.y_max,
                         slot.advance[0], slot.advance[1]);
  });
}

// _render_glyphs(font, glyphs, flags, size): renders glyphs of a font held in
// bytes with the given load flags; each entry is (left, top, width, rows,
// bytes) with rows packed top first, one byte per pixel (a bilevel bitmap's
// set bits as 255), or the error text.
PyObject* render_glyphs(PyObject*, PyObject* args) {
  return each_glyph_slot(args, gastrel::LOAD_RENDER, [](const gastrel::GlyphSlot& slot) -> PyObject* {
    if (!slot.bitmap) return Py_BuildValue("(iiiiy#)", 0, 0, 0, 0, "", Py_ssize_t{0});
    const gastrel::SlotBitmap& b = *slot.bitmap;
    const bool mono = b.pixel_mode == gastrel::BitmapPixelMode::Mono;
    if (!mono && b.pixel_mode != gastrel::BitmapPixelMode::Gray)
      return to_str("unsupported bitmap pixel mode");
    const std::size_t width = static_cast<std::size_t>(std::max(b.width, 0));
    const std::size_t rows = static_cast<std::size_t>(std::max(b.rows, 0));
    const std::size_t pitch = static_cast<std::size_t>(std::abs(static_cast<std::int64_t>(b.pitch)));
    // A row holds a byte a pixel, or a bit a pixel when bilevel.
    if ((mono ? (width + 7) / 8 : width) > pitch || rows * pitch > b.buffer.size())
      return to_str("bitmap rows exceed its buffer");
    std::vector<char> packed;
    packed.reserve(width * rows);
    for (std::size_t y = 0; y < rows; ++y) {
      const std::uint8_t* row = b.buffer.data() + y * pitch;
      for (std::size_t x = 0; x < width; ++x)
        packed.push_back(static_cast<char>(mono ? ((row[x / 8] >> (7 - x % 8)) & 1) * 255 : row[x]));
    }
    return Py_BuildValue("(iiiiy#)", slot.bitmap_left, slot.bitmap_top, b.width, b.rows, packed.data(),
                         static_cast<Py_ssize_t>(packed.size()));
  });
}

// _char_indices(font, codes): the glyph index an ImageFont draws for each
// character code.
PyObject* char_indices(PyObject*, PyObject* args) {
  PyObject* obj = nullptr;
  PyObject* codes = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &obj, &codes)) return nullptr;
  if (!is_image_font(obj)) return fail_with(PyExc_TypeError, "font must be an ImageFont");
  std::optional<SharedHold> hold;
  quarne::font::ScalableFont* font = borrow_image_font(obj, &hold);
  if (!font) return nullptr;
  return map_numbers(codes, "codes must be a sequence", [&](std::uint32_t code) {
    return PyLong_FromUnsignedLong(gastrel::api::GT_Get_Char_Index(font->face, code));
  });
}

// _autohint_metrics(font, style, size): the autohinter's metrics of one
// style of a font held in bytes at a size in pixels: the blue zones as
// (ref_org, shoot_org, ref_fit, shoot_fit, flags), the standard widths of
// both axes, and both axes' scales.
PyObject* autohint_metrics(PyObject*, PyObject* args) {
  Py_buffer data;
  unsigned style = 0;
  double size = 0;
  if (!PyArg_ParseTuple(args, "y*Id", &data, &style, &size)) return nullptr;
  const std::vector<std::uint8_t> bytes(static_cast<const std::uint8_t*>(data.buf),
                                        static_cast<const std::uint8_t*>(data.buf) + data.len);
  PyBuffer_Release(&data);
  auto font = gastrel::Font::memory_face(bytes, 0, static_cast<float>(size));
  if (!font) return fail_with(PyExc_ValueError, font.error().display().c_str());
  auto metrics = font->autohint_globals.get_metrics_for_style(style);
  if (!metrics) return fail_with(PyExc_ValueError, "no such style");
  Ref zones = Ref::steal(PyList_New(0));
  if (!zones) return nullptr;
  for (const auto& z : metrics->axis[1].blues) {
    Ref t = Ref::steal(Py_BuildValue("(iiiiI)", z.ref_org, z.shoot_org, z.ref_fit, z.shoot_fit, z.flags));
    if (!t || PyList_Append(zones.get(), t.get()) < 0) return nullptr;
  }
  return Py_BuildValue("(O(ii)(ii))", zones.get(), metrics->axis[0].standard_width, metrics->axis[1].standard_width,
                       metrics->axis[0].scale, metrics->axis[1].scale);
}

// _last_op(image): the fields of the image's last recorded Rotate or
// Transform as a dict, a filter operation as (key, payload), else None.
PyObject* last_op(PyObject*, PyObject* image) {
  if (!is_image(image)) return PyErr_Format(PyExc_TypeError, "expected an Image");
  const auto* p = as_image(image)->image.pipeline();
  if (!p || p->ops.len() == 0) Py_RETURN_NONE;
  const quarne::PipelineOp& op = p->ops.as_slice().back();
  auto opt_u = [](const auto& o) -> PyObject* {
    if (!o) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(static_cast<unsigned long>(*o));
  };
  auto opt_pair = [](const std::optional<quarne::FloatPair>& o) -> PyObject* {
    if (!o) Py_RETURN_NONE;
    return Py_BuildValue("(dd)", o->x, o->y);
  };
  if (const auto* r = op.get_if<quarne::op::Rotate>())
    return Py_BuildValue("{s:s,s:d,s:i,s:O,s:N,s:N,s:N,s:O}", "op", "Rotate", "angle", r->angle,
                         "filter", static_cast<int>(r->filter), "expand", r->expand ? Py_True : Py_False,
                         "fill", opt_u(r->fill), "center", opt_pair(r->center), "translate",
                         opt_pair(r->translate), "nearest", r->nearest ? Py_True : Py_False);
  if (const auto* t = op.get_if<quarne::op::Transform>())
    return Py_BuildValue("{s:s,s:i,s:i,s:N,s:i,s:N,s:(II),s:N}", "op", "Transform", "method",
                         static_cast<int>(t->method), "filter", static_cast<int>(t->filter), "fill",
                         opt_u(t->fill_color), "clear_outside", static_cast<int>(t->clear_outside),
                         "fill_index", opt_u(t->fill_index), "size", t->width, t->height, "data",
                         t->data ? doubles(*t->data) : (Py_INCREF(Py_None), Py_None));
  auto floats = [](const auto& k) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(k.size()));
    for (std::size_t i = 0; t && i < k.size(); ++i)
      PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), PyFloat_FromDouble(k[i]));
    return t;
  };
  namespace op_ = quarne::op;
  if (const auto* f = op.get_if<op_::Filter3x3>())
    return Py_BuildValue("(s(Ndd))", "Filter3x3", floats(f->kernel), double{f->scale}, double{f->offset});
  if (const auto* f = op.get_if<op_::Filter5x5>())
    return Py_BuildValue("(s(Ndd))", "Filter5x5", floats(f->kernel), double{f->scale}, double{f->offset});
  if (const auto* g = op.get_if<op_::GaussianBlur>()) return Py_BuildValue("(s(d))", "GaussianBlur", double{g->radius});
  if (const auto* b = op.get_if<op_::BoxBlur>()) return Py_BuildValue("(s(I))", "BoxBlur", b->radius);
  if (const auto* b = op.get_if<op_::BoxBlurSeparable>())
    return Py_BuildValue("(s(ddI))", "BoxBlurSeparable", double{b->radius_x}, double{b->radius_y}, b->passes);
  if (const auto* m = op.get_if<op_::MedianFilter>()) return Py_BuildValue("(s(I))", "MedianFilter", m->size);
  if (const auto* m = op.get_if<op_::MinFilter>()) return Py_BuildValue("(s(I))", "MinFilter", m->size);
  if (const auto* m = op.get_if<op_::MaxFilter>()) return Py_BuildValue("(s(I))", "MaxFilter", m->size);
  if (const auto* r = op.get_if<op_::RankFilter>()) return Py_BuildValue("(s(II))", "RankFilter", r->size, r->rank);
  Py_RETURN_NONE;
}


// The fields of a Draw operation, in declaration order, as a tuple; nullptr
// (no error) for any other operation.
PyObject* draw_op_fields(const quarne::PipelineOp& op) {
  namespace o = quarne::op;
  auto ink = [](const std::optional<quarne::PackedColor>& v) -> PyObject* {
    if (!v) Py_RETURN_NONE;
    return PyLong_FromUnsignedLong(*v);
  };
  auto points = [](const quarne::SharedPoints& pts) -> PyObject* {
    PyObject* list = PyList_New(0);
    for (const auto& p : *pts) {
      PyObject* t = Py_BuildValue("(ii)", p.x, p.y);
      PyList_Append(list, t);
      Py_XDECREF(t);
    }
    return list;
  };
  auto blend = [](bool b) { return b ? Py_True : Py_False; };
  if (const auto* l = op.get_if<o::DrawLine>())
    return Py_BuildValue("(OkiiiiI)", blend(l->rgba_on_rgb), static_cast<unsigned long>(l->ink), l->x0, l->y0,
                         l->x1, l->y1, l->width);
  if (const auto* r = op.get_if<o::DrawRectangle>())
    return Py_BuildValue("(NNOiiiiI)", ink(r->fill), ink(r->outline), blend(r->rgba_on_rgb), r->x0, r->y0,
                         r->x1, r->y1, r->width);
  if (const auto* r = op.get_if<o::DrawEllipse>())
    return Py_BuildValue("(NNOiiiiI)", ink(r->fill), ink(r->outline), blend(r->rgba_on_rgb), r->x0, r->y0,
                         r->x1, r->y1, r->width);
  if (const auto* r = op.get_if<o::DrawRoundedRect>())
    return Py_BuildValue("(NNOiiiiId)", ink(r->fill), ink(r->outline), blend(r->rgba_on_rgb), r->x0,
                         r->y0, r->x1, r->y1, r->width, r->radius);
  if (const auto* c = op.get_if<o::DrawCircle>())
    return Py_BuildValue("(NNOiiiI)", ink(c->fill), ink(c->outline), blend(c->rgba_on_rgb), c->cx, c->cy,
                         c->radius, c->width);
  if (const auto* a = op.get_if<o::DrawArc>())
    return Py_BuildValue("(NOiiiiIdd)", ink(a->ink), blend(a->rgba_on_rgb), a->x0, a->y0, a->x1, a->y1,
                         a->width, a->start, a->end);
  if (const auto* c = op.get_if<o::DrawChord>())
    return Py_BuildValue("(NNOiiiiIdd)", ink(c->fill), ink(c->outline), blend(c->rgba_on_rgb), c->x0,
                         c->y0, c->x1, c->y1, c->width, c->start, c->end);
  if (const auto* c = op.get_if<o::DrawPieslice>())
    return Py_BuildValue("(NNOiiiiIdd)", ink(c->fill), ink(c->outline), blend(c->rgba_on_rgb), c->x0,
                         c->y0, c->x1, c->y1, c->width, c->start, c->end);
  if (const auto* p = op.get_if<o::DrawPolygon>())
    return Py_BuildValue("(NNOIN)", ink(p->fill), ink(p->outline), blend(p->rgba_on_rgb), p->width,
                         points(p->points));
  if (const auto* p = op.get_if<o::DrawPoint>())
    return Py_BuildValue("(OkN)", blend(p->rgba_on_rgb), static_cast<unsigned long>(p->ink), points(p->points));
  return nullptr;
}

// _pipeline_ops(image): the operations of the image's own chain (not of its
// source) as tuples (key, fields...), for checking what a front recorded.
PyObject* pipeline_ops(PyObject*, PyObject* image) {
  if (!is_image(image)) return fail_with(PyExc_TypeError, "expected an Image");
  const quarne::PipelineData* node = as_image(image)->image.pipeline();
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  if (!node || !node->ops.head) return list.release();
  for (const quarne::PipelineOp& op : node->ops.head->flat()) {
    const std::string key(quarne::variant_key(op));
    PyObject* t = nullptr;
    if (const auto* r = op.get_if<quarne::op::Resize>()) {
      t = Py_BuildValue("(sIII)", key.c_str(), unsigned(r->filter), r->width, r->height);
    } else if (const auto* b = op.get_if<quarne::op::ResizeBox>()) {
      t = Py_BuildValue("(sIII(dddd))", key.c_str(), unsigned(b->filter), b->width, b->height,
                        b->box.left, b->box.upper, b->box.right, b->box.lower);
    } else if (const auto* d = op.get_if<quarne::op::Reduce>()) {
      t = Py_BuildValue("(sII)", key.c_str(), d->factor_x, d->factor_y);
    } else if (const auto* c = op.get_if<quarne::op::Crop>()) {
      t = Py_BuildValue("(siiii)", key.c_str(), c->box.left, c->box.upper, c->box.right,
                        c->box.lower);
    } else if (const auto* tr = op.get_if<quarne::op::Transpose>()) {
      t = Py_BuildValue("(sI)", key.c_str(), unsigned(tr->method));
    } else if (const auto* th = op.get_if<quarne::op::Thumbnail>()) {
      t = Py_BuildValue("(sIII)", key.c_str(), unsigned(th->filter), th->width, th->height);
    } else if (const auto* p = op.get_if<quarne::op::Paste>()) {
      auto mode = p->source->mode();
      t = Py_BuildValue("(siiiiis)", key.c_str(), p->left, p->top, p->width, p->height,
                        int(p->mask_from_alpha),
                        mode ? std::string(quarne::mode_text(*mode)).c_str() : "?");
    } else if (const auto* e = op.get_if<quarne::op::Eval>()) {
      const auto& tb = *e->table;
      t = Py_BuildValue("(sy#)", key.c_str(), reinterpret_cast<const char*>(tb.data()),
                        static_cast<Py_ssize_t>(tb.size()));
    } else if (const auto* l = op.get_if<quarne::op::Color3DLut>()) {
      t = Py_BuildValue("(s(III)IssN)", key.c_str(), l->size_x, l->size_y, l->size_z, l->channels,
                        std::string(quarne::mode_text(l->source_mode)).c_str(),
                        std::string(quarne::mode_text(l->target_mode)).c_str(), doubles(*l->table));
    } else if (const auto* ad = op.get_if<quarne::op::Add>()) {
      t = Py_BuildValue("(sdd)", key.c_str(), ad->scale, ad->offset);
    } else if (const auto* sb = op.get_if<quarne::op::Subtract>()) {
      t = Py_BuildValue("(sdd)", key.c_str(), sb->scale, sb->offset);
    } else if (const auto* of = op.get_if<quarne::op::Offset>()) {
      t = Py_BuildValue("(sii)", key.c_str(), of->x, of->y);
    } else if (const auto* co = op.get_if<quarne::op::Constant>()) {
      t = Py_BuildValue("(sI)", key.c_str(), unsigned(co->value));
    } else if (const auto* me = op.get_if<quarne::op::Merge>()) {
      t = Py_BuildValue("(sssn)", key.c_str(), std::string(quarne::mode_text(me->mode)).c_str(),
                        me->mode_text.c_str(),
                        static_cast<Py_ssize_t>(me->bands ? me->bands->size() : 0));
    } else if (const auto* cm = op.get_if<quarne::op::CompositeModule>()) {
      t = Py_BuildValue("(si)", key.c_str(), int(cm->mask_alpha));
    } else if (PyObject* d = draw_op_fields(op)) {
      t = Py_BuildValue("(sN)", key.c_str(), d);
    } else if (PyErr_Occurred()) {
      return nullptr;
    } else {
      t = Py_BuildValue("(s)", key.c_str());
    }
    if (!t || PyList_Append(list.get(), t) < 0) {
      Py_XDECREF(t);
      return nullptr;
    }
    Py_DECREF(t);
  }
  return list.release();
}


// _tone_op(image, name, cutoff, mask): the image with Autocontrast (name
// "autocontrast") or Equalize ("equalize", masked when a mask is given)
// recorded, before their module functions exist.
PyObject* tone_op(PyObject*, PyObject* args) {
  PyObject* image = nullptr;
  const char* name = nullptr;
  double cutoff = 0;
  PyObject* mask = Py_None;
  if (!PyArg_ParseTuple(args, "Osd|O", &image, &name, &cutoff, &mask)) return nullptr;
  if (!is_image(image) || (mask != Py_None && !is_image(mask)))
    return fail_with(PyExc_TypeError, "expected an Image");
  quarne::SharedImage m;
  if (mask != Py_None) m = std::make_shared<const quarne::Image>(as_image(mask)->image);
  const quarne::Image& im = as_image(image)->image;
  const std::string_view n(name);
  if (n == "autocontrast") return wrap_image(im.push_op(quarne::op::Autocontrast{cutoff, m}));
  if (n != "equalize") return fail_with(PyExc_ValueError, "unknown tone operation");
  if (m) return wrap_image(im.push_op(quarne::op::EqualizeMasked{m}));
  return wrap_image(im.push_op(quarne::op::Equalize{}));
}

// Leaves the effect generator's lock by an exception, as a failing holder
// would; every later spread or noise then refuses to draw.
PyObject* poison_effect_rng(PyObject*, PyObject*) {
  try {
    auto g = quarne::compute::pool_cpu::ops::effects::effect_rng_lock();
    if (!g) return raise_error(std::move(g.error()));
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  Py_RETURN_NONE;
}

// _set_effect_rng_state(state): the effect generator's previous state, after
// setting it (1 .. 2^31 - 2), so that tests can draw spreads from a known start.
PyObject* set_effect_rng_state(PyObject*, PyObject* arg) {
  const unsigned long long state = PyLong_AsUnsignedLongLong(arg);
  if (state == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  if (state == 0 || state >= 2147483647ULL)
    return fail_with(PyExc_ValueError, "effect generator state out of range");
  auto g = quarne::compute::pool_cpu::ops::effects::effect_rng_lock();
  if (!g) return raise_error(std::move(g.error()));
  const std::uint32_t before = g->state();
  g->state() = static_cast<std::uint32_t>(state);
  return PyLong_FromUnsignedLong(before);
}

// How many files the codec library has decoded in this process.
PyObject* codec_decode_count(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(quarne::image::codec_decode_count());
}

PyMethodDef HOOKS[] = {
    {"_codec_decode_count", cfunc<codec_decode_count>(), METH_NOARGS, "_codec_decode_count()\n--\n\n"},
    {"_raise_zud_error", cfunc<raise_zud_error>(), METH_VARARGS | METH_KEYWORDS,
     "_raise_zud_error(kind, payload=None)\n--\n\n"},
    {"_log", cfunc<log_record>(), METH_VARARGS | METH_KEYWORDS, "_log(level, target, message)\n--\n\n"},
    {"_log_from_threads", cfunc<log_from_threads>(), METH_VARARGS | METH_KEYWORDS,
     "_log_from_threads(target, message, threads, per_thread, release)\n--\n\n"},
    {"_convert", cfunc<convert>(), METH_VARARGS | METH_KEYWORDS,
     "_convert(converter, value=None)\n--\n\n"},
    {"_test_image", cfunc<test_image>(), METH_VARARGS | METH_KEYWORDS, "_test_image(kind)\n--\n\n"},
    {"_with_hold", cfunc<with_hold>(), METH_VARARGS | METH_KEYWORDS,
     "_with_hold(image, kind, fn)\n--\n\n"},
    {"_hold_released", cfunc<hold_released>(), METH_VARARGS | METH_KEYWORDS,
     "_hold_released(image, kind, pending)\n--\n\n"},
    {"_info_value_to_python", cfunc<info_value_to_python>(), METH_VARARGS | METH_KEYWORDS,
     "_info_value_to_python(kind, payload)\n--\n\n"},
    {"_info_to_python", cfunc<info_to_python>(), METH_VARARGS | METH_KEYWORDS,
     "_info_to_python(entries)\n--\n\n"},
    {"_stat_result_to_python", cfunc<stat_result_hook>(), METH_VARARGS | METH_KEYWORDS,
     "_stat_result_to_python(values)\n--\n\n"},
    {"_stat_from_bands", cfunc<stat_from_bands>(), METH_VARARGS | METH_KEYWORDS,
     "_stat_from_bands(bands, release)\n--\n\n"},
    {"_record_shader_dispatch", cfunc<record_shader_dispatch>(), METH_VARARGS | METH_KEYWORDS,
     "_record_shader_dispatch(variant_name, shader_file, workgroups)\n--\n\n"},
    {"_shader_coverage_records", cfunc<shader_coverage_records>(), METH_NOARGS,
     "_shader_coverage_records()\n--\n\n"},
    {"_gpu_device", cfunc<gpu_device>(), METH_NOARGS, "_gpu_device()\n--\n\n"},
    {"_gpu_device_attempts", cfunc<gpu_device_attempts>(), METH_NOARGS, "_gpu_device_attempts()\n--\n\n"},
    {"_gpu_mark_failed", cfunc<gpu_mark_failed>(), METH_O, "_gpu_mark_failed(text)\n--\n\n"},
    {"_set_gpu_wait_limit", cfunc<set_gpu_wait_limit>(), METH_O, "_set_gpu_wait_limit(seconds)\n--\n\n"},
    {"_set_gpu_unmeasured_rate", cfunc<set_gpu_unmeasured_rate>(), METH_O,
     "_set_gpu_unmeasured_rate(ns)\n--\n\n"},
    {"_set_gpu_throughput_guard", cfunc<set_gpu_throughput_guard>(), METH_O,
     "_set_gpu_throughput_guard(on)\n--\n\n"},
    {"_gpu_estimate_kinds", cfunc<gpu_estimate_kinds>(), METH_NOARGS,
     "_gpu_estimate_kinds()\n--\n\n"},
    {"_gpu_proof_counts", cfunc<gpu_proof_counts>(), METH_NOARGS, "_gpu_proof_counts()\n--\n\n"},
    {"_gpu_operation_kinds", cfunc<gpu_operation_kinds>(), METH_NOARGS,
     "_gpu_operation_kinds()\n--\n\n"},
    {"_set_simd_speed_routing", cfunc<set_simd_speed_routing>(), METH_O,
     "_set_simd_speed_routing(on)\n--\n\n"},
    {"_add_exit_entries_in_fork_handlers", cfunc<add_exit_entries_in_fork_handlers>(), METH_O,
     "_add_exit_entries_in_fork_handlers(on)\n--\n\n"},
    {"_lab_from_rgb", cfunc<lab_from_rgb>(), METH_O, "_lab_from_rgb(data)\n--\n\n"},
    {"_webp_encode", cfunc<webp_encode>(), METH_VARARGS | METH_KEYWORDS,
     "_webp_encode(image, quality=None, method=None, lossless=None, icc=None, exif=None, xmp=None)\n--\n\n"},
    {"_jpeg_encode", cfunc<jpeg_encode>(), METH_VARARGS | METH_KEYWORDS, "_jpeg_encode(image, quality=None, subsampling=None, progressive=None, optimize=None, restart_rows=None, exif=None)\n--\n\n"},
    {"_poison_effect_rng", cfunc<poison_effect_rng>(), METH_NOARGS, "_poison_effect_rng()\n--\n\n"},
    {"_set_effect_rng_state", cfunc<set_effect_rng_state>(), METH_O,
     "_set_effect_rng_state(state)\n--\n\n"},
    {"_resample", cfunc<resample>(), METH_VARARGS,
     "_resample(data, width, height, channels, op, a, b, filter, mode)\n--\n\n"},
    {"_load_glyphs", cfunc<load_glyphs>(), METH_VARARGS, "_load_glyphs(font, glyphs, flags, size)\n--\n\n"},
    {"_render_glyphs", cfunc<render_glyphs>(), METH_VARARGS, "_render_glyphs(font, glyphs, flags, size)\n--\n\n"},
    {"_char_indices", cfunc<char_indices>(), METH_VARARGS, "_char_indices(font, codes)\n--\n\n"},
    {"_autohint_metrics", cfunc<autohint_metrics>(), METH_VARARGS, "_autohint_metrics(font, style, size)\n--\n\n"},
    {"_last_op", cfunc<last_op>(), METH_O, "_last_op(image)\n--\n\n"},
    {"_pipeline_ops", cfunc<pipeline_ops>(), METH_O, "_pipeline_ops(image)\n--\n\n"},
    {"_tone_op", cfunc<tone_op>(), METH_VARARGS, "_tone_op(image, name, cutoff, mask=None)\n--\n\n"},
};

}  // namespace

// Test hooks are plain attributes; they stay out of __all__.
bool add_test_hooks(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  for (PyMethodDef& def : HOOKS) {
    Ref fn = Ref::steal(PyCMethod_New(&def, module, name.get(), nullptr));
    if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return false;
  }
  return true;
}

}  // namespace quarne_py
