// Exposes the native ldd answers to the tests and the benchmark, which
// compare them with what the ldd command prints for the same files, and the
// reading of an answer to the tests, which hand it outputs no real program
// gives.
#include <fstream>
#include <iterator>
#include <memory>
#include <system_error>
#include <vector>

#include "common/check_context.hpp"
#include "common/elf_reader.hpp"
#include "common/ldd.hpp"
#include "common/ldd_ahead.hpp"
#include "common/ldd_query.hpp"
#include "common/loader_search.hpp"
#include "common/loader_trace.hpp"
#include "support/errors.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

namespace py = pybind11;

namespace {

py::tuple as_tuple(const ldd::Answer &answer) {
    return py::make_tuple(py::bytes(answer.out), py::bytes(answer.err), answer.status);
}

// (standard output, standard error, exit status) of `ldd path` run from cwd.
py::tuple query(py::object path, py::object cwd) {
    const std::string file = support::to_fs(path), folder = support::to_fs(cwd);
    ldd::Answer answer;
    try {
        py::gil_scoped_release unlocked;
        answer = check_context::current()->loader_answers().run(file, folder);
    } catch (const std::system_error &error) {
        support::raise_os_error(error.code().value(), folder);
    }
    return as_tuple(answer);
}

// The same for every path, from the path's own folder, on the worker pool.
py::list query_all(py::iterable paths) {
    std::vector<std::string> files;
    for (py::handle path : paths) files.push_back(support::to_fs(path));
    std::vector<ldd::Answer> answers(files.size());
    ldd::Answers &loader = check_context::current()->loader_answers();
    support::run_jobs(files.size(), [&](size_t i) { answers[i] = loader.run(files[i], ldd::dirname(files[i])); });
    py::list result;
    for (const ldd::Answer &answer : answers) result.append(as_tuple(answer));
    return result;
}

// The answers run ahead for `paths` on `workers` background threads, taken
// in the order of `asked`: a tuple as above, the errno of a folder that
// could not be entered, "skipped" for a file that is no ELF file, None for a
// path not handed in.
py::list ahead(py::iterable paths, unsigned workers, py::iterable asked) {
    std::vector<std::string> files;
    for (py::handle path : paths) files.push_back(support::to_fs(path));
    ldd::LoaderRunsAhead answers(check_context::current(), std::move(files), workers);
    py::list result;
    for (py::handle path : asked) {
        const std::string file = support::to_fs(path);
        const ldd::Outcome *outcome;
        {
            py::gil_scoped_release unlocked;
            outcome = answers.wait(file);
        }
        if (!outcome)
            result.append(py::none());
        else if (const auto *answer = std::get_if<ldd::Answer>(outcome))
            result.append(as_tuple(*answer));
        else if (const int *error = std::get_if<int>(outcome))
            result.append(*error);
        else
            result.append("skipped");
    }
    return result;
}

// What the collectors make of ldd's answer (standard output, exit status)
// for `path`, read against the NEEDED names of `collector`.
py::object read_answer(py::object collector, py::object path, py::object pkg_name, py::bytes out, int status) {
    ldd::Answer answer;
    answer.out = out;
    answer.status = status;
    return ldd::read_answer(collector, path, pkg_name, answer);
}

// The verdict a loader's verification would give `path`, as its headers
// tell it; None where only a run of the loader can tell.
py::object loader_verdict(py::object path) {
    std::optional<int> verdict;
    try {
        verdict = elf::Image(support::to_fs(path)).loader_verdict();
    } catch (const std::system_error &error) {
        support::raise_os_error(error.code().value(), support::to_fs(path));
    }
    return verdict ? py::object(py::int_(*verdict)) : py::none();
}

// The 64-bit loader's trace as worked out from the files, by a tracer of
// its own; None where the answer is left to a run of the loader, "stalls"
// where the loader would wait for ever.
py::object native_trace(py::object path) {
    const std::string file = support::to_fs(path);
    ldd::Trace trace;
    {
        py::gil_scoped_release unlocked;
        ldd::NativeTraces traces;
        const ldd::Loader loader{ldd::kLoader64.path, true};
        trace = traces.trace(loader, file);
    }
    switch (trace.kind) {
        case ldd::Trace::Kind::Known: return py::bytes(trace.lines);
        case ldd::Trace::Kind::Stalls: return py::str("stalls");
        default: return py::none();
    }
}

// query() with loader runs held to `time_limit` seconds, by answers of
// their own.
py::tuple query_within(py::object path, py::object cwd, double time_limit) {
    const std::string file = support::to_fs(path), folder = support::to_fs(cwd);
    ldd::Answer answer;
    {
        py::gil_scoped_release unlocked;
        ldd::Answers answers(false, time_limit);
        answer = answers.run(file, folder);
    }
    return py::make_tuple(py::bytes(answer.out), py::bytes(answer.err), answer.status, answer.unanswered);
}

// Where the search of the loader at `loader` (a path of ldd's list) finds
// `name` for the program at `path`, worked out from the files alone: the
// file's own folder lists, then the cache at `cache` as that loader reads
// it, each path taken as that loader takes what stands there, and no system
// folder. The path found, "" where the search ends without one, None for a
// doubt. A loader this machine does not run has its search tested too.
py::object searched(const std::string &loader, const std::string &cache, const std::string &path,
                    const std::string &name) {
    const ldd::LoaderKind *kind = nullptr;
    for (const ldd::LoaderKind &each : ldd::kLoaderKinds)
        if (loader == each.path) kind = &each;
    if (!kind) throw py::value_error("no loader of ldd's list: " + loader);
    std::ifstream in(cache, std::ios::binary);
    std::optional<ldd::Cache> read =
        ldd::Cache::read(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), *kind);
    if (!read) return py::none();
    const ldd::Places places{{}, {""}, std::make_shared<const ldd::Cache>(std::move(*read))};
    const elf::Dynamic dynamic = elf::Image(path).dynamic();
    const ldd::Requester program{&dynamic, ldd::dirname(path), nullptr};
    ldd::Candidate met = ldd::Candidate::Missing;
    std::string at;
    const ldd::Searched ended = ldd::search(places, program, name, [&](const std::string &tried) {
        met = ldd::candidate_at(*kind, tried);
        at = tried;
        return met != ldd::Candidate::Missing && met != ldd::Candidate::PassedOver;
    });
    if (ended == ldd::Searched::Unsure || (ended == ldd::Searched::Found && met == ldd::Candidate::Unsure))
        return py::none();
    return py::str(ended == ldd::Searched::Found && met == ldd::Candidate::SharedObject ? at : "");
}

}  // namespace

PYBIND11_MODULE(quend_ldd_probe, m) {
    m.def("native_trace", &native_trace, py::arg("path"));
    m.def("loader_verdict", &loader_verdict, py::arg("path"));
    m.def("query", &query, py::arg("path"), py::arg("cwd"));
    m.def("query_within", &query_within, py::arg("path"), py::arg("cwd"), py::arg("time_limit"));
    m.def("query_all", &query_all, py::arg("paths"));
    m.def("searched", &searched, py::arg("loader"), py::arg("cache"), py::arg("path"), py::arg("name"));
    m.def("ahead", &ahead, py::arg("paths"), py::arg("workers"), py::arg("asked"));
    m.def("read_answer", &read_answer, py::arg("collector"), py::arg("path"), py::arg("pkg_name"), py::arg("out"),
          py::arg("status"));
}
