#include "shared_texts.hpp"

namespace support {

py::str SharedTexts::joined(py::handle key, const std::function<py::list()> &parts) {
    py::list known = held_.attr("setdefault")(key, py::list());
    if (py::len(known)) return known[0];
    py::str text = py::str("").attr("join")(parts());
    known.append(text);
    return text;
}

py::object SharedTexts::shared(py::handle key, py::handle text) {
    py::list known = held_.attr("setdefault")(key, py::list());
    for (py::handle earlier : known)
        if (earlier.equal(text)) return py::reinterpret_borrow<py::object>(earlier);
    known.append(text);
    return py::reinterpret_borrow<py::object>(text);
}

}  // namespace support
