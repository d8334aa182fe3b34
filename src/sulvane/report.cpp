// Sulvane.report: the findings of every comparer as one HTML page with a
// row per application, and the same rows alone as a table fragment.
//
// Every text the page did not write itself (labels, risk types, details) is
// escaped, so a package name or a detail can neither break the page nor run
// script. The details travel as JSON inside an attribute: for plain texts
// that is byte for byte the form the page has always carried, and it stays
// parseable for any detail. Both files are replaced through a temporary file,
// so an interrupted run leaves the previous report whole.
#include <string>

#include "support/classes.hpp"
#include "support/module.hpp"
#include "support/pyops.hpp"
#include "support/python_files.hpp"

namespace {

namespace py = pybind11;

// The page, with "{table_rows}" where the rows go.
const char *const kPage = R"html(
    <!DOCTYPE html>
    <html lang="zh">
    <head>
        <meta charset="UTF-8">
        <meta name="viewport" content="width=device-width, initial-scale=1.0">
        <title>应用兼容性风险报告</title>
        <style>
            body {
                font-family: Arial, sans-serif;
                margin: 0;
                padding: 20px;
            }
            .container {
                padding: 50px;
                display: flex;
                flex-direction: column;
                align-items: center;
            }
            h1 {
                text-align: center;
            }
            table {
                width: 100%; /* 表格宽度设置为100% */
                max-width: 1500px;
                border-collapse: collapse;
                margin-top: 20px;
            }
            th, td {
                border: 1px solid black; /* 边框设置 */
                padding: 10px;
                text-align: left;
                width: 300px; /* 固定列宽 */
                height: 50px; /* 固定行高 */
                white-space: nowrap; /* 防止内容自动换行 */
                vertical-align: middle; /* 垂直居中 */
                overflow: hidden; /* 隐藏溢出内容 */
            }
            td.details {
                white-space: pre-wrap; /* 仅风险详情列允许换行 */
            }
            select {
                width: 100%; /* 下拉框占满单元格 */
                padding: 5px;
            }
            /* 确保即使内容为空，边框也可见 */
            td:empty::before {
                content: "\00a0"; /* 使用不间断空格 */
            }
        </style>
        <script>
            // 更新对应的风险详情
            function updateDetails(appIndex) {
                var select = document.getElementById('select-' + appIndex);
                var selectedRisk = select.value;
                var detailElement = document.getElementById('details-' + appIndex);
                var details = detailElement.getAttribute('data-details');
                var detailsObj = JSON.parse(details); // 将JSON字符串转换为对象

                // 更新风险详情显示内容
                detailElement.innerText = detailsObj[selectedRisk];
            }

            // 默认显示第一个风险详情
            function showDefaultDetails() {
                var selects = document.querySelectorAll('select');
                selects.forEach(function(select) {
                    var appIndex = select.getAttribute('data-app-index');
                    updateDetails(appIndex); // 默认加载第一个风险的详情
                });
            }

            window.onload = showDefaultDetails;
        </script>
    </head>
    <body>
        <div class="container">
            <h1>本次升级后存在兼容风险的应用</h1>
            <table>
                <tr>
                    <th>应用名称</th>
                    <th>兼容风险</th>
                    <th>风险详情</th>
                </tr>
                {table_rows}
            </table>
        </div>
    </body>
    </html>
    )html";

// ---- escaping ------------------------------------------------------------------

void append_utf8(std::string &out, Py_UCS4 c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool is_surrogate(Py_UCS4 c) { return c >= 0xD800 && c <= 0xDFFF; }

// Calls `escape(out, c)` for every code point of `text`. Texts may carry lone
// surrogates (file names that were not UTF-8); the escapers turn them into
// something UTF-8 can hold instead of failing the whole report.
template <typename Escape>
void append_escaped(std::string &out, py::handle text, Escape escape) {
    if (PyUnicode_READY(text.ptr()) < 0) throw py::error_already_set();
    const int kind = PyUnicode_KIND(text.ptr());
    const void *data = PyUnicode_DATA(text.ptr());
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    for (Py_ssize_t i = 0; i < length; ++i) escape(out, PyUnicode_READ(kind, data, i));
}

// Text between tags or inside a quoted attribute of the markup.
void append_markup(std::string &out, py::handle text) {
    append_escaped(out, text, [](std::string &o, Py_UCS4 c) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            case '\'': o += "&#39;"; break;
            default: append_utf8(o, is_surrogate(c) ? 0xFFFD : c);
        }
    });
}

// A JSON string (non-ASCII kept, escapes as the interpreter's json module
// writes them) placed inside a single-quoted attribute value.
void append_json_string(std::string &out, py::handle text) {
    out += "&quot;";
    append_escaped(out, text, [](std::string &o, Py_UCS4 c) {
        static const char hex[] = "0123456789abcdef";
        switch (c) {
            case '"': o += "\\&quot;"; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            case '\b': o += "\\b"; break;
            case '\f': o += "\\f"; break;
            case '&': o += "&amp;"; break;
            case '\'': o += "&#39;"; break;
            default:
                if (c < 0x20 || is_surrogate(c)) {
                    o += "\\u";
                    for (int shift = 12; shift >= 0; shift -= 4) o += hex[(c >> shift) & 0xF];
                } else {
                    append_utf8(o, c);
                }
        }
    });
    out += "&quot;";
}

