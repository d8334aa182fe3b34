// DiffSymCompare: executables whose system libraries no longer provide the
// symbols they provided when the executable was recorded, against the
// installed libraries, a JSON list, the symbol database or the target
// release's packages (that last check is release_symbol_check.cpp).
#include <functional>
#include <utility>
#include <vector>

#include "common/tables.hpp"
#include "common/target_release.hpp"
#include "diff_sym_compare.hpp"
#include "linkage_audit.hpp"
#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/shared_texts.hpp"
#include "support/sql.hpp"
#include "support/text.hpp"

namespace linkage_audit {

namespace {

using support::contains;
using support::sql_literal;
using support::splitlines;
using support::truthy;

using diff_sym::item;
using diff_sym::line_set;

const char *const kRemoved = "shanchu";

py::object first_row(py::handle rows) {
    for (py::handle row : rows) return py::reinterpret_borrow<py::object>(row);
    return py::none();
}

// ---- construction and the ELFINFO lookups ------------------------------------------

const char *const kLookups[] = {"deb_exe_file", "exe_file_sys_sym", "exe_file_sys_lib", "exe_file_self_include",
                                "exe_file_full_provide"};

void setup(py::object self) {
    target_release::set_private_index(self);
    for (const char *name : kLookups) self.attr(name) = py::dict();
}

py::object text_or_empty(py::handle value) {
    return truthy(value) ? py::reinterpret_borrow<py::object>(value) : py::object(py::str(""));
}

// A file met again (in another package, or a repeated row) keeps the
// values of its first row.
void get_lib_sym(py::object self) {
    py::object deb_exe_file = self.attr("deb_exe_file"), sys_lib = self.attr("exe_file_sys_lib"),
               sys_sym = self.attr("exe_file_sys_sym"), full = self.attr("exe_file_full_provide"),
               self_include = self.attr("exe_file_self_include");
    py::object database = self.attr("database");
    StoredSystemSymbols stored(database);
    for (py::handle row : database.attr("select_all")(tables::kSelectSystemLibraryRows)) {
        py::object file = item(row, 1);
        deb_exe_file.attr("setdefault")(item(row, 0), py::list()).attr("append")(file);
        if (contains(sys_sym, file)) continue;
        py::object libs = item(row, 2);
        sys_lib[file] = truthy(libs) ? py::object(splitlines(libs)) : py::object(py::list());
        sys_sym[file] = stored(item(row, 3), libs);
        full[file] = text_or_empty(item(row, 4));
        self_include[file] = text_or_empty(item(row, 5));
    }
}

// ---- installed-library and JSON-list checks ---------------------------------------

// Each library's symbols are read once per check, however many executables
// link it: the texts do not change while the check runs.
class ProvidedSymbols {
public:
    explicit ProvidedSymbols(py::handle self) : self_(py::reinterpret_borrow<py::object>(self)) {}
    py::object operator()(py::handle path) {
        py::object known = cache_.attr("get")(path);
        if (!known.is_none()) return known;
        py::object text = self_.attr("get_nm_provide_res")(path);
        cache_[path] = text;
        return text;
    }

private:
    py::object self_;
    py::dict cache_;
};

// What the libraries of one file provide now, as one text of lines.
using CurrentSymbols = std::function<py::str(py::handle libraries)>;

// The symbols of the base libraries the package ships its own copies of,
// read where ldd found them (first field of each self-include line).
py::set self_included(py::handle entry, ProvidedSymbols &provided) {
    py::set symbols;
    if (!truthy(entry)) return symbols;
    for (py::handle line : splitlines(support::strip(entry))) {
        py::list fields = support::split(line);
        if (fields.size() < 2 || !support::exists(fields[0])) continue;
        for (py::handle symbol : splitlines(provided(fields[0]))) symbols.add(symbol);
    }
    return symbols;
}

void compare_recorded_files(py::object self, ProvidedSymbols &provided, const CurrentSymbols &current_symbols) {
    py::object sys_lib = self.attr("exe_file_sys_lib"), sys_sym = self.attr("exe_file_sys_sym"),
               self_include = self.attr("exe_file_self_include");
    for (py::handle entry : self.attr("deb_exe_file").attr("items")()) {
        py::object deb = item(entry, 0);
        for (py::handle file : item(entry, 1)) {
            py::str current = current_symbols(sys_lib.attr("get")(file, py::list()));
            py::object recorded = sys_sym.attr("get")(file);
            // A program whose libraries provide the very text recorded for
            // it loses nothing: most do, and their texts are large.
            if (!truthy(recorded) || current.equal(recorded)) continue;
            py::set lost = line_set(recorded);
            lost.attr("difference_update")(self_included(self_include.attr("get")(file, ""), provided),
                                           splitlines(current));
            if (lost.size() == 0) continue;
            py::str message = support::format("符号缺失，存在兼容风险：{}", lost);
            self.attr("log").attr("info")(message);
            append_finding(self, deb, message, file);
        }
    }
}

// The symbol texts of a list of libraries, one line break after each
// library's text, joined once per list: most executables share their list.
py::str joined_symbols(support::SharedTexts &texts, const py::list &libraries,
                       const std::function<py::object(py::handle)> &text_of) {
    return texts.joined(py::tuple(libraries), [&] {
        py::list pieces;
        for (py::handle library : libraries) {
            pieces.append(text_of(library));
            pieces.append(py::str("\n"));
        }
        return pieces;
    });
}

void compare_sys_sym(py::object self) {
    ProvidedSymbols provided(self);
    support::SharedTexts joined;
    compare_recorded_files(self, provided, [&](py::handle libraries) {
        py::list present;
        for (py::handle library : libraries) {
            // A lost library ends the reading: what it and the libraries
            // after it provided counts as lost unless found elsewhere.
            if (!support::exists(library)) {
                self.attr("log").attr("error")(support::format("系统库缺失: {}", library));
                break;
            }
            present.append(library);
        }
        return joined_symbols(joined, present, [&](py::handle library) { return provided(library); });
    });
}

void compare_json_sym(py::object self) {
    ProvidedSymbols provided(self);
    support::SharedTexts joined;
    py::object listed = self.attr("deb_json_dict");
    compare_recorded_files(self, provided, [&](py::handle libraries) {
        return joined_symbols(joined, py::list(py::reinterpret_borrow<py::object>(libraries)),
                              [&](py::handle library) {
                                  return contains(listed, library) ? py::object(listed[library]) : provided(library);
                              });
    });
}

// ---- symbol database check ----------------------------------------------------------

py::object select_symbol_db(py::handle self, const py::str &sql) {
    return self.attr("symbol_db").attr("select_all")(sql);
}

bool compare_symbol(py::object self, py::object elf, py::object elf_sym, py::object deb, py::object version) {
    py::object base = first_row(
        select_symbol_db(self, support::format(tables::kSelectSymbolBase, sql_literal(deb), sql_literal(elf))));
    if (base.is_none() || item(base, 0).is_none() || item(base, 1).is_none()) {
        // Without its base list the library's later lists cannot be built;
        // the other libraries are still checked.
        self.attr("log").attr("error")(support::format("no base symbol list in the symbol database: {} ({})", elf, deb));
        return false;
    }
    py::object base_version = item(base, 0);
    py::object target = item(base, 1);
    py::object apt_pkg = support::global("apt_pkg");
    if (apt_pkg.attr("version_compare")(version, base_version).cast<py::int_>() > py::int_(0)) {
        py::object row =
            first_row(select_symbol_db(self, support::format(tables::kSelectSymbolVersion, sql_literal(deb),
                                                             sql_literal(elf), sql_literal(version))));
        if (!row.is_none()) {
            py::object delta = item(row, 0);
            if (py::str(kRemoved).equal(delta)) return false;
            PyObject *changed = PyNumber_Subtract(support::global("SymbolStr")(target).ptr(), delta.ptr());
            if (!changed) throw py::error_already_set();
            target = py::reinterpret_steal<py::object>(changed);
        }
    }
    py::object lacking = item(support::global("SymbolStr").attr("symbol_diff")(elf_sym, target), 1);
    return lacking > py::int_(0);
}

void compare_sys_sym_with_sym_db(py::object self) {
    py::object database = self.attr("database");
    py::dict provided;
    for (py::handle row : database.attr("select_all")(tables::kSelectLinkedSymbols))
        provided[item(row, 0)] = item(row, 1);
    py::dict sources;
    for (auto entry : provided) {
        py::handle elf = entry.first;
        py::object row =
            first_row(select_symbol_db(self, support::format(tables::kSelectSymbolSource, sql_literal(elf))));
        if (!row.is_none()) sources[elf] = item(row, 0);
    }
    py::list losing;
    support::global("apt_pkg").attr("init")();
    py::object name_version = self.attr("name_version");
    for (auto entry : sources) {
        if (!contains(name_version, entry.second)) continue;
        py::object text = text_or_empty(provided.attr("get")(entry.first));
        if (truthy(self.attr("compare_symbol")(entry.first, text, entry.second, name_version[entry.second])))
            losing.append(entry.first);
    }
    for (py::handle elf : losing)
        for (py::handle row :
             database.attr("select_all")(support::format(tables::kSelectLinkingPackages, sql_literal(elf)))) {
            py::object deb = item(row, 0);
            mark(self, "symbol_incompatible uncompat package add:{}", deb);
            append_finding(self, deb, py::str("符号数据库符号兼容检测不通过"), elf);
        }
}

// ---- target-release packages ----------------------------------------------------------

// The rows of one package as or-groups: the table holds one row per
// alternative with nothing to tell which belong together, so the installed
// package's Depends field puts the alternatives of each of its or-groups
// back into one entry. Rows it does not account for (the owners of the
// package's libraries) are entries of their own.
py::list regroup(py::handle rows, py::handle declared) {
    std::vector<std::pair<bool, py::tuple>> expected;  // (first of its group, alternative)
    for (py::handle group : declared) {
        bool first = true;
        for (py::handle alternative : group) {
            expected.emplace_back(first, py::tuple(py::reinterpret_borrow<py::object>(alternative)));
            first = false;
        }
    }
    py::list entries;
    std::size_t next = 0;
    for (py::handle row : rows) {
        if (next < expected.size() && expected[next].second.equal(row)) {
            if (expected[next].first || entries.size() == 0) entries.append(py::list());
            entries[entries.size() - 1].attr("append")(row);
            ++next;
            continue;
        }
        py::list single;
        single.append(row);
        entries.append(single);
    }
    return entries;
}

py::dict get_deb_depends_dict(py::object self) {
    py::dict rows;
    for (py::handle row : self.attr("database").attr("select_all")(tables::kSelectTargetDepends))
        rows.attr("setdefault")(item(row, 0), py::list())
            .attr("append")(py::make_tuple(item(row, 1), item(row, 2), item(row, 3)));
    py::dict depends;
    for (auto package : rows)
        depends[package.first] = regroup(package.second, target_release::declared_depends(package.first));
    return depends;
}

// A dependency the release does not meet is a finding; a failed download
// is only logged.
void download_deb_depends(py::object self, py::object deb_depends_dict) {
    target_release::DownloadReport report;
    report.missing = [&](py::handle deb, py::handle, py::handle line) {
        append_finding(self, deb, py::str("依赖库缺失"), line);
    };
    report.failure_line = [](py::handle deb, py::handle name) {
        return support::format("下载 {} 的依赖 {} 失败:", deb, name);
    };
    target_release::download_dependencies(self, deb_depends_dict, report);
}

// ---- entry --------------------------------------------------------------------------

void compare_info(py::object self) {
    if (!has_database(self)) return;
    if (truthy(support::global("BaseCompare").attr("compare_flag"))) {
        py::object depends = self.attr("get_deb_depends_dict")();
        self.attr("download_deb_depends")(depends);
        self.attr("clean_current_path")();
        self.attr("unzip_deb")();
        self.attr("compare_newosinfo_sys_sym")();
        return;
    }
    self.attr("get_lib_sym")();
    if (truthy(self.attr("deb_json_dict")))
        self.attr("compare_json_sym")();
    else
        self.attr("compare_sys_sym")();
}

}  // namespace

void define_diff_sym_compare(py::module_ &m) {
    support::ClassBuilder cls(m, "DiffSymCompare", py::make_tuple(m.attr("BaseCompare")));
    // Set by the driver on the class before construction.
    cls.attr("target_source", py::str(""));
    cls.attr("name", py::str("diff-sym")).attr("description", py::str("符号不兼容检测")).attr("status", py::list());
    // The target release's private APT index and package cache, fixed from
    // result_path at import; the target-release collector uses the same.
    target_release::define_cache_folders(cls, m.attr("result_path"));
    cls.init_after_base(&setup);
    cls.method("get_lib_sym", &get_lib_sym, py::arg("self"));
    cls.method("compare_sys_sym", &compare_sys_sym, py::arg("self"));
    cls.method("compare_json_sym", &compare_json_sym, py::arg("self"));
    cls.method("compare_newosinfo_sys_sym", &compare_newosinfo_sys_sym, py::arg("self"));
    cls.method("compare_symbol", &compare_symbol, py::arg("self"), py::arg("elf"), py::arg("elf_sym"), py::arg("deb"),
               py::arg("version"));
    cls.method("compare_sys_sym_with_sym_db", &compare_sys_sym_with_sym_db, py::arg("self"));
    cls.method("compare_info", &compare_info, py::arg("self"));
    cls.method(
        "target_os_deb_version",
        [](py::object self, py::object deb) { return target_release::target_os_deb_version(self, deb); },
        py::arg("self"), py::arg("deb"));
    cls.method("get_deb_depends_dict", &get_deb_depends_dict, py::arg("self"));
    cls.method(
        "clean_current_path", [](py::object self) { target_release::clean_current_path(self); }, py::arg("self"));
    cls.method(
        "unzip_deb", [](py::object self) { target_release::unzip_deb(self); }, py::arg("self"));
    cls.method("download_deb_depends", &download_deb_depends, py::arg("self"), py::arg("deb_depends_dict"));
    cls.build();
}

}  // namespace linkage_audit
