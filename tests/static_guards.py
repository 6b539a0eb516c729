"""Fails when library code builds a function-local static on first use.

Such a static is guarded by __cxa_guard_acquire; a thread inside its
initializer when another thread forks leaves the guard taken in the child,
whose first use then waits forever. A function-local static with a
destructor also registers an exit handler on first use, taking the C
library's exit-handler lock another thread may hold at the fork. Tables are
built at compile time, at load, or published through common::Lazy instead.

Usage: static_guards.py OBJDUMP FILE...  (static archives and object files)
"""
import concurrent.futures
import os
import re
import subprocess
import sys

# Functions that may take a guard or register an exit handler after load,
# each with the reason no forked child can find the lock taken. Keep this
# short.
ALLOWED = {
    # The child's early exit is registered in the parent before the fork:
    # by the fork's prepare handler, with every ForkMutex held, so that no
    # fork running the module's fork handlers splits the process meanwhile;
    # or, where the C library runs fork handlers under its own lock, by the
    # interpreter's before-fork hook, holding no lock of the module (the
    # compiler may fold the helper into its callers).
    "common::(anonymous namespace)::before_fork()",
    "common::(anonymous namespace)::add_exit_entry()",
    "common::before_interpreter_fork()",
}

# Load-time initializers register the destructors of namespace-scope objects;
# that happens before any thread of ours runs.
LOAD_TIME = re.compile(r"^(_GLOBAL__sub_I_|_Z41__static_initialization_and_destruction_0|"
                       r"__static_initialization_and_destruction_0)")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
MEMBER = re.compile(r"^(\S+):\s+file format ")
CALL = re.compile(r"\b(__cxa_guard_acquire|__cxa_atexit|atexit)\b")


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return dict(zip(names, out))


def offenders(objdump, path):
    """The number of functions of `path`, and (function, callee, object) for each function of `path` that takes a guard or
    registers an exit handler outside the load-time initializers."""
    dump = subprocess.run([objdump, "-dr", "--no-show-raw-insn", path], capture_output=True,
                          text=True, check=True).stdout
    found = set()
    function = None
    where = os.path.basename(path)
    functions = 0
    for line in dump.splitlines():
        m = MEMBER.match(line)
        if m:
            where, function = os.path.basename(m.group(1)), None
            continue
        m = FUNCTION.match(line)
        if m:
            function = m.group(1)
            functions += 1
            continue
        m = CALL.search(line)
        if not m or function is None:
            continue
        if m.group(1) != "__cxa_guard_acquire" and LOAD_TIME.match(function):
            continue
        found.add((function, m.group(1), where))
    return functions, sorted(found)


def main(argv):
    objdump, files = argv[1], argv[2:]
    found = {}
    functions = 0
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for count, rows in pool.map(lambda path: offenders(objdump, path), files):
            functions += count
            for function, what, where in rows:
                found.setdefault((function, what), set()).add(where)
    if functions == 0:
        print("objdump listed no functions: nothing was checked")
        return 1
    names = demangle(sorted({f for f, _ in found}))
    bad = []
    for (function, what), where in sorted(found.items()):
        readable = names.get(function, function)
        if readable in ALLOWED:
            continue
        bad.append(f"{readable}: calls {what} ({', '.join(sorted(where))})")
    if bad:
        print("Function-local statics built on first use, which a forked child can find "
              "half built or locked:")
        print("\n".join(sorted(set(bad))))
        return 1
    print(f"no guarded or exit-registering function-local static in {functions} functions")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
