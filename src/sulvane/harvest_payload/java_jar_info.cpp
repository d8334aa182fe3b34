// JavaJarInfo: the Java archives every checked package ships, recorded with
// the version text of the machine's Java runtime.
//
// The Java repair later picks the runtime whose "-version" text equals the
// stored one byte for byte, so the text is kept exactly as the launcher wrote
// it, line ends included.
#include "harvest_payload.hpp"

#include <new>

#include "common/tables.hpp"
#include "support/classes.hpp"
#include "support/commands.hpp"
#include "support/errors.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/text.hpp"

namespace harvest_payload {

namespace {

// What "java -version" writes to standard error; where no launcher is found
// that is the shell's own message, which then stands as the version.
py::str get_java_version(py::object) {
    return support::decode_locale_text(support::run(support::shell("java -version")).err);
}

// Whether the archive starts and ends well; any failure, a launcher that
// cannot start or a run past 10 seconds included, is a plain no, but for
// memory that ran out, which ends the check.
bool check_basic_compatibility(py::object, py::object jar_path) {
    try {
        std::string path = support::to_fs(jar_path);
        if (path.find('\0') != std::string::npos) return false;
        support::Command command = support::argv({"java", "-jar", path, "--version"});
        command.timeout = 10;
        return support::run(command).returncode == 0;
    } catch (py::error_already_set &error) {
        if (!support::is_ordinary(error)) throw;
        return false;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        return false;
    }
}

void collect_jar_info(py::object self) {
    py::object version = self.attr("get_java_version")();
    py::object database = self.attr("database");
    for (py::handle item : self.attr("deb_dict").attr("items")()) {
        // A plain suffix test, as the stored rows were made: no dot is
        // required before it, and case matters.
        py::list parts;
        for (py::handle file : item[py::int_(1)]) {
            if (!support::endswith(file, "jar")) continue;
            parts.append(file);
            parts.append("\n");
        }
        if (parts.size() == 0) continue;
        database.attr("insert")(tables::kJarInfo.insert(),
                                py::make_tuple(item[py::int_(0)], py::str("").attr("join")(parts), version));
    }
}

}  // namespace

void define_java_jar_info(py::module_ &m) {
    support::collector_class(m, "JavaJarInfo", m.attr("BaseDebInfo"), "jarinfo", "收集Jar包兼容性",
                             tables::kJarInfo.create())
        .init_after_base()
        .method("check_basic_compatibility", &check_basic_compatibility, py::arg("self"), py::arg("jar_path"))
        .method("get_java_version", &get_java_version, py::arg("self"))
        .method("collect_jar_info", &collect_jar_info, py::arg("self"))
        .method(
            "collect_info", [](py::object self) { self.attr("collect_jar_info")(); }, py::arg("self"))
        .build();
}

}  // namespace harvest_payload
