"""Sulvane.sqlstore: the result database wrapper on real SQLite files."""
import sqlite3
import threading

import pytest

from helpers import Untruthful

from Sulvane import sqlstore
DB = sqlstore.MorvikUpGradeDataBase

TABLE = "\n    CREATE TABLE T(\n    name   TEXT    NOT NULL,\n    n      INT);"


@pytest.fixture
def db(tmp_path):
    db = DB.create(str(tmp_path / "result.db"))
    db.create_table(TABLE)
    yield db
    try:
        db.close()
    except sqlite3.ProgrammingError:
        pass


def other_rows(db_path):
    con = sqlite3.connect(db_path)
    try:
        return con.execute("select name, n from T order by n").fetchall()
    finally:
        con.close()


def test_module_and_class_shape():
    assert [n for n in vars(sqlstore) if not n.startswith("__")] == ["sqlite3", "os", "MorvikUpGradeDataBase",
                                                                     "test"]
    assert [n for n in vars(DB) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "create", "create_table", "select_one", "select_all", "select_many", "insert",
        "insert_batch", "commit", "close"]
    assert DB.__doc__ == "数据库类，" and DB.__init__.__doc__ == "普通的数据库链接"
    assert DB.create.__doc__ == "调用create会删除重名的数据库，然后新建数据库\n创建完成后返回普通的数据库连接"
    assert DB.create_table.__doc__ == "只有create语句生效，传入创建表的sql语句，在数据库中创建新表"
    assert DB.select_one.__doc__ == DB.select_all.__doc__ == DB.select_many.__doc__ == "只有select语句生效"
    assert DB.insert.__doc__ == "只有insert语句生效"
    doc = DB.insert_batch.__doc__
    assert doc.startswith("批量插入数据") and "SQL语句模板" in doc
    assert "数据列表 [(val1, val2, ...), (val1, val2, ...), ...]" in doc


@pytest.mark.parametrize("statement, accepted", [
    ("  \n  CREATE TABLE A(x)", True),
    ("create table A(x)", True),
    ("Create table A(x)", False),          # mixed case is refused
    ("-- note\nCREATE TABLE A(x)", False),  # so is a leading comment
])
def test_create_table_guard(tmp_path, statement, accepted):
    path = str(tmp_path / "g.db")
    db = DB.create(path)
    assert db.create_table(statement) is None
    con = sqlite3.connect(path)
    tables = [r[0] for r in con.execute("select name from sqlite_master")]
    con.close()
    assert tables == (["A"] if accepted else [])


def test_select_methods(db):
    db.insert_batch("insert into T values (?, ?)", [("a", 1), ("b", 2), ("c", 3)])
    q = "select name, n from T order by n"
    assert db.select_one(q) == ("a", 1)
    assert db.select_one("SELECT name FROM T where n = ?", (9,)) is None
    assert db.select_all(q) == [("a", 1), ("b", 2), ("c", 3)]
    assert db.select_all("select * from T where n > 5") == []
    assert db.select_many(q) == [("a", 1)] == db.select_many(q)   # each call runs anew
    assert db.select_many(q, size=2) == [("a", 1), ("b", 2)]
    assert db.select_all("select name from T where n = ?", (2,)) == [("b",)]
    # refused statements: False, told apart from None and []
    for method in (db.select_one, db.select_all, db.select_many):
        assert method("Select * from T") is False
        assert method("  with x as (select 1) select * from x") is False


def test_insert_guard_and_transactions(db, tmp_path):
    path = str(tmp_path / "result.db")
    assert db.insert("insert into T (name, n) values (?, ?)", ("x", 1)) is None
    assert db.insert("INSERT INTO T VALUES ('y', 2)") is None
    assert other_rows(path) == []                 # uncommitted: unseen elsewhere
    db.commit()
    assert other_rows(path) == [("x", 1), ("y", 2)]
    assert db.insert("update T set n = 5") is None  # refused, nothing ran
    with pytest.raises(AttributeError):
        db.insert("update T set n = 5", ())         # the tuple is examined next
    assert db.select_all("select n from T order by n") == [(1,), (2,)]


def test_create_table_commits_pending_rows_and_close_loses_them(db, tmp_path):
    path = str(tmp_path / "result.db")
    db.insert("insert into T values (?, ?)", ("kept", 1))
    db.create_table("CREATE TABLE U(x)")
    assert other_rows(path) == [("kept", 1)]
    db.insert("insert into T values (?, ?)", ("lost", 2))
    db.close()
    assert other_rows(path) == [("kept", 1)]
    with pytest.raises(sqlite3.ProgrammingError):
        db.select_all("select * from T")
    assert db.select_all("nothing") is False and db.insert("nothing") is None


