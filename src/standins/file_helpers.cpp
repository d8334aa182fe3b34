// Command, checksum, mode, encoding and text-file helpers of the stand-in
// bases.
#include "standins/helpers.hpp"

#include <magic.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/check_context.hpp"
#include "common/shell_scripts.hpp"
#include "common/syntax_trees.hpp"
#include "standins/helper_writes.hpp"
#include "standins/name_filter.hpp"
#include "standins/offered_names.hpp"
#include "support/classes.hpp"
#include "support/commands.hpp"
#include "support/descriptor.hpp"
#include "support/errors.hpp"
#include "support/file_system.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

namespace standins {

namespace {

namespace py = pybind11;

py::str run_command(py::object, py::object command) {
    return support::output_text(support::shell(support::to_fs(command)));
}

// A package file opened for the questions below without waiting on it,
// closed on every way out. A missing file leaves the descriptor none where
// that is allowed; any other failure raises.
struct OpenFile {
    OpenFile(const std::string &path, bool missing_ok) : path(path), fd(support::open_nonblocking(path)) {
        if (!fd && !(missing_ok && errno == ENOENT)) support::raise_os_error(errno, path);
    }

    std::string path;
    support::Descriptor fd;
};

// Size of a regular file, or -1 for anything else.
off_t regular_size(const OpenFile &file) {
    off_t size = -1;
    return file.fd && support::is_regular(file.fd.get(), &size) ? size : -1;
}

bool is_regular(const OpenFile &file) { return regular_size(file) >= 0; }

// A FIFO or device counts as no readable file, like a missing one: reading
// it would block or never end. A folder stays the error it always was.
py::object md5sum(py::object, py::object path) {
    OpenFile file(support::to_fs(path), true);
    if (file.fd && !is_regular(file) && support::isdir(path)) support::raise_os_error(EISDIR, file.path);
    if (!is_regular(file)) return py::int_(-1);
    py::object digest = py::module_::import("hashlib").attr("md5")();
    std::string chunk(1 << 20, '\0');
    while (true) {
        ssize_t got;
        int error;
        {
            py::gil_scoped_release unlocked;
            got = ::read(file.fd.get(), &chunk[0], chunk.size());
            error = errno;
        }
        if (got < 0) support::raise_os_error(error, file.path);
        if (got == 0) break;
        digest.attr("update")(py::bytes(chunk.data(), static_cast<std::size_t>(got)));
    }
    return digest.attr("hexdigest")();
}

// Permission bits with set-id and sticky bits, in octal: the form chmod
// takes back with int(text, 8).
py::str file_mode(py::object, py::object path) {
    std::string fs_path = support::to_fs(path);
    struct stat info {};
    if (::stat(fs_path.c_str(), &info) != 0) support::raise_os_error(errno, fs_path);
    char text[16];
    std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(info.st_mode & 07777));
    return py::str(text);
}

std::string magic_answer(const OpenFile &file, int flags) {
    shell_scripts::Description answer;
    {
        py::gil_scoped_release unlocked;
        answer = shell_scripts::describe(file.fd.get(), flags);
    }
    if (!answer.described) support::raise(PyExc_OSError, answer.text);
    return answer.text;
}

// Folders, devices and pipes hold no text: "binary", as the file tool says.
// An empty file is empty text to its readers (an empty qt.conf or desktop
// entry is no read failure), so it gets a codec that opens it.
py::str detect_encoding(py::object, py::object path) {
    OpenFile file(support::to_fs(path), false);
    off_t size = regular_size(file);
    if (size < 0) return py::str("binary");
    return py::str(size == 0 ? std::string("us-ascii") : magic_answer(file, MAGIC_MIME_ENCODING));
}

// libmagic names a shell script only by the "#!" line it starts with, so
// the two bytes are read first: most package files are not even asked about
// (a whole check asks about every file of every package).
bool starts_with_interpreter_line(const OpenFile &file) {
    py::gil_scoped_release unlocked;
    return support::begins_with(file.fd.get(), "#!");
}

// A walk under way may have had the test run ahead for the file; where it
// failed there, it fails here again, with its error.
bool is_shell(py::object, py::object path) {
    const std::string fs_path = support::to_fs(path);
    std::optional<bool> ahead;
    {
        py::gil_scoped_release unlocked;
        ahead = shell_scripts::answer(fs_path);
    }
    if (ahead) return *ahead;
    OpenFile file(fs_path, true);
    return is_regular(file) && starts_with_interpreter_line(file) &&
           magic_answer(file, MAGIC_MIME_TYPE) == "text/x-shellscript";
}

// One reading method of a file, closed on every way out. The helpers below
// open regular files only: a FIFO or device is an OSError, never a hang.
py::object read_whole(py::object file, const char *method) {
    return support::with_file(std::move(file), [method](py::handle f) { return f.attr(method)(); });
}

// Lines keep their ends; undecodable bytes become replacement characters,
// so one odd byte does not lose a whole desktop entry.
py::object safe_read_lines(py::object, py::object path) {
    return read_whole(support::open_regular_file(path, "r", py::str("utf-8"), py::str("replace")), "readlines");
}

// The content stored for a configuration file and written back by the
// repair: the locale encoding the repair writes with, line ends untouched.
// Bytes the encoding cannot read stay as surrogate escapes, so the text
// always encodes back to exactly the file's bytes.
py::object read_file_info(py::object, py::object path) {
    return read_whole(
        support::open_regular_file(path, "r", py::str(support::locale_encoding()), py::str("surrogateescape"), py::str("")),
        "read");
}

// The syntax tree of a source; None for one that does not parse, the
// parser's reason then in `refused` where given.
py::object parsed_module(py::handle self, py::object source, py::object path, std::string *refused = nullptr) {
    try {
        // A file nested deeper than the parser goes (a chain of thousands of
        // attributes or operators) is logged and gives None.
        return check_context::tree_within_bounds(
            self, path, "names", [&] { return py::module_::import("ast").attr("parse")(source, path); });
    } catch (py::error_already_set &error) {
        // A file that does not parse (Python 2 code, stray bytes) defines
        // nothing an importer here could use.
        if (error.matches(PyExc_SyntaxError) || error.matches(PyExc_ValueError)) {
            if (refused) *refused = py::str(error.value()).cast<std::string>();
            return py::none();
        }
        throw;
    }
}

// The files of this system whose names this thread is reading, each
// reached by a star import of the one before; since the reading of the
// last one began, the place among them of the outermost file a star import
// came back to (kNothingCut while none did) and whether one was cut for
// reaching deeper than star imports are followed. An answer read meanwhile
// lacks what the cut import brings.
constexpr std::size_t kNothingCut = SIZE_MAX;
thread_local std::vector<std::string> reading_here;
thread_local std::size_t outermost_cut = kNothingCut;
thread_local bool cut_deep = false;

// The file a star import in this system's file `importer` names, found as
// this interpreter's path finder finds it: beside the importer for a
// relative import, on the packages' module path for an absolute one; None
// where none is there.
py::object star_import_file(py::handle importer, py::handle module, int level) {
    py::module_ lister = py::module_::import("Sulvane._list_imports");
    py::object folders = level ? py::list() : lister.attr("packages_module_path")();
    for (py::handle candidate : lister.attr("module_candidates")(importer, module, level, folders))
        if (support::isfile(candidate)) return py::reinterpret_borrow<py::object>(candidate);
    return py::none();
}

// This thread reads the file `path` for its lifetime.
class ReadingHere {
public:
    explicit ReadingHere(py::handle path)
        : place_(reading_here.size()), outer_cut_(outermost_cut), outer_deep_(cut_deep) {
        reading_here.push_back(support::to_fs(path));
        outermost_cut = kNothingCut;
        cut_deep = false;
    }
    ~ReadingHere() {
        reading_here.pop_back();
        outermost_cut = std::min(outer_cut_, outermost_cut);
        cut_deep = outer_deep_ || cut_deep;
    }
    ReadingHere(const ReadingHere &) = delete;
    ReadingHere &operator=(const ReadingHere &) = delete;

