#!/usr/bin/env python3
"""Reads a workbook with xlrd and prints it as lines of text, for the writer's tests.

sheet <name> <rows>x<cols> footer=<footer text>
width <col> <width in 1/256 characters>
<row>,<col> <type> <value> fmt=<number format> bold=<0|1>

With --summary: one line per sheet with its size, the sum of its numbers below the captions
and its last row, for workbooks too large to compare cell by cell.

Types are xlrd's: text, number, date (a number in a date format, shown as ISO text), blank.
The footer is read from the FOOTER record of each sheet's substream through xlrd's own
compound document reader, since xlrd does not keep page settings.
"""
import struct
import sys

import xlrd
from xlrd import compdoc


def footers(path):
    with open(path, 'rb') as f:
        data = f.read()
    doc = compdoc.CompDoc(data, logfile=sys.stderr)
    stream = doc.get_named_stream('Workbook')
    found = []
    pos = 0
    while pos + 4 <= len(stream):
        rid, size = struct.unpack_from('<HH', stream, pos)
        body = stream[pos + 4:pos + 4 + size]
        if rid == 0x0809 and struct.unpack_from('<H', body, 2)[0] == 0x0010:
            found.append('')
        elif rid == 0x0015 and size > 0 and found:
            count, flags = struct.unpack_from('<HB', body, 0)
            raw = body[3:]
            found[-1] = raw.decode('utf-16-le' if flags & 1 else 'latin-1')[:count]
        pos += 4 + size
    return found


def summary(path):
    book = xlrd.open_workbook(path, on_demand=True)
    for sheet in book.sheets():
        total = 0.0
        for row in range(1, sheet.nrows):
            total += sum(v for v in sheet.row_values(row) if isinstance(v, float))
        last = sheet.row_values(sheet.nrows - 1) if sheet.nrows else []
        print('sheet %s %dx%d sum=%d last=%s' % (sheet.name, sheet.nrows, sheet.ncols, total,
                                                  ','.join(str(v) for v in last)))


def main(path):
    book = xlrd.open_workbook(path, formatting_info=True)
    foot = footers(path)
    out = []
    for index, sheet in enumerate(book.sheets()):
        out.append('sheet %s %dx%d footer=%s' % (sheet.name, sheet.nrows, sheet.ncols,
                                                 foot[index] if index < len(foot) else '?'))
        for col in range(sheet.ncols):
            info = sheet.colinfo_map.get(col)
            out.append('width %d %d' % (col, info.width if info else -1))
        for row in range(sheet.nrows):
            for col in range(sheet.ncols):
                cell = sheet.cell(row, col)
                xf = book.xf_list[cell.xf_index]
                fmt = book.format_map[xf.format_key].format_str
                bold = book.font_list[xf.font_index].bold
                if cell.ctype == xlrd.XL_CELL_EMPTY:
                    continue
                if cell.ctype == xlrd.XL_CELL_TEXT:
                    kind, value = 'text', cell.value
                elif cell.ctype == xlrd.XL_CELL_DATE:
                    t = xlrd.xldate_as_tuple(cell.value, book.datemode)
                    kind, value = 'date', '%04d-%02d-%02dT%02d:%02d:%02d' % t
                elif cell.ctype == xlrd.XL_CELL_NUMBER:
                    kind, value = 'number', repr(cell.value)
                else:
                    kind, value = 'other%d' % cell.ctype, repr(cell.value)
                out.append('%d,%d %s %s fmt=%s bold=%d' % (row, col, kind, value, fmt, bold))
    sys.stdout.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    if sys.argv[1] == '--summary':
        summary(sys.argv[2])
    else:
        main(sys.argv[1])
