// The worker pool: many independent jobs spread over the machine's cores.
//
// One rule for every caller: native work runs without the GIL, calls into
// the interpreter hold it, and results come back in input order whatever
// order the jobs finish in. The first failure (in input order) is raised
// once every job has ended.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

namespace support {

namespace py = pybind11;

// How many workers a pool starts: the machine's cores, at least one.
unsigned worker_count();

// Runs job(i) for every i in [0, count) on up to `workers` threads
// (0: worker_count()), the GIL released meanwhile. `job` must not touch the
// interpreter unless it takes the GIL itself.
void run_jobs(size_t count, const std::function<void(size_t)> &job, unsigned workers = 0);

// results[i] = work(items[i]), computed without the GIL.
template <typename In, typename Out, typename Work>
std::vector<Out> map_native(const std::vector<In> &items, Work work, unsigned workers = 0) {
    std::vector<Out> results(items.size());
    run_jobs(items.size(), [&](size_t i) { results[i] = work(items[i]); }, workers);
    return results;
}

// [function(item) for item in items], the calls spread over the workers,
// each holding the GIL while it runs Python (a call that releases it, for a
// command or a read, lets the others go on).
py::list map_python(py::handle function, py::handle items, unsigned workers = 0);

}  // namespace support
