#!/usr/bin/env python3
"""Writes the seeds of the text-parser targets: corpus/csv/ (quoted cells with
commas, line breaks and doubled quotes, every line end, a byte-order mark, bytes
that are not UTF-8) and corpus/timestamp/ (the date and time forms the
recorders, forms and settings write). Each file is named by its SHA-1."""
import hashlib
import os

here = os.path.dirname(os.path.abspath(__file__))

csv = [
    b'INDIR,FOLDER,IN FILE\r\n/data/in,,a.wav\r\n',
    b'"a,b","c""d","e\r\nf"\n1,2,3\r4,5,6\n\n\n7',
    b'\xef\xbb\xbfname,value\nk,"v"\n',
    b'caf\xc3\xa9,\xff\xfe,\xe2\x82,\xf0\x9f\x90\xbb\n',
    b'"unclosed,\n',
    b',,,\n""\n',
]
timestamp = [
    b'2019-05-30T12:34:56.5+02:00',
    b'2019/5/30 7:05',
    b'30 May 2019 12:00',
    b'2024-02-29T23:59:59Z',
    b'2023-02-29',
    b'2019-02-31 00:00:00',
    b'12:30:45.125',
    b'2099-12-31T23:59:59-08:00',
    b'1970-01-01 00:00:00+0530',
    b'May 30 2019 21:30:15 +',
]

for folder, seeds in (('csv', csv), ('timestamp', timestamp)):
    os.makedirs(os.path.join(here, folder), exist_ok=True)
    for data in seeds:
        with open(os.path.join(here, folder, hashlib.sha1(data).hexdigest()), 'wb') as f:
            f.write(data)
