"""What travels on the wire: the protocol's constants, its 32-bit little-endian
integers, the requests this client sends and the replies it reads."""

import datetime
import hashlib
import hmac
import struct

from .errors import DataError, ProgrammingError, ProtocolError, error_for_code

GREETING = b"H"
CHALLENGE_SIZE = 16

# Command codes, the first payload byte of a request.
COMMAND_CREATE = b"C"
COMMAND_OPEN = b"O"
COMMAND_EXECUTE = b"E"

# Reply kinds, the first payload byte of an execute reply.
REPLY_RESULT = ord("T")
REPLY_ERROR = ord("E")

# Open reply status byte.
STATUS_OPEN = 0
STATUS_FAILED = 1

# Parameter type bytes of an execute request.
PARAM_BLOB = b"B"
PARAM_INT = b"I"
PARAM_NULL = b"N"
PARAM_TEXT = b"T"

HEADER_SIZE = 4
BUFFER_CAP = 67108864                # largest block a server buffer may hold
MAX_PAYLOAD = BUFFER_CAP - 5         # the spare byte and the header
MAX_PAYLOAD_BEFORE_OPEN = 512
MAX_PARAMETERS = 255                 # the count travels in one byte
RESULT_HEADER_SIZE = 17              # 'T', row id, change count, row count, column count

INT32_MIN = -(2 ** 31)
INT32_MAX = 2 ** 31 - 1

_int32 = struct.Struct("<i")
_result_header = struct.Struct("<BIiii")
_error_header = struct.Struct("<Bii")


def pack_int32(value):
    return _int32.pack(value)


def unpack_int32(data, offset=0):
    return _int32.unpack_from(data, offset)[0]


def frame(payload):
    """A frame: the payload's length, then the payload."""
    return pack_int32(len(payload)) + payload


def counted(data):
    """A counted string: its length, then its bytes."""
    return pack_int32(len(data)) + data


def _as_bytes(value, what):
    if isinstance(value, str):
        return value.encode("utf-8")
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    raise ProgrammingError("%s must be str or bytes, not %s" % (what, type(value).__name__))


def challenge_answer(password, challenge):
    """The password field of an open request: HMAC-MD5 keyed with the MD5 digest
    of the password, over the challenge. The password itself never travels."""
    key = hashlib.md5(_as_bytes(password, "password")).digest()
    return hmac.new(key, challenge, hashlib.md5).digest()


def encode_open(database, user, answer, create):
    """The frame of an open ('O') or create ('C') request."""
    payload = b"".join((
        COMMAND_CREATE if create else COMMAND_OPEN,
        counted(_as_bytes(database, "database")),
        counted(_as_bytes(user, "user")),
        counted(answer),
    ))
    # The server ends a connection whose first request is longer than this.
    if len(payload) > MAX_PAYLOAD_BEFORE_OPEN:
        raise ProgrammingError("database and user names are too long together")
    return frame(payload)


def _encode_parameter(value):
    """A parameter's type byte and value bytes."""
    if value is None:
        return PARAM_NULL, b""
    if isinstance(value, int):  # bool included: True is 1
        # The server reads 'I' values as 32-bit integers; anything wider goes as
        # text and becomes a number again through the column's affinity.
        kind = PARAM_INT if INT32_MIN <= value <= INT32_MAX else PARAM_TEXT
        return kind, str(int(value)).encode("ascii")
    if isinstance(value, float):
        return PARAM_TEXT, repr(value).encode("ascii")
    if isinstance(value, str):
        try:
            return PARAM_TEXT, value.encode("utf-8")
        except UnicodeEncodeError as error:
            raise DataError("text parameter is not valid Unicode: %s" % error) from None
    if isinstance(value, (bytes, bytearray, memoryview)):
        return PARAM_BLOB, bytes(value)
    if isinstance(value, datetime.datetime):
        return PARAM_TEXT, value.isoformat(" ").encode("ascii")
    if isinstance(value, (datetime.date, datetime.time)):
        return PARAM_TEXT, value.isoformat().encode("ascii")
    raise ProgrammingError("unsupported parameter type: %s" % type(value).__name__)


def encode_execute(sql, parameters=()):
    """The frame of an execute request: the SQL text, a byte the server ignores,
    the parameter count, then each parameter's type byte and counted value."""
    if not isinstance(sql, str):
        raise ProgrammingError("the statement must be str, not %s" % type(sql).__name__)
    if len(parameters) > MAX_PARAMETERS:
        raise ProgrammingError("at most %d parameters can be sent, not %d"
                               % (MAX_PARAMETERS, len(parameters)))
    parts = [COMMAND_EXECUTE, counted(sql.encode("utf-8")), bytes((0, len(parameters)))]
    for value in parameters:
        kind, data = _encode_parameter(value)
        parts.append(kind)
        parts.append(counted(data))
    payload = b"".join(parts)
    # The server could never complete a larger frame.
    if len(payload) > MAX_PAYLOAD:
        raise DataError("request of %d bytes is larger than the server takes (%d)"
                        % (len(payload), MAX_PAYLOAD))
    return frame(payload)


def decode_value(data):
    """A result value: str when its bytes are UTF-8, bytes otherwise. NULL, an
    empty text and an empty blob all arrive as the empty str."""
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data


class Result:
    """A decoded result reply."""

    __slots__ = ("last_row_id", "changes", "column_count", "rows")

    def __init__(self, last_row_id, changes, column_count, rows):
        self.last_row_id = last_row_id
        self.changes = changes
        self.column_count = column_count
        self.rows = rows


def decode_execute_reply(payload):
    """The Result of an execute reply payload. An error reply raises the
    exception for the engine's code; malformed bytes raise ProtocolError."""
    view = memoryview(payload)
    size = len(view)
    if size == 0:
        raise ProtocolError("empty execute reply")
    kind = view[0]
    if kind == REPLY_ERROR:
        if size < _error_header.size:
            raise ProtocolError("truncated error reply")
        _, code, length = _error_header.unpack_from(view)
        length = max(length, 0)
        if _error_header.size + length != size:
            raise ProtocolError("error reply of %d bytes announces a %d-byte message"
                                % (size, length))
        message = bytes(view[_error_header.size:]).decode("utf-8", "replace")
        raise error_for_code(code, message)
    if kind != REPLY_RESULT:
        raise ProtocolError("unknown execute reply kind 0x%02x" % kind)
    if size < _result_header.size:
        raise ProtocolError("truncated result reply")
    # The row id is the low 32 bits of the engine's 64-bit value.
    _, row_id, changes, row_count, column_count = _result_header.unpack_from(view)
    if row_count < 0 or column_count < 0:
        raise ProtocolError("negative row or column count")
    if row_count and not column_count:
        raise ProtocolError("rows without columns")
    rows = []
    offset = _result_header.size
    unpack = _int32.unpack_from
    for _ in range(row_count):
        row = []
        for _ in range(column_count):
            if offset + 4 > size:
                raise ProtocolError("result reply ends inside a value length")
            length = unpack(view, offset)[0]
            offset += 4
            if length <= 0:
                row.append("")
                continue
            end = offset + length
            if end > size:
                raise ProtocolError("result reply ends inside a value")
            row.append(decode_value(bytes(view[offset:end])))
            offset = end
        rows.append(tuple(row))
    if offset != size:
        raise ProtocolError("%d bytes after the last row of a result reply" % (size - offset))
    return Result(row_id, changes, column_count, rows)
