// Orlitz.prereq_inspect: the dependency checker's working module.
//
// Initialising it only builds the namespace: the imported modules and names,
// the path-standard checker, then the module functions in one fixed order
// with the collection entry last. No command runs and no file is read here.
#include "prereq_inspect.hpp"

#include "support/module.hpp"

namespace py = pybind11;
using namespace prereq_inspect;

QUEND_MODULE(prereq_inspect, "Orlitz.prereq_inspect") {
    // Imported modules and names, in the order the functions expect them.
    support::import_module(m, "os", "os");
    support::import_module(m, "apt", "apt");
    support::import_module(m, "click", "click");
    support::import_module(m, "shutil", "shutil");
    support::import_module(m, "apt_pkg", "apt_pkg");
    support::import_module(m, "subprocess", "subprocess");
    support::import_module(m, "ast", "ast");
    support::import_names(m, "elftools.elf.elffile", 0, {"ELFFile"});
    support::import_names(m, "typing", 0, {"Dict", "List", "Tuple", "Optional"});
    support::import_names(m, "collections", 0, {"defaultdict"});
    support::import_names(m, "prereq_tables", 1, {"dbus_list_set", "path_mapping", "path_categories"});

    define_path_standard_checker(m);

    // Module functions: Python files, unpacking and declared dependencies,
    // ELF facts and file types, library owners, systemd and D-Bus use, the
    // console, then the option callback and the collection entry.
    m.def("find_python_file", &find_python_file, py::arg("file"));
    m.def("extract_imports", &extract_imports, py::arg("file_path_list"));
    m.def("dpkg_r_deb_to_path", &dpkg_r_deb_to_path, py::arg("deb_name"), py::arg("target_dir"));
    m.def("get_control_file_info", &get_control_file_info, py::arg("control"), py::arg("field"));
    m.def("get_so_name", &get_so_name, py::arg("lib_path"));
    m.def("parse_file_type", &parse_file_type, py::arg("file"));
    m.def("get_deb_depend", &get_deb_depend, py::arg("deb"));
    m.def("dpkg_S_file", &dpkg_S_file, py::arg("so_name"), py::arg("deb_depends_name"));
    m.def("apt_file_search", &apt_file_search, py::arg("so_name"), py::arg("deb_depends_name"));
    m.def("get_objdump_res", &get_objdump_res, py::arg("elf_file"));
    m.def("get_elf_depends", &get_elf_depends, py::arg("file"), py::arg("deb_file_name_list"));
    m.def("get_deb_elf_depend", &get_deb_elf_depend, py::arg("deb_depend_list"), py::arg("deb_file_list"));
    m.def("parse_service_field", &parse_service_field, py::arg("service_file"));
    m.def("systemd_service_depend_check", &systemd_service_depend_check, py::arg("pkg_file_list"));
    m.def("dbus_under_control", &dbus_under_control, py::arg("elf_file"));
    m.def("red_print", &red_print, py::arg("output_text"));
    m.def("blue_print", &blue_print, py::arg("output_text"));
    m.def("green_print", &green_print, py::arg("output_text"));
    {
        py::options options;
        options.disable_function_signatures();
        m.def("install_or_deb_func", &install_or_deb_func, py::arg("ctx"), py::arg("param"), py::arg("deb"),
              "\n    return:\n        (0, package): 系统内包\n        (1, package): .deb包\n"
              "        (2, package): 文件夹\n       -1: 失败\n    ");
    }
    m.def("main_for_collect", &main_for_collect, py::arg("package"), py::arg("save_path"), py::arg("log"),
          py::arg("out_put_flag") = true);
}
