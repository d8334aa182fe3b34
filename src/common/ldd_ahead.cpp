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

namespace {

std::vector<std::string> each_once(std::vector<std::string> files, std::unordered_map<std::string, size_t> &index) {
    std::vector<std::string> unique;
    for (std::string &file : files)
        if (index.emplace(file, unique.size()).second) unique.push_back(std::move(file));
    return unique;
}

}  // namespace

AnswersAhead::AnswersAhead(std::vector<std::string> files, unsigned workers)
    : files_(each_once(std::move(files), index_)),
      outcomes_(files_.size()),
      jobs_(files_.size(), [this](size_t i) { outcomes_[i] = outcome_for(files_[i]); }, workers) {}

const Outcome *AnswersAhead::wait(const std::string &file) {
    const auto found = index_.find(file);
    if (found == index_.end()) return nullptr;
    jobs_.wait(found->second);
    return &outcomes_[found->second];
}

}  // namespace ldd
