// ShellInfo: the shell scripts the checked packages ship, as the collector
// base's shell test tells them, for the permission collection. On the way
// every file the checker may not read goes to the table of unreadable files.
#include "harvest_payload.hpp"

#include <string>
#include <unordered_map>
#include <vector>

#include "common/tables.hpp"
#include "package_files.hpp"
#include "support/classes.hpp"
#include "support/descriptor.hpp"
#include "support/file_system.hpp"
#include "support/pyops.hpp"
#include "support/workers.hpp"

namespace harvest_payload {

namespace {

// Whether the base's shell test can accept the file: only one that begins
// with "#!", as the test reads it. A file that cannot be opened is left to
// the test.
bool may_be_script(const std::string &path) {
    const support::Descriptor fd = support::open_nonblocking(path);
    return !fd || support::begins_with(fd.get(), "#!");
}

// The base's shell test's answers, worked out for every file before the
// walk: those that do not begin with "#!" are rejected on the workers at
// their first bytes, and the test itself runs for the others on the workers
// too (it asks libmagic, a good part of a millisecond each). A file whose
// test failed is asked again in the walk, which meets the error in its
// place. Nothing with a replaced test, which the walk asks about every file.
std::unordered_map<std::string, bool> shell_answers(py::handle self) {
    std::unordered_map<std::string, bool> answers;
    if (!base_method(self, "is_shell")) return answers;
    const std::vector<std::string> files = package_files(self);
    const std::vector<char> maybe =
        support::map_native<std::string, char>(files, [](const std::string &path) { return may_be_script(path); });
    std::vector<std::string> asked;
    std::vector<py::tuple> args;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!maybe[i]) {
            answers.emplace(files[i], false);
            continue;
        }
        asked.push_back(files[i]);
        args.push_back(py::make_tuple(support::from_fs(files[i])));
    }
    const std::vector<support::CallOutcome> outcomes = support::call_each(self.attr("is_shell"), args);
    for (std::size_t i = 0; i < asked.size(); ++i)
        if (!outcomes[i].error) answers.emplace(asked[i], support::truthy(outcomes[i].value));
    return answers;
}

void collect_service_file(py::object self) {
    py::object database = self.attr("database");
    const std::unordered_map<std::string, bool> answers = shell_answers(self);
    for_each_readable_file(self, [&](py::handle pkg, py::handle path) {
        const auto known = PyUnicode_Check(path.ptr()) ? answers.find(support::to_fs(path)) : answers.end();
        const bool script = known != answers.end() ? known->second : support::truthy(self.attr("is_shell")(path));
        if (script) database.attr("insert")(tables::kShellInfo.insert(), py::make_tuple(pkg, path));
    });
}

}  // namespace

void define_shell_info(py::module_ &m) {
    support::collector_class(m, "ShellInfo", m.attr("BaseDebInfo"), "shellinfo", "收集系统包内shell文件",
                             tables::kShellInfo.create())
        .init_after_base()
        .method("collect_service_file", &collect_service_file, py::arg("self"))
        .method("collect_info", calls("collect_service_file"), py::arg("self"))
        .build();
}

}  // namespace harvest_payload
