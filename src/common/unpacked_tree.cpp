/*
 * Resolves an install path inside an unpacked tree the way the kernel would on the installed
 * system. components() splits a path into names and joined() rebuilds one. followed() walks those
 * names with a stack and asks a step callback what stands at each prefix. step_at() answers that
 * from the real file system with lstat and readlink, and installed_path() joins the two with the
 * tree as root.
 */
#include "common/unpacked_tree.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace unpacked_tree {

namespace {

const int kMaxLinks = 40;

// Empty names from leading, doubled or trailing slashes are dropped, so "/usr//lib/" gives
// {"usr","lib"} and "/" gives none.
std::vector<std::string> components(const std::string &path) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Using <= lets the last name, which has no slash after it, be taken.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

std::string joined(const std::vector<std::string> &parts) {
    std::string path;
    for (const std::string &part : parts) path += "/" + part;
    return path;
}

}  // namespace

Step step_at(const std::string &file) {
    struct stat info;
    if (::lstat(file.c_str(), &info) != 0) return {Step::Kind::Missing, ""};
    if (!S_ISLNK(info.st_mode)) return {};
    // The extra room means a link that grew after lstat fills the buffer; that case is reported as
    // missing rather than truncated.
    std::string target(static_cast<std::size_t>(info.st_size) + 256, '\0');
    const ssize_t length = ::readlink(file.c_str(), &target[0], target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return {Step::Kind::Missing, ""};
    target.resize(static_cast<std::size_t>(length));
    return {Step::Kind::Link, target};
}

std::optional<std::string> followed(const std::string &path,
                                    const std::function<Step(const std::string &)> &step) {
    std::vector<std::string> pending = components(path), done;
    // Reversed so back() is the next name; a link's target names are pushed reversed below, so
    // they are walked before the rest.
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
        done.push_back(part);
        const Step here = step(joined(done));
        if (here.kind == Step::Kind::Missing) return std::nullopt;
        if (here.kind == Step::Kind::Plain) continue;
        // The link's own name is dropped so a relative target resolves from its folder, e.g. done
        // {usr,lib} with target "../lib64" ends at /lib64.
        done.pop_back();
        if (++links > kMaxLinks) return std::nullopt;
        if (here.target[0] == '/') done.clear();
        std::vector<std::string> next = components(here.target);
        pending.insert(pending.end(), next.rbegin(), next.rend());
    }
    return done.empty() ? "/" : joined(done);
}

std::optional<std::string> installed_path(const std::string &root, const std::string &path) {
    const std::optional<std::string> reached =
        followed(path, [&](const std::string &step) { return step_at(root + step); });
    if (!reached) return std::nullopt;
    // Each walked path starts with "/", so root must have no trailing slash.
    return *reached == "/" ? root : root + *reached;
}

}  // namespace unpacked_tree
