"""Sulvane.report: grouping of findings per application, the rows, the
details value, the page and the two files, and the page in a real headless
browser."""
import html
import json
import os
import stat
import subprocess
from html.parser import HTMLParser

import pytest

from helpers import run_fresh

from Sulvane import report
BaseInfo = report.BaseInfo

PAGE = """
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
                content: "\\00a0"; /* 使用不间断空格 */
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
    """

QT = "qt自包含不规范"
LOST = "库文件丢失"


def plain_quoted(text):
    """A text as the details value has always quoted it (plain texts only)."""
    return "'" + text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t") + "'"


def plain_rows(result):
    """The rows written the way the page has always carried them: nothing
    escaped, the details mapping in quoted form with quotes as &quot;."""
    apps = {}
    for findings in result.values():
        for label, risk, detail in findings or ():
            apps.setdefault(label, {}).setdefault(risk, []).append(detail)
    rows = ""
    for n, (label, risks) in enumerate(apps.items()):
        options = "".join(f"<option value='{risk}'>{risk}</option>" for risk in risks)
        mapping = "{" + ", ".join(f"{plain_quoted(r)}: {plain_quoted(chr(10).join(d))}" for r, d in risks.items()) + "}"
        details = mapping.replace("'", "&quot;").replace('"', "&quot;")
        rows += f"""
                <tr>
                    <td>{label}</td>
                    <td>
                        <select id='select-{n}' data-app-index='{n}' onchange="updateDetails({n})">
                            {options}
                        </select>
                    </td>
                    <td class='details' id='details-{n}' data-details='{details}'></td>
                </tr>
            """
    return rows


def write(result, folder):
    BaseInfo(result, str(folder)).create_report()
    return (folder / "report").read_bytes().decode("utf-8"), (folder / "report.html").read_bytes().decode("utf-8")


class Rows(HTMLParser):
    """What a browser's parser makes of the rows: per row the label text, the
    option values and texts, and the decoded details attribute."""

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.rows, self.scripts, self._cell, self._option = [], 0, None, None
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "script":
            self.scripts += 1
        if tag == "tr":
            self.rows.append({"label": "", "options": [], "details": None})
        elif tag == "td" and self.rows and "class" not in attrs and not self.rows[-1]["options"]:
            self._cell = self.rows[-1]
        elif tag == "option":
            self._cell = None
            self._option = [attrs["value"], ""]
            self.rows[-1]["options"].append(self._option)
        elif tag == "td" and attrs.get("class") == "details":
            self.rows[-1]["details"] = json.loads(attrs["data-details"])

    def handle_endtag(self, tag):
        if tag in ("td", "select"):
            self._cell = None
        if tag == "option":
            self._option = None

    def handle_data(self, data):
        if self._option is not None:
            self._option[1] += data
        elif self._cell is not None and data.strip():
            self._cell["label"] += data


class TestModule:
    def test_namespace_and_template(self):
        names = [name for name in vars(report) if not name.startswith("__")]
        assert names == ["os", "QuendConf", "MorvikUpGradeDataBase", "Log", "BaseInfo"]
        assert BaseInfo.html == PAGE
        assert len(PAGE.encode("utf-8")) == 3175
        assert BaseInfo.__bases__ == (object,) and BaseInfo.__module__ == "Sulvane.report"

    def test_missing_sibling_fails_the_import(self):
        proc = run_fresh("""
            import sys
            sys.modules["Sulvane.logbook"] = None
            try:
                import Sulvane.report
            except ImportError as e:
                print("ImportError")
        """)
        assert proc.stdout.strip() == "ImportError"


ORDINARY = {
    "empty": ({}, 0),
    "empty sections": ({"a": [], "b": None, "c": ()}, 0),
    "one finding": ({"diff-ldd": [("浏览器 ( browser )", LOST, "/usr/bin/browser")]}, 1),
    "merged across sections": ({
        "diff-ldd": [("浏览器 ( browser )", LOST, "/usr/bin/browser")],
        "empty": [],
        "qt-in-deb": [("播放器 ( player )", QT, "plugins目录为系统目录"),
                      ("浏览器 ( browser )", QT, "/opt/b/plugins/libq.so 缺失 libQt5Gui.so.5")],
    }, 2),
    "repeated risk type": ({
        "s1": [("App ( app )", LOST, "d1"), ("App ( app )", QT, "q")],
        "s2": (("App ( app )", LOST, "d2"),),
    }, 1),
    "escapes and several lines": ({"s": [("App ( app )", "r", "a\\b\nc\td\re"), ("B ( b )", "r", "")]}, 2),
    "symbols and ampersand-free markup": ({"s": [("App ( app )", "缺少符号", "libx.so: f<int>, operator>")]}, 1),
}


