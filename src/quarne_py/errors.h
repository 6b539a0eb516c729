// The module's exception types and the one mapping of core errors to Python
// exceptions.
#pragma once
#include <cstdint>
#include <string>
#include <variant>

#include "quarne/error.h"
#include "quarne_py/py.h"

namespace quarne_py {

// Process-wide exception types, made on first use (borrowed references;
// nullptr with an error set when making one fails).
PyObject* decompression_bomb_error_type();
PyObject* gpu_batch_error_type();

// A Python exception whose class and argument values are fixed, built as a
// Python object only when raised.
class LazyPyErr {
 public:
  struct UnicodeArgs {
    std::string encoding;
    std::string object;
    std::size_t start;
    std::size_t end;
    std::string reason;
  };
  using Args = std::variant<std::string, std::int64_t, UnicodeArgs>;

  LazyPyErr(PyObject* (*type)(), Args args) : type_(type), args_(std::move(args)) {}

  // The exception class (borrowed); nullptr with an error set if it cannot be made.
  PyObject* type() const { return type_(); }
  const Args& args() const { return args_; }

  // Sets the error indicator; returns nullptr for `return e.raise();`.
  PyObject* raise() const;

 private:
  PyObject* (*type_)();
  Args args_;
};

LazyPyErr map_error(quarne::ZudError error);

// Raises the mapped exception of `error`; returns nullptr.
inline PyObject* raise_error(quarne::ZudError error) { return map_error(std::move(error)).raise(); }

}  // namespace quarne_py
