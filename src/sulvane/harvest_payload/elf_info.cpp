// ElfInfo: how every ELF file of the checked packages links, what it requires
// and provides, which libraries it may dlopen and which base runtime
// libraries its packages carry copies of.
//
// The facts about single files come from the collector base through `self`
// (ldd, symbols, strings, file type), so a driver's subclass or a test's
// replacement is honoured; the scan itself, the name index, the dlopen name
// matching and the symbol closure run here.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/check_context.hpp"
#include "common/elf_reader.hpp"
#include "common/ldd.hpp"
#include "common/tables.hpp"
#include "harvest_payload.hpp"
#include "package_files.hpp"
#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/shared_texts.hpp"
#include "support/sql.hpp"
#include "support/text.hpp"
#include "support/jobs_ahead.hpp"
#include "support/memory.hpp"

namespace harvest_payload {

namespace {

using support::truthy;
using support::contains;
using support::startswith;
using support::unpack_pair;

// System libraries are told by a plain prefix, so /lib64, /usr/lib64 and
// /usr/libexec count too.
bool is_system_path(py::handle path) { return startswith(path, "/usr/lib") || startswith(path, "/lib"); }

bool is_absolute(py::handle path) { return startswith(path, "/"); }

// The texts of a cell that grows item by item, joined once at the end.
class Cell {
public:
    // `text + "\n"`, with Python's own error for a text that is not a str;
    // a str is not copied here, only once by the join (symbol texts are
    // large and the same library's comes in every program's row).
    void add_line(py::handle text) {
        // Kept for the life of the process: it must outlive the interpreter's teardown.
        static const py::handle newline = py::str("\n").release();
        if (PyUnicode_Check(text.ptr())) {
            parts_.append(text);
            parts_.append(newline);
            return;
        }
        PyObject *joined = PyNumber_Add(text.ptr(), newline.ptr());
        if (!joined) throw py::error_already_set();
        parts_.append(py::reinterpret_steal<py::object>(joined));
    }
    py::str text() const { return py::str("").attr("join")(parts_); }
    // The same text, joined once for every cell of the same parts (the
    // symbol texts of a program's system libraries).
    py::str shared_text(support::SharedTexts &texts) const {
        for (py::handle part : parts_)
            if (!PyUnicode_CheckExact(part.ptr())) return text();
        return texts.joined(py::tuple(parts_), [this] { return parts_; });
    }

private:
    py::list parts_;
};

// The first match of the expression lib.*\.so\S* in `text`, with Python's
// semantics: "." stops at a newline, the greedy middle runs to the last
// ".so" of the line, and \S is anything but Unicode white space. Returns
// None when the text holds no match.
py::object first_library_name(py::handle text) {
    PyObject *s = text.ptr();
    if (!PyUnicode_Check(s)) {
        // Not a str: the expression engine's own error says why.
        py::module_::import("re").attr("findall")("lib.*\\.so\\S*", text);
        return py::none();
    }
    const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    auto at = [&](Py_ssize_t i) { return PyUnicode_READ(kind, data, i); };
    auto matches = [&](Py_ssize_t i, const char *word) {
        for (int k = 0; k < 3; ++k)
            if (at(i + k) != static_cast<Py_UCS4>(word[k])) return false;
        return true;
    };
    Py_ssize_t line_start = 0;
    while (line_start < n) {
        Py_ssize_t line_end = line_start;
        while (line_end < n && at(line_end) != '\n') ++line_end;
        Py_ssize_t last_so = -1;
        for (Py_ssize_t i = line_end - 3; i >= line_start; --i)
            if (matches(i, ".so")) {
                last_so = i;
                break;
            }
        for (Py_ssize_t p = line_start; last_so >= 0 && p + 3 <= last_so; ++p) {
            if (!matches(p, "lib")) continue;
            Py_ssize_t end = last_so + 3;
            while (end < n && !Py_UNICODE_ISSPACE(at(end))) ++end;
            PyObject *name = PyUnicode_Substring(s, p, end);
            if (!name) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(name);
        }
        line_start = line_end + 1;
    }
    return py::none();
}

// What the walk will ask of a file, read ahead into the process's ELF
// cache: whether it is an ELF file and its kind, and for a program or
// library outside /usr/share its libraries and symbols, and the strings that
// can name a library where it uses dlopen.
void read_ahead(elf::Cache &cache, const std::string &file) {
    try {
        cache.is_elf(file);
    } catch (const std::system_error &) {
        // The walk asks again and meets the error itself.
    }
    const elf::Kind kind = cache.kind(file);
    if ((kind != elf::Kind::Executable && kind != elf::Kind::SharedLibrary) || file.rfind("/usr/share", 0) == 0)
        return;
    cache.dynamic(file);
    if (cache.symbol_texts(file)->undefined.find("dlopen") != std::string::npos) cache.library_strings(file);
}

// The walk's files read ahead on the workers while it goes on, so that it
// mostly finds its answers ready; a file's answer says it was read.
class FilesAhead : public support::AnswersAhead<bool> {
public:
    FilesAhead(std::vector<std::string> files, elf::Cache &cache)
        : support::AnswersAhead<bool>(std::move(files), 64,
                                      [&cache](const Batch &batch, std::vector<std::optional<bool>> &answers) {
                                          for (std::size_t i = 0; i < batch.size(); ++i) {
                                              read_ahead(cache, batch[i]);
                                              answers[i] = true;
                                          }
                                      }) {}
};

// The strings of a dlopen user that can hold a library name. The base's
// strings tell those themselves (the ones that hold ".so"), read ahead and
// without making the millions of others a large program has; any other
// answer is walked whole.
py::object strings_with_library_names(py::handle self, py::handle file, FilesAhead &ahead) {
    if (PyUnicode_Check(file.ptr())) {
        const std::string path = support::to_fs(file);
        py::gil_scoped_release unlocked;
        ahead.wait(path);
    }
    py::object strings = self.attr("get_strings_res")(file);
    py::object library_strings = py::getattr(strings, "library_strings", py::none());
    return library_strings.is_none() ? strings : library_strings();
}

// The library names a dlopen user mentions in its strings, each once, in the
// order first met.
py::object dlopen_names(py::handle self, py::handle file, FilesAhead &ahead) {
    py::list names;
    py::set seen;
    for (py::handle string : strings_with_library_names(self, file, ahead)) {
        py::object name = first_library_name(string);
        if (name.is_none() || seen.contains(name)) continue;
        seen.add(name);
        names.append(name);
    }
    return names;
}

// Everything one call of collect_elf_file gathers before writing it out.
struct Scan {
    py::object self;
    py::object log;
    py::object ignore_lib;
    py::dict sym_elf;
    py::list so_rows, exe_rows, dlopen_rows, sym_rows, skip_rows;
    FilesAhead *files_ahead = nullptr;
    // Each library's provided symbols, asked once per walk: every program
    // names libc; and the texts joined of them, once per list of libraries
    // met lately: the rows are written as they are made, and the programs
    // of a package mostly link the same few lists.
    py::dict provided;
    support::SharedTexts joined{16};
};

py::object provided_symbols(Scan &scan, py::handle library) {
    if (scan.provided.contains(library)) return scan.provided[library];
    py::object symbols = scan.self.attr("get_nm_provide_res")(library);
    scan.provided[library] = symbols;
    return symbols;
}

void advance_progress(py::handle self) {
    py::object progress = self.attr("vesk_process");
    if (!truthy(progress)) return;
    py::object count = self.attr("progress_percect");
    if (!truthy(count)) return;
    self.attr("progress_percect") = count + py::int_(1);
    progress.attr("send_progress_signal")(self.attr("progress_percect"));
}

// The libraries one library or executable links against outside its package,
// and the names it may dlopen.
void record_dependencies(Scan &scan, py::handle pkg, py::handle file, const py::set &own_files, py::list &rows) {
    py::object ldd = scan.self.attr("parse_ldd_res")(file, pkg);
    if (!truthy(ldd)) return;
    py::object require_nm = scan.self.attr("get_nm_require_res")(file);
    if (contains(require_nm, "dlopen")) {
        py::object names = dlopen_names(scan.self, file, *scan.files_ahead);
        if (py::len(names)) scan.dlopen_rows.append(py::make_tuple(pkg, file, py::str("\n").attr("join")(names)));
    }
    for (py::handle elf : ldd) {
        if (own_files.contains(elf) || contains(elf, "not found")) continue;
        if (!scan.sym_elf.contains(elf)) scan.sym_elf[elf] = provided_symbols(scan, elf);
        rows.append(py::make_tuple(pkg, file, elf, tables::kLinkProvide));
    }
}

void first_pass(Scan &scan) {
    py::object deb_dict = scan.self.attr("deb_dict");
    py::int_ total(py::len(deb_dict));
    long deb_count = 1;
    for (py::handle item : deb_dict.attr("items")()) {
        auto [pkg, pkg_file_list] = unpack_pair(item);
        py::object desktop_exec = support::global("ElfInfo").attr("_desktop_exec_map").attr("get")(pkg);
        auto [is_virtual, virtual_type] =
            unpack_pair(support::global("is_virtual_app")(pkg, pkg_file_list, desktop_exec));
        if (truthy(is_virtual)) {
            py::object type_desc = support::global("VIRTUAL_APP_TYPES").attr("get")(virtual_type, virtual_type);
            scan.log.attr("info")(support::format("跳过虚拟化应用: {} (类型: {})", pkg, type_desc));
            scan.skip_rows.append(py::make_tuple(pkg, virtual_type));
            ++deb_count;
            continue;
        }
        scan.log.attr("info")(support::format("开始收集 {} 包内elf信息[{}/{}]", pkg, deb_count, total));
        ++deb_count;
        advance_progress(scan.self);

        py::set own_files(pkg_file_list);
        for (py::handle file : pkg_file_list) {
            py::object file_type = scan.self.attr("parse_elf_file_type_new")(file);
            if (!support::readable(file) || startswith(file, "/usr/share")) continue;
            if (file_type.equal(py::str("lib")))
                record_dependencies(scan, pkg, file, own_files, scan.so_rows);
            if (file_type.equal(py::str("exe")))
                record_dependencies(scan, pkg, file, own_files, scan.exe_rows);
        }
    }
    for (auto entry : scan.sym_elf)
        scan.sym_rows.append(py::make_tuple(entry.first, support::basename(entry.first), entry.second));
}

// Whether a library that ldd could not find is carried by the package itself.
bool shipped_by_package(py::handle self, py::handle pkg, py::handle lib_name) {
    py::dict index = self.attr("_basename_index");
    if (!index.contains(lib_name)) return false;
    py::object own = self.attr("deb_dict").attr("get")(pkg, py::list());
    for (py::handle candidate : index[lib_name])
        if (contains(own, candidate)) return true;
    return false;
}

// The ELFINFO row of an executable: its libraries, the system ones with their
// symbols, a base runtime library its private libraries use with the
// package's copy of it, and what nothing provides.
py::tuple executable_row(Scan &scan, py::handle pkg, py::handle file, py::handle ldd, bool full_scan) {
    py::object self = scan.self;
    Cell ldd_sys, ldd_sys_provide, ldd_sys_full_provide, no_ldd_sys;
    py::object self_include = py::str("");
    for (py::handle item : ldd) {
        py::object elf = py::reinterpret_borrow<py::object>(item);
        if (contains(elf, "not found")) {
            if (contains(elf, "=>") && !shipped_by_package(self, pkg, support::split(elf)[0]))
                no_ldd_sys.add_line(elf);
            continue;
        }
        if (!is_absolute(elf)) {
            py::object resolved = self.attr("_resolve_lib_path")(elf, pkg);
            if (resolved.is_none()) continue;
            elf = resolved;
        }
        if (is_system_path(elf)) {
            ldd_sys.add_line(elf);
            ldd_sys_provide.add_line(provided_symbols(scan, elf));
            if (full_scan) ldd_sys_full_provide.add_line(self.attr("_collect_full_dep_symbols")(elf, py::set()));
            continue;
        }
        py::object ldd_l2 = self.attr("parse_ldd_res")(elf);
        if (ldd_l2.is_none()) continue;
        for (py::handle l2_item : ldd_l2) {
            py::object l2_lib = py::reinterpret_borrow<py::object>(l2_item);
            if (!is_absolute(l2_lib)) {
                py::object resolved = self.attr("_resolve_lib_path")(l2_lib, pkg);
                if (resolved.is_none()) continue;
                l2_lib = resolved;
            }
            if (full_scan && is_system_path(l2_lib))
                ldd_sys_full_provide.add_line(provided_symbols(scan, l2_lib));
            if (!contains(scan.ignore_lib, support::basename(l2_lib))) continue;
            py::object self_lib = self.attr("_resolve_lib_path")(l2_lib, pkg);
            if (!truthy(self_lib)) continue;
            self_include = support::format("{} {} {}\n", l2_lib, self_lib, self.attr("init_md5sum")(self_lib));
        }
    }
    py::object require = self.attr("get_nm_require_res")(file);
    return py::make_tuple(pkg, file, require, " ", py::str("\n").attr("join")(ldd), ldd_sys.text(),
                          ldd_sys_provide.shared_text(scan.joined), ldd_sys_full_provide.shared_text(scan.joined),
                          self_include, "exe",
                          no_ldd_sys.text());
}

// The row kind follows the file name, not the ELF header.
bool named_like_library(py::handle file_name) {
    return startswith(file_name, "lib") || support::endswith(file_name, ".so") || contains(file_name, ".so.");
}

// The ELFINFO rows go into the database as the walk makes them: they hold
// the symbol texts of every program's system libraries, over a gigabyte in
// all, which the walk would otherwise hold until its end.
void second_pass(Scan &scan) {
    py::object self = scan.self;
    py::object high_permission = self.attr("High_permission_file");
    bool full_scan = truthy(self.attr("full_scan"));
    py::object insert = self.attr("database").attr("insert");
    const py::str elf_insert(tables::kElfInfo.insert());
    for (py::handle item : self.attr("deb_dict").attr("items")()) {
        auto [pkg, pkg_file_list] = unpack_pair(item);
        for (py::handle file : pkg_file_list) {
            if (!support::readable(file)) {
                high_permission.attr("setdefault")(pkg, py::list()).attr("append")(file);
                continue;
            }
            if (!truthy(self.attr("is_elf")(file)) || startswith(file, "/usr/share")) continue;
            py::object ldd = self.attr("parse_ldd_res")(file, pkg);
            if (!truthy(ldd)) continue;
            if (named_like_library(support::basename(file))) {
                py::object provide = self.attr("get_nm_provide_res")(file);
                insert(elf_insert, py::make_tuple(pkg, file, "", provide, "", "", "", "", "", "so", ""));
            } else {
                insert(elf_insert, executable_row(scan, pkg, file, ldd, full_scan));
            }
        }
    }
}

void write_rows(Scan &scan) {
    scan.log.attr("info")("开始批量插入数据...");
    py::object database = scan.self.attr("database");
    const std::pair<const support::Table *, py::list *> batches[] = {
        {&tables::kSoInfo, &scan.so_rows},         {&tables::kExeInfo, &scan.exe_rows},
        {&tables::kDlopenInfo, &scan.dlopen_rows}, {&tables::kSymInfo, &scan.sym_rows},
        {&tables::kSkippedVirtualAppInfo, &scan.skip_rows}};
    for (const auto &[table, rows] : batches)
        if (py::len(*rows)) database.attr("insert_batch")(table->insert(), *rows);
    scan.log.attr("info")("ELF信息收集完成");
}

// Those outside /usr/share, where the walk looks for ELF files: their ldd
// answers run on all cores while the walk goes on.
std::vector<std::string> outside_shared_data(const std::vector<std::string> &files) {
    std::vector<std::string> outside;
    for (const std::string &file : files)
        if (file.rfind("/usr/share", 0) != 0) outside.push_back(file);
    return outside;
}

void walk_elf_files(py::object self) {
    Scan scan;
    scan.self = self;
    scan.log = self.attr("log");
    scan.log.attr("info")("开始收集ELF信息");
    scan.ignore_lib = support::global("ignore_lib");
    std::vector<std::string> files = package_files(self);
    ldd::WalkAhead ldd_ahead(outside_shared_data(files));
    std::shared_ptr<check_context::Context> context = check_context::current();
    FilesAhead files_ahead(std::move(files), context->elf_cache());
    scan.files_ahead = &files_ahead;
    first_pass(scan);
    second_pass(scan);
    write_rows(scan);
}

void collect_elf_file(py::object self) {
    walk_elf_files(self);
    // Its texts, rows and answers ahead are freed by now.
    support::return_freed_memory();
}

void build_basename_index(py::object self) {
    py::dict index = self.attr("_basename_index");
    index.clear();
    for (py::handle item : self.attr("deb_dict").attr("items")()) {
        auto [pkg, pkg_files] = unpack_pair(item);
        for (py::handle file_path : pkg_files)
            index.attr("setdefault")(support::basename(file_path), py::list()).attr("append")(file_path);
    }
}

py::object resolve_lib_path(py::object self, py::object lib_name, py::object pkg_name) {
    py::dict index = self.attr("_basename_index");
    py::object name = support::basename(lib_name);
    if (!index.contains(name)) return lib_name;
    py::object candidates = index[name];
    py::object deb_dict = self.attr("deb_dict");
    if (truthy(pkg_name) && contains(deb_dict, pkg_name)) {
        py::object own = deb_dict[pkg_name];
        for (py::handle candidate : candidates)
            if (contains(own, candidate)) return py::reinterpret_borrow<py::object>(candidate);
        return py::none();
    }
    return candidates[py::int_(0)];
}

// The provided symbols of a library and of every system library below it,
// memoised per (library, chain of callers); a library met again on its own
// chain closes a cycle and adds nothing.
py::object collect_full_dep_symbols(py::object self, py::object lib_path, py::object visited) {
    if (visited.is_none()) visited = py::set();
    py::dict memo = self.attr("_symbol_cache");
    py::tuple key = py::make_tuple(lib_path, py::frozenset(visited));
    if (memo.contains(key)) return memo[key];
    if (contains(visited, lib_path)) return py::str("");
    visited.attr("add")(lib_path);
    py::list parts;
    parts.append(self.attr("get_nm_provide_res")(lib_path));
    py::object ldd_l2 = self.attr("parse_ldd_res")(lib_path);
    if (truthy(ldd_l2)) {
        for (py::handle l2_lib : ldd_l2) {
            if (contains(l2_lib, "not found")) continue;
            py::object resolved = self.attr("_resolve_lib_path")(l2_lib);
            if (!PyUnicode_Check(resolved.ptr()) || !truthy(resolved) || !is_system_path(resolved)) continue;
            parts.append(py::str("\n"));
            parts.append(self.attr("_collect_full_dep_symbols")(resolved, visited.attr("copy")()));
        }
    }
    py::object symbols = py::len(parts) == 1 ? py::object(parts[0]) : py::object(py::str("").attr("join")(parts));
    memo[key] = symbols;
    return symbols;
}

const char *const kClosureDoc =
    "\n"
    "        递归收集库的所有层级依赖符号（全量依赖符号收集）\n"
    "        @param lib_path: 库文件路径\n"
    "        @param visited: 已访问的库路径集合，用于防止循环依赖\n"
    "        @return: 所有层级依赖的符号集合\n"
    "        ";

}  // namespace

void define_elf_info(py::module_ &m) {
    support::ClassBuilder builder = support::collector_class(
        m, "ElfInfo", m.attr("BaseDebInfo"), "elfinfo", "收集软件包内可执行文件链接信息", tables::kElfInfo.create());
    const support::ClassRef &cls = builder.self_class();
    builder.attr("table_exe", tables::kExeInfo.create())
        .attr("table_so", tables::kSoInfo.create())
        .attr("table_sym", tables::kSymInfo.create())
        .attr("table_dlopen", tables::kDlopenInfo.create())
        .attr("table_skip", tables::kSkippedVirtualAppInfo.create())
        .attr("_desktop_exec_map", py::dict())
        .method(
            "__init__",
            [cls](py::object self, py::object vesk_process, py::object progress_percect, py::object full_scan,
                  py::args args, py::kwargs kwargs) {
                support::super(cls, self).attr("__init__")(*args, **kwargs);
                self.attr("vesk_process") = vesk_process;
                self.attr("progress_percect") = progress_percect;
                self.attr("full_scan") = full_scan;
                self.attr("_basename_index") = py::dict();
                self.attr("_build_basename_index")();
                self.attr("_symbol_cache") = py::dict();
                self.attr("log").attr("info")(truthy(full_scan) ? "全量扫描已开启" : "进行ELF简易扫描");
            },
            py::arg("self"), py::arg("vesk_process") = py::none(), py::arg("progress_percect") = py::none(),
            py::arg("full_scan") = false)
        .method(
            "_build_basename_index", [](py::object self) { build_basename_index(self); }, py::arg("self"),
            py::doc("构建 basename -> full_path 索引，加速库文件查找"))
        .method("_resolve_lib_path", &resolve_lib_path, py::arg("self"), py::arg("lib_name"),
                py::arg("pkg_name") = py::none(), py::doc("使用索引快速解析库路径 - O(1) 查找"))
        .method(
            "create_table",
            [](py::object self) {
                py::object database = self.attr("database");
                for (const char *table : {"table", "table_exe", "table_so", "table_sym", "table_dlopen", "table_skip"})
                    database.attr("create_table")(self.attr(table));
            },
            py::arg("self"))
        .method("collect_elf_file", &collect_elf_file, py::arg("self"))
        .method(
            "collect_info", [](py::object self) { self.attr("collect_elf_file")(); }, py::arg("self"))
        .method("_collect_full_dep_symbols", &collect_full_dep_symbols, py::arg("self"), py::arg("lib_path"),
                py::arg("visited") = py::none(), py::doc(kClosureDoc))
        .method(
            "run",
            [cls](py::object self) {
                support::super(cls, self).attr("run")();
                return self.attr("progress_percect");
            },
            py::arg("self"))
        .build();
}

}  // namespace harvest_payload
