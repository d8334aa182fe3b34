#include "support/jobs_ahead.hpp"

#include <algorithm>

#include "support/process_state.hpp"

namespace support {

unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

void start_threads(std::vector<std::thread> &pool, size_t count, const std::function<void()> &body) {
    ThreadPlaces &places = thread_places();
    pool.reserve(pool.size() + count);
    for (size_t t = 0; t < count; ++t) {
        if (!places.take()) return;
        try {
            pool.emplace_back(body);
        } catch (const std::exception &) {
            // std::system_error from the system, std::bad_alloc for the
            // thread's state: no thread, no place.
            places.leave();
            return;
        }
    }
}

void join_threads(std::vector<std::thread> &pool) {
    for (std::thread &thread : pool) {
        thread.join();
        thread_places().leave();
    }
    pool.clear();
}

JobsAhead::JobsAhead(size_t count, std::function<void(size_t)> job, unsigned workers)
    : job_(std::move(job)), states_(count, State::Pending), failures_(count) {
    // Without a worker, wait() runs each job on the asking thread.
    start_threads(threads_, std::min<size_t>(count, workers ? workers : worker_count()), [this] { work(); });
}

JobsAhead::~JobsAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    join_threads(threads_);
}

// Runs job i, which the caller has just marked Running, without the lock.
// A job that throws on a worker must not end the process.
void JobsAhead::run(size_t i, std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    try {
        job_(i);
    } catch (...) {
        failures_[i] = std::current_exception();
    }
    lock.lock();
    states_[i] = State::Done;
    done_.notify_all();
}

void JobsAhead::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        while (cursor_ < states_.size() && states_[cursor_] != State::Pending) ++cursor_;
        if (cursor_ == states_.size()) return;
        const size_t i = cursor_++;
        states_[i] = State::Running;
        run(i, lock);
    }
}

void JobsAhead::wait(size_t i) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (states_[i] == State::Pending) {
        states_[i] = State::Running;
        run(i, lock);
    }
    done_.wait(lock, [&] { return states_[i] == State::Done; });
    if (failures_[i]) std::rethrow_exception(failures_[i]);
}

}  // namespace support
