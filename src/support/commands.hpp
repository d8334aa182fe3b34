// The one process runner every module uses, its native half: what to run
// and how, and the run itself without the interpreter (python_commands.hpp
// adds the interpreter-facing runs and texts).
//
// Commands are spawned without the GIL held, their output streams are read
// together so neither pipe can fill and stall the child, pipes are
// close-on-exec and the child starts with default signal dispositions and an
// empty signal mask (the interpreter ignores SIGPIPE, which tools like
// `grep | head` must not inherit).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

enum class Stream {
    Capture,  // read into the result
    Merge,    // standard error only: into the standard output capture
    Discard,  // /dev/null
    Inherit,  // the parent's stream
};

struct Command {
    std::vector<std::string> argv;                          // argv[0] is looked up on PATH
    std::string cwd;                                        // empty: the current folder
    std::optional<std::string> input;                       // data for standard input
    bool inherit_stdin = false;                             // without input: the parent's stdin, else /dev/null
    Stream out = Stream::Capture;
    Stream err = Stream::Capture;
    std::vector<std::pair<std::string, std::string>> env;   // overrides of the environment
    // Seconds the child may run, whether its output is read or not;
    // negative: no limit.
    double timeout = -1;
    // Set by shell() for a line it runs without a shell: when argv cannot
    // be started, the line runs through /bin/sh after all, which reports the
    // failure its own way.
    std::string shell_line;
};

struct Completed {
    int returncode = 0;  // exit status, or -signal when killed by a signal
    std::string out;
    std::string err;
};

// `/bin/sh -c line`. A line that is one plain command (a program that is no
// shell builtin, then words of ordinary characters or single-quoted texts)
// is started without the shell, as the shell itself would start it: a whole
// check runs thousands of such lines, and each shell doubled their cost.
Command shell(const std::string &line);
// An argument list run without a shell.
Command argv(std::vector<std::string> args);

// Runs the command to completion without the interpreter, for work on
// threads that do not hold the GIL: a command that cannot be started throws
// SystemCallError with its errno and the folder or program at fault; a
// passed time limit throws it with ETIMEDOUT and the program.
Completed run_native(const Command &command);

// How one run ended, for runners that report its failures their own way:
// the errno of a start that failed (failed_start_subject names the file at
// fault) or a time limit that passed (the child killed first). What the
// child printed is in `done` either way.
struct Outcome {
    int spawn_error = 0;
    bool finished = true;
};
Outcome execute(const Command &command, Completed &done);

// Names the file a failed start is about, as subprocess does: the working
// folder when it is the one missing, else the program.
std::string failed_start_subject(const Command &command);

// A line of a tool's output without ASCII blanks at either end.
std::string trim(const std::string &text);

// Quotes a value for a POSIX shell line only when it holds a character
// outside [A-Za-z0-9_./=:+@%,-], so ordinary values stay as they are.
std::string shell_quote(const std::string &value);
// An argument list as the shell line that would run it, each word quoted by
// shell_quote: how a command without a shell is shown in a message.
std::string shell_join(const std::vector<std::string> &args);

}  // namespace support
