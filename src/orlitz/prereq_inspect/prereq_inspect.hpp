// The pieces of the dependency checker's working module, each defined in the
// file of its concern and wired into the module namespace by module.cpp in
// the namespace's fixed order.
//
// Functions that call their siblings look them up as module globals at call
// time, so a driver's or a test's replacement takes effect.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/ldd.hpp"
#include "support/commands.hpp"

namespace prereq_inspect {

namespace py = pybind11;

// ---- the path standard -------------------------------------------------------
void define_path_standard_checker(py::module_ &m);

// ---- Python files ------------------------------------------------------------
py::object find_python_file(py::object file);
py::dict extract_imports(py::object file_path_list);

// ---- package entry and unpacking ---------------------------------------------
py::str dpkg_r_deb_to_path(py::object deb_name, py::object target_dir);
py::object install_or_deb_func(py::object ctx, py::object param, py::object deb);
py::object main_for_collect(py::object package, py::object save_path, py::object log, py::object out_put_flag);

// ---- declared dependencies ---------------------------------------------------
py::list get_control_file_info(py::object control, py::object field);
py::list get_deb_depend(py::object deb);

// ---- ELF facts and file types ------------------------------------------------
py::object get_so_name(py::object lib_path);
py::object parse_file_type(py::object file);
py::list get_objdump_res(py::object elf_file);

// ---- library dependencies ----------------------------------------------------
py::object dpkg_S_file(py::object so_name, py::object deb_depends_name);
py::object apt_file_search(py::object so_name, py::object deb_depends_name);
py::tuple get_elf_depends(py::object file, py::object deb_file_name_list);
py::tuple get_deb_elf_depend(py::object deb_depend_list, py::object deb_file_list);

// ---- systemd and controlled D-Bus use ----------------------------------------
py::object parse_service_field(py::object service_file);
py::dict systemd_service_depend_check(py::object pkg_file_list);
py::object dbus_under_control(py::object elf_file);

// ---- console -----------------------------------------------------------------
void red_print(py::object output_text);
void blue_print(py::object output_text);
void green_print(py::object output_text);

// ---- shared by the library pieces --------------------------------------------
// The declared relations of an unpacked package (its control file) or of an
// installed one: the or-groups of Pre-Depends, then those of Depends.
py::list declared_groups_of_control(const py::object &control);
py::list declared_groups_of_package(const py::object &deb);
// The first alternative's name of every or-group, in field order.
py::list first_alternatives(const py::list &groups);
// The name of every alternative of every or-group.
py::list alternative_names(const py::list &groups);
// `names` and the installed packages that meet them: those a named one
// provides and those that provide a named one.
py::set declared_names(py::handle names);

// What ldd says of one ELF file: the libraries it names itself that ldd
// found (leaving out those the package ships under that name), the names
// ldd could not find, and the symbol versions this system's libraries lack.
struct FileDepends {
    py::list found, not_found;
    std::vector<ldd::MissingVersion> missing_versions;
};
FileDepends file_depends(py::object file, py::object deb_file_name_list);
void say_missing_version(const ldd::MissingVersion &missing);

// The files of exactly a library's name that apt-file lists, as (package,
// folder) in its order. To a file whose loader searches `loader_folders`
// (without trailing slashes) the packages that ship the library in one of
// them offer it, where any does, else every package that ships it: a
// private copy inside another program's folder serves that program only.
class Offers {
public:
    void add(py::str package, std::string folder);
    // Whether a package that offers the library is one of those `declared`
    // answers true for: then the package that needs it lacks nothing,
    // whichever of several providers apt-file names first.
    bool covered(const std::vector<std::string> &loader_folders,
                 const std::function<bool(py::handle)> &declared) const;
    // The package to name as the library's provider: the first that offers
    // it, in apt-file's order; None for none.
    py::object provider(const std::vector<std::string> &loader_folders) const;

private:
    using Offer = std::pair<py::str, std::string>;
    std::vector<const Offer *> offering(const std::vector<std::string> &loader_folders) const;

    std::vector<Offer> offers_;
};

// One apt-file search for all of `names` (file-system bytes): the files of
// each name, or why apt-file could not say.
struct ProviderSearch {
    std::unordered_map<std::string, Offers> offers;
    std::optional<py::str> unknown;
};
ProviderSearch search_providers(const std::vector<std::string> &names);

// ---- shared by the pieces ----------------------------------------------------
// Whether the module global `name` is still this module's own function, not
// a driver's or a test's replacement.
bool own_function(const char *name);

// Refuses a value that is neither None nor exactly of `type`, with the
// TypeError a typed parameter gives, before a function's body runs.
void require_type(py::handle value, PyTypeObject *type, const char *parameter);

// A tool run as an argument list, both streams captured.
support::Completed run_tool(std::initializer_list<std::string> args, const std::string &cwd = "");

// A line of the checker's console output (print(), so it reaches
// sys.stdout), characters that are not printable escaped.
void console_line(py::handle text);

}  // namespace prereq_inspect
