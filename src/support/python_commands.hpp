// The one process runner every module uses, its Python side:
// runs that raise Python's exceptions, output as text, and shell lines built
// from Python values. The commands themselves and the native run are in
// commands.hpp.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "commands.hpp"

namespace support {

namespace py = pybind11;

// Runs the command to completion. Raises OSError when it cannot be started
// (missing program or working folder) and subprocess.TimeoutExpired when the
// time limit passes (the child is killed first).
Completed run(const Command &command);

// The command's standard output in subprocess's text mode (locale encoding,
// strict, universal newlines).
py::str output_text(const Command &command);

// shell_quote (commands.hpp) for a Python str (encoded with the file-system
// encoding).
std::string shell_quote(py::handle value);

// shell_quote for a line shown to a person, who may paste it into an
// interactive shell: characters that are not printable (a newline, a
// terminal's escape sequences, bytes a path could not decode) are written
// as $'\xNN' pieces, so the line on the screen is all that runs and is
// what a shell of that family reads back. Printable values are quoted as
// shell_quote quotes them.
std::string shell_quote_shown(py::handle value);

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
