// Work that walks and scans list for as long as they run, so that others
// can ask it for the answers it has or will have, and the guard that keeps
// one work listed for its scope.
//
// Pure native code: any thread may list, unlist or look.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace support {

template <typename Work>
class UnderWay {
public:
    void list(std::shared_ptr<Work> work) {
        std::lock_guard<std::mutex> lock(mutex_);
        works_.push_back(std::move(work));
    }

    void unlist(const std::shared_ptr<Work> &work) {
        std::lock_guard<std::mutex> lock(mutex_);
        works_.erase(std::remove(works_.begin(), works_.end(), work), works_.end());
    }

    // The works listed now, in the order they were listed: a copy, so that
    // a caller can wait for one of them without holding the others up.
    std::vector<std::shared_ptr<Work>> now() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return works_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Work>> works_;
};

// Keeps `work` listed in `list` (an UnderWay, or what lists its works
// through one) from its making until end() or its end, however the scope
// that holds it is left. It shares the list's owner: a check context
// closed meanwhile keeps the list the work is taken out of.
template <typename Work, typename List = UnderWay<Work>>
class Listed {
public:
    template <typename Owner>
    Listed(std::shared_ptr<Owner> owner, List &list, std::shared_ptr<Work> work)
        : list_(std::move(owner), &list), work_(std::move(work)) {
        list_->list(work_);
    }
    ~Listed() { end(); }
    Listed(const Listed &) = delete;
    Listed &operator=(const Listed &) = delete;

    Work &work() const { return *work_; }

    // Unlists the work and lets it go now: the end of a work may wait for
    // the threads it runs on, which a holder may rather do without a lock
    // it holds (the GIL).
    void end() {
        if (!work_) return;
        list_->unlist(work_);
        work_.reset();
    }

private:
    std::shared_ptr<List> list_;
    std::shared_ptr<Work> work_;
};

}  // namespace support
