// What `ldd FILE` prints and the exit status it gives, without ldd.
//
// The ldd command is a shell script: per file it starts a shell, the script,
// and the dynamic loaders several times, which made it most of the ELF
// collection's time. This does the script's work directly: it checks the
// file as the script does, picks the loader that accepts the file, and runs
// that loader once in trace mode with the environment the script sets, or,
// where the files leave no doubt, works the trace out from them instead
// (common/loader_trace).
// Output, messages and exit status are the script's, byte for byte (load
// addresses differ from run to run, as they do between two ldd runs), but
// where ldd would never end: no loader run outlasts a time limit, and a
// loader that would wait on a FIFO is not started.
//
// The answers of a process live in its check context (common/check_context),
// one per file however many collectors, comparers and walks ask.
//
// Pure native code: no Python object is touched, so any thread may ask.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "common/elf_reader.hpp"
#include "common/loader_trace.hpp"
#include "support/under_way.hpp"

namespace ldd {

struct Answer {
    std::string out;  // standard output: the loader's trace, its messages merged in
    std::string err;  // standard error: the script's own messages
    int status = 0;   // 0, or 1 for every failure
    // The loader gave no answer within its time limit, or would have waited
    // for ever: a failure whose `err` says so, the file's answer not known.
    bool unanswered = false;
};

// How long a loader run may take: the trace of the largest program takes
// well under a second, one that opens a FIFO never ends.
constexpr double kLoaderTimeLimit = 30;

// What a walk gets for one of its files: nothing (the file is no readable
// ELF file, so it was not asked), ldd's answer, or the errno of a folder
// that could not be entered.
using Outcome = std::variant<std::monostate, Answer, int>;

// One line of a trace without its load address " (0x...)"; nothing for a
// line that does not end in one.
std::optional<std::string> before_load_address(const std::string &line);

// The library path of one line of a trace: everything between "=>" and the
// load address, or before the load address on a line without "=>", blanks
// inside it kept; nothing for a line without a load address or a path.
std::optional<std::string> traced_path(const std::string &line);

// A loader as the script sees it: present and executable, answering
// --version with status 0.
struct Loader {
    const char *path;
    bool usable = false;
    std::optional<elf::Header> header;
};

// A walk's answers, run on other threads ahead of the walk.
class Ahead {
public:
    virtual ~Ahead() = default;
    // The outcome for `file` once it is there; nullptr for a file the walk
    // did not hand in.
    virtual const Outcome *wait(const std::string &file) = 0;
};

// The loader answers of a process: the loaders found on the system, every
// answer given, and the answers that walks under way run ahead.
class Answers {
public:
    // Within one check the system holds still: every answer is kept while
    // the file and the loader's cache stay the same, a failed one and one
    // with a library not found too. Otherwise those two are never kept
    // (a library may turn up where the loader looked).
    // Every loader run ends within `time_limit` seconds.
    explicit Answers(bool within_one_check = false, double time_limit = kLoaderTimeLimit);
    ~Answers();
    Answers(const Answers &) = delete;
    Answers &operator=(const Answers &) = delete;

    // Runs `ldd file` as it would run from the folder `cwd`. Throws
    // support::SystemCallError with the errno and `cwd` when the folder
    // cannot be entered, as starting ldd there would fail, and with the
    // loader when it cannot be started at all.
    Answer run(const std::string &file, const std::string &cwd);

    // run(), once per file: the collectors and the link comparison of one
    // check all ask about the same files. An answer is reused while the
    // file, the loader's cache (/etc/ld.so.cache) and every library the
    // answer names are the files they were when it was given.
    Answer shared(const std::string &file, const std::string &cwd);

    // The answer a walk under way ran ahead for `file`, waiting for it;
    // nothing when no walk handed the file in.
    std::optional<Outcome> ahead(const std::string &file);

    // A walk's answers are asked first for as long as it is listed.
    void list(const std::shared_ptr<Ahead> &walk);
    void unlist(const std::shared_ptr<Ahead> &walk);

private:
    // An answer with the files it depends on: each path with its identity
    // when the answer was given.
    struct Kept {
        Answer answer;
        std::vector<std::pair<std::string, std::string>> libraries;
    };

    // Loaders do not change during a check: each is examined once.
    const std::vector<Loader> &loaders();
    std::optional<Kept> keepable(const Answer &answer, const std::string &cwd) const;
    static bool still_holds(const Kept &kept);

    const bool within_one_check_;
    const double time_limit_;
    // Traces worked out from the files where they leave no doubt.
    NativeTraces natives_;
    std::once_flag loaders_found_;
    std::vector<Loader> loaders_;
    std::mutex mutex_;
    std::unordered_map<std::string, Kept> kept_;
    support::UnderWay<Ahead> walks_;
};

}  // namespace ldd
