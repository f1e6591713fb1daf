"""The client against the real server: a session, every parameter type, the
engine's errors, a large result, and a connection that breaks."""

import datetime
import os
import time
import unittest

import velmora
from running_server import PASSWORD, RunningServer

server = None


def setUpModule():
    global server
    server = RunningServer()


def tearDownModule():
    if server is not None:
        server.stop()


def connect(database, **options):
    options.setdefault("create", True)
    options.setdefault("password", PASSWORD)
    return velmora.connect("127.0.0.1", server.port, database=database, **options)


def scalar(connection, sql, parameters=()):
    return connection.cursor().execute(sql, parameters).fetchone()[0]


class SessionTest(unittest.TestCase):
    def test_statements_and_fetches(self):
        with connect("session") as connection:
            cursor = connection.cursor()
            cursor.execute("CREATE TABLE people (id INTEGER PRIMARY KEY, name TEXT)")
            self.assertIsNone(cursor.description)
            with self.assertRaises(velmora.ProgrammingError):
                cursor.fetchone()

            cursor.execute("INSERT INTO people (name) VALUES (?)", ["ana"])
            self.assertEqual((cursor.rowcount, cursor.lastrowid), (1, 1))
            cursor.executemany("INSERT INTO people (name) VALUES (?)", [["bo"], ["cy"], ["di"]])
            self.assertEqual((cursor.rowcount, cursor.lastrowid), (3, 4))

            cursor.execute("SELECT id, name FROM people ORDER BY id")
            self.assertEqual(len(cursor.description), 2)
            self.assertEqual(cursor.fetchone(), ("1", "ana"))
            self.assertEqual(cursor.fetchmany(2), [("2", "bo"), ("3", "cy")])
            self.assertEqual(cursor.fetchall(), [("4", "di")])
            self.assertIsNone(cursor.fetchone())
            self.assertEqual(cursor.fetchmany(5), [])

            cursor.execute("SELECT name FROM people WHERE id > ? ORDER BY id", [2])
            self.assertEqual(list(cursor), [("cy",), ("di",)])

            cursor.execute("UPDATE people SET name = upper(name) WHERE id <= ?", [3])
            self.assertEqual(cursor.rowcount, 3)
            cursor.execute("DELETE FROM people WHERE name = ?", ["DI"])
            self.assertEqual(cursor.rowcount, 0)
            cursor.execute("DELETE FROM people WHERE name = ?", ["di"])
            self.assertEqual(cursor.rowcount, 1)

            cursor.execute("SELECT id FROM people WHERE id > 100")
            self.assertEqual((len(cursor.description), cursor.fetchall()), (1, []))

    def test_only_the_first_statement_runs(self):
        with connect("first_statement") as connection:
            cursor = connection.cursor()
            cursor.execute("SELECT 1; SELECT 2")
            self.assertEqual(cursor.fetchall(), [("1",)])

    def test_transactions(self):
        with connect("transactions") as connection, connect("transactions") as other:
            cursor = connection.cursor()
            cursor.execute("CREATE TABLE t (x)")
            # Outside a transaction each statement commits by itself, and
            # commit and rollback have nothing to end.
            cursor.execute("INSERT INTO t VALUES (1)")
            connection.rollback()
            connection.commit()
            self.assertEqual(scalar(other, "SELECT count(*) FROM t"), "1")

            cursor.execute("BEGIN")
            cursor.execute("INSERT INTO t VALUES (2)")
            connection.rollback()
            self.assertEqual(scalar(connection, "SELECT count(*) FROM t"), "1")

            cursor.execute("BEGIN")
            cursor.execute("INSERT INTO t VALUES (3)")
            connection.commit()
            self.assertEqual(scalar(other, "SELECT group_concat(x) FROM t"), "1,3")

    def test_closing_rolls_back(self):
        with connect("close_rollback") as setup:
            setup.cursor().execute("CREATE TABLE t (x)")
        connection = connect("close_rollback")
        connection.cursor().execute("BEGIN")
        connection.cursor().execute("INSERT INTO t VALUES (1)")
        connection.close()
        self.assertTrue(connection.closed)
        with self.assertRaises(velmora.ProgrammingError):
            connection.cursor()
        # A write would wait for the lock if the closed transaction still held it.
        with connect("close_rollback") as other:
            other.cursor().execute("INSERT INTO t VALUES (2)")
            self.assertEqual(scalar(other, "SELECT group_concat(x) FROM t"), "2")

    def test_context_managers(self):
        with connect("context") as connection:
            with connection.cursor() as cursor:
                cursor.execute("CREATE TABLE t (x)")
                cursor.execute("BEGIN")
                cursor.execute("INSERT INTO t VALUES (1)")
            with self.assertRaises(velmora.ProgrammingError):
                cursor.execute("SELECT 1")
        self.assertTrue(connection.closed)

        with self.assertRaises(ZeroDivisionError):
            with connect("context") as connection:
                connection.cursor().execute("BEGIN")
                connection.cursor().execute("INSERT INTO t VALUES (2)")
                1 / 0
        self.assertTrue(connection.closed)

        with connect("context") as connection:
            self.assertEqual(scalar(connection, "SELECT group_concat(x) FROM t"), "1")


