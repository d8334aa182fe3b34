// Declared dependencies: one package name per or-group of a Depends field,
// read from the package database or from a control file on disk.
#include "prereq_inspect.hpp"

#include "support/errors.hpp"
#include "support/file_system.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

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

// Runs `read` over the `field` values of `where`. A value the parser
// refuses, or one that is not UTF-8, ends it in a ValueError that names the
// field as malformed, rather than in the parser's bare complaint.
template <typename Read>
void read_field(py::handle field, py::handle where, Read read) {
    try {
        read();
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_ValueError)) throw;
        support::raise(PyExc_ValueError, support::format("malformed {} field in {}: {}", field, where, error.value()));
    }
}

// Whether `path` is a regular file of the folder `folder`, links followed
// no further out: a FIFO would block the read for ever, and a link to the
// system's package status would pass off every installed package's fields
// as this package's own.
bool package_file(const py::object &folder, const py::object &path) {
    return support::is_regular_file(support::to_fs(path)) && support::inside(folder, path);
}

// control-in, then control.in, then control itself: each only when it is a
// regular file of the control file's folder.
py::object chosen_control_file(const py::object &control) {
    py::object folder = support::dirname(control);
    for (const char *suffix : {"-in", ".in"}) {
        py::object candidate = control + py::str(suffix);
        if (package_file(folder, candidate)) return candidate;
    }
    if (!package_file(folder, control))
        support::raise(PyExc_ValueError, support::format("no control file: {} is missing or not a regular file of "
                                                         "its folder", control));
    return control;
}

// The or-groups of `field` over every paragraph of the chosen control file.
// The parser holds a paragraph of about a megabyte at most, which dpkg does
// not limit: a larger one ends it in a ValueError that names the file,
// rather than in the parser's own error.
py::list control_groups(const py::object &control, py::handle field) {
    py::list groups;
    py::object chosen = chosen_control_file(control);
    try {
        read_field(field, chosen, [&] {
            support::with_file(global("apt_pkg").attr("TagFile")(chosen), [&](py::object tagfile) {
                for (py::handle section : tagfile)
                    if (support::contains(section, field)) parse_into(groups, section[field]);
                return py::none();
            });
        });
    } catch (py::error_already_set &error) {
        if (!error.matches(global("apt_pkg").attr("Error"))) throw;
        support::raise(PyExc_ValueError, support::format("control file {} cannot be read: {}", chosen, error.value()));
    }
    return groups;
}

// The names a Provides field offers, versions and architectures left out.
py::list provided_names(py::handle field) {
    py::list names;
    for (py::handle item : support::split(field, ",")) {
        py::list words = support::split(item.attr("replace")("(", " "));
        if (!words.empty()) names.append(support::split(words[0], ":", 1)[0]);
    }
    return names;
}

}  // namespace

py::list first_alternatives(const py::list &groups) {
    py::list names;
    for (py::handle group : groups) names.append(group[py::int_(0)][py::int_(0)]);
    return names;
}

py::list alternative_names(const py::list &groups) {
    py::list names;
    for (py::handle group : groups)
        for (py::handle alternative : group) names.append(alternative[py::int_(0)]);
    return names;
}

py::list declared_groups_of_control(const py::object &control) {
    py::list groups = control_groups(control, py::str("Pre-Depends"));
    for (py::handle group : control_groups(control, py::str("Depends"))) groups.append(group);
    return groups;
}

py::list declared_groups_of_package(const py::object &deb) {
    // One line per installed instance: a package installed for several
    // architectures is answered by its first instance.
    support::ShellLine line =
        support::ShellLine("dpkg-query -W -f='${Pre-Depends}\\t${Depends}\\n'").operands().value(deb);
    py::list lines = support::splitlines(support::run_text(line.command()).out);
    py::list fields = support::split(lines.empty() ? py::str("\t") : py::str(lines[0]), "\t", 1);
    py::list groups;
    read_field(py::str("Pre-Depends"), deb, [&] { parse_into(groups, fields[0]); });
    read_field(py::str("Depends"), deb, [&] { parse_into(groups, fields.size() > 1 ? fields[1] : py::str("")); });
    return groups;
}

py::set declared_names(py::handle names) {
    py::set named, declared;
    for (py::handle name : names) {
        named.add(name);
        declared.add(name);
    }
    if (named.empty()) return declared;
    // An installed package that a named one provides, or that provides a
    // named one, meets the declaration as well.
    support::Command query = support::argv({"dpkg-query", "-W", "-f=${db:Status-Abbrev}\\t${Package}\\t${Provides}\\n"});
    for (py::handle row : support::splitlines(support::run_text(query).out)) {
        py::list fields = support::split(row, "\t");
        // The status abbreviation's second letter: "i" for installed.
        if (fields.size() != 3 || support::to_fs(fields[0]).substr(1, 1) != "i") continue;
        py::list provided = provided_names(fields[2]);
        const bool package_named = named.contains(fields[1]);
        bool provides_named = false;
        for (py::handle name : provided) provides_named = provides_named || named.contains(name);
        if (provides_named) declared.add(fields[1]);
        if (package_named)
            for (py::handle name : provided) declared.add(name);
    }
    return declared;
}

py::list get_deb_depend(py::object deb) { return first_alternatives(declared_groups_of_package(deb)); }

py::list get_control_file_info(py::object control, py::object field) {
    return first_alternatives(control_groups(control, field));
}

}  // namespace prereq_inspect
