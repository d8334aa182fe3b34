// What `ldd FILE` prints and the exit status it gives, without ldd.
//
// The ldd command is a shell script: per file it starts a shell, the script,
// and the dynamic loaders several times, which made it most of the ELF
// collection's time. This does the script's work directly: it checks the
// file as the script does, picks the loader that accepts the file, and runs
// that loader once in trace mode with the environment the script sets.
// Output, messages and exit status are the script's, byte for byte (load
// addresses differ from run to run, as they do between two ldd runs).
//
// Pure native code: no Python object is touched, so any thread may ask.
#pragma once

#include <string>

namespace ldd {

struct Answer {
    std::string out;  // standard output: the loader's trace, its messages merged in
    std::string err;  // standard error: the script's own messages
    int status = 0;   // 0, or 1 for every failure
};

// Runs `ldd file` as it would run from the folder `cwd`. Throws
// support::SystemCallError with the errno and `cwd` when the folder cannot
// be entered, as starting ldd there would fail, and with the loader when it
// cannot be started at all.
Answer query(const std::string &file, const std::string &cwd);

// query(), asked once per file in this process: the collectors and the
// link comparison of one check all ask about the same files. An answer is
// reused while the file, the loader's cache (/etc/ld.so.cache) and every
// library the answer names are the files they were when it was given;
// failed answers and answers with a library not found are never reused.
// A check after an upgrade runs in a process of its own, so it asks afresh.
Answer shared_query(const std::string &file, const std::string &cwd);

}  // namespace ldd
