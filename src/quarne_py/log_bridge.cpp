#include "quarne_py/log_bridge.h"

#include <deque>
#include <string>
#include <unordered_map>

#include "common/fork.h"
#include "common/log.h"
#include "common/no_destructor.h"

namespace quarne_py::log_bridge {

namespace {

using common::log::Level;

struct Record {
  Level level;
  std::string name;  // Python logger name
  std::string message;
  const char* file = nullptr;  // source file that made the record; static storage
  int line = 0;
};

// A logger looked up once, with the most verbose level it had enabled then.
// Records below that level are dropped without asking Python again.
struct Cached {
  PyObject* logger;  // strong reference, kept for the process
  int min_level;     // a Level as int; Level::Off: nothing passes
};

struct Shared {
  common::ForkMutex mu;  // guards the rest; never held while calling Python
  std::deque<Record> queue;
  std::unordered_map<std::string, Cached> cache;
};
common::NoDestructor<Shared> g_shared;
std::atomic<bool> g_has_queued{false};
std::atomic<bool> g_nudged{false};
std::atomic<bool> g_live{false};  // installed and the interpreter not shutting down
bool g_installed = false;         // changed only with the lock held
PyObject* g_logging = nullptr;
thread_local bool t_forwarding = false;

std::string python_name(std::string_view target) {
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == ':' && i + 1 < target.size() && target[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(target[i]);
    }
  }
  return out;
}

int python_level(Level l) {
  switch (l) {
    case Level::Trace: return 5;
    case Level::Debug: return 10;
    case Level::Info: return 20;
    case Level::Warn: return 30;
    default: return 40;
  }
}

// 1 enabled, 0 not, -1 the call failed (see drop_ordinary_error).
int is_enabled(PyObject* logger, int level) {
  Ref r = Ref::steal(PyObject_CallMethod(logger, "isEnabledFor", "i", level));
  const int t = r ? PyObject_IsTrue(r.get()) : -1;
  if (t < 0) drop_ordinary_error();
  return t;
}

// Hands one record to Python. False when Python raised more than an
// ordinary error (a signal handler's exception): nothing more is forwarded
// until the module's call has raised it.
bool forward(const Record& r) {
  PyObject* logger = nullptr;
  {
    std::lock_guard lock(g_shared->mu);
    auto it = g_shared->cache.find(r.name);
    if (it != g_shared->cache.end()) {
      if (static_cast<int>(r.level) < it->second.min_level) return true;
      logger = it->second.logger;
    }
  }
  const bool cached = logger != nullptr;
  Ref name = Ref::steal(to_str(r.name));
  if (!name) return drop_ordinary_error();
  Ref fresh;
  if (!cached) {
    fresh = Ref::steal(PyObject_CallMethod(g_logging, "getLogger", "O", name.get()));
    if (!fresh) return drop_ordinary_error();
    logger = fresh.get();
  }

  const int level = python_level(r.level);
  if (is_enabled(logger, level) > 0) {
    Ref msg = Ref::steal(to_str(r.message));
    Ref args = Ref::steal(PyTuple_New(0));
    Ref path = r.file && *r.file ? Ref::steal(to_str(r.file)) : Ref::borrow(Py_None);
    Ref record;
    if (msg && args && path) {
      record = Ref::steal(PyObject_CallMethod(logger, "makeRecord", "OiOiOOOOO", name.get(), level,
                                              path.get(), r.line, msg.get(), args.get(), Py_None,
                                              Py_None, Py_None));
    }
    if (record) Ref::steal(PyObject_CallMethod(logger, "handle", "O", record.get()));
    if (!drop_ordinary_error()) return false;
  }
  if (error_kept()) return false;

  if (!cached) {
    int min_level = static_cast<int>(Level::Off);
    for (Level l : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
      if (is_enabled(logger, python_level(l)) > 0) {
        min_level = static_cast<int>(l);
        break;
      }
      if (error_kept()) return false;
    }
    std::lock_guard lock(g_shared->mu);
    if (g_shared->cache.emplace(r.name, Cached{logger, min_level}).second) fresh.release();
  }
  return true;
}

// Forwards every queued record in order. Lock held.
void drain() {
  if (t_forwarding) return;  // a record made by a handler: the running loop takes it
  if (error_kept()) return;  // the rest waits until the signal's exception is raised
  t_forwarding = true;
  PyObject *et = nullptr, *ev = nullptr, *etb = nullptr;
  PyErr_Fetch(&et, &ev, &etb);
  for (;;) {
    Record r;
    {
      std::lock_guard lock(g_shared->mu);
      if (g_shared->queue.empty()) {
        g_has_queued.store(false, std::memory_order_relaxed);
        break;
      }
      r = std::move(g_shared->queue.front());
      g_shared->queue.pop_front();
    }
    if (!forward(r)) break;
  }
  PyErr_Restore(et, ev, etb);
  t_forwarding = false;
}

// Runs between two bytecodes of the main thread, which raises what the
// forwarding took aside.
int pending_drain(void*) {
  g_nudged.store(false);
  if (g_live.load()) drain();
  return raise_kept_error() ? -1 : 0;
}

// Asks the interpreter to run drain() when it next runs Python code. Needs
// neither the lock nor a thread state, and never waits for the lock.
void nudge() {
  if (!g_nudged.exchange(true) && Py_AddPendingCall(pending_drain, nullptr) != 0) {
    g_nudged.store(false);
  }
}

void sink(Level level, std::string_view target, std::string_view message,
          const std::source_location& where) {
  if (level < Level::Debug) return;
  std::string name = python_name(target);
  {
    std::lock_guard lock(g_shared->mu);
    auto it = g_shared->cache.find(name);
    if (it != g_shared->cache.end() && static_cast<int>(level) < it->second.min_level) return;
    g_shared->queue.push_back(Record{level, std::move(name), std::string(message),
                            common::log::source_path(where.file_name()),
                            static_cast<int>(where.line())});
    g_has_queued.store(true, std::memory_order_relaxed);
  }
  if (!g_live.load()) return;
  if (PyGILState_Check()) {
    drain();
  } else {
    nudge();
  }
}

// Runs from Python's atexit: forward what is left, then stop, so no record
// reaches an interpreter that is being torn down.
PyObject* at_exit(PyObject*, PyObject*) {
  drain();
  g_live.store(false);
  common::log::clear_sink();
  std::lock_guard lock(g_shared->mu);
  g_shared->queue.clear();
  g_has_queued.store(false);
  Py_RETURN_NONE;
}

PyMethodDef g_at_exit_def = {"_log_bridge_at_exit", cfunc<at_exit>(), METH_NOARGS, nullptr};

}  // namespace

bool install(PyObject* logging) {
  if (g_installed) return true;
  if (!register_at_exit(&g_at_exit_def)) return false;
  Py_INCREF(logging);
  g_logging = logging;
  g_installed = true;
  g_live.store(true);
  // Trace records are discarded where they are made.
  common::log::set_sink(&sink, Level::Debug);
  return true;
}

void flush_if_pending() {
  if (g_has_queued.load(std::memory_order_relaxed) && g_live.load()) drain();
}

}  // namespace quarne_py::log_bridge
