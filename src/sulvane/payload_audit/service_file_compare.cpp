// ServiceFileCompare: the recorded systemd service files against the
// installed ones.
#include "payload_audit.hpp"

#include "common/tables.hpp"

#include "support/classes.hpp"
#include "support/pyops.hpp"

namespace payload_audit {

namespace {

const RecordedFiles kServiceFiles{"service", "服务文件"};

// Each row gives package, file and recorded checksum; each file leads to at most one verdict,
// changed or lost.
py::object service_file_compare(py::object self) {
    py::object rows = select_all(self, tables::kSelectServiceFiles);
    // An empty result is logged as info, and nothing is reported.
    if (!support::truthy(rows)) {
        self.attr("log").attr("info")("无service文件");
        return py::none();
    }
    // "-1" marks a file that was recorded without a checksum.
    py::str never_recorded("-1");
    for (py::handle row : rows) {
        py::object deb = row[py::int_(0)], file = row[py::int_(1)], md5 = row[py::int_(2)];
        // Only a present file with a real checksum is compared against init_md5sum. A missing
        // file, or one recorded as "-1" even if present, goes to report_lost.
        if (exists(file) && !md5.equal(never_recorded)) {
            if (!md5.equal(self.attr("init_md5sum")(file))) report_changed(self, kServiceFiles, deb, file);
            continue;
        }
        report_lost(self, kServiceFiles, deb, file);
    }
    return py::none();
}

}  // namespace

void define_service_file_compare(py::module_ &m) {
    support::ClassBuilder cls = audit_class(m, "ServiceFileCompare", "service_file_compare", "服务文件检测");
    cls.method("service_file_compare", &service_file_compare, py::arg("self"));
    guarded_compare_info(cls, "service_file_compare");
    cls.build();
}

}  // namespace payload_audit
