// The worker pool: many independent jobs spread over the machine's cores.
//
// One rule for every caller: native work runs without the GIL, calls into
// the interpreter hold it, and results come back in input order whatever
// order the jobs finish in. The first failure (in input order) is raised
// once every job has ended. Beside it, the locks that pool threads take
// while they hold the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace support {

namespace py = pybind11;

// How many workers a pool starts: the machine's cores, at least one.
unsigned worker_count();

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

// job(i) for every i in [0, count), started on up to `workers` background
// threads (0: worker_count(); fewer where a thread cannot start) while the
// caller goes on with other work; the caller waits for a job only when it
// needs its result, and runs it itself when no worker has started it yet.
// `job` is native work: it must not touch the interpreter. What a job
// throws (memory running out) is thrown again to the one who waits for it.
class JobsAhead {
public:
    JobsAhead(size_t count, std::function<void(size_t)> job, unsigned workers = 0);
    // Starts no further job and waits for those under way.
    ~JobsAhead();
    JobsAhead(const JobsAhead &) = delete;
    JobsAhead &operator=(const JobsAhead &) = delete;

    // Returns once job(i) has ended; throws what it threw. Call it without
    // the GIL.
    void wait(size_t i);

private:
    enum class State : char { Pending, Running, Done };

    void work();
    void run(size_t i, std::unique_lock<std::mutex> &lock);

    std::function<void(size_t)> job_;
    std::vector<State> states_;
    std::vector<std::exception_ptr> failures_;
    size_t cursor_ = 0;  // no Pending job before it
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<std::thread> threads_;
};


// Answers for many keys, worked out ahead in batches on background threads
// (JobsAhead) while the caller goes on: asking for a key waits for its
// batch alone, and works the batch out on the asking thread when no worker
// has started it yet. `work(keys, answers)` answers one batch, answers[j]
// for keys[j], and leaves empty what it has no answer for; it is native
// work: it must not touch the interpreter, and what it throws is thrown
// again to the one who asks for a key of the batch. Each key is taken once,
// in its first place.
template <typename Answer>
class AnswersAhead {
public:
    using Batch = std::vector<std::string>;
    using Work = std::function<void(const Batch &, std::vector<std::optional<Answer>> &)>;

    AnswersAhead(std::vector<std::string> keys, size_t batch_size, Work work, unsigned workers = 0)
        : batches_(in_batches(std::move(keys), batch_size)),
          answers_(batches_.size()),
          work_(std::move(work)),
          jobs_(
              batches_.size(),
              [this](size_t i) {
                  answers_[i].resize(batches_[i].size());
                  work_(batches_[i], answers_[i]);
              },
              workers) {}

    // The answer for `key`, once its batch is done; nullptr for a key that
    // was not handed in or got no answer. Call it without the GIL.
    const Answer *wait(const std::string &key) {
        const auto found = index_.find(key);
        if (found == index_.end()) return nullptr;
        const auto [batch, place] = found->second;
        jobs_.wait(batch);
        const std::optional<Answer> &answer = answers_[batch][place];
        return answer ? &*answer : nullptr;
    }

private:
    // Batches of up to `batch_size` keys (at least one), each key once.
    std::vector<Batch> in_batches(std::vector<std::string> keys, size_t batch_size) {
        std::vector<Batch> batches;
        for (std::string &key : keys) {
            if (index_.count(key)) continue;
            if (batches.empty() || batches.back().size() >= batch_size) batches.emplace_back();
            index_.emplace(key, std::make_pair(batches.size() - 1, batches.back().size()));
            batches.back().push_back(std::move(key));
        }
        return batches;
    }

    std::unordered_map<std::string, std::pair<size_t, size_t>> index_;  // key -> (batch, place); first
    std::vector<Batch> batches_;
    std::vector<std::vector<std::optional<Answer>>> answers_;
    Work work_;
    JobsAhead jobs_;  // last: its workers use the members above
};

}  // namespace support
