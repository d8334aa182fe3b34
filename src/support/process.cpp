/*
 * Runs external commands and collects their output. shell() splits a plain line into words to
 * start the program directly and keeps the line for a retry through /bin/sh; argv() takes the
 * words as given. execute spawns the child with posix_spawnp and wires its standard streams to
 * pipes, /dev/null or the parent's. pump then moves input and output until the pipes close or the
 * timeout passes, and wait_for reaps the child. run does this without the GIL and raises Python
 * errors, while run_native throws from native code. Quoting helpers and ShellLine build lines that
 * shell() parses.
 */
#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "errors.hpp"
#include "text.hpp"
#include "workers.hpp"

extern char **environ;

namespace support {

namespace {

// Owns one end of a pipe.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }
    // A value of -1 marks a closed end, so the destructor after an explicit reset closes nothing
    // twice.
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read, write;
    void open() {
        int fds[2];
        // O_CLOEXEC keeps the parent's pipe ends out of the child; the child's standard streams
        // come from dup2 actions, which clear the flag on the copy.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno);
        read.fd = fds[0];
        write.fd = fds[1];
    }
};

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

// The pointers point into `items`, which must outlive the array and not change; the trailing null
// ends the list.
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
            posix_spawn_file_actions_adddup2(actions, pipe.write.fd, target);
            break;
        // Duplicates the child's stdout onto the target, so it joins the pipe only because spawn
        // wires stdout before stderr.
        case Stream::Merge:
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
    // Copied because pointers() needs writable data.
    std::vector<std::string> args = command.argv;
    std::vector<std::string> env = build_environment(command);
    std::vector<char *> argv_ptrs = pointers(args);
    std::vector<char *> env_ptrs = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (command.input)
        posix_spawn_file_actions_adddup2(&actions, in.read.fd, STDIN_FILENO);
    else if (!command.inherit_stdin)
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // A Merge asked of stdout itself means capture.
    wire_stream(&actions, command.out == Stream::Merge ? Stream::Capture : command.out, out, STDOUT_FILENO);
    wire_stream(&actions, command.err, err, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Added after the dup2 actions, so the standard streams are already in place when every
    // descriptor from 3 up is closed.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    if (!command.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.cwd.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // Every signal gets its default disposition and none is blocked, so the child inherits no
    // ignored or masked signals from this process.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    SpawnResult result;
    // posix_spawnp returns an error number rather than setting errno, and searches this process's
    // PATH, not the child's environment.
    result.error = posix_spawnp(&result.pid, argv_ptrs[0], &actions, &attr, argv_ptrs.data(), env_ptrs.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// Moves data between the child's pipes until both outputs close or the
// deadline passes. Returns false on timeout.
bool pump(const Command &command, Pipe &in, Pipe &out, Pipe &err, Completed &done) {
    using clock = std::chrono::steady_clock;
    // A negative timeout means no deadline: poll then waits without limit.
    const auto deadline = clock::now() + std::chrono::duration<double>(command.timeout);
    size_t written = 0;
    const std::string *input = command.input ? &*command.input : nullptr;
    // Empty input closes the child's stdin at once so it reads end of file. The write end is made
    // non-blocking so a full pipe never stalls the loop while output waits.
    if (input && input->empty()) in.write.reset();
    if (in.write.fd >= 0) ::fcntl(in.write.fd, F_SETFL, O_NONBLOCK);
    char buffer[65536];
    while (out.read.fd >= 0 || err.read.fd >= 0 || in.write.fd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (out.read.fd >= 0) fds[n++] = {out.read.fd, POLLIN, 0};
        if (err.read.fd >= 0) fds[n++] = {err.read.fd, POLLIN, 0};
        if (in.write.fd >= 0) fds[n++] = {in.write.fd, POLLOUT, 0};
        int wait_ms = -1;
        if (command.timeout >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            // On timeout the remaining pipe ends are closed by the Pipe destructors; the caller
            // kills the child.
            if (left <= 0) return false;
            wait_ms = static_cast<int>(left);
        }
        int ready = ::poll(fds, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno);
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents) continue;
            if (fds[i].fd == in.write.fd) {
                ssize_t w = ::write(in.write.fd, input->data() + written, input->size() - written);
                if (w > 0) written += static_cast<size_t>(w);
                // Once all input is written, or writing fails (the child closed its stdin), the
                // write end is closed so the child sees end of file.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input->size()) in.write.reset();
                continue;
            }
            ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
            if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            bool is_out = fds[i].fd == out.read.fd;
            // End of file or a read error closes that end; the loop ends once both outputs and the
            // input are closed.
            if (r <= 0) {
                (is_out ? out : err).read.reset();
                continue;
            }
            (is_out ? done.out : done.err).append(buffer, static_cast<size_t>(r));
        }
    }
    return true;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives the negated signal number, so SIGKILL after a timeout gives
    // -9.
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Names the file a failed start is about, as subprocess does: the working
// folder when it is the one missing, else the program.
std::string failed_start_subject(const Command &command) {
    struct stat info;
    if (!command.cwd.empty() && (::stat(command.cwd.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)))
        return command.cwd;
    return command.argv[0];
}

py::object command_for_messages(const Command &command) {
    // The command as TimeoutExpired shows it: the line as written for shell(), the line alone for
    // /bin/sh -c, else the argument list.
    if (!command.shell_line.empty()) return from_fs(command.shell_line);
    if (command.argv.size() == 3 && command.argv[0] == "/bin/sh" && command.argv[1] == "-c")
        return from_fs(command.argv[2]);
    py::list items;
    for (const auto &arg : command.argv) items.append(from_fs(arg));
    return items;
}

}  // namespace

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
    // A line whose program is one of these words is run through the shell.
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
            // Single-quoted text joins the word as it is, so a'b c'd gives the one word "ab cd".
            // An unclosed quote sends the line to the shell.
            if (line[i] == '\'') {
                size_t close = line.find('\'', i + 1);
                if (close == std::string::npos) return std::nullopt;
                word.append(line, i + 1, close - i - 1);
                i = close + 1;
            } else if (is_plain(line[i])) {
                word += line[i++];
            } else {
                // Any other character, such as a double quote, $, backslash, ; or >, needs the
                // shell.
                return std::nullopt;
            }
        }
        words.push_back(std::move(word));
    }
    if (words.empty()) return std::nullopt;
    const std::string &program = words.front();
    // A program word that began with a quote, contains '=' or is a builtin or keyword is left to
    // the shell. A non-blank character exists here because words is not empty. "ls -l 'my file'"
    // gives ls, -l and my file.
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
        // The line is kept so execute can still run it through /bin/sh when direct starting fails.
        command.shell_line = line;
    } else {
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

struct Outcome {
    int spawn_error = 0;
    bool finished = true;
};

// The line of a command that shell() started without a shell, run through
// one after all.
Command through_shell(const Command &command) {
    Command shell_command = command;
    shell_command.argv = {"/bin/sh", "-c", command.shell_line};
    // Clearing shell_line ends the recursion in execute: the shell command is never retried.
    shell_command.shell_line.clear();
    return shell_command;
}

bool overrides_path(const Command &command) {
    for (const auto &kv : command.env)
        if (kv.first == "PATH") return true;
    return false;
}

// Starts the command and collects what it prints; touches no Python object.
Outcome execute(const Command &command, Completed &done) {
    // The program of a line started without a shell is looked up on this
    // process's PATH; a PATH of the command's own is the shell's to search.
    if (!command.shell_line.empty() && overrides_path(command)) return execute(through_shell(command), done);
    Outcome outcome;
    Pipe in, out, err;
    if (command.input) in.open();
    // stdout needs a pipe for Capture and Merge. stderr needs one only for Capture, since Merge
    // sends it into the stdout pipe.
    if (command.out != Stream::Inherit && command.out != Stream::Discard) out.open();
    if (command.err == Stream::Capture) err.open();
    SpawnResult child = spawn(command, in, out, err);
    // A direct start that failed is retried through /bin/sh, so the shell reports the failure and
    // sets the return code.
    if (child.error && !command.shell_line.empty()) return execute(through_shell(command), done);
    // The parent closes the child's ends; otherwise the output pipes would never reach end of file
    // and pump would wait past the child's exit.
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (child.error) {
        outcome.spawn_error = child.error;
        return outcome;
    }
    outcome.finished = pump(command, in, out, err, done);
    // A timed-out child is killed and still reaped by wait_for.
    if (!outcome.finished) ::kill(child.pid, SIGKILL);
    done.returncode = wait_for(child.pid);
    return outcome;
}

}  // namespace

