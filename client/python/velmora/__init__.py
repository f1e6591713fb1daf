"""A client for Velmora Server with Python's standard database interface
(PEP 249): ``velmora.connect(...)`` gives a connection, its cursors run SQL
statements with ``?`` parameters on a database of the server."""

import datetime
import time

from .connection import Connection, Cursor, connect
from .errors import (ConnectionLostError, DatabaseError, DataError, Error, IntegrityError,
                     InterfaceError, InternalError, NotSupportedError, OperationalError,
                     OperationTimeoutError, ProgrammingError, ProtocolError, Warning)

apilevel = "2.0"
threadsafety = 1      # threads may share the module, not connections
paramstyle = "qmark"

__version__ = "1.0.0"

# Constructors: dates and times travel as ISO text, binaries as blobs.
Date = datetime.date
Time = datetime.time
Timestamp = datetime.datetime
Binary = bytes


def DateFromTicks(ticks):
    return Date(*time.localtime(ticks)[:3])


def TimeFromTicks(ticks):
    return Time(*time.localtime(ticks)[3:6])


def TimestampFromTicks(ticks):
    return Timestamp(*time.localtime(ticks)[:6])


class _TypeObject:
    """A type object of the interface. Results carry no column types, so a
    description's type code is None and equals none of them."""

    def __init__(self, name):
        self.name = name

    def __eq__(self, other):
        return other is self

    def __hash__(self):
        return hash(self.name)

    def __repr__(self):
        return "velmora.%s" % self.name


STRING = _TypeObject("STRING")
BINARY = _TypeObject("BINARY")
NUMBER = _TypeObject("NUMBER")
DATETIME = _TypeObject("DATETIME")
ROWID = _TypeObject("ROWID")

__all__ = [
    "apilevel", "threadsafety", "paramstyle", "connect", "Connection", "Cursor",
    "Warning", "Error", "InterfaceError", "DatabaseError", "DataError", "OperationalError",
    "IntegrityError", "InternalError", "ProgrammingError", "NotSupportedError",
    "ConnectionLostError", "ProtocolError", "OperationTimeoutError",
    "Date", "Time", "Timestamp", "DateFromTicks", "TimeFromTicks", "TimestampFromTicks",
    "Binary", "STRING", "BINARY", "NUMBER", "DATETIME", "ROWID",
]
