"""The storage contract: every table the modules write, with the INSERT its
writer uses, holds the columns every reader's query names."""
import inspect
import sqlite3
import string

import quend_tables_probe as contract
from Sulvane import harvest_host, harvest_packages, harvest_payload


def filled(query):
    """The query with every place filled the way its reader fills it: with
    an SQL text literal."""
    places = [name for _, name, _, _ in string.Formatter().parse(query) if name is not None]
    return query.format(*["'x'"] * places.count(""), **{name: "'x'" for name in places if name})


def test_every_reader_query_runs_against_the_tables_the_writers_create(tmp_path):
    tables = contract.tables()
    db = sqlite3.connect(tmp_path / "contract.db")
    for name, create, create_if_missing, insert, columns in tables:
        db.execute(create)
        db.execute(create_if_missing)
        db.execute(insert, ["x"] * len(columns))
    for query in contract.queries():
        db.execute(filled(query)).fetchall()

    # The collectors create their tables with the contract's texts, and the
    # host collector inserts with its INSERT.
    creates = {create for _, create, _, _, _ in tables}
    for module in (harvest_packages, harvest_payload, harvest_host):
        for cls_name, cls in inspect.getmembers(module, inspect.isclass):
            for attribute, text in vars(cls).items():
                if attribute.startswith("table"):
                    assert text in creates, f"{cls_name}.{attribute}"
    assert harvest_host.SysInfo.SQL == next(insert for name, _, _, insert, _ in tables if name == "SYSINFO")
