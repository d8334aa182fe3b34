/*
 * Builds a table of the target release's packages from the private APT index. apt-get indextargets
 * names the local Packages lists, apt-helper cat-file reads them, and each_stanza picks the wanted
 * fields out of every stanza. The constructor keeps stanzas of the native architecture and "all",
 * indexed by name, by provided name and by source. meeting, successor and built_beside then answer
 * from that table, with apt_pkg (set up by apt_pkg() before each use) doing version comparisons
 * and relation checks. successors asks dpkg for each installed version before consulting the
 * table.
 */
#include "common/release_index.hpp"

#include <algorithm>


#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/text.hpp"

namespace target_release {

namespace {

// APT's version rules come from its library; they need its configuration
// and system, which nothing else in the process may have set up yet.
py::object apt_pkg() {
    py::object module = py::module_::import("apt_pkg");
    // The configuration is initialised only while it names no architecture, but init_system runs
    // on every call.
    if (py::str("").equal(module.attr("config").attr("find")("APT::Architecture"))) module.attr("init_config")();
    module.attr("init_system")();
    return module;
}

// A Packages list of the private index: its local file, as APT names it,
// and the architecture it was fetched for; none for a flat repository,
// whose one list serves every architecture.
struct PackagesList {
    std::string file, architecture;
};

std::vector<PackagesList> packages_lists(py::handle self) {
    // Each output line is a list's architecture, a space and its local file name, such as "amd64
    // some_Packages"; the last value limits the query to Packages targets.
    support::ShellLine line("apt-get " + support::to_fs(self.attr("apt_conf")) + " indextargets --format");
    // A variable the target lacks is printed as it stands.
    const std::string unset = "$(ARCHITECTURE)";
    line.value(unset + " $(FILENAME)").value("Identifier: Packages");
    std::vector<PackagesList> lists;
    for (py::handle entry : support::splitlines(support::output_text(line.command()))) {
        const std::string text = support::to_fs(entry);
        const std::size_t blank = text.find(' ');
        // A line without a space cannot be split into the two values and is skipped. The file is
        // everything after the first space, so a file name with spaces stays whole.
        if (blank == std::string::npos) continue;
        const std::string architecture = text.substr(0, blank);
        // A flat repository's line reads "$(ARCHITECTURE) file", so its architecture is stored
        // empty.
        lists.push_back({text.substr(blank + 1), architecture == unset ? "" : architecture});
    }
    return lists;
}

std::vector<std::string> packages_files(py::handle self) {
    std::vector<std::string> files;
    for (PackagesList &list : packages_lists(self)) files.push_back(std::move(list.file));
    return files;
}

// Their text, whatever compression APT keeps them in.
std::string packages_text(const std::vector<std::string> &files) {
    // With no list, no helper process is started and the text is empty.
    if (files.empty()) return "";
    std::vector<std::string> args = {"/usr/lib/apt/apt-helper", "cat-file"};
    args.insert(args.end(), files.begin(), files.end());
    support::Command command = support::argv(args);
    command.err = support::Stream::Inherit;
    return support::run(command).out;
}

// Calls `visit` with the fields of each stanza of a Packages text that are
// named in `wanted`, continuation lines joined to their field.
template <typename Visit>
void each_stanza(const std::string &text, const std::vector<std::string> &wanted, Visit visit) {
    std::vector<std::string> values(wanted.size());
    std::string *current = nullptr;
    bool any = false;
    std::size_t at = 0;
    // The loop also runs at text.size(), so text ending in '\n' yields one last empty line that
    // flushes the final stanza. Text without a final newline is flushed after the loop instead.
    while (at <= text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        // A blank line closes a stanza, which is reported only if it had a field line, so runs of
        // blank lines report nothing. Every wanted value is reset, so a field a stanza lacks reads
        // as empty.
        if (line.empty()) {
            if (any) visit(values);
            for (std::string &value : values) value.clear();
            current = nullptr;
            any = false;
            continue;
        }
        // A continuation line is appended after one space, with its first character dropped, only
        // when the field line above it was wanted. With only Package wanted, " more" after
        // "Description: x" is dropped.
        if (line[0] == ' ' || line[0] == '\t') {
            if (current) current->append(" ").append(line.substr(1));
            continue;
        }
        // Each field line ends the previous continuation. A line without ':' still marks the
        // stanza as present but sets no field. Names match exactly and case-sensitively, and a
        // repeated field keeps its last value, with leading blanks removed and trailing ones kept.
        current = nullptr;
        any = true;
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        for (std::size_t i = 0; i < wanted.size(); ++i)
            if (line.substr(0, colon) == wanted[i]) {
                std::string_view value = line.substr(colon + 1);
                while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
                values[i] = std::string(value);
                current = &values[i];
            }
    }
    if (any) visit(values);
}

py::str text(const std::string &value) { return py::str(value); }

// A relation APT does not know (a damaged record) is met by nothing.
bool relation_holds(const py::object &apt, const std::string &version, py::handle relation, py::handle wanted) {
    // An empty relation, as in an unversioned dependency, is met by any version.
    if (!support::truthy(relation)) return true;
    try {
        return support::truthy(apt.attr("check_dep")(version, relation, wanted));
    } catch (py::error_already_set &error) {
        // Only ValueError is taken as an unknown relation; any other Python error propagates.
        if (!error.matches(PyExc_ValueError)) throw;
        return false;
    }
}

// "libc6:amd64" gives "libc6"; a name without ':' is returned whole.
std::string bare_name(const std::string &name) { return name.substr(0, name.find(':')); }

}  // namespace

std::string native_architecture() {
    return apt_pkg().attr("config").attr("find")("APT::Architecture").cast<std::string>();
}

bool lists_native_packages(py::handle self) {
    const std::string native = native_architecture();
    bool found = false;
    for (const PackagesList &list : packages_lists(self)) {
        // A list fetched for another architecture also holds the packages
        // of every architecture: those are no package of this machine's.
        const bool foreign = !list.architecture.empty() && list.architecture != native;
        // Each list is read by its own helper run so that its stanzas can be judged by that list's
        // architecture. Every list is read, even after a match.
        each_stanza(packages_text({list.file}), {"Package", "Architecture"},
                    [&](const std::vector<std::string> &field) {
                        // With native amd64, an "all" stanza counts from an amd64 list or a flat
                        // list, but not from an i386 list. A stanza without Package never counts.
                        found = found || (!field[0].empty() && (field[1] == native || (field[1] == "all" && !foreign)));
                    });
    }
    return found;
}

bool outside_repository(const std::string &filename) {
    long depth = 0;
    // Walks the path part by part: a name goes one level down, ".." one level up, and an empty
    // part or "." changes nothing. Going above the start answers true at once. "pool/../../x.deb"
    // reaches -1 at the second "..", while "pool/../x.deb" ends at depth 1.
    for (std::size_t start = 0; start <= filename.size();) {
        std::size_t slash = filename.find('/', start);
        if (slash == std::string::npos) slash = filename.size();
        const std::string_view part(filename.data() + start, slash - start);
        if (part == "..") {
            if (--depth < 0) return true;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = slash + 1;
    }
    return false;
}

ReleaseIndex::ReleaseIndex(py::handle self) {
    py::object apt = apt_pkg();
    const std::string native = native_architecture();
    // All lists are read as one text, so the stanzas of every list share one table, in list order.
    const std::string listing = packages_text(packages_files(self));
    py::object parse = apt.attr("parse_depends");
    each_stanza(listing, {"Package", "Version", "Architecture", "Provides", "Replaces", "Filename", "Source"},
                [&](const std::vector<std::string> &field) {
                    // Stanzas without a name or version are dropped, as are those of a foreign
                    // architecture. Field indexes follow the wanted list: 3 Provides, 4 Replaces,
                    // 5 Filename, 6 Source.
                    if (field[0].empty() || field[1].empty() || (field[2] != native && field[2] != "all")) return;
                    const std::size_t index = stanzas_.size();
                    // "Source: name (version)", or none where the source
                    // is named as the package.
                    const std::string source = field[6].empty() ? field[0] : field[6].substr(0, field[6].find(' '));
                    // Fields are stored in the struct's order (name, version, replaces, filename,
                    // source); "Source: foo (1.2-1)" has given the source "foo".
                    stanzas_.push_back({field[0], field[1], field[4], field[5], source});
                    // by_name_ keeps every version of a name in list order; by_source_ keeps each
                    // binary name once per source.
                    by_name_[field[0]].push_back(index);
                    std::vector<std::string> &built = by_source_[source];
                    if (std::find(built.begin(), built.end(), field[0]) == built.end()) built.push_back(field[0]);
                    if (field[3].empty()) return;
                    // parse_depends turns Provides into groups of (name, version, relation). "foo
                    // (= 1.0), bar" registers this stanza as a provider of foo at "1.0" and of bar
                    // with an empty, unversioned version.
                    for (py::handle group : parse(text(field[3])))
                        for (py::handle alternative : group)
                            providers_[alternative[py::int_(0)].cast<std::string>()].push_back(
                                {index, alternative[py::int_(1)].cast<std::string>()});
                });
}

// Gathers, over every stanza of `name`, the other packages of that stanza's source, each once, in
// first-met order. The result is empty for a name the release lacks. at() cannot miss, because the
// constructor fills by_source_ for every stored source.
std::vector<std::string> ReleaseIndex::built_beside(const std::string &name) const {
    std::vector<std::string> beside;
    auto found = by_name_.find(name);
    if (found == by_name_.end()) return beside;
    for (std::size_t index : found->second)
        for (const std::string &other : by_source_.at(stanzas_[index].source))
            if (other != name && std::find(beside.begin(), beside.end(), other) == beside.end())
                beside.push_back(other);
    return beside;
}

std::optional<ReleaseIndex::Package> ReleaseIndex::named(const std::string &name, py::handle relation,
                                                         py::handle version) const {
    auto found = by_name_.find(name);
    if (found == by_name_.end()) return std::nullopt;
    py::object apt = apt_pkg();
    const Stanza *newest = nullptr;
    // Among the stanzas of the name that satisfy the relation, version_compare picks the newest;
    // on equal versions the first listed stays.
    for (std::size_t index : found->second) {
        const Stanza &stanza = stanzas_[index];
        if (!relation_holds(apt, stanza.version, relation, version)) continue;
        if (!newest || apt.attr("version_compare")(stanza.version, newest->version).cast<int>() > 0) newest = &stanza;
    }
    if (!newest) return std::nullopt;
    return Package{text(newest->name), text(newest->version), newest->filename};
}

// An unversioned Provides meets only a dependency without a version.
std::optional<ReleaseIndex::Package> ReleaseIndex::provided(const std::string &name, py::handle relation,
                                                            py::handle version) const {
    auto found = providers_.find(name);
    if (found == providers_.end()) return std::nullopt;
    py::object apt = apt_pkg();
    for (const Provided &provider : found->second) {
        // Unlike named, the first satisfying provider in list order wins, not the newest.
        if (support::truthy(relation) && provider.version.empty()) continue;
        if (!relation_holds(apt, provider.version, relation, version)) continue;
        const Stanza &stanza = stanzas_[provider.stanza];
        return Package{text(stanza.name), text(stanza.version), stanza.filename};
    }
    return std::nullopt;
}

std::optional<ReleaseIndex::Package> ReleaseIndex::meeting(py::handle group) const {
    // Alternatives are tried in group order, each by name before providers, so "a | b" is met by a
    // at any satisfying version even when b exists. Each triple holds the version at index 1 and
    // the relation at index 2.
    for (py::handle alternative : group) {
        const std::string name = alternative[py::int_(0)].cast<std::string>();
        py::object version = alternative[py::int_(1)], relation = alternative[py::int_(2)];
        if (auto package = named(name, relation, version)) return package;
        if (auto package = provided(name, relation, version)) return package;
    }
    return std::nullopt;
}

std::optional<std::string> ReleaseIndex::successor(const std::string &name, py::handle installed_version) const {
    const std::string bare = bare_name(name);
    py::object apt = apt_pkg();
    // Any listed version newer than the installed one makes the package its own successor, under
    // its bare name.
    if (auto same = by_name_.find(bare); same != by_name_.end())
        for (std::size_t index : same->second)
            if (apt.attr("version_compare")(stanzas_[index].version, installed_version).cast<int>() > 0) return bare;
    auto found = providers_.find(bare);
    if (found == providers_.end()) return std::nullopt;
    // Otherwise the answer is the first provider of the name, in list order, whose Replaces names
    // it with a relation the installed version meets. Installed foo 1.0, with a stanza bar
    // carrying "Provides: foo" and "Replaces: foo (<< 2)", gives "bar".
    for (const Provided &provider : found->second) {
        const Stanza &stanza = stanzas_[provider.stanza];
        if (stanza.replaces.empty()) continue;
        for (py::handle group : apt.attr("parse_depends")(text(stanza.replaces)))
            for (py::handle replaced : group)
                if (replaced[py::int_(0)].cast<std::string>() == bare &&
                    relation_holds(apt, installed_version.cast<std::string>(), replaced[py::int_(2)],
                                   replaced[py::int_(1)]))
                    return stanza.name;
    }
    return std::nullopt;
}

py::dict successors(const ReleaseIndex &index, py::handle debs) {
    py::list names;
    std::vector<support::Command> queries;
    // names and queries are kept in the same order, so answer i belongs to names[i].
    for (py::handle deb : debs) {
        names.append(deb);
        queries.push_back(support::dpkg::field_line("Version", deb).command());
    }
    std::vector<support::TextCompleted> versions = support::run_text_all(queries);
    py::dict result;
    for (std::size_t i = 0; i < versions.size(); ++i) {
        py::str version = support::strip(versions[i].out);
        std::optional<std::string> successor;
        // A failed query or an empty version leaves the successor empty, as does a package that
        // stays.
        if (versions[i].returncode == 0 && py::len(version)) successor = index.successor(names[i].cast<std::string>(), version);
        result[names[i]] = py::str(successor.value_or(""));
    }
    return result;
}

py::str group_text(py::handle group) {
    py::list alternatives;
    for (py::handle alternative : group) {
        std::string relation = alternative[py::int_(2)].cast<std::string>();
        // The parser reports "<<" and ">>" by their one-character forms.
        if (relation == "<" || relation == ">") relation += relation;
        py::object name = alternative[py::int_(0)];
        // (b, 2, "<") is written "b (<< 2)" and (a, "", "") is written "a"; "<=" and ">=" pass
        // unchanged.
        alternatives.append(relation.empty() ? py::str(name)
                                             : support::format("{} ({} {})", name, relation, alternative[py::int_(1)]));
    }
    return py::str(" | ").attr("join")(alternatives);
}

}  // namespace target_release
