// Printable strings over the whole file, as strings -a finds them.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/elf_layout.hpp"
#include "common/elf_reader.hpp"

namespace elf {

std::vector<std::string> Image::strings(std::size_t min_length) const {
    std::vector<std::string> result;
    each_string(min_length, [&](std::string_view text) { result.emplace_back(text); });
    return result;
}

namespace {

bool is_printable(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t'; }

// The walks over the whole file read it a chunk at a time into a buffer of
// their own, no larger than the file: most files are small, a few hundreds
// of megabytes.
constexpr std::size_t kChunk = 1 << 20;

std::unique_ptr<unsigned char[]> chunk_for(std::uint64_t size) {
    return std::unique_ptr<unsigned char[]>(new unsigned char[std::min<std::uint64_t>(kChunk, size)]);
}

}  // namespace

void Image::each_string(std::size_t min_length, const std::function<void(std::string_view)> &visit) const {
    // Streamed in chunks rather than through the block store: the whole
    // file is read once and need not stay loaded. A run is copied only when
    // it crosses the end of a chunk.
    std::string carried;
    const std::uint64_t size = source_->size();
    const std::unique_ptr<unsigned char[]> chunk = chunk_for(size);
    for (std::uint64_t offset = 0; offset < size; offset += kChunk) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
        source_->read_exact(offset, length, chunk.get());
        const char *bytes = reinterpret_cast<const char *>(chunk.get());
        std::size_t start = 0;
        while (start < length) {
            std::size_t end = start;
            while (end < length && is_printable(chunk[end])) ++end;
            if (end == length) {
                carried.append(bytes + start, end - start);
                break;
            }
            if (!carried.empty()) {
                carried.append(bytes + start, end - start);
                if (carried.size() >= min_length) visit(carried);
                carried.clear();
            } else if (end - start >= min_length) {
                visit(std::string_view(bytes + start, end - start));
            }
            start = end + 1;
        }
    }
    if (carried.size() >= min_length) visit(carried);
}

namespace {

bool holds_any(std::string_view text, const std::vector<std::string_view> &needles) {
    for (std::string_view needle : needles)
        if (!needle.empty() && text.find(needle) != std::string_view::npos) return true;
    return false;
}

}  // namespace

void Image::each_string_holding(std::size_t min_length, const std::vector<std::string_view> &needles,
                                const std::function<void(std::string_view)> &visit) const {
    // A run that reaches the end of a chunk is carried into the next.
    std::string carried;
    auto finish_carried = [&] {
        if (carried.size() >= min_length && holds_any(carried, needles)) visit(carried);
        carried.clear();
    };
    const std::uint64_t size = source_->size();
    const std::unique_ptr<unsigned char[]> chunk = chunk_for(size);
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // start, end
    for (std::uint64_t offset = 0; offset < size; offset += kChunk) {
        const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size - offset));
        source_->read_exact(offset, length, chunk.get());
        const unsigned char *bytes = chunk.get();
        const char *data = reinterpret_cast<const char *>(bytes);
        std::size_t from = 0;
        if (!carried.empty()) {
            while (from < length && is_printable(bytes[from])) ++from;
            carried.append(data, from);
            if (from == length) continue;
            finish_carried();
        }
        // The run touching the chunk's end may go on in the next one; every
        // run before it ends inside this chunk.
        std::size_t tail = length;
        while (tail > from && is_printable(bytes[tail - 1])) --tail;
        runs.clear();
        for (std::string_view needle : needles) {
            std::size_t at = from;
            while (!needle.empty() && at + needle.size() <= tail) {
                const void *hit = ::memmem(data + at, tail - at, needle.data(), needle.size());
                if (!hit) break;
                std::size_t start = static_cast<const char *>(hit) - data, end = start + needle.size();
                while (start > from && is_printable(bytes[start - 1])) --start;
                while (end < tail && is_printable(bytes[end])) ++end;
                if (end - start >= min_length) runs.emplace_back(start, end);
                at = end;
            }
        }
        std::sort(runs.begin(), runs.end());
        runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
        for (const auto &[start, end] : runs) visit(std::string_view(data + start, end - start));
        carried.assign(data + tail, length - tail);
    }
    finish_carried();
}

}  // namespace elf
