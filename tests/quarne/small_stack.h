// A thread with a small stack, so that recursion over a long chain or a deep
// graph would overflow it.
#pragma once
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

namespace quarne::testing {

class SmallStackThread {
 public:
  explicit SmallStackThread(std::function<void()> body) : body_(std::move(body)) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    started_ = pthread_create(&thread_, &attr, &run, this) == 0;
    pthread_attr_destroy(&attr);
  }
  ~SmallStackThread() { join(); }
  void join() {
    if (started_) pthread_join(thread_, nullptr);
    started_ = false;
  }
  bool started() const { return started_; }

 private:
  static void* run(void* self) {
    static_cast<SmallStackThread*>(self)->body_();
    return nullptr;
  }
  std::function<void()> body_;
  pthread_t thread_{};
  bool started_ = false;
};

// Runs `body` on such a thread and waits for it.
inline void on_small_stack(std::function<void()> body) {
  SmallStackThread t(std::move(body));
  ASSERT_TRUE(t.started());
}

}  // namespace quarne::testing
