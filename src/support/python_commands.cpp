/*
 * The Python side of the process runner. run hands a Command to execute with the GIL released,
 * then turns a start failure into OSError and a passed time limit into subprocess.TimeoutExpired
 * carrying the output read so far. The text functions decode run's captured bytes stream by
 * stream. run_text_all runs every command through run_native via map_native and decodes only once
 * all results are back. ShellLine grows one line, each piece after a blank except attached text,
 * and command() hands the line to shell.
 */
#include "python_commands.hpp"

#include <cstdio>
#include <vector>

#include "errors.hpp"
#include "text.hpp"
#include "workers.hpp"

namespace support {

namespace {

// The command as TimeoutExpired names it: the line of a shell() command or of a `/bin/sh -c` argv,
// otherwise the list of arguments, each word decoded with from_fs.
py::object command_for_messages(const Command &command) {
    if (!command.shell_line.empty()) return from_fs(command.shell_line);
    if (command.argv.size() == 3 && command.argv[0] == "/bin/sh" && command.argv[1] == "-c")
        return from_fs(command.argv[2]);
    py::list items;
    for (const auto &arg : command.argv) items.append(from_fs(arg));
    return items;
}

}  // namespace

Completed run(const Command &command) {
    if (command.argv.empty()) raise(PyExc_ValueError, "empty command");
    Completed done;
    Outcome outcome;
    {
        // Other Python threads go on while the child runs; nothing between here and the block's
        // end may touch Python objects.
        py::gil_scoped_release nogil;
        outcome = execute(command, done);
    }
    const bool finished = outcome.finished;
    // A start failure is raised before the time limit is looked at.
    if (outcome.spawn_error) raise_os_error(outcome.spawn_error, failed_start_subject(command));
    if (!finished) {
        py::dict kwargs;
        // The output read before the kill, kept as bytes as subprocess keeps it.
        kwargs["output"] = py::bytes(done.out);
        kwargs["stderr"] = py::bytes(done.err);
        raise_from("subprocess", "TimeoutExpired", py::make_tuple(command_for_messages(command), command.timeout),
                   kwargs);
    }
    return done;
}

py::str output_text(const Command &command) { return decode_locale_text(run(command).out); }

std::string shell_quote(py::handle value) { return shell_quote(to_fs(value)); }

std::string shell_quote_shown(py::handle value) {
    std::string quoted;
    // Each run's slice of the str is encoded with to_fs, so printable pieces are quoted and the
    // others escaped byte by byte.
    printable_runs(value, [&](bool is_printable, Py_ssize_t begin, Py_ssize_t end) {
        const std::string piece = to_fs(value.attr("__getitem__")(py::slice(begin, end, 1)));
        if (is_printable) {
            quoted += shell_quote(piece);
            return;
        }
        quoted += "$'";
        // A newline becomes $'\x0a'; a character of several bytes gives one \xNN per byte.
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

ShellLine &ShellLine::words(const std::string &text) {
    line_ += " " + text;
    return *this;
}

ShellLine &ShellLine::value(const std::string &fs_value) { return words(shell_quote(fs_value)); }

ShellLine &ShellLine::value(py::handle value) { return words(shell_quote(value)); }

ShellLine &ShellLine::quoted_value(py::handle value) {
    const std::string text = to_fs(value);
    std::string quoted = shell_quote(text);
    // A value shell_quote leaves bare, such as a.txt, gets quotes here: 'a.txt'.
    if (quoted.front() != '\'') quoted = "'" + quoted + "'";
    // For example, -x becomes -- '-x'.
    return words(text.compare(0, 1, "-") == 0 ? "-- " + quoted : quoted);
}

ShellLine &ShellLine::value_words(py::handle value) {
    const std::string text = to_fs(value);
    const char *blanks = " \t";
    std::string split;
    bool first_word = true;
    std::size_t at = 0;
    // Tracing "-a\tb": the first word "-a" gets "-- " before it, the tab is copied as it is, then
    // b follows, giving "-- -a\tb". Blanks before the first word are copied too.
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

Command ShellLine::command() const { return shell(line_); }

namespace {
py::str decode_stream(const std::string &data, Decoding decoding) {
    // Text decoding is strict and may raise; Paths decoding uses from_fs.
    if (decoding == Decoding::Text) return decode_locale_text(data);
    return from_fs(data);
}
}  // namespace

TextCompleted run_text(const Command &command, Decoding decoding) {
    Completed done = run(command);
    TextCompleted text;
    text.returncode = done.returncode;
    text.out = decode_stream(done.out, decoding);
    // Standard output is decoded first, so its decoding error is the one raised when both streams
    // fail.
    text.err = decode_stream(done.err, decoding);
    return text;
}

std::vector<TextCompleted> run_text_all(const std::vector<Command> &commands, Decoding decoding) {
    // Decoding waits until map_native returns, so it runs on this thread.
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
