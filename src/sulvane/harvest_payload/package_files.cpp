// Shared pieces of the file collectors: readability, the table of unreadable
// files and the quoting of values inside the shell lines they keep.
#include "package_files.hpp"

#include "support/pyops.hpp"
#include "support/support.hpp"

namespace harvest_payload {

bool is_regular_file(py::handle path) { return support::is_regular_file(support::to_fs(path)); }

bool content_readable(py::handle path) { return support::readable(path) && is_regular_file(path); }

void note_unreadable(py::handle self, py::handle pkg, py::handle path) {
    self.attr("High_permission_file").attr("setdefault")(pkg, py::list()).attr("append")(path);
}

std::string single_quoted(py::handle value) {
    std::string quoted = support::shell_quote(value);
    if (quoted.front() != '\'') quoted = "'" + quoted + "'";
    if (quoted.compare(0, 2, "'-") == 0) quoted = "-- " + quoted;
    return quoted;
}

std::string shell_words(py::handle value) {
    const std::string text = support::to_fs(value);
    const char *blanks = " \t";
    std::string line;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t word_end = text.find_first_of(blanks, at);
        if (word_end == std::string::npos) word_end = text.size();
        if (word_end > at) {
            std::string word = text.substr(at, word_end - at);
            if (line.find_first_not_of(blanks) == std::string::npos && word[0] == '-') line += "-- ";
            line += support::shell_quote(word);
        }
        std::size_t next = text.find_first_not_of(blanks, word_end);
        if (next == std::string::npos) next = text.size();
        line += text.substr(word_end, next - word_end);
        at = next;
    }
    return line;
}

}  // namespace harvest_payload
