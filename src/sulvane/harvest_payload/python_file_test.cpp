// _find_python_file_cached: whether a file is a Python source, by the
// content type gio reports for it. Each answer costs a process, so the
// module wraps the test in one least-recently-used memo for the whole
// process, shared by every collector object and every pool thread.
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/content_types.hpp"
#include "harvest_payload.hpp"
#include "support/commands.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

namespace harvest_payload {

namespace {

// A file whose type cannot be told in this time counts as no Python source.
constexpr double kGioSeconds = 30;

// Answers gio gave for many files in one run, ahead of the scan: one process
// per file was most of a whole check's time. Each is handed out once; a file
// gio did not answer in its batch is asked alone, as before.
std::mutex ahead_mutex;
std::unordered_map<std::string, bool> answered_ahead;

// How many paths one gio run is given.
constexpr size_t kGioBatch = 200;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a "file://" URI as gio prints it (percent-encoded bytes).
std::string uri_path(const std::string &uri) {
    std::string path;
    for (size_t i = 7; i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size() && hex_value(uri[i + 1]) >= 0 && hex_value(uri[i + 2]) >= 0) {
            path += static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2]));
            i += 2;
        } else {
            path += uri[i];
        }
    }
    return path;
}

// gio prints, per file it could examine and in argument order, a block that
// starts with "uri: file://PATH" and ends with the attribute asked for.
void read_batch_answers(const std::string &output, std::unordered_map<std::string, bool> &answers) {
    const std::string uri_tag = "uri: file://", type_tag = "  standard::content-type: ";
    std::string current;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (line.rfind(uri_tag, 0) == 0)
            current = uri_path(line.substr(5));
        else if (line.rfind(type_tag, 0) == 0 && !current.empty())
            answers[current] = content_types::is_python(content_types::subtype(line.substr(type_tag.size())));
        start = end + 1;
    }
}

void ask_batch(const std::vector<std::string> &paths, std::vector<std::string> &python_paths) {
    std::vector<std::string> args = {"gio", "info", "-a", "standard::content-type"};
    args.insert(args.end(), paths.begin(), paths.end());
    support::Command command = support::argv(std::move(args));
    command.err = support::Stream::Discard;
    command.timeout = kGioSeconds;
    std::unordered_map<std::string, bool> answers;
    try {
        read_batch_answers(support::run_native(command).out, answers);
    } catch (const std::exception &) {
        return;  // each file is asked alone later
    }
    std::lock_guard<std::mutex> lock(ahead_mutex);
    for (const std::string &path : paths) {
        auto found = answers.find(path);
        if (found == answers.end()) continue;
        answered_ahead[path] = found->second;
        if (found->second) python_paths.push_back(path);
    }
}

bool take_answer_ahead(const std::string &path, bool &answer) {
    std::lock_guard<std::mutex> lock(ahead_mutex);
    auto found = answered_ahead.find(path);
    if (found == answered_ahead.end()) return false;
    answer = found->second;
    answered_ahead.erase(found);
    return true;
}

// The last output line carries the one attribute asked for.
bool find_python_file(py::object file) {
    try {
        std::string path = support::to_fs(py::str(file));
        bool answer = false;
        if (take_answer_ahead(path, answer)) return answer;
        std::optional<py::list> lines = content_types::gio_info(path, "standard::content-type", kGioSeconds);
        return lines && !lines->empty() && content_types::is_python(content_types::subtype((*lines)[lines->size() - 1]));
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        return false;
    } catch (const std::exception &) {
        return false;
    }
}

}  // namespace

std::vector<std::string> ask_gio_ahead(const std::vector<std::string> &paths) {
    // Only absolute paths on one line each: gio prints them back as URIs,
    // and a line break inside a path could fake a block of its own.
    std::vector<std::vector<std::string>> batches(1);
    for (const std::string &path : paths) {
        if (path.empty() || path[0] != '/' || path.find('\n') != std::string::npos) continue;
        if (path.find('\0') != std::string::npos) continue;
        if (batches.back().size() == kGioBatch) batches.emplace_back();
        batches.back().push_back(path);
    }
    std::vector<std::vector<std::string>> python_paths(batches.size());
    support::run_jobs(batches.size(), [&](size_t i) { ask_batch(batches[i], python_paths[i]); });
    std::vector<std::string> all_python_paths;
    for (const auto &batch : python_paths) all_python_paths.insert(all_python_paths.end(), batch.begin(), batch.end());
    return all_python_paths;
}

void define_find_python_file_cached(py::module_ &m) {
    py::cpp_function test(&find_python_file, py::name("_find_python_file_cached"), py::scope(m), py::arg("file"));
    m.attr("_find_python_file_cached") = m.attr("lru_cache")(py::arg("maxsize") = 8192)(test);
}

}  // namespace harvest_payload
