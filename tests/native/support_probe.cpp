// Exposes the support layer to the test suite: a class made by the builder
// and thin wrappers around the runner and the text helpers.
#include "support/support.hpp"

namespace py = pybind11;

namespace {

support::Command make_command(py::object cmd, py::object cwd, py::object input, double timeout,
                              const std::string &stderr_mode, py::dict env) {
    support::Command command;
    if (py::isinstance<py::str>(cmd))
        command = support::shell(support::to_fs(cmd));
    else
        for (auto item : cmd) command.argv.push_back(support::to_fs(item));
    if (!cwd.is_none()) command.cwd = support::to_fs(cwd);
    if (!input.is_none()) command.input = input.cast<std::string>();
    command.timeout = timeout;
    if (stderr_mode == "merge") command.err = support::Stream::Merge;
    if (stderr_mode == "discard") command.err = support::Stream::Discard;
    for (auto kv : env) command.env.emplace_back(kv.first.cast<std::string>(), kv.second.cast<std::string>());
    return command;
}

void build_probe_class(py::module_ &m, py::object base) {
    py::tuple bases = base.is_none() ? py::tuple() : py::make_tuple(base);
    support::ClassBuilder builder(m, "Probe", bases, "A class made by the builder.");
    const support::ClassRef &cls = builder.self_class();
    builder.attr("kind", py::str("probe"))
        .attr("counter", py::int_(0))
        .method(
            "__init__",
            [cls](py::object self, py::args args, py::kwargs kwargs) {
                support::super(cls, self).attr("__init__")(*args, **kwargs);
                self.attr("made_by") = "probe";
            },
            py::arg("self"))
        .method(
            "greet", [](py::object self, py::object who) { return support::format("{}:{}", self.attr("kind"), who); },
            py::arg("self"), py::arg("who") = "world", py::doc("Greets someone."))
        .method(
            "describe", [](py::object self) { return self.attr("greet")(); }, py::arg("self"))
        .classmethod(
            "make", [](py::object klass) { return klass(); }, py::arg("cls"))
        .staticmethod(
            "twice", [](py::object x) { return x * py::int_(2); }, py::arg("x"))
        .build();
}

}  // namespace

QUEND_MODULE(quend_support_probe, "quend_support_probe") {
    m.def("build_probe_class", [m](py::object base) mutable { build_probe_class(m, base); },
          py::arg("base") = py::none());
    m.def(
        "run",
        [](py::object cmd, py::object cwd, py::object input, double timeout, std::string stderr_mode, py::dict env) {
            support::Completed done = support::run(make_command(cmd, cwd, input, timeout, stderr_mode, env));
            return py::make_tuple(done.returncode, py::bytes(done.out), py::bytes(done.err));
        },
        py::arg("cmd"), py::arg("cwd") = py::none(), py::arg("input") = py::none(), py::arg("timeout") = -1.0,
        py::arg("stderr") = "capture", py::arg("env") = py::dict());
    m.def(
        "output_text",
        [](py::object cmd) { return support::output_text(make_command(cmd, py::none(), py::none(), -1, "capture", py::dict())); },
        py::arg("cmd"));
    m.def("shell_quote", [](py::object value) { return support::from_fs(support::shell_quote(value)); });
    m.def("split", [](py::object s) { return support::split(s); });
    m.def("splitlines", [](py::object s) { return support::splitlines(s); });
    m.def("round_trip_path", [](py::object p) { return support::from_fs(support::to_fs(p)); });
    m.def("global_value", [](const char *name) { return support::global(name); });
}
