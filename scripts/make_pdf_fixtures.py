#!/usr/bin/python3
"""Writes the PDF files that the tests read into tests/fixtures/pdf.

Run with Debian's python3 (reportlab); the encrypted file is made with the
qpdf command. The outputs are committed, so the tests need neither.
"""
import os
import subprocess
import zlib

from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.pdfgen import canvas

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'fixtures', 'pdf')


def path(name):
    return os.path.join(OUT, name)


def new_canvas(name):
    # Fixed dates and ids, uncompressed content: the same bytes on every run.
    c = canvas.Canvas(path(name), invariant=1, pageCompression=0)
    c.setFont('Helvetica', 12)
    return c


WIDTH = 440  # the text column, from x = 72


def justified(c, lines, y, last_full=False):
    """Draws `lines` 14 points apart, each but the last stretched to the
    column's width by word spacing, as a typesetter justifies a paragraph."""
    for i, line in enumerate(lines):
        text = c.beginText(72, y)
        text.setFont('Helvetica', 12)
        if i + 1 < len(lines) or last_full:
            room = WIDTH - pdfmetrics.stringWidth(line, 'Helvetica', 12)
            text.setWordSpace(room / line.count(' '))
        text.textOut(line)
        c.drawText(text)
        y -= 14
    return y


def paragraphs():
    """Two pages at exact coordinates: a justified paragraph with a hyphen at
    a line's end and a short last line, a line of its own, two blocks side
    by side, and a paragraph that runs on into the next page."""
    c = new_canvas('paragraphs.pdf')
    y = justified(c, ['Dear customer, your contract number is listed below',
                      'together with the name of the account holder and the',
                      'date of signature of the agreement. Please keep this let-',
                      'ter in a safe place.'], 700)
    c.setFont('Helvetica', 12)
    c.drawString(72, y - 14, 'Regards')
    c.drawString(72, 600, 'Name: Jane Doe')
    c.drawString(300, 600, 'Phone: 555 0100')
    justified(c, ['The second paragraph explains the terms of the agreement in',
                  'some detail and it does not end on this page because it runs'], 560,
              last_full=True)
    c.showPage()
    c.setFont('Helvetica', 12)
    c.drawString(72, 700, 'on to the next one.')
    c.showPage()
    c.save()


def pages(name, count):
    c = new_canvas(name)
    for n in range(1, count + 1):
        c.setFont('Helvetica', 12)
        c.drawString(72, 700, f'Page {n} of {count}')
        c.showPage()
    c.save()


def non_bmp():
    """A character outside the Basic Multilingual Plane between two others."""
    pdfmetrics.registerFont(
        TTFont('Math', '/usr/share/fonts/truetype/dejavu/DejaVuMathTeXGyre.ttf'))
    c = new_canvas('non-bmp.pdf')
    c.setFont('Math', 12)
    c.drawString(72, 700, 'A\U0001D400B')
    c.showPage()
    c.save()
    # reportlab writes the character's ToUnicode entry as <1D400>, which is
    # no UTF-16 text; the surrogate pair is what the format asks for. The
    # qpdf command rewrites the file so its cross-reference table is right.
    with open(path('non-bmp.pdf'), 'rb') as f:
        data = f.read().replace(b'<1D400>', b'<D835DC00>')
    with open(path('non-bmp.raw.pdf'), 'wb') as f:
        f.write(data)
    subprocess.run(['qpdf', '--static-id', path('non-bmp.raw.pdf'), path('non-bmp.pdf')],
                   check=False)
    os.remove(path('non-bmp.raw.pdf'))


def encrypted():
    """paragraphs.pdf locked with a user password (AES-256)."""
    subprocess.run(['qpdf', '--static-id', '--static-aes-iv', '--encrypt', 'secret', 'owner',
                    '256', '--', path('paragraphs.pdf'), path('encrypted.pdf')], check=True)


def damaged():
    """paragraphs.pdf without its cross-reference table and trailer offsets."""
    with open(path('paragraphs.pdf'), 'rb') as f:
        data = f.read()
    xref = data.rindex(b'xref')
    with open(path('damaged.pdf'), 'wb') as f:
        f.write(data[:xref] + b'garbage\n%%EOF\n')


