/*
 * Runs gio to read content types, and tells without running gio whether a file could ever be typed
 * as Python source. gio_info and gio_subtypes share one `gio info -a` command line: the first
 * hands its output lines to Python, the second parses the blocks for many files natively.
 * never_python reads the installed MIME database once per process into a Globs, from the globs2
 * and binary magic files of each XDG data folder. It then matches a file's lowercased name against
 * names, suffixes and patterns, and, where those leave a doubt, the file's head against the Python
 * magic rules. Any layout this reader does not follow clears usable, and never_python then answers
 * false.
 */
#include "common/content_types.hpp"

#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <fstream>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/commands.hpp"
#include "support/file_system.hpp"
#include "support/python_commands.hpp"
#include "support/text.hpp"

namespace content_types {

namespace {

// files is taken by value so its strings can be moved onto the argument list; stderr is discarded
// so only stdout is parsed.
support::Command gio_info_command(const char *attributes, std::vector<std::string> files, double timeout) {
    std::vector<std::string> args = {"gio", "info", "-a", attributes};
    args.insert(args.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.end()));
    support::Command command = support::argv(std::move(args));
    command.err = support::Stream::Discard;
    command.timeout = timeout;
    return command;
}

// -1 marks a byte that is not a hex digit, so uri_path leaves such an escape as literal text.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path of a "file://" URI as gio prints it (percent-encoded bytes).
std::string uri_path(const std::string &uri) {
    std::string path;
    for (size_t i = 7; i < uri.size(); ++i) {
        if (uri[i] == '%' && i + 2 < uri.size() && hex_value(uri[i + 1]) >= 0 && hex_value(uri[i + 2]) >= 0) {
            path += static_cast<char>(hex_value(uri[i + 1]) * 16 + hex_value(uri[i + 2]));
            i += 2;
        } else {
            path += uri[i];
        }
    }
    return path;
}

}  // namespace

std::optional<py::list> gio_info(const std::string &path, const char *attributes, double timeout) {
    // A NUL cannot pass through argv intact, so such a path gets no answer rather than a run for a
    // cut-off name.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    support::Completed done = support::run(gio_info_command(attributes, {support::as_operand(path)}, timeout));
    if (done.returncode != 0) return std::nullopt;
    return support::splitlines(support::from_fs(done.out));
}

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole text is returned.
std::string subtype(const std::string &media_type) { return media_type.substr(media_type.rfind('/') + 1); }

std::string subtype(py::handle line) { return subtype(support::to_fs(support::strip(line))); }

bool is_python(const std::string &subtype) { return subtype == "x-python3" || subtype == "x-python"; }

std::unordered_map<std::string, std::string> gio_subtypes(const std::vector<std::string> &paths, double timeout) {
    // One gio run covers every path; the exit status is not looked at, so the answers gio did
    // print are kept even when some files failed.
    const std::string output = support::run_native(gio_info_command("standard::content-type", paths, timeout)).out;
    const std::string uri_tag = "uri: file://", type_tag = "  standard::content-type: ";
    std::unordered_map<std::string, std::string> answers;
    std::string current;
    size_t start = 0;
    // Each uri line sets the path that the following content-type line belongs to; a type line
    // seen before any uri line is dropped because current is still empty.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        if (line.rfind(uri_tag, 0) == 0)
            current = uri_path(line.substr(5));
        else if (line.rfind(type_tag, 0) == 0 && !current.empty())
            answers[current] = subtype(line.substr(type_tag.size()));
        // A last line with no trailing newline is still read, because end falls back to the
        // output's size.
        start = end + 1;
    }
    return answers;
}

