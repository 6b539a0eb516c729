// Leaving the process without the exit handlers registered so far: those
// of libraries whose threads (a driver's, a scheduler's) may still be at
// work, or are missing, when exit() would run them.
#pragma once

namespace common {

// From now on exit(), after the handlers registered later than this call
// (which run first, as always), flushes C stdio and the C++ standard
// streams and ends the process with the status it was given; no handler
// registered before this call runs. Each call registers one handler.
void leave_early_at_exit();

// The same, called from an exit handler while exit() runs it: the handlers
// registered before the caller are skipped.
void leave_exit_early();

}  // namespace common
