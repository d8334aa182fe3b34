// Declared dependencies: one package name per or-group of a Depends field,
// read from the package database or from a control file on disk.
#include "inspect.hpp"
#include "support/pyops.hpp"
#include "support/support.hpp"

namespace prereq_inspect {

namespace {

using support::global;

// The parser drops alternatives restricted to other architectures, and
// without APT's configuration it knows no architecture at all and drops
// every restricted one, also those for this machine. Whether the cache was
// opened earlier in the process must not change the answer.
void ensure_architecture_known() {
    py::object apt_pkg = global("apt_pkg");
    if (py::str("").equal(apt_pkg.attr("config").attr("find")("APT::Architecture")))
        apt_pkg.attr("init_config")();
}

// The parsed field's or-groups, appended to `groups`.
void parse_into(py::list &groups, py::handle field_text) {
    ensure_architecture_known();
    for (py::handle group : global("apt_pkg").attr("parse_src_depends")(field_text)) groups.append(group);
}

// The first alternative's name of every or-group, in field order.
py::list first_alternatives(const py::list &groups) {
    py::list names;
    for (py::handle group : groups) names.append(group[py::int_(0)][py::int_(0)]);
    return names;
}

// control-in, then control.in, then control itself (untested).
py::object chosen_control_file(const py::object &control) {
    for (const char *suffix : {"-in", ".in"}) {
        py::object candidate = control + py::str(suffix);
        if (support::exists(candidate) && !support::isdir(candidate)) return candidate;
    }
    return control;
}

}  // namespace

py::list get_deb_depend(py::object deb) {
    // One line per installed instance: a package installed for several
    // architectures is answered by its first instance.
    support::ShellLine line = support::ShellLine("dpkg-query -W -f='${Depends}\\n'").operands().value(deb);
    py::list lines = support::splitlines(support::run_text(line.command()).out);
    py::list groups;
    parse_into(groups, lines.empty() ? py::str("") : py::str(lines[0]));
    return first_alternatives(groups);
}

py::list get_control_file_info(py::object control, py::object field) {
    py::list groups;
    support::with_file(global("apt_pkg").attr("TagFile")(chosen_control_file(control)), [&](py::object tagfile) {
        for (py::handle section : tagfile)
            if (support::contains(section, field)) parse_into(groups, section[field]);
        return py::none();
    });
    return first_alternatives(groups);
}

}  // namespace prereq_inspect
