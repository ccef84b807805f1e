#!/usr/bin/env python3
"""The reference writer of bench_xls: writes the rows of a tab-separated file with xlwt, as
typed cells (text, integer, date) under bold captions, and prints the seconds it took to
write the cells and save the workbook (reading the input is not counted).

    xlwt_reference.py ROWS.tsv OUT.xls
The first line holds the captions, the second the column kinds (text, integer, date).
"""
import datetime
import sys
import time

import xlwt


def main(source, target):
    with open(source, encoding='utf-8') as f:
        lines = f.read().split('\n')
    captions = lines[0].split('\t')
    kinds = lines[1].split('\t')
    rows = []
    for line in lines[2:]:
        if not line:
            continue
        values = []
        for kind, text in zip(kinds, line.split('\t')):
            if kind == 'integer':
                values.append(int(text))
            elif kind == 'date':
                values.append(datetime.date.fromisoformat(text))
            else:
                values.append(text)
        rows.append(values)

    start = time.perf_counter()
    book = xlwt.Workbook(encoding='utf-8')
    sheet = book.add_sheet('Sheet 1')
    bold = xlwt.easyxf('font: bold on')
    styles = {'integer': xlwt.easyxf(num_format_str='######0'),
              'date': xlwt.easyxf(num_format_str='yyyy-mm-dd'),
              'text': xlwt.Style.default_style}
    column_styles = [styles[k] for k in kinds]
    for c, caption in enumerate(captions):
        sheet.write(0, c, caption, bold)
    for r, values in enumerate(rows, start=1):
        row = sheet.row(r)
        for c, value in enumerate(values):
            row.write(c, value, column_styles[c])
    book.save(target)
    print('%.6f' % (time.perf_counter() - start))


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
