// DiffPreupgradeCompare: executables already at risk before the upgrade,
// with a library ldd could not find or required symbols that neither their
// system libraries nor the checked packages' libraries provide.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/tables.hpp"

#include "linkage_audit.hpp"

#include "support/classes.hpp"
#include "support/pyops.hpp"
#include "support/text.hpp"

namespace linkage_audit {

namespace {

using support::splitlines;
using support::truthy;

// counter += amount, read through the object: the first update stores the
// object's own value beside the class's 0.
void count(py::handle self, const char *counter, std::size_t amount) {
    py::int_ added(amount);
    PyObject *total = PyNumber_Add(self.attr(counter).ptr(), added.ptr());
    if (!total) throw py::error_already_set();
    self.attr(counter) = py::reinterpret_steal<py::object>(total);
}

// Whether a line of `text` begins with `start`, followed by `end` (a line
// feed or "@"); a line feed also matches at the end of the text.
bool line_begins(std::string_view text, const std::string &start, char end) {
    const std::string inner = '\n' + start + end;
    if (::memmem(text.data(), text.size(), inner.data(), inner.size())) return true;
    const std::string_view first(inner.data() + 1, inner.size() - 1), last(inner.data(), inner.size() - 1);
    if (text.substr(0, first.size()) == first) return true;
    if (end != '\n') return false;
    return text == start || (text.size() >= last.size() && text.substr(text.size() - last.size()) == last);
}

// The ASCII content of a text whose only line breaks are line feeds, as
// the collectors store symbol texts; nothing for any other text.
std::optional<std::string_view> plain_lines(py::handle text) {
    if (!PyUnicode_Check(text.ptr()) || !PyUnicode_IS_ASCII(text.ptr())) return std::nullopt;
    std::string_view bytes(static_cast<const char *>(PyUnicode_DATA(text.ptr())),
                           static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr())));
    for (char line_break : {'\r', '\v', '\f', '\x1c', '\x1d', '\x1e'})
        if (std::memchr(bytes.data(), line_break, bytes.size())) return std::nullopt;
    return bytes;
}

// What the system libraries recorded with one executable define. Their
// text is about a megabyte per executable and needed only for the
// symbols the checked packages leave open, so it is read by its rowid
// then. For a few symbols it is searched as it stands, where that gives
// what splitting it into lines would; for more, one split costs less than
// a search for each (a check of a few packages leaves most symbols open).
class SystemSymbols {
public:
    explicit SystemSymbols(py::object text) : text_(std::move(text)), plain_(plain_lines(text_)) {}

    // How many symbols are about to be asked: past a few, the text is split.
    void expect(std::size_t questions) {
        if (questions > kSearches) plain_.reset();
    }

    bool meet(py::handle reference) {
        std::optional<std::string_view> wanted = plain_ ? plain_lines(reference) : std::nullopt;
        if (!plain_ || !wanted || wanted->empty()) return split().meet(reference);
        if (plain_->empty()) return false;
        const std::string name(*wanted);
        return line_begins(*plain_, name, '\n') || (!versioned(reference) && line_begins(*plain_, name, '@'));
    }

private:
    const Definitions &split() {
        if (!definitions_) {
            definitions_.emplace();
            definitions_->add(splitlines(text_));
        }
        return *definitions_;
    }

    static constexpr std::size_t kSearches = 8;

    py::object text_;
    std::optional<std::string_view> plain_;
    std::optional<Definitions> definitions_;
};

// The system symbols of each distinct stored text, searched or split once
// for all the programs that link the same libraries.
class SystemSymbolsByText {
public:
    explicit SystemSymbolsByText(py::handle database) : stored_(database) {}

    SystemSymbols &of(py::handle rowid, py::handle libraries) {
        py::object text = stored_(rowid, libraries);
        // Keyed by the text's one object, which the entry keeps alive.
        std::unique_ptr<SystemSymbols> &known = known_[text.ptr()];
        if (!known) known = std::make_unique<SystemSymbols>(std::move(text));
        return *known;
    }

private:
    StoredSystemSymbols stored_;
    std::unordered_map<PyObject *, std::unique_ptr<SystemSymbols>> known_;
};

// A required symbol counts as available when the checked packages'
// libraries or the executable's own system libraries meet it; an
// unversioned reference is met by its name in any version.
void compare_preupgrade_ldd_res(py::object self) {
    py::object database = self.attr("database");
    Definitions self_provide;
    SystemSymbolsByText system_symbols(database);
    for (py::handle row : database.attr("select_all")(tables::kSelectLibraryProvides))
        self_provide.add(splitlines(row[py::int_(1)]));

    for (py::handle row : database.attr("select_all")(tables::kSelectExecutableNeeds)) {
        py::object deb = row[py::int_(0)], file = row[py::int_(1)];
        py::list require = splitlines(row[py::int_(2)]);
        count(self, "requirenum", require.size());
        count(self, "lddnum", splitlines(row[py::int_(3)]).size());
        if (truthy(row[py::int_(5)])) {
            mark(self, "ldd_lost uncompat package add:{}", deb);
            append_finding(self, deb, py::str("链接库文件缺失"), file);
        }
        py::list pending;
        for (py::handle symbol : require)
            if (!self_provide.meet(symbol)) pending.append(symbol);
        py::set lost;
        if (pending.size() > 0) {
            SystemSymbols &sys_provide = system_symbols.of(row[py::int_(4)], row[py::int_(3)]);
            sys_provide.expect(pending.size());
            for (py::handle symbol : pending)
                if (!sys_provide.meet(symbol)) lost.add(symbol);
        }
        if (lost.size() == 0) continue;
        lost.attr("difference_update")(weak_references(file));
        if (lost.size() == 0) continue;
        mark(self, "symbol_lost uncompat package add:{}", deb);
        append_finding(self, deb, support::format("应用文件需求符号缺失，存在潜在运行风险：{}", lost), file);
    }
}

void compare_info(py::object self) {
    if (has_database(self)) self.attr("compare_preupgrade_ldd_res")();
}

}  // namespace

void define_diff_preupgrade_compare(py::module_ &m) {
    support::ClassBuilder cls = comparer_class(m, "DiffPreupgradeCompare", "diff-preupgrade-ldd", "升级前链接不兼容检测");
    // Totals over every executable seen; the first update on an object stores
    // its own value, so the class keeps 0.
    cls.attr("requirenum", py::int_(0)).attr("lddnum", py::int_(0));
    cls.init_after_base([](py::object self) { self.attr("diff_ldd_res") = py::dict(); });
    cls.method("compare_preupgrade_ldd_res", &compare_preupgrade_ldd_res, py::arg("self"));
    cls.method("compare_info", &compare_info, py::arg("self"));
    cls.build();
}

}  // namespace linkage_audit
