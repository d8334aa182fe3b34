#include "common/loader_search.hpp"

#include <cctype>
#include <cstring>
#include <sstream>
#include <system_error>

#include "common/ldd_query.hpp"
#include "support/commands.hpp"

namespace ldd {

namespace {

// The length of the substitution `name` at `at` (just after a '$'), braces
// counted; 0 where the text there is not that substitution: the name must
// end the entry's identifier, or be closed by a brace after "{".
std::size_t substitution(const std::string &entry, std::size_t at, const char *name) {
    const std::size_t length = std::strlen(name);
    const bool braced = at < entry.size() && entry[at] == '{';
    const std::size_t start = at + (braced ? 1 : 0);
    if (entry.compare(start, length, name) != 0) return 0;
    const std::size_t end = start + length;
    if (braced) return end < entry.size() && entry[end] == '}' ? length + 2 : 0;
    if (end < entry.size() && (std::isalnum(static_cast<unsigned char>(entry[end])) || entry[end] == '_')) return 0;
    return length;
}

SearchFolder folder_of_entry(const std::string &entry, const std::string &origin) {
    SearchFolder folder;
    for (std::size_t at = 0; at < entry.size();) {
        if (entry[at] != '$') {
            folder.path += entry[at++];
            continue;
        }
        if (const std::size_t length = substitution(entry, at + 1, "ORIGIN")) {
            folder.path += origin;
            at += 1 + length;
            continue;
        }
        folder.known = false;
        folder.path += entry[at++];
    }
    if (folder.path.empty() || folder.path[0] != '/') folder.known = false;
    while (folder.path.size() > 1 && folder.path.back() == '/') folder.path.pop_back();
    if (!folder.path.empty() && folder.path.back() != '/') folder.path += '/';
    return folder;
}

}  // namespace

std::vector<SearchFolder> search_folders(const std::string &list, const std::string &origin) {
    std::vector<SearchFolder> folders;
    std::size_t from = 0;
    while (from <= list.size()) {
        std::size_t colon = list.find(':', from);
        if (colon == std::string::npos) colon = list.size();
        SearchFolder folder = folder_of_entry(list.substr(from, colon - from), origin);
        from = colon + 1;
        bool seen = false;
        for (const SearchFolder &known : folders) seen = seen || (known.known && folder.known && known.path == folder.path);
        if (!seen) folders.push_back(std::move(folder));
    }
    return folders;
}

std::vector<std::string> system_folders(const std::string &loader) {
    support::Command command = support::argv({loader, "--help"});
    command.err = support::Stream::Discard;
    command.timeout = 10;
    std::string out;
    try {
        out = support::run_native(command).out;
    } catch (const std::system_error &) {
        return {};
    }
    std::vector<std::string> folders;
    std::istringstream lines(out);
    const std::string mark = " (system search path)";
    for (std::string line; std::getline(lines, line);) {
        if (line.size() <= mark.size() || line.compare(line.size() - mark.size(), mark.size(), mark) != 0) continue;
        std::string folder = trim(line.substr(0, line.size() - mark.size()));
        if (folder.empty() || folder[0] != '/') return {};
        folders.push_back(folder + (folder.back() == '/' ? "" : "/"));
    }
    return folders;
}

}  // namespace ldd
