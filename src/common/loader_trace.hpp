// The trace of the 64-bit loader, worked out from the files themselves.
//
// Starting the loader is the one cost of an ldd answer that does not shrink:
// on a virtual machine a process start takes milliseconds whatever the
// number of cores, and a check asks about thousands of files. For a file
// and libraries laid out the ordinary way, the loader's trace follows from
// their dynamic tables, its cache and its search folders alone; this
// walks them the way the loader does (breadth first, each name looked up
// among the objects loaded so far, then by the loader's search of
// loader_search, asking the file system what stands at each path) and
// writes the lines the loader would. Anything it is not
// sure of (an environment that steers the loader, preloading, a
// substitution other than $ORIGIN, filters and audit modules, an entry of
// the cache for one CPU level only, a cache the loader would pass over, a
// version a library lacks, tables whose section headers say other than
// the segments the loader reads, a file the loader would refuse or
// complain of, the loader itself under another name) leaves the answer to
// a loader run. A library path that is a FIFO would keep the loader
// waiting for ever: that is said at once instead.
//
// What the loader is like on this machine (its system folders and the
// subfolders it tries in each) is asked of it once; its cache is read again
// whenever it changes (loader_search's LoaderPlaces).
//
// Pure native code: no Python object is touched, so any thread may ask.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace ldd {

struct Loader;

// What the files tell of the loader's trace of a file.
struct Trace {
    enum class Kind {
        Doubt,   // only a run of the loader can tell
        Known,   // `lines` is what the loader prints
        Stalls,  // the loader would open a FIFO and wait for a writer for ever
    };
    Kind kind = Kind::Doubt;
    std::string lines;
};

class NativeTraces {
public:
    NativeTraces();
    ~NativeTraces();
    NativeTraces(const NativeTraces &) = delete;
    NativeTraces &operator=(const NativeTraces &) = delete;

    // What `loader` prints in trace mode for the absolute path `file`.
    Trace trace(const Loader &loader, const std::string &file);

    // What is learned of the loader and its files, shared by the walks.
    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace ldd