    // Whether what was read so far is the file's own answer at its place
    // among the files read, whatever way reached it: every star import that
    // came back was to a file this one reached itself (a loop below it).
    // One back to this file or to one that reached it depends on the way.
    bool same_at_place() const { return outermost_cut > place_; }
    // Whether it is the file's own answer wherever it is reached: nor was
    // one cut for depth.
    bool whole() const { return same_at_place() && !cut_deep; }

private:
    const std::size_t place_, outer_cut_;
    const bool outer_deep_;
};

// Whether a star import of this system's file `key` is cut short for
// coming back to a file this thread is reading.
bool comes_back(const std::string &key) {
    auto again = std::find(reading_here.begin(), reading_here.end(), key);
    if (again == reading_here.end()) return false;
    outermost_cut = std::min(outermost_cut, static_cast<std::size_t>(again - reading_here.begin()));
    return true;
}

// Whether a star import here is cut short for reaching deeper than
// _list_imports.STAR_IMPORT_DEPTH.
bool too_deep() {
    py::object deepest = py::module_::import("Sulvane._list_imports").attr("STAR_IMPORT_DEPTH");
    if (reading_here.size() <= deepest.cast<std::size_t>()) return false;
    cut_deep = true;
    return true;
}

// An answer about this system's file kept in the check context, by the file
// in its state (path, device, inode, size, modification time), so that it
// holds until the file changes.
template <class Answer>
using KeptAnswers = std::unordered_map<std::string, Answer>;

// What look_up finds for a file: the key its answers are kept under, and
// the answer kept or, where none is, the file's text to read it from.
template <class Answer>
struct Lookup {
    std::string key;
    std::optional<Answer> known;
    py::object source;
};

// What the key of an answer kept for a file at `place` among the files
// read adds to the file's.
std::string place_key(std::size_t place) { return '\0' + std::to_string(place); }

// The answer `kept` holds for the file `path` (else for it at the place
// `place` adds to its key, where given), or its text. Raises OSError where
// the file cannot be read.
template <class Answer>
Lookup<Answer> look_up(check_context::OfferedNames &offered, const KeptAnswers<Answer> &kept, py::object path,
                       const std::string &place = "") {
    Lookup<Answer> found;
    support::with_file(support::open_regular_file(path, "rb"), [&](py::handle f) {
        py::object stat = py::module_::import("os").attr("fstat")(f.attr("fileno")());
        found.key = support::to_fs(path);
        for (const char *field : {"st_dev", "st_ino", "st_size", "st_mtime_ns"})
            found.key += '\0' + py::str(stat.attr(field)).cast<std::string>();
        {
            std::lock_guard<std::mutex> lock(offered.mutex);
            auto at = kept.find(found.key);
            if (at == kept.end() && !place.empty()) at = kept.find(found.key + place);
            if (at != kept.end()) found.known = at->second;
        }
        if (!found.known) found.source = f.attr("read")();
        return py::none();
    });
    return found;
}

template <class Answer>
void keep(check_context::OfferedNames &offered, KeptAnswers<Answer> &kept, std::string key, Answer answer) {
    std::lock_guard<std::mutex> lock(offered.mutex);
    kept[std::move(key)] = std::move(answer);
}

py::object followed_star_import(py::handle self, py::handle importer, py::handle module, int level);

// How this system's file `path` is read: its star imports followed here,
// its imports of its own modules binding where they are there.
StarImport star_imports_here(py::handle self, py::handle path) {
    return [self, path](py::handle star_module, int level) {
        return followed_star_import(self, path, star_module, level);
    };
}

OwnModuleShipped shipped_here(py::handle path) {
    return [path](const py::list &parts) {
        return support::truthy(py::module_::import("Sulvane._list_imports").attr("own_module_shipped")(path, parts));
    };
}

// Whether `file` is the __init__.py of a package that holds `importer`:
// importing the importer imports that package first, so a star import of
// it may meet it half run, with only what it bound before it imported
// the importer (ctypes._endian's "from ctypes import *").
bool of_a_package_above(py::handle importer, py::handle file) {
    if (!py::str("__init__.py").equal(support::basename(file))) return false;
    const std::string folder = support::to_fs(support::dirname(file)) + "/";
    return support::to_fs(importer).compare(0, folder.size(), folder) == 0;
}

// What the star import brings here (standins/offered_names). None where
// it cannot be followed (no such file, a C module, a file it cannot open,
// a package above the importer, an import that comes back to a file being
// read or reaches deeper than _list_imports.STAR_IMPORT_DEPTH): nothing
// from it is judged. A file that does not parse brings nothing. A file's
// own answer (ReadingHere), wherever reached or at its place, is kept for
// the check: star imports may reach one file along many paths, and many
// deeper than followed.
py::object followed_star_import(py::handle self, py::handle importer, py::handle module, int level) {
    py::object file = star_import_file(importer, module, level);
    if (file.is_none() || !support::endswith(file, ".py") || of_a_package_above(importer, file) ||
        comes_back(support::to_fs(file)))
        return py::none();
    std::shared_ptr<check_context::Context> context = check_context::current();
    check_context::OfferedNames &offered = context->offered_names();
    Lookup<std::optional<std::vector<std::string>>> found;
    const std::string place = place_key(reading_here.size());
    try {
        found = look_up(offered, offered.star_by_file, file, place);
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return py::none();
    }
    if (found.known) return *found.known ? py::object(support::texts_kept(**found.known)) : py::none();
    if (too_deep()) return py::none();
    ReadingHere reading(file);
    py::object tree = parsed_module(self, found.source, file);
    py::object names =
        tree.is_none() ? py::list() : star_imported_here(tree, file, star_imports_here(self, file), shipped_here(file));
    if (reading.same_at_place())
        keep(offered, offered.star_by_file, reading.whole() ? found.key : found.key + place,
             names.is_none() ? std::nullopt : std::make_optional(support::kept_texts(names)));
    return names;
}

// Logs, where the collector has a log, that this system's file at `path`
// is not judged, and why: what it offers is not what its text shows.
void here_file_unjudged(py::handle self, py::handle path, const char *why) {
    py::object log = py::getattr(self, "log", py::none());
    if (!log.is_none())
        log.attr("info")(support::format(
            "{}: this system's file is not judged, its text does not show what it offers ({})", path, py::str(why)));
}

// What this system's file offered its importers (standins/offered_names);
// nothing for a file that does not parse.
py::list parsed_names(py::handle self, py::object source, py::object path) {
    py::object module = parsed_module(self, std::move(source), path);
    if (module.is_none()) return py::list();
    if (replaces_itself(module, path)) here_file_unjudged(self, path, "it puts another object in its place in sys.modules");
    return offered_names(module, path, star_imports_here(self, path), shipped_here(path));
}

// An attribute scan asks about one file once per import it serves, many
// imports naming the same few files: the file's own answer (ReadingHere)
// is kept.
py::list pyfile_attributes(py::object self, py::object path) {
    std::shared_ptr<check_context::Context> context = check_context::current();
    check_context::OfferedNames &offered = context->offered_names();
    Lookup<std::vector<std::string>> found = look_up(offered, offered.by_file, path);
    if (found.known) return support::texts_kept(*found.known);
    ReadingHere reading(path);
    py::list names = parsed_names(self, found.source, path);
    if (reading.whole()) keep(offered, offered.by_file, found.key, support::kept_texts(names));
    return names;
}

// What a reader of the top-level bindings of this system's file says of
// it (standins/offered_names); None where its text cannot be read or
// parsed.
using TopBindingsReader = py::list (*)(py::handle, py::handle, const StarImport &);

py::object read_top_bindings(py::object self, py::object path, TopBindingsReader reader) {
    py::object source;
    try {
        source = read_whole(support::open_regular_file(path, "rb"), "read");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        return py::none();
    }
    py::object module = parsed_module(self, source, path);
    return module.is_none() ? py::object(py::none())
                            : py::object(reader(module, path, star_imports_here(self, path)));
}

// The names this system's file binds only by its imports.
py::object pyfile_import_only_names(py::object self, py::object path) {
    return read_top_bindings(self, std::move(path), &import_only_names);
}

// Logs that the release's file at `path` is not read, and why: it may
// answer any name. The one wording of that line, the driver's too.
void release_file_not_read(py::handle self, py::handle path, py::handle why) {
    self.attr("log").attr("info")(
        support::format("{}: the release's file is not read, it may offer any name ({})", path, why));
}

// Logs that the release's file at `path`, read, may answer any name, as
// its text does not show which, and why. The one wording of that line,
// the driver's too.
void release_file_unshown(py::handle self, py::handle path, py::handle why) {
    self.attr("log").attr("info")(support::format(
        "{}: the release's file may offer any name, its text does not show which ({})", path, why));
}

using ReleaseReader = ReleaseNames (*)(py::handle, py::handle, const StarImport &, const OwnModuleShipped &,
                                       const FindHelper &);

// The release's file at `path`, its text and its tree; None for the tree
// where the check cannot read it here (it cannot be opened, the parser of
// this interpreter, older than the release's, refuses it), with why (empty
// where the parse logged it: a file too deeply nested).
struct ReleaseFile {
    py::object source, module;
    std::string why;
};

ReleaseFile parsed_release_file(py::handle self, py::object path) {
    ReleaseFile file;
    try {
        file.source = read_whole(support::open_regular_file(path, "rb"), "read");
    } catch (py::error_already_set &error) {
        if (!error.matches(PyExc_OSError)) throw;
        file.why = py::str(error.value()).cast<std::string>();
    }
    file.module = file.why.empty() ? parsed_module(self, file.source, path, &file.why) : py::none();
    return file;
}

// Logs, where a file's enum helpers write the members their filters admit,
// which filters: the file may offer those names.
void release_file_filtered(py::handle self, py::handle path, const std::vector<py::object> &filters) {
    py::object unparse = py::getattr(py::module_::import("ast"), "unparse", py::none());
    py::list shown;
    for (const py::object &filter : filters)
        shown.append(unparse.is_none() ? py::str("line {}").format(filter.attr("lineno")) : unparse(filter));
    self.attr("log").attr("info")(support::format(
        "{}: the release's file may offer the names its enum helpers' filters admit, its text does not show "
        "which ({})",
        path, py::str("; ").attr("join")(shown)));
}

// The release's file as `reader` reads it (standins/offered_names), with
// `star_import` for its star imports, `shipped` for the package's own
// modules it imports (none: every one is there) and `helper` for the
// helpers its calls and decorators reach (none: none is found); asked
// once per file of the release, so not kept. A file the check cannot read
// here or whose text does not show its names may answer any name: None,
// and the log says which file and why.
py::object read_release_file(py::handle self, py::object path, py::handle star_import, py::handle shipped,
                             py::handle helper, ReleaseReader reader) {
    ReleaseFile file = parsed_release_file(self, path);
    if (file.module.is_none()) {
        if (!file.why.empty()) release_file_not_read(self, path, py::str(file.why));
        return py::none();
    }
    OwnModuleShipped ships;
    if (!shipped.is_none()) ships = [&](const py::list &parts) { return support::truthy(shipped(parts)); };
    ReleaseNames read = reader(
        file.module, path,
        [&](py::handle star_module, int level) {
            return star_import.is_none() ? py::none() : py::object(star_import(star_module, level));
        },
        ships,
        [&](py::handle module, int level, const std::string &qualname) {
            return helper.is_none() ? py::none() : py::object(helper(module, level, qualname));
        });
    if (read.names.is_none() && !read.why.empty()) release_file_unshown(self, path, py::str(read.why));
    if (read.names.is_none()) return read.names;
    if (!read.filters.empty()) release_file_filtered(self, path, read.filters);
    return names_with_filters(read.names, read.filters);
}

py::object release_pyfile_attributes(py::object self, py::object path, py::object star_import, py::object shipped,
                                     py::object helper) {
    return read_release_file(self, std::move(path), star_import, shipped, helper, &still_offered_names);
}

py::object release_star_imported_names(py::object self, py::object path, py::object star_import,
                                       py::object shipped, py::object helper) {
    return read_release_file(self, std::move(path), star_import, shipped, helper, &star_imported_names);
}

// The functions of the release's file that may write another module's
// names, and its top-level imports (standins/helper_writes); None where
// the file cannot be read.
py::object release_helpers(py::object self, py::object path) {
    ReleaseFile file = parsed_release_file(self, std::move(path));
    if (file.module.is_none()) return py::none();
    Syntax syntax;
    return helper_table(syntax, file.module, file.source);
}

// What the release's file, imported under the name `name`, writes into
// the entries of sys.modules it takes by a key its text shows: key ->
// (names, None), or (None, why) where it may write any name there; None
// where the file cannot be read.
py::object release_entry_writes(py::object self, py::object path, py::object name) {
    ReleaseFile file = parsed_release_file(self, std::move(path));
    if (file.module.is_none()) return py::none();
    Syntax syntax;
    return entries_written(syntax, file.module, name);
}

// The import records of the release's file `path` (_list_imports.scan),
// its syntax tree built as every reader builds one: None for a file that
// cannot be read or does not parse, and for one nested deeper than the
// parser goes, which the log names; memory that ran out travels on.
py::object release_pyfile_imports(py::object self, py::object path) {
    py::object records = check_context::tree_within_bounds(self, path, "imports", [&] {
        return py::module_::import("Sulvane._list_imports").attr("scan")(path, py::list());
    });
    return PyUnicode_Check(records.ptr()) ? py::none() : records;
}

}  // namespace

