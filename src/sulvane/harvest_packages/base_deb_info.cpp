// BaseDebInfo: the base of every package-file collector, with the ldd
// reading the collectors share.
#include "harvest_packages.hpp"

#include "common/check_context.hpp"
#include "common/ldd.hpp"
#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"

namespace harvest_packages {

namespace {

// One ldd reading per (file, package) and check: the collectors ask for the
// same file again and again, and the cached list itself is handed out. The
// readings live as the check context's answers do: they hold for the whole
// check, groundwork empties them when a check's context opens or closes,
// and outside a check (a collector used alone, whose answers hold only
// while the files stay the same) each call reads the context's answer anew.
py::object parse_ldd_res(py::object self, py::object elf_file, py::object pkg_name) {
    bool within_check;
    {
        py::gil_scoped_release unlocked;
        within_check = check_context::current()->one_check();
    }
    if (!within_check) return ldd::resolve(self, elf_file, pkg_name);
    py::object cache = support::global("_ldd_res_cache");
    py::tuple key = py::make_tuple(elf_file, pkg_name);
    if (support::contains(cache, key)) return cache[key];
    py::object value = ldd::resolve(self, elf_file, pkg_name);
    cache[key] = value;
    return value;
}

}  // namespace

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

}  // namespace harvest_packages
