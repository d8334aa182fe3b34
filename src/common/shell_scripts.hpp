// The collector base's shell test, natively, and its answers worked out
// ahead of a walk.
//
// A file is a shell script when it is a regular file that begins with "#!"
// and libmagic calls its content "text/x-shellscript". libmagic takes a good
// part of a millisecond a file, and a whole check asks about every file of
// every package: so a walk lists its files in the check context, the test
// runs for them on every core, and the base's test takes those answers.
// Pure native code, safe on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/check_context.hpp"
#include "support/jobs_ahead.hpp"
#include "support/pool.hpp"
#include "support/under_way.hpp"

struct magic_set;  // <magic.h>'s handle

namespace shell_scripts {

// libmagic's description of an open file, or its error message.
struct Description {
    bool described = false;
    std::string text;
};

// libmagic's handles for one thread at a time, one for each kind of
// description, each loaded on first use. A handle's first files fault its
// database in (milliseconds), so one serves many: a walk's work ahead lends
// its own to its workers, and the check context lends one to any other
// caller.
class Magic {
public:
    Magic() = default;
    ~Magic();
    Magic(const Magic &) = delete;
    Magic &operator=(const Magic &) = delete;

    // The description with `flags` (MAGIC_MIME_TYPE, MAGIC_MIME_ENCODING).
    // Memory that runs out in libmagic throws std::bad_alloc: that ends the
    // check, not one file's test.
    Description describe(int fd, int flags);

private:
    magic_set *cookies_[2] = {nullptr, nullptr};
};

// The same with a handle the check context lends.
Description describe(int fd, int flags);

// The test for one file; nothing where it failed (a file that cannot be
// opened for another reason than being missing, libmagic's failure), which
// only the base's own test can report.
std::optional<bool> is_shell_script(const std::string &path, Magic &magic);

// The test's answers for a walk's files, on background threads.
class Ahead {
public:
    explicit Ahead(std::vector<std::string> files);
    // The answer for `file` once it is there; nothing for a file not
    // handed in or whose test failed.
    std::optional<bool> wait(const std::string &file);

private:
    // The workers' handles: they go with the walk.
    support::Pool<Magic> handles_;
    support::AnswersAhead<bool> answers_;  // last: its workers use the handles
};

// For the length of one walk: the test runs ahead for its files, listed in
// the check context, where answer() finds them.
class WalkAhead {
public:
    explicit WalkAhead(std::vector<std::string> files);

private:
    WalkAhead(std::shared_ptr<check_context::Context> context, std::vector<std::string> files);

    support::Listed<Ahead> listed_;
};

// A walk's answer for the file, waiting for it; nothing when no walk under
// way has one.
std::optional<bool> answer(const std::string &file);

}  // namespace shell_scripts
