// Large texts that many callers build or read alike, held once.
//
// A program's system libraries are the same few lists for most programs,
// and the symbol text of such a list is hundreds of kilobytes: built or
// read for every program, its copies would fill memory. Callers that ask
// with the same list of parts get the very object an earlier caller got.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <functional>

namespace support {

namespace py = pybind11;

class SharedTexts {
public:
    // Holds the texts of every key, or only those of the `recent` keys
    // asked last (0: every key): a caller that writes each text out before
    // it asks for the next needs only those its next asks may repeat.
    explicit SharedTexts(std::size_t recent = 0) : recent_(recent) {}

    // "".join(parts()) for `key` (a hashable value that stands for the list
    // of parts); joined on the first ask for an equal key only, or again
    // once the key was let go.
    py::str joined(py::handle key, const std::function<py::list()> &parts);

    // `text` for `key`, or an equal text given for an equal key before: a
    // text read again (joined elsewhere of the same parts) is held once.
    py::object shared(py::handle key, py::handle text);

private:
    // The texts held for `key` (an empty list at first), now its most
    // recent key.
    py::list texts_of(py::handle key);

    std::size_t recent_;
    py::dict held_;  // key -> the distinct texts given for it, the key asked last at the end
};

}  // namespace support
