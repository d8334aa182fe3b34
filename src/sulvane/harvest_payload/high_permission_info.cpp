// HighPermissionInfo: writes out the files that the collectors before it in
// this process could not read, one row per package.
#include "harvest_payload.hpp"

#include "common/tables.hpp"
#include "package_files.hpp"
#include "support/classes.hpp"
#include "support/pyops.hpp"

namespace harvest_payload {

namespace {

void insert_into_db(py::object self) {
    py::object database = self.attr("database");
    py::str newline("\n");
    for (py::handle item : self.attr("High_permission_file").attr("items")()) {
        auto [pkg, file_list] = support::unpack_pair(item);
        database.attr("insert")(tables::kHighPermissionInfo.insert(),
                                py::make_tuple(pkg, newline.attr("join")(file_list)));
    }
}

}  // namespace

void define_high_permission_info(py::module_ &m) {
    support::collector_class(m, "HighPermissionInfo", m.attr("BaseDebInfo"), "highpermissioninfo", "收集高权限文件",
                             tables::kHighPermissionInfo.create())
        .init_after_base()
        .method("insert_into_db", &insert_into_db, py::arg("self"))
        .method("collect_info", calls("insert_into_db"), py::arg("self"))
        .build();
}

}  // namespace harvest_payload
