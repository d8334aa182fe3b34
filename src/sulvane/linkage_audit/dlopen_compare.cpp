// DlopenCompare: counts the recorded dlopen users; it reports no finding.
#include "common/tables.hpp"

#include "linkage_audit.hpp"

#include "support/classes.hpp"
#include "support/pyops.hpp"

namespace linkage_audit {

namespace {

// Counts the rows of the dlopen query and prints that number to standard output; nothing is stored
// on the object and no finding is added.
void get_dlopen_info(py::object self) {
    py::object rows = self.attr("database").attr("select_all")(tables::kSelectDlopenNames);
    py::print(py::len(rows));
}

void compare_info(py::object self) {
    // Skipped when there is no result database or when deb_json_dict holds anything.
    if (has_database(self) && !support::truthy(self.attr("deb_json_dict"))) self.attr("get_dlopen_info")();
}

}  // namespace

void define_dlopen_compare(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "DlopenCompare", "dlopen_compare", "dlopen动态链接库检测");
    // No setup of its own follows the base's construction.
    cls.init_after_base();
    cls.method("get_dlopen_info", &get_dlopen_info, py::arg("self"));
    cls.method("compare_info", &compare_info, py::arg("self"));
    cls.build();
}

}  // namespace linkage_audit
