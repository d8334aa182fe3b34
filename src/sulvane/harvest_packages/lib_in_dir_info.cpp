// LibInDirInfo: the shared libraries of an old and a new library folder,
// their provided symbols, a verdict per library name and the analysis of
// symbols that moved between libraries, went missing or are defined twice.
//
// The ELF questions (type, library name, provided symbols) go through the
// object, so a subclass's answers take effect; everything done with the
// answers (line splitting, the symbol maps, the verdicts, the analysis and
// the two report texts) runs here over all symbols at once.
#include "harvest_packages.hpp"

#include "common/tables.hpp"
#include "support/classes.hpp"
#include "support/commands.hpp"
#include "support/file_system.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/sql.hpp"
#include "support/text.hpp"

namespace harvest_packages {

namespace {

// Where a library name has no recorded file.
const char *const kUnknown = "未知";

bool equals(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// mapping.get(key, default) for any mapping.
py::object get_or(py::handle mapping, py::handle key, py::handle fallback) {
    return mapping.attr("get")(key, fallback);
}

// ---- folder check and listing --------------------------------------------------

py::object path_init(py::object self) {
    py::str empty("");
    py::object old_path = self.attr("old_path"), new_path = self.attr("new_path");
    const char *problem = nullptr;
    if (equals(old_path, empty))
        problem = "低版本路径为空";
    else if (equals(new_path, empty))
        problem = "高版本路径为空";
    else if (!support::exists(old_path))
        problem = "低版本路径不存在";
    else if (!support::exists(new_path))
        problem = "高版本路径不存在";
    if (problem) {
        self.attr("log").attr("error")(problem);
        return py::none();
    }
    return py::int_(1);
}

py::object create_table(py::object self) {
    py::object database = self.attr("database");
    database.attr("create_table")(self.attr("table_old"));
    database.attr("create_table")(self.attr("table_new"));
    return py::none();
}

// Regular files below the folder, as find lists them: in directory order,
// links below the folder left out, so a library counts once under its real
// file. A folder named through a link (/lib on a merged /usr) is followed.
// The folder is one argument of find, never a shell word nor an expression; each name comes
// back whole, NUL-ended (a blank at its end or a line break in it is part
// of the name), in the file-system encoding so no byte of a name ends the
// run.
py::list get_dir_so_list(py::object self, py::object so_dir) {
    support::Command find = support::argv({"find", "-H", support::as_operand(support::to_fs(so_dir)), "-type", "f", "-print0"});
    find.err = support::Stream::Discard;
    const std::string listing = support::run(find).out;
    py::list libraries;
    py::str lib("lib");
    for (std::size_t start = 0, end; (end = listing.find('\0', start)) != std::string::npos; start = end + 1) {
        py::str path = support::from_fs(listing.substr(start, end - start));
        if (equals(self.attr("parse_file_type")(path), lib)) libraries.append(path);
    }
    return libraries;
}

// ---- one side's libraries ------------------------------------------------------

struct Side {
    py::dict symbols;      // library name -> its symbol lines
    py::dict paths;        // library name -> path of its file
    py::dict sym_to_lib;   // symbol -> names of the libraries providing it
};

Side read_side(py::object self, py::handle library_paths, const support::Table &table) {
    Side side;
    py::object database = self.attr("database");
    for (py::handle path : library_paths) {
        py::object text = self.attr("get_nm_provide_res")(path);
        py::object name = self.attr("get_so_name")(path);
        py::list lines = support::splitlines(text);
        side.paths[name] = path;
        side.symbols[name] = lines;
        for (py::handle line : lines) {
            PyObject *names = PyDict_GetItemWithError(side.sym_to_lib.ptr(), line.ptr());
            if (!names && PyErr_Occurred()) throw py::error_already_set();
            if (names) {
                if (PyList_Append(names, name.ptr()) < 0) throw py::error_already_set();
            } else {
                py::list first;
                first.append(name);
                side.sym_to_lib[line] = first;
            }
        }
        // A name that is not UTF-8 is stored as its file-system bytes.
        database.attr("insert")(table.insert(),
                                py::make_tuple(support::storable(name), support::storable(path), support::storable(text)));
    }
    return side;
}

// Items of `lines` missing from `other`, each once, in the order of `lines`.
py::list missing_from(py::handle lines, const py::set &other) {
    py::set seen;
    py::list result;
    for (py::handle line : lines) {
        if (other.contains(line) || seen.contains(line)) continue;
        seen.add(line);
        result.append(line);
    }
    return result;
}

py::object verdict(py::handle name, const Side &old_side, const Side &new_side) {
    bool in_old = old_side.paths.contains(name), in_new = new_side.paths.contains(name);
    if (!in_new) return support::format("缺失库 {}", old_side.paths[name]);
    if (!in_old) return support::format("新增库 {}", new_side.paths[name]);
    py::object old_lines = old_side.symbols[name], new_lines = new_side.symbols[name];
    py::list removed = missing_from(old_lines, py::set(new_lines));
    if (removed.size() > 0) return removed;
    py::list added = missing_from(new_lines, py::set(old_lines));
    if (added.size() > 0) return support::format("无接口删减 ,新增 {} 个接口 ", added.size());
    return support::format("无接口改动 {} {}", old_side.paths[name], new_side.paths[name]);
}

// Library names of both folders, the old folder's first, each once.
py::dict verdicts(const Side &old_side, const Side &new_side) {
    py::dict result;
    for (const py::dict *paths : {&old_side.paths, &new_side.paths})
        for (auto item : *paths)
            if (!result.contains(item.first)) result[item.first] = verdict(item.first, old_side, new_side);
    return result;
}

py::object collect_info(py::object self) {
    py::object old_list = self.attr("get_dir_so_list")(self.attr("old_path"));
    py::object new_list = self.attr("get_dir_so_list")(self.attr("new_path"));
    Side old_side = read_side(self, old_list, tables::kOldLibInfo);
    Side new_side = read_side(self, new_list, tables::kNewLibInfo);
    py::dict res_dict = verdicts(old_side, new_side);
    py::object migration_analysis = self.attr("analyze_symbol_migration")(old_side.sym_to_lib, new_side.sym_to_lib,
                                                                           old_side.paths, new_side.paths);
    self.attr("save_results")(res_dict, migration_analysis);
    return py::none();
}

// ---- symbol migration ------------------------------------------------------------

bool share_a_name(py::handle old_libs, py::handle new_libs) {
    for (py::handle old_name : old_libs)
        for (py::handle new_name : new_libs)
            if (equals(old_name, new_name)) return true;
    return false;
}

py::dict entry(std::initializer_list<std::pair<const char *, py::object>> items) {
    py::dict result;
    for (const auto &item : items) result[item.first] = item.second;
    return result;
}

py::dict analyze_symbol_migration(py::object, py::object old_sym_to_lib, py::object new_sym_to_lib,
                                  py::object old_so_path_dict, py::object new_so_path_dict) {
    py::list migrated, missing, duplicated;
    py::str unknown(kUnknown);
    for (py::handle item : old_sym_to_lib.attr("items")()) {
        auto [symbol, old_libs] = support::unpack_pair(item);
        if (!support::contains(new_sym_to_lib, symbol)) {
            py::list old_paths;
            for (py::handle name : old_libs) old_paths.append(get_or(old_so_path_dict, name, unknown));
            missing.append(entry({{"symbol", symbol}, {"old_libs", old_libs}, {"old_paths", old_paths}}));
            continue;
        }
        py::object new_libs = new_sym_to_lib[symbol];
        if (!share_a_name(old_libs, new_libs))
            for (py::handle from : old_libs)
                for (py::handle to : new_libs)
                    migrated.append(entry({{"symbol", symbol},
                                           {"from_lib", py::reinterpret_borrow<py::object>(from)},
                                           {"to_lib", py::reinterpret_borrow<py::object>(to)},
                                           {"old_path", get_or(old_so_path_dict, from, unknown)},
                                           {"new_path", get_or(new_so_path_dict, to, unknown)}}));
        if (py::len(old_libs) > 1)
            duplicated.append(entry({{"symbol", symbol}, {"old_libs", old_libs}, {"type", py::str("old_version")}}));
        if (py::len(new_libs) > 1)
            duplicated.append(entry({{"symbol", symbol}, {"new_libs", new_libs}, {"type", py::str("new_version")}}));
    }
    return entry({{"migrated_symbols", migrated}, {"missing_symbols", missing}, {"duplicated_symbols", duplicated}});
}

// ---- reports -------------------------------------------------------------------

// A report's text, built piece by piece and written whole: a run that fails
// half-way leaves the previous report as it was.
class Report {
public:
    Report &operator<<(py::handle piece) {
        pieces_.append(piece);
        return *this;
    }
    Report &operator<<(const char *piece) { return *this << py::str(piece); }
    Report &operator<<(std::size_t number) { return *this << py::str(py::int_(number)); }

    // Writes the text in the locale's encoding, as a text-mode file would,
    // and returns the file's path. A file name that was not UTF-8 is
    // written as the bytes it has on disk.
    py::str write(const char *file_name) const {
        py::str path = support::format("{}/{}", support::global("result_path"), file_name);
        py::object text = py::str("").attr("join")(pieces_);
        support::replace_file(path, support::encode(text, support::locale_encoding().c_str(), "surrogateescape"),
                              support::new_file_mode());
        return path;
    }

private:
    py::list pieces_;
};

py::str join(const char *separator, py::handle items) { return py::str(separator).attr("join")(items); }

py::object save_results(py::object self, py::object res_dict, py::object migration_analysis) {
    Report report;
    report << "=== 库级别比较结果 ===\n";
    for (py::handle item : res_dict.attr("items")()) {
        auto [name, verdict] = support::unpack_pair(item);
        report << name << "\n";
        if (PyList_Check(verdict.ptr()))
            report << "   缺失符号：" << join(",", verdict) << "\n";
        else
            report << "    " << verdict << "\n";
    }
    report << "\n\n=== 符号分析 ===\n";

    py::object migrated = migration_analysis["migrated_symbols"];
    if (support::truthy(migrated)) {
        report << "\n的符号:\n";
        for (py::handle e : migrated) {
            report << "  符号: " << e["symbol"] << "\n";
            report << "    从: " << e["from_lib"] << " (" << e["old_path"] << ")\n";
            report << "    到: " << e["to_lib"] << " (" << e["new_path"] << ")\n";
        }
    }
    py::object missing = migration_analysis["missing_symbols"];
    if (support::truthy(missing)) {
        report << "\n缺失的符号 (" << py::len(missing) << " 个):\n";
        for (py::handle e : missing) {
            report << "  符号: " << e["symbol"] << "\n";
            report << "    原属于: " << join(", ", e["old_libs"]) << "\n";
        }
    }
    py::object duplicated = migration_analysis["duplicated_symbols"];
    if (support::truthy(duplicated)) {
        report << "\n重复定义的符号:\n";
        for (py::handle e : duplicated) {
            report << "  符号: " << e["symbol"] << "\n";
            if (equals(e["type"], py::str("old_version")))
                report << "    在旧版本中重复定义于: " << join(", ", e["old_libs"]) << "\n";
            else
                report << "    在新版本中重复定义于: " << join(", ", e["new_libs"]) << "\n";
        }
    }
    py::str path = report.write("so_in_dir_compare_res.txt");
    self.attr("log").attr("info")(support::format("结果保存至 {}", path));
    self.attr("generate_migration_report")(migration_analysis);
    return py::none();
}

py::object generate_migration_report(py::object self, py::object migration_analysis) {
    py::object migrated = migration_analysis["migrated_symbols"];
    Report report;
    report << "=== 符号迁移统计报告 ===\n\n";
    report << "迁移的符号数量: " << py::len(migrated) << "\n";
    report << "缺失的符号数量: " << py::len(migration_analysis["missing_symbols"]) << "\n";
    report << "重复定义的符号数量: " << py::len(migration_analysis["duplicated_symbols"]) << "\n";

    // Target library -> its migrated entries, targets in order of first appearance.
    py::dict migration_by_target;
    for (py::handle e : migrated) {
        py::object target = e["to_lib"];
        if (!migration_by_target.contains(target)) migration_by_target[target] = py::list();
        migration_by_target[target].cast<py::list>().append(e);
    }
    if (migration_by_target.size() > 0) {
        report << "\n按目标库统计:\n";
        for (auto item : migration_by_target)
            report << "  " << item.first << ": " << py::len(item.second) << " 个符号迁入\n";
    }
    py::str path = report.write("symbol_migration_report.txt");
    self.attr("log").attr("info")(support::format("统计报告保存至 {}", path));
    return py::none();
}

}  // namespace

void define_lib_in_dir_info(py::module_ &m) {
    support::ClassBuilder cls(m, "LibInDirInfo", py::make_tuple(m.attr("BaseCollect")));
    const support::ClassRef &self_class = cls.self_class();
    cls.attr("old_path", py::str(""));
    cls.attr("new_path", py::str(""));
    cls.attr("table_old", tables::kOldLibInfo.create());
    cls.attr("table_new", tables::kNewLibInfo.create());
    cls.init_after_base();
    cls.method("create_table", &create_table, py::arg("self"));
    cls.method("path_init", &path_init, py::arg("self"));
    cls.method(
        "run",
        [self_class](py::object self) {
            if (support::truthy(self.attr("path_init")())) support::super(self_class, self).attr("run")();
            return py::none();
        },
        py::arg("self"));
    cls.method("collect_info", &collect_info, py::arg("self"));
    cls.method("analyze_symbol_migration", &analyze_symbol_migration, py::arg("self"), py::arg("old_sym_to_lib"),
               py::arg("new_sym_to_lib"), py::arg("old_so_path_dict"), py::arg("new_so_path_dict"),
               py::doc("分析符号从一个库迁移到另一个库的情况"));
    cls.method("save_results", &save_results, py::arg("self"), py::arg("res_dict"), py::arg("migration_analysis"));
    cls.method("generate_migration_report", &generate_migration_report, py::arg("self"),
               py::arg("migration_analysis"));
    cls.method("get_dir_so_list", &get_dir_so_list, py::arg("self"), py::arg("so_dir"));
    cls.build();
}

}  // namespace harvest_packages
