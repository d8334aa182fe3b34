// SymbolStr: a text of one symbol per line, the form in which the symbol
// checks keep a library's symbols. It is a plain str subclass, so it
// compares, hashes and is stored like any text.
#include "comparers.hpp"

namespace linkage_audit {

void define_symbol_str(py::module_ &m) {
    support::ClassBuilder cls(m, "SymbolStr", py::make_tuple(py::module_::import("builtins").attr("str")));
    cls.build();
}

}  // namespace linkage_audit
