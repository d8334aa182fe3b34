// DbusListInfo: the D-Bus names that the checked packages' libraries and
// programs, and the first-level libraries those need, mention, for the
// controlled-name check after the upgrade.
//
// A name is a printable string of the file shaped like org.x.y or com.x.y
// (letters only between the dots). The strings are read from the file here
// instead of a strings | grep | sort -V | uniq pipeline per file, with the
// same names in the same order.
#include <algorithm>

#include "common/dbus_names.hpp"
#include "common/ldd.hpp"
#include "common/tables.hpp"
#include "harvest_payload.hpp"
#include "package_files.hpp"
#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

namespace harvest_payload {

namespace {

using support::truthy;

// The order of sort -V for bus names (letters and dots): the part before
// the first dot decides first, then the whole text, letter by letter in
// byte order, a dot after every letter and the end before everything.
int version_rank(const std::string &text, std::size_t at, std::size_t end) {
    if (at >= end) return 0;
    unsigned char c = static_cast<unsigned char>(text[at]);
    return c == '.' ? c + 256 : c;
}

int compare_span(const std::string &a, std::size_t a_end, const std::string &b, std::size_t b_end) {
    for (std::size_t i = 0; i < a_end || i < b_end; ++i) {
        int difference = version_rank(a, i, a_end) - version_rank(b, i, b_end);
        if (difference) return difference;
    }
    return 0;
}

bool version_less(const std::string &a, const std::string &b) {
    int prefix = compare_span(a, a.find('.'), b, b.find('.'));
    if (prefix) return prefix < 0;
    return compare_span(a, a.size(), b, b.size()) < 0;
}

// The file's names in the order of sort -V | uniq.
std::vector<std::string> sorted_names(const std::string &path) {
    std::vector<std::string> names = dbus_names::in_file(path);
    std::stable_sort(names.begin(), names.end(), version_less);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

py::object get_file_dbus_list(py::object, py::object elf_file) {
    std::string path = support::to_fs(elf_file);
    std::vector<std::string> names;
    {
        py::gil_scoped_release unlocked;
        names = sorted_names(path);
    }
    if (names.empty()) return py::none();
    py::list result;
    for (const std::string &name : names) result.append(py::str(name));
    return result;
}

// One package's files and, among them in the same order, its programs and
// libraries.
struct PackageElfFiles {
    py::object pkg, files;
    py::list elf_files;
};

bool is_program_or_library(py::handle self, py::handle path) {
    py::object type = self.attr("parse_file_type")(path);
    return type.equal(py::str("lib")) || type.equal(py::str("exe"));
}

void collect_info(py::object self) {
    py::object database = self.attr("database");
    py::str newline("\n");
    std::vector<PackageElfFiles> packages;
    py::list distinct_elf_files;
    py::set seen;
    std::vector<std::string> ask_ldd;
    for (py::handle item : self.attr("deb_dict").attr("items")()) {
        auto [pkg, files] = support::unpack_pair(item);
        PackageElfFiles package{py::reinterpret_borrow<py::object>(pkg), py::reinterpret_borrow<py::object>(files), py::list()};
        for (py::handle path : files) {
            if (!is_program_or_library(self, path)) continue;
            package.elf_files.append(path);
            if (seen.contains(path)) continue;
            seen.add(path);
            distinct_elf_files.append(path);
            if (PyUnicode_Check(path.ptr())) ask_ldd.push_back(support::to_fs(path));
        }
        packages.push_back(std::move(package));
    }
    // The first-level libraries come from ldd, run ahead on every core; the
    // strings of the packages' own files are read on every core meanwhile.
    // Each file is read once per collection: the libraries are the same few
    // for most packages (libc for all of them).
    ldd::WalkAhead ahead(std::move(ask_ldd));
    py::dict names_of;
    py::list own_names = support::map_python(self.attr("get_file_dbus_list"), distinct_elf_files);
    for (size_t i = 0; i < own_names.size(); ++i) names_of[distinct_elf_files[i]] = own_names[i];

    auto record = [&](py::handle pkg, py::handle file, const char *flag) {
        if (!names_of.contains(file)) names_of[file] = self.attr("get_file_dbus_list")(file);
        py::object names = names_of[file];
        if (truthy(names))
            database.attr("insert")(tables::kDbusListInfo.insert(),
                                    py::make_tuple(pkg, file, newline.attr("join")(names), flag));
    };
    for (const PackageElfFiles &package : packages) {
        py::list deb_depends_only_name;
        for (py::handle path : package.files) deb_depends_only_name.append(support::basename(path));
        py::list uniq_so_depends;
        for (py::handle path : package.elf_files) {
            record(package.pkg, path, "deb");
            py::object depends = self.attr("get_elf_depends")(path, deb_depends_only_name);
            if (!truthy(depends)) continue;
            for (py::handle dependency : depends) {
                if (support::contains(uniq_so_depends, dependency)) continue;
                uniq_so_depends.append(dependency);
                record(package.pkg, dependency, "dep");
            }
        }
    }
}

}  // namespace

void define_dbus_list_info(py::module_ &m) {
    support::collector_class(m, "DbusListInfo", m.attr("BaseDebInfo"), "dbuslistinfo",
                             "收集系统包内elf文件及一级依赖所用到的dbus服务", tables::kDbusListInfo.create())
        .init_after_base()
        .method("collect_info", &collect_info, py::arg("self"))
        .method("get_file_dbus_list", &get_file_dbus_list, py::arg("self"), py::arg("elf_file"))
        .build();
}

}  // namespace harvest_payload
