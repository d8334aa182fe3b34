/*
 * Tests unit paths by their text alone and collects the words of hard-dependency lines, each word
 * once, in first-seen order.
 */
#include "common/service_units.hpp"

#include "support/pyops.hpp"
#include "support/text.hpp"

namespace service_units {

bool is_service_path(py::handle path) {
    return support::startswith(path, "/lib/systemd/system") && support::endswith(path, ".service");
}

py::list hard_dependencies(py::handle lines, ValueEnd end, const std::function<void(py::handle)> &without_equals) {
    py::dict words;  // insertion-ordered set
    for (py::handle line : lines) {
        // The prefix is tested on the stripped line, but the split below uses the line as read;
        // "RequiresMountsFor=" counts as well, since only the beginning is compared.
        py::str key = support::strip(line);
        if (!support::startswith(key, "Requires") && !support::startswith(key, "Requisite") &&
            !support::startswith(key, "BindsTo"))
            continue;
        py::list parts = support::split(line, "=", 1);
        if (parts.size() < 2) {
            if (without_equals) without_equals(key);
            continue;
        }
        py::object value = parts[1];
        if (end == ValueEnd::NextEquals) value = support::split(value, "=", 1)[0];
        // "Requires=a b" followed by "BindsTo=b c" gives [a, b, c].
        for (py::handle word : support::split(value)) words[word] = py::none();
    }
    return py::list(words);
}

}  // namespace service_units
