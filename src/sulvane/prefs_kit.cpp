// Sulvane.prefs_kit: the settings of a run, kept in config.yaml.
//
// The per-user file wins over the installed one; when neither exists the
// default text is written to the per-user folder, so a first run always has
// a file to show and edit. The configuration can be copied into a result
// database either as the file's text the settings were read from or as a
// YAML dump of the settings.
#include "common/tables.hpp"

#include "support/classes.hpp"
#include "support/errors.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_files.hpp"
#include "support/text.hpp"

#include <cstdint>
#include <limits>
#include <unordered_map>
#include <unordered_set>

namespace {

namespace py = pybind11;

const char *const kDefaultConfContent =
    "# quend配置文件\n"
    "# 软件包依赖检查\n"
    "deb_list:\n"
    "  - partner-browser-stable\n"
    "\n"
    "# 是否输出软件包依赖检查结果\n"
    "output_result: no\n"
    "\n"
    "# 系统内第三方软件包信息收集（在/usr/share/applications内存放desktop文件的软件包）\n"
    "third_app: no\n"
    "\n"
    "# 输出文件存放路径 默认放在/home/user/.quend下\n"
    "save_path: null\n"
    "\n"
    "# 是否使用在线源进行升级检测\n"
    "# no('使用本地源')|morvik-v4|morvik-v10|morvik-v10-sp1|custom|自行指定.list\n"
    "source: no\n";

// The kinds of value a setting accepts. A value of another kind would be
// read silently wrong (a text as a list of letters, a quoted "no" as true),
// so it is refused and the setting keeps its initial value.
enum class Kind {
    List,     // a list
    Flag,     // true, false or null
    Folder,   // a path text, or a false value (meaning: the result folder)
    Source,   // no (false), a source name or a .list path
    Any,      // carried for the driver, never read here
};

// The nine settings in loading order, with the value each holds before a
// file sets it (and keeps when the file lacks its key).
struct Setting {
    const char *key;
    py::object (*initial)();
    Kind kind;
    bool path;  // a leading "~" stands for the home folder
};

const Setting kSettings[] = {
    {"deb_list", [] { return py::object(py::list()); }, Kind::List, false},
    {"collect_list", [] { return py::object(py::list()); }, Kind::List, false},
    {"compare_list", [] { return py::object(py::list()); }, Kind::List, false},
    {"output_result", [] { return py::object(py::bool_(false)); }, Kind::Flag, false},
    {"third_app", [] { return py::object(py::bool_(false)); }, Kind::Flag, false},
    {"save_path", [] { return py::object(py::none()); }, Kind::Folder, true},
    {"deb_file_path", [] { return py::object(py::none()); }, Kind::Any, true},
    {"report_format", [] { return py::object(py::none()); }, Kind::Any, false},
    {"source", [] { return py::object(py::none()); }, Kind::Source, true},
};

bool accepts(Kind kind, py::handle value) {
    const bool text = PyUnicode_Check(value.ptr());
    const bool flag = PyBool_Check(value.ptr());
    switch (kind) {
        case Kind::List:
            return PyList_Check(value.ptr());
        case Kind::Flag:
            return flag || value.is_none();
        case Kind::Folder:
            return text || !support::truthy(value);
        case Kind::Source:
            return text || value.is_none() || (flag && !support::truthy(value));
        case Kind::Any:
            return true;
    }
    return true;
}

// The value as repr() writes it, shortened where it is long: a log line
// stays readable whatever a file holds.
py::object short_repr(py::handle value) {
    py::object shortener = py::module_::import("reprlib").attr("Repr")();
    for (const char *limit : {"maxstring", "maxother"}) shortener.attr(limit) = 200;
    for (const char *limit : {"maxlist", "maxtuple", "maxdict", "maxset"}) shortener.attr(limit) = 20;
    return shortener.attr("repr")(value);
}

// The file's value for a setting, or its initial value after an error line
// naming the key and the file when the value is of the wrong kind.
py::object setting_value(py::handle self, const Setting &setting, py::object value) {
    if (!accepts(setting.kind, value)) {
        self.attr("log").attr("error")(support::format("config.yaml: {} 的值 {} 类型错误，使用默认值 ({})",
                                                       setting.key, short_repr(value), self.attr("conf_path")));
        return setting.initial();
    }
    if (setting.path && PyUnicode_Check(value.ptr()) && support::startswith(value, "~"))
        return support::global("os").attr("path").attr("expanduser")(value);
    return value;
}

bool path_exists(py::handle path) { return support::global("os").attr("path").attr("exists")(path).cast<bool>(); }

// The text as a text-mode write would put it (the locale encoding, strict),
// written whole through a temporary file and a rename: a check that reads
// the file while another writes it reads all of it or finds none.
void write_text(py::handle path, py::handle content) {
    support::replace_file(path, support::encode(content, support::locale_encoding().c_str()),
                          support::new_file_mode());
}

void init(py::object self, py::object log) {
    for (const Setting &setting : kSettings) self.attr(setting.key) = setting.initial();
    self.attr("log") = log;
    self.attr("conf_path") = "";
    self.attr("conf_init")();
}

void conf_init(py::object self) {
    py::object result_path = support::global("result_path");
    py::object user_file = self.attr("conf_file").attr("format")(result_path);
    py::object opt_file = self.attr("conf_file").attr("format")(support::global("opt_path"));
    if (path_exists(user_file)) {
        self.attr("conf_path") = user_file;
    } else if (path_exists(opt_file)) {
        self.attr("conf_path") = opt_file;
    } else {
        self.attr("conf_path") = user_file;
        self.attr("log").attr("info")("配置文件不存在，正在重新生成···");
        if (!path_exists(result_path)) support::global("os").attr("makedirs")(result_path);
        // The class's own default, whatever an instance or subclass holds under that name.
        write_text(user_file, support::global("QuendConf").attr("default_conf_content"));
    }
    self.attr("log").attr("info")(support::format("config.yaml 文件位置{}", self.attr("conf_path")));
    self.attr("get_conf")();
}

// How many values YAML's aliases add to a loaded document. A value named
// once (&a) and used again (*a) is shared by the loader, not copied: a few
// lines may stand for billions of values once the settings are read as
// lists or logged, or for a value that holds itself (without end).
class AliasExpansion {
public:
    static constexpr std::uint64_t kEndless = std::numeric_limits<std::uint64_t>::max();

