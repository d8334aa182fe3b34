#include "common/content_types.hpp"

#include "support/commands.hpp"
#include "support/file_system.hpp"
#include "support/process.hpp"
#include "support/text.hpp"

namespace content_types {

std::optional<py::list> gio_info(const std::string &path, const char *attributes, double timeout) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    support::Command command = support::argv({"gio", "info", "-a", attributes, support::as_operand(path)});
    command.err = support::Stream::Discard;
    command.timeout = timeout;
    support::Completed done = support::run(command);
    if (done.returncode != 0) return std::nullopt;
    return support::splitlines(support::from_fs(done.out));
}

std::string subtype(const std::string &media_type) { return media_type.substr(media_type.rfind('/') + 1); }

std::string subtype(py::handle line) { return subtype(support::to_fs(support::strip(line))); }

bool is_python(const std::string &subtype) { return subtype == "x-python3" || subtype == "x-python"; }

}  // namespace content_types
