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


def main():
    os.makedirs(OUT, exist_ok=True)
    paragraphs()
    pages('twelve-pages.pdf', 12)
    non_bmp()
    encrypted()
    damaged()
    not_a_pdf()
    flate_bomb()


if __name__ == '__main__':
    main()
