// Exposes the storage contract to the contract test, which creates every
// table in a fresh database and runs every INSERT and query against it.
#include <pybind11/stl.h>

#include "common/tables.hpp"
#include "support/sql.hpp"

namespace py = pybind11;

PYBIND11_MODULE(quend_tables_probe, m) {
    // (name, CREATE text, CREATE IF NOT EXISTS text, INSERT text, column names) per table.
    m.def("tables", [] {
        py::list all;
        for (const support::Table *table : tables::every_table())
            all.append(py::make_tuple(table->name(), table->create(), table->create_if_missing(), table->insert(),
                                      table->column_names()));
        return all;
    });
    m.def("queries", [] { return tables::every_query(); });
}
