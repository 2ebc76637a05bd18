#pragma once
// A one-answer channel between a waiting tool call and whoever answers it. The
// sender lives in a table under the file-access lock; dropping it unanswered
// ends the wait at once (as a refusal). Sending never blocks, and a send to a
// waiter that has gone is harmless.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace qm::plugins {

template <class T>
class AnswerChannel {
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
  };

 public:
  class Sender {
   public:
    Sender() = default;
    explicit Sender(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        close();
        shared_ = std::move(other.shared_);
      }
      return *this;
    }
    ~Sender() { close(); }
    // False when the waiter has already gone.
    bool send(T value) {
      if (!shared_) return false;
      bool waiting = shared_.use_count() > 1;
      {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->closed) shared_->value = std::move(value);
        shared_->closed = true;
      }
      shared_->cv.notify_all();
      shared_.reset();
      return waiting;
    }

   private:
    void close() {
      if (!shared_) return;
      {
        std::lock_guard lock(shared_->mutex);
        shared_->closed = true;
      }
      shared_->cv.notify_all();
      shared_.reset();
    }
    std::shared_ptr<Shared> shared_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    enum class Wait { Answered, Closed, TimedOut };
    // Waits until an answer, a dropped sender or the time limit.
    Wait wait_for(std::chrono::steady_clock::duration limit) {
      std::unique_lock lock(shared_->mutex);
      if (!shared_->cv.wait_for(lock, limit, [&] { return shared_->closed; })) return Wait::TimedOut;
      return shared_->value ? Wait::Answered : Wait::Closed;
    }
    T& value() { return *shared_->value; }

   private:
    std::shared_ptr<Shared> shared_;
  };

  static std::pair<Sender, Receiver> make() {
    auto shared = std::make_shared<Shared>();
    return {Sender(shared), Receiver(shared)};
  }
};

}  // namespace qm::plugins