Completed run_native(const Command &command) {
    Completed done;
    Outcome outcome = execute(command, done);
    if (outcome.spawn_error)
        throw_errno(outcome.spawn_error, failed_start_subject(command));
    // A timeout is reported as ETIMEDOUT on the program name, and the output collected so far is
    // dropped.
    if (!outcome.finished) throw_errno(ETIMEDOUT, command.argv[0]);
    return done;
}

Completed run(const Command &command) {
    if (command.argv.empty()) raise(PyExc_ValueError, "empty command");
    Completed done;
    Outcome outcome;
    {
        // execute touches no Python object, so other Python threads run while the child does.
        py::gil_scoped_release nogil;
        outcome = execute(command, done);
    }
    const bool finished = outcome.finished;
    // A timeout raises subprocess.TimeoutExpired with the command, the timeout and the output and
    // stderr collected until then.
    if (outcome.spawn_error) raise_os_error(outcome.spawn_error, failed_start_subject(command));
    if (!finished) {
        py::dict kwargs;
        kwargs["output"] = py::bytes(done.out);
        kwargs["stderr"] = py::bytes(done.err);
        raise_from("subprocess", "TimeoutExpired", py::make_tuple(command_for_messages(command), command.timeout),
                   kwargs);
    }
    return done;
}

