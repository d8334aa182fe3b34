// Sulvane.harvest_packages: the base of every package-file collector and the
// package-level collectors.
//
// Wiring order is the module's namespace order: the plain imports, pyelftools'
// ELFFile (imported only so the module cannot load without pyelftools), the
// collector base and ldd cache of groundwork, result_path of toolbelt, then
// the classes BaseDebInfo, DebInfo, NewOsDebDepend and LibInDirInfo.
#include "common/ldd.hpp"
#include "common/tables.hpp"
#include "lib_in_dir_info.hpp"
#include "new_os_deb_depend.hpp"
#include "support/support.hpp"

namespace {

namespace py = pybind11;

// ---- BaseDebInfo ------------------------------------------------------------

// One ldd reading per (file, package) and process: the collectors ask for
// the same file again and again, and the cached list itself is handed out.
py::object parse_ldd_res(py::object self, py::object elf_file, py::object pkg_name) {
    py::object cache = support::global("_ldd_res_cache");
    py::tuple key = py::make_tuple(elf_file, pkg_name);
    if (support::contains(cache, key)) return cache[key];
    py::object value = ldd::resolve(self, elf_file, pkg_name, ldd::Source::Prefetched);
    cache[key] = value;
    return value;
}

py::object define_base_deb_info(py::module_ &m) {
    support::ClassBuilder cls(m, "BaseDebInfo", py::make_tuple(m.attr("BaseCollect")));
    // Package -> files the checker may not read; one dictionary for every
    // collector of the process, filled in place.
    cls.attr("High_permission_file", py::dict());
    cls.init_after_base();
    cls.method("parse_ldd_res", &parse_ldd_res, py::arg("self"), py::arg("elf_file"),
               py::arg("pkg_name") = py::none());
    return cls.build();
}

// ---- DebInfo ----------------------------------------------------------------

// Name -> one column of `dpkg -l` for every listed package at once: a
// single process serves all packages whatever their number.
py::dict dpkg_listing(py::handle packages, const char *column) {
    std::string line = support::dpkg::listing_line(packages).text() + " | awk '{print $2, $" + column + "}'";
    py::dict listing;
    for (py::handle row : support::splitlines(support::strip(support::output_text(support::shell(line))))) {
        py::list parts = row.attr("split")(py::none(), 1);
        if (parts.size() == 2) listing[parts[0]] = parts[1];
    }
    return listing;
}

py::object deb_info_collect(py::object self) {
    py::object deb_dict = self.attr("deb_dict");
    if (!support::truthy(deb_dict)) return py::none();
    py::dict versions = dpkg_listing(deb_dict, "3");
    py::dict archs = dpkg_listing(deb_dict, "4");

    py::object display_names = self.attr("deb_name");
    py::str empty("");
    py::list rows;
    for (auto item : deb_dict.attr("items")()) {
        py::object deb = item[py::int_(0)];
        py::object name = display_names.attr("get")(deb);
        if (!support::truthy(name)) name = deb;
        rows.append(py::make_tuple(deb, name, versions.attr("get")(deb, empty), archs.attr("get")(deb, empty),
                                   py::str("\n").attr("join")(item[py::int_(1)])));
    }
    self.attr("database").attr("insert_batch")(tables::kDebInfo.insert(), rows);
    return py::none();
}

void define_deb_info(py::module_ &m, py::object base) {
    support::ClassBuilder cls(m, "DebInfo", py::make_tuple(base));
    cls.attr("table", tables::kDebInfo.create());
    cls.init_after_base();
    cls.method("collect_info", &deb_info_collect, py::arg("self"));
    cls.build();
}

}  // namespace

QUEND_MODULE(harvest_packages, "Sulvane.harvest_packages") {
    for (const char *name : {"getpass", "os", "subprocess", "time", "apt_pkg", "shutil"})
        m.attr(name) = py::module_::import(name);
    m.attr("Path") = py::module_::import("pathlib").attr("Path");
    m.attr("ELFFile") = py::module_::import("elftools.elf.elffile").attr("ELFFile");
    support::import_names(m, "groundwork", 1, {"BaseCollect", "_ldd_res_cache"});
    support::import_names(m, "Sulvane.toolbelt", 0, {"result_path"});

    py::object base_deb_info = define_base_deb_info(m);
    define_deb_info(m, base_deb_info);
    harvest_packages::define_new_os_deb_depend(m, base_deb_info);
    harvest_packages::define_lib_in_dir_info(m);
}
