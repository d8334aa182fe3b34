// Whether a text occurs anywhere in one large text, asked many times.
//
// A plain search reads the whole text for every text it does not find. The
// index notes where each four-byte window of the large text begins,
// bucketed by a hash of the window, so that a search compares only at the
// places of the needle's rarest window. Answers are exactly a plain
// substring search's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class SubstringIndex {
public:
    // Keeps a reference to `text`, which must outlive the index and stay
    // unchanged. Texts of 4 GiB and more are searched plainly.
    explicit SubstringIndex(const std::string &text);

    bool contains(std::string_view needle) const;

private:
    static constexpr unsigned kBucketBits = 20;
    static constexpr std::size_t kWindow = 4;

    static std::uint32_t bucket(const char *window);

    const std::string &text_;
    std::vector<std::uint32_t> starts_;     // bucket -> first place in places_; one more at the end
    std::vector<std::uint32_t> places_;     // window starts, bucket by bucket, each in text order
};

}  // namespace support