    static std::uint64_t added(py::handle document) {
        AliasExpansion walk;
        const std::uint64_t expanded = walk.expand(document);
        return expanded == kEndless ? kEndless : expanded - walk.written_;
    }

private:
    // The values `value` stands for, itself included.
    std::uint64_t expand(py::handle value) {
        ++written_;
        if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr()) && !PyDict_Check(value.ptr())) return 1;
        if (auto found = done_.find(value.ptr()); found != done_.end()) return found->second;
        if (!open_.insert(value.ptr()).second) return kEndless;
        std::uint64_t total = 1;
        auto add = [&](py::handle part) {
            const std::uint64_t more = expand(part);
            total = more > kEndless - total ? kEndless : total + more;
        };
        if (PyDict_Check(value.ptr())) {
            for (auto item : py::reinterpret_borrow<py::dict>(value)) {
                add(item.first);
                add(item.second);
            }
        } else {
            for (py::handle part : value) add(part);
        }
        open_.erase(value.ptr());
        return done_[value.ptr()] = total;
    }

    std::unordered_map<PyObject *, std::uint64_t> done_;
    std::unordered_set<PyObject *> open_;
    std::uint64_t written_ = 0;
};

// Far more than any configuration shares, far less than a document built
// to exhaust memory makes of a few lines.
constexpr std::uint64_t kAliasLimit = 100000;

void refuse_alias_bombs(py::handle self, py::handle document) {
    const std::uint64_t added = AliasExpansion::added(document);
    if (added <= kAliasLimit) return;
    support::raise(PyExc_ValueError,
                   support::format("{}: its aliases expand to {} values; refused", self.attr("conf_path"),
                                   py::str(added == AliasExpansion::kEndless ? std::string("endless")
                                                                             : "more than " + std::to_string(kAliasLimit))));
}

