// PathStandardChecker: judges install paths against the distribution's path
// standard, which moves what packages put under /usr, /etc, /var/log, /tmp
// and the like into a tree below /opt/system/, and reports the violations
// with a suggested place and the commands that would move each file there.
#include "prereq_inspect.hpp"

#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/text.hpp"

namespace prereq_inspect {

namespace {

using support::format;
using support::startswith;

// Folders directly below /usr/lib/ that the blanket /usr/lib/ rule leaves
// to the mapping table (prefix tests: "modules-load.d" is exempt too).
const char *const kLibExemptions[] = {"x86_64-linux-gnu", "systemd", "cups", "firmware", "modules"};

// Resource folders of the distribution's own packages, wherever in a path
// they turn up.
const std::pair<const char *, const char *> kResourceRules[] = {
    {"/usr/share/morvik-", "/opt/system/resource/morvik/"},
    {"/usr/share/zelta-", "/opt/system/resource/zelta/"},
};

// Sixty "=" characters, the rule that frames the heading and the detail section of the batch
// report.
const std::string kRule(60, '=');

// The (violation, path, suggestion) triple that check_package_files reads back by index 0, 1 and
// 2; a compliant path gets an empty suggestion.
py::tuple verdict(bool violation, const py::object &path, const py::object &suggestion) {
    return py::make_tuple(violation, path, suggestion);
}

// Shallow copies of the module's tables, so adding or removing keys on one checker leaves the
// module globals and other checkers alone.
void init(py::object self) {
    self.attr("path_mapping") = support::global("path_mapping").attr("copy")();
    self.attr("path_categories") = support::global("path_categories").attr("copy")();
}

// Rules are tried in a fixed order and the first that applies wins: resource markers, then the
// blanket /usr/lib/ rule, then the mapping table in its dict order. Example:
// "/usr/share/morvik-theme/a.png" holds a marker, its piece after "/usr/share/" is
// "morvik-theme/a.png", and the suggestion is "/opt/system/resource/morvik/morvik-theme/a.png".
py::tuple check_single_file(py::object self, py::object file_path) {
    require_type(file_path, &PyUnicode_Type, "file_path");
    for (const auto &[marker, folder] : kResourceRules) {
        if (!support::contains(file_path, marker)) continue;
        py::object base_name = support::split(file_path, "/usr/share/")[1];
        return verdict(true, file_path, py::str(folder) + base_name);
    }
    if (startswith(file_path, "/usr/lib/")) {
        // Splitting "/usr/lib/cups/x" on "/" gives ["", "usr", "lib", "cups", "x"], so index 3 is
        // the first folder below /usr/lib/. "/usr/lib/libfoo.so" is not exempt and becomes
        // "/opt/system/lib/libfoo.so".
        py::object name = support::split(file_path, "/")[3];
        bool exempt = false;
        for (const char *prefix : kLibExemptions) exempt = exempt || startswith(name, prefix);
        if (!exempt) return verdict(true, file_path, file_path.attr("replace")("/usr/lib/", "/opt/system/lib/", 1));
    }
    // The key is a prefix, so replacing its first occurrence rewrites only the leading part of the
    // path.
    for (auto item : self.attr("path_mapping").attr("items")()) {
        py::object key = item[py::int_(0)];
        if (support::truthy(file_path.attr("startswith")(key)))
            return verdict(true, file_path, file_path.attr("replace")(key, item[py::int_(1)], 1));
    }
    return verdict(false, file_path, py::str(""));
}

// Categories are scanned in dict order, each holding a list of prefixes; the first category with a
// matching prefix names the path, else "other".
py::object classify_path(py::object self, py::object file_path) {
    require_type(file_path, &PyUnicode_Type, "file_path");
    for (auto item : self.attr("path_categories").attr("items")())
        for (py::handle prefix : item[py::int_(1)])
            if (support::truthy(file_path.attr("startswith")(prefix))) return item[py::int_(0)];
    return py::str("other");
}

// Both checks go through attributes of self, so an override on a subclass or an instance is used.
// Every path lands in exactly one of the two lists, so violation_count plus compliant_count equals
// total_files.
py::dict check_package_files(py::object self, py::object package_name, py::object file_list) {
    require_type(package_name, &PyUnicode_Type, "package_name");
    py::list violations, compliant_files;
    for (py::handle path : file_list) {
        py::tuple result = self.attr("check_single_file")(path);
        py::object original_path = result[1], suggested_path = result[2];
        if (!support::truthy(result[0])) {
            compliant_files.append(original_path);
            continue;
        }
        py::dict record;
        record["file_path"] = original_path;
        record["suggested_path"] = suggested_path;
        record["category"] = self.attr("_classify_path")(original_path);
        record["message"] = format("文件 '{}' 应该放在 '{}'", original_path, suggested_path);
        violations.append(record);
    }
    py::dict result;
    result["package_name"] = package_name;
    result["total_files"] = py::len(file_list);
    result["violation_count"] = violations.size();
    result["compliant_count"] = compliant_files.size();
    result["violations"] = violations;
    result["compliant_files"] = compliant_files;
    return result;
}

// Runs check_package_files on each package and folds its counts into one summary;
// violations_by_category is a defaultdict(int), so a category seen for the first time starts at 0.
py::dict batch_check_packages(py::object self, py::object package_dict) {
    py::dict summary, packages;
    summary["total_packages"] = py::len(package_dict);
    summary["total_files"] = 0;
    summary["total_violations"] = 0;
    summary["packages_with_violations"] = 0;
    py::object by_category = support::global("defaultdict")(py::module_::import("builtins").attr("int"));
    summary["violations_by_category"] = by_category;
    // Reads the key, adds, and stores the sum back, since a dict item cannot be incremented in
    // place.
    auto add = [](py::dict &mapping, const char *key, py::handle amount) {
        mapping[key] = py::object(mapping[key]) + py::reinterpret_borrow<py::object>(amount);
    };
    for (auto item : package_dict.attr("items")()) {
        py::object name = item[py::int_(0)], file_list = item[py::int_(1)];
        py::object package_result = self.attr("check_package_files")(name, file_list);
        packages[name] = package_result;
        add(summary, "total_files", py::int_(py::len(file_list)));
        py::object count = package_result["violation_count"];
        add(summary, "total_violations", count);
        // Adds 1 per package that has any violation, not 1 per violation.
        if (count > py::int_(0)) add(summary, "packages_with_violations", py::int_(1));
        for (py::handle record : package_result["violations"]) {
            py::object category = record["category"];
            by_category[category] = py::object(by_category[category]) + py::int_(1);
        }
    }
    py::dict result;
    result["summary"] = summary;
    result["packages"] = packages;
    return result;
}

// A line preceded by an empty one.
py::str after_gap(const py::object &text) { return py::str("\n") + py::str(text); }

void violation_lines(py::list &lines, const py::object &package_result) {
    for (py::handle record : package_result["violations"]) lines.append(format("  ✗ {}", record["message"]));
}

// Categories are sorted by their (name, count) items, so they appear in name order; packages with
// no violations are left out of the detail section.
py::list batch_report(const py::object &check_results) {
    py::object summary = check_results["summary"];
    py::list lines;
    lines.append(kRule);
    lines.append("文件路径规范检查报告");
    lines.append(kRule);
    lines.append(format("总软件包数: {}", summary["total_packages"]));
    lines.append(format("有违规的软件包: {}", summary["packages_with_violations"]));
    lines.append(format("总文件数: {}", summary["total_files"]));
    lines.append(format("总违规数: {}", summary["total_violations"]));
    lines.append(after_gap(py::str("违规按类别统计:")));
    py::object sorted = py::module_::import("builtins").attr("sorted");
    for (py::handle item : sorted(summary["violations_by_category"].attr("items")()))
        lines.append(format("  {}: {}", item[py::int_(0)], item[py::int_(1)]));
    lines.append(after_gap(py::str(kRule)));
    lines.append("详细违规信息:");
    lines.append(kRule);
    for (auto item : check_results["packages"].attr("items")()) {
        py::object package_result = item[py::int_(1)];
        if (!(py::object(package_result["violation_count"]) > py::int_(0))) continue;
        lines.append(after_gap(format("软件包: {}", item[py::int_(0)])));
        lines.append(format("违规文件数: {}/{}", package_result["violation_count"], package_result["total_files"]));
        violation_lines(lines, package_result);
    }
    return lines;
}

// Ends with the list of violations, or with a single line saying every path conforms when the
// count is zero.
py::list package_report(const py::object &result) {
    py::list lines;
    lines.append(after_gap(format("软件包: {}", result["package_name"])));
    lines.append(format("总文件数: {}", result["total_files"]));
    lines.append(format("合规文件: {}", result["compliant_count"]));
    lines.append(format("违规文件: {}", result["violation_count"]));
    if (py::object(result["violation_count"]) > py::int_(0)) {
        lines.append(after_gap(py::str("违规文件列表:")));
        violation_lines(lines, result);
    } else {
        lines.append(after_gap(py::str("✓ 所有文件路径符合规范")));
    }
    return lines;
}

// A "summary" key marks a batch_check_packages result; anything else is treated as a
// check_package_files result. after_gap's leading "\n", joined with "\n", leaves a blank line. The
// text is returned whether or not it is also written as UTF-8 to output_file.
py::str generate_report(py::object, py::object check_results, py::object output_file) {
    py::list lines = support::contains(check_results, "summary") ? batch_report(check_results)
                                                                 : package_report(check_results);
    py::str report = py::str("\n").attr("join")(lines);
    if (support::truthy(output_file)) {
        support::with_file(support::open_file(output_file, "w", py::str("utf-8")),
                           [&](py::object file) { return file.attr("write")(report); });
    }
    return report;
}

// A fix command: the tool's own words, then the paths, each quoted for a
// shell it is pasted into, after "--" when one begins with "-" so that no
// path reads as an option.
py::str fix_command(const char *words, std::initializer_list<py::object> paths) {
    // A single "--" goes before all the paths when any one of them starts with "-", e.g. "mv --
    // <quoted -x> <quoted target>".
    std::string line = words;
    for (const py::object &path : paths)
        if (startswith(path, "-")) {
            line += " --";
            break;
        }
    for (const py::object &path : paths) line += " " + support::shell_quote_shown(path);
    return support::from_fs(line);
}

py::list get_suggested_fix_commands(py::object, py::object package_result) {
    // The lines are meant to be pasted into a shell: every path is quoted
    // where it needs it, the comment's name shown on its one line, so that
    // the block runs the fix commands and nothing else. A folder is only
    // created at its new place, its files having move lines of their own.
    py::list commands;
    for (py::handle record : package_result["violations"]) {
        py::object file_path = record["file_path"], suggested_path = record["suggested_path"];
        commands.append(py::str("# 移动 ") + support::printable(support::basename(file_path)));
        // isdir consults this system's live file system, so a path counts as a folder only where
        // it exists as one here or ends in "/". For a file suggested at
        // "/opt/system/lib/libfoo.so" the mkdir target is "/opt/system/lib".
        bool folder = support::endswith(file_path, "/") || support::isdir(file_path);
        py::object target = folder ? support::dirname(suggested_path + py::str("/")) : support::dirname(suggested_path);
        commands.append(fix_command("mkdir -p", {target}));
        if (!folder) commands.append(fix_command("mv", {file_path, suggested_path}));
        // An empty line separates each violation's block from the next.
        commands.append(py::str(""));
    }
    return commands;
}

}  // namespace

// Registers the module functions as methods of a Python class; "_classify_path" keeps the
// underscore name that check_package_files looks up on self, and output_file defaults to None,
// which writes no file.
void define_path_standard_checker(py::module_ &m) {
    using support::ClassBuilder;
    ClassBuilder(m, "PathStandardChecker")
        .method("__init__", &init, py::arg("self"))
        .method("check_single_file", &check_single_file, py::arg("self"), py::arg("file_path"))
        .method("check_package_files", &check_package_files, py::arg("self"), py::arg("package_name"),
                py::arg("file_list"))
        .method("batch_check_packages", &batch_check_packages, py::arg("self"), py::arg("package_dict"))
        .method("_classify_path", &classify_path, py::arg("self"), py::arg("file_path"))
        .method("generate_report", &generate_report, py::arg("self"), py::arg("check_results"),
                py::arg("output_file") = py::none())
        .method("get_suggested_fix_commands", &get_suggested_fix_commands, py::arg("self"), py::arg("package_result"))
        .build();
}

}  // namespace prereq_inspect
