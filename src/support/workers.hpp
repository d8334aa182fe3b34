// The worker pool: many independent jobs spread over the machine's cores.
//
// One rule for every caller: native work runs without the GIL, calls into
// the interpreter hold it, and results come back in input order whatever
// order the jobs finish in. The first failure (in input order) is raised
// once every job has ended. Beside it, the locks that pool threads take
// while they hold the GIL. Work ahead of a caller is support/jobs_ahead.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "support/jobs_ahead.hpp"

namespace support {

namespace py = pybind11;

// Runs job(i) for every i in [0, count) on up to `workers` threads
// (0: worker_count()), the calling one among them, the GIL released
// meanwhile; fewer where a thread cannot start. `job` must not touch the
// interpreter unless it takes the GIL itself.
void run_jobs(size_t count, const std::function<void(size_t)> &job, unsigned workers = 0);

// results[i] = work(items[i]), computed without the GIL.
template <typename In, typename Out, typename Work>
std::vector<Out> map_native(const std::vector<In> &items, Work work, unsigned workers = 0) {
    std::vector<Out> results(items.size());
    run_jobs(items.size(), [&](size_t i) { results[i] = work(items[i]); }, workers);
    return results;
}

// What one call gave: its value, or the error it raised.
struct CallOutcome {
    py::object value;
    std::exception_ptr error;

    // The value, or the call's error raised again.
    py::object get() const {
        if (error) std::rethrow_exception(error);
        return value;
    }
};

// function(*args) for every argument tuple, the calls spread over the
// workers, each holding the GIL while it runs Python (a call that releases
// it, for a command or a read, lets the others go on). Every call runs,
// whatever the others raise; the outcomes come in input order.
std::vector<CallOutcome> call_each(py::handle function, const std::vector<py::tuple> &args, unsigned workers = 0);

// [function(item) for item in items] on the workers, as call_each; the
// first failure (in input order) is raised.
py::list map_python(py::handle function, py::handle items, unsigned workers = 0);

// Holds `mutex` for its scope on a thread that holds the GIL. While it
// waits it gives the GIL up, so a holder that needs the GIL to finish can;
// the mutex is recursive, so the holder may take it again.
class HoldWithGil {
public:
    explicit HoldWithGil(std::recursive_mutex &mutex);
    ~HoldWithGil() { mutex_.unlock(); }
    HoldWithGil(const HoldWithGil &) = delete;
    HoldWithGil &operator=(const HoldWithGil &) = delete;

private:
    std::recursive_mutex &mutex_;
};

}  // namespace support
