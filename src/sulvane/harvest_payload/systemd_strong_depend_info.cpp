// SystemdStrongDependInfo: the hard dependencies (Requires-, Requisite- and
// BindsTo-type lines) of the service units the checked packages install
// under /lib/systemd/system.
#include "harvest_payload.hpp"

#include "common/service_units.hpp"
#include "common/tables.hpp"
#include "package_files.hpp"
#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/pyops.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace harvest_payload {

namespace {

// The words of every hard-dependency line, each once, in the order first
// met; an unreadable or undecodable unit gives none and one error line.
py::list parse_service_field(py::object self, py::object service_file) {
    try {
        py::object encoding = self.attr("detect_encoding")(service_file);
        // Only a regular file is opened: a FIFO would wait for a writer.
        py::object lines = support::with_file(
            support::open_regular_file(service_file, "r", encoding, py::str("replace")),
            [](py::handle file) { return file.attr("readlines")(); });
        return service_units::hard_dependencies(lines, service_units::ValueEnd::LineEnd);
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        self.attr("log").attr("error")(support::format("parse_service_field 失败 {}: {}", service_file, error.value()));
        return py::list();
    }
}

void collect_info(py::object self) {
    py::object database = self.attr("database");
    py::str newline("\n");
    for (py::handle item : self.attr("deb_dict").attr("items")()) {
        auto [pkg, files] = support::unpack_pair(item);
        for (py::handle path : files) {
            if (!service_units::is_service_path(path)) continue;
            py::object words = self.attr("parse_service_field")(path);
            if (support::truthy(words))
                database.attr("insert")(tables::kSystemdStrongDependInfo.insert(),
                                        py::make_tuple(pkg, path, newline.attr("join")(words)));
        }
    }
}

}  // namespace

void define_systemd_strong_depend_info(py::module_ &m) {
    support::collector_class(m, "SystemdStrongDependInfo", m.attr("BaseDebInfo"), "SystemdStrongDependInfo",
                             "收集系统包内systemd服务文件的强依赖项", tables::kSystemdStrongDependInfo.create())
        .init_after_base()
        .method("collect_info", &collect_info, py::arg("self"))
        .method("parse_service_field", &parse_service_field, py::arg("self"), py::arg("service_file"))
        .build();
}

}  // namespace harvest_payload
