// Telling applications that run inside a virtual runtime (Wine, an Electron
// or nwjs shell, a browser, a container engine, an Android or Java runtime)
// from native ones. The rules are substring and suffix tests tried in a fixed
// order; the first that matches decides.
#include "toolbelt.hpp"

#include <initializer_list>
#include <string_view>

#include "support/pyops.hpp"
#include "support/text.hpp"

namespace toolbelt {

namespace {

namespace py = pybind11;

using Words = std::initializer_list<const char *>;

const Words kRuntimeWords = {"electron", "nwjs", "nw", "nodejs", "node"};
const Words kEngineWords = {"chromium", "chrome", "electron", "nwjs"};
const Words kBundleFolders = {"/lib/", "/app/", "/resources/"};
const Words kBrowserWords = {"chrome", "firefox", "chromium", "browser", "xdg-open"};
const Words kContainerWords = {"docker", "podman", "containerd"};
const Words kAndroidWords = {"android", "adb", "apk", "tazu"};
const Words kJavaSuffixes = {".jar", ".war", ".ear"};

// The text as UTF-8 when it is a str that has one; package files are walked
// up to three times, so the tests run on bytes rather than through Python.
bool utf8_view(py::handle text, std::string_view &view) {
    if (!PyUnicode_Check(text.ptr())) return false;
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {  // surrogate escapes: leave the test to Python
        PyErr_Clear();
        return false;
    }
    view = std::string_view(data, static_cast<size_t>(size));
    return true;
}

enum class Match { Contains, EndsWith };

// `any(word in text ...)` or `any(text.endswith(word) ...)`. The words are
// ASCII, so a byte test of the UTF-8 form gives Python's answer; anything
// else (surrogate escapes, a value that is not a str) is left to Python,
// which raises what the host raises for it.
bool matches_any(py::handle text, Words words, Match how) {
    std::string_view view;
    bool fast = utf8_view(text, view);
    for (const char *word : words) {
        bool hit;
        if (fast) {
            std::string_view w(word);
            hit = how == Match::Contains
                      ? view.find(w) != std::string_view::npos
                      : view.size() >= w.size() && view.compare(view.size() - w.size(), w.size(), w) == 0;
        } else if (how == Match::Contains) {
            hit = support::contains(text, word);
        } else {
            hit = text.attr("endswith")(word).cast<bool>();
        }
        if (hit) return true;
    }
    return false;
}

bool contains_any(py::handle text, Words words) { return matches_any(text, words, Match::Contains); }

bool ends_with_any(py::handle text, Words suffixes) { return matches_any(text, suffixes, Match::EndsWith); }

template <typename Test>
bool any_file(py::handle pkg_files, Test test) {
    for (py::handle path : py::iter(pkg_files))
        if (test(path)) return true;
    return false;
}

py::tuple is_virtual_app(py::handle pkg_name, py::handle pkg_files, py::handle desktop_exec) {
    auto found = [](const char *type) { return py::make_tuple(true, type); };
    if (contains_any(support::lower(pkg_name), {"wine"})) return found("WINE");

    bool has_exec = support::truthy(desktop_exec);
    py::object exec = has_exec ? py::object(support::lower(desktop_exec)) : py::object(py::none());
    if (has_exec && contains_any(exec, kRuntimeWords)) return found("ELECTRON");
    if (any_file(pkg_files, [](py::handle path) {
            py::str lowered = support::lower(path);
            return contains_any(lowered, kEngineWords) && contains_any(lowered, kBundleFolders);
        }))
        return found("ELECTRON");
    if (has_exec && contains_any(exec, kBrowserWords)) return found("WEB_APP");
    if (has_exec && contains_any(exec, kContainerWords)) return found("DOCKER");
    if (has_exec && contains_any(exec, kAndroidWords)) return found("ANDROID");
    if (any_file(pkg_files,
                 [](py::handle path) { return ends_with_any(path, {".apk"}) || contains_any(path, {"/tazu/"}); }))
        return found("ANDROID");
    if (any_file(pkg_files, [](py::handle path) { return ends_with_any(path, kJavaSuffixes); }))
        return found("JAVA");
    return py::make_tuple(py::none(), py::none());
}

}  // namespace

void define_virtual_app_classifier(py::module_ &m) {
    py::dict types;
    types["WINE"] = "Wine应用";
    types["ELECTRON"] = "Electron应用";
    types["WEB_APP"] = "Web应用";
    types["JAVA"] = "Java应用";
    types["DOCKER"] = "Docker应用";
    types["ANDROID"] = "Android应用";
    m.attr("VIRTUAL_APP_TYPES") = types;

    m.def("is_virtual_app", &is_virtual_app, py::arg("pkg_name"), py::arg("pkg_files"),
          py::arg("desktop_exec") = py::none(),
          "检测应用是否为虚拟化应用类型\n"
          ":param pkg_name: 包名\n"
          ":param pkg_files: 包内文件列表\n"
          ":param desktop_exec: desktop文件的Exec命令（可选）\n"
          ":return: (是否虚拟化, 虚拟化类型)，非虚拟化应用返回(None, None)");
}

}  // namespace toolbelt
