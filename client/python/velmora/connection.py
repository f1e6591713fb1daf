"""Connections and cursors: one TCP connection to the server, requests and
replies strictly taking turns on it."""

import socket

from . import errors, wire
from .errors import (ConnectionLostError, OperationalError, OperationTimeoutError,
                     ProgrammingError, ProtocolError)

# The engine's answers to COMMIT and ROLLBACK outside a transaction.
_NO_TRANSACTION = "no transaction is active"


def connect(host="127.0.0.1", port=4000, *, database, password, user="admin",
            create=False, timeout=30.0):
    """Connects, answers the server's challenge and opens ``database`` (creating
    its file when ``create`` is true). ``timeout`` is the number of seconds to
    wait for the server at each step, None to wait without end."""
    try:
        sock = socket.create_connection((host, port), timeout=timeout)
    except socket.timeout:
        raise OperationTimeoutError("no connection to %s:%s within %s s"
                                    % (host, port, timeout)) from None
    except OSError as error:
        raise OperationalError("cannot connect to %s:%s: %s" % (host, port, error)) from error
    connection = Connection(sock)
    try:
        connection._open(database, user, password, create)
    except BaseException:
        connection._drop()
        raise
    return connection


class Connection:
    """A connection to one database on the server. The server runs each
    statement in the engine's autocommit mode: begin a transaction with
    ``BEGIN``; ``commit`` and ``rollback`` end it."""

    def __init__(self, sock):
        self._sock = sock
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    # The interface's exceptions, reachable from the connection as well.
    Warning = errors.Warning
    Error = errors.Error
    InterfaceError = errors.InterfaceError
    DatabaseError = errors.DatabaseError
    DataError = errors.DataError
    OperationalError = errors.OperationalError
    IntegrityError = errors.IntegrityError
    InternalError = errors.InternalError
    ProgrammingError = errors.ProgrammingError
    NotSupportedError = errors.NotSupportedError

    @property
    def closed(self):
        return self._sock is None

    def cursor(self):
        self._check_open()
        return Cursor(self)

    def commit(self):
        self._end_transaction("COMMIT")

    def rollback(self):
        self._end_transaction("ROLLBACK")

    def close(self):
        """Closes the connection; the server rolls back an open transaction."""
        self._drop()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        """Commits on success, rolls back on an exception, then closes."""
        try:
            if not self.closed:
                if exc_type is None:
                    self.commit()
                else:
                    self.rollback()
        finally:
            self.close()
        return False

    def _end_transaction(self, statement):
        try:
            self._execute(statement, ())
        except OperationalError as error:
            # Nothing to end is not a failure: the server commits every
            # statement by itself outside a transaction.
            if error.code != 1 or _NO_TRANSACTION not in error.message:
                raise

    def _check_open(self):
        if self._sock is None:
            raise ProgrammingError("the connection is closed")

    def _drop(self):
        if self._sock is not None:
            try:
                self._sock.close()
            finally:
                self._sock = None

    def _open(self, database, user, password, create):
        self._send(wire.GREETING)
        challenge = self._receive_frame()
        if len(challenge) != wire.CHALLENGE_SIZE:
            raise self._broken(ProtocolError("challenge of %d bytes" % len(challenge)))
        answer = wire.challenge_answer(password, challenge)
        self._send(wire.encode_open(database, user, answer, create))
        reply = self._receive_frame()
        if len(reply) != 1 or reply[0] not in (wire.STATUS_OPEN, wire.STATUS_FAILED):
            raise self._broken(ProtocolError("open reply is not a status byte"))
        if reply[0] != wire.STATUS_OPEN:
            # The server tells no reasons apart.
            raise OperationalError(
                "the server refused to open %r: wrong user or password, a name it "
                "does not accept%s" % (database, "" if create else ", or no such database"))

    def _execute(self, sql, parameters):
        """Sends one execute request and returns its decoded Result; an error
        reply raises the engine's error, a broken connection closes it."""
        self._check_open()
        request = wire.encode_execute(sql, parameters)
        self._send(request)
        payload = self._receive_frame()
        try:
            return wire.decode_execute_reply(payload)
        except ProtocolError as error:
            raise self._broken(error) from None

    def _broken(self, error):
        """Closes the connection, which is out of step with the server, and
        gives back the error to raise."""
        self._drop()
        return error

    def _send(self, data):
        try:
            self._sock.sendall(data)
        except socket.timeout:
            raise self._broken(OperationTimeoutError("sending to the server timed out")) from None
        except OSError as error:
            raise self._broken(ConnectionLostError("connection lost: %s" % error)) from None

    def _receive_exactly(self, size):
        buffer = bytearray(size)
        view = memoryview(buffer)
        received = 0
        while received < size:
            try:
                count = self._sock.recv_into(view[received:])
            except socket.timeout:
                raise self._broken(
                    OperationTimeoutError("the server did not answer in time")) from None
            except OSError as error:
                raise self._broken(ConnectionLostError("connection lost: %s" % error)) from None
            if count == 0:
                raise self._broken(ConnectionLostError("the server closed the connection"))
            received += count
        return buffer

    def _receive_frame(self):
        length = wire.unpack_int32(self._receive_exactly(wire.HEADER_SIZE))
        if length < 0 or length > wire.MAX_PAYLOAD:
            raise self._broken(ProtocolError("reply frame declares %d bytes" % length))
        return self._receive_exactly(length)