class ParameterTest(unittest.TestCase):
    def test_each_type_round_trips(self):
        # (column, value, value read back, type stored); column u has no affinity.
        cases = [
            ("i", 42, "42", "integer"),
            ("i", 2 ** 31 - 1, "2147483647", "integer"),
            ("i", -2 ** 31, "-2147483648", "integer"),
            ("i", 2 ** 40, "1099511627776", "integer"),
            ("i", -2 ** 63, "-9223372036854775808", "integer"),
            ("i", True, "1", "integer"),
            ("u", 7, "7", "integer"),
            ("u", 2 ** 40, "1099511627776", "text"),
            ("r", 1.5, "1.5", "real"),
            ("r", -2.5e-300, "-2.5e-300", "real"),
            ("r", 3, "3.0", "real"),
            ("u", 1.5, "1.5", "text"),
            ("t", "h\u00e9llo \u2713", "h\u00e9llo \u2713", "text"),
            ("t", "", "", "text"),
            ("t", "a\x00b", "a\x00b", "text"),
            ("b", b"\xff\x00\x01", b"\xff\x00\x01", "blob"),
            ("b", b"abc", "abc", "blob"),
            ("b", b"", "", "blob"),
            ("t", None, "", "null"),
            ("t", datetime.date(2024, 2, 29), "2024-02-29", "text"),
            ("t", datetime.datetime(2024, 2, 29, 13, 5, 9), "2024-02-29 13:05:09", "text"),
        ]
        with connect("parameters") as connection:
            cursor = connection.cursor()
            cursor.execute("CREATE TABLE p (i INTEGER, r REAL, t TEXT, b BLOB, u)")
            for column, value, expected, stored in cases:
                with self.subTest(column=column, value=value):
                    cursor.execute("DELETE FROM p")
                    cursor.execute("INSERT INTO p (%s) VALUES (?)" % column, [value])
                    cursor.execute("SELECT %s, typeof(%s) FROM p" % (column, column))
                    self.assertEqual(cursor.fetchall(), [(expected, stored)])

    def test_many_parameters_bind_in_order(self):
        values = list(range(255))
        with connect("many_parameters") as connection:
            cursor = connection.cursor()
            cursor.execute("SELECT " + ", ".join("?" * 255), values)
            self.assertEqual(cursor.fetchone(), tuple(str(v) for v in values))
            cursor.execute("SELECT ?, ?, ?", [None, b"\x80", "x"])
            self.assertEqual(cursor.fetchone(), ("", b"\x80", "x"))