def not_a_pdf():
    with open(path('not-a-pdf.pdf'), 'wb') as f:
        f.write(b'This is a plain text file with a .pdf name.\n')


def raw_pdf(name, objects):
    """A PDF from object bodies (object n is objects[n-1]; 1 is the catalog)."""
    out = bytearray(b'%PDF-1.7\n%\xe2\xe3\xcf\xd3\n')
    offsets = []
    for n, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += b'%d 0 obj\n' % n + body + b'\nendobj\n'
    xref = len(out)
    out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objects) + 1)
    for offset in offsets:
        out += b'%010d 00000 n \n' % offset
    out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (
        len(objects) + 1, xref)
    with open(path(name), 'wb') as f:
        f.write(out)


def stream(data, extra=b'', compress=False):
    if compress:
        data = zlib.compress(data, 9)
        extra += b' /Filter /FlateDecode'
    return b'<< /Length %d%s >>\nstream\n' % (len(data), extra) + data + b'\nendstream'


def flate_bomb():
    """One page whose content stream inflates to 80 MiB of spaces."""
    raw_pdf('flate-bomb.pdf', [
        b'<< /Type /Catalog /Pages 2 0 R >>',
        b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>',
        stream(b' ' * (80 << 20), compress=True),
    ])


HELVETICA = b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'


def one_page(name, content, fonts, xobjects=()):
    """A page with the given content stream, fonts (name to object body) and
    form XObjects (name to (content, extra dictionary entries))."""
    objects = [b'<< /Type /Catalog /Pages 2 0 R >>',
               b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
               None,  # the page, once its resources are numbered
               stream(content)]
    font_refs = b''
    for font_name, body in fonts.items():
        objects.append(body)
        font_refs += b'/%s %d 0 R ' % (font_name.encode(), len(objects))
    xobject_refs = b''
    for form_name, (form_content, extra) in xobjects.items():
        objects.append(stream(form_content, b' /Type /XObject /Subtype /Form /BBox [0 0 612 792]'
                              + extra))
        xobject_refs += b'/%s %d 0 R ' % (form_name.encode(), len(objects))
    objects[2] = (b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R '
                  b'/Resources << /Font << ' + font_refs + b'>> /XObject << ' + xobject_refs +
                  b'>> >> >>')
    raw_pdf(name, objects)


def type0(to_unicode, widths=b''):
    """A composite font with Identity-H codes and the given ToUnicode entry."""
    return (b'<< /Type /Font /Subtype /Type0 /BaseFont /Test /Encoding /Identity-H '
            b'/DescendantFonts [<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Test '
            b'/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> '
            b'/DW 1000 ' + widths + b'>>]' + to_unicode + b' >>')


def fallback_fonts():
    """Encodings the in-process reader maps: WinAnsi, MacRoman, Standard,
    Differences with glyph names, a ToUnicode CMap (bfchar and both bfrange
    forms) on a composite font, and a composite font without one."""
    cmap = b"""/CIDInit /ProcSet findresource begin 12 dict begin begincmap
1 begincodespacerange <0000> <FFFF> endcodespacerange
1 beginbfchar <0001> <004A> endbfchar
2 beginbfrange <0002> <0003> <00FC> <0004> <0005> [<0072> <D83DDE00>] endbfrange
endcmap CMapName currentdict /CMap defineresource pop end end"""
    content = b"""BT /F1 12 Tf 72 700 Td (caf\351 ) Tj ET
BT /F2 12 Tf 72 680 Td (caf\216) Tj ET
BT /F3 12 Tf 72 660 Td (it\047s) Tj ET
BT /F4 12 Tf 72 640 Td (ABCDE) Tj ET
BT /F5 10 Tf 72 620 Td <00010002> Tj 30 0 Td <00030004 0005> Tj ET
BT /F6 12 Tf 72 600 Td <00010002> Tj ET
BT /F1 12 Tf 72 580 Td (end) Tj ET"""
    fonts = [
        b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
        b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /MacRomanEncoding >>',
        HELVETICA,
        b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Type /Encoding '
        b'/Differences [65 /uni00C4 /u1F600 /eacute /f_f /a.sc] >> >>',
        type0(b' /ToUnicode 11 0 R', b'/W [1 [2000]]'),
        type0(b''),
    ]
    raw_pdf('fallback-fonts.pdf', [
        b'<< /Type /Catalog /Pages 2 0 R >>',
        b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources '
        b'<< /Font << /F1 5 0 R /F2 6 0 R /F3 7 0 R /F4 8 0 R /F5 9 0 R /F6 10 0 R >> >> >>',
        stream(content)] + fonts + [stream(cmap)])


