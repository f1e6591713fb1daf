"""The exception hierarchy of the standard database interface, plus the three
ways a connection can break, and the mapping from engine codes to classes."""


class Warning(Exception):  # noqa: A001 - the interface names it so
    """Important warnings; this client raises none of its own."""


class Error(Exception):
    """Base class of every error this package raises."""


class InterfaceError(Error):
    """A fault in the use of the interface rather than in the database."""


class DatabaseError(Error):
    """An error reported by the database engine.

    ``code`` is the engine's primary result code and ``message`` its message
    text, as the server sent them; both are None for errors that this client
    raises itself.
    """

    def __init__(self, message, code=None):
        super().__init__(message)
        self.message = message
        self.code = code

    def __str__(self):
        if self.code is None:
            return self.message
        return "%s (code %d)" % (self.message, self.code)


class DataError(DatabaseError):
    """A value that cannot be sent or stored as it is."""


class OperationalError(DatabaseError):
    """Errors in the database's operation: refused opens, locks, I/O, and the
    failures of the connection itself (the subclasses below)."""


class IntegrityError(DatabaseError):
    """A constraint failed."""


class InternalError(DatabaseError):
    """The engine reports an internal fault."""


class ProgrammingError(DatabaseError):
    """A statement or a call that cannot work as written."""


class NotSupportedError(DatabaseError):
    """A feature the server does not offer."""


class ConnectionLostError(OperationalError):
    """The server closed the connection or the network failed. The connection
    is closed; an open transaction was rolled back by the server."""


class ProtocolError(OperationalError):
    """The server's bytes broke the wire protocol. The connection is closed."""


class OperationTimeoutError(OperationalError):
    """The server did not answer within the connection's timeout. The reply may
    still come, so the connection is closed rather than left out of step."""


# Engine primary result codes and the class each one raises.
_ERROR_CLASSES = {
    1: OperationalError,    # SQL error or missing table
    2: InternalError,       # internal logic error
    3: OperationalError,    # access permission denied
    4: OperationalError,    # callback requested an abort
    5: OperationalError,    # database is locked (busy)
    6: OperationalError,    # a table is locked
    7: OperationalError,    # out of memory
    8: OperationalError,    # attempt to write a read-only database
    9: OperationalError,    # interrupted
    10: OperationalError,   # disk I/O error
    11: DatabaseError,      # database disk image is malformed
    12: InternalError,      # unknown opcode
    13: OperationalError,   # database or disk is full
    14: OperationalError,   # unable to open database file
    15: OperationalError,   # locking protocol
    17: OperationalError,   # schema changed
    18: DataError,          # string or blob too big
    19: IntegrityError,     # constraint failed
    20: IntegrityError,     # datatype mismatch
    21: ProgrammingError,   # library misused
    22: OperationalError,   # large file support missing
    23: OperationalError,   # authorization denied
    25: ProgrammingError,   # parameter index out of range
    26: DatabaseError,      # file is not a database
}


def error_for_code(code, message):
    """The exception for an engine error reply: its class follows the code."""
    return _ERROR_CLASSES.get(code, DatabaseError)(message, code)
