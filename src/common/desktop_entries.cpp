/*
 * Finds the desktop entry files of kFolder and reads what the inventory needs from them.
 * candidate_names lists the folder and keeps the names that end in "desktop" and are not
 * whitelisted. It stats them all in one batch, then logs and drops each one that is not a regular
 * file. probe_encoding asks `file` for a path's encoding. scan_display_name walks an entry's lines
 * and hands each Name value to a callback; a Simplified Chinese name ends the walk.
 */
#include "common/desktop_entries.hpp"

#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace desktop {

py::list candidate_names(py::handle whitelist, py::handle log) {
    py::list names = py::module_::import("os").attr("listdir")(kFolder);
    py::list candidates;
    std::vector<std::string> paths;
    for (py::handle name : names) {
        if (!support::endswith(name, "desktop") || support::contains(whitelist, name)) continue;
        candidates.append(name);
        paths.push_back(support::to_fs(full_path(name)));
    }
    std::vector<support::FileStat> stats = support::stat_all(paths);
    py::list regular;
    // stats line up with candidates by index, because paths was filled in the same order.
    for (size_t i = 0; i < stats.size(); ++i) {
        if (stats[i].ok && S_ISREG(stats[i].info.st_mode))
            regular.append(candidates[i]);
        else
            log.attr("error")(support::format("Skipping {}: not a regular file", full_path(candidates[i])));
    }
    return regular;
}

py::str full_path(py::handle name) { return support::format("{}/{}", kFolder, name); }

py::str probe_encoding(py::handle path) {
    py::str line = support::ShellLine("file -b --mime-encoding").value(path).str();
    // The command's output is stripped of surrounding whitespace, such as its trailing newline.
    return support::strip(support::global("run_command")(line));
}

bool marked_no_display(py::handle content) {
    return support::contains(content, "NoDisplay=true");
}

bool is_encoding_problem(const py::error_already_set &e) {
    return e.matches(PyExc_UnicodeDecodeError) || e.matches(PyExc_UnicodeEncodeError) ||
           e.matches(PyExc_LookupError);
}

void log_encoding_skip(py::handle log, py::handle path) {
    log.attr("error")(support::format("Skipping file {} due to encoding issues", path));
}

void scan_display_name(py::handle lines, ValueAfter rule, const std::function<void(py::object)> &set_name) {
    auto value_of = [rule](py::handle line) -> py::object {
        if (rule == ValueAfter::LastEquals) {
            py::list parts = support::split(line, "=");
            // The text after the last "=" is taken, so "Name=a=b" gives "b"; the other rule splits
            // only once and gives "a=b".
            return support::strip(parts[parts.size() - 1]);
        }
        // Indexed as the inventory always has, so a bare key raises IndexError.
        return support::strip(support::split(line, "=", 1).attr("__getitem__")(1));
    };
    for (py::handle line : lines) {
        auto starts = [&line](const char *prefix) { return line.attr("startswith")(prefix).cast<bool>(); };
        // Name[zh_CN] ends the walk at once. A plain "Name" prefix also matches other Name[xx]
        // lines, and each of them overwrites the value passed earlier. A later [Desktop ...]
        // section other than the entry itself stops the walk.
        if (starts("Name[zh_CN]")) {
            set_name(value_of(line));
            return;
        }
        if (starts("Name")) {
            set_name(value_of(line));
        } else if (starts("[Desktop") && !starts("[Desktop Entry]")) {
            return;
        }
    }
}

}  // namespace desktop