class ErrorTest(unittest.TestCase):
    def test_engine_errors(self):
        cases = [
            ("SELEC 1", [], velmora.OperationalError, 1, 'near "SELEC": syntax error'),
            ("SELECT * FROM nope", [], velmora.OperationalError, 1, "no such table: nope"),
            ("INSERT INTO e VALUES (1, 'x')", [], velmora.IntegrityError, 19,
             "UNIQUE constraint failed: e.id"),
            ("INSERT INTO e VALUES (2, ?)", [None], velmora.IntegrityError, 19,
             "NOT NULL constraint failed: e.v"),
            ("SELECT ?", [1, 2], velmora.ProgrammingError, 25, "column index out of range"),
        ]
        with connect("errors") as connection:
            cursor = connection.cursor()
            cursor.execute("CREATE TABLE e (id INTEGER PRIMARY KEY, v TEXT NOT NULL)")
            cursor.execute("INSERT INTO e VALUES (1, 'x')")
            for sql, parameters, error, code, message in cases:
                with self.subTest(sql=sql):
                    with self.assertRaises(error) as caught:
                        cursor.execute(sql, parameters)
                    self.assertEqual((caught.exception.code, caught.exception.message),
                                     (code, message))
                    # The connection stays usable after an engine error.
                    self.assertEqual(scalar(connection, "SELECT count(*) FROM e"), "1")

    def test_lock_held_by_another_client(self):
        with connect("locked") as holder, connect("locked") as waiter:
            holder.cursor().execute("CREATE TABLE t (x)")
            holder.cursor().execute("BEGIN IMMEDIATE")
            holder.cursor().execute("INSERT INTO t VALUES (1)")
            with self.assertRaises(velmora.OperationalError) as caught:
                waiter.cursor().execute("INSERT INTO t VALUES (2)")
            self.assertEqual((caught.exception.code, caught.exception.message),
                             (5, "database is locked"))
            holder.commit()
            waiter.cursor().execute("INSERT INTO t VALUES (2)")
            self.assertEqual(scalar(holder, "SELECT count(*) FROM t"), "2")

    def test_refused_opens(self):
        connect("refusals").close()
        cases = [
            dict(database="refusals", password="wrong"),
            dict(database="refusals", user="guest"),
            dict(database="missing", create=False),
            dict(database="a/b"),
        ]
        for options in cases:
            with self.subTest(**options):
                with self.assertRaises(velmora.OperationalError) as caught:
                    connect(**options)
                self.assertIsNone(caught.exception.code)
        with connect("refusals", create=False) as connection:
            self.assertEqual(scalar(connection, "SELECT 1"), "1")


class LargeDataTest(unittest.TestCase):
    def test_large_result(self):
        rows = 200000
        with connect("large_result") as connection:
            cursor = connection.cursor()
            cursor.execute(
                "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < ?) "
                "SELECT n, printf('%040d', n) FROM c", [rows])
            result = cursor.fetchall()
            self.assertEqual(len(result), rows)
            self.assertEqual(result[0], ("1", "%040d" % 1))
            self.assertEqual(result[-1], (str(rows), "%040d" % rows))
            self.assertEqual(result[123456], ("123457", "%040d" % 123457))

    def test_large_blob_both_ways(self):
        blob = os.urandom(8 * 1024 * 1024)
        with connect("large_blob") as connection:
            cursor = connection.cursor()
            cursor.execute("CREATE TABLE b (data BLOB)")
            cursor.execute("INSERT INTO b VALUES (?)", [blob])
            cursor.execute("SELECT data, length(data) FROM b")
            self.assertEqual(cursor.fetchone(), (blob, str(len(blob))))


    def test_result_over_the_reply_limit(self):
        # Two 40 MB values cannot travel in one reply; the connection survives.
        with connect("too_large") as connection:
            with self.assertRaises(velmora.DataError) as caught:
                connection.cursor().execute("SELECT zeroblob(40000000), zeroblob(40000000)")
            self.assertEqual(caught.exception.code, 18)
            self.assertEqual(scalar(connection, "SELECT 1"), "1")


class BrokenConnectionTest(unittest.TestCase):
    def test_server_gone(self):
        own = RunningServer()
        try:
            connection = velmora.connect("127.0.0.1", own.port, database="gone",
                                         password=PASSWORD, create=True)
            self.assertEqual(scalar(connection, "SELECT 1"), "1")
            own.kill()
            with self.assertRaises(velmora.ConnectionLostError):
                connection.cursor().execute("SELECT 1")
            self.assertTrue(connection.closed)
            with self.assertRaises(velmora.ProgrammingError):
                connection.cursor()
            with self.assertRaises(velmora.OperationalError):
                velmora.connect("127.0.0.1", own.port, database="gone", password=PASSWORD)
        finally:
            own.stop()

    def test_timeout(self):
        # The server waits its busy time-out of a second for the lock: longer
        # than this client will wait.
        with connect("timeout") as holder:
            holder.cursor().execute("CREATE TABLE t (x)")
            holder.cursor().execute("BEGIN IMMEDIATE")
            impatient = connect("timeout", timeout=0.2)
            started = time.monotonic()
            with self.assertRaises(velmora.OperationTimeoutError):
                impatient.cursor().execute("INSERT INTO t VALUES (1)")
            self.assertLess(time.monotonic() - started, 0.9)
            self.assertTrue(impatient.closed)
            holder.rollback()


if __name__ == "__main__":
    unittest.main()
