// What the modules ask of the package system, in one place.
//
// Every value handed to dpkg is an operand after "--" (a package named
// "--showformat=..." stays a name), and a path asked about with `dpkg -S`
// has its pattern characters escaped, because dpkg matches that argument as
// a pattern: "*.desktop" must find the file of that name, not any file.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "python_commands.hpp"

namespace support::dpkg {

namespace py = pybind11;

// `path` with dpkg's pattern characters (* ? [ ] \) escaped.
std::string literal_pattern(const std::string &path);

// "dpkg -S -- PATH" for the path matched literally, as a shell line.
ShellLine owner_line(py::handle path);

// Runs owner_line(path): a non-zero status means no package owns the path.
// Both streams in the file-system encoding, since they echo the path.
TextCompleted owner_query(py::handle path);

// The owning package from owner_query's output: the text up to its first
// ": " (several owners stay one text, as dpkg prints them). A multi-arch
// owner keeps its ":ARCH", as dpkg names its file list
// (/var/lib/dpkg/info/libz1:amd64.list).
py::str owner_of(py::handle output);

// The text up to the first ":" of owner_query's output: the owning
// package's bare name, without the ":ARCH" of a multi-arch package, for
// comparing with the names a Depends field uses.
py::str owner_without_arch(py::handle output);

// The package that owns the library at `so_name` unless `excluded` lists it
// (by bare name), else None. The path is asked for with "/usr" in front
// first and then without it, since a merged /usr makes both spellings one
// file while dpkg knows only the one the package shipped.
py::object library_owner(py::handle so_name, py::handle excluded);

// library_owner for each path of `so_names`, in order, from one `dpkg -S`
// run over both spellings of every path: dpkg reads its whole file database
// once per run, which made one run per library most of a package's check.
// Diversion lines of the answer are passed over.
py::list library_owners(py::handle so_names, py::handle excluded);

// Every package that ships each path of `paths` (matched literally), by
// its bare name: path -> [name, ...] for the paths dpkg knows, from runs of
// `dpkg -S` over a few hundred paths each (dpkg reads its file database
// once per run). A folder many packages ship names them all; diversion
// lines are passed over.
py::dict path_owners(const std::vector<std::string> &paths);

// "dpkg-query -W -f='${FIELD}' -- PACKAGE": one control field of an
// installed package; `field` is the module's own ("Version", "Depends").
ShellLine field_line(const char *field, py::handle package);

// "dpkg -l -- NAMES...": the listing of several packages at once.
ShellLine listing_line(py::handle packages);

// The file list dpkg keeps for an installed package:
// /var/lib/dpkg/info/PACKAGE.list.
py::str file_list_path(py::handle package);

// Whether `name` can be a package name at all: no "/" and no leading ".",
// so it can never step out of dpkg's info folder.
bool can_be_package_name(py::handle name);

// `dpkg-deb -f -- ARCHIVE [FIELDS...]`: control fields of a .deb file,
// output in text mode.
TextCompleted deb_fields(py::handle archive, std::initializer_list<const char *> fields = {});

// `dpkg-deb -c -- ARCHIVE`: the contents listing of a .deb file, in the
// file-system encoding (it names the paths).
TextCompleted deb_contents(py::handle archive);

// `dpkg -x -- ARCHIVE FOLDER`: unpacks a .deb file; output bytes captured.
Completed unpack(py::handle archive, py::handle folder);

}  // namespace support::dpkg
