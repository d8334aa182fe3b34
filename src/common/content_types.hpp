// The content type gio reports for a file, read one way for the import
// collector and for the dependency checker: every reading of gio's output
// is here.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace content_types {

namespace py = pybind11;

// The lines `gio info -a ATTRIBUTES PATH` prints for the file at `path`
// (file-system bytes), or nothing when gio exits with another status than
// 0 or the path holds a NUL byte. The path is one argument, handed over as
// an operand (gio takes no "--": a path that begins with "-" goes as
// ./path). The output names the file, so it is read as paths are
// (surrogate escapes): a name that is not UTF-8 is checked like any other.
// An error starting gio, and the time limit (seconds; negative: none)
// running out, propagate.
std::optional<py::list> gio_info(const std::string &path, const char *attributes, double timeout = -1);

// The subtype of a media type ("x-python3" of "text/x-python3"): the text
// after the last "/", the whole text when it has none.
std::string subtype(const std::string &media_type);
// The same for a line of gio's output, stripped first
// ("  standard::content-type: text/x-python3" -> "x-python3").
std::string subtype(py::handle line);

// Whether a subtype names a Python source: "x-python3" or "x-python".
bool is_python(const std::string &subtype);

// The subtype of the content type of each of `paths` (absolute, file-system
// bytes, no line break in them) from one run of gio, keyed by the path its
// answer names: gio prints, per file it could examine and in argument order,
// a block that starts with "uri: file://PATH" and ends with the content
// type. A file gio could not examine has none. Pure native work: a gio that
// cannot be started, or the time limit (seconds) running out, throws
// support::SystemCallError.
std::unordered_map<std::string, std::string> gio_subtypes(const std::vector<std::string> &paths, double timeout);

// Whether gio cannot call the file at `path` (file-system bytes) a Python
// source, by the rules of the installed MIME database it goes by. gio takes
// the type from the name alone when the globs that match it give exactly
// one type; otherwise it reads the head of the file, and a Python type then
// comes only from a Python rule of the database's magic. So a regular file
// (not a link) is none when every glob matching its name gives one type
// that is not Python, or when no glob gives a Python type and its head
// matches no Python rule. False wherever that cannot be told for certain:
// a name that is not ASCII, a database not laid out the way this reads it.
// Pure native work, safe on any thread.
bool never_python(const std::string &path);

}  // namespace content_types
