#!/usr/bin/env python3
"""Writes the seeds of the query target: corpus/query/, JSON query documents of every
type, source and review mode, with filters, subfields, JSON paths and casts, pseudo-
tables, order, paging and the hostile texts the query tests use. Each file is named
by its SHA-1."""
import hashlib
import json
import os

here = os.path.dirname(os.path.abspath(__file__))
hostile = ["O'Brien", "x' OR '1'='1", "\\' OR true --", 'a"b', "{a'b}",
           'nv_autoids" , pg_roles --', "'; DROP TABLE nv_batches; --", "%", "_"]


def doc(type_='autoid', ret=None, filt=None, source=None, **more):
    d = {'type': type_,
         'return': ret if ret is not None else [{'table': 'nv_autoids', 'field': 'Species Auto ID', 'label': 'species'}],
         'filter': filt if filt is not None else [],
         'source': source or {'mode': 'list', 'user': '*', 'organization': ''}}
    d.update(more)
    return d


def f(andor, table, field, op, value, subfield=None):
    item = {'andor': andor, 'table': table, 'field': field, 'operation': op, 'value': value}
    if subfield is not None:
        item['subfield'] = subfield
    return item


docs = [
    doc(),
    doc(filt=[f('and', 'nv_autoids', 'Channel', '=', '1'), f('or', 'nv_autoids', 'Channel', '=', '2'),
              f('and', 'nv_autoids', 'Species Auto ID', '=', "O'Brien"), f('and', 'nv_autoids', 'Pulses', '>', 5)],
        order=[{'table': 'nv_autoids', 'field': 'Offset', 'direction': 'decreasing'}], offset=10.9, limit=3),
    doc(source={'mode': 'latest', 'user': '', 'organization': '*'},
        review={'mode': 'latest', 'source': {'user': '*', 'organization': ''}},
        ret=[{'table': 'nv_autoids', 'field': 'Species Auto ID'}, {'table': 'nv_reviews', 'field': 'Species Manual ID'},
             {'table': 'nvusers_review', 'field': 'email'}, {'table': 'nvorgs_review', 'field': 'uuid'}]),
    doc(review={'mode': 'vote', 'source': {'user': 'u2@a.org'}},
        ret=[{'table': 'nv_autoids', 'field': 'Species Auto ID'}, {'table': 'nv_reviews', 'field': 'Species Manual ID'},
             {'table': 'nvusers_review', 'field': 'nickname'}]),
    doc(review={'mode': 'list', 'source': {'user': '*', 'organization': '*'}},
        ret=[{'table': 'nv_autoids', 'field': 'Species Auto ID'}, {'table': 'nv_reviews', 'field': 'Species Manual ID'},
             {'table': 'nvusers_review', 'field': 'email'}]),
    doc(ret=[{'table': 'nv_autoids', 'field': 'Species Auto ID'}, {'table': 'nv_recordings', 'field': 'Path'},
             {'table': 'nv_recordings_fs', 'field': 'Path'}, {'table': 'nv_recordings_zc', 'field': 'PATHMD5'},
             {'table': 'nvusers_source', 'field': 'email'}, {'table': 'nvorgs_source', 'field': 'uuid'},
             {'table': 'nv_batches', 'field': 'Input Directory'}, {'table': 'nv_notes_batch', 'field': 'NOTE'}],
        timezone=3600),
    doc(filt=[f('and', 'nv_autoids', 'Timestamp', '=', '15', 'hour-12'),
              f('or', 'nv_autoids', 'OTHER', '>=', 1.5, "{a,b}::real"),
              f('and', 'nv_autoids', 'Alts', 'like', 'M%', '2'),
              f('and', 'nv_autoids', 'OTHER#>>{k}::integer', '<>', True)],
        order=[{'table': 'nv_autoids', 'field': 'Timestamp', 'direction': 'increasing', 'subfield': 'minute'},
               {'table': 'nv_autoids', 'field': 'OTHER#>>{x}', 'direction': 'decreasing', 'subfield': '{y}::text'}]),
    doc('cluster', ret=[{'table': 'nv_clusters', 'field': 'Channel'}, {'table': 'nv_recordings', 'field': 'Path'}],
        source={'mode': 'latest', 'user': 'Bob', 'organization': '22222222-2222-2222-2222-222222222222'}),
    doc('meta', ret=[{'table': 'nv_recordings', 'field': 'Path'}, {'table': 'nv_profiles', 'field': 'Make'},
                     {'table': 'nv_notes', 'field': 'NOTE'}, {'table': 'nv_reviews', 'field': 'Species Manual ID'}],
        source={'mode': 'list'}),
    doc('batch', ret=[{'table': 'nv_batches', 'field': 'Fingerprint'}, {'table': 'nv_batches', 'field': 'Batch Label'}],
        filt=[f('and', 'nv_batches', 'Timestamp', 'ilike', '2019%', 'year')], limit=-1),
    doc(filt=[f('and', 'nv_autoids', 'Species Auto ID', 'not ilike', v) for v in hostile]),
    doc(ret=[{'table': 'nv_autoids', 'field': v, 'label': v} for v in hostile[:3]]),
    doc(source={'mode': 'list', 'user': hostile[1], 'organization': hostile[6]},
        review={'mode': 'latest', 'source': {'user': hostile[2], 'organization': hostile[4]}},
        ret=[{'table': 'nv_autoids', 'field': 'Species Auto ID'}, {'table': 'nv_reviews', 'field': 'Species Manual ID'}]),
    doc(ret=[{'table': hostile[5], 'field': 'Channel'}]),
    doc(order=[{'table': 'nv_autoids', 'field': hostile[3], 'direction': 'increasing'}]),
    doc(filt=[f('and', 'nv_autoids', 'OTHER', '=', '1', hostile[4])]),
    {'type': 'autoid', 'return': [], 'filter': []},
    {'type': 'meta', 'return': [], 'filter': [], 'source': {}},
    doc(review={'source': {}}),
    # One column named twice, each needing an alias of its own.
    doc('meta', ret=[{'table': 'nv_recordings', 'field': 'Timestamp', 'label': 'DATE'},
                     {'table': 'nv_recordings', 'field': 'Timestamp', 'label': 'TIME'}],
        order=[{'table': 'nv_recordings', 'field': 'Timestamp', 'direction': 'increasing'}]),
    doc(order=[{'table': 'nv_autoids', 'field': 'Offset', 'direction': 'increasing'},
               {'table': 'nv_autoids', 'field': 'Offset', 'direction': 'decreasing', 'subfield': '1'}]),
    doc(ret=[{'table': 'nvorgs', 'field': 'uuid'}, {'table': 'nvorgs_source', 'field': 'uuid'}],
        order=[{'table': 'nvorgs_source', 'field': 'uuid', 'direction': 'increasing'}]),
    doc(ret=[{'table': 'nvusers', 'field': 'email'}, {'table': 'nvusers_source', 'field': 'email'},
             {'table': 'nvusers_source', 'field': 'email', 'label': 'again'}]),
    doc(ret=[{'table': 'nv_autoids', 'field': 'OTHER#>>{' + 'k' * 70 + '}'},
             {'table': 'nv_autoids', 'field': 'OTHER#>>{' + 'k' * 70 + ',x}'}],
        order=[{'table': 'nv_autoids', 'field': 'OTHER#>>{' + 'k' * 70 + ',x}', 'direction': 'decreasing'}]),
    doc(ret=[{'table': 'nv_autoids', 'field': 'Species Auto ID', 'label': 'a'},
             {'table': 'nv_autoids', 'field': 'Species Auto ID', 'label': 'b'}],
        order=[{'table': 'nv_autoids', 'field': 'Species Auto ID', 'direction': 'increasing', 'subfield': '{x}'}]),
    doc(review={'mode': 'list', 'source': {'user': '*'}},
        ret=[{'table': 'nv_reviews', 'field': 'Species Manual ID'}, {'table': 'nv_reviews', 'field': 'Species Manual ID'}],
        order=[{'table': 'nv_reviews', 'field': 'Timestamp', 'direction': 'decreasing'},
               {'table': 'nv_reviews', 'field': 'Timestamp', 'direction': 'increasing'}]),
    # Found by the fuzz target: statements whose FROM list was empty.
    doc(ret=[]),
    doc(ret=[{'table': 'nvusers_review', 'field': 'email'}], review={'mode': 'vote'}),
]
texts = [json.dumps(d, ensure_ascii=False).encode('utf-8') for d in docs]
texts += [b'{"type":', b'{"type":"autoid","return":[{"table":"nv_autoids","field":"a\\u0000b"}],"filter":[],'
          b'"source":{"mode":"list"}}']

os.makedirs(os.path.join(here, 'query'), exist_ok=True)
for data in texts:
    with open(os.path.join(here, 'query', hashlib.sha1(data).hexdigest()), 'wb') as out:
        out.write(data)