class Cursor:
    """Runs statements and holds the rows of the last one. The whole result
    arrives with the reply, so fetching never waits for the server."""

    def __init__(self, connection):
        self.connection = connection
        self.arraysize = 1
        self.description = None
        self.rowcount = -1
        self.lastrowid = None
        self._rows = None
        self._position = 0
        self._closed = False

    def execute(self, operation, parameters=None):
        """Runs the first statement in ``operation`` with the ``?`` parameters
        given as a sequence; text after the first statement is not run."""
        self._check_open()
        result = self.connection._execute(operation, _parameter_list(parameters))
        self._take(result, result.changes)
        return self

    def executemany(self, operation, seq_of_parameters):
        """Runs the statement once per parameter sequence; ``rowcount`` is the
        sum of the change counts."""
        self._check_open()
        total = 0
        result = None
        for parameters in seq_of_parameters:
            result = self.connection._execute(operation, _parameter_list(parameters))
            total += result.changes
        if result is None:
            self._reset()
            self.rowcount = 0
        else:
            self._take(result, total)
        return self

    def fetchone(self):
        rows = self._result_rows()
        if self._position >= len(rows):
            return None
        self._position += 1
        return rows[self._position - 1]

    def fetchmany(self, size=None):
        rows = self._result_rows()
        if size is None:
            size = self.arraysize
        start = self._position
        self._position = min(len(rows), start + max(size, 0))
        return rows[start:self._position]

    def fetchall(self):
        rows = self._result_rows()
        start = self._position
        self._position = len(rows)
        return rows[start:]

    def close(self):
        self._closed = True
        self._reset()

    def setinputsizes(self, sizes):
        pass

    def setoutputsize(self, size, column=None):
        pass

    def __iter__(self):
        return self

    def __next__(self):
        row = self.fetchone()
        if row is None:
            raise StopIteration
        return row

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, traceback):
        self.close()
        return False

    def _take(self, result, changes):
        # The wire carries neither column names nor types.
        if result.column_count:
            self.description = tuple((None,) * 7 for _ in range(result.column_count))
            self._rows = result.rows
        else:
            self.description = None
            self._rows = None
        self._position = 0
        self.rowcount = changes
        self.lastrowid = result.last_row_id

    def _reset(self):
        self.description = None
        self._rows = None
        self._position = 0
        self.rowcount = -1
        self.lastrowid = None

    def _result_rows(self):
        self._check_open()
        if self._rows is None:
            raise ProgrammingError("the last statement returned no result set")
        return self._rows

    def _check_open(self):
        if self._closed:
            raise ProgrammingError("the cursor is closed")
        self.connection._check_open()


def _parameter_list(parameters):
    if parameters is None:
        return ()
    if isinstance(parameters, (str, bytes, bytearray, memoryview)) or hasattr(parameters, "keys"):
        raise ProgrammingError("parameters are a sequence for ? placeholders")
    try:
        return tuple(parameters)
    except TypeError:
        raise ProgrammingError("parameters are a sequence for ? placeholders") from None
