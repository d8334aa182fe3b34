/*
 * Keeps, for each key, the distinct texts callers built or handed over, in a Python dict whose key
 * order doubles as recency. texts_of moves each asked key to the end and, when a limit is set,
 * drops the dict's first key. joined and shared both go through texts_of, so either kind of ask
 * keeps a key alive.
 */
#include "shared_texts.hpp"

namespace support {

py::list SharedTexts::texts_of(py::handle key) {
    // With no limit nothing is ever dropped, so setdefault can leave the key where it is.
    if (!recent_) return held_.attr("setdefault")(key, py::list());
    // A dictionary keeps its keys in the order they went in.
    py::object known = held_.attr("pop")(key, py::none());
    py::list texts = known.is_none() ? py::list() : py::list(known);
    held_[key] = texts;
    // With recent_ 2 and keys a and b held, asking for c makes three, and a, the first key
    // PyDict_Next yields, is deleted.
    if (held_.size() > recent_) {
        Py_ssize_t position = 0;
        PyObject *oldest = nullptr, *value = nullptr;
        PyDict_Next(held_.ptr(), &position, &oldest, &value);
        if (PyDict_DelItem(held_.ptr(), oldest) != 0) throw py::error_already_set();
    }
    return texts;
}

py::str SharedTexts::joined(py::handle key, const std::function<py::list()> &parts) {
    py::list known = texts_of(key);
    if (py::len(known)) return known[0];
    py::str text = py::str("").attr("join")(parts());
    known.append(text);
    return text;
}

py::object SharedTexts::shared(py::handle key, py::handle text) {
    py::list known = texts_of(key);
    for (py::handle earlier : known)
        if (earlier.equal(text)) return py::reinterpret_borrow<py::object>(earlier);
    known.append(text);
    return py::reinterpret_borrow<py::object>(text);
}

}  // namespace support
