#include "common/ldd_query.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <system_error>
#include <vector>

#include "common/elf_reader.hpp"
#include "common/loader_search.hpp"
#include "common/loader_trace.hpp"
#include "support/commands.hpp"
#include "support/descriptor.hpp"
#include "support/file_system.hpp"
#include "support/system_error.hpp"

namespace ldd {

namespace {

// A verification stopped at the time limit, which no exit status reads as.
constexpr int kVerifyUnanswered = -1;


// Whether a loader maps files of this class, byte order and machine.
bool same_target(const elf::Header &file, const elf::Header &loader) {
    return file.elf_class == loader.elf_class && file.data == loader.data && file.machine == loader.machine;
}

support::Command in_folder(std::vector<std::string> args, const std::string &cwd) {
    support::Command command = support::argv(std::move(args));
    command.cwd = cwd;
    return command;
}

// What the loader says of a file of its own class and machine, where the
// file's layout leaves no doubt; nothing where only a run can tell.
std::optional<int> known_verdict(int dir, const std::string &file) {
    try {
        return elf::Image(dir, file).loader_verdict();
    } catch (const std::system_error &) {
        return std::nullopt;
    }
}

// The answer for a file whose loader run would not end: a failure that
// says so.
void unanswered(const std::string &file, const std::string &why, Answer &answer) {
    answer.out.clear();
    answer.err += "ldd: " + file + ": " + why + "\n";
    answer.status = 1;
    answer.unanswered = true;
}

// One loader run within the time limit: what it printed, or nothing when it
// was stopped at the limit, `answer` then saying so. A loader that cannot
// be started at all throws, as for ldd.
std::optional<support::Completed> run_loader(support::Command command, const std::string &file, double time_limit,
                                             Answer &answer) {
    command.timeout = time_limit;
    support::Completed done;
    const support::Outcome outcome = support::execute(command, done);
    if (outcome.spawn_error) support::throw_errno(outcome.spawn_error, support::failed_start_subject(command));
    if (outcome.finished) return done;
    char limit[32];
    std::snprintf(limit, sizeof limit, "%g", time_limit);
    unanswered(file, std::string("the loader gave no answer within ") + limit + " s", answer);
    return std::nullopt;
}

// `loader --verify file`. A loader that cannot map a file of another class,
// byte order or machine, or a file that is no ELF file at all, refuses it
// without a word, and one laid out the ordinary way gets the answer its
// headers give (verifying prints nothing then), so those cases need no run.
int verify(const Loader &loader, int dir, const std::string &file, const std::string &cwd, std::string &verify_out,
           Answer &answer, double time_limit) {
    const Head head = head_of(dir, file);
    if (!head.elf) return elf::kVerdictRefused;
    if (head.header && loader.header && !same_target(*head.header, *loader.header)) return elf::kVerdictRefused;
    if (head.header && loader.header)
        if (const std::optional<int> verdict = known_verdict(dir, file)) return *verdict;
    std::optional<support::Completed> done =
        run_loader(in_folder({loader.path, "--verify", file}, cwd), file, time_limit, answer);
    if (!done) return kVerifyUnanswered;
    answer.err += done->err;
    // Command substitution drops trailing newlines.
    verify_out = done->out.substr(0, done->out.find_last_not_of('\n') + 1);
    // A loader killed by a signal reads as the shell reports it.
    return done->returncode < 0 ? 128 - done->returncode : done->returncode;
}

// The loader run in trace mode: it lists what it would load and exits.
void trace(const Loader &loader, const std::string &file, const std::string &cwd, const std::string &verify_out,
           Answer &answer, double time_limit) {
    support::Command command = in_folder({loader.path, file}, cwd);
    command.env = {{"LD_TRACE_LOADED_OBJECTS", "1"}, {"LD_WARN", ""},    {"LD_BIND_NOW", ""},
                   {"LD_LIBRARY_VERSION", verify_out}, {"LD_VERBOSE", ""}};
    command.err = support::Stream::Merge;
    std::optional<support::Completed> done = run_loader(std::move(command), file, time_limit, answer);
    if (!done) return;
    answer.out = std::move(done->out);
    answer.status = done->returncode == 0 ? 0 : 1;
}

Answer failed(std::string message) {
    Answer answer;
    answer.err = std::move(message);
    answer.status = 1;
    return answer;
}

// The folder relative paths start from, opened the way a process would
// enter it; AT_FDCWD, which is never closed, for none.
support::Descriptor open_folder(const std::string &cwd) {
    if (cwd.empty()) return support::Descriptor(AT_FDCWD);
    support::Descriptor dir(::open(cwd.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) support::throw_errno(errno, cwd);
    if (::faccessat(AT_FDCWD, cwd.c_str(), X_OK, AT_EACCESS) != 0) support::throw_errno(EACCES, cwd);
    return dir;
}

Answer query_in(const std::vector<Loader> &loaders, NativeTraces &natives, int dir, const std::string &given,
               const std::string &cwd, double time_limit) {
    // A bare name would send the loader searching PATH.
    const std::string file = given.find('/') == std::string::npos ? "./" + given : given;
    struct stat info {};
    if (::fstatat(dir, file.c_str(), &info, 0) != 0) return failed("ldd: " + file + ": No such file or directory\n");
    if (!S_ISREG(info.st_mode)) return failed("ldd: " + file + ": not regular file\n");
    if (::faccessat(dir, file.c_str(), R_OK, AT_EACCESS) != 0)
        return failed("ldd: error: you do not have read permission for `" + file + "'\n");

    Answer answer;
    int verdict = elf::kVerdictRefused;
    std::string verify_out;
    for (const Loader &loader : loaders) {
        if (!loader.usable) continue;
        verdict = verify(loader, dir, file, cwd, verify_out, answer, time_limit);
        if (verdict == kVerifyUnanswered) return answer;
        if (verdict == elf::kVerdictDynamic || verdict == elf::kVerdictStatic) {
            // The loader's own account where the files leave a doubt.
            Trace known = natives.trace(loader, file);
            if (known.kind == Trace::Kind::Known)
                answer.out = std::move(known.lines);
            else if (known.kind == Trace::Kind::Stalls)
                unanswered(file, "the loader would wait for ever on a FIFO among its libraries", answer);
            else
                trace(loader, file, cwd, verify_out, answer, time_limit);
            return answer;
        }
    }
    answer.status = 1;
    if (verdict == elf::kVerdictRefused)
        answer.err += "\tnot a dynamic executable\n";
    else
        answer.err += "ldd: exited with unknown exit code (" + std::to_string(verdict) + ")\n";
    return answer;
}

std::optional<std::string> identity_of(const std::string &path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return support::file_identity(info);
}

// The library files a trace names (linux-vdso.so.1 is none).
std::vector<std::string> traced_libraries(const std::string &out, const std::string &cwd) {
    std::vector<std::string> paths;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::optional<std::string> path = traced_path(out.substr(start, end - start));
        start = end + 1;
        if (!path || path->find('/') == std::string::npos) continue;
        paths.push_back((*path)[0] == '/' ? *path : cwd + "/" + *path);
    }
    return paths;
}

}  // namespace

std::optional<std::string> before_load_address(const std::string &line) {
    const size_t open = line.rfind(" (0x");
    if (open == std::string::npos || line.empty() || line.back() != ')') return std::nullopt;
    const std::string digits = line.substr(open + 4, line.size() - open - 5);
    if (digits.empty() || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return std::nullopt;
    return line.substr(0, open);
}

std::optional<std::string> traced_path(const std::string &line) {
    const std::optional<std::string> body = before_load_address(line);
    if (!body) return std::nullopt;
    const size_t arrow = body->find("=>");
    std::string path = support::trim(arrow == std::string::npos ? *body : body->substr(arrow + 2));
    if (path.empty()) return std::nullopt;
    return path;
}

Answers::Answers(bool within_one_check, double time_limit)
    : within_one_check_(within_one_check), time_limit_(time_limit) {}
Answers::~Answers() = default;

const std::vector<Loader> &Answers::loaders() {
    std::call_once(loaders_found_, [this] {
        for (const LoaderKind &kind : kLoaderKinds) {
            Loader loader{kind.path};
            loader.usable = loader_runs(kind.path, kLoaderTimeLimit);
            if (loader.usable) loader.header = head_of(AT_FDCWD, kind.path).header;
            loaders_.push_back(loader);
        }
    });
    return loaders_;
}

Answer Answers::run(const std::string &file, const std::string &cwd) {
    const support::Descriptor dir = open_folder(cwd);
    return query_in(loaders(), natives_, dir.get(), file, cwd, time_limit_);
}

bool Answers::still_holds(const Kept &kept) {
    for (const auto &[path, id] : kept.libraries)
        if (identity_of(path) != id) return false;
    return true;
}

std::optional<Answers::Kept> Answers::keepable(const Answer &answer, const std::string &cwd) const {
    Kept kept{answer, {}};
    if (answer.status != 0 || answer.out.find("not found") != std::string::npos) {
        if (within_one_check_) return kept;
        return std::nullopt;
    }
    for (std::string &path : traced_libraries(answer.out, cwd)) {
        std::optional<std::string> id = identity_of(path);
        if (!id) return std::nullopt;
        kept.libraries.emplace_back(std::move(path), std::move(*id));
    }
    return kept;
}

Answer Answers::shared(const std::string &file, const std::string &cwd) {
    const std::optional<std::string> id = identity_of(file), loader_cache = identity_of("/etc/ld.so.cache");
    if (!id) return run(file, cwd);
    const std::string key = file + '\0' + cwd + '\0' + *id + '\0' + loader_cache.value_or("");
    std::optional<Kept> known;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = kept_.find(key);
        if (found != kept_.end()) known = found->second;
    }
    if (known && still_holds(*known)) return std::move(known->answer);
    Answer answer = run(file, cwd);
    std::optional<Kept> kept = keepable(answer, cwd);
    if (kept) {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_[key] = std::move(*kept);
    }
    return answer;
}

std::optional<Outcome> Answers::ahead(const std::string &file) {
    for (const std::shared_ptr<Ahead> &walk : walks_.now())
        if (const Outcome *outcome = walk->wait(file)) return *outcome;
    return std::nullopt;
}

void Answers::list(const std::shared_ptr<Ahead> &walk) { walks_.list(walk); }

void Answers::unlist(const std::shared_ptr<Ahead> &walk) { walks_.unlist(walk); }

}  // namespace ldd