void add_file_helpers(support::ClassBuilder &cls) {
    cls.method("run_command", &run_command, py::arg("self"), py::arg("cmd"),
               py::doc("Standard output of a shell command line as text."));
    cls.method("init_md5sum", &md5sum, py::arg("self"), py::arg("path"),
               py::doc("md5 hex digest of the file, -1 when it does not exist."));
    cls.method("get_file_mod", &file_mode, py::arg("self"), py::arg("path"), py::doc("Octal permission text."));
    cls.method("detect_encoding", &detect_encoding, py::arg("self"), py::arg("path"),
               py::doc("Text encoding name of the file, \"binary\" for binary data."));
    cls.method("is_shell", &is_shell, py::arg("self"), py::arg("path"));
    cls.method("safe_read_lines", &safe_read_lines, py::arg("self"), py::arg("path"));
    cls.method("read_file_info", &read_file_info, py::arg("self"), py::arg("path"));
    cls.method("get_pyfile_attributes", &pyfile_attributes, py::arg("self"), py::arg("path"),
               py::doc("The names this system's Python file offers its importers."));
    cls.method("get_pyfile_import_only_names", &pyfile_import_only_names, py::arg("self"), py::arg("path"),
               py::doc("The names this system's Python file binds only by importing them, which it does not offer "
                       "(its future imports; a package face's from-imports are offered); None where its text "
                       "cannot be read."));
    cls.method("release_file_not_read", &release_file_not_read, py::arg("self"), py::arg("path"), py::arg("why"),
               py::doc("Logs that the release's file is not read, and why: it may answer any name."));
    cls.method("release_file_unshown", &release_file_unshown, py::arg("self"), py::arg("path"), py::arg("why"),
               py::doc("Logs that the release's file may answer any name, its text does not show which, and why."));
    cls.method("get_release_pyfile_attributes", &release_pyfile_attributes, py::arg("self"), py::arg("path"),
               py::arg("star_import") = py::none(), py::arg("shipped") = py::none(), py::arg("helper") = py::none(),
               py::doc("The names a Python file of the release still offers; None when it may answer any name, "
                       "a FilteredNames where its enum helpers' filters admit more. star_import(module, level) "
                       "gives what each of its star imports brings (None: not told); shipped(parts) whether the "
                       "release ships the package's own module parts (a.b: ['a', 'b']) that its __init__.py "
                       "imports (none given: every one); helper(module, level, qualname) the function (as "
                       "get_release_helpers gives it) that \"from <level dots><module> import <qualname>\" "
                       "names, None where none is found."));
    cls.method("get_release_pyfile_imports", &release_pyfile_imports, py::arg("self"), py::arg("path"),
               py::doc("The import records of a Python file of the release (_list_imports.scan); None when it "
                       "cannot be read or parsed."));
    cls.method("get_release_star_imported_names", &release_star_imported_names, py::arg("self"), py::arg("path"),
               py::arg("star_import") = py::none(), py::arg("shipped") = py::none(), py::arg("helper") = py::none(),
               py::doc("The names a star import of a Python file of the release brings; None when not told."));
    cls.method("get_release_helpers", &release_helpers, py::arg("self"), py::arg("path"),
               py::doc("(functions, imports) of a Python file of the release: its functions and methods that may "
                       "write another module's names by qualified name, each (its FunctionDef, the aliases of "
                       "sys.modules and the like its top level binds, its top level's classes by name), and name -> "
                       "(module, level, name or None) of its top-level imports; None where it cannot be read."));
    cls.method("get_release_entry_writes", &release_entry_writes, py::arg("self"), py::arg("path"), py::arg("name"),
               py::doc("What a Python file of the release, imported under `name`, writes into the entries of "
                       "sys.modules it takes by a key its text shows: key -> (names, None), or (None, why) where "
                       "it may write any name there; None where it cannot be read."));
}

}  // namespace standins
