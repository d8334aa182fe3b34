// FixJar: selects again the Java runtime whose version banner the Java
// collector recorded.
//
// The runtimes are probed and selected as argument lists: their paths come
// from the alternatives system and are never read by a shell. A selection
// that update-alternatives refuses is logged; nothing else is.
#include "common/tables.hpp"

#include "settings_repair.hpp"

#include "support/classes.hpp"
#include "support/commands.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/text.hpp"

namespace settings_repair {

namespace {

py::list get_all_java_bin(py::object self) {
    py::str cmd("update-alternatives --list java");
    return support::splitlines(self.attr("run_command")(cmd));
}

// What the runtime prints for -version on standard error, decoded as text
// mode decodes it; None when it cannot be started at all.
py::object banner(py::handle java) {
    support::Completed done;
    try {
        done = support::run(support::argv({support::to_fs(java), "-version"}));
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return py::none();
    }
    support::decode_locale_text(done.out);
    return support::decode_locale_text(done.err);
}

void select(py::handle self, py::handle java) {
    support::Completed done = support::run(support::argv({"update-alternatives", "--set", "java", support::to_fs(java)}));
    if (done.returncode == 0) return;
    self.attr("log").attr("error")(support::format("update-alternatives --set java {} 失败 ({}): {}", java,
                                                   done.returncode, support::strip(support::decode_locale_text(done.err))));
}

py::object java_fix(py::object self) {
    py::object java_res = self.attr("database").attr("select_all")(tables::kSelectJarVersions);
    py::object all_java = self.attr("get_all_java_bin")();
    if (!support::truthy(java_res)) return py::none();
    // Only the first row counts: every row of one collection holds the same banner.
    py::object version = support::unpack(java_res[py::int_(0)], 3)[2];
    for (py::handle java : all_java) {
        py::object printed = banner(java);
        if (!printed.is_none() && printed.equal(version)) {
            select(self, java);
            break;
        }
    }
    return py::none();
}

}  // namespace

void define_fix_jar(py::module_ &m) {
    support::ClassBuilder cls(m, "FixJar", py::make_tuple(m.attr("Base")));
    cls.init_after_base();
    cls.method("get_all_java_bin", &get_all_java_bin, py::arg("self"));
    cls.method("java_fix", &java_fix, py::arg("self"));
    cls.method(
        "run", [](py::object self) { self.attr("java_fix")(); }, py::arg("self"));
    cls.build();
}

}  // namespace settings_repair
