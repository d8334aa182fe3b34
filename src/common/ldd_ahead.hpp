// ldd answers for a walk's files, computed on background threads while the
// walk goes on.
//
// The loader runs behind the answers are most of the ELF collection's time,
// and the walk's own work (symbols, strings, rows) needs none of them until
// it reaches a file; so both go on at once. A file the walk reaches first is
// answered on the walk's own thread rather than waiting its turn.
//
// Pure native code: no Python object is touched.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "common/ldd_query.hpp"
#include "support/workers.hpp"

namespace ldd {

// Nothing (the file is no readable ELF file, so it was not asked), ldd's
// answer, or the errno of a folder that could not be entered.
using Outcome = std::variant<std::monostate, Answer, int>;

// The outcome for one file, as the walk would have it from a run now.
Outcome outcome_for(const std::string &file);

// The outcomes for a walk's files, one file a job.
class AnswersAhead : public support::AnswersAhead<Outcome> {
public:
    explicit AnswersAhead(std::vector<std::string> files, unsigned workers = 0);
};

}  // namespace ldd
