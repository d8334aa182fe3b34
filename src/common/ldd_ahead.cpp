/*
 * Computes ldd outcomes ahead of a walk: LoaderRunsAhead hands each file, one per job, to
 * background workers that call outcome_for through the context's shared answers.
 */
#include "common/ldd_ahead.hpp"

#include <system_error>

#include "common/elf_reader.hpp"
#include "common/ldd.hpp"

namespace ldd {

Outcome outcome_for(Answers &answers, const std::string &file) {
    const std::string cwd = dirname(file);
    bool asked = false;
    try {
        asked = !cwd.empty() && elf::is_elf(file);
    } catch (const std::system_error &) {
    }
    // A file without a folder, not ELF, or unreadable gets the default outcome, with no loader
    // run.
    if (!asked) return {};
    try {
        return answers.shared(file, cwd);
    } catch (const std::system_error &error) {
        // The error number is kept; answer_for raises it when the walk reaches this file.
        return error.code().value();
    }
}

LoaderRunsAhead::LoaderRunsAhead(std::shared_ptr<check_context::Context> context, std::vector<std::string> files,
                                 unsigned workers)
    : context_(std::move(context)),
      outcomes_(
          std::move(files), 1,
          [answers = &context_->loader_answers()](const std::vector<std::string> &file,
                                                  std::vector<std::optional<Outcome>> &outcome) {
              outcome[0] = outcome_for(*answers, file[0]);
          },
          workers) {}

}  // namespace ldd
