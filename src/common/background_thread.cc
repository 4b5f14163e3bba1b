#include "common/background_thread.h"

#include <thread>

namespace pellamor {

std::shared_ptr<BackgroundThread> BackgroundThread::start(std::function<void()> body) {
  auto self = std::make_shared<BackgroundThread>();
  auto promise = std::make_shared<std::promise<void>>();
  self->done_ = promise->get_future().share();
  std::thread([body = std::move(body), promise]() mutable {
    // A background thread's failures end only that thread; its owner sees
    // them as the missing effect (statuses are queued by the body itself).
    try {
      body();
    } catch (...) {
    }
    promise->set_value();
  }).detach();
  return self;
}

bool BackgroundThread::is_alive() const {
  return done_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void BackgroundThread::join() const { done_.wait(); }

bool BackgroundThread::join_for(std::chrono::milliseconds timeout) const {
  return done_.wait_for(timeout) == std::future_status::ready;
}

}  // namespace pellamor
