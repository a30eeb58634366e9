#!/usr/bin/python3
"""Writes the spreadsheet files that the import tests read.

Output: tests/fixtures/spreadsheets/. The files are committed, so the tests
need none of the libraries used here; run this again only when they change.
xlsx comes from openpyxl, xls from xlwt, ods from odfpy; the xlsb files and
the hand-made xlsx and ods files (features those libraries do not write) are
put together here with zipfile.
"""
import datetime
import os
import shutil
import struct
import zipfile

import openpyxl
import openpyxl.chart
import openpyxl.styles
import xlwt
from odf.opendocument import OpenDocumentSpreadsheet
from odf.table import Table, TableCell, TableRow
from odf.text import P

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "spreadsheets")

# The sample every format holds: a header row, then values of every kind,
# placed at C4 (two blank columns, three blank rows above), a blank row
# between the data rows and a row with a single value.
HEADER = ["name", "integer", "float", "fraction", "negative zero", "flag", "error", "date"]
DATE = datetime.date(2024, 1, 15)
MORNING = datetime.datetime(2024, 1, 15, 6, 0)

CUSTOMERS = [
    ("Mira Halvorsk", "mira.halvorsk@example.org", "Oslo"),
    ("Tomas Brenn", "tomas.brenn@example.com", "Bergen"),
    ("Quenna Lindqvist", "quenna@example.org", "Trondheim"),
    ("Jonas Berg", "jonas.berg@example.com", "Oslo"),
    ("Sigrid Nygaard", "sigrid@example.no", "Oslo"),
    ("Ane Solberg", "ane.solberg@example.net", "Bergen"),
    ("Jonah Bergh", "jonah.bergh@example.com", "Stavanger"),
    ("Olav Dahl", "olav.dahl@example.org", "Tromsø"),
]


def path(name):
    return os.path.join(OUT, name)


# ---------------------------------------------------------------- xlsx ----


def xlsx_values(name):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    for i, h in enumerate(HEADER):
        ws.cell(row=4, column=3 + i, value=h)
    row = ["Mira Halvorsk", 7, 7.0, 7.25, -0.0, True, "#DIV/0!", DATE]
    for i, v in enumerate(row):
        ws.cell(row=5, column=3 + i, value=v)
    ws.cell(row=7, column=3, value="Tomas Brenn")
    ws.cell(row=7, column=5, value=2.5)
    ws.cell(row=7, column=6, value=False)
    ws.cell(row=7, column=10, value=MORNING)
    ws.cell(row=8, column=4, value=-3)
    # A cell that carries only a style, far from the data.
    ws["Z900"].font = openpyxl.styles.Font(bold=True)
    wb.save(path(name))


def xlsx_sheets(name, sheets):
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for title, rows in sheets:
        ws = wb.create_sheet(title)
        for r in rows:
            ws.append(r)
    wb.save(path(name))


def xlsx_chart(name):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Figures"
    for r in [["month", "total"], [1, 10], [2, 20]]:
        ws.append(r)
    cs = wb.create_chartsheet("Chart1")
    chart = openpyxl.chart.BarChart()
    chart.add_data(openpyxl.chart.Reference(ws, min_col=2, min_row=1, max_row=3), titles_from_data=True)
    cs.add_chart(chart)
    wb.save(path(name))


def xlsx_far(name):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(["id", "note"])
    ws.append([1, "first"])
    ws.cell(row=1048576, column=2, value="last row")
    wb.save(path(name))


def xlsx_wide(name):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = "id"
    ws["XFD1"] = "far right"
    wb.save(path(name))


FIXED_TIME = (2024, 1, 15, 6, 0, 0)


def write_zip(name, parts, first_stored=None):
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as z:
        if first_stored:
            z.writestr(zipfile.ZipInfo(first_stored[0], FIXED_TIME), first_stored[1], compress_type=zipfile.ZIP_STORED)
        for part, data in parts:
            z.writestr(zipfile.ZipInfo(part, FIXED_TIME), data, compress_type=zipfile.ZIP_DEFLATED)


def fix_times(name):
    """Rewrites a zip written by a library with one fixed time on every
    entry, so that running this script again changes no file."""
    with zipfile.ZipFile(path(name)) as z:
        entries = [(info, z.read(info.filename)) for info in z.infolist()]
    with zipfile.ZipFile(path(name), "w") as z:
        for info, data in entries:
            z.writestr(zipfile.ZipInfo(info.filename, FIXED_TIME), data, compress_type=info.compress_type)


NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
NS_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
NS_PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
REL_DOC = NS_REL + "/officeDocument"
REL_SHEET = NS_REL + "/worksheet"
REL_CHART = NS_REL + "/chartsheet"
REL_SST = NS_REL + "/sharedStrings"


def rels(items):
    body = "".join('<Relationship Id="%s" Type="%s" Target="%s"/>' % i for i in items)
    return '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="%s">%s</Relationships>' % (NS_PKG, body)


def sheet_xml(rows):
    return ('<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="%s" xmlns:r="%s"><sheetData>%s</sheetData>'
            "</worksheet>" % (NS_MAIN, NS_REL, rows))


def xlsx_handmade(name):
    """What openpyxl does not write: inline and rich strings, phonetic runs,
    _xHHHH_ escapes, cells and rows without references, ISO dates, formula
    strings, an error still being fetched, a workbook part outside xl/ and
    sheets listed in another order than their parts are numbered."""
    sst = ('<?xml version="1.0" encoding="UTF-8"?><sst xmlns="%s" count="3" uniqueCount="3">'
           "<si><t>plain</t></si>"
           '<si><r><rPr><b/></rPr><t>rich </t></r><r><t xml:space="preserve">text</t></r>'
           "<rPh sb=\"0\" eb=\"1\"><t>PHONETIC</t></rPh></si>"
           "<si><t>line_x000D__x000A_break _x005F_x0041_ &amp; &#x20AC;</t></si>"
           "</sst>") % NS_MAIN
    first = sheet_xml(
        '<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c></row>'
        '<row r="2"><c r="A2" t="inlineStr"><is><r><t>in</t></r><r><t>line</t></r></is></c>'
        '<c t="str"><f>"x"&amp;"y"</f><v>xy</v></c><c t="d"><v>2024-01-15</v></c>'
        '<c r="E2" t="e"><v>#GETTING_DATA</v></c><c r="F2" t="b"><v>1</v></c></row>'
        "<row><c><v>1.5e3</v></c><c><v>-0</v></c><c t=\"n\"><v>0.1</v></c><c r=\"E3\" s=\"2\"/></row>")
    second = sheet_xml('<row r="1"><c r="B1"><v>2</v></c></row>')
    workbook = ('<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="%s" xmlns:r="%s"><sheets>'
                '<sheet name="First" sheetId="2" r:id="rIdB"/><sheet name="Second" sheetId="1" r:id="rIdA"/>'
                "</sheets></workbook>") % (NS_MAIN, NS_REL)
    write_zip(name, [
        ("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'),
        ("_rels/.rels", rels([("rId1", REL_DOC, "/book/main.xml")])),
        ("book/main.xml", workbook),
        ("book/_rels/main.xml.rels", rels([("rIdA", REL_SHEET, "sheets/one.xml"), ("rIdB", REL_SHEET, "/book/sheets/two.xml"),
                                            ("rIdS", REL_SST, "strings.xml")])),
        ("book/sheets/one.xml", second),
        ("book/sheets/two.xml", first),
        ("book/strings.xml", sst),
    ])


def xlsx_shared_bomb(name):
    """One shared string of 8 MiB in 200 cells: 1.6 GiB of texts from a
    file of some kilobytes."""
    sst = '<sst xmlns="%s"><si><t>%s</t></si></sst>' % (NS_MAIN, "x" * (8 << 20))
    cells = "".join('<c t="s"><v>0</v></c>' for _ in range(200))
    write_zip(name, [
        ("_rels/.rels", rels([("rId1", REL_DOC, "xl/workbook.xml")])),
        ("xl/workbook.xml", '<workbook xmlns="%s" xmlns:r="%s"><sheets><sheet name="Bomb" sheetId="1" r:id="r1"/>'
                            "</sheets></workbook>" % (NS_MAIN, NS_REL)),
        ("xl/_rels/workbook.xml.rels", rels([("r1", REL_SHEET, "worksheets/sheet1.xml"), ("rS", REL_SST, "sharedStrings.xml")])),
        ("xl/sharedStrings.xml", sst),
        ("xl/worksheets/sheet1.xml", sheet_xml("<row>%s</row>" % cells)),
    ])


def xlsx_broken(name, cells, sst_count=0):
    """A workbook of one sheet per cell in `cells`, for the faults a reader must refuse."""
    sheets = "".join('<sheet name="%s" sheetId="%d" r:id="r%d"/>' % (title, i, i) for i, (title, _) in enumerate(cells, 1))
    parts = [
        ("_rels/.rels", rels([("rId1", REL_DOC, "xl/workbook.xml")])),
        ("xl/workbook.xml", '<workbook xmlns="%s" xmlns:r="%s"><sheets>%s</sheets></workbook>' % (NS_MAIN, NS_REL, sheets)),
        ("xl/_rels/workbook.xml.rels", rels([("r%d" % i, REL_SHEET, "worksheets/sheet%d.xml" % i) for i in range(1, len(cells) + 1)]
                                            + [("rS", REL_SST, "sharedStrings.xml")])),
        ("xl/sharedStrings.xml", '<sst xmlns="%s">%s</sst>' % (NS_MAIN, "<si><t>s</t></si>" * sst_count)),
    ]
    for i, (_, cell) in enumerate(cells, 1):
        parts.append(("xl/worksheets/sheet%d.xml" % i, sheet_xml("<row>%s</row>" % cell)))
    write_zip(name, parts)


# ----------------------------------------------------------------- xls ----


def xls_values(name):
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Sheet1")
    date_style = xlwt.easyxf(num_format_str="YYYY-MM-DD")
    for i, h in enumerate(HEADER):
        ws.write(3, 2 + i, h)
    ws.write(4, 2, "Mira Halvorsk")
    ws.write(4, 3, 7)
    ws.write(4, 4, 7.0)
    ws.write(4, 5, 7.25)
    ws.write(4, 6, -0.0)
    ws.row(4).set_cell_boolean(7, True)
    ws.row(4).set_cell_error(8, "#DIV/0!")
    ws.write(4, 9, DATE, date_style)
    ws.write(6, 2, "Tomas Brenn")
    ws.write(6, 4, 2.5)
    ws.row(6).set_cell_boolean(5, False)
    ws.write(6, 9, MORNING, xlwt.easyxf(num_format_str="YYYY-MM-DD HH:MM"))
    ws.write(7, 3, -3)
    ws.write(899, 25, None, xlwt.easyxf("font: bold on"))  # a BLANK record: style only
    wb.save(path(name))


def xls_sheets(name, sheets):
    wb = xlwt.Workbook(encoding="utf-8")
    for title, rows in sheets:
        ws = wb.add_sheet(title)
        for r, values in enumerate(rows):
            for c, v in enumerate(values):
                ws.write(r, c, v)
    wb.save(path(name))


def long_string(i):
    # Mixed one- and two-byte strings, long enough that the shared string
    # table runs on over several CONTINUE records, splitting strings.
    return "row %d " % i + ("é" if i % 3 else "€") * (i % 11) + "x" * (40 + i % 37)


def xls_long_strings(name):
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Strings")
    for i in range(600):
        ws.write(i, 0, long_string(i))
    wb.save(path(name))


def xls_as_biff5(name, source):
    """The source file with its "Workbook" stream renamed "Book", as the
    files of the format before BIFF8 name it."""
    data = bytearray(open(path(source), "rb").read())
    old = "Workbook".encode("utf-16-le") + b"\0\0"
    at = data.index(old)
    new = "Book".encode("utf-16-le") + b"\0\0"
    data[at:at + len(old)] = new + b"\0" * (len(old) - len(new))
    struct.pack_into("<H", data, at + 64, len(new))
    open(path(name), "wb").write(bytes(data))


# ----------------------------------------------------------------- ods ----


def ods_cell(value):
    if value is None:
        return TableCell()
    if isinstance(value, bool):
        c = TableCell(valuetype="boolean", booleanvalue="true" if value else "false")
    elif isinstance(value, (int, float)):
        c = TableCell(valuetype="float", value=repr(value))
    elif isinstance(value, datetime.date):
        c = TableCell(valuetype="date", datevalue=value.isoformat())
    else:
        c = TableCell(valuetype="string")
    c.addElement(P(text=str(value).lower() if isinstance(value, bool) else str(value)))
    return c


def ods_sheets(name, sheets):
    doc = OpenDocumentSpreadsheet()
    for title, rows in sheets:
        t = Table(name=title)
        for values in rows:
            tr = TableRow()
            for v in values:
                tr.addElement(ods_cell(v))
            t.addElement(tr)
        doc.spreadsheet.addElement(t)
    doc.save(path(name))


def ods_values(name):
    rows = [[None]] * 3 + [
        [None, None] + HEADER,
        [None, None, "Mira Halvorsk", 7, 7.0, 7.25, -0.0, True, None, DATE],
        [None],
        [None, None, "Tomas Brenn", None, 2.5, False],
        [None, None, None, -3],
    ]
    ods_sheets(name, [("Sheet1", rows)])


ODS_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0" '
          'xmlns:dc="http://purl.org/dc/elements/1.1/"')
