// Work ahead: jobs started on background threads while the caller goes on,
// and answers for many keys worked out that way in batches.
//
// Pure native code, so that native state (the check context's work ahead)
// can hold it: no job touches the interpreter.
#pragma once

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

// How many workers a pool starts: the machine's cores, at least one.
unsigned worker_count();

// Starts up to `count` threads running `body` into `pool`. A thread that
// cannot start (no room for its stack or its state under an address-space
// limit, the user's process limit reached, the process's bound on them
// reached: support::thread_places) ends the starting: the work goes
// on with those that did, down to none, and every started thread is there
// for join_threads.
void start_threads(std::vector<std::thread> &pool, size_t count, const std::function<void()> &body);

// Joins the threads start_threads put into `pool` and empties it. A thread
// holds its stack until it is joined, so it counts against the process's
// bound until then.
void join_threads(std::vector<std::thread> &pool);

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
