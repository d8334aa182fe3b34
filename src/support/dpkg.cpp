/*
 * Builds and runs dpkg queries: owner lookups through `dpkg -S`, field and listing lines as
 * ShellLine texts, and `dpkg-deb` reads and unpacks of archives. Paths sent to `dpkg -S` pass
 * through literal_pattern first, since dpkg reads its arguments as glob patterns. library_owner
 * queries each spelling of a library's path in turn. library_owners asks for all spellings of all
 * names in one run, and path_owners splits its paths into runs of 200 for run_text_all. Both read
 * the answers with each_owned, which skips diversion lines.
 */
#include "dpkg.hpp"

#include <algorithm>

#include "pyops.hpp"
#include "python_files.hpp"
#include "text.hpp"

namespace support::dpkg {

std::string literal_pattern(const std::string &path) {
    std::string escaped;
    for (char c : path) {
        // Each glob character and backslash gets a backslash; e.g. "lib[1].so" becomes
        // "lib\[1\].so".
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

ShellLine owner_line(py::handle path) { return ShellLine("dpkg -S").operands().value(literal_pattern(to_fs(path))); }

TextCompleted owner_query(py::handle path) { return run_text(owner_line(path).command(), Decoding::Paths); }

// Keeps the text before the first ": "; e.g. "libc6:amd64: /lib/x" gives "libc6:amd64".
py::str owner_of(py::handle output) { return split(output, ": ")[0]; }

// Splits at the first ":" only, which drops the architecture; e.g. "libc6:amd64: /lib/x" gives
// "libc6".
py::str owner_without_arch(py::handle output) { return split(output, ":", 1)[0]; }

py::object library_owner(py::handle so_name, py::handle excluded) {
    auto [usr_form, plain_form] = merged_usr_spellings(so_name);
    // The /usr spelling is tried first. A spelling whose query fails or whose owner is excluded
    // passes to the next, and None is returned when neither gives an owner.
    for (const py::str &form : {usr_form, plain_form}) {
        TextCompleted done = owner_query(form);
        if (done.returncode != 0) continue;
        py::str owner = owner_without_arch(done.out);
        if (!contains(excluded, owner)) return std::move(owner);
    }
    return py::none();
}

namespace {

// `dpkg -S -- PATHS...` for the paths matched literally.
Command owners_run(std::vector<std::string>::const_iterator first, std::vector<std::string>::const_iterator last) {
    std::vector<std::string> args = {"dpkg", "-S", "--"};
    for (auto path = first; path != last; ++path) args.push_back(literal_pattern(*path));
    return argv(args);
}

// Calls each(owners, path) for every "OWNERS: PATH" line of a `dpkg -S`
// answer, passing over its diversion lines.
template <typename Each>
void each_owned(const TextCompleted &done, Each each) {
    for (py::handle line : splitlines(done.out)) {
        if (startswith(line, "diversion by ") || startswith(line, "local diversion ")) continue;
        py::list fields = split(line, ": ", 1);
        // A line without ": " is passed over.
        if (fields.size() == 2) each(fields[0], fields[1]);
    }
}

// What one `dpkg -S -- PATHS...` run says owns each path it was asked
// about: path -> owner text as owner_without_arch gives it. A path no
// package owns has no entry.
py::dict owners_of_paths(const std::vector<std::string> &paths) {
    py::dict owners;
    // An empty list starts no dpkg run.
    if (paths.empty()) return owners;
    each_owned(run_text(owners_run(paths.begin(), paths.end()), Decoding::Paths),
               [&](py::handle named, py::handle path) { owners[path] = owner_without_arch(named); });
    return owners;
}

}  // namespace

py::list library_owners(py::handle so_names, py::handle excluded) {
    std::vector<std::string> asked;
    for (py::handle so_name : so_names) {
        auto [usr_form, plain_form] = merged_usr_spellings(so_name);
        asked.push_back(to_fs(usr_form));
        asked.push_back(to_fs(plain_form));
    }
    py::dict owners = owners_of_paths(asked);
    py::list result;
    for (py::handle so_name : so_names) {
        py::object owner = py::none();
        auto [usr_form, plain_form] = merged_usr_spellings(so_name);
        for (const py::str &form : {usr_form, plain_form}) {
            // This keeps the order of library_owner: the /usr spelling first, excluded owners
            // skipped, and None when neither spelling has an allowed owner.
            if (!owners.contains(form) || contains(excluded, owners[form])) continue;
            owner = owners[form];
            break;
        }
        result.append(owner);
    }
    return result;
}

py::dict path_owners(const std::vector<std::string> &paths) {
    // Each run gets at most 200 paths; e.g. 450 paths make runs of 200, 200 and 50.
    constexpr std::size_t kBatch = 200;
    std::vector<Command> runs;
    for (std::size_t start = 0; start < paths.size(); start += kBatch)
        runs.push_back(owners_run(paths.begin() + start, paths.begin() + std::min(paths.size(), start + kBatch)));
    py::dict owners;
    for (const TextCompleted &done : run_text_all(runs, Decoding::Paths))
        each_owned(done, [&](py::handle named, py::handle path) {
            py::list names;
            // A line shared by several packages, "a:amd64, b: /path", gives the list ["a", "b"].
            for (py::handle owner : split(named, ", ")) names.append(owner_without_arch(owner));
            owners[path] = names;
        });
    return owners;
}

ShellLine field_line(const char *field, py::handle package) {
    // The field name sits inside the quoted format; e.g. "Version" gives -f='${Version}'.
    return ShellLine(std::string("dpkg-query -W -f='${") + field + "}'").operands().value(package);
}

ShellLine listing_line(py::handle packages) {
    ShellLine line = ShellLine("dpkg -l").operands();
    for (py::handle package : packages) line.value(package);
    return line;
}

py::str file_list_path(py::handle package) { return format("/var/lib/dpkg/info/{}.list", package); }

bool can_be_package_name(py::handle name) {
    py::str text(name);
    // A name holding '/' or starting with '.' is refused, so file_list_path cannot point outside
    // /var/lib/dpkg/info.
    return !contains(text, "/") && !startswith(text, ".");
}

TextCompleted deb_fields(py::handle archive, std::initializer_list<const char *> fields) {
    // "--" ends the options, so an archive path starting with '-' is read as an operand.
    std::vector<std::string> args = {"dpkg-deb", "-f", "--", to_fs(archive)};
    for (const char *field : fields) args.emplace_back(field);
    return run_text(argv(args));
}

TextCompleted deb_contents(py::handle archive) {
    return run_text(argv({"dpkg-deb", "-c", "--", to_fs(archive)}), Decoding::Paths);
}

Completed unpack(py::handle archive, py::handle folder) {
    return run(argv({"dpkg", "-x", "--", to_fs(archive), to_fs(folder)}));
}

}  // namespace support::dpkg
