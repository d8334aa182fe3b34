// DebInfo: one DEBINFO row per checked package (name, display name,
// version, architecture, file list).
#include "harvest_packages.hpp"

#include "common/tables.hpp"
#include "support/classes.hpp"
#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/text.hpp"

namespace harvest_packages {

namespace {

// Name -> one column of `dpkg -l` for every listed package at once: a
// single process serves all packages whatever their number.
py::dict dpkg_listing(py::handle packages, const char *column) {
    // Field 2 of a dpkg -l row is the package name; column picks the other field, so "3" gives
    // lines like "name version".
    std::string line = support::dpkg::listing_line(packages).text() + " | awk '{print $2, $" + column + "}'";
    py::dict listing;
    for (py::handle row : support::splitlines(support::strip(support::output_text(support::shell(line))))) {
        // A split on whitespace with at most one cut keeps the rest of the line whole; a row with
        // no second field is dropped.
        py::list parts = row.attr("split")(py::none(), 1);
        if (parts.size() == 2) listing[parts[0]] = parts[1];
    }
    return listing;
}

py::object deb_info_collect(py::object self) {
    py::object deb_dict = self.attr("deb_dict");
    // An empty deb_dict inserts nothing and starts no dpkg process.
    if (!support::truthy(deb_dict)) return py::none();
    // Two dpkg processes per call, one per column, whatever the package count.
    py::dict versions = dpkg_listing(deb_dict, "3");
    py::dict archs = dpkg_listing(deb_dict, "4");

    py::object display_names = self.attr("deb_name");
    py::str empty("");
    py::list rows;
    // deb_dict maps each package to its files. The display name falls back to the package name
    // when deb_name has none or an empty one. A package absent from dpkg's listing gets an empty
    // version and architecture. Its files are joined one per line.
    for (auto item : deb_dict.attr("items")()) {
        py::object deb = item[py::int_(0)];
        py::object name = display_names.attr("get")(deb);
        if (!support::truthy(name)) name = deb;
        rows.append(py::make_tuple(deb, name, versions.attr("get")(deb, empty), archs.attr("get")(deb, empty),
                                   py::str("\n").attr("join")(item[py::int_(1)])));
    }
    // Every package's row goes in through one insert_batch call.
    self.attr("database").attr("insert_batch")(tables::kDebInfo.insert(), rows);
    return py::none();
}

}  // namespace

// base is the class DebInfo derives from, passed in by the caller.
void define_deb_info(py::module_ &m, py::object base) {
    support::ClassBuilder cls(m, "DebInfo", py::make_tuple(base));
    cls.attr("table", tables::kDebInfo.create());
    cls.init_after_base();
    cls.method("collect_info", &deb_info_collect, py::arg("self"));
    cls.build();
}

}  // namespace harvest_packages
