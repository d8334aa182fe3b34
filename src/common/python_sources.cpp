#include "common/python_sources.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/content_types.hpp"
#include "support/commands.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace python_sources {

namespace {

// How many paths one gio run is given.
constexpr size_t kGioBatch = 200;

// How many parsing children the early work runs at once: half the cores.
// It runs beside the ELF collection, which keeps the other half busy, and
// a child holds the syntax tree of the largest file of its batch (300 MB
// for a 6 MB generated table), so a child per core made the check's peak.
// Work the collector waits for takes every core.
unsigned early_children() { return std::max(1u, support::worker_count() / 2); }

// The helper program's answers for `paths`, one JSON line each (empty where
// it left the file to the collector), from one child process; fewer (none)
// when the child failed part way.
std::vector<std::string> parse_in_child(const Programs &programs, const std::vector<std::string> &paths) {
    std::vector<std::string> arguments{programs.python, "-I", "-S", programs.lister};
    arguments.insert(arguments.end(), programs.module_path.begin(), programs.module_path.end());
    support::Command command = support::argv(arguments);
    std::string input;
    for (const std::string &path : paths) input.append(path).push_back('\0');
    command.input = std::move(input);
    command.err = support::Stream::Discard;
    std::string out;
    try {
        out = support::run_native(command).out;
    } catch (const std::exception &) {
        return {};
    }
    std::vector<std::string> lines;
    for (size_t start = 0; lines.size() < paths.size();) {
        const size_t end = out.find('\n', start);
        if (end == std::string::npos) break;
        lines.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// One batch: gio's answers, then the Python sources among them parsed in
// one child process.
void answer_batch(const Programs &programs, const std::vector<std::string> &batch,
                  std::vector<std::optional<FileAhead>> &answers) {
    std::vector<std::optional<bool>> types(batch.size());
    ask_gio(batch, types);
    std::vector<size_t> sources;
    for (size_t j = 0; j < batch.size(); ++j) {
        if (!types[j]) continue;
        answers[j] = FileAhead{*types[j], ""};
        if (*types[j]) sources.push_back(j);
    }
    if (programs.python.empty() || sources.empty()) return;
    std::vector<std::string> source_paths;
    for (size_t j : sources) source_paths.push_back(batch[j]);
    std::vector<std::string> lines = parse_in_child(programs, source_paths);
    for (size_t k = 0; k < lines.size(); ++k) answers[sources[k]]->parsed = std::move(lines[k]);
}

// The files gio is asked about: those it might call Python sources.
std::vector<std::string> worth_asking(const std::vector<std::string> &paths,
                                      std::unordered_set<std::string> &not_python) {
    std::vector<std::string> asked;
    for (const std::string &path : paths) {
        if (content_types::never_python(path))
            not_python.insert(path);
        else
            asked.push_back(path);
    }
    return asked;
}

// The early work of `context` when it covers the very same files, else
// work started now for them. With the GIL.
std::shared_ptr<Ahead> taken_over_or_started(check_context::Context &context, std::vector<std::string> paths) {
    Programs started_with = programs();
    py::gil_scoped_release unlocked;
    check_context::ImportScans &scans = context.import_scans();
    std::shared_ptr<Ahead> early;
    {
        std::lock_guard<std::mutex> lock(scans.mutex);
        early = std::move(scans.early);
    }
    if (early && early->paths() == paths) return early;
    // Other files: the early work ends before the new work starts.
    early.reset();
    return std::make_shared<Ahead>(std::move(paths), std::move(started_with), 0);
}

}  // namespace

Programs programs() {
    py::object executable = py::module_::import("sys").attr("executable");
    py::module_ lister = py::module_::import("Sulvane._list_imports");
    std::vector<std::string> module_path;
    for (py::handle entry : lister.attr("packages_module_path")()) module_path.push_back(support::to_fs(entry));
    return {support::truthy(executable) ? support::to_fs(executable) : "", support::to_fs(lister.attr("__file__")),
            std::move(module_path)};
}

void ask_gio(const std::vector<std::string> &paths, std::vector<std::optional<bool>> &answers) {
    std::unordered_map<std::string, std::string> found;
    try {
        found = content_types::gio_subtypes(paths, kGioSeconds);
    } catch (const std::exception &) {
        return;  // each file is asked alone later
    }
    for (size_t j = 0; j < paths.size(); ++j) {
        auto answer = found.find(paths[j]);
        if (answer != found.end()) answers[j] = content_types::is_python(answer->second);
    }
}

std::vector<std::string> asked_paths(py::handle deb_dict) {
    std::vector<std::string> paths;
    for (py::handle item : deb_dict.attr("items")()) {
        for (py::handle file : item[py::int_(1)]) {
            if (!PyUnicode_Check(file.ptr())) continue;
            std::string path = support::to_fs(file);
            if (path.empty() || path[0] != '/' || path.find_first_of(std::string("\n\0", 2)) != std::string::npos)
                continue;
            paths.push_back(std::move(path));
        }
    }
    return paths;
}

Ahead::Ahead(std::vector<std::string> paths, Programs programs, unsigned workers)
    : paths_(std::move(paths)),
      files_(worth_asking(paths_, not_python_), kGioBatch,
             [programs = std::move(programs)](const std::vector<std::string> &batch,
                                              std::vector<std::optional<FileAhead>> &answers) {
                 answer_batch(programs, batch, answers);
             },
             workers) {}

std::optional<FileAhead> Ahead::answer(const std::string &path) {
    if (not_python(path)) return FileAhead{};
    const FileAhead *ahead = files_.wait(path);
    if (!ahead) return std::nullopt;
    return *ahead;
}

void start_early(check_context::Context &context, py::handle deb_dict) {
    std::vector<std::string> paths = asked_paths(deb_dict);
    Programs started_with = programs();
    py::gil_scoped_release unlocked;
    auto made = std::make_shared<Ahead>(std::move(paths), std::move(started_with), early_children());
    check_context::ImportScans &scans = context.import_scans();
    std::lock_guard<std::mutex> lock(scans.mutex);
    scans.early = std::move(made);
}

Scan::Scan(std::vector<std::string> paths) : Scan(check_context::current(), std::move(paths)) {}

Scan::Scan(std::shared_ptr<check_context::Context> context, std::vector<std::string> paths)
    : listed_(context, context->import_scans().running, taken_over_or_started(*context, std::move(paths))) {}

Scan::~Scan() {
    // Ending the work waits for a child process still under way, which
    // needs no GIL.
    py::gil_scoped_release unlocked;
    listed_.end();
}

std::optional<FileAhead> answer(const std::string &path) {
    for (const auto &scan : check_context::current()->import_scans().running.now())
        if (std::optional<FileAhead> found = scan->answer(path)) return found;
    return std::nullopt;
}

bool PackagePaths::contains(const std::string &module_path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto known = answers_.find(module_path);
        if (known != answers_.end()) return known->second;
    }
    std::call_once(indexed_, [this] { index_.emplace(paths_); });
    const bool found = !paths_.empty() && index_->contains(module_path);
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.emplace(module_path, found);
    return found;
}

}  // namespace python_sources
