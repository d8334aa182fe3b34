// ldd answers for a walk's files, computed on background threads while the
// walk goes on.
//
// The loader runs behind the answers are most of the ELF collection's time,
// and the walk's own work (symbols, strings, rows) needs none of them until
// it reaches a file; so both go on at once. A file the walk reaches first is
// answered on the walk's own thread rather than waiting its turn, and a file
// the process has an answer for already takes that one.
//
// Pure native code: no Python object is touched.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/check_context.hpp"
#include "common/ldd_query.hpp"
#include "support/jobs_ahead.hpp"

namespace ldd {

// The outcome for one file, as the walk would have it from a run now.
Outcome outcome_for(Answers &answers, const std::string &file);

// The outcomes for a walk's files, one file a job.
class LoaderRunsAhead : public Ahead {
public:
    LoaderRunsAhead(std::shared_ptr<check_context::Context> context, std::vector<std::string> files,
                    unsigned workers = 0);

    const Outcome *wait(const std::string &file) override { return outcomes_.wait(file); }

private:
    std::shared_ptr<check_context::Context> context_;
    support::AnswersAhead<Outcome> outcomes_;  // last: its workers use the context
};

}  // namespace ldd
