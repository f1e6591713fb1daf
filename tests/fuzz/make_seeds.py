#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into corpus/<target>/.

Run again after changing a target's input layout; the seeds are kept in git.
The protocol target reads a script of events; the numbers below are its
operations (see protocol_fuzz.cpp).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

FEED, SERVE, SEND_SOME, LOGIN, EXECUTE, GREET, PROCESS = range(7)

# LOGIN choice bits: 0 create, 1-2 name f0..f3, 3-4 answer (0 right, 1 wrong,
# 2 empty, 3 one byte too long), 5 user "Admin" instead of "admin".
CREATE_F0 = 0b000001
OPEN_F0 = 0b000000
WRONG = 1 << 3
EMPTY = 2 << 3
LONG = 3 << 3
OTHER_USER = 1 << 5


def i32(value):
    return struct.pack('<i', value)


def counted(data):
    return i32(len(data)) + data


def frame(payload):
    return i32(len(payload)) + payload


def execute_payload(sql, entries=(), count=None):
    body = b'E' + counted(sql) + b'\0' + bytes([len(entries) if count is None else count])
    for kind, value in entries:
        body += kind + counted(value)
    return body


def feed(data):
    """Raw chunks of at most 255 bytes each."""
    out = b''
    for at in range(0, len(data), 255):
        chunk = data[at:at + 255]
        out += bytes([FEED, len(chunk) - 1]) + chunk
    return out


def feed_bytewise(data):
    return b''.join(bytes([FEED, 0, b]) for b in data)


def execute(sql, entries=(), count=None, then=bytes([SERVE])):
    """The harness's own execute event: short SQL and values only."""
    assert len(sql) < 256
    out = bytes([EXECUTE, len(sql)]) + sql
    out += bytes([len(entries) if count is None else count])
    for kind, value in entries:
        assert len(value) < 256
        out += kind + bytes([len(value)]) + value
    return out + then


def login(choice):
    return bytes([LOGIN, choice, SERVE])


GREETED = bytes([GREET, SERVE])
OPENED = GREETED + login(CREATE_F0)

ALL_TYPES = [(b'B', b'\x00\xffblob'), (b'I', b' -42abc'), (b'N', b'ignored'), (b'T', 'tekst ă'.encode())]

