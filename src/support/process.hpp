// The one process runner every module uses.
//
// Commands are spawned without the GIL held, their output streams are read
// together so neither pipe can fill and stall the child, pipes are
// close-on-exec and the child starts with default signal dispositions and an
// empty signal mask (the interpreter ignores SIGPIPE, which tools like
// `grep | head` must not inherit).
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

namespace py = pybind11;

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
    double timeout = -1;                                    // seconds; negative: no limit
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

// Runs the command to completion. Raises OSError when it cannot be started
// (missing program or working folder) and subprocess.TimeoutExpired when the
// time limit passes (the child is killed first).
Completed run(const Command &command);

// The same without the interpreter, for work on threads that do not hold
// the GIL: a command that cannot be started throws SystemCallError with its
// errno and the folder or program at fault; a passed time limit throws it
// with ETIMEDOUT and the program.
Completed run_native(const Command &command);

// The command's standard output in subprocess's text mode (locale encoding,
// strict, universal newlines).
py::str output_text(const Command &command);

// Quotes a value for a POSIX shell line only when it holds a character
// outside [A-Za-z0-9_./=:+@%,-], so ordinary values stay as they are.
std::string shell_quote(const std::string &value);
// The same for a Python str (encoded with the file-system encoding).
std::string shell_quote(py::handle value);

// shell_quote for a line shown to a person, who may paste it into an
// interactive shell: characters that are not printable (a newline, a
// terminal's escape sequences, bytes a path could not decode) are written
// as $'\xNN' pieces, so the line on the screen is all that runs and is
// what a shell of that family reads back. Printable values are quoted as
// shell_quote quotes them.
std::string shell_quote_shown(py::handle value);

// An argument list as the shell line that would run it, each word quoted by
// shell_quote: how a command without a shell is shown in a message.
std::string shell_join(const std::vector<std::string> &args);

// A shell line put together from the module's own words, which stand as
// written, and outside values (paths, package names, versions), which are
// quoted by shell_quote. For the commands that must stay shell lines: those
// handed to a base's run_command, or piped through other tools.
//
//     ShellLine("dpkg-query -W -f='${Version}'").operands().value(name)
class ShellLine {
public:
    explicit ShellLine(std::string words) : line_(std::move(words)) {}

    // Own text, appended after a blank.
    ShellLine &words(const std::string &text);
    // An outside value, quoted where needed, appended after a blank.
    ShellLine &value(const std::string &fs_value);
    ShellLine &value(py::handle value);
    // "--": what follows is an operand even when it begins with "-".
    ShellLine &operands() { return words("--"); }
    // An outside value always between single quotes, for the lines whose
    // text puts quotes around the value ("md5sum '%s'"); one that begins
    // with "-" gets "--" before it, so it stays an operand.
    ShellLine &quoted_value(py::handle value);
    // An outside value the line splits into words (a desktop entry's Exec
    // text): the runs of blanks and tabs between the words stay as they are,
    // each word is quoted by shell_quote, and a first word that begins with
    // "-" gets "--" before it.
    ShellLine &value_words(py::handle value);
    // Own text appended without a blank, as a pattern's "$" right after a
    // value.
    ShellLine &attached(const std::string &text);

    const std::string &text() const { return line_; }
    // The line as a str, for a base's run_command.
    py::str str() const;
    // Runs the line through /bin/sh -c.
    Command command() const;

private:
    std::string line_;
};

// How a command's output streams become text.
enum class Decoding {
    Text,   // subprocess's text mode: the locale encoding, strict, universal newlines
    Paths,  // output that names files: the file-system encoding with surrogate
            // escapes, so any file name reads back as the path it is
};

struct TextCompleted {
    int returncode = 0;
    py::str out;
    py::str err;
};

// Runs the command and decodes both streams, standard output first (text
// mode fails on undecodable error output too).
TextCompleted run_text(const Command &command, Decoding decoding = Decoding::Text);

// run_text for many commands at once, on the machine's cores: the results
// in input order. A command that cannot be started fails as in run_native;
// the first failure in input order is raised once every command has ended.
std::vector<TextCompleted> run_text_all(const std::vector<Command> &commands, Decoding decoding = Decoding::Text);

}  // namespace support
