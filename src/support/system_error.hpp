// A failed system call as a C++ exception, for native code that runs
// without the interpreter (on worker threads, with the GIL released, or in
// code that must stay free of Python). The module's error translation
// (errors.hpp) turns it into OSError with its errno.
#pragma once

#include <string>
#include <system_error>

namespace support {

// A failed system call: its errno and, where there is one, the file it was
// about.
class SystemCallError : public std::system_error {
public:
    SystemCallError(int err, std::string filename)
        : std::system_error(err, std::generic_category(), filename), filename_(std::move(filename)) {}
    const std::string &filename() const { return filename_; }

private:
    std::string filename_;
};

// Throws SystemCallError for `err` (usually errno), naming `filename`.
[[noreturn]] inline void throw_errno(int err, const std::string &filename = std::string()) {
    throw SystemCallError(err, filename);
}

}  // namespace support
