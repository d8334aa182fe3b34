#include "workers.hpp"

#include <algorithm>
#include <thread>

namespace support {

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
        join_threads(pool);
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
    const size_t threads = std::min<size_t>(args.size(), workers ? workers : worker_count());
    std::atomic<size_t> next{0};
    // Each worker holds the GIL from one call to the next: the interpreter
    // hands it on at its switch interval and whenever a call waits, rather
    // than at every call, which for many short calls cost more than they.
    run_jobs(
        threads,
        [&](size_t) {
            py::gil_scoped_acquire gil;
            for (size_t i = next++; i < args.size(); i = next++) {
                try {
                    outcomes[i].value = function(*args[i]);
                } catch (...) {
                    outcomes[i].error = std::current_exception();
                }
            }
        },
        threads);
    return outcomes;
}

py::list map_python(py::handle function, py::handle items, unsigned workers) {
    std::vector<py::tuple> args;
    for (py::handle item : items) args.push_back(py::make_tuple(item));
    py::list out;
    for (const CallOutcome &outcome : call_each(function, args, workers)) out.append(outcome.get());
    return out;
}

}  // namespace support
