#!/usr/bin/env python3
"""Writes spreadsheet/blank.xlsx: a workbook with one empty sheet "Sheet1".

Deterministic (fixed entry order and timestamps), so the committed file only
changes when this script does. Run: python3 make_blank_xlsx.py
"""
import os
import zipfile

NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'

PARTS = [
    ("[Content_Types].xml",
     '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
     '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
     '<Default Extension="xml" ContentType="application/xml"/>'
     '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
     '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
     '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
     '</Types>'),
    ("_rels/.rels",
     f'<Relationships xmlns="{PKG}">'
     f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/>'
     '</Relationships>'),
    ("xl/workbook.xml",
     f'<workbook xmlns="{NS}" xmlns:r="{REL}">'
     '<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets>'
     '<calcPr calcId="191029"/>'
     '</workbook>'),
    ("xl/_rels/workbook.xml.rels",
     f'<Relationships xmlns="{PKG}">'
     f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
     f'<Relationship Id="rId2" Type="{REL}/styles" Target="styles.xml"/>'
     '</Relationships>'),
    ("xl/worksheets/sheet1.xml",
     f'<worksheet xmlns="{NS}" xmlns:r="{REL}">'
     '<dimension ref="A1"/><sheetData/>'
     '</worksheet>'),
    ("xl/styles.xml",
     f'<styleSheet xmlns="{NS}">'
     '<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
     '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>'
     '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
     '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
     '<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>'
     '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
     '</styleSheet>'),
]

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "spreadsheet", "blank.xlsx")
with zipfile.ZipFile(out, "w") as z:
    for name, body in PARTS:
        info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 0
        info.external_attr = 0
        z.writestr(info, HEAD + body, compresslevel=9)
print(out, os.path.getsize(out))
