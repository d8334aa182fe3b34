// Which package would provide a library this system lacks, by apt-file's
// index of every package's files.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "package_reach.hpp"
#include "prereq_inspect.hpp"
#include "support/errors.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

namespace {

using support::contains;

// apt-file's exit statuses: results, a search without results, an index
// that holds no data, none that matches the restrictions.
constexpr int kFound = 0, kNoResults = 1, kEmptyCache = 3, kNoMatchingIndex = 4;

// A line of apt-file's output ("PACKAGE: PATH") offers the library when the
// file's name is the library's name. Returns the package and the file's
// folder, or nothing for another line.
std::optional<std::pair<py::str, std::string>> offer(py::handle line, std::string &name) {
    py::list fields = support::split(line, ":", 1);
    if (fields.size() < 2) return std::nullopt;
    const std::string path = support::to_fs(support::strip(fields[1]));
    const size_t slash = path.rfind('/');
    name = path.substr(slash + 1);
    return std::make_pair(py::str(fields[0]), slash == std::string::npos ? std::string() : path.substr(0, slash));
}

// The offers of one library in apt-file's order; the provider is the first
// that ships it in the loader's folders, where every program finds it, else
// the first at all: a private copy inside another program's folder serves
// that program only.
class Offers {
public:
    void add(py::str package, const std::string &folder, const std::vector<std::string> &searched) {
        if (!first_) first_ = package;
        if (!in_loader_folder_ && std::find(searched.begin(), searched.end(), folder) != searched.end())
            in_loader_folder_ = package;
    }
    py::object provider() const {
        if (in_loader_folder_) return *in_loader_folder_;
        if (first_) return *first_;
        return py::none();
    }

private:
    std::optional<py::str> first_, in_loader_folder_;
};

std::unordered_map<std::string, Offers> offers_by_name(const py::str &out) {
    std::unordered_map<std::string, Offers> offers;
    const std::vector<std::string> searched = loader_folders();
    for (py::handle line : support::splitlines(out)) {
        std::string name;
        if (auto found = offer(line, name)) offers[name].add(found->first, found->second, searched);
    }
    return offers;
}

// apt-file's pattern for the paths whose file name is exactly `name`:
// "/NAME$", every character of the name but letters, digits and "_" taken
// literally, as Perl's quotemeta does. Nothing for a name that no line of
// the Contents data can hold.
std::optional<std::string> exact_name_pattern(const std::string &name) {
    if (name.empty() || name.find('\n') != std::string::npos) return std::nullopt;
    std::string pattern = "/";
    for (const char c : name) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

// One pass of apt-file over the Contents data for the paths whose file name
// is one of `names`. A substring search would match nearly every path for a
// short name ("c") and print them all.
support::TextCompleted search_exact_names(const std::vector<std::string> &names) {
    std::string patterns;
    for (const std::string &name : names)
        if (std::optional<std::string> pattern = exact_name_pattern(name)) patterns += *pattern + "\n";
    if (patterns.empty()) return {kNoResults, py::str(""), py::str("")};
    support::Command command = support::argv({"apt-file", "search", "--regexp", "--from-file", "-"});
    command.input = std::move(patterns);
    return support::run_text(command, support::Decoding::Paths);
}

// Why apt-file's answer holds no providers, for a run that ended otherwise
// than with results or none.
py::str unanswered(const support::TextCompleted &done) {
    if (done.returncode == kEmptyCache || done.returncode == kNoMatchingIndex)
        return py::str("apt-file 没有数据，本系统缺少的库由哪些软件包提供无从查询；"
                       "请以 root 运行 apt-file update 后重新检查");
    py::list said = support::splitlines(support::strip(done.err));
    return support::format("apt-file 查询失败 (退出状态 {}{}{})，本系统缺少的库由哪些软件包提供无从查询；"
                           "请检查apt-file状态或者手动核对",
                           done.returncode, said.empty() ? "" : ": ", said.empty() ? py::str("") : py::str(said[0]));
}

}  // namespace

ProviderSearch search_providers(const py::list &names) {
    ProviderSearch search;
    if (names.empty()) return search;
    // One pass over the index for all the names: each search reads it whole.
    std::vector<std::string> searched;
    for (py::handle name : names) searched.push_back(support::to_fs(name));
    support::TextCompleted done;
    try {
        done = search_exact_names(searched);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        search.unknown = support::format("apt-file 无法运行 ({})，本系统缺少的库由哪些软件包提供无从查询；"
                                         "请安装 apt-file 并运行 apt-file update",
                                         error.value());
        return search;
    }
    if (done.returncode != kFound && done.returncode != kNoResults) {
        search.unknown = unanswered(done);
        return search;
    }
    std::unordered_map<std::string, Offers> offers = offers_by_name(done.out);
    for (py::handle name : names) {
        auto found = offers.find(support::to_fs(name));
        search.providers[name] = found == offers.end() ? py::none() : found->second.provider();
    }
    return search;
}

py::object apt_file_search(py::object so_name, py::object deb_depends_name) {
    support::TextCompleted done = search_exact_names({support::to_fs(so_name)});
    if (done.returncode == kFound) {
        std::unordered_map<std::string, Offers> offers = offers_by_name(done.out);
        auto found = offers.find(support::to_fs(so_name));
        if (found != offers.end()) {
            py::object provider = found->second.provider();
            return contains(deb_depends_name, provider) ? py::none() : provider;
        }
    }
    console_line(support::format(" 查询{}对应包名失败,请检查apt-file状态或者手动核对", so_name));
    return so_name;
}

}  // namespace prereq_inspect
