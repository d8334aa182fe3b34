/*
 * Runs external commands with posix_spawn. execute() opens pipes only for standard input data and
 * the streams to capture, then spawns the child with an environment merged from environ and the
 * command's overrides, and closes the parent's copies of the child's ends. pump() polls standard
 * output, standard error and standard input together until the outputs close. While a time limit
 * applies, ends_by() then waits for the child itself, and a passed deadline kills it with SIGKILL
 * before wait_for() reaps it. shell() starts a line directly when plain_command_words finds one
 * simple command, keeping shell_line so a failed start or a PATH override runs it through /bin/sh
 * instead.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "descriptor.hpp"
#include "system_error.hpp"

extern char **environ;

namespace support {

namespace {

struct Pipe {
    Descriptor read, write;
    void open() {
        int fds[2];
        // O_CLOEXEC is set at creation, so there is no moment in which a spawned child could
        // inherit these ends; the child gets them only through dup2 actions, whose copies lose the
        // flag.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno);
        read.reset(fds[0]);
        write.reset(fds[1]);
    }
};

// An environ entry is dropped when it starts with an override's name and '='; e.g. an override of
// PATH drops "PATH=/usr/bin" but keeps "PATHX=1". Overrides are appended last, in their given
// order.
std::vector<std::string> build_environment(const Command &command) {
    std::vector<std::string> env;
    for (char **entry = environ; *entry; ++entry) {
        std::string item(*entry);
        bool overridden = false;
        for (const auto &kv : command.env)
            if (item.compare(0, kv.first.size() + 1, kv.first + "=") == 0) overridden = true;
        if (!overridden) env.push_back(std::move(item));
    }
    for (const auto &kv : command.env) env.push_back(kv.first + "=" + kv.second);
    return env;
}

// The pointers point into `items`, so that vector must outlive them and must not grow; the
// trailing null ends the array as exec expects.
std::vector<char *> pointers(std::vector<std::string> &items) {
    std::vector<char *> result;
    for (auto &item : items) result.push_back(item.data());
    result.push_back(nullptr);
    return result;
}

// Child-side wiring of one standard stream.
void wire_stream(posix_spawn_file_actions_t *actions, Stream mode, Pipe &pipe, int target) {
    switch (mode) {
        case Stream::Capture:
            posix_spawn_file_actions_adddup2(actions, pipe.write.get(), target);
            break;
        case Stream::Merge:
            // Merge copies the child's standard output onto the target, so standard output must
            // already be wired when this action is added.
            posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, target);
            break;
        case Stream::Discard:
            posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
            break;
        case Stream::Inherit:
            break;
    }
}

struct SpawnResult {
    pid_t pid = -1;
    int error = 0;
};

SpawnResult spawn(const Command &command, Pipe &in, Pipe &out, Pipe &err) {
    std::vector<std::string> args = command.argv;
    std::vector<std::string> env = build_environment(command);
    std::vector<char *> argv_ptrs = pointers(args);
    std::vector<char *> env_ptrs = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (command.input)
        posix_spawn_file_actions_adddup2(&actions, in.read.get(), STDIN_FILENO);
    else if (!command.inherit_stdin)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard output is wired before standard error, because file actions run in the order added
    // and a Merge of standard error duplicates the redirected standard output.
    wire_stream(&actions, command.out == Stream::Merge ? Stream::Capture : command.out, out, STDOUT_FILENO);
    wire_stream(&actions, command.err, err, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // On glibc 2.34 or later, every descriptor from 3 upward is closed in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal is reset to its default action, which undoes an inherited SIG_IGN for SIGPIPE,
    // and the mask is emptied.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    SpawnResult result;
    // posix_spawnp returns its error number rather than setting errno, and searches this process's
    // PATH for argv[0].
    result.error = posix_spawnp(&result.pid, argv_ptrs[0], &actions, &attr, argv_ptrs.data(), env_ptrs.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// A command's time limit, counted from its start.
class Deadline {
public:
    // A negative limit means none; at_ is then computed from zero seconds but never consulted.
    explicit Deadline(double seconds)
        : limited_(seconds >= 0), at_(clock::now() + std::chrono::duration_cast<clock::duration>(
                                                         std::chrono::duration<double>(limited_ ? seconds : 0))) {}

    // The milliseconds left for poll(): -1 without a limit, 0 once passed.
    int wait_ms() const {
        if (!limited_) return -1;
        // Rounding up turns e.g. 0.4 ms left into 1 ms rather than 0, so poll does not spin just
        // before the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - clock::now()).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    bool passed() const { return limited_ && clock::now() >= at_; }

private:
    using clock = std::chrono::steady_clock;
    bool limited_;
    clock::time_point at_;
};

// Moves data between the child's pipes until both outputs close or the
// deadline passes. Returns false on timeout.
bool pump(const Command &command, const Deadline &deadline, Pipe &in, Pipe &out, Pipe &err, Completed &done) {
    size_t written = 0;
    const std::string *input = command.input ? &*command.input : nullptr;
    // Empty input closes the write end at once, so the child sees end of file immediately.
    if (input && input->empty()) in.write.reset();
    // Writes are made non-blocking so that a write larger than the pipe's free room returns a
    // partial count instead of stalling the reads of the outputs.
    if (in.write) ::fcntl(in.write.get(), F_SETFL, O_NONBLOCK);
    char buffer[65536];
    while (out.read || err.read || in.write) {
        pollfd fds[3];
        int n = 0;
        if (out.read) fds[n++] = {out.read.get(), POLLIN, 0};
        if (err.read) fds[n++] = {err.read.get(), POLLIN, 0};
        if (in.write) fds[n++] = {in.write.get(), POLLOUT, 0};
        // The deadline is checked before every poll, so a child that keeps writing cannot keep the
        // loop going past it.
        if (deadline.passed()) return false;
        int ready = ::poll(fds, n, deadline.wait_ms());
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in.write.get()) {
                ssize_t w = ::write(in.write.get(), input->data() + written, input->size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // The write end is closed once all input is written, which gives the child end of
                // file, or after a hard error such as EPIPE when the child closed its standard
                // input.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) in.write.reset();
                continue;
            }
            ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            bool is_out = fds[i].fd == out.read.get();
            // End of file (0) or a read error closes that output, which leaves it out of the next
            // poll set.
            if (r <= 0) {
                (is_out ? out : err).read.reset();
                continue;
            }
            (is_out ? done.out : done.err).append(buffer, static_cast<size_t>(r));
        }
    }
    return true;
}

// Whether the child ends before the deadline. Its output may close long
// before it ends, or go nowhere this process reads: the time limit holds for
// the child itself all the same. It is left to wait_for() to reap.
bool ends_by(pid_t pid, const Deadline &deadline) {
    // The pidfd becomes readable when the child exits; if pidfd_open fails, the -1 is held as no
    // descriptor.
    const Descriptor watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped for wait_for(), and WNOHANG makes this a check. Any
        // other failure, such as ECHILD, counts as the child having ended.
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) continue;
            return true;  // nothing left to wait for
        }
        // Because info was zeroed, si_pid stays 0 while the child still runs.
        if (info.si_pid == pid) return true;
        if (deadline.passed()) return false;
        // Without a pidfd (a kernel before 5.3) the child is looked at
        // every few milliseconds.
        pollfd exited{watch.get(), POLLIN, 0};
        if (watch) ::poll(&exited, 1, deadline.wait_ms());
        else ::usleep(static_cast<useconds_t>(std::min(deadline.wait_ms(), 5)) * 1000);
    }
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives the negated signal number, e.g. -9 after the SIGKILL of a
    // timeout.
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

}  // namespace

std::string failed_start_subject(const Command &command) {
    struct stat info;
    // A cwd that is missing or is not a folder is named, since the child's chdir would fail before
    // the program is looked at.
    if (!command.cwd.empty() && (::stat(command.cwd.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
        return command.cwd;
    return command.argv[0];
}

namespace {

// Characters that mean nothing to the shell outside quotes.
bool is_plain(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_./=:+@%,-", c) != nullptr;
}

bool is_shell_word(const std::string &name) {
    static const char *const kBuiltinsAndKeywords[] = {
        ".",      ":",      "alias",  "bg",    "break",    "cd",    "chdir",  "command", "continue", "echo",   "eval",
        "exec",   "exit",   "export", "false",   "fc",    "fg",     "getopts", "hash",     "jobs",   "kill",
        "local",  "printf", "pwd",   "read",     "readonly", "return", "set",  "shift",    "test",   "times",
        "trap",   "true",   "type",  "ulimit",   "umask", "unalias", "unset",  "wait",     "if",     "then",
        "else",   "elif",   "fi",    "case",     "esac",  "for",    "while",   "until",    "do",     "done",
        "in",     "function", "select", "time",
    };
    for (const char *word : kBuiltinsAndKeywords)
        if (name == word) return true;
    return false;
}

// The words of a line that is one plain command, or nothing when the line
// needs the shell (expansions, redirections, lists, escapes, builtins,
// assignments).
std::optional<std::vector<std::string>> plain_command_words(const std::string &line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            // A single-quoted span is copied without its quotes; e.g. a'b c'd gives the single
            // word "ab cd". An unclosed quote leaves the line to the shell.
            if (line[i] == '\'') {
                size_t close = line.find('\'', i + 1);
                if (close == std::string::npos) return std::nullopt;
                word.append(line, i + 1, close - i - 1);
                i = close + 1;
            } else if (is_plain(line[i])) {
                word += line[i++];
            } else {
                // Any other character, such as $, ;, |, >, a backslash or a double quote, means
                // the line needs the shell.
                return std::nullopt;
            }
        }
        words.push_back(std::move(word));
    }
    if (words.empty()) return std::nullopt;
    const std::string &program = words.front();
    // The line goes to the shell when its first word begins with a quote, holds '=' like an
    // assignment, or is a builtin or keyword.
    if (line[line.find_first_not_of(" \t")] == '\'' || program.find('=') != std::string::npos ||
        is_shell_word(program))
        return std::nullopt;
    return words;
}

}  // namespace

Command shell(const std::string &line) {
    Command command;
    if (auto words = plain_command_words(line)) {
        command.argv = std::move(*words);
        command.shell_line = line;
    } else {
        // shell_line stays empty here, so this command has no fallback.
        command.argv = {"/bin/sh", "-c", line};
    }
    return command;
}

Command argv(std::vector<std::string> args) {
    Command command;
    command.argv = std::move(args);
    return command;
}

namespace {

// The line of a command that shell() started without a shell, run through
// one after all.
Command through_shell(const Command &command) {
    Command shell_command = command;
    shell_command.argv = {"/bin/sh", "-c", command.shell_line};
    shell_command.shell_line.clear();
    return shell_command;
}

bool overrides_path(const Command &command) {
    for (const auto &kv : command.env)
        if (kv.first == "PATH") return true;
    return false;
}

}  // namespace

Outcome execute(const Command &command, Completed &done) {
    // The program of a line started without a shell is looked up on this
    // process's PATH; a PATH of the command's own is the shell's to search.
    if (!command.shell_line.empty() && overrides_path(command)) return execute(through_shell(command), done);
    Outcome outcome;
    Pipe in, out, err;
    if (command.input) in.open();
    // Both Capture and Merge need a pipe for standard output.
    if (command.out != Stream::Inherit && command.out != Stream::Discard) out.open();
    if (command.err == Stream::Capture) err.open();
    const Deadline deadline(command.timeout);
    SpawnResult child = spawn(command, in, out, err);
    // The fallback run opens its own pipes; those of this attempt close when they go out of scope,
    // and `done` has not been written yet.
    if (child.error && !command.shell_line.empty()) return execute(through_shell(command), done);
    // The parent closes the child's ends so that its reads see end of file once the child side
    // closes them.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (child.error) {
        outcome.spawn_error = child.error;
        return outcome;
    }
    outcome.finished =
        pump(command, deadline, in, out, err, done) && (command.timeout < 0 || ends_by(child.pid, deadline));
    if (!outcome.finished) ::kill(child.pid, SIGKILL);
    done.returncode = wait_for(child.pid);
    return outcome;
}

Completed run_native(const Command &command) {
    Completed done;
    Outcome outcome = execute(command, done);
    if (outcome.spawn_error)
        throw_errno(outcome.spawn_error, failed_start_subject(command));
    if (!outcome.finished) throw_errno(ETIMEDOUT, command.argv[0]);
    return done;
}

std::string shell_quote(const std::string &value) {
    static const char *safe =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./=:+@%,-";
    // An empty value is quoted as '' so that it stays one word.
    if (!value.empty() && value.find_first_not_of(safe) == std::string::npos) return value;
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'')
            quoted += "'\"'\"'";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string shell_join(const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &arg : args) line += (line.empty() ? "" : " ") + shell_quote(arg);
    return line;
}

std::string trim(const std::string &text) {
    const char *blanks = " \t\n\r\f\v";
    const size_t first = text.find_first_not_of(blanks);
    // e.g. "  a b \n" gives "a b"; an all-blank text gives an empty string.
    return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace support
