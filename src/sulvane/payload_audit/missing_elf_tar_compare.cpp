// MissingElfTarCompare: libraries that provide fewer symbols than they did
// when the packages were collected are copied, per package that links them,
// below res_path, and the whole collection is packed into one archive.
#include <sys/stat.h>

#include "common/tables.hpp"
#include "payload_audit.hpp"
#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace payload_audit {

namespace {

// A recorded package name becomes a folder name below res_path: one that
// could lead elsewhere ("..", a "/") is not used.
bool usable_folder_name(py::handle deb) {
    std::string name = py::str(deb).cast<std::string>();
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// The copy keeps content, mode and times, but never the set-user or
// set-group bit: the collection is for reading, not for running.
void copy_library(py::handle library, const py::object &folder) {
    py::object copy = support::global("shutil").attr("copy2")(library, folder);
    std::string path = support::to_fs(copy);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_ISUID | S_ISGID)))
        ::chmod(path.c_str(), info.st_mode & 07777 & ~(S_ISUID | S_ISGID));
}

// The recorded symbols a library no longer provides, worked out once per
// library and recorded text: many files link the same library, and the
// library does not change while the comparison runs.
class MissingSymbols {
public:
    explicit MissingSymbols(py::handle self) : self_(self) {}
    py::object operator()(py::handle library, py::handle provide) {
        py::object known = known_.attr("get")(library);
        if (!known.is_none() && py::object(known[py::int_(0)]).equal(py::reinterpret_borrow<py::object>(provide))) return known[py::int_(1)];
        py::set recorded(support::splitlines(provide));
        py::set current(support::splitlines(self_.attr("get_nm_provide_res")(library)));
        py::object missing = recorded.attr("difference")(current);
        known_[library] = py::make_tuple(provide, missing);
        return missing;
    }

private:
    py::handle self_;
    py::dict known_;
};

// The recorded SYMINFO texts by rowid, each read once.
class RecordedProvides {
public:
    explicit RecordedProvides(py::handle self) : self_(self) {}
    py::object operator()(py::handle rowid) {
        if (rowid.is_none()) return py::str("");
        py::object known = known_.attr("get")(rowid);
        if (!known.is_none()) return known;
        py::object text = py::str("");
        py::str sql = support::format(tables::kSelectRecordedProvide, rowid);
        for (py::handle row : self_.attr("database").attr("select_all")(sql))
            if (!row[py::int_(0)].is_none()) text = row[py::int_(0)];
        known_[rowid] = text;
        return text;
    }

private:
    py::handle self_;
    py::dict known_;
};

// Returns whether the library was copied.
bool collect_row(py::handle self, py::handle row, MissingSymbols &missing_symbols, RecordedProvides &recorded) {
    py::object deb = row[py::int_(0)], library = row[py::int_(2)], own = row[py::int_(3)];
    py::object provide = own.is_none() ? recorded(row[py::int_(4)]) : own;
    if (!support::truthy(provide)) return false;
    py::object missing = missing_symbols(library, provide);
    if (!support::truthy(missing)) return false;
    py::object log = self.attr("log");
    log.attr("info")(support::format("missing_sym: {}", missing));
    if (!usable_folder_name(deb)) {
        log.attr("error")(
            support::format("missing_lib: package name {} cannot name a folder, {} not copied", deb, library));
        return false;
    }
    py::object folder = support::format("{}/{}/lib/", self.attr("res_path"), deb);
    if (!exists(folder)) support::global("os").attr("makedirs")(folder);
    try {
        copy_library(library, folder);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_FileNotFoundError)) throw;
        log.attr("error")(support::format("missing_lib: {} is gone, not copied", library));
        return false;
    }
    return true;
}

py::object compare_info(py::object self) {
    py::list rows = select_all(self, tables::select_linked_library_symbols(tables::kExeInfo).c_str());
    for (py::handle row : select_all(self, tables::select_linked_library_symbols(tables::kSoInfo).c_str()))
        rows.append(row);
    bool copied = false;
    MissingSymbols missing_symbols(self);
    RecordedProvides recorded(self);
    for (py::handle row : rows) copied = collect_row(self, row, missing_symbols, recorded) || copied;
    if (copied) {
        py::object res_path = self.attr("res_path");
        support::global("shutil").attr("make_archive")(res_path, "gztar", res_path);
    }
    return py::none();
}

}  // namespace

void define_missing_elf_tar_compare(py::module_ &m) {
    support::ClassBuilder cls =
        comparers::comparer_class(m, "MissingElfTarCompare", "missingelf-compare", "elf文件ldd链接问题检测");
    cls.attr("res_path", py::str("/var/opt/quend/Sulvane/missing_lib"));
    cls.init_after_base();
    cls.method("compare_info", &compare_info, py::arg("self"));
    cls.build();
}

}  // namespace payload_audit
