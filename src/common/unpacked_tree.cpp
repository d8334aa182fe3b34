#include "common/unpacked_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace unpacked_tree {

namespace {

const int kMaxLinks = 40;

std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string below(const std::string &root, const std::vector<std::string> &parts) {
    std::string path = root;
    for (const std::string &part : parts) path += "/" + part;
    return path;
}

}  // namespace

std::optional<std::string> installed_path(const std::string &root, const std::string &path) {
    std::vector<std::string> pending = components(path), done;
    std::reverse(pending.begin(), pending.end());
    int links = 0;
    while (!pending.empty()) {
        std::string part = pending.back();
        pending.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        std::string here = below(root, done) + "/" + part;
        struct stat info;
        if (::lstat(here.c_str(), &info) != 0) return std::nullopt;
        if (!S_ISLNK(info.st_mode)) {
            done.push_back(part);
            continue;
        }
        if (++links > kMaxLinks) return std::nullopt;
        std::string target(static_cast<std::size_t>(info.st_size) + 256, '\0');
        ssize_t length = ::readlink(here.c_str(), &target[0], target.size());
        if (length <= 0) return std::nullopt;
        target.resize(static_cast<std::size_t>(length));
        if (target[0] == '/') done.clear();
        std::vector<std::string> next = components(target);
        pending.insert(pending.end(), next.rbegin(), next.rend());
    }
    return below(root, done);
}

}  // namespace unpacked_tree
