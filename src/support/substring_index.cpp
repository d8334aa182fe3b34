/*
 * Builds, once per text, a counting-sort table of every four-byte window's start, grouped by hash
 * bucket. A query then checks only the starts in the bucket of the needle's least common window.
 * Needles shorter than a window, and texts too short or too long to index, go to memmem instead.
 */
#include "support/substring_index.hpp"

#include <string.h>

#include <cstring>
#include <limits>

namespace support {

std::uint32_t SubstringIndex::bucket(const char *window) {
    std::uint32_t word;
    std::memcpy(&word, window, kWindow);
    // Multiplicative hashing: the top kBucketBits bits of the 32-bit product pick one of 2^20
    // buckets.
    return (word * 2654435761u) >> (32 - kBucketBits);
}

SubstringIndex::SubstringIndex(const std::string &text) : text_(text) {
    if (text.size() < kWindow || text.size() >= std::numeric_limits<std::uint32_t>::max()) return;
    const std::size_t windows = text.size() - kWindow + 1;
    starts_.assign((std::size_t{1} << kBucketBits) + 1, 0);
    // Counts go one slot up, so the prefix sum below makes starts_[b] the first slot of bucket b
    // and starts_[b + 1] its end.
    for (std::size_t at = 0; at < windows; ++at) ++starts_[bucket(text.data() + at) + 1];
    for (std::size_t b = 1; b < starts_.size(); ++b) starts_[b] += starts_[b - 1];
    places_.resize(windows);
    std::vector<std::uint32_t> next(starts_.begin(), starts_.end() - 1);
    for (std::size_t at = 0; at < windows; ++at)
        places_[next[bucket(text.data() + at)]++] = static_cast<std::uint32_t>(at);
}

bool SubstringIndex::contains(std::string_view needle) const {
    if (needle.size() < kWindow || starts_.empty())
        return ::memmem(text_.data(), text_.size(), needle.data(), needle.size()) != nullptr;
    // The needle's window whose bucket holds the fewest places.
    std::size_t offset = 0, fewest = std::numeric_limits<std::size_t>::max();
    for (std::size_t at = 0; at + kWindow <= needle.size(); ++at) {
        const std::uint32_t b = bucket(needle.data() + at);
        const std::size_t count = starts_[b + 1] - starts_[b];
        if (count < fewest) {
            fewest = count;
            offset = at;
        }
    }
    const std::uint32_t b = bucket(needle.data() + offset);
    for (std::uint32_t i = starts_[b]; i < starts_[b + 1]; ++i) {
        const std::size_t place = places_[i];
        // A window found at place 2 cannot match a needle at offset 5, since the match would start
        // before the text.
        if (place < offset) continue;
        const std::size_t start = place - offset;
        if (start + needle.size() <= text_.size() &&
            std::memcmp(text_.data() + start, needle.data(), needle.size()) == 0)
            return true;
    }
    return false;
}

}  // namespace support
