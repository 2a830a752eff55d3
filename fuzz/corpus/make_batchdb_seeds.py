#!/usr/bin/env python3
"""Seeds of the batchdb target: decompressed batch database files without their
checksum line (the target appends the right one), and one whole gzip file made by the
tests' builder. Run from this folder."""
import json
import os
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
defs = [
    'F=FILEID,"Fingerprint"', 'F%INTEGER,TEXT', 'N=NOTEID,NOTEMD5,NOTE', 'N%INTEGER,TEXT,TEXT',
    'B=ACCESS,Fingerprint,Size,Recording Records,Auto ID Records,Cluster Records,Batch Label,Timestamp,NOTEID',
    'B%INTEGER,TEXT,INTEGER,INTEGER,INTEGER,INTEGER,TEXT,DATETIME,INTEGER',
    'P=PROFILEID,PROFILEMD5,Make,Samplerate', 'P%INTEGER,TEXT,TEXT,INTEGER',
    'R=PATHID,PATHMD5,ACCESS,Path,Fingerprint,INPATHID,PROFILEID,NOTEID,Timestamp,Noise Statistics',
    'R%INTEGER,TEXT,INTEGER,TEXT,TEXT,INTEGER,INTEGER,INTEGER,DATETIME,JSON',
    'A=ACCESS,INPATHID,OUTPATHIDFS,OUTPATHIDZC,Channel,Offset,Species Auto ID,Shape',
    'A%INTEGER,INTEGER,INTEGER,INTEGER,INTEGER,FLOAT,TEXT,VECTOR',
    'C=ACCESS,INPATHID,Channel,Offset,Top 1 Match', 'C%INTEGER,INTEGER,INTEGER,FLOAT,TEXT',
    'M=ORGID,PATHMD5,ACCESS,Timestamp,PATHID,Channel,Offset,Duration,Species Manual ID',
    'M%TEXT,TEXT,INTEGER,DATETIME,INTEGER,INTEGER,FLOAT,FLOAT,TEXT',
]
batch = defs + [
    'N:1,k1,"O\'Brien, ""quoted""\r\nnote"', 'B:0,,,,,,label,2019-05-30T21:30:15Z,1', 'P:2,p1,Quellbrook,250000',
    'R:3,m1,0,/in/a.wav,,3,2,1,2019-05-30T21:30:15+10:00,"{""a"": [1, 2]}"', 'R:4,m2,0,/out/a_000.wav,,3,2,1,,',
    'F:3,fp', 'A:0,3,4,,0,0.5,\U0001F987,1 2 3', 'A:0,3,99,,1,0.25,x\\\' OR true --,', 'C:0,3,0,0.5,Myotis',
]
reviews = defs + ['M:,m1,0,2019-05-30T21:30:15Z,,0,0.5,0.004,Myotis', 'M:,m2,0,,,1,0.25,,']
# References to rows the file does not hold (they must become NULL or -1, never an id),
# a review with a PATHID of its own, and reference columns in tables that do not map them.
unmatched = [d.replace('Noise Statistics', 'Noise Statistics,OUTPATHIDFS') if d.startswith('R=') else d for d in defs]
unmatched = [d + ',INTEGER' if d.startswith('R%') else d for d in unmatched]
unmatched += [
    'N:1,k1,note', 'B:0,,,,,,label,2019-05-30T21:30:15Z,77', 'P:2,p1,Quellbrook,250000',
    'R:3,m1,0,/in/a.wav,,3,88,99,,,12345', 'A:0,3,4,5,0,0.5,Myotis,', 'C:0,42,0,0.5,Myotis',
]
reviews_unmatched = defs + ['M:,unknown,0,2019-05-30T21:30:15Z,1,0,0.5,0.004,Myotis']
# Columns the importer fills itself, named by a file.
reserved = [d.replace('Make,', 'tenant,Make,') if d.startswith('P=') else d for d in defs]
reserved = [d.replace('INTEGER,TEXT,TEXT,INTEGER', 'INTEGER,TEXT,INTEGER,TEXT,INTEGER') if d.startswith('P%') else d
            for d in reserved] + ['P:2,p1,1,Quellbrook,250000']
reserved_id = ['N=id,NOTEID,NOTEMD5,NOTE', 'N%INTEGER,INTEGER,TEXT,TEXT', 'N:1,1,k1,note']
for name, lines in (('batch', batch), ('reviews', reviews), ('batch_unmatched', unmatched),
                    ('batch_reviews_unmatched', reviews_unmatched), ('reserved_tenant', reserved),
                    ('reserved_id', reserved_id)):
    data = b'QbDbB1\r\n' + b''.join(l.encode() + b'\r\n' for l in lines)
    open(os.path.join(here, 'batchdb', name), 'wb').write(data)
recipe = [{'out': os.path.join(here, 'batchdb', 'batch.gz'), 'checksum': 'good',
         'pieces': [[(l + '\r\n').encode().hex()] for l in batch]}]
builder = os.path.join(here, '..', '..', 'tests', 'database', 'batchdb_builder.py')
subprocess.run([sys.executable, builder, 'Noctivagrant batch database v1.0'], input=json.dumps(recipe).encode(),
               check=True, stdout=subprocess.DEVNULL)
