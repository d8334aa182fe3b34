// Objects that serve one thread at a time and cost something to make (a
// library's loaded handle), lent from thread to thread: a thread borrows a
// free one, or one made for it, and the loan gives it back at its end.
// Nothing is kept per thread, so every allocation is one the borrower can
// fail and report.
//
// Pure native code: any thread may borrow.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <utility>

namespace support {

template <typename T>
class Pool {
    // Each object travels in a list node of its own, moved between the free
    // list and a loan without allocating: giving back cannot fail.
    using Items = std::list<std::shared_ptr<T>>;

public:
    class Loan {
    public:
        ~Loan() { pool_.give_back(item_); }
        Loan(const Loan &) = delete;
        Loan &operator=(const Loan &) = delete;

        T &operator*() const { return *item_.front(); }
        T *operator->() const { return item_.front().get(); }

    private:
        friend class Pool;
        Loan(Pool &pool, Items item) : pool_(pool), item_(std::move(item)) {}

        Pool &pool_;
        Items item_;  // one object
    };

    // A free object, else the one `make` returns (a std::shared_ptr<T>; what
    // it throws is thrown).
    template <typename Make>
    Loan borrow(Make make) {
        Items item;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!free_.empty()) item.splice(item.begin(), free_, free_.begin());
        }
        if (item.empty()) item.push_back(make());
        return Loan(*this, std::move(item));
    }

private:
    void give_back(Items &item) {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.splice(free_.begin(), item);
    }

    std::mutex mutex_;
    Items free_;
};

}  // namespace support
