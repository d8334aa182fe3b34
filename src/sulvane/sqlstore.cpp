// Sulvane.sqlstore: the one wrapper around the result databases.
//
// A thin layer over the interpreter's own SQLite binding, so rows, errors
// and the binding's implicit transactions are exactly the binding's: writers
// see their rows stay in the open transaction until someone commits. The
// connection is opened without the same-thread check, and the import
// collector's pool threads insert through one object while its caller does;
// the object orders their calls itself, so no caller needs a lock.
#include <mutex>

#include "common/tables.hpp"
#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"
#include "support/workers.hpp"

namespace {

namespace py = pybind11;

// The instance attributes behind the class-private names `__con` and
// `__lock`.
constexpr const char *kConnection = "_MorvikUpGradeDataBase__con";
constexpr const char *kLock = "_MorvikUpGradeDataBase__lock";

// The connection, for one call at a time.
//
// SQLite's serialised mode orders single library calls, but the binding
// runs one statement as several of them and gives up the GIL in between:
// it asks whether a transaction is open, sends BEGIN when none is, steps the
// statement, and only then reads the connection's error state. Two threads
// that both find no transaction both send BEGIN. The one whose BEGIN fails
// reads the error state back only after another thread's call has reset it
// to "no error": its INSERT then returns as if it had run, and the row was
// never written (or it raises an error that belongs to another call). So
// everything from a statement to its fetch and the disposal of its cursor
// (which resets the statement, another library call) runs under the
// object's own lock, and so do commit and close. The lock is recursive, so
// a call made again on the same thread from within (a collected object's
// finaliser) cannot hang.
class Locked {
public:
    explicit Locked(py::handle self)
        : self_(self), lock_(self.attr(kLock)), held_(*lock_.get_pointer<std::recursive_mutex>()) {}

    py::object connection() const { return self_.attr(kConnection); }

    // A fresh cursor that has run the statement with all of `args`; drop it
    // before this lock.
    py::object execute(const py::args &args) const {
        py::object cursor = connection().attr("cursor")();
        cursor.attr("execute")(*args);
        return cursor;
    }

private:
    py::handle self_;
    py::capsule lock_;  // keeps the mutex alive while it is held
    support::HoldWithGil held_;
};

py::capsule new_lock() {
    return py::capsule(new std::recursive_mutex(),
                       [](void *mutex) { delete static_cast<std::recursive_mutex *>(mutex); });
}

// A statement kind is accepted when a positional argument, stripped, begins
// with the keyword in capitals or in small letters. The arguments are tried
// in order, so a refused statement followed by its parameter tuple fails on
// the tuple's missing strip(), as callers have always seen.
bool statement_passes(const py::args &args, const char *upper, const char *lower) {
    for (py::handle arg : args)
        if (support::strip(arg).attr("startswith")(py::make_tuple(upper, lower)).cast<bool>()) return true;
    return false;
}

py::object select(py::handle self, const py::args &args, const char *fetch, py::object size = py::object()) {
    if (!statement_passes(args, "SELECT", "select")) return py::bool_(false);
    Locked locked(self);
    py::object cursor = locked.execute(args);
    return size ? cursor.attr(fetch)(size) : cursor.attr(fetch)();
}

void define_database(py::module_ &m) {
    support::ClassBuilder(m, "MorvikUpGradeDataBase", py::tuple(), "数据库类，")
        .method(
            "__init__",
            [](py::object self, py::object database_path) {
                self.attr(kLock) = new_lock();
                py::object connection = support::global("sqlite3").attr("connect")(
                    database_path, py::arg("check_same_thread") = false);
                // Read with plain reads, never through a memory map: the
                // symbol texts make the result database over a gigabyte,
                // every pass over ELFINFO walks them, and each page a map
                // touches stays resident in the process until the end.
                self.attr(kConnection) = connection;
            },
            py::arg("self"), py::arg("database_path"), py::doc("普通的数据库链接"))
        .classmethod(
            "create",
            [](py::object, py::object database_path) {
                py::object os = support::global("os");
                if (os.attr("path").attr("exists")(database_path).cast<bool>()) os.attr("remove")(database_path);
                // Large pages: the symbol texts fill most of the database,
                // and each text spans far fewer pages to write and to read.
                py::object connection = support::global("sqlite3").attr("connect")(database_path);
                connection.attr("execute")("PRAGMA page_size=65536");
                connection.attr("execute")("VACUUM");
                connection.attr("close")();
                // Always this class, whichever subclass the call came through.
                return support::global("MorvikUpGradeDataBase")(database_path);
            },
            py::arg("cls"), py::arg("database_path"),
            py::doc("调用create会删除重名的数据库，然后新建数据库\n创建完成后返回普通的数据库连接"))
        .method(
            "create_table",
            [](py::object self, py::object table) {
                py::args args = py::make_tuple(table);
                if (!statement_passes(args, "CREATE", "create")) return;
                Locked locked(self);
                locked.execute(args);
                locked.connection().attr("commit")();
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
            "insert",
            [](py::object self, py::args args) {
                if (statement_passes(args, "INSERT", "insert")) Locked(self).execute(args);
            },
            py::arg("self"), py::doc("只有insert语句生效"))
        .method(
            "insert_batch",
            [](py::object self, py::object sql, py::object data_list) {
                if (!support::truthy(data_list)) return;
                Locked locked(self);
                py::object cursor = locked.connection().attr("cursor")();
                py::object execute = cursor.attr("execute");
                for (py::handle row : py::iter(data_list)) execute(sql, row);
            },
            py::arg("self"), py::arg("sql"), py::arg("data_list"),
            py::doc("批量插入数据\n"
                    ":param sql: SQL语句模板\n"
                    ":param data_list: 数据列表 [(val1, val2, ...), (val1, val2, ...), ...]"))
        .method(
            "commit", [](py::object self) { Locked(self).connection().attr("commit")(); }, py::arg("self"))
        .method(
            "close", [](py::object self) { Locked(self).connection().attr("close")(); }, py::arg("self"))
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
