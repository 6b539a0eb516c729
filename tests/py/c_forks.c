/* Forks from C, outside the interpreter.
 *
 * fork_children: `threads` threads each fork `per_thread` children that
 * leave by exit(0) at once. Each child is given `bound_ms` to end; one that
 * outlives it is killed and counted as hung. Returns the number of hung
 * children, or -1 when a thread or fork cannot be made.
 *
 * fork_until_exit: `threads` threads fork such children one after another
 * until the process ends. Returns -1 when a thread cannot be made.
 *
 * linger_at_exit: this library's destructor, which the loader runs at the
 * process's exit, takes `ms` milliseconds from then on (not in children). */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct job {
  int children;
  int bound_ms;
  int hung;
  int failed;
};

static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

static void* forker(void* arg) {
  struct job* job = arg;
  for (int i = 0; i < job->children; ++i) {
    pid_t pid = fork();
    if (pid < 0) {
      job->failed = 1;
      return NULL;
    }
    if (pid == 0) exit(0);
    const long long deadline = now_ms() + job->bound_ms;
    int status = 0;
    pid_t got;
    while ((got = waitpid(pid, &status, WNOHANG)) == 0 && now_ms() < deadline) {
      const struct timespec nap = {0, 200000};
      nanosleep(&nap, NULL);
    }
    if (got == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ++job->hung;
    } else if (got < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      job->failed = 1;
    }
  }
  return NULL;
}

int fork_children(int threads, int per_thread, int bound_ms) {
  pthread_t ids[64];
  struct job jobs[64];
  if (threads < 1 || threads > 64) return -1;
  int started = 0;
  for (; started < threads; ++started) {
    jobs[started] = (struct job){per_thread, bound_ms, 0, 0};
    if (pthread_create(&ids[started], NULL, forker, &jobs[started]) != 0) break;
  }
  int hung = 0, failed = started < threads;
  for (int t = 0; t < started; ++t) {
    pthread_join(ids[t], NULL);
    hung += jobs[t].hung;
    failed |= jobs[t].failed;
  }
  return failed ? -1 : hung;
}

static int linger_ms;

void linger_at_exit(int ms) { linger_ms = ms; }

__attribute__((destructor)) static void linger(void) {
  const struct timespec nap = {linger_ms / 1000, (linger_ms % 1000) * 1000000L};
  if (linger_ms > 0) nanosleep(&nap, NULL);
}

static void* fork_on(void* arg) {
  (void)arg;
  for (;;) {
    pid_t pid = fork();
    if (pid == 0) {
      linger_ms = 0;
      exit(0);
    }
    if (pid > 0) waitpid(pid, NULL, 0);
  }
  return NULL;
}

int fork_until_exit(int threads) {
  for (int t = 0; t < threads; ++t) {
    pthread_t id;
    if (pthread_create(&id, NULL, fork_on, NULL) != 0) return -1;
    pthread_detach(id);
  }
  return 0;
}
