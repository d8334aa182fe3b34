#include "common/ldd_ahead.hpp"

#include <system_error>

#include "common/elf_reader.hpp"
#include "common/ldd.hpp"

namespace ldd {

Outcome outcome_for(const std::string &file) {
    const std::string cwd = dirname(file);
    bool asked = false;
    try {
        asked = !cwd.empty() && elf::is_elf(file);
    } catch (const std::system_error &) {
    }
    if (!asked) return {};
    try {
        return query(file, cwd);
    } catch (const std::system_error &error) {
        return error.code().value();
    }
}

AnswersAhead::AnswersAhead(std::vector<std::string> files, unsigned workers) {
    for (std::string &file : files)
        if (index_.emplace(file, files_.size()).second) files_.push_back(std::move(file));
    outcomes_.resize(files_.size());
    states_.assign(files_.size(), State::Pending);
    for (unsigned t = 0; t < workers && t < files_.size(); ++t) threads_.emplace_back([this] { work(); });
}

AnswersAhead::~AnswersAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    for (std::thread &thread : threads_) thread.join();
}

// Runs file i, which the caller has just marked Running, without the lock.
void AnswersAhead::run(size_t i, std::unique_lock<std::mutex> &lock) {
    lock.unlock();
    Outcome outcome = outcome_for(files_[i]);
    lock.lock();
    outcomes_[i] = std::move(outcome);
    states_[i] = State::Done;
    done_.notify_all();
}

void AnswersAhead::work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        while (cursor_ < files_.size() && states_[cursor_] != State::Pending) ++cursor_;
        if (cursor_ == files_.size()) return;
        const size_t i = cursor_++;
        states_[i] = State::Running;
        run(i, lock);
    }
}

const Outcome *AnswersAhead::wait(const std::string &file) {
    const auto found = index_.find(file);
    if (found == index_.end()) return nullptr;
    const size_t i = found->second;
    std::unique_lock<std::mutex> lock(mutex_);
    if (states_[i] == State::Pending) {
        states_[i] = State::Running;
        run(i, lock);
    }
    done_.wait(lock, [&] { return states_[i] == State::Done; });
    return &outcomes_[i];
}

}  // namespace ldd
