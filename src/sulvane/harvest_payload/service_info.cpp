// ServiceInfo: the service files the checked packages ship, with checksums,
// for the service check after the upgrade. On the way every file the checker
// may not read goes to the table of unreadable files.
#include "harvest_payload.hpp"

#include "common/tables.hpp"
#include "package_files.hpp"
#include "support/classes.hpp"
#include "support/pyops.hpp"

namespace harvest_payload {

namespace {

void collect_service_file(py::object self) {
    py::object database = self.attr("database");
    for_each_readable_file(self, [&](py::handle pkg, py::handle path) {
        if (!support::endswith(path, ".service")) return;
        // -1 marks a unit that went away after the access test.
        py::object md5 = support::exists(path) ? self.attr("init_md5sum")(path) : py::int_(-1);
        database.attr("insert")(tables::kServiceInfo.insert(), py::make_tuple(pkg, path, md5));
    });
}

}  // namespace

void define_service_info(py::module_ &m) {
    support::collector_class(m, "ServiceInfo", m.attr("BaseDebInfo"), "serviceinfo", "收集系统包内service文件",
                             tables::kServiceInfo.create())
        .init_after_base()
        .method("collect_service_file", &collect_service_file, py::arg("self"))
        .method("collect_info", calls("collect_service_file"), py::arg("self"))
        .build();
}

}  // namespace harvest_payload
