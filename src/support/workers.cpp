#include "workers.hpp"

#include <algorithm>
#include <thread>

namespace support {

unsigned worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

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
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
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

std::recursive_mutex &syntax_tree_mutex() {
    // Each module links its own copy of this layer: the mutex is kept in
    // pybind11's data shared by all of them, made once under the GIL.
    const char *const name = "quend.syntax_trees";
    void *mutex = py::get_shared_data(name);
    if (!mutex) mutex = py::set_shared_data(name, new std::recursive_mutex());
    return *static_cast<std::recursive_mutex *>(mutex);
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
    : job_(std::move(job)), states_(count, State::Pending) {
    const size_t threads = std::min<size_t>(count, workers ? workers : worker_count());
    for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
}

JobsAhead::~JobsAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    for (std::thread &thread : threads_) thread.join();
}

// Runs job i, which the caller has just marked Running, without the lock.
void JobsAhead::run(size_t i, std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    job_(i);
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
}

}  // namespace support
