// DiffSymCompare: executables whose system libraries no longer provide the
// symbols they provided when the executable was recorded, against the
// installed libraries, a JSON list, the symbol database or the target
// release's packages.
#include "comparers.hpp"

namespace linkage_audit {

void define_diff_sym_compare(py::module_ &m) {
    support::ClassBuilder cls(m, "DiffSymCompare", py::make_tuple(m.attr("BaseCompare")));
    // Set by the driver on the class before construction.
    cls.attr("target_source", py::str(""));
    cls.attr("name", py::str("diff-sym")).attr("description", py::str("符号不兼容检测")).attr("status", py::list());
    // The target release's private APT index and package cache, fixed from
    // result_path at import; the target-release collector uses the same.
    py::str cache_path = support::format("{}/cache", m.attr("result_path"));
    cls.attr("cache_path", cache_path);
    cls.attr("apt_cache", support::format("{}/{}", cache_path, "apt-cache"));
    cls.attr("deb_cache", support::format("{}/{}", cache_path, "deb-cache"));
    cls.init_after_base();
    cls.build();
}

}  // namespace linkage_audit