// Only stdout is decoded; the return code and stderr are not looked at.
py::str output_text(const Command &command) { return decode_locale_text(run(command).out); }

std::string shell_quote(const std::string &value) {
    static const char *safe =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./=:+@%,-";
    // Safe characters alone are used bare. Anything else, and the empty string, is single-quoted,
    // with each ' becoming '"'"'. So it's gives 'it'"'"'s'.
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

std::string shell_quote(py::handle value) { return shell_quote(to_fs(value)); }

std::string shell_quote_shown(py::handle value) {
    std::string quoted;
    printable_runs(value, [&](bool is_printable, Py_ssize_t begin, Py_ssize_t end) {
        // Each run is sliced and encoded on its own. Printable runs are quoted as usual, the
        // others written byte by byte as $'\xNN' escapes, e.g. a tab as $'\x09'. Adjacent pieces
        // form one shell word.
        const std::string piece = to_fs(value.attr("__getitem__")(py::slice(begin, end, 1)));
        if (is_printable) {
            quoted += shell_quote(piece);
            return;
        }
        quoted += "$'";
        for (unsigned char byte : piece) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            quoted += escape;
        }
        quoted += "'";
    });
    // The pieces join into one word; an empty value has none.
    return quoted.empty() ? shell_quote(value) : quoted;
}

std::string shell_join(const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &arg : args) line += (line.empty() ? "" : " ") + shell_quote(arg);
    return line;
}

ShellLine &ShellLine::words(const std::string &text) {
    // Each piece is preceded by one space; attached() adds text with none.
    line_ += " " + text;
    return *this;
}

ShellLine &ShellLine::value(const std::string &fs_value) { return words(shell_quote(fs_value)); }

ShellLine &ShellLine::value(py::handle value) { return words(shell_quote(value)); }

ShellLine &ShellLine::quoted_value(py::handle value) {
    const std::string text = to_fs(value);
    std::string quoted = shell_quote(text);
    // The value is always single-quoted, even when it is safe bare. One starting with '-' gets --
    // in front so it is read as an operand: -x gives -- '-x'.
    if (quoted.front() != '\'') quoted = "'" + quoted + "'";
    return words(text.compare(0, 1, "-") == 0 ? "-- " + quoted : quoted);
}

ShellLine &ShellLine::value_words(py::handle value) {
    const std::string text = to_fs(value);
    const char *blanks = " \t";
    std::string split;
    bool first_word = true;
    std::size_t at = 0;
    // Quotes each blank-separated word alone and keeps the blanks as they were. -- goes before the
    // first word when it starts with '-': "-a  b c" gives "-- -a  b c".
    while (at < text.size()) {
        std::size_t word_end = text.find_first_of(blanks, at);
        if (word_end == std::string::npos) word_end = text.size();
        if (word_end > at) {
            if (first_word && text[at] == '-') split += "-- ";
            split += shell_quote(text.substr(at, word_end - at));
            first_word = false;
        }
        std::size_t next = text.find_first_not_of(blanks, word_end);
        if (next == std::string::npos) next = text.size();
        split += text.substr(word_end, next - word_end);
        at = next;
    }
    return words(split);
}

ShellLine &ShellLine::attached(const std::string &text) {
    line_ += text;
    return *this;
}

py::str ShellLine::str() const { return from_fs(line_); }

// Goes through shell(), so a plain line is started without /bin/sh.
Command ShellLine::command() const { return shell(line_); }

namespace {
py::str decode_stream(const std::string &data, Decoding decoding) {
    if (decoding == Decoding::Text) return decode_locale_text(data);
    return from_fs(data);
}
}  // namespace

TextCompleted run_text(const Command &command, Decoding decoding) {
    Completed done = run(command);
    TextCompleted text;
    text.returncode = done.returncode;
    text.out = decode_stream(done.out, decoding);
    text.err = decode_stream(done.err, decoding);
    return text;
}

std::vector<TextCompleted> run_text_all(const std::vector<Command> &commands, Decoding decoding) {
    // Each command runs through run_native, which touches no Python object. Only afterwards are
    // outputs decoded into Python strings.
    std::vector<Completed> done = map_native<Command, Completed>(commands, run_native);
    std::vector<TextCompleted> texts(done.size());
    for (size_t i = 0; i < done.size(); ++i) {
        texts[i].returncode = done[i].returncode;
        texts[i].out = decode_stream(done[i].out, decoding);
        texts[i].err = decode_stream(done[i].err, decoding);
    }
    return texts;
}

}  // namespace support
