// DiffPreupgradeCompare: executables already at risk before the upgrade,
// with a library ldd could not find or required symbols that neither their
// system libraries nor the checked packages' libraries provide.
#include "common/tables.hpp"

#include "linkage_audit.hpp"

#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace linkage_audit {

namespace {

using support::splitlines;
using support::truthy;

// counter += amount, read through the object: the first update stores the
// object's own value beside the class's 0.
void count(py::handle self, const char *counter, std::size_t amount) {
    py::int_ added(amount);
    PyObject *total = PyNumber_Add(self.attr(counter).ptr(), added.ptr());
    if (!total) throw py::error_already_set();
    self.attr(counter) = py::reinterpret_steal<py::object>(total);
}

// The definitions of the last text asked about: executables of one package
// mostly share their system libraries, so consecutive rows repeat the text.
class LastDefinitions {
public:
    const Definitions &of(py::handle text) {
        if (!text_ || !text_.equal(text)) {
            definitions_ = Definitions();
            definitions_.add(splitlines(text));
            text_ = py::reinterpret_borrow<py::object>(text);
        }
        return definitions_;
    }

private:
    py::object text_;
    Definitions definitions_;
};

// A required symbol counts as available when the checked packages'
// libraries or the executable's own system libraries meet it; an
// unversioned reference is met by its name in any version.
void compare_preupgrade_ldd_res(py::object self) {
    py::object database = self.attr("database");
    Definitions self_provide;
    for (py::handle row : database.attr("select_all")(tables::kSelectLibraryProvides))
        self_provide.add(splitlines(row[py::int_(1)]));

    LastDefinitions system_definitions;
    for (py::handle row : database.attr("select_all")(tables::kSelectExecutableNeeds)) {
        py::object deb = row[py::int_(0)], file = row[py::int_(1)];
        py::list require = splitlines(row[py::int_(2)]);
        count(self, "requirenum", require.size());
        count(self, "lddnum", splitlines(row[py::int_(3)]).size());
        if (truthy(row[py::int_(5)])) {
            mark(self, "ldd_lost uncompat package add:{}", deb);
            append_finding(self, deb, py::str("链接库文件缺失"), file);
        }
        py::list pending;
        for (py::handle symbol : require)
            if (!self_provide.meet(symbol)) pending.append(symbol);
        py::set lost;
        if (pending.size() > 0) {
            // The executable's system libraries are read only for what the
            // checked packages leave open: their text is large, and with
            // every package checked it is rarely needed.
            const Definitions &sys_provide = system_definitions.of(row[py::int_(4)]);
            for (py::handle symbol : pending)
                if (!sys_provide.meet(symbol)) lost.add(symbol);
        }
        if (lost.size() == 0) continue;
        lost.attr("difference_update")(weak_references(file));
        if (lost.size() == 0) continue;
        mark(self, "symbol_lost uncompat package add:{}", deb);
        append_finding(self, deb, support::format("应用文件需求符号缺失，存在潜在运行风险：{}", lost), file);
    }
}

void compare_info(py::object self) {
    if (has_database(self)) self.attr("compare_preupgrade_ldd_res")();
}

}  // namespace

void define_diff_preupgrade_compare(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "DiffPreupgradeCompare", "diff-preupgrade-ldd", "升级前链接不兼容检测");
    // Totals over every executable seen; the first update on an object stores
    // its own value, so the class keeps 0.
    cls.attr("requirenum", py::int_(0)).attr("lddnum", py::int_(0));
    cls.init_after_base([](py::object self) { self.attr("diff_ldd_res") = py::dict(); });
    cls.method("compare_preupgrade_ldd_res", &compare_preupgrade_ldd_res, py::arg("self"));
    cls.method("compare_info", &compare_info, py::arg("self"));
    cls.build();
}

}  // namespace linkage_audit
