/*
 * Core errors become Python exceptions in two steps. map_error picks a function that yields the
 * class, plus the argument value, and sets no Python error itself; raise() on the resulting
 * LazyPyErr then builds the argument tuple and sets the error indicator. The class travels as a
 * function so that the two types made by this module are created when first needed. Those two
 * types sit in cells shared by the whole process.
 */
#include "quarne_py/errors.h"

#include <array>

namespace quarne_py {

namespace {

// Re-raises the pending host error with `prefix` in front of its text,
// keeping its class.
void prefix_pending_error(const char* prefix) {
  std::string text;
  Ref type = take_error(&text);
  // A null class from take_error falls back to RuntimeError, so an exception is pending again
  // either way.
  PyErr_Format(type ? type.get() : PyExc_RuntimeError, "%s %s", prefix, text.c_str());
}

// Returns a new reference, or nullptr with the prefixed error set. PyErr_NewException needs a
// dotted name: the part before the last dot becomes the type's __module__.
PyObject* new_exception_type(const char* qualified_name, PyObject* base) {
  PyObject* t = PyErr_NewException(qualified_name, base, nullptr);
  if (!t) prefix_pending_error("Failed to initialize new exception type.");
  return t;
}

ObjectCell g_decompression_bomb;
ObjectCell g_gpu_batch;

}  // namespace

PyObject* decompression_bomb_error_type() {
  return g_decompression_bomb.get_or_init(
      [] { return new_exception_type("_core_parallel.DecompressionBombError", PyExc_Exception); });
}

PyObject* gpu_batch_error_type() {
  // Its qualified module is "_core", not the import name.
  return g_gpu_batch.get_or_init(
      [] { return new_exception_type("_core.GpuBatchError", PyExc_RuntimeError); });
}

namespace {

using Kind = quarne::ZudError::Kind;
using TypeFn = PyObject* (*)();

// Exception class per error kind, in kind order.
const std::array<TypeFn, quarne::ZudError::KIND_COUNT> KIND_CLASS = {
    [] { return PyExc_OSError; },                // IOError
    [] { return PyExc_OSError; },                // OsError
    [] { return PyExc_AssertionError; },         // AssertionError
    [] { return PyExc_IndexError; },             // IndexError
    [] { return PyExc_KeyError; },               // KeyError
    [] { return PyExc_KeyError; },               // KeyErrorInt
    [] { return PyExc_AttributeError; },         // AttributeError
    [] { return PyExc_EOFError; },               // EOFError
    [] { return PyExc_KeyError; },               // UnsupportedLibraqm
    [] { return PyExc_ValueError; },             // UnidentifiedImageError
    [] { return PyExc_ValueError; },             // ValueError
    [] { return PyExc_OverflowError; },          // OverflowError
    &decompression_bomb_error_type,              // DecompressionBombError
    [] { return PyExc_UnicodeEncodeError; },     // UnicodeEncodeError
    [] { return PyExc_SyntaxError; },            // SyntaxError
    [] { return PyExc_TypeError; },              // TypeError
    [] { return PyExc_ZeroDivisionError; },      // ZeroDivisionError
    [] { return PyExc_SystemError; },            // SystemError
    [] { return PyExc_OSError; },                // ImageError
    [] { return PyExc_NotImplementedError; },    // NotImplementedError
    [] { return PyExc_ValueError; },             // UnknownFormat
    [] { return PyExc_OSError; },                // Io (not found: see map_error)
    [] { return PyExc_MemoryError; },            // MemoryError
    [] { return PyExc_ValueError; },             // PaletteError
    [] { return PyExc_Exception; },              // InternalError
    [] { return PyExc_ValueError; },             // DimensionError
};

}  // namespace

// KIND_CLASS is indexed by the numeric value of the kind, so its rows must follow the enum's
// order, and a kind added to the enum needs a row: a missing last row still compiles, as a null
// function pointer. The switch decides which argument goes with the class.
LazyPyErr map_error(quarne::ZudError e) {
  const auto k = static_cast<std::size_t>(e.kind);
  // A kind outside the table must not be used as an index, so it is reported as SystemError with
  // the debug text.
  if (k >= KIND_CLASS.size()) return LazyPyErr([] { return PyExc_SystemError; }, e.debug());
  TypeFn type = KIND_CLASS[k];
  switch (e.kind) {
    // The key stays a number, so the exception's args hold an int and not its text.
    case Kind::KeyErrorInt: return LazyPyErr(type, e.key);
    case Kind::UnsupportedLibraqm: {
      std::string text = e.display();
      // KeyError prints the repr of its single argument, so quotes kept here would show twice:
      // 'abc' is stored as abc and prints as 'abc'. The size test leaves a lone quote alone, since
      // that one character is both front and back.
      if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        text = text.substr(1, text.size() - 2);
      }
      return LazyPyErr(type, std::move(text));
    }
    case Kind::UnicodeEncodeError: {
      // A missing record is replaced by a default one, so the exception still gets its five
      // arguments.
      const quarne::UnicodeEncodeInfo u = e.unicode ? *e.unicode : quarne::UnicodeEncodeInfo{};
      return LazyPyErr(type, LazyPyErr::UnicodeArgs{u.encoding, u.object, u.start, u.end, u.reason});
    }
    case Kind::ImageError: return LazyPyErr(type, e.image ? e.image->display() : std::string());
    case Kind::Io:
      // FileNotFoundError is a subclass of OSError, so a handler for OSError catches both
      // outcomes.
      if (e.io && e.io->not_found()) {
        return LazyPyErr([] { return PyExc_FileNotFoundError; }, e.io->text);
      }
      return LazyPyErr(type, e.io ? e.io->text : std::string());
    default: return LazyPyErr(type, std::move(e.message));
  }
}

// The value is wrapped in a tuple because PyErr_SetObject spreads a tuple over the constructor's
// parameters: one item for a text or number, five for UnicodeEncodeError.
PyObject* LazyPyErr::raise() const {
  PyObject* cls = type_();
  if (!cls) return nullptr;
  Ref args;
  if (const auto* s = std::get_if<std::string>(&args_)) {
    Ref text = Ref::steal(to_str(*s));
    if (text) args = Ref::steal(PyTuple_Pack(1, text.get()));
  } else if (const auto* n = std::get_if<std::int64_t>(&args_)) {
    Ref v = Ref::steal(PyLong_FromLongLong(*n));
    if (v) args = Ref::steal(PyTuple_Pack(1, v.get()));
  } else {
    const auto& u = std::get<UnicodeArgs>(args_);
    Ref enc = Ref::steal(to_str(u.encoding));
    Ref obj = Ref::steal(to_str(u.object));
    Ref start = Ref::steal(PyLong_FromSize_t(u.start));
    Ref end = Ref::steal(PyLong_FromSize_t(u.end));
    Ref reason = Ref::steal(to_str(u.reason));
    if (enc && obj && start && end && reason) {
      args = Ref::steal(
          PyTuple_Pack(5, enc.get(), obj.get(), start.get(), end.get(), reason.get()));
    }
  }
  // Still empty when a conversion failed; the error that conversion set is then the one the caller
  // sees.
  if (!args) return nullptr;
  PyErr_SetObject(cls, args.get());
  return nullptr;
}

}  // namespace quarne_py
