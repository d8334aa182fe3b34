// Where an install path leads once a package is installed.
//
// A package lies unpacked in a folder of its own (a release that is not
// installed, a .deb the dependency checker looks into), where its links do
// not lead where they will: they are followed here the way the kernel will
// follow them on the installed system. Nothing here touches Python, so
// callers may release the GIL around it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace unpacked_tree {

// What stands at one step of an install path.
struct Step {
    enum class Kind { Plain, Link, Missing } kind = Kind::Plain;
    std::string target;  // a link's text
};

// The step for the file `file` as it lies now: a link with its text, or
// missing where nothing is there or the link cannot be read.
Step step_at(const std::string &file);

// The install path `path` with every link on the way followed: `step` says
// what stands at each install path walked; an absolute target starts again
// at `/`, ".." at `/` stays there. Empty where a step is missing, or after
// more links than the kernel's 40 (a loop).
std::optional<std::string> followed(const std::string &path,
                                    const std::function<Step(const std::string &)> &step);

// What the install path `path` (such as /usr/lib/x) names inside the tree
// `root` once installed: the tree stands for `/`, so no link leads to the
// running system's own files. Whatever is there, a folder too; empty when
// nothing is, or for a loop.
std::optional<std::string> installed_path(const std::string &root, const std::string &path);

}  // namespace unpacked_tree