class TestRows:
    @pytest.mark.parametrize("result, count", ORDINARY.values(), ids=ORDINARY.keys())
    def test_ordinary_input_gives_the_plain_form(self, tmp_path, result, count):
        rows, page = write(result, tmp_path)
        assert rows == plain_rows(result)
        assert page == BaseInfo.html.replace("{table_rows}", rows)
        assert len(Rows(rows).rows) == count

    def test_empty_input_writes_the_bare_page(self, tmp_path):
        rows, page = write({"a": []}, tmp_path)
        assert rows == "" and (tmp_path / "report").stat().st_size == 0
        assert "\n                \n            </table>" in page

    def test_grouping_order_and_numbering(self, tmp_path):
        result = {
            "s1": [("A", "r1", "a1"), ("B", "r2", "b1"), ("A", "r3", "a3")],
            "s2": [("C", "r1", "c1"), ("A", "r1", "a2")],
        }
        rows = Rows(write(result, tmp_path)[0]).rows
        assert [row["label"] for row in rows] == ["A", "B", "C"]
        assert [[value for value, _ in row["options"]] for row in rows] == [["r1", "r3"], ["r2"], ["r1"]]
        assert rows[0]["details"] == {"r1": "a1\na2", "r3": "a3"}
        assert "id='select-2' data-app-index='2' onchange=\"updateDetails(2)\"" in write(result, tmp_path)[0]

    def test_any_iterable_section_and_finding(self, tmp_path):
        result = {1: (f for f in [iter(["A", "r", "d"])]), ("k",): [["B", "r", "e"]]}
        rows = Rows(write(result, tmp_path)[0]).rows
        assert [(row["label"], row["details"]) for row in rows] == [("A", {"r": "d"}), ("B", {"r": "e"})]

    HOSTILE = [
        ("<script>alert(1)</script>", "r", "d"),
        ("A & B 'x' \"y\"", "<b>risk</b>", "d"),
        ("App", "it's", "&quot;'}, {\"x\": 1"),
        ("App", "r'><script>alert(2)</script>", "</td><script>alert(3)</script>"),
        ("App", "控制", "nul\x00 bell\x07 del\x7f line\u2028 back\\slash \x1b[0m"),
        ("{'set', 'notation'}", "set", str({"a", "b"})),
        ("App", "&amp;", "&lt;&#39;&#x27;&"),
    ]

    def test_hostile_texts_stay_text(self, tmp_path):
        result = {"s": self.HOSTILE}
        parsed = Rows(write(result, tmp_path)[1])
        assert parsed.scripts == 1  # the page's own script only
        rows = parsed.rows[1:]  # after the header row
        H = self.HOSTILE
        # One row per label, in first-seen order; the four findings of "App" are its four risks.
        expected = [(H[0][0], {H[0][1]: H[0][2]}), (H[1][0], {H[1][1]: H[1][2]}),
                    ("App", {H[i][1]: H[i][2] for i in (2, 3, 4, 6)}), (H[5][0], {H[5][1]: H[5][2]})]
        assert [(row["label"], row["details"]) for row in rows] == expected
        assert [row["options"] for row in rows] == [[[risk, risk] for risk in details] for _, details in expected]

    def test_details_value_is_the_json_text(self, tmp_path):
        risks = {"r": "a\"b'c&d<e>\x01\u2028中文\\", "s": "x"}
        rows = write({"s": [("A", r, d) for r, d in risks.items()]}, tmp_path)[0]
        attribute = rows.split("data-details='")[1].split("'></td>")[0]
        assert html.unescape(attribute) == json.dumps(risks, ensure_ascii=False)

    def test_undecodable_file_names_do_not_end_the_report(self, tmp_path):
        path = os.fsdecode(b"/opt/app/lib\xff.so")
        rows = Rows(write({"s": [(f"App {path}", "r", f"{path} 缺失 libQt5Core.so.5")]}, tmp_path)[0]).rows
        assert rows[0]["label"] == "App /opt/app/lib\ufffd.so"
        assert rows[0]["details"] == {"r": f"{path} 缺失 libQt5Core.so.5"}

    def test_labels_and_risks_are_written_as_text(self, tmp_path):
        rows = Rows(write({"s": [(1, 2.5, "d"), (1, None, "e")]}, tmp_path)[0]).rows
        assert rows[0]["label"] == "1" and rows[0]["options"] == [["2.5", "2.5"], ["None", "None"]]
        assert rows[0]["details"] == {"2.5": "d", "None": "e"}


