#include "common/dbus_names.hpp"

#include <system_error>

#include "common/elf_reader.hpp"

namespace dbus_names {

namespace {

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_bus_name(std::string_view text) {
    if (text.compare(0, 4, "org.") != 0 && text.compare(0, 4, "com.") != 0) return false;
    std::size_t runs = 0, run_length = 0;
    for (std::size_t i = 4; i < text.size(); ++i) {
        if (is_letter(text[i])) {
            ++run_length;
        } else if (text[i] == '.' && run_length > 0) {
            ++runs;
            run_length = 0;
        } else {
            return false;
        }
    }
    return run_length > 0 && runs >= 1;
}

std::vector<std::string> in_file(const std::string &path) {
    std::vector<std::string> names;
    if (path.find('\0') != std::string::npos) return names;
    try {
        // A bus name is a whole string that begins with one of the two
        // words: only the strings that hold one are looked at.
        elf::Image(path).each_string_holding(4, {"org.", "com."}, [&](std::string_view text) {
            if (is_bus_name(text)) names.emplace_back(text);
        });
    } catch (const std::system_error &) {
        // A file that cannot be read mentions nothing (as a failed pipeline
        // printed nothing); one that fails part way keeps what was read.
    }
    return names;
}

}  // namespace dbus_names
