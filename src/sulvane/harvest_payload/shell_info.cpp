// ShellInfo: the shell scripts the checked packages ship, as the collector
// base's shell test tells them, for the permission collection. On the way
// every file the checker may not read goes to the table of unreadable files.
// The test runs ahead for every file on all cores, and the base's test
// answers from there (common/shell_scripts).
#include "harvest_payload.hpp"

#include "common/shell_scripts.hpp"
#include "common/tables.hpp"
#include "package_files.hpp"
#include "support/classes.hpp"
#include "support/memory.hpp"
#include "support/pyops.hpp"

namespace harvest_payload {

namespace {

void record_shell_scripts(py::object self) {
    py::object database = self.attr("database");
    shell_scripts::WalkAhead ahead(package_files(self));
    for_each_readable_file(self, [&](py::handle pkg, py::handle path) {
        if (support::truthy(self.attr("is_shell")(path)))
            database.attr("insert")(tables::kShellInfo.insert(), py::make_tuple(pkg, path));
    });
}

void collect_service_file(py::object self) {
    record_shell_scripts(self);
    // The tests run ahead for every file are freed by now.
    support::return_freed_memory();
}

}  // namespace

void define_shell_info(py::module_ &m) {
    support::collector_class(m, "ShellInfo", m.attr("BaseDebInfo"), "shellinfo", "收集系统包内shell文件",
                             tables::kShellInfo.create())
        .init_after_base()
        .method("collect_service_file", &collect_service_file, py::arg("self"))
        .method("collect_info", calls("collect_service_file"), py::arg("self"))
        .build();
}

}  // namespace harvest_payload
