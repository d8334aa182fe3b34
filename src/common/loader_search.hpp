// Where the loader looks for the libraries a file needs: the folders of a
// file's RPATH or RUNPATH and the loader's own system folders, read one
// way for the trace worked out from the files (loader_trace) and for the
// dependency checker's reach of a package (prereq_inspect/package_reach).
//
// Pure native code: no Python object is touched, so any thread may ask.
#pragma once

#include <string>
#include <vector>

namespace ldd {

// The loader of 64-bit x86 programs, whose rules these are.
constexpr const char *kLoader64 = "/lib64/ld-linux-x86-64.so.2";

// One folder of an RPATH or RUNPATH list as the loader makes it: every
// $ORIGIN or ${ORIGIN}, wherever it stands, replaced by the folder of the
// object that names the list, trailing slashes cut to one. `known` is false
// where the folder depends on more than the files: an empty or relative
// entry (taken from the working folder of whoever starts the program), or
// one with another substitution ($LIB, $PLATFORM) or a '$' the loader takes
// as it is.
struct SearchFolder {
    std::string path;  // ending in '/' when known
    bool known = true;
};

// The folders of `list` (colon-separated, as the dynamic entry holds it)
// for an object in the folder `origin`, in the loader's order, each once.
std::vector<SearchFolder> search_folders(const std::string &list, const std::string &origin);

// The folders the loader at `loader` calls its system search path, in its
// order, each ending in '/'; none when it does not say or names a relative
// one.
std::vector<std::string> system_folders(const std::string &loader);

}  // namespace ldd
