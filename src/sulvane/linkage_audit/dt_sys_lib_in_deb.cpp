// DtSysLibInDeb: packages whose maintainer scripts copy or move a library
// into a system folder or touch a bashrc, and packages that ship
// configuration for the dynamic linker. Problems of this kind cannot be
// repaired, so the package's display name goes into unfix_deb_set. The base's
// constructor serves.
#include <vector>

#include "linkage_audit.hpp"
#include "support/classes.hpp"
#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace linkage_audit {

namespace {

using support::global;

const char *const kInfoFolder = "/var/lib/dpkg/info/";
const char *const kCopyRule = "(cp|mv)\\s+-f\\s+\\S+\\.so\\s+(/usr/lib/|/lib/)$";
const char *const kLinkerConfig = "ld.so.conf.d/.*\\.conf";

void add_finding(py::handle self, py::handle deb, const char *risk, py::handle detail) {
    mark(self, "uncompat package add:{}", deb, "unfix_deb_set", self.attr("safe_deb_name")(deb));
    append_finding(self, deb, py::str(risk), detail);
}

// The first line that copies or moves a library into a system folder or
// names a bashrc makes the finding; the rest of the script is not read.
bool scan_script(py::handle self, py::handle deb, py::handle inst_file, py::object encoding) {
    py::object copy_rule = global("re").attr("compile")(kCopyRule);
    py::object bashrc_rule = global("re").attr("compile")("bashrc");
    py::object script_file = support::open_regular_file(inst_file, "r", encoding);
    py::object hit = support::with_file(script_file, [&](py::object script) -> py::object {
        for (py::handle line : script)
            if (!copy_rule.attr("search")(line).is_none() || !bashrc_rule.attr("search")(line).is_none())
                return py::bool_(true);
        return py::bool_(false);
    });
    if (!support::truthy(hit)) return false;
    add_finding(self, deb, "应用包内含有修改系统库操作", inst_file);
    return true;
}

bool check_inst_file(py::object self, py::object deb, py::object inst_file) {
    py::object encoding = self.attr("detect_encoding")(inst_file);
    if (encoding.equal(py::str("binary"))) encoding = py::str("utf-8");
    try {
        return scan_script(self, deb, inst_file, encoding);
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_UnicodeDecodeError) || error.matches(PyExc_LookupError)) {
            self.attr("log").attr("error")(support::format("Skipping file {} due to encoding issues", inst_file));
            return false;
        }
        // A folder, pipe or unreadable file where a script should be: passed
        // over like an undecodable one, so one odd file never ends the check.
        if (!error.matches(PyExc_OSError)) throw;
        self.attr("log").attr("error")(support::format("{}", error.value()));
        return false;
    }
}

// The file listing of every package, asked of dpkg on every core: one run
// per package was most of the check's time. dpkg gets the name as an
// operand, never through a shell; the listing names files, so it is decoded
// as file-system paths.
std::vector<py::object> package_listings(py::handle debs) {
    std::vector<support::Command> commands;
    for (py::handle deb : debs) commands.push_back(support::argv({"dpkg", "-L", "--", support::to_fs(deb)}));
    std::vector<py::object> listings;
    for (support::TextCompleted &done : support::run_text_all(commands, support::Decoding::Paths))
        listings.push_back(std::move(done.out));
    return listings;
}

// The listed files that configure the dynamic linker, each followed by a
// line feed: the listing filtered with the pattern grep would use.
py::str linker_config_files(py::handle listing) {
    py::object rule = global("re").attr("compile")(kLinkerConfig);
    py::list matching;
    for (py::handle line : support::split(listing, "\n"))
        if (!rule.attr("search")(line).is_none()) matching.append(line);
    if (matching.size() == 0) return py::str("");
    return support::format("{}\n", py::str("\n").attr("join")(matching));
}

// The maintainer script of `deb` in dpkg's info folder. A name with a "/"
// or a leading "." is no package name and would lead out of the folder: it
// has no scripts.
py::object script_path(py::handle deb, const char *suffix) {
    if (!support::dpkg::can_be_package_name(deb)) return py::none();
    return support::format("{}{}.{}", kInfoFolder, deb, suffix);
}

void search(py::object self) {
    py::list debs(self.attr("deb_name"));
    std::vector<py::object> listings = package_listings(debs);
    for (size_t i = 0; i < debs.size(); ++i) {
        py::handle deb = debs[i];
        for (const char *suffix : {"postinst", "preinst"}) {
            py::object script = script_path(deb, suffix);
            if (!script.is_none() && support::exists(script)) self.attr("_check_inst_file")(deb, script);
        }
        py::str config = linker_config_files(listings[i]);
        if (py::len(config) == 0) continue;
        add_finding(self, deb, "应用包内含有关于链接器的高危操作", config);
    }
}

}  // namespace

void define_dt_sys_lib_in_deb(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "DtSysLibInDeb", "dt_is_change_syslib", "软件包修改系统库脚本检测");
    cls.method("_check_inst_file", &check_inst_file, py::arg("self"), py::arg("deb"), py::arg("inst_file"));
    cls.method("search", &search, py::arg("self"));
    cls.method(
        "compare_info", [](py::object self) { self.attr("search")(); }, py::arg("self"));
    cls.build();
}

}  // namespace linkage_audit
