// Sulvane.sqlstore: the one wrapper around the result databases.
//
// A thin layer over the interpreter's own SQLite binding, so rows, errors
// and the binding's implicit transactions are exactly the binding's: writers
// see their rows stay in the open transaction until someone commits. The
// connection is opened without the same-thread check; the SQLite library's
// serialised mode orders calls from the import collector's pool threads.
#include <optional>

#include "common/tables.hpp"
#include "support/support.hpp"

namespace {

namespace py = pybind11;

// The instance attribute behind the class-private name `__con`.
constexpr const char *kConnection = "_MorvikUpGradeDataBase__con";

py::object connection(py::handle self) { return self.attr(kConnection); }

// A statement kind is accepted when a positional argument, stripped, begins
// with the keyword in capitals or in small letters. The arguments are tried
// in order, so a refused statement followed by its parameter tuple fails on
// the tuple's missing strip(), as callers have always seen.
bool statement_passes(const py::args &args, const char *upper, const char *lower) {
    for (py::handle arg : args)
        if (support::strip(arg).attr("startswith")(py::make_tuple(upper, lower)).cast<bool>()) return true;
    return false;
}

// Runs the statement with all positional arguments on a fresh cursor, when
// its kind passes.
std::optional<py::object> execute_if(py::handle self, const py::args &args, const char *upper,
                                     const char *lower) {
    if (!statement_passes(args, upper, lower)) return std::nullopt;
    py::object cursor = connection(self).attr("cursor")();
    cursor.attr("execute")(*args);
    return cursor;
}

py::object select(py::handle self, const py::args &args, const char *fetch, py::object size = py::object()) {
    std::optional<py::object> cursor = execute_if(self, args, "SELECT", "select");
    if (!cursor) return py::bool_(false);
    return size ? cursor->attr(fetch)(size) : cursor->attr(fetch)();
}

void define_database(py::module_ &m) {
    support::ClassBuilder(m, "MorvikUpGradeDataBase", py::tuple(), "数据库类，")
        .method(
            "__init__",
            [](py::object self, py::object database_path) {
                self.attr(kConnection) = support::global("sqlite3").attr("connect")(
                    database_path, py::arg("check_same_thread") = false);
            },
            py::arg("self"), py::arg("database_path"), py::doc("普通的数据库链接"))
        .classmethod(
            "create",
            [](py::object, py::object database_path) {
                py::object os = support::global("os");
                if (os.attr("path").attr("exists")(database_path).cast<bool>()) os.attr("remove")(database_path);
                support::global("sqlite3").attr("connect")(database_path).attr("close")();
                // Always this class, whichever subclass the call came through.
                return support::global("MorvikUpGradeDataBase")(database_path);
            },
            py::arg("cls"), py::arg("database_path"),
            py::doc("调用create会删除重名的数据库，然后新建数据库\n创建完成后返回普通的数据库连接"))
        .method(
            "create_table",
            [](py::object self, py::object table) {
                py::args args = py::make_tuple(table);
                if (execute_if(self, args, "CREATE", "create")) connection(self).attr("commit")();
            },
            py::arg("self"), py::arg("table"), py::doc("只有create语句生效，传入创建表的sql语句，在数据库中创建新表"))
        .method(
            "select_one", [](py::object self, py::args args) { return select(self, args, "fetchone"); },
            py::arg("self"), py::doc("只有select语句生效"))
        .method(
            "select_all", [](py::object self, py::args args) { return select(self, args, "fetchall"); },
            py::arg("self"), py::doc("只有select语句生效"))
        .method(
            "select_many",
            [](py::object self, py::args args, py::object size) { return select(self, args, "fetchmany", size); },
            py::arg("self"), py::arg("size") = 1, py::doc("只有select语句生效"))
        .method(
            "insert", [](py::object self, py::args args) { execute_if(self, args, "INSERT", "insert"); },
            py::arg("self"), py::doc("只有insert语句生效"))
        .method(
            "insert_batch",
            [](py::object self, py::object sql, py::object data_list) {
                if (!support::truthy(data_list)) return;
                py::object cursor = connection(self).attr("cursor")();
                py::object execute = cursor.attr("execute");
                for (py::handle row : py::iter(data_list)) execute(sql, row);
            },
            py::arg("self"), py::arg("sql"), py::arg("data_list"),
            py::doc("批量插入数据\n"
                    ":param sql: SQL语句模板\n"
                    ":param data_list: 数据列表 [(val1, val2, ...), (val1, val2, ...), ...]"))
        .method(
            "commit", [](py::object self) { connection(self).attr("commit")(); }, py::arg("self"))
        .method(
            "close", [](py::object self) { connection(self).attr("close")(); }, py::arg("self"))
        .build();
}

void test() {
    py::object db = support::global("MorvikUpGradeDataBase").attr("create")("test");
    db.attr("create_table")(tables::kSysInfo.create());
    db.attr("insert")(tables::kSysInfo.insert(), py::make_tuple("buildid", "48858"));
    db.attr("commit")();
    db.attr("close")();
}

}  // namespace

QUEND_MODULE(sqlstore, "Sulvane.sqlstore") {
    m.attr("sqlite3") = py::module_::import("sqlite3");
    m.attr("os") = py::module_::import("os");
    define_database(m);
    m.def("test", &test);
}
