// Resolving the libraries an ELF file links against directly, from ldd.
//
// Collectors record the result in a process-wide cache, while the link
// comparer asks afresh after the upgrade; both need the very same reading of
// ldd's output, so the algorithm lives here and caching stays with callers.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "common/check_context.hpp"
#include "common/ldd_query.hpp"
#include "support/under_way.hpp"

namespace ldd {

namespace py = pybind11;

// Runs ldd on `elf_file` from the file's own folder (common/ldd_query: no
// shell, no script) and returns
//   - None when ldd exits with a non-zero status,
//   - an empty list when ldd reports the file as "statically linked",
//   - otherwise a list of texts in ldd's line order: the normalised path of
//     every library the file names as NEEDED (asked through the late-bound
//     `self.get_objdump_res(elf_file)`), and every "not found" entry, replaced
//     by the first file of that base name in `self.deb_dict[pkg_name]` when
//     `pkg_name` is not None.
// A line's path is everything between "=>" and the load address, and the
// output is decoded as file-system paths (surrogate escapes), so blanks and
// bytes that are not UTF-8 in a package's folders are read as they are.
// Errors starting ldd and errors of get_objdump_res propagate.
//
// The answer is the check context's (common/check_context): the one a walk
// under way ran ahead for the file (a folder that could not be entered is
// raised here, at the first call), else one shared by every asker while the
// file and its libraries stay the same.
py::object resolve(py::handle self, py::object elf_file, py::object pkg_name);

// ldd's answer for `file` run from `cwd`: the one a walk under way ran
// ahead for it, else the process's shared one. A folder that cannot be
// entered fails here (support::SystemCallError), as starting ldd in it
// would. Called with the GIL held, it releases it meanwhile.
Answer answer_for(const std::string &file, const std::string &cwd);

// What resolve() makes of ldd's answer `done` for `elf_file`, however the
// answer was had: the reading above without the run.
py::object read_answer(py::handle self, py::object elf_file, py::object pkg_name, const Answer &done);

// For the length of one walk: ldd for every file (file-system paths of ELF
// files the walk will ask about) runs on background threads, one per core,
// listed in the check context's loader answers, where resolve() finds them.
// Leaving the walk, by any way, waits for the runs under way.
class WalkAhead {
public:
    explicit WalkAhead(std::vector<std::string> files);
    ~WalkAhead();

private:
    WalkAhead(std::shared_ptr<check_context::Context> context, std::vector<std::string> files);

    support::Listed<Ahead, Answers> listed_;
};

// Lexical path normalisation with the interpreter's posix rules: repeated
// separators and "." collapse, ".." resolves against the preceding segment,
// exactly two leading slashes are kept. Works on file-system bytes.
std::string normpath(const std::string &path);

// The folder part of a path (everything before the last "/", trailing
// separators removed unless only separators remain), on file-system bytes.
std::string dirname(const std::string &path);

// A symbol version the loader did not find in a library this system has:
// "PROGRAM: LIBRARY: version `VERSION' not found (required by FILE)".
// File-system bytes.
struct MissingVersion {
    std::string library, version, file;
};

// One line of ldd's output, read the one way both the collectors and the
// dependency checker read it.
struct Line {
    py::str text;                     // the line, stripped
    std::string bytes;                // the same as file-system bytes
    bool not_found = false;           // it says "not found" of a library
    std::optional<MissingVersion> missing_version;  // it names a missing symbol version instead
    bool arrow = false;               // it holds "=>"
    bool load_address = false;        // it ends in a load address " (0x...)"
    std::optional<std::string> path;  // the library path it names, as printed
};

// ldd's standard output as text: decoded as file-system paths (surrogate
// escapes), so blanks and bytes that are not UTF-8 in a package's folders
// are read as they are, and stripped.
py::str output_text(const std::string &out);

// The lines of that text, each stripped and read. A line's path is
// everything between "=>" and the load address, or before the load address
// on a line without "=>"; a line without a load address is read by words,
// its second-to-last one.
std::vector<Line> read_lines(py::handle text);

// A library path as ldd prints it, made absolute against `cwd`, the folder
// the program was started from ("./" and a bare name lie in it, "../" in
// its parent), and normalised.
std::string located(const std::string &path, const std::string &cwd);

// The text after the last "/", on file-system bytes.
std::string base_name(const std::string &path);

}  // namespace ldd
