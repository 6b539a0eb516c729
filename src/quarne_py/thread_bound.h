// Objects bound to the thread that made them: every call from another thread
// is refused before the object is touched. Dropping needs no check, since
// core values may be released on any thread.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py {

struct OwnerThread {
  unsigned long ident = PyThread_get_thread_ident();

  // False with RuntimeError "<class> is unsendable, but sent to another
  // thread" set when called from a thread other than the creator's.
  bool check(const char* class_name) const {
    if (ident == PyThread_get_thread_ident()) return true;
    PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but sent to another thread", class_name);
    return false;
  }
};

}  // namespace quarne_py