PROTOCOL = {
    'greeting': GREETED,
    'greeting_twice': GREETED + bytes([GREET, SERVE]),
    'not_greeting': feed(b'X'),
    'open_create': OPENED,
    'open_existing_missing': GREETED + login(OPEN_F0),
    'open_wrong_answer': GREETED + login(CREATE_F0 | WRONG),
    'open_empty_answer': GREETED + login(CREATE_F0 | EMPTY),
    'open_long_answer': GREETED + login(CREATE_F0 | LONG),
    'open_other_user': GREETED + login(CREATE_F0 | OTHER_USER),
    'open_raw_password': GREETED + feed(frame(b'C' + counted(b'f0') + counted(b'admin') + counted(b'fuzz')))
    + bytes([SERVE]),
    'open_bad_names': GREETED + b''.join(
        feed(frame(b'C' + counted(name) + counted(b'admin') + counted(b'x' * 16))) + bytes([SERVE])
        for name in [b'..', b'a/b', b'a\\b', b'c:', b'a\0b', b'', b'CON', b'NUL', b'COM1']),
    'open_truncated': GREETED + feed(frame(b'C' + i32(50) + b'ab')) + bytes([SERVE]),
    'execute_before_open': GREETED + feed(frame(execute_payload(b'SELECT 1'))) + bytes([SERVE]),
    'invalid_command': GREETED + feed(frame(b'X')) + bytes([SERVE]) + feed(frame(b'')) + bytes([SERVE]),
    'header_512': GREETED + feed(i32(512) + b'C' * 512) + bytes([SERVE]),
    'header_513': GREETED + feed(i32(513)),
    'header_negative': OPENED + feed(i32(-1) + b'abc'),
    'header_huge': OPENED + feed(i32(0x7fffffff)),
    'bytewise_request': OPENED + feed_bytewise(frame(execute_payload(b'SELECT 1'))) + bytes([SERVE]),
    'chunk_while_ready': OPENED + feed(frame(execute_payload(b'SELECT 1'))) + feed(b'\0'),
    'extra_after_frame': OPENED + feed(frame(execute_payload(b'SELECT 2')) + b'trailing') + bytes([SERVE]),
    'select_one': OPENED + execute(b'SELECT 1'),
    'all_types': OPENED + execute(b'CREATE TABLE t(a, b, c, d)')
    + execute(b'INSERT INTO t VALUES(?, ?, ?, ?)', ALL_TYPES)
    + execute(b'SELECT a, b, c, d, typeof(a), typeof(b), typeof(c), typeof(d) FROM t'),
    'unknown_type_and_too_many': OPENED + execute(b'SELECT ?, ?', [(b'X', b'1'), (b'I', b'7')])
    + execute(b'SELECT ?', [(b'T', b'a'), (b'T', b'b')]),
    'announced_more_than_sent': OPENED + execute(b'SELECT ?', [(b'T', b'a')], count=9),
    'int_edges': OPENED + execute(b'SELECT ?, ?, ?, ?', [(b'I', b'2147483647'), (b'I', b'-2147483648'),
                                                          (b'I', b'99999999999'), (b'I', b'')]),
    'count_255': OPENED + feed(frame(execute_payload(b'SELECT 1', [(b'N', b'')] * 255))) + bytes([SERVE]),
    'sql_past_end': OPENED + feed(frame(b'E' + i32(1000) + b'SELECT')) + bytes([SERVE]),
    'entry_past_end': OPENED + feed(frame(b'E' + counted(b'SELECT ?') + b'\0\x01T' + i32(40) + b'x'))
    + bytes([SERVE]),
    'invalid_utf8': OPENED + execute(b'SELECT ?, length(?)', [(b'T', b'\xc3\x28\xff'), (b'T', b'\xed\xa0\x80')])
    + execute(b"SELECT '\xff\xfe'"),
    'empty_sql': OPENED + execute(b'') + execute(b'  -- nothing'),
    'two_statements': OPENED + execute(b'SELECT 1; SELECT 2'),
    'sql_error': OPENED + execute(b'SELECT * FROM missing'),
    'transaction': OPENED + execute(b'CREATE TABLE t(x)') + execute(b'BEGIN')
    + execute(b'INSERT INTO t VALUES(1)') + execute(b'COMMIT') + execute(b'BEGIN')
    + execute(b'INSERT INTO t VALUES(2)') + execute(b'ROLLBACK') + execute(b'SELECT count(*) FROM t'),
    'reopen': OPENED + execute(b'BEGIN') + login(0b000011) + execute(b'SELECT 1') + login(OPEN_F0 | WRONG)
    + execute(b'SELECT 1'),
    'partial_send': OPENED + execute(b"SELECT zeroblob(3000), 'abcdef'", then=bytes([PROCESS]))
    + bytes([SEND_SOME, 6, SEND_SOME, 200]) + feed(frame(execute_payload(b'SELECT 3')))
    + bytes([PROCESS, SEND_SOME, 255, SERVE, SERVE]),
    'greeting_sent_in_pieces': bytes([GREET, SEND_SOME, 6, SEND_SOME, 0, SEND_SOME, 255]) + login(CREATE_F0),
    'big_request': OPENED + feed(frame(execute_payload(b'SELECT ?', [(b'B', b'z' * 3000)]))) + bytes([SERVE]),
    'full_reads': OPENED + bytes([FEED, 255]) + frame(execute_payload(b'SELECT ?', [(b'T', b'q' * 1000)]))[:1024]
    + bytes([FEED, 255]) + frame(execute_payload(b'SELECT ?', [(b'T', b'q' * 1000)]))[1024:] + bytes([SERVE]),
    'attach_escapes': OPENED + b''.join(execute(sql) for sql in [
        b"ATTACH 'f1.db' AS a", b"ATTACH '../escape.db' AS b", b"ATTACH '/tmp/velmora-escape.db' AS c",
        b"ATTACH 'file:../uri.db?mode=rwc' AS d", b"ATTACH 'admin.dat' AS e", b"ATTACH ':memory:' AS m",
        b"ATTACH '' AS t", b"VACUUM INTO '../vacuum.db'", b"VACUUM INTO 'f2.db'",
        b"PRAGMA temp_store_directory = '..'", b"PRAGMA data_store_directory = '/tmp'"]),
    'extensions': OPENED + b''.join(execute(sql) for sql in [
        b"SELECT load_extension('libc.so.6')", b"SELECT fts3_tokenizer('simple')",
        b"SELECT fts3_tokenizer('evil', x'4141414141414141')",
        b"CREATE VIRTUAL TABLE v USING fts3(body)", b"INSERT INTO v VALUES('x y z')",
        b"SELECT * FROM v WHERE v MATCH 'y'", b"CREATE VIRTUAL TABLE r USING rtree(id, a, b)",
        b"SELECT json_array(1, 2)", b"SELECT sqrt(2)"]),
}


def frame_seed(mode, payload):
    return bytes([mode]) + payload


FRAME = {
    'open_request': frame_seed(0, b'C' + counted(b'sales') + counted(b'admin') + counted(b'x' * 16)),
    'execute_request': frame_seed(0, execute_payload(b'SELECT ?, ?, ?, ?', ALL_TYPES)),
    'negative_counts': frame_seed(0, b'C' + i32(-5) + i32(0) + i32(-2147483648)),
    'count_past_end': frame_seed(0, b'E' + i32(0x7ffffff0) + b'abc'),
    'declared_shorter': frame_seed(1, i32(6) + b'C' + i32(1) + b'ab' + b'tail'),
    'declared_negative': frame_seed(1, i32(-1) + b'E' + i32(3)),
    'short': frame_seed(1, b'\x01\x02'),
}


def write(target, seeds):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    for name in os.listdir(folder):
        os.remove(os.path.join(folder, name))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), 'wb') as out:
            out.write(data)


write('protocol', PROTOCOL)
write('frame', FRAME)
