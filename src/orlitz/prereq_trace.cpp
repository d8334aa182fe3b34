// Orlitz.prereq_trace: which files a running program opens.
//
// The user types the start command of a running program; its process is
// found, its open files are listed once a second until the terminal
// interrupt, and the paths seen are written by category into a file in the
// folder `open_file` under the working folder the module was loaded in.
// The interrupt ends each stage in its own way: it abandons the search, and
// it ends the sampling and starts the saving.
#include <sys/utsname.h>

#include <fstream>

#include "support/commands.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_commands.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

namespace {

namespace py = pybind11;

using support::global;

// Categories in the order of the result file.
const char *const kSystemLibraries = "系统内动态库";
const char *const kBundledLibraries = "自包含系统库";
const char *const kPackageFiles = "软件包内文件";
const char *const kTranslations = "翻译文件";
const char *const kCaches = "缓存文件";
const char *const kFonts = "字体文件";
const char *const kOthers = "其他文件";

// The title of the name column in lsof's listing, which the result has
// always listed among the other files.
const char *const kNameTitle = "NAME";

struct Process {
    py::object pid;
    py::object exe;
};

template <typename... Args>
void say(Args &&...args) {
    py::print(std::forward<Args>(args)..., py::arg("flush") = true);
}

// The interrupt that came while a command ran (or any time since the last
// check) is raised here, so a command cut short yields nothing.
void raise_pending_signal() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

bool interrupted(py::error_already_set &error) { return error.matches(PyExc_KeyboardInterrupt); }

// A command's standard output as the locale decodes it; bytes it cannot
// decode stay as surrogate escapes and are written back unchanged.
py::str output_of(support::Command command) {
    support::Completed done = support::run(command);
    raise_pending_signal();
    return support::decode(done.out, support::locale_encoding().c_str(), "surrogateescape");
}

// The typed text as a literal extended regular expression: pgrep matches
// it as written, whatever characters it holds.
std::string literal_pattern(const std::string &text) {
    std::string pattern;
    for (char c : text) {
        if (std::string("\\.[]()*+?{}|^$").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern;
}

// The traced program's name: the first word of its command line as the
// process holds it, whole, blanks included (pgrep joins the words with
// blanks, so its listing cannot tell where the first one ends). A process
// gone by now leaves the listing's second field.
py::object program_name(const py::object &pid, const py::object &listed) {
    std::ifstream cmdline("/proc/" + support::to_fs(pid) + "/cmdline", std::ios::binary);
    std::string first;
    if (cmdline && std::getline(cmdline, first, '\0') && !first.empty())
        return support::decode(first, support::locale_encoding().c_str(), "surrogateescape");
    return listed;
}

// Asks for the start command until a process runs it. Nothing when the
// user interrupts.
std::optional<Process> search() {
    py::object input = py::module_::import("builtins").attr("input");
    try {
        for (;;) {
            py::object exe_str = input("请输入运行中的程序的启动命令：");
            support::Completed done = support::run(
                support::argv({"pgrep", "-a", "-x", "-f", "--", literal_pattern(support::to_fs(exe_str))}));
            raise_pending_signal();
            if (done.returncode != 0) {
                say(support::format("=== {} 未找到请重新输入程序启动命令", exe_str));
                continue;
            }
            say("=== 成功找到程序");
            py::str found = support::strip(support::decode_locale_text(done.out));
            py::list fields = support::split(found);
            Process process{fields[0], program_name(fields[0], fields[1])};
            say("*** ", found, " ***");
            return process;
        }
    } catch (py::error_already_set &error) {
        if (!interrupted(error)) throw;
        say("\n=== 检测结束。。。");
        return std::nullopt;
    }
}

// Every line of every snapshot until the interrupt. lsof's field output
// gives one line per process and per open file, its fields ended by NUL
// bytes, the name among them whole: no column has to be guessed at, and a
// name with blanks stays one name. lsof writes the characters it cannot
// show in a name as escapes, so a line never holds a line end of a name.
py::set sample(const Process &process) {
    py::set open_file_set;
    say("=== 开始收集程序动态依赖。。。每秒收集一次");
    say("=== 按 ctrl c 停止收集");
    py::object sleep = py::module_::import("time").attr("sleep");
    try {
        for (;;) {
            py::str snapshot =
                output_of(support::argv({"lsof", "-n", "-P", "-p", support::to_fs(process.pid), "-F0"}));
            for (py::handle line : support::split(snapshot, "\n"))
                if (py::len(line)) open_file_set.add(line);
            sleep(1);
        }
    } catch (py::error_already_set &error) {
        if (!interrupted(error)) throw;
    }
    say("\n 收集停止。");
    return open_file_set;
}

bool so_like(const py::handle &path) {
    return support::endswith(path, "so") || support::contains(path, ".so.");
}

const char *category(const py::handle &path, const std::string &system_lib, const std::string &system_usr_lib) {
    using support::startswith;
    if (startswith(path, system_lib.c_str()) || (startswith(path, system_usr_lib.c_str()) && so_like(path)))
        return kSystemLibraries;
    if (startswith(path, "/opt")) return so_like(path) ? kBundledLibraries : kPackageFiles;
    if (startswith(path, "/usr/share/fonts")) return kFonts;
    if (startswith(path, "/usr/share/locale")) return kTranslations;
    if (startswith(path, "/var/cache") || support::endswith(path, ".cache")) return kCaches;
    return kOthers;
}

// What a line of lsof's field output contributes: the name field of an
// open file (the field that begins with "n"), and for the process's own
// line the word that titles the name column of lsof's listing. Nothing for
// a line without either.
py::object listed_name(py::handle line) {
    if (support::startswith(line, "p")) return py::str(kNameTitle);
    for (py::handle field : line.attr("split")(py::str(std::string(1, '\0'))))
        if (support::startswith(field, "n")) return field.attr("__getitem__")(py::slice(1, {}, {}));
    return py::none();
}

// The name of every lsof line, by category.
py::dict classify(const py::set &open_file_set) {
    py::dict categories;
    for (const char *name : {kSystemLibraries, kBundledLibraries, kPackageFiles, kTranslations, kCaches, kFonts,
                             kOthers})
        categories[name] = py::list();
    utsname host{};
    ::uname(&host);
    const std::string machine = host.machine;
    const std::string system_lib = "/lib/" + machine + "-linux-gnu/";
    const std::string system_usr_lib = "/usr/lib/" + machine + "-linux-gnu/";
    for (py::handle line : open_file_set) {
        py::object file = listed_name(line);
        if (!file.is_none()) categories[category(file, system_lib, system_usr_lib)].cast<py::list>().append(file);
    }
    return categories;
}

void save(const Process &process, const py::set &open_file_set) {
    say("=== 创建结果存放目录");
    if (!support::exists(global("save_path"))) {
        global("os").attr("makedirs")(global("save_path"));
        say("=== 创建完成: ", global("save_path"));
    } else {
        say("=== 存放目录已存在: ", global("save_path"));
    }
    py::object save_file = support::format("{}_open_file", support::basename(process.exe));
    py::dict categories = classify(open_file_set);
    say("=== 保存收集结果: ", save_file);
    py::object path = support::format("{}/{}", global("save_path"), save_file);
    py::list lines;
    for (auto item : categories) {
        lines.append(support::format("{}: \n", item.first));
        for (py::handle entry : item.second) lines.append(support::format("    {}\n", entry));
        lines.append("\n");
    }
    // The name comes from the traced program: a new file renamed into
    // place, never a write through whatever stands at that path.
    const std::string data =
        support::encode(py::str("").attr("join")(lines), support::locale_encoding().c_str(), "surrogateescape");
    support::replace_file(path, data, support::new_file_mode());
    say("=== 保存完成");
}

py::object find_exe_open_file() {
    std::optional<Process> process = search();
    if (!process) return py::none();
    py::set open_file_set = sample(*process);
    save(*process, open_file_set);
    return py::none();
}

}  // namespace

QUEND_MODULE(prereq_trace, "Orlitz.prereq_trace") {
    py::object os = py::module_::import("os");
    m.attr("os") = os;
    m.attr("cwd") = os.attr("getcwd")();
    m.attr("save_path") = support::format("{}/open_file", m.attr("cwd"));
    m.def("find_exe_open_file", &find_exe_open_file);
}
