// What the file collectors of this module share: which package files may be
// read and the process-wide list of those that may not.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "support/pyops.hpp"

namespace harvest_payload {

namespace py = pybind11;

// The checker may open the file for its content: readable by the real user
// and a regular file once links are followed. A FIFO, device, folder or
// dangling link counts as unreadable, so no read ever blocks.
bool content_readable(py::handle path);

// os.path.isfile: a regular file once links are followed.
bool is_regular_file(py::handle path);

// Appends `path` to the package's list in BaseDebInfo.High_permission_file,
// reached through the collector so every collector shares the one dictionary.
void note_unreadable(py::handle self, py::handle pkg, py::handle path);

// Every file of the packages that is named by a text, in deb_dict's order,
// as file-system paths.
std::vector<std::string> package_files(py::handle self);

// Walks deb_dict in its order and every package's files in list order:
// unreadable files go to the table of unreadable files, the others to
// `visit(pkg, path)`.
template <typename Visit>
void for_each_readable_file(py::handle self, Visit visit) {
    for (py::handle item : self.attr("deb_dict").attr("items")()) {
        auto [pkg, files] = support::unpack_pair(item);
        for (py::handle path : files) {
            if (content_readable(path))
                visit(pkg, path);
            else
                note_unreadable(self, pkg, path);
        }
    }
}

// A method whose whole body is self.<target>(), as the collectors'
// collect_info methods are.
inline auto calls(const char *target) {
    return [target](py::object self) { self.attr(target)(); };
}

}  // namespace harvest_payload