ODS_MIME = "application/vnd.oasis.opendocument.spreadsheet"


def ods_content(tables):
    return ('<?xml version="1.0" encoding="UTF-8"?><office:document-content %s office:version="1.3">'
            "<office:body><office:spreadsheet>%s</office:spreadsheet></office:body></office:document-content>"
            % (ODS_NS, tables))


def write_ods(name, content, mime=ODS_MIME):
    write_zip(name, [("content.xml", content)], first_stored=("mimetype", mime))


def ods_handmade(name):
    """What odfpy's simple use does not show: the value types, paragraphs
    with spaces, tabs, line breaks and nested spans, a comment, an error,
    repeated cells and rows, covered cells, styled empty cells, a table
    nested in a cell (no sheet of its own)."""
    first = (
        '<table:table table:name="Kinds">'
        '<table:table-column table:number-columns-repeated="3"/>'
        "<table:table-row>"
        '<table:table-cell office:value-type="percentage" office:value="0.25"><text:p>25%</text:p></table:table-cell>'
        '<table:table-cell office:value-type="currency" office:currency="EUR" office:value="-12"><text:p>-12 €</text:p></table:table-cell>'
        '<table:table-cell office:value-type="date" office:date-value="2024-01-15T06:00:00"><text:p>15.01.24</text:p></table:table-cell>'
        '<table:table-cell office:value-type="time" office:time-value="PT06H00M00S"><text:p>06:00</text:p></table:table-cell>'
        '<table:table-cell office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell>'
        '<table:table-cell office:value-type="string" office:string-value="stored"><text:p>shown</text:p></table:table-cell>'
        "</table:table-row>"
        "<table:table-row>"
        '<table:table-cell office:value-type="string">'
        '<office:annotation><dc:creator>A</dc:creator><text:p>a comment</text:p></office:annotation>'
        '<text:p>a<text:s text:c="3"/>b<text:tab/>c<text:line-break/>d<text:s/>e</text:p>'
        '<text:p><text:span>nested <text:span>span</text:span></text:span><text:a>link</text:a></text:p>'
        "</table:table-cell>"
        '<table:table-cell table:formula="of:=1/0" office:value-type="float" office:value="0" calcext:value-type="error">'
        "<text:p>#DIV/0!</text:p></table:table-cell>"
        '<table:table-cell table:number-columns-repeated="2" office:value-type="float" office:value="7"><text:p>7</text:p></table:table-cell>'
        '<table:covered-table-cell/>'
        '<table:table-cell table:style-name="ce1" table:number-columns-repeated="1000"/>'
        '<table:table-cell office:value-type="string"><text:p></text:p></table:table-cell>'
        "</table:table-row>"
        '<table:table-row table:number-rows-repeated="2">'
        '<table:table-cell office:value-type="float" office:value="1.5"><text:p>1.5</text:p></table:table-cell>'
        "</table:table-row>"
        '<table:table-row table:number-rows-repeated="1048570"><table:table-cell table:number-columns-repeated="1024"/></table:table-row>'
        "</table:table>")
    second = ('<table:table table:name="Empty">'
              '<table:table-row><table:table-cell><table:table table:name="Inner"><table:table-row>'
              '<table:table-cell office:value-type="float" office:value="9"/></table:table-row></table:table>'
              "</table:table-cell></table:table-row>"
              '<table:table-row table:number-rows-repeated="10">'
              '<table:table-cell table:number-columns-repeated="5"/></table:table-row></table:table>')
    write_ods(name, ods_content(first + second))


