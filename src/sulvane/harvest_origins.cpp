// Sulvane.harvest_origins: the symbols that the packages listed in
// extra_lib.conf provide, in an SQLite file of their own.
//
// Wiring order is the module's namespace order: the imported names (the
// toolbelt and groundwork names are not used, yet the module must not load
// without them), then SourcePackageInfo.
#include "common/tables.hpp"

#include "support/classes.hpp"
#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace {

namespace py = pybind11;

const char *const kPackageList = "/opt/quend/Sulvane/extra_lib.conf";

// The defined dynamic symbols, one per line, each word of a demangled name
// followed by one blank. awk prints every word as data: a symbol holding
// "%" is no format.
const char *const kProvidedSymbolsFilter =
    R"(| grep ' [TDBRCWIiV] '|  grep '^\w' | awk '{ for(i=3; i<=NF; i++) printf "%s ", $i; print "" }')";

// What `file --mime-type` calls a shared library or a program; position-
// independent programs are most of the programs on a current system.
const char *const kElfTypes[] = {"application/x-sharedlib", "application/x-executable", "application/x-pie-executable"};

void init(py::object self, py::object vesk_log, py::object db_path) {
    self.attr("log") = vesk_log;
    self.attr("extra_lib") = py::list();
    self.attr("db_path") = db_path;
    support::Completed arch = support::run(support::shell("dpkg --print-architecture"));
    self.attr("arch") = support::decode(arch.out, "utf-8").attr("replace")("\n", "");

    py::object names = support::with_file(support::open_regular_file(py::str(kPackageList), "r", py::str("utf-8")),
                                          [](py::handle file) { return file.attr("read")(); });
    self.attr("extra_lib").attr("extend")(support::split(names));
    vesk_log.attr("info")(support::format("待检测包共{}个", py::len(self.attr("extra_lib"))));

    py::object conn = support::global("sqlite3").attr("connect")(db_path);
    self.attr("conn") = conn;
    py::object cursor = conn.attr("cursor")();
    self.attr("cursor") = cursor;
    cursor.attr("execute")(tables::kSymbols.create_if_missing());
    cursor.attr("execute")(tables::kSymbolsDifferences.create_if_missing());
    conn.attr("commit")();
}

py::str get_nm_provide_res(py::object, py::object elf_file) {
    support::ShellLine line("nm -C -D --with-symbol-versions");
    line.operands().value(elf_file).words(kProvidedSymbolsFilter);
    return support::decode(support::run(line.command()).out, "utf-8");
}

// The package's regular files, from the list dpkg keeps of it; a package
// whose list cannot be read has none.
py::list get_file_list(py::object self, py::object package) {
    try {
        // A name with "/" or a leading "." could step out of dpkg's folder:
        // it names no installed package.
        if (!support::dpkg::can_be_package_name(package)) support::raise(PyExc_FileNotFoundError, "not a package name");
        py::str list_path = support::dpkg::file_list_path(package);
        if (!support::exists(list_path))
            list_path = support::format("/var/lib/dpkg/info/{}:{}.list", package, self.attr("arch"));
        py::object text = support::with_file(support::open_regular_file(list_path),
                                             [](py::handle file) { return file.attr("read")(); });
        return support::regular_files(support::splitlines(support::strip(text)));
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        self.attr("log").attr("error")(support::format(" /var/lib/dpkg/info/{}.list 文件不存在, 请检查", package));
        return py::list();
    }
}

bool is_binary(py::object self, py::object file_path) {
    try {
        std::string path;
        if (!support::fs_path(file_path, path)) support::raise(PyExc_ValueError, "embedded null byte");
        // file prints the path before the type: decoded as a path, so any
        // file name reads back.
        support::TextCompleted done =
            support::run_text(support::argv({"file", "--mime-type", "--", path}), support::Decoding::Paths);
        py::list pieces = support::split(done.out, ":");
        py::str mime = support::strip(pieces[pieces.size() - 1]);
        for (const char *type : kElfTypes)
            if (mime.equal(py::str(type))) return true;
        return false;
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        self.attr("log").attr("error")(
            support::format("Error checking file type for {}: {}", file_path, py::str(error.value())));
        return false;
    }
}

// Pieces of the listing sorted and joined by one blank; the listing's last
// line break leaves an empty piece, which sorts first.
py::str symbol_text(py::handle listing) {
    py::list pieces = support::split(listing, "\n");
    if (PyList_Sort(pieces.ptr()) != 0) throw py::error_already_set();
    return py::str(" ").attr("join")(pieces);
}

py::object collect_info(py::object self) {
    py::object packages = self.attr("extra_lib");
    std::size_t position = 0;
    for (py::handle package : packages) {
        py::object files = self.attr("get_file_list")(package);
        ++position;
        for (py::handle path : files) {
            if (!support::truthy(self.attr("is_binary")(path))) continue;
            // One library whose listing cannot be read or stored never ends
            // the scan of the others.
            try {
                py::object listing = self.attr("get_nm_provide_res")(path);
                if (listing.equal(py::str(""))) continue;
                self.attr("cursor").attr("execute")(tables::kSymbols.insert(),
                                                    py::make_tuple(package, path, symbol_text(listing)));
                self.attr("conn").attr("commit")();
            } catch (py::error_already_set &error) {
                if (!support::is_ordinary(error)) throw;
                self.attr("log").attr("error")(support::format("{}入库失败: {}", package, py::str(error.value())));
            }
        }
        self.attr("log").attr("info")(support::format("完成{}包扫描[{}/{}]", package, position, py::len(packages)));
    }
    return py::none();
}

}  // namespace

QUEND_MODULE(harvest_origins, "Sulvane.harvest_origins") {
    for (const char *name : {"platform", "os", "sqlite3", "subprocess"}) support::import_module(m, name, name);
    support::import_names(m, "toolbelt", 1, {"get_desktop_in_sys", "run_command"});
    support::import_names(m, "groundwork", 1, {"BaseCollect"});

    support::ClassBuilder(m, "SourcePackageInfo")
        .method("__init__", &init, py::arg("self"), py::arg("vesk_log"), py::arg("db_path"))
        .method("get_nm_provide_res", &get_nm_provide_res, py::arg("self"), py::arg("elf_file"))
        .method("get_file_list", &get_file_list, py::arg("self"), py::arg("package"))
        .method("is_binary", &is_binary, py::arg("self"), py::arg("file_path"))
        .method("collect_info", &collect_info, py::arg("self"))
        .build();
}
