#include "workers.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

namespace support {

unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

namespace {

// Starts up to `count` threads running `body` into `pool`. A thread that
// cannot start (no room for its stack under an address-space limit, the
// user's process limit reached) ends the starting: the work goes on with
// those that did, down to none, and every started thread is there to join.
template <typename Body>
void start_threads(std::vector<std::thread> &pool, size_t count, const Body &body) {
    pool.reserve(pool.size() + count);
    for (size_t t = 0; t < count; ++t) {
        try {
            pool.emplace_back(body);
        } catch (const std::system_error &) {
            return;
        }
    }
}

}  // namespace

void run_jobs(size_t count, const std::function<void(size_t)> &job, unsigned workers) {
    if (count == 0) return;
    size_t threads = std::min<size_t>(count, workers ? workers : worker_count());
    std::vector<std::exception_ptr> failures(count);
    std::atomic<size_t> next{0};
    auto worker = [&] {
        for (size_t i = next++; i < count; i = next++) {
            try {
                job(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    {
        py::gil_scoped_release nogil;
        // The calling thread is a worker too: the work is done even when no
        // other thread starts.
        std::vector<std::thread> pool;
        start_threads(pool, threads - 1, worker);
        worker();
        for (auto &thread : pool) thread.join();
    }
    for (auto &failure : failures)
        if (failure) std::rethrow_exception(failure);
}

HoldWithGil::HoldWithGil(std::recursive_mutex &mutex) : mutex_(mutex) {
    if (mutex_.try_lock()) return;
    py::gil_scoped_release unlocked;
    mutex_.lock();
}

std::vector<CallOutcome> call_each(py::handle function, const std::vector<py::tuple> &args, unsigned workers) {
    std::vector<CallOutcome> outcomes(args.size());
    run_jobs(
        args.size(),
        [&](size_t i) {
            py::gil_scoped_acquire gil;
            try {
                outcomes[i].value = function(*args[i]);
            } catch (...) {
                outcomes[i].error = std::current_exception();
            }
        },
        workers);
    return outcomes;
}

py::list map_python(py::handle function, py::handle items, unsigned workers) {
    std::vector<py::tuple> args;
    for (py::handle item : items) args.push_back(py::make_tuple(item));
    py::list out;
    for (const CallOutcome &outcome : call_each(function, args, workers)) out.append(outcome.get());
    return out;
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
    for (std::thread &thread : threads_) thread.join();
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
