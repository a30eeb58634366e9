#!/usr/bin/python3
"""Writes the archive and document files that the import tests read.

Output: tests/fixtures/documents/. The files are committed; run this again
only when the samples change (Debian's python3-docx is needed).
"""
import io
import os
import re
import struct
import zipfile

import docx
from docx.enum.style import WD_STYLE_TYPE

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "documents")


def write(name, data):
    with open(os.path.join(ROOT, name), "wb") as f:
        f.write(data)


def zip_bytes(entries, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            z.writestr(info, data)
    return buf.getvalue()


def lying_size_zip():
    """One deflated entry of 1,000,000 bytes whose headers claim 10 bytes."""
    data = bytearray(zip_bytes([("big.txt", b"a" * 1_000_000)]))
    local = data.index(b"PK\x03\x04")
    struct.pack_into("<I", data, local + 22, 10)
    central = data.index(b"PK\x01\x02")
    struct.pack_into("<I", data, central + 24, 10)
    return bytes(data)


def docx_bytes(document):
    buf = io.BytesIO()
    document.save(buf)
    return rewrite_parts(buf.getvalue(), {})


def rewrite_parts(data, edits):
    """The archive `data` with each named part passed through its edit."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(data)) as src, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as dst:
        for info in src.infolist():
            part = src.read(info.filename)
            if info.filename in edits:
                part = edits[info.filename](part.decode("utf-8")).encode("utf-8")
            # A fixed time keeps the output the same from run to run.
            fixed = zipfile.ZipInfo(info.filename, date_time=(2024, 1, 1, 0, 0, 0))
            fixed.compress_type = zipfile.ZIP_DEFLATED
            dst.writestr(fixed, part)
    return out.getvalue()


def labelled_docx():
    """Headings, bullets from the list style, bold labels, a table row with a
    labelled name, a line break, a tab and Markdown-looking characters."""
    d = docx.Document()
    d.add_heading("Customer record", level=1)
    p = d.add_paragraph()
    p.add_run("Name:").bold = True
    p.add_run(" Anna Berg")
    d.add_paragraph("Phone: 0171 2345678", style="List Bullet")
    d.add_paragraph("City: Hamburg", style="List Bullet")
    p = d.add_paragraph("First line")
    p.add_run().add_break()
    p.add_run("second\tline")
    p.add_run().add_tab()
    p.add_run("after tab")
    d.add_paragraph(r"Stars \*stay\* and C:\Users keeps its backslash")
    table = d.add_table(rows=2, cols=2)
    table.cell(0, 0).text = "Field"
    table.cell(0, 1).text = "Value"
    table.cell(1, 0).paragraphs[0].add_run("Contact:").bold = True
    cell = table.cell(1, 1)
    cell.paragraphs[0].add_run("Tamsin")
    cell.paragraphs[0].add_run().add_break()
    cell.paragraphs[0].add_run("van Rell")
    d.add_paragraph("The end of the record.")
    return docx_bytes(d)


def localised_docx():
    """Heading styles whose ids are not English: one known by its name
    "heading 2", one by its outline level only; a body style based on it."""
    d = docx.Document()
    d.add_paragraph("Kapitel eins", style="Heading 2")
    custom = d.styles.add_style("Meine Titel", WD_STYLE_TYPE.PARAGRAPH)
    custom.base_style = d.styles["Normal"]
    d.add_paragraph("Abschnitt zwei", style="Meine Titel")
    derived = d.styles.add_style("Abgeleitet", WD_STYLE_TYPE.PARAGRAPH)
    derived.base_style = custom
    d.add_paragraph("Abschnitt drei", style="Abgeleitet")
    d.add_paragraph("Gew\u00f6hnlicher Text ohne jede \u00dcberschrift.")

    def styles(xml):
        xml = xml.replace('w:styleId="Heading2"', 'w:styleId="berschrift2"')
        xml = xml.replace('w:val="Heading2"', 'w:val="berschrift2"')
        # The custom style's outline level: 0 is the first level.
        return re.sub(r'(<w:style [^>]*w:styleId="MeineTitel"[^>]*>.*?)</w:style>',
                      lambda m: m.group(1) + '<w:pPr><w:outlineLvl w:val="0"/></w:pPr></w:style>',
                      xml, count=1, flags=re.S)

    def document(xml):
        return xml.replace('w:val="Heading2"', 'w:val="berschrift2"')

    return rewrite_parts(docx_bytes(d), {"word/styles.xml": styles, "word/document.xml": document})


def entity_docx():
    """A document part holding the undeclared entity "&foo;": the converter
    rejects it, the plain reader keeps it as written."""
    d = docx.Document()
    d.add_paragraph("Rechnung fuer Herrn Lindqvist MARKER und Partner")
    d.add_paragraph("Zweite Zeile mit genug Buchstaben")
    return rewrite_parts(docx_bytes(d), {"word/document.xml": lambda xml: xml.replace("MARKER", "&foo;")})


def no_styles_docx():
    """A bare document part: no styles, numbering or relationships."""
    body = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>'
            '<w:p><w:pPr><w:numPr><w:ilvl w:val="0"/><w:numId w:val="3"/></w:numPr></w:pPr>'
            '<w:r><w:t>Listed item without any numbering part</w:t></w:r></w:p>'
            '<w:p><w:r><w:t xml:space="preserve">Plain </w:t></w:r><w:r><w:rPr><w:b w:val="0"/></w:rPr>'
            '<w:t>paragraph</w:t></w:r></w:p>'
            '</w:body></w:document>')
    return zip_bytes([("[Content_Types].xml", CONTENT_TYPES), ("word/document.xml", body)])


CONTENT_TYPES = ('<?xml version="1.0" encoding="UTF-8"?>'
                 '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')

P = 'xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"'
A = 'xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"'
R = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'


def shape(paragraphs, title=False):
    ph = '<p:nvPr><p:ph type="title"/></p:nvPr>' if title else '<p:nvPr/>'
    return ('<p:sp><p:nvSpPr><p:cNvPr id="2" name="s"/><p:cNvSpPr/>' + ph + '</p:nvSpPr><p:spPr/>'
            '<p:txBody><a:bodyPr/>' + "".join(paragraphs) + '</p:txBody></p:sp>')


def para(*runs, bullet=False):
    ppr = '<a:pPr><a:buChar char="&#8226;"/></a:pPr>' if bullet else ''
    return '<a:p>' + ppr + "".join(runs) + '</a:p>'


def run(text, bold=False):
    rpr = '<a:rPr lang="en-US" b="1"/>' if bold else '<a:rPr lang="en-US"/>'
    return '<a:r>' + rpr + '<a:t>' + text + '</a:t></a:r>'


def slide(body):
    return ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:sld ' + P + ' ' + A + ' ' + R + '>'
            '<p:cSld><p:spTree><p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
            '<p:grpSpPr/>' + body + '</p:spTree></p:cSld></p:sld>')


def deck_pptx():
    """Eleven slides listed in the order 1..11 (slide10.xml sorts before
    slide2.xml by name); a title, bullets, bold, a line break, a field, a
    group shape and a table in a graphic frame."""
    slides = {}
    for n in range(1, 12):
        slides[n] = slide(shape([para(run(f"Slide number {n} speaks"))]))
    slides[1] = slide(shape([para(run("Quarterly review"))], title=True) +
                      shape([para(run("Owner:", bold=True), run(" Mira Halvorsk"), bullet=True),
                             para(run("first"), '<a:br><a:rPr lang="en-US"/></a:br>', run("second")),
                             para('<a:fld id="{1}" type="slidenum"><a:rPr lang="en-US"/><a:t>1</a:t></a:fld>',
                                  run(" is the page"))]))
    slides[2] = slide('<p:grpSp><p:nvGrpSpPr><p:cNvPr id="3" name="g"/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>'
                      '<p:grpSpPr/>' + shape([para(run("Grouped text inside"))]) + '</p:grpSp>' +
                      '<p:graphicFrame><p:nvGraphicFramePr><p:cNvPr id="4" name="t"/><p:cNvGraphicFramePr/>'
                      '<p:nvPr/></p:nvGraphicFramePr><p:xfrm/><a:graphic><a:graphicData '
                      'uri="http://schemas.openxmlformats.org/drawingml/2006/table"><a:tbl><a:tblGrid/>'
                      '<a:tr h="1"><a:tc><a:txBody><a:bodyPr/><a:p>' + run("Name:") + '</a:p></a:txBody></a:tc>'
                      '<a:tc><a:txBody><a:bodyPr/><a:p>' + run("Anna Berg") + '</a:p></a:txBody></a:tc></a:tr>'
                      '</a:tbl></a:graphicData></a:graphic></p:graphicFrame>')
    ids = "".join(f'<p:sldId id="{255 + n}" r:id="rId{n + 1}"/>' for n in range(1, 12))
    presentation = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:presentation ' + P + ' ' + R + '>'
                    '<p:sldIdLst>' + ids + '</p:sldIdLst></p:presentation>')
    rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideMaster" Target="slideMasters/slideMaster1.xml"/>'
            + "".join(f'<Relationship Id="rId{n + 1}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide{n}.xml"/>'
                      for n in range(1, 12)) + '</Relationships>')
    entries = [("[Content_Types].xml", CONTENT_TYPES), ("ppt/presentation.xml", presentation),
               ("ppt/_rels/presentation.xml.rels", rels)]
    # Stored in name order, as a careless reader would take them.
    for n in sorted(slides, key=str):
        entries.append((f"ppt/slides/slide{n}.xml", slides[n]))
    return zip_bytes(entries)


def repeated_slide_pptx():
    """One slide of a megabyte of text, listed 300 times: a few kilobytes of
    file whose text would be 300 MB."""
    body = slide(shape([para(run("x" * (1 << 20)))]))
    ids = "".join(f'<p:sldId id="{256 + n}" r:id="rId2"/>' for n in range(300))
    presentation = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?><p:presentation ' + P + ' ' + R + '>'
                    '<p:sldIdLst>' + ids + '</p:sldIdLst></p:presentation>')
    rels = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide" Target="slides/slide1.xml"/>'
            '</Relationships>')
    return zip_bytes([("[Content_Types].xml", CONTENT_TYPES), ("ppt/presentation.xml", presentation),
                      ("ppt/_rels/presentation.xml.rels", rels), ("ppt/slides/slide1.xml", body)])


PAGE_HTML = """<!DOCTYPE html>
<html><head><meta charset="iso-8859-1">
<meta http-equiv="Content-Type" content="text/html; charset=iso-8859-1">
<title>Hidden title words</title>
<style>body { font-family: serif; } .x:after { content: "styled"; }</style>
<script>var secret = "script text"; if (a < b && c) {}</script>
</head>
<body>
<h1>Grüße aus Köln</h1>
<p><strong>Name:</strong>&nbsp;Anna&nbsp;Berg, <em>Hamburg</em></p>
<ul><li>Phone: 0171 2345678</li><li>Escaped \*stars\* lose the backslash</li></ul>
<table><tr><th>Field</th><th>Value</th></tr>
<tr><td>Contact:</td><td>Tamsin<br>van Rell</td></tr></table>
<script>document.write("more script")</script>
<p>Last   paragraph
   across lines.</p>
</body></html>
"""


def bench_docx():
    """Ten thousand paragraphs for the document benchmark: labelled lines,
    bold labels, bullets and a heading every hundred paragraphs."""
    d = docx.Document()
    for n in range(10_000):
        if n % 100 == 0:
            d.add_heading(f"Section {n // 100}", level=2)
        elif n % 10 == 0:
            d.add_paragraph(f"Item {n}: follow-up with the customer about invoice {n}", style="List Bullet")
        else:
            p = d.add_paragraph()
            p.add_run("Name:").bold = True
            p.add_run(f" Customer number {n} called about the delivery to Hamburg on the {n % 28 + 1}th")
    return docx_bytes(d)


def main():
    os.makedirs(ROOT, exist_ok=True)
    write("lying-size.zip", lying_size_zip())
    write("two-entries.zip", zip_bytes([("a.txt", b"alpha"), ("dir/B.txt", b"beta")]))
    write("labelled.docx", labelled_docx())
    write("localised.docx", localised_docx())
    write("entity.docx", entity_docx())
    write("bare.docx", no_styles_docx())
    write("workbook.docx", zip_bytes([("[Content_Types].xml", CONTENT_TYPES),
                                      ("xl/workbook.xml", "<workbook/>")]))
    write("deck.pptx", deck_pptx())
    write("repeated-slide.pptx", repeated_slide_pptx())
    write("page.html", PAGE_HTML.encode("utf-8"))
    write("empty.html", b"")
    write("bench-10000.docx", bench_docx())


if __name__ == "__main__":
    main()