// ---- grouping ------------------------------------------------------------------

// dict.setdefault(key, fresh) where `fresh` is only made when needed.
template <typename Fresh>
py::object setdefault(py::dict &mapping, py::handle key) {
    PyObject *found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
    if (found) return py::reinterpret_borrow<py::object>(found);
    if (PyErr_Occurred()) throw py::error_already_set();
    Fresh fresh;
    mapping[key] = fresh;
    return std::move(fresh);
}

// label -> {risk type -> [details]}: findings of one application from every
// section share one entry, and a risk type met again collects its details,
// both levels in first-seen order.
py::dict group_findings(py::handle result) {
    py::dict app_risks;
    for (py::handle item : result.attr("items")()) {
        py::object findings = support::unpack_pair(item).second;
        if (!support::truthy(findings)) continue;
        for (py::handle finding : findings) {
            py::tuple values = support::unpack(finding, 3);  // label, risk, detail
            py::dict risks = setdefault<py::dict>(app_risks, values[0]);
            py::list details = setdefault<py::list>(risks, values[1]);
            details.append(values[2]);
        }
    }
    return app_risks;
}

// ---- rows and page ---------------------------------------------------------------

std::string row_text(size_t index, py::handle label, const std::string &options, const std::string &details) {
    const std::string n = std::to_string(index);
    std::string row = "\n                <tr>\n                    <td>";
    append_markup(row, label);
    row += "</td>\n                    <td>\n                        <select id='select-" + n + "' data-app-index='" + n +
           "' onchange=\"updateDetails(" + n + ")\">\n                            " + options +
           "\n                        </select>\n                    </td>\n"
           "                    <td class='details' id='details-" + n + "' data-details='" + details +
           "'></td>\n                </tr>\n            ";
    return row;
}

// One row per application, numbered from 0: the risk types as options, and
// as JSON in the details cell each risk type's details joined with line feeds.
std::string build_rows(const py::dict &app_risks) {
    const py::str line_feed("\n");
    std::string rows;
    size_t index = 0;
    for (auto app : app_risks) {
        std::string options;
        std::string details = "{";
        for (auto risk : py::reinterpret_borrow<py::dict>(app.second)) {
            py::str risk_type(risk.first);
            py::str combined = py::reinterpret_steal<py::str>(PyUnicode_Join(line_feed.ptr(), risk.second.ptr()));
            if (!combined) throw py::error_already_set();
            options += "<option value='";
            append_markup(options, risk_type);
            options += "'>";
            append_markup(options, risk_type);
            options += "</option>";
            if (details.size() > 1) details += ", ";
            append_json_string(details, risk_type);
            details += ": ";
            append_json_string(details, combined);
        }
        details += "}";
        rows += row_text(index++, py::str(app.first), options, details);
    }
    return rows;
}

// The template with every "{table_rows}" replaced by the rows.
std::string fill_page(py::handle page_template, const std::string &rows) {
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(page_template.ptr(), &size);
    if (!data) throw py::error_already_set();
    const std::string placeholder = "{table_rows}";
    const std::string text(data, static_cast<size_t>(size));
    std::string page;
    size_t start = 0;
    for (size_t at; (at = text.find(placeholder, start)) != std::string::npos; start = at + placeholder.size())
        page.append(text, start, at - start).append(rows);
    page.append(text, start, std::string::npos);
    return page;
}

// ---- the class -------------------------------------------------------------------

void init(py::object self, py::object result, py::object path) {
    self.attr("result") = result;
    self.attr("report_path") = path;
    py::object os = support::global("os");
    if (!support::truthy(os.attr("path").attr("exists")(path))) os.attr("makedirs")(path);
}

// Everything is built before the first file is touched, so bad input leaves
// an earlier report as it was. The findings may quote configuration files
// that only their owner may read: the report is the checking user's alone.
void create_report(py::object self) {
    std::string rows = build_rows(group_findings(self.attr("result")));
    std::string page = fill_page(self.attr("html"), rows);
    py::object folder = self.attr("report_path");
    const unsigned mode = 0600;
    support::replace_file(folder + py::str("/report"), rows, mode);
    support::replace_file(folder + py::str("/report.html"), page, mode);
}

void define_base_info(py::module_ &m) {
    support::ClassBuilder(m, "BaseInfo")
        .attr("html", py::str(kPage))
        .method("__init__", &init, py::arg("self"), py::arg("result"), py::arg("path"))
        .method("create_report", &create_report, py::arg("self"))
        .build();
}

}  // namespace

QUEND_MODULE(report, "Sulvane.report") {
    support::import_module(m, "os", "os");
    support::import_names(m, "prefs_kit", 1, {"QuendConf"});
    support::import_names(m, "sqlstore", 1, {"MorvikUpGradeDataBase"});
    support::import_names(m, "logbook", 1, {"Log"});
    define_base_info(m);
}
