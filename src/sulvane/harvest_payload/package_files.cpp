// Shared pieces of the file collectors: readability and the table of
// unreadable files.
#include "package_files.hpp"

#include "support/file_system.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace harvest_payload {

bool is_regular_file(py::handle path) { return support::is_regular_file(support::to_fs(path)); }

bool content_readable(py::handle path) { return support::readable(path) && is_regular_file(path); }

void note_unreadable(py::handle self, py::handle pkg, py::handle path) {
    self.attr("High_permission_file").attr("setdefault")(pkg, py::list()).attr("append")(path);
}

}  // namespace harvest_payload
