#!/usr/bin/python3
"""Writes an .xlsx workbook for the import tests with openpyxl, from a JSON description:
{"sheets": [{"name": "学生", "hidden": false, "rows": [[cell, ...], ...],
             "merge": ["A2:A3"]}]}
A cell is a string, a number, null, {"f": "=B2&C2"} (a formula) or {"date": "2010-05-01"}."""
import datetime
import json
import sys

import openpyxl


def main():
    description = json.load(open(sys.argv[1], encoding="utf-8"))
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for sheet in description["sheets"]:
        ws = wb.create_sheet(sheet["name"])
        if sheet.get("hidden"):
            ws.sheet_state = "hidden"
        for r, row in enumerate(sheet["rows"], start=1):
            for c, cell in enumerate(row, start=1):
                if isinstance(cell, dict) and "f" in cell:
                    ws.cell(r, c).value = cell["f"]
                elif isinstance(cell, dict) and "date" in cell:
                    ws.cell(r, c).value = datetime.date.fromisoformat(cell["date"])
                    ws.cell(r, c).number_format = "yyyy-mm-dd"
                elif cell is not None:
                    ws.cell(r, c).value = cell
        for m in sheet.get("merge", []):
            ws.merge_cells(m)
    wb.save(sys.argv[2])


if __name__ == "__main__":
    main()
