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

// The suffix of a shared object's file name, which a soname holds: few of
// the paths a Contents index lists hold it, so a search for a piece of
// such names that holds it prints few of them whichever piece it is.
constexpr const char *kSharedObject = ".so";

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

// apt-file's pattern for the paths whose file name is exactly `name`:
// "/NAME$", every character of the name but letters, digits and "_" taken
// literally, as Perl's quotemeta does.
std::string exact_name_pattern(const std::string &name) {
    std::string pattern = "/";
    for (const char c : name) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!word) pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

// The longest piece that holds the suffix of a shared object and that
// every one of `names` (each holding that suffix) holds: the first of
// that length in the shortest name.
std::string common_piece(const std::vector<std::string> &names) {
    const std::string &shortest =
        *std::min_element(names.begin(), names.end(), [](auto &a, auto &b) { return a.size() < b.size(); });
    for (std::size_t length = shortest.size(); length > 0; --length)
        for (std::size_t at = 0; at + length <= shortest.size(); ++at) {
            const std::string piece = shortest.substr(at, length);
            if (piece.find(kSharedObject) == std::string::npos) continue;
            if (std::all_of(names.begin(), names.end(),
                            [&](const std::string &name) { return name.find(piece) != std::string::npos; }))
                return piece;
        }
    return kSharedObject;
}

// The apt-file searches whose output holds every path whose file name is
// one of `names`, run at once. A plain search, which apt-file hands to
// grep, is as fast as a search gets but matches a piece anywhere in a path:
// one for the piece all the names of shared objects hold prints their
// files among few others. A name without that suffix ("c") would match
// nearly every path: such names are matched whole by a pattern search,
// which reads every path itself and is slower.
std::vector<support::TextCompleted> search_names(const std::vector<std::string> &names) {
    std::vector<std::string> shared;
    std::string patterns;
    for (const std::string &name : names) {
        // No line of the Contents data holds such a name.
        if (name.empty() || name.find('\n') != std::string::npos) continue;
        if (name.find(kSharedObject) != std::string::npos)
            shared.push_back(name);
        else
            patterns += exact_name_pattern(name) + "\n";
    }
    std::vector<support::Command> searches;
    if (!shared.empty()) searches.push_back(support::argv({"apt-file", "search", "--", common_piece(shared)}));
    if (!patterns.empty()) {
        searches.push_back(support::argv({"apt-file", "search", "--regexp", "--from-file", "-"}));
        searches.back().input = std::move(patterns);
    }
    return support::run_text_all(searches, support::Decoding::Paths);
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

void Offers::add(py::str package, std::string folder) { offers_.emplace_back(std::move(package), std::move(folder)); }

std::vector<const Offers::Offer *> Offers::offering(const std::vector<std::string> &loader_folders) const {
    std::vector<const Offer *> in_folders, all;
    for (const Offer &offer : offers_) {
        all.push_back(&offer);
        if (std::find(loader_folders.begin(), loader_folders.end(), offer.second) != loader_folders.end())
            in_folders.push_back(&offer);
    }
    return in_folders.empty() ? all : in_folders;
}

bool Offers::covered(const std::vector<std::string> &loader_folders,
                     const std::function<bool(py::handle)> &declared) const {
    const std::vector<const Offer *> offering_ones = offering(loader_folders);
    return std::any_of(offering_ones.begin(), offering_ones.end(),
                       [&](const Offer *offer) { return declared(offer->first); });
}

py::object Offers::provider(const std::vector<std::string> &loader_folders) const {
    const std::vector<const Offer *> offering_ones = offering(loader_folders);
    if (offering_ones.empty()) return py::none();
    return offering_ones.front()->first;
}

ProviderSearch search_providers(const std::vector<std::string> &names) {
    ProviderSearch search;
    if (names.empty()) return search;
    std::vector<support::TextCompleted> searches;
    try {
        searches = search_names(names);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        search.unknown = support::format("apt-file 无法运行 ({})，本系统缺少的库由哪些软件包提供无从查询；"
                                         "请安装 apt-file 并运行 apt-file update",
                                         error.value());
        return search;
    }
    for (const support::TextCompleted &done : searches)
        if (done.returncode != kFound && done.returncode != kNoResults) {
            search.unknown = unanswered(done);
            return search;
        }
    for (const support::TextCompleted &done : searches)
        for (py::handle line : support::splitlines(done.out)) {
            std::string name;
            if (auto found = offer(line, name)) search.offers[name].add(found->first, found->second);
        }
    return search;
}

py::object apt_file_search(py::object so_name, py::object deb_depends_name) {
    const std::string name = support::to_fs(so_name);
    ProviderSearch search = search_providers({name});
    const auto found = search.offers.find(name);
    if (!search.unknown && found != search.offers.end()) {
        const std::vector<std::string> folders = loader_folders(ldd::kLoader64);
        if (found->second.covered(folders, [&](py::handle package) { return contains(deb_depends_name, package); }))
            return py::none();
        return found->second.provider(folders);
    }
    console_line(support::format(" 查询{}对应包名失败,请检查apt-file状态或者手动核对", so_name));
    return so_name;
}

}  // namespace prereq_inspect