def ods_repeat_bomb(name):
    """A non-empty cell repeated far beyond any real sheet."""
    t = ('<table:table table:name="Bomb"><table:table-row table:number-rows-repeated="1000000">'
         '<table:table-cell table:number-columns-repeated="1000" office:value-type="float" office:value="1"/>'
         "</table:table-row></table:table>")
    write_ods(name, ods_content(t))


def ods_encrypted(name):
    """Saved with a password: content.xml is ciphertext, the manifest says so."""
    manifest = ('<?xml version="1.0" encoding="UTF-8"?>'
                '<manifest:manifest xmlns:manifest="urn:oasis:names:tc:opendocument:xmlns:manifest:1.0">'
                '<manifest:file-entry manifest:full-path="content.xml" manifest:media-type="text/xml">'
                '<manifest:encryption-data manifest:checksum-type="SHA1/1K" manifest:checksum="AAAA">'
                '<manifest:algorithm manifest:algorithm-name="Blowfish CFB" manifest:initialisation-vector="AAAA"/>'
                "</manifest:encryption-data></manifest:file-entry></manifest:manifest>")
    write_zip(name, [("content.xml", bytes(range(256))), ("META-INF/manifest.xml", manifest)],
              first_stored=("mimetype", ODS_MIME))


def ods_malformed_number(name):
    """A float cell whose value is no number, at B2."""
    t = ('<table:table table:name="Bad"><table:table-row><table:table-cell office:value-type="string">'
         "<text:p>a</text:p></table:table-cell></table:table-row><table:table-row><table:table-cell/>"
         '<table:table-cell office:value-type="float" office:value="1,5"/></table:table-row></table:table>')
    write_ods(name, ods_content(t))