def fallback_layout():
    """Where the in-process reader puts spaces and line breaks: TJ
    adjustments, gaps measured with widths (base-14 fonts without widths at
    half an em), text-positioning operators, cm inside q/Q, and form
    XObjects, one of which draws itself until the depth limit stops it."""
    content = b"""BT /F1 10 Tf 72 700 Td [(Hello) -250 (World)] TJ ET
BT /F1 10 Tf 72 680 Td [(Hel) -200 (lo)] TJ ET
BT /F1 10 Tf 72 660 Td (Name:) Tj 40 0 Td (Jane) Tj ET
BT /F1 10 Tf 72 640 Td (Na) Tj 10 0 Td (me) Tj ET
BT /F2 10 Tf 72 620 Td (AA) Tj 20 0 Td (BB) Tj ET
BT /F1 10 Tf 12 TL 72 600 Td (line one) Tj T* (line two) Tj (line three) ' 1 0 (line four) " ET
BT /F1 10 Tf 72 540 Td (ab) Tj ET q 1 0 0 1 10 0 cm BT /F1 10 Tf 72 540 Td (cd) Tj ET Q
BT /F1 10 Tf 1 0 0 1 72 520 Tm (after Q) Tj ET
/Fm1 Do
/Fm2 Do"""
    one_page('fallback-layout.pdf', content, {
        'F1': HELVETICA,
        'F2': b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 65 '
              b'/Widths [1000 1000] >>',
    }, {
        'Fm1': (b'BT /F1 10 Tf 72 520 Td (in a form) Tj ET', b' /Matrix [1 0 0 1 0 -20]'),
        'Fm2': (b'BT /F1 10 Tf 72 400 Td (loop) Tj ET /Fm2 Do',
                b' /Matrix [1 0 0 1 0 -12] /Resources << /Font << /F1 5 0 R >> '
                b'/XObject << /Fm2 8 0 R >> >>'),
    })


def fallback_pages():
    c = new_canvas('three-pages.pdf')
    for word in ['One', 'Two', 'Three']:
        c.setFont('Helvetica', 12)
        c.drawString(72, 700, word + ' page')
        c.showPage()
    c.save()


def operator_flood():
    """One page of 2,000,001 operators (q and Q)."""
    raw_pdf('operator-flood.pdf', [
        b'<< /Type /Catalog /Pages 2 0 R >>',
        b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>',
        stream(b'q Q\n' * 1000000 + b'q\n', compress=True),
    ])


def owner_password_only():
    """paragraphs.pdf encrypted with an empty user password: readable."""
    subprocess.run(['qpdf', '--static-id', '--static-aes-iv', '--encrypt', '', 'owner', '256',
                    '--', path('paragraphs.pdf'), path('owner-password.pdf')], check=True)


def two_hundred_pages():
    """The benchmark's document: 200 pages of 45 lines of running text."""
    words = ('the customer signed the agreement on behalf of the company and the '
             'account holder confirmed the payment terms by letter').split()
    c = canvas.Canvas(path('two-hundred-pages.pdf'), invariant=1)
    n = 0
    for _ in range(200):
        c.setFont('Helvetica', 10)
        for line in range(45):
            text = ' '.join(words[(n + k) % len(words)] for k in range(14))
            n += 5
            c.drawString(72, 750 - line * 15, text)
        c.showPage()
    c.save()


def main():
    os.makedirs(OUT, exist_ok=True)
    paragraphs()
    pages('twelve-pages.pdf', 12)
    non_bmp()
    encrypted()
    damaged()
    not_a_pdf()
    flate_bomb()
    fallback_fonts()
    fallback_layout()
    fallback_pages()
    operator_flood()
    owner_password_only()
    two_hundred_pages()


if __name__ == '__main__':
    main()
