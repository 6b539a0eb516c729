/* Forks from C, outside the interpreter: `threads` threads each fork
 * `per_thread` children that leave by exit(0) at once. Each child is given
 * `bound_ms` to end; one that outlives it is killed and counted as hung.
 * Returns the number of hung children, or -1 when a thread or fork cannot
 * be made. */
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