def compound_file(name, stream_name, data):
    """A compound file holding one stream of at least 4096 bytes (so it lies
    in ordinary sectors): sector 0 the allocation table, 1 the directory,
    the stream from 2 on."""
    data = data.ljust(4096, b"\0")
    count = (len(data) + 511) // 512
    free, end, fat_sector, no_stream = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD, 0xFFFFFFFF
    fat = [fat_sector, end] + [2 + i + 1 for i in range(count - 1)] + [end]
    fat += [free] * (128 - len(fat))
    header = (b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + b"\0" * 16
              + struct.pack("<HHHHH", 0x3E, 3, 0xFFFE, 9, 6) + b"\0" * 6
              + struct.pack("<IIIIIIIII", 0, 1, 1, 0, 4096, end, 0, end, 0)
              + struct.pack("<I", 0) + struct.pack("<I", free) * 108)

    def entry(title, kind, child, start, size):
        encoded = title.encode("utf-16-le") + b"\0\0"
        return (encoded.ljust(64, b"\0") + struct.pack("<HBB", len(encoded), kind, 1)
                + struct.pack("<III", no_stream, no_stream, child) + b"\0" * 36
                + struct.pack("<IQ", start, size))

    directory = (entry("Root Entry", 5, 1, end, 0) + entry(stream_name, 2, no_stream, 2, len(data))
                 + b"\0" * 256)
    with open(path(name), "wb") as f:
        f.write(header + struct.pack("<128I", *fat) + directory + data)


def ods_text_bomb(name):
    """One cell of 9,000 runs of 32,767 spaces: 295 MB of text from a few
    hundred bytes of file."""
    t = ('<table:table table:name="Bomb"><table:table-row><table:table-cell office:value-type="string"><text:p>'
         + '<text:s text:c="32767"/>' * 9000 + "</text:p></table:table-cell></table:table-row></table:table>")
    write_ods(name, ods_content(t))


def ods_copy_bomb(name):
    """A cell of a megabyte of text repeated in 100 columns of 1,000 rows:
    100 GB of texts from fewer cells than the bound on repeated cells."""
    t = ('<table:table table:name="Bomb"><table:table-row table:number-rows-repeated="1000">'
         '<table:table-cell table:number-columns-repeated="100" office:value-type="string"><text:p>x'
         + '<text:s text:c="32767"/>' * 32 + "</text:p></table:table-cell></table:table-row></table:table>")
    write_ods(name, ods_content(t))


# ---------------------------------------------------------------- xlsb ----


def xlsb_record(rtype, data=b""):
    head = bytearray()
    for value, limit in ((rtype, 2), (len(data), 4)):
        for _ in range(limit):
            byte = value & 0x7F
            value >>= 7
            head.append(byte | (0x80 if value else 0))
            if not value:
                break
    return bytes(head) + data


def wide(s):
    units = s.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


def xlsb_cell(col, rtype, payload):
    return xlsb_record(rtype, struct.pack("<II", col, 0) + payload)


