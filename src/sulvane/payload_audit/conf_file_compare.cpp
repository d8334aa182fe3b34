// ConfFileCompare: the recorded configuration files against the installed
// ones, by content checksum.
#include <vector>

#include "common/tables.hpp"
#include "payload_audit.hpp"
#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace payload_audit {

namespace {

const RecordedFiles kConfFiles{"conf", "配置文件"};

py::object conf_file_compare(py::object self) {
    py::list rows(select_all(self, tables::kSelectConfChecksums));
    std::vector<bool> present;
    py::list present_files;
    for (py::handle row : rows) {
        present.push_back(exists(row[py::int_(1)]));
        if (present.back()) present_files.append(row[py::int_(1)]);
    }
    // What `md5sum PATH` prints first, worked out here (a command per file
    // was most of the comparison's time); a file it cannot read (now a
    // folder, or unreadable) gives nothing and so never matches.
    py::list checksums = support::md5sum_fields(present_files);
    size_t next = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        py::handle row = rows[i];
        py::object deb = row[py::int_(0)], file = row[py::int_(1)], check_sum = row[py::int_(2)];
        if (!present[i]) {
            report_lost(self, kConfFiles, deb, file);
            continue;
        }
        if (!check_sum.equal(checksums[next++])) report_changed(self, kConfFiles, deb, file);
    }
    return py::none();
}

// The file's lines, stripped, in the encoding the file is detected in; a
// missing file and any other failure to read give their fixed texts. Only
// a regular file is opened: a FIFO or device counts as unreadable.
py::object read_file_info(py::object self, py::object path) {
    try {
        py::object encoding = self.attr("detect_encoding")(path);
        return support::with_file(support::open_regular_file(path, "r", encoding), [](py::object file) {
            py::list lines;
            for (py::handle line : file) lines.append(support::strip(line));
            return py::object(lines);
        });
    } catch (py::error_already_set &error) {
        if (error.matches(PyExc_FileNotFoundError)) return py::str("not found file");
        if (error.matches(PyExc_OSError)) return py::str("An error occurred while reading the file");
        throw;
    }
}

// The unified diff of the old and the new lines, three lines of context,
// every line stripped and ended with one line break.
py::object is_modify(py::object, py::object base_path_nm, py::object deri_path_nm, py::object path) {
    py::object diff = support::global("difflib").attr("unified_diff")(
        base_path_nm, deri_path_nm, support::format("base-{}", path), support::format("deri-{}", path));
    std::string text;
    for (py::handle line : diff) text += support::strip(line).cast<std::string>() + "\n";
    return py::str(text);
}

}  // namespace

void define_conf_file_compare(py::module_ &m) {
    support::ClassBuilder cls = audit_class(m, "ConfFileCompare", "conf_file_compare", "配置文件检测");
    cls.method("read_file_info", &read_file_info, py::arg("self"), py::arg("path"));
    cls.method("is_modify", &is_modify, py::arg("self"), py::arg("base_path_nm"), py::arg("deri_path_nm"),
               py::arg("path"));
    cls.method("conf_file_compare", &conf_file_compare, py::arg("self"));
    guarded_compare_info(cls, "conf_file_compare");
    cls.build();
}

}  // namespace payload_audit
