#include "common/ldd.hpp"

#include <cerrno>
#include <optional>
#include <system_error>
#include <variant>
#include <vector>

#include "common/elf_reader.hpp"
#include "common/ldd_ahead.hpp"
#include "common/ldd_query.hpp"
#include "support/commands.hpp"
#include "support/errors.hpp"
#include "support/pyops.hpp"
#include "support/system_error.hpp"
#include "support/text.hpp"

namespace ldd {

namespace {

bool has(const std::string &text, const char *needle) { return text.find(needle) != std::string::npos; }

bool starts_with(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

// ldd prints paths as the loader found them, which for an RUNPATH of "."
// or ".." means relative to the folder the program was started from: the
// file's own folder here. A bare name lies in that folder too.
std::string anchor(std::string path, const std::string &cwd) {
    if (!starts_with(path, "/") && !starts_with(path, "./") && !starts_with(path, "../")) path = "./" + path;
    if (starts_with(path, "./")) return cwd + path.substr(1);
    if (starts_with(path, "../")) return dirname(cwd) + path.substr(2);
    return path;
}

// The library path of a line as a trace names it, so that blanks in a
// package's folder names stay part of the path. A line without a load
// address is read by words: its second-to-last one.
std::optional<std::string> library_path(const Line &line) {
    if (line.load_address) return traced_path(line.bytes);
    py::list words = support::split(line.text);
    if (words.size() < 2) return std::nullopt;
    return support::to_fs(words[words.size() - 2]);
}

// The library, version and requiring file of a line that says a symbol
// version was not found; nothing for any other line. The library is the
// text between the last ": " before the version and the version.
std::optional<MissingVersion> missing_version(const std::string &line) {
    const std::string marker = ": version `", found = "' not found (required by ";
    const size_t at = line.rfind(marker);
    if (at == std::string::npos) return std::nullopt;
    const size_t end = line.find(found, at + marker.size());
    if (end == std::string::npos || line.back() != ')') return std::nullopt;
    const std::string head = line.substr(0, at);
    const size_t separator = head.rfind(": ");
    MissingVersion missing;
    missing.library = separator == std::string::npos ? head : head.substr(separator + 2);
    missing.version = line.substr(at + marker.size(), end - at - marker.size());
    missing.file = line.substr(end + found.size(), line.size() - 1 - end - found.size());
    return missing;
}

}  // namespace

py::str output_text(const std::string &out) { return support::strip(support::from_fs(out)); }

std::vector<Line> read_lines(py::handle text) {
    std::vector<Line> lines;
    for (py::handle raw : support::splitlines(text)) {
        Line line;
        line.text = support::strip(raw);
        line.bytes = support::to_fs(line.text);
        line.missing_version = missing_version(line.bytes);
        line.not_found = !line.missing_version && has(line.bytes, "not found");
        line.arrow = has(line.bytes, "=>");
        line.load_address = before_load_address(line.bytes).has_value();
        line.path = library_path(line);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string located(const std::string &path, const std::string &cwd) { return normpath(anchor(path, cwd)); }

namespace {

// The first file of the package with the wanted base name stands in for a
// library ldd could not find: the program is expected to load it from there.
py::object packaged_copy(py::handle self, py::handle pkg_name, const std::string &name_part) {
    const std::string wanted = support::trim(name_part);
    py::object files = self.attr("deb_dict").attr("get")(pkg_name);
    if (!support::truthy(files)) return py::none();
    for (py::handle file : files)
        if (base_name(support::to_fs(file)) == wanted) return py::reinterpret_borrow<py::object>(file);
    return py::none();
}

// A file the loader gave no answer for is not known: the asker's log, where
// it keeps one, says why, and the check goes on without it.
void log_unanswered(py::handle self, const Answer &done) {
    py::object log = py::getattr(self, "log", py::none());
    if (!log.is_none()) log.attr("error")(support::strip(support::from_fs(done.err)));
}

}  // namespace

Answer answer_for(const std::string &file, const std::string &cwd) {
    py::gil_scoped_release unlocked;
    Answers &answers = check_context::current()->loader_answers();
    std::optional<Outcome> ahead = answers.ahead(file);
    if (ahead) {
        if (const int *error = std::get_if<int>(&*ahead)) support::throw_errno(*error, cwd);
        if (Answer *answer = std::get_if<Answer>(&*ahead)) return std::move(*answer);
    }
    return answers.shared(file, cwd);
}

std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

std::string dirname(const std::string &path) {
    std::string head = path.substr(0, path.rfind('/') + 1);
    if (!head.empty() && head.find_first_not_of('/') != std::string::npos)
        head.erase(head.find_last_not_of('/') + 1);
    return head;
}

std::string normpath(const std::string &path) {
    if (path.empty()) return ".";
    size_t initial_slashes = starts_with(path, "/") ? 1 : 0;
    if (starts_with(path, "//") && !starts_with(path, "///")) initial_slashes = 2;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part != ".." || (!initial_slashes && parts.empty()) || (!parts.empty() && parts.back() == ".."))
            parts.push_back(part);
        else if (!parts.empty())
            parts.pop_back();
    }
    std::string result(initial_slashes, '/');
    for (size_t i = 0; i < parts.size(); ++i) result += (i ? "/" : "") + parts[i];
    return result.empty() ? "." : result;
}

WalkAhead::WalkAhead(std::vector<std::string> files) : WalkAhead(check_context::current(), std::move(files)) {}

WalkAhead::WalkAhead(std::shared_ptr<check_context::Context> context, std::vector<std::string> files)
    : listed_(context, context->loader_answers(), std::make_shared<LoaderRunsAhead>(context, std::move(files))) {}

WalkAhead::~WalkAhead() {
    // Ending the runs waits for those under way, which need no GIL.
    if (PyGILState_Check()) {
        py::gil_scoped_release unlocked;
        listed_.end();
    }
}

py::object resolve(py::handle self, py::object elf_file, py::object pkg_name) {
    const std::string file = support::to_fs(elf_file);
    const std::string cwd = dirname(file);
    // A file given without a folder has no folder to start from; refuse it
    // the way the interpreter refuses an empty working folder.
    if (cwd.empty()) support::raise_os_error(ENOENT, "");
    return read_answer(self, elf_file, pkg_name, answer_for(file, cwd));
}

py::object read_answer(py::handle self, py::object elf_file, py::object pkg_name, const Answer &done) {
    py::object needed = self.attr("get_objdump_res")(elf_file);
    if (done.unanswered) log_unanswered(self, done);
    if (done.status != 0) return py::none();
    const std::string cwd = dirname(support::to_fs(elf_file));

    py::str text = output_text(done.out);
    py::list result;
    if (text.equal(py::str("statically linked"))) return std::move(result);

    for (const Line &line : read_lines(text)) {
        // A library of this system that lacks a symbol version is still
        // the library the file links against.
        if (line.missing_version) continue;
        if (line.not_found) {
            py::object replacement = py::none();
            if (!pkg_name.is_none() && line.arrow)
                replacement = packaged_copy(self, pkg_name, line.bytes.substr(0, line.bytes.find("=>")));
            result.append(replacement.is_none() ? py::object(line.text) : replacement);
            continue;
        }
        if (!line.path || *line.path == "linux-vdso.so.1") continue;
        const std::string lib_path = located(*line.path, cwd);
        if (support::contains(needed, support::from_fs(base_name(lib_path)))) result.append(support::from_fs(lib_path));
    }
    return std::move(result);
}

}  // namespace ldd
