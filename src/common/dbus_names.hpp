// D-Bus names as files mention them: a printable string of the file that is,
// from start to end, "org." or "com." followed by at least two dot-separated
// runs of ASCII letters (^(org|com)\.([a-zA-Z]+\.)+[a-zA-Z]+$). Read from the
// file itself instead of a strings | grep pipeline per file.
//
// Pure native code: no Python object is touched.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dbus_names {

bool is_bus_name(std::string_view text);

// The bus names among the printable strings (four characters or more) of
// the file at `path` (file-system bytes), in file order, repeats kept. A
// file that is missing, unreadable or not a regular file, and a path that
// holds a NUL byte, mention none.
std::vector<std::string> in_file(const std::string &path);

}  // namespace dbus_names