class TestFiles:
    def test_constructor_creates_the_folder(self, tmp_path):
        folder = tmp_path / "a" / "b" / "c"
        info = BaseInfo(result={}, path=str(folder))
        assert folder.is_dir() and info.report_path == str(folder) and info.result == {}
        existing = tmp_path / "a"
        os.chmod(existing, 0o700)
        BaseInfo({}, str(existing))
        assert stat.S_IMODE(existing.stat().st_mode) == 0o700
        with pytest.raises(TypeError):
            BaseInfo({})

    def test_folder_that_cannot_be_made(self, tmp_path):
        blocker = tmp_path / "file"
        blocker.write_text("x")
        with pytest.raises(NotADirectoryError):
            BaseInfo({}, str(blocker / "sub"))

    def test_second_call_and_overwrite(self, tmp_path):
        (tmp_path / "report").write_text("old rows that are much longer than the new ones" * 100)
        (tmp_path / "report.html").write_text("old page")
        result = {"s": [("A", "r", "d")]}
        info = BaseInfo(result, str(tmp_path) + "/")
        info.create_report()
        first = ((tmp_path / "report").read_bytes(), (tmp_path / "report.html").read_bytes())
        info.create_report()
        assert ((tmp_path / "report").read_bytes(), (tmp_path / "report.html").read_bytes()) == first
        assert first[0].decode() == plain_rows(result)
        assert sorted(os.listdir(tmp_path)) == ["report", "report.html"]

    def test_files_are_the_checking_users_alone(self, tmp_path):
        """The findings may quote files only their owner may read: whatever
        the umask, and over files that were open to all."""
        for name in ("report", "report.html"):
            (tmp_path / name).write_text("old")
            (tmp_path / name).chmod(0o644)
        old = os.umask(0)
        try:
            write({}, tmp_path)
        finally:
            os.umask(old)
        assert [stat.S_IMODE((tmp_path / n).stat().st_mode) for n in ("report", "report.html")] == [0o600, 0o600]

    def test_files_are_replaced_whole(self, tmp_path):
        """A reader holding the old file keeps it whole: the new one is a new file."""
        write({"s": [("A", "r", "old")]}, tmp_path)
        with open(tmp_path / "report.html", encoding="utf-8") as held:
            write({"s": [("B", "r", "new")]}, tmp_path)
            assert "old" in held.read()
        assert "new" in (tmp_path / "report.html").read_text(encoding="utf-8")

    def test_page_that_cannot_be_written(self, tmp_path):
        (tmp_path / "report.html").mkdir()
        with pytest.raises(IsADirectoryError):
            BaseInfo({"s": [("A", "r", "d")]}, str(tmp_path)).create_report()
        assert (tmp_path / "report").read_text(encoding="utf-8") == plain_rows({"s": [("A", "r", "d")]})
        assert sorted(os.listdir(tmp_path)) == ["report", "report.html"]  # no temporary file left

    BAD = [
        (None, AttributeError, None),
        ([("A", "r", "d")], AttributeError, None),
        ({"s": 5}, TypeError, "'int' object is not iterable"),
        ({"s": [5]}, TypeError, "cannot unpack non-iterable int object"),
        ({"s": [("A", "r")]}, ValueError, "not enough values to unpack (expected 3, got 2)"),
        ({"s": [("A", "r", "d", "e")]}, ValueError, "too many values to unpack (expected 3)"),
        ({"s": [("A", "r", 7)]}, TypeError, "sequence item 0: expected str instance, int found"),
        ({"s": [("A", "r", "d"), ("A", "r", b"x")]}, TypeError, "sequence item 1: expected str instance, bytes found"),
    ]

    @pytest.mark.parametrize("result, error, message", BAD)
    def test_bad_input_leaves_earlier_files(self, tmp_path, result, error, message):
        write({"s": [("A", "r", "d")]}, tmp_path)
        before = ((tmp_path / "report").read_bytes(), (tmp_path / "report.html").read_bytes())
        with pytest.raises(error) as caught:
            BaseInfo(result, str(tmp_path)).create_report()
        if message:
            assert str(caught.value) == message
        assert ((tmp_path / "report").read_bytes(), (tmp_path / "report.html").read_bytes()) == before

    def test_template_is_read_through_the_object(self, tmp_path):
        class Plain(BaseInfo):
            html = "<table>{table_rows}</table>{table_rows}{other} {}"

        Plain({"s": [("A", "r", "d")]}, str(tmp_path)).create_report()
        rows = (tmp_path / "report").read_text(encoding="utf-8")
        assert (tmp_path / "report.html").read_text(encoding="utf-8") == f"<table>{rows}</table>{rows}{{other}} {{}}"
        info = BaseInfo({}, str(tmp_path))
        info.html = "only {table_rows}."
        info.create_report()
        assert (tmp_path / "report.html").read_text(encoding="utf-8") == "only ."


