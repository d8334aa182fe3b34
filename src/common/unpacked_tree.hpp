// Paths of a package unpacked into a tree of its own for a release that is
// not installed: what they stand for once it is.
//
// The tree stands for `/` of the installed system, so its links are
// followed the way the kernel will follow them there. Nothing here touches
// Python, so callers may release the GIL around it.
#pragma once

#include <optional>
#include <string>

namespace unpacked_tree {

// What the install path `path` (such as /usr/lib/x) names inside the tree
// `root` once installed, every link on the way followed: an absolute target
// starts again at `root`, and ".." at `root` stays there as it does at `/`,
// so no link leads to the running system's own files. Whatever is there,
// a folder too; empty when nothing is, or when more links than the
// kernel's 40 stand in the way (a loop).
std::optional<std::string> installed_path(const std::string &root, const std::string &path);

}  // namespace unpacked_tree
