// Forwards the system's log records (debug and above) to Python's logging.
// A thread that holds the interpreter lock forwards at once; any other
// thread only queues its record, so no worker ever waits for the lock. The
// queue is forwarded the next time some thread holds the lock.
#pragma once
#include "quarne_py/py.h"

namespace quarne_py::log_bridge {

// Installs the process-wide bridge on the first call; later calls keep the
// installed one. Needs the lock; `logging` is the imported logging module.
bool install(PyObject* logging);

// Forwards queued records if there are any. Needs the lock.
void flush_if_pending();

}  // namespace quarne_py::log_bridge