# ---- the page in a real browser -------------------------------------------------------


def test_page_in_a_browser(browser, tmp_path):
    from selenium.webdriver.support.ui import Select

    hostile = "<img src=x onerror=\"document.title='owned'\">'\"&amp;"
    result = {
        "diff-ldd": [("浏览器 ( browser )", LOST, "/usr/bin/browser\n/usr/lib/libx.so"),
                     (hostile, "r'<b>", "d'\"</td><script>document.title='owned'</script>")],
        "qt-in-deb": [("浏览器 ( browser )", QT, "plugins目录为系统目录"),
                      ("浏览器 ( browser )", "空", "")],
    }
    BaseInfo(result, str(tmp_path)).create_report()
    browser.get((tmp_path / "report.html").as_uri())

    assert browser.title == "应用兼容性风险报告"
    first = browser.find_element("id", "details-0")
    assert first.text == "/usr/bin/browser\n/usr/lib/libx.so"  # the first risk type at load time
    select = Select(browser.find_element("id", "select-0"))
    assert [option.text for option in select.options] == [LOST, QT, "空"]
    select.select_by_visible_text(QT)
    assert first.text == "plugins目录为系统目录"
    select.select_by_visible_text("空")
    assert first.text == ""
    select.select_by_visible_text(LOST)
    assert first.text == "/usr/bin/browser\n/usr/lib/libx.so"

    label = browser.find_element("css selector", "tr:nth-of-type(3) td")
    assert label.text == hostile and not browser.find_elements("css selector", "img")
    second = Select(browser.find_element("id", "select-1"))
    assert second.first_selected_option.get_attribute("value") == "r'<b>"
    assert browser.find_element("id", "details-1").text == "d'\"</td><script>document.title='owned'</script>"
    assert browser.title == "应用兼容性风险报告"
    assert browser.save_screenshot(str(tmp_path / "report.png"))
    assert (tmp_path / "report.png").stat().st_size > 0


def test_chinese_texts_are_drawn_with_real_glyphs(browser, tmp_path):
    """The page's texts are Chinese: without a font that covers them the
    browser draws a replacement box for every character."""
    BaseInfo({}, str(tmp_path)).create_report()
    browser.get((tmp_path / "report.html").as_uri())
    heading = browser.find_element("css selector", "h1").text
    assert heading == "本次升级后存在兼容风险的应用"
    document = browser.execute_cdp_cmd("DOM.getDocument", {})
    node = browser.execute_cdp_cmd("DOM.querySelector", {"nodeId": document["root"]["nodeId"], "selector": "h1"})
    browser.execute_cdp_cmd("CSS.enable", {})
    fonts = browser.execute_cdp_cmd("CSS.getPlatformFontsForNode", {"nodeId": node["nodeId"]})["fonts"]
    # Every font the heading was drawn with has a glyph for each character.
    charset = " ".join(f"{ord(c):x}" for c in set(heading))
    covering = subprocess.run(["fc-list", f":charset={charset}", "family"], capture_output=True, text=True,
                              check=True).stdout
    families = {name for line in covering.splitlines() for name in line.split(",")}
    assert fonts and all(font["familyName"] in families for font in fonts), (fonts, families)
    # Drawn as boxes, the heading would be as wide as as many characters
    # that no font has.
    widths = browser.execute_script("""
        var heading = document.querySelector('h1');
        var text = document.createRange();
        text.selectNodeContents(heading);
        var boxes = document.createElement('span');
        boxes.style.font = getComputedStyle(heading).font;
        boxes.textContent = '\\u0378'.repeat(heading.textContent.length);
        document.body.appendChild(boxes);
        return [text.getBoundingClientRect().width, boxes.getBoundingClientRect().width];
    """)
    assert widths[0] != widths[1]