// The document of `text`, read from the file at `path`: the stream carries
// the file's name, so a parse error names the file it is in.
py::object parse_conf_text(py::handle text, py::handle path) {
    py::object stream = py::module_::import("io").attr("StringIO")(text);
    stream.attr("name") = path;
    return support::global("yaml").attr("safe_load")(stream);
}

void get_conf(py::object self) {
    // The text is kept for save_conf_2_db: a check records the settings it
    // checked, even when the file was edited while the check waited.
    py::str text = support::read_text(self.attr("conf_path"));
    py::object document = parse_conf_text(text, self.attr("conf_path"));
    refuse_alias_bombs(self, document);
    if (!PyDict_Check(document.ptr())) {
        // Subscripting what is not a mapping raises the interpreter's own TypeError.
        PyObject *item = PyObject_GetItem(document.ptr(), py::str(kSettings[0].key).ptr());
        if (!item) throw py::error_already_set();
        Py_DECREF(item);
        support::raise(PyExc_TypeError, "the configuration is not a mapping");
    }
    py::dict settings = py::reinterpret_borrow<py::dict>(document);
    // Keys a file lacks (the written default has only five) keep the
    // initial values instead of failing the first run.
    std::vector<py::object> values;
    for (const Setting &setting : kSettings)
        values.push_back(settings.contains(setting.key) ? setting_value(self, setting, settings[setting.key])
                                                        : setting.initial());
    for (size_t i = 0; i < values.size(); ++i) self.attr(kSettings[i].key) = values[i];
    if (!support::truthy(self.attr("save_path"))) self.attr("save_path") = support::global("result_path");
    self.attr("conf_text") = text;
}

void save_conf_2_db(py::object self, py::object db) { self.attr("_insert_conf_to_db")(db, self.attr("conf_text")); }

void save_conf_2_db_direct(py::object self, py::object db) {
    py::dict settings;
    for (const Setting &setting : kSettings) settings[setting.key] = self.attr(setting.key);
    py::object text = support::global("yaml").attr("dump")(settings, py::arg("allow_unicode") = true,
                                                         py::arg("default_flow_style") = false);
    self.attr("_insert_conf_to_db")(db, text);
}

void insert_conf_to_db(py::object, py::object db, py::object file_contents) {
    db.attr("create_table")(tables::kConfigInfo.create());
    db.attr("insert")(tables::kConfigInfo.insert(), py::make_tuple(file_contents));
    db.attr("commit")();
}

void define_quend_conf(py::module_ &m) {
    py::list sources;
    for (const char *name : {"morvik-v4", "morvik-v10", "morvik-v10-sp1", "custom"}) sources.append(name);
    support::ClassBuilder(m, "QuendConf")
        .attr("conf_file", py::str("{}/config.yaml"))
        .attr("source_list", sources)
        .attr("default_conf_content", py::str(kDefaultConfContent))
        .method("__init__", &init, py::arg("self"), py::arg("log"))
        .method("conf_init", &conf_init, py::arg("self"))
        .method("get_conf", &get_conf, py::arg("self"))
        .method("save_conf_2_db", &save_conf_2_db, py::arg("self"), py::arg("db"))
        .method("save_conf_2_db_direct", &save_conf_2_db_direct, py::arg("self"), py::arg("db"))
        .method("_insert_conf_to_db", &insert_conf_to_db, py::arg("self"), py::arg("db"), py::arg("file_contents"))
        .build();
}

}  // namespace

QUEND_MODULE(prefs_kit, "Sulvane.prefs_kit") {
    m.attr("os") = py::module_::import("os");
    m.attr("yaml") = py::module_::import("yaml");
    support::import_names(m, "toolbelt", 1, {"result_path", "opt_path"});
    support::import_names(m, "sqlstore", 1, {"MorvikUpGradeDataBase"});
    define_quend_conf(m);
}