def test_insert_batch_runs_any_statement(db):
    assert db.insert_batch("insert into T values (?, ?)", []) is None
    assert db.insert_batch("insert into T values (?, ?)", None) is None
    db.insert_batch("insert into T values (?, ?)", [("a", 1), ("b", 2)])
    db.insert_batch("UPDATE T SET n = n * 10 WHERE name = ?", [("a",)])
    assert db.select_all("select name, n from T order by name") == [("a", 10), ("b", 2)]


def test_errors_of_the_binding_propagate(db):
    with pytest.raises(ValueError, match="no truth value"):
        db.insert_batch("insert into T values (?, ?)", Untruthful())
    with pytest.raises(sqlite3.OperationalError):
        db.select_all("select * from Missing")
    with pytest.raises(sqlite3.ProgrammingError):
        db.insert("insert into T values (?, ?)", ("only-one",))
    with pytest.raises(sqlite3.OperationalError):
        db.create_table(TABLE)                       # exists already


def test_create_replaces_files_and_rejects_folders(tmp_path):
    path = tmp_path / "old.db"
    con = sqlite3.connect(path)
    con.execute("create table Old(x)")
    con.commit()
    con.close()
    DB.create(str(path)).close()
    con = sqlite3.connect(path)
    assert con.execute("select name from sqlite_master").fetchall() == []
    con.close()

    class Sub(DB):
        pass

    made = Sub.create(str(path))
    assert type(made) is DB
    made.close()
    (tmp_path / "folder").mkdir()
    with pytest.raises(OSError):
        DB.create(str(tmp_path / "folder"))
    with pytest.raises(sqlite3.OperationalError):
        DB.create(str(tmp_path / "missing" / "x.db"))


def test_shared_across_threads(db, tmp_path, busy_cores):
    """Writers (single inserts and batches), a reader and a committer share
    the object, none with a lock of its own. Each commit reopens the moment
    at which a writer's statement has to start a transaction, where a shared
    connection used to drop rows without an error; every row must arrive,
    every call must succeed and the reader must never see rows go."""
    writers, rows_each = 6, 150
    stored = set()
    for round_ in range(3):
        errors, done = [], threading.Event()
        start = threading.Barrier(writers + 2)

        def recording(work):
            def run(*args):
                start.wait()
                try:
                    work(*args)
                except Exception as e:  # pragma: no cover - reported below
                    errors.append(e)
            return run

        def write(k):
            for i in range(rows_each):
                row = (f"t{k}", round_ * 100000 + k * 1000 + i)
                if i % 5:
                    db.insert("insert into T values (?, ?)", row)
                else:
                    db.insert_batch("insert into T values (?, ?)", [row])

        def read():
            seen = 0
            while not done.is_set():
                (count,) = db.select_one("select count(*) from T")
                assert count >= seen
                seen = count
                assert min(count, 3) <= len(db.select_many("select name, n from T", size=3)) <= 3
                assert len(db.select_all("select n from T where name = ?", ("t0",))) <= (round_ + 1) * rows_each

        def commit():
            while not done.is_set():
                db.commit()

        threads = [threading.Thread(target=recording(write), args=(k,)) for k in range(writers)]
        watchers = [threading.Thread(target=recording(work)) for work in (read, commit)]
        for t in threads + watchers:
            t.start()
        for t in threads:
            t.join()
        done.set()
        for t in watchers:
            t.join()
        db.commit()
        assert errors == []
        stored |= {round_ * 100000 + k * 1000 + i for k in range(writers) for i in range(rows_each)}
        assert [n for _, n in other_rows(str(tmp_path / "result.db"))] == sorted(stored)


def test_a_call_made_from_within_a_call_goes_through(tmp_path):
    """A parameter the binding adapts by calling back into the same object,
    on the same thread, while that object's statement is under way."""
    db = DB.create(str(tmp_path / "result.db"))
    db.create_table(TABLE)

    class CountOfRows:
        def __conform__(self, protocol):
            return db.select_one("select count(*) from T")[0]

    def insert():
        db.insert("insert into T values (?, ?)", ("a", 1))
        db.insert("insert into T values (?, ?)", ("b", CountOfRows()))

    inserting = threading.Thread(target=insert, daemon=True)
    inserting.start()
    inserting.join(60)
    assert not inserting.is_alive()   # a hung object is left to the daemon thread
    assert db.select_all("select name, n from T order by name") == [("a", 1), ("b", 1)]
    db.close()


def test_module_test_function(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sqlstore.test()
    sqlstore.test()
    con = sqlite3.connect(tmp_path / "test")
    assert con.execute("select field, value from SYSINFO").fetchall() == [("buildid", "48858")]
    con.close()
