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

py::list map_python(py::handle function, py::handle items, unsigned workers) {
    py::list inputs(py::reinterpret_borrow<py::object>(items));
    std::vector<py::object> results(inputs.size());
    run_jobs(
        inputs.size(),
        [&](size_t i) {
            py::gil_scoped_acquire gil;
            results[i] = function(inputs[i]);
        },
        workers);
    py::list out;
    for (auto &result : results) out.append(result);
    return out;
}

}  // namespace support
