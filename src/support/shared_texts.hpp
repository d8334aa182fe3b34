// Large texts that many callers build or read alike, held once.
//
// A program's system libraries are the same few lists for most programs,
// and the symbol text of such a list is hundreds of kilobytes: built or
// read for every program, its copies would fill memory. Callers that ask
// with the same list of parts get the very object an earlier caller got.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace support {

namespace py = pybind11;

class SharedTexts {
public:
    // "".join(parts()) for `key` (a hashable value that stands for the list
    // of parts); joined on the first ask for an equal key only.
    py::str joined(py::handle key, const std::function<py::list()> &parts);

    // `text` for `key`, or an equal text given for an equal key before: a
    // text read again (joined elsewhere of the same parts) is held once.
    py::object shared(py::handle key, py::handle text);

private:
    py::dict held_;  // key -> the distinct texts given for it
};

}  // namespace support
