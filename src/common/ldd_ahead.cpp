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
        return shared_query(file, cwd);
    } catch (const std::system_error &error) {
        return error.code().value();
    }
}

AnswersAhead::AnswersAhead(std::vector<std::string> files, unsigned workers)
    : support::AnswersAhead<Outcome>(
          std::move(files), 1,
          [](const Batch &file, std::vector<std::optional<Outcome>> &outcome) { outcome[0] = outcome_for(file[0]); },
          workers) {}

}  // namespace ldd