def rk_int(n):
    return struct.pack("<I", ((n << 2) | 2) & 0xFFFFFFFF)


def xlsb_sheet(rows):
    out = [xlsb_record(129), xlsb_record(145)]
    for r, cells in rows:
        out.append(xlsb_record(0, struct.pack("<IIHHBBB", r, 0, 0, 0, 0, 0, 0)))
        out.extend(cells)
    out += [xlsb_record(146), xlsb_record(130)]
    return b"".join(out)


def write_xlsb(name, sheets, strings):
    """sheets: (name, relation type or None for a worksheet, rows)."""
    book = [xlsb_record(131), xlsb_record(143)]
    parts, relations = [], []
    for i, (title, kind, rows) in enumerate(sheets, 1):
        book.append(xlsb_record(156, struct.pack("<II", 0, i) + wide("rId%d" % i) + wide(title)))
        folder = "worksheets" if kind is None else "chartsheets"
        relations.append(("rId%d" % i, kind or REL_SHEET, "%s/sheet%d.bin" % (folder, i)))
        parts.append(("xl/%s/sheet%d.bin" % (folder, i), xlsb_sheet(rows) if kind is None else xlsb_record(129)))
    book += [xlsb_record(144), xlsb_record(132)]
    relations.append(("rIdS", REL_SST, "sharedStrings.bin"))
    sst = [xlsb_record(159, struct.pack("<II", len(strings), len(strings)))]
    sst += [xlsb_record(19, b"\0" + wide(s)) for s in strings]
    sst.append(xlsb_record(160))
    write_zip(name, [
        ("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>'),
        ("_rels/.rels", rels([("rId1", REL_DOC, "xl/workbook.bin")])),
        ("xl/workbook.bin", b"".join(book)),
        ("xl/_rels/workbook.bin.rels", rels(relations)),
        ("xl/sharedStrings.bin", b"".join(sst)),
    ] + parts)


def xlsb_values(name):
    strings = HEADER + ["Mira Halvorsk"]
    header = [xlsb_cell(2 + i, 7, struct.pack("<I", i)) for i in range(len(HEADER))]
    first = [
        xlsb_cell(2, 7, struct.pack("<I", len(HEADER))),
        xlsb_cell(3, 2, rk_int(7)),
        xlsb_cell(4, 5, struct.pack("<d", 7.0)),
        xlsb_cell(5, 9, struct.pack("<d", 7.25) + b"\0\0" + b"\0\0\0\0"),  # FmlaNum
        xlsb_cell(6, 5, struct.pack("<d", -0.0)),
        xlsb_cell(7, 4, b"\1"),
        xlsb_cell(8, 3, b"\x07"),
        xlsb_cell(9, 2, rk_int(45306)),
    ]
    second = [
        xlsb_cell(2, 6, wide("Tomas Brenn")),
        xlsb_cell(4, 2, struct.pack("<I", (250 << 2) | 3)),  # 2.5 as hundredths
        xlsb_cell(5, 10, b"\0" + b"\0\0"),  # FmlaBool false
        xlsb_cell(9, 5, struct.pack("<d", 45306.25)),
        xlsb_cell(25, 1, b""),  # blank, style only
    ]
    third = [xlsb_cell(3, 2, rk_int(-3)), xlsb_cell(4, 62, b"\1" + wide("rich") + struct.pack("<I", 0)),
             xlsb_cell(5, 8, wide("formula") + b"\0\0"), xlsb_cell(6, 11, b"\x2a")]
    write_xlsb(name, [("Sheet1", None, [(3, header), (4, first), (6, second), (7, third)])], strings)


def xlsb_sheets(name, sheets, chart=False):
    strings = []
    out = []
    for title, rows in sheets:
        recs = []
        for r, values in enumerate(rows):
            cells = []
            for c, v in enumerate(values):
                if isinstance(v, str):
                    strings.append(v)
                    cells.append(xlsb_cell(c, 7, struct.pack("<I", len(strings) - 1)))
                else:
                    cells.append(xlsb_cell(c, 5, struct.pack("<d", v)))
            recs.append((r, cells))
        out.append((title, None, recs))
    if chart:
        out.append(("Chart1", REL_CHART, []))
    write_xlsb(name, out, strings)


# -------------------------------------------------------------- copies ----


def truncated_copies(names):
    for name in names:
        data = open(path(name), "rb").read()
        stem, ext = os.path.splitext(name)
        open(path("truncated/%s%s" % (stem, ext)), "wb").write(data[: len(data) // 2])


def main():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(path("truncated"))
    two = [("Jan", [["day", "amount"], [1, 10.5], [2, 11]]), ("Feb", [["day", "amount"], [1, 12]])]
    jan_only = [("Jan", [["day", "amount"], [1, 10.5]]), ("Feb", [])]
    customers = [("Customers", [["name", "email", "city"]] + [list(c) for c in CUSTOMERS])]

    xlsx_values("values.xlsx")
    xlsx_sheets("two_sheets.xlsx", two)
    xlsx_sheets("jan_only.xlsx", jan_only)
    xlsx_sheets("all_empty.xlsx", [("A", []), ("B", [])])
    xlsx_sheets("header_only.xlsx", [("Sheet1", [["id", "name"]])])
    xlsx_sheets("customers.xlsx", customers)
    xlsx_chart("chart.xlsx")
    xlsx_far("far.xlsx")
    xlsx_wide("wide.xlsx")
    xlsx_handmade("handmade.xlsx")
    xlsx_shared_bomb("shared_bomb.xlsx")
    xlsx_broken("second_fails.xlsx", [("Good", '<c r="A1" t="inlineStr"><is><t>a</t></is></c></row><row><c><v>1</v></c>'),
                                      ("Bad", '<c r="A0"><v>1</v></c>')])
    xlsx_broken("faults.xlsx", [
        ("reference", '<c r="1A"><v>1</v></c>'),
        ("past last column", '<c r="XFE1"><v>1</v></c>'),
        ("past last row", '<c r="A1048577"><v>1</v></c>'),
        ("row number", '<c><v>1</v></c></row><row r="0"><c><v>1</v></c>'),
        ("string index", '<c r="A1" t="s"><v>2</v></c>'),
        ("number", '<c r="A1"><v>1,5</v></c>'),
        ("error", '<c r="A1" t="e"><v>#WHAT?</v></c>'),
        ("unclosed", '<c r="A1"><v>1</v>'),
    ], sst_count=2)
    xlsx_broken("empty_string_index.xlsx", [("Sheet1", '<c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v></v></c>'
                                                       '<c r="C1" t="s"><v>1</v></c>')], sst_count=2)
    compound_file("encrypted.xlsx", "EncryptedPackage", b"\x08\0\0\0\0\0\0\0")

    xls_values("values.xls")
    xls_sheets("two_sheets.xls", two)
    xls_sheets("customers.xls", customers)
    xls_long_strings("long_strings.xls")
    xls_as_biff5("biff5.xls", "two_sheets.xls")
    shutil.copy(path("two_sheets.xls"), path("a.Xls"))

    ods_values("values.ods")
    ods_sheets("two_sheets.ods", two)
    ods_sheets("customers.ods", customers)
    ods_handmade("handmade.ods")
    ods_repeat_bomb("repeat_bomb.ods")
    ods_encrypted("encrypted.ods")
    ods_malformed_number("malformed_number.ods")
    ods_text_bomb("text_bomb.ods")
    ods_copy_bomb("copy_bomb.ods")
    write_ods("not_a_spreadsheet.ods", ods_content(""), mime="application/vnd.oasis.opendocument.text")

    xlsb_values("values.xlsb")
    xlsb_sheets("two_sheets.xlsb", two)
    xlsb_sheets("customers.xlsb", customers)
    xlsb_sheets("with_chart.xlsb", [("Data", [["a"], [1]])], chart=True)

    for name in sorted(os.listdir(OUT)):
        if name.lower().endswith((".xlsx", ".ods")) and zipfile.is_zipfile(path(name)):
            fix_times(name)

    shutil.copy(path("values.xlsx"), path("Book.XLSX"))
    shutil.copy(path("values.xlsx"), path("Book.xls"))
    shutil.copy(path("values.xlsb"), path("binary.xlsx"))
    shutil.copy(path("values.xlsb"), path("Binary.XLSX"))
    shutil.copy(path("two_sheets.ods"), path("Sheets.ODS"))
    shutil.copy(path("customers.xlsb"), path("CustomersBinary.XLSX"))
    truncated_copies(["values.xlsx", "values.xls", "values.ods", "values.xlsb", "two_sheets.xls", "handmade.xlsx"])


if __name__ == "__main__":
    main()
