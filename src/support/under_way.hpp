// Work that walks and scans list for as long as they run, so that others
// can ask it for the answers it has or will have.
//
// Pure native code: any thread may list, unlist or look.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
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

}  // namespace support