namespace {

std::string lower_ascii(std::string text) {
    for (char &c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A top-level rule of a Python type's magic: `value` at an offset from
// `start` to `start + range`. Rules nested below it, which narrow it
// further, are not needed to tell that a file cannot match.
struct MagicRule {
    size_t start = 0, range = 0;
    std::string value;
    bool masked = false;  // a mask makes it match whatever the bytes
};

// The globs of the installed MIME database, all compared without case (a
// glob marked case-sensitive then matches more names than it does for gio,
// never fewer): names, "*SUFFIX" globs by suffix, the rest for fnmatch;
// and the magic rules of its Python types.
struct Globs {
    bool usable = true;
    std::unordered_map<std::string, std::set<std::string>> names, suffixes;
    std::vector<std::pair<std::string, std::string>> patterns;  // glob, type
    std::vector<MagicRule> python_magic;
    size_t magic_extent = 0;  // how much of a file's head the rules reach

    // Example: "*.py" has its only wildcard at 0 and is filed under suffix ".py"; "makefile" has
    // none and goes to names; "*.py[co]" has a second wildcard and goes to fnmatch.
    void add(const std::string &type, const std::string &glob) {
        const std::string pattern = lower_ascii(glob);
        const size_t wild = pattern.find_first_of("*?[");
        if (wild == std::string::npos)
            names[pattern].insert(type);
        else if (wild == 0 && pattern.find_first_of("*?[", 1) == std::string::npos)
            suffixes[pattern.substr(1)].insert(type);
        else
            patterns.emplace_back(pattern, type);
    }

    // Reads the binary magic file: "[priority:type]" sections of
    // "[indent]>offset=<2-byte length><value>[&mask][~size][+range]" lines.
    void read_magic(const std::string &path) {
        std::ifstream stream(path, std::ios::binary);
        if (!stream) return;
        const std::string data((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
        // The header holds a NUL byte, so its length is given explicitly; a missing file adds no
        // rules, but a wrong header makes the database unusable.
        const std::string header("MIME-Magic\0\n", 12);
        if (data.compare(0, header.size(), header) != 0) {
            usable = false;
            return;
        }
        bool python = false;
        size_t at = header.size();
        // Reads decimal digits at `at` into value (0 when there are none) and reports whether any
        // were read.
        auto number = [&](size_t &value) {
            const size_t from = at;
            for (value = 0; at < data.size() && data[at] >= '0' && data[at] <= '9'; ++at)
                value = value * 10 + static_cast<size_t>(data[at] - '0');
            return at > from;
        };
        while (usable && at < data.size()) {
            if (data[at] == '[') {
                const size_t end = data.find("]\n", at);
                const size_t colon = data.find(':', at);
                // A malformed header breaks out with bytes left unread, and the check after the
                // loop then marks the database unusable.
                if (end == std::string::npos || colon == std::string::npos || colon > end) break;
                python = is_python(subtype(data.substr(colon + 1, end - colon - 1)));
                at = end + 2;
                continue;
            }
            MagicRule rule;
            size_t indent = 0, ignored = 0;
            number(indent);
            if (at >= data.size() || data[at++] != '>' || !number(rule.start) || at + 3 > data.size() ||
                data[at++] != '=') {
                usable = false;
                break;
            }
            // The earlier bound leaves both length bytes after the "="; they are a big-endian
            // count, so bytes 0x00 0x05 give 5.
            const size_t length = static_cast<unsigned char>(data[at]) << 8 | static_cast<unsigned char>(data[at + 1]);
            at += 2;
            rule.value = data.substr(at, length);
            at += length;
            if (at < data.size() && data[at] == '&') {
                rule.masked = true;
                // A mask is as long as the value; it is skipped unread, and the rule is then
                // treated as matching anything.
                at += 1 + length;
            }
            if (at < data.size() && data[at] == '~') ++at, number(ignored);
            rule.range = 1;
            if (at < data.size() && data[at] == '+') ++at, number(rule.range);
            if (at >= data.size() || data[at++] != '\n' || rule.value.size() != length) {
                usable = false;
                break;
            }
            // Nested rules only narrow a top-level match, so only top-level Python rules are kept.
            // Example: start 0, range 1, length 14 raises magic_extent to 15.
            if (!python || indent > 0) continue;
            magic_extent = std::max(magic_extent, rule.start + rule.range + length);
            python_magic.push_back(std::move(rule));
        }
        if (at < data.size()) usable = false;
    }

    // Whether a file's head may match a Python rule.
    bool may_match_python(const std::string &head) const {
        for (const MagicRule &rule : python_magic) {
            if (rule.masked) return true;
            // Example: start 2, range 3 and value "py" test offsets 2, 3 and 4, each only where
            // the head holds the whole value.
            for (size_t offset = rule.start; offset < rule.start + rule.range; ++offset)
                if (offset + rule.value.size() <= head.size() && head.compare(offset, rule.value.size(), rule.value) == 0)
                    return true;
        }
        return false;
    }

    // Reads one folder's globs2 ("weight:type:glob[:flags]" lines) and magic.
    // A folder with the older glob file alone, or a line that takes globs
    // away from a type, makes the database one this reading does not follow.
    void read(const std::string &mime_folder) {
        read_magic(mime_folder + "/magic");
        std::ifstream globs2(mime_folder + "/globs2");
        if (!globs2) {
            // globs or mime.cache without globs2 is an older layout this reader cannot follow.
            if (support::is_regular_file(mime_folder + "/globs") || support::is_regular_file(mime_folder + "/mime.cache"))
                usable = false;
            return;
        }
        for (std::string line; std::getline(globs2, line);) {
            if (line.empty() || line[0] == '#') continue;
            // Example: "50:text/x-python3:*.py" gives the type "text/x-python3" and the glob
            // "*.py"; a fourth flags field is cut off, and without one substr takes the rest.
            const size_t first = line.find(':'), second = line.find(':', first + 1);
            if (first == std::string::npos || second == std::string::npos) continue;
            const std::string type = line.substr(first + 1, second - first - 1);
            const std::string glob = line.substr(second + 1, line.find(':', second + 1) - second - 1);
            // A line that removes a type's globs cannot be honoured by only adding globs.
            if (glob.find("__NOGLOBS__") != std::string::npos) usable = false;
            add(type, glob);
        }
    }
};

// The folders gio's MIME database is read from, as the XDG base folders
// name them.
std::vector<std::string> mime_folders() {
    std::vector<std::string> folders;
    const char *home = std::getenv("XDG_DATA_HOME"), *user = std::getenv("HOME");
    if (home && *home)
        folders.push_back(std::string(home) + "/mime");
    else if (user && *user)
        folders.push_back(std::string(user) + "/.local/share/mime");
    const char *dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share/:/usr/share/";
    // Using <= lets an empty list or a trailing colon end the loop cleanly; empty entries are
    // skipped.
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) folders.push_back(list.substr(start, end - start) + "/mime");
        start = end + 1;
    }
    return folders;
}

// Up to `length` bytes from the start of the file; what could be read.
std::string head_of(const std::string &path, size_t length) {
    // A failed open or read gives an empty head; a short file gives fewer bytes than asked for.
    std::string head(length, '\0');
    const support::Descriptor fd = support::open_nonblocking(path);
    const ssize_t got = fd ? ::pread(fd.get(), &head[0], length, 0) : -1;
    head.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return head;
}

const Globs &installed_globs() {
    // Built once, on the first call; later changes to the database or environment are not seen.
    static const Globs globs = [] {
        Globs read;
        for (const std::string &folder : mime_folders()) read.read(folder);
        return read;
    }();
    return globs;
}

}  // namespace

bool never_python(const std::string &path) {
    const Globs &globs = installed_globs();
    if (!globs.usable || path.find('\0') != std::string::npos) return false;
    struct stat info {};
    // lstat does not follow a link, so only a regular file itself can be answered true.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    const std::string name = lower_ascii(path.substr(path.rfind('/') + 1));
    for (unsigned char c : name)
        if (c >= 0x80) return false;
    std::set<std::string> types;
    if (auto found = globs.names.find(name); found != globs.names.end()) types = found->second;
    // Every tail of the name is tried, so "a.tar.gz" looks up ".tar.gz", ".gz", "gz" and "" among
    // others.
    for (size_t start = 0; start <= name.size(); ++start)
        if (auto found = globs.suffixes.find(name.substr(start)); found != globs.suffixes.end())
            types.insert(found->second.begin(), found->second.end());
    for (const auto &[pattern, type] : globs.patterns)
        if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) types.insert(type);
    for (const std::string &type : types)
        if (is_python(subtype(type))) return false;
    // Exactly one non-Python type decides by name alone; with none or several, only a head that
    // matches no Python rule rules Python out.
    if (types.size() == 1) return true;
    return !globs.may_match_python(head_of(path, globs.magic_extent));
}

}  // namespace content_types
