// Shared pieces of the file collectors: readability and the table of
// unreadable files.
#include "package_files.hpp"

#include "support/file_system.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace harvest_payload {

bool is_regular_file(py::handle path) { return support::is_regular_file(support::to_fs(path)); }

bool content_readable(py::handle path) { return support::readable(path) && is_regular_file(path); }

std::vector<std::string> package_files(py::handle self) {
    std::vector<std::string> files;
    for (py::handle item : self.attr("deb_dict").attr("items")()) {
        py::object pkg_files = item[py::int_(1)];
        if (!support::truthy(pkg_files)) continue;
        for (py::handle file : pkg_files)
            if (PyUnicode_Check(file.ptr())) files.push_back(support::to_fs(file));
    }
    return files;
}

void note_unreadable(py::handle self, py::handle pkg, py::handle path) {
    self.attr("High_permission_file").attr("setdefault")(pkg, py::list()).attr("append")(path);
}

}  // namespace harvest_payload
