// ConfInfo: the configuration files the checked packages ship, with checksum,
// mode and content, so that they can be compared and restored after the
// upgrade. The suffix alone makes a configuration file, wherever it lies.
#include "harvest_payload.hpp"

#include "common/tables.hpp"
#include "package_files.hpp"
#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "support/python_files.hpp"
#include "support/sql.hpp"
#include "support/text.hpp"

namespace harvest_payload {

namespace {

using support::truthy;
using support::unpack_pair;

bool is_conf_file(py::object self, py::object file_name) {
    for (py::handle suffix : self.attr("suffix")) {
        Py_ssize_t match = PyUnicode_Tailmatch(file_name.ptr(), suffix.ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (match < 0) throw py::error_already_set();
        if (match) return true;
    }
    return false;
}

void collect_conf_file(py::object self) {
    py::object database = self.attr("database");
    py::list packages, paths;
    for (py::handle item : self.attr("deb_dict").attr("items")()) {
        auto [pkg, files] = unpack_pair(item);
        for (py::handle path : files) {
            if (!truthy(self.attr("is_conf_file")(path))) continue;
            if (!content_readable(path)) {
                note_unreadable(self, pkg, path);
                continue;
            }
            packages.append(pkg);
            paths.append(path);
        }
    }
    // The checksum is what `md5sum PATH` prints first, worked out here: a
    // command per file was most of the collection's time.
    py::list checksums = support::md5sum_fields(paths);
    const std::string encoding = support::locale_encoding();
    for (size_t i = 0; i < paths.size(); ++i) {
        py::object pkg = packages[i], path = paths[i], checksum = checksums[i];
        // A file that vanished or turned unreadable after the access test
        // has no checksum; storing an empty one would later read as a
        // changed file.
        if (!truthy(checksum)) {
            self.attr("log").attr("error")(support::format("md5sum 无输出, 按不可读文件处理: {}", path));
            note_unreadable(self, pkg, path);
            continue;
        }
        py::object mod = self.attr("get_file_mod")(path);
        // Content that is not text in the locale's encoding (a Latin-1 or
        // binary file) is stored as its bytes, so the repair can write back
        // exactly what was recorded.
        py::object info = support::storable(self.attr("read_file_info")(path), encoding.c_str());
        database.attr("insert")(tables::kConfInfo.insert(), py::make_tuple(pkg, path, checksum, mod, info));
    }
}

}  // namespace

void define_conf_info(py::module_ &m) {
    py::list suffix;
    for (const char *s : {".config", ".yaml", ".xml", ".conf", ".ini", ".toml", ".yml", ".json", ".cfg"}) suffix.append(s);
    support::collector_class(m, "ConfInfo", m.attr("BaseDebInfo"), "confinfo", "收集系统包内配置文件",
                             tables::kConfInfo.create())
        .attr("suffix", suffix)
        .init_after_base()
        .method("is_conf_file", &is_conf_file, py::arg("self"), py::arg("file_name"))
        .method("collect_conf_file", &collect_conf_file, py::arg("self"))
        .method("collect_info", calls("collect_conf_file"), py::arg("self"))
        .build();
}

}  // namespace harvest_payload
