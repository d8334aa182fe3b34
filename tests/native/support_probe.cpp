// Exposes the support layer to the test suite: a class made by the builder
// and thin wrappers around the runner and the text helpers.
#include "support/classes.hpp"
#include "support/commands.hpp"
#include "support/dpkg.hpp"
#include "support/file_system.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/shared_texts.hpp"
#include "support/sql.hpp"
#include "support/substring_index.hpp"
#include "support/system_error.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

#include <pybind11/stl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace py = pybind11;

namespace {

// Builds a support::Command from Python arguments: a str cmd goes whole to support::shell, while
// any other iterable becomes argv item by item. cwd and input are set only when not None, so None
// keeps whatever a fresh Command holds.
support::Command make_command(py::object cmd, py::object cwd, py::object input, double timeout,
                              const std::string &stderr_mode, py::dict env) {
    support::Command command;
    if (py::isinstance<py::str>(cmd))
        command = support::shell(support::to_fs(cmd));
    else
        for (auto item : cmd) command.argv.push_back(support::to_fs(item));
    if (!cwd.is_none()) command.cwd = support::to_fs(cwd);
    // pybind11 casts both str and bytes to std::string here; any other type raises before the
    // command is made.
    if (!input.is_none()) command.input = input.cast<std::string>();
    command.timeout = timeout;
    // Only "merge" and "discard" change err. Any other mode, "capture" or a misspelling alike,
    // leaves the Command's own value.
    if (stderr_mode == "merge") command.err = support::Stream::Merge;
    if (stderr_mode == "discard") command.err = support::Stream::Discard;
    // Pairs are appended in the dict's order. A key or value that does not cast to std::string
    // raises.
    for (auto kv : env) command.env.emplace_back(kv.first.cast<std::string>(), kv.second.cast<std::string>());
    return command;
}

// A None base gives an empty bases tuple, so the builder receives no explicit base.
void build_probe_class(py::module_ &m, py::object base) {
    py::tuple bases = base.is_none() ? py::tuple() : py::make_tuple(base);
    support::ClassBuilder builder(m, "Probe", bases, "A class made by the builder.");
    const support::ClassRef &cls = builder.self_class();
    // describe calls greet with no argument, so who takes its default "world". make calls the
    // class it is bound to, so a subclass makes an instance of itself. twice uses Python
    // multiplication, so "ab" gives "abab" as 3 gives 6.
    builder.attr("kind", py::str("probe"))
        .attr("counter", py::int_(0))
        .method(
            "__init__",
            [cls](py::object self, py::args args, py::kwargs kwargs) {
                // cls is captured by value so that super starts after this class whatever subclass
                // self is. The base __init__ runs first with every argument, and made_by is set
                // after it, so a base that sets made_by is overwritten.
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
    // m is captured by copy, and the lambda is mutable because build_probe_class takes a non-const
    // module reference. Each call runs the builder again with the given base.
    m.def("build_probe_class", [m](py::object base) mutable { build_probe_class(m, base); },
          py::arg("base") = py::none());
    m.def(
        "run",
        [](py::object cmd, py::object cwd, py::object input, double timeout, std::string stderr_mode, py::dict env) {
            // The return code is passed as is, and both streams come back as bytes, undecoded.
            support::Completed done = support::run(make_command(cmd, cwd, input, timeout, stderr_mode, env));
            return py::make_tuple(done.returncode, py::bytes(done.out), py::bytes(done.err));
        },
        py::arg("cmd"), py::arg("cwd") = py::none(), py::arg("input") = py::none(), py::arg("timeout") = -1.0,
        py::arg("stderr") = "capture", py::arg("env") = py::dict());
    // Uses the same defaults as run: no cwd, no input, timeout -1 and "capture".
    m.def(
        "output_text",
        [](py::object cmd) { return support::output_text(make_command(cmd, py::none(), py::none(), -1, "capture", py::dict())); },
        py::arg("cmd"));
    m.def("shell_quote", [](py::object value) { return support::from_fs(support::shell_quote(value)); });
    m.def("shell_quote_shown", [](py::object value) { return support::from_fs(support::shell_quote_shown(value)); });
    m.def("printable", [](py::object text) { return support::printable(text); });
    m.def("split", [](py::object s) { return support::split(s); });
    m.def("substring_index_contains", [](const std::string &text, const std::vector<std::string> &needles) {
        // The index is built once from text and then asked each needle, so the flags follow the
        // needles' order.
        const support::SubstringIndex index(text);
        std::vector<bool> found;
        for (const std::string &needle : needles) found.push_back(index.contains(needle));
        return found;
    });
    // (text, whether it was joined for this ask) for each key asked in turn
    // of one SharedTexts that holds the texts of `recent` keys.
    m.def("shared_texts_joined", [](size_t recent, py::list keys) {
        // The builder lambda runs only when texts decides to join a key. Because joined is reset
        // for each key, a text served from the held ones reports false.
        support::SharedTexts texts(recent);
        py::list answers;
        for (py::handle key : keys) {
            bool joined = false;
            py::str text = texts.joined(key, [&] {
                joined = true;
                // The joined parts are the key and "!", so a test can tell which key a text was
                // built for.
                py::list parts;
                parts.append(key);
                parts.append(py::str("!"));
                return parts;
            });
            answers.append(py::make_tuple(text, joined));
        }
        return answers;
    });
    m.def("splitlines", [](py::object s) { return support::splitlines(s); });
    m.def("round_trip_path", [](py::object p) { return support::from_fs(support::to_fs(p)); });
    m.def("unpack", [](py::object value, size_t count) { return support::unpack(value, count); });
    m.def("global_value", [](const char *name) { return support::global(name); });

    // Table descriptions and literals.
    m.def("table_texts", [](std::string name, std::vector<std::string> columns, int indent) {
        support::Table table(name, columns, indent);
        return py::make_tuple(table.create(), table.create_if_missing(), table.insert());
    });
    m.def("sql_literal", [](py::object value) { return support::sql_literal(value); });
    m.def("sql_literal_bytes", [](std::string value) { return py::bytes(support::sql_literal(value)); });

    // Shell lines and decoded runs.
    m.def("shell_line", [](std::string words, py::list values, bool operands) {
        // operands() is applied before any value, so when asked for it stands ahead of all of
        // them.
        support::ShellLine line(words);
        if (operands) line.operands();
        for (py::handle value : values) line.value(value);
        return line.str();
    });
    m.def("shell_line_with", [](std::string words, std::string how, py::object value) {
        support::ShellLine line(words);
        // Only "quoted" picks quoted_value; any other how picks value_words.
        return (how == "quoted" ? line.quoted_value(value) : line.value_words(value)).str();
    });
    m.def("run_text", [](py::object line, bool paths) {
        support::TextCompleted done = support::run_text(
            support::shell(support::to_fs(line)), paths ? support::Decoding::Paths : support::Decoding::Text);
        return py::make_tuple(done.returncode, done.out, done.err);
    });

    // The dpkg layer.
    m.def("dpkg_literal_pattern", [](py::object path) { return support::from_fs(support::dpkg::literal_pattern(support::to_fs(path))); });
    m.def("dpkg_owner", [](py::object path) {
        // The query's raw output goes through owner_of, while returncode and err pass back as the
        // query gave them.
        support::TextCompleted done = support::dpkg::owner_query(path);
        return py::make_tuple(done.returncode, support::dpkg::owner_of(done.out), done.err);
    });
    m.def("dpkg_owner_without_arch", [](py::object output) { return support::dpkg::owner_without_arch(output); });
    m.def("dpkg_library_owner", [](py::object path, py::object excluded) { return support::dpkg::library_owner(path, excluded); });
    m.def("dpkg_field_line", [](const char *field, py::object package) { return support::dpkg::field_line(field, package).str(); });
    m.def("dpkg_listing_line", [](py::object packages) { return support::dpkg::listing_line(packages).str(); });
    m.def("deb_fields", [](py::object archive, std::string field) {
        // An empty field selects the overload with no field list; any other value asks for that
        // one field alone.
        support::TextCompleted done = field.empty() ? support::dpkg::deb_fields(archive)
                                                    : support::dpkg::deb_fields(archive, {field.c_str()});
        return py::make_tuple(done.returncode, done.out);
    });
    m.def("deb_contents", [](py::object archive) { return support::dpkg::deb_contents(archive).out; });
    m.def("dpkg_unpack", [](py::object archive, py::object folder) { return support::dpkg::unpack(archive, folder).returncode; });
    m.def("can_be_package_name", [](py::object name) { return support::dpkg::can_be_package_name(name); });

    // Files.
    m.def("regular_files", [](py::list paths) { return support::regular_files(paths); });
    m.def("read_regular", [](py::object path, bool follow, py::object encoding) {
        // The file is opened in "r" mode and read whole inside with_file.
        return support::with_file(support::open_regular_file(path, "r", encoding, py::none(), py::none(), follow),
                                  [](py::handle file) { return file.attr("read")(); });
    }, py::arg("path"), py::arg("follow") = true, py::arg("encoding") = py::none());
    m.def("walk_tree", [](py::object root) {
        // Entries are gathered as native strings during the walk and converted to Python strings
        // only after it ends.
        std::vector<std::pair<std::string, char>> seen;
        support::walk_tree(support::to_fs(root), [&](const std::string &relative, const struct stat &info) {
            // A directory gives 'd', a link 'l', and every other kind of entry 'f'.
            seen.emplace_back(relative, S_ISDIR(info.st_mode) ? 'd' : S_ISLNK(info.st_mode) ? 'l' : 'f');
        });
        py::list out;
        for (const auto &[relative, kind] : seen) out.append(py::make_tuple(support::from_fs(relative), std::string(1, kind)));
        return out;
    });
    m.def("inside", [](py::object root, py::object path) { return support::inside(root, path); });
    m.def("remove_tree", [](py::object path) { return support::remove_tree(path); });
    m.def("make_inert", [](py::object root) { support::make_inert(support::to_fs(root)); });
    m.def("replace_file", [](py::object path, py::bytes data, unsigned mode) { support::replace_file(path, data, mode); });

    // The worker pool and error translation.
    m.def("map_python", [](py::object function, py::object items, unsigned workers) {
        // workers 0 lets run_jobs pick worker_count().
        return support::map_python(function, items, workers);
    }, py::arg("function"), py::arg("items"), py::arg("workers") = 0);
    m.def("squares_natively", [](std::vector<long> items, long fail_at) {
        // Failures are collected per item and the first in input order is raised once all have
        // ended. For [1, 2, 3] with fail_at 2, 1 and 9 are still computed, then the error for
        // /no/such/2 is raised.
        return support::map_native<long, long>(items, [fail_at](long x) {
            if (x == fail_at) support::throw_errno(ENOENT, "/no/such/" + std::to_string(x));
            return x * x;
        });
    });
    // The caller may let the workers go ahead before it waits for the first job.
    m.def("squares_ahead", [](std::vector<long> items, unsigned workers, long fail_at, double head_start) {
        // results and items outlive jobs, which is declared after them and so destroyed first. The
        // returned vector is converted to a list only after nogil has ended and the GIL is held
        // again.
        std::vector<long> results(items.size());
        py::gil_scoped_release nogil;
        support::JobsAhead jobs(items.size(), [&](size_t i) {
            // The default fail_at of -1 fails only an item that equals -1.
            if (items[i] == fail_at) throw std::bad_alloc();
            results[i] = items[i] * items[i];
        }, workers);
        // Sleeping before the first wait gives the workers head_start seconds to run ahead.
        std::this_thread::sleep_for(std::chrono::duration<double>(head_start));
        for (size_t i = 0; i < items.size(); ++i) jobs.wait(i);
        return results;
    }, py::arg("items"), py::arg("workers"), py::arg("fail_at") = -1, py::arg("head_start") = 0.0);
    // The most jobs that ran at once on threads of the pool (the caller's
    // own thread not counted), each job taking `seconds`.
    m.def("most_jobs_on_pool_threads", [](size_t count, unsigned workers, double seconds) {
        std::atomic<size_t> now{0}, most{0};
        const std::thread::id caller = std::this_thread::get_id();
        support::run_jobs(count, [&](size_t) {
            // The calling thread is itself a worker; it adds 0, so only pool threads are counted.
            const bool counted = std::this_thread::get_id() != caller;
            const size_t running = now += counted;
            // On failure compare_exchange_weak reloads seen, so the loop ends once most already
            // holds running or more. With count 6 and workers 3, run_jobs starts 2 pool threads,
            // so the result is at most 2.
            for (size_t seen = most; running > seen && !most.compare_exchange_weak(seen, running);) {
            }
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            // now drops only after the sleep, so jobs that overlap in their sleeps are counted
            // together.
            now -= counted;
        }, workers);
        return most.load();
    });
    m.def("fail_system_call", [](int err, std::string filename) {
        // nogil is destroyed during unwinding, so the error leaves the lambda with the GIL held
        // again.
        py::gil_scoped_release nogil;
        support::throw_errno(err, filename);
    });
    // The error uses generic_category with err as given and "poll" as its message.
    m.def("fail_plain_system_error", [](int err) { throw std::system_error(err, std::generic_category(), "poll"); });

    // Collector classes.
    m.def("build_collector_class", [m](py::object base) mutable {
        // The table text is the CREATE statement built from the two column definitions. ready is
        // set by the hook given to init_after_base.
        support::collector_class(m, "Collector", base, "probe", "A probe collector.", support::Table("PROBE", {"a   TEXT    NOT NULL", "b TEXT"}).create())
            .init_after_base([](py::object self) { self.attr("ready") = true; })
            .build();
    });
}
