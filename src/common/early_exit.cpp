#include "common/early_exit.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>

namespace common {

// The C++ standard streams, named without <iostream>: with this compiler
// the header gives each file that includes it a static whose destructor is
// registered to run at exit, and the libraries register none.
extern std::ostream cout_stream __asm__("_ZSt4cout");
extern std::ostream cerr_stream __asm__("_ZSt4cerr");
extern std::ostream clog_stream __asm__("_ZSt4clog");
extern std::wostream wcout_stream __asm__("_ZSt5wcout");
extern std::wostream wcerr_stream __asm__("_ZSt5wcerr");
extern std::wostream wclog_stream __asm__("_ZSt5wclog");

namespace {

// Runs in place of the exit handlers registered before it. Whatever ran
// before it (the host's finalization, later handlers) has flushed its own
// buffers; the standard streams' and C stdio's are flushed here, as exit()
// would have.
void leave_now(int status, void*) {
  // Makes the streams where nothing in the process has made them yet.
  const std::ios_base::Init streams;
  cout_stream.flush();
  cerr_stream.flush();
  clog_stream.flush();
  wcout_stream.flush();
  wcerr_stream.flush();
  wclog_stream.flush();
  std::fflush(nullptr);
  _exit(status);
}

}  // namespace

void leave_early_at_exit() { on_exit(leave_now, nullptr); }

// exit() runs a handler registered while it runs, next (C11 7.22.4.4); the
// list's lock is free then. Without room for it, the status is unknown
// here: the process leaves as having failed rather than run what it skips.
void leave_exit_early() {
  if (on_exit(leave_now, nullptr) != 0) leave_now(EXIT_FAILURE, nullptr);
}

}  // namespace common
