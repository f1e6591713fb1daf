"""Encoding of requests and decoding of replies, byte for byte; no server."""

import datetime
import unittest

from velmora import wire
from velmora.errors import (DatabaseError, DataError, IntegrityError, InternalError,
                            OperationalError, ProgrammingError, ProtocolError)


def h(text):
    return bytes.fromhex(text.replace(" ", ""))


class ChallengeAnswerTest(unittest.TestCase):
    def test_known_vector(self):
        challenge = bytes(range(16))
        expected = h("0bb33db0e6a0e713c5b45b69869757c6")
        self.assertEqual(wire.challenge_answer("secret", challenge), expected)
        self.assertEqual(wire.challenge_answer(b"secret", challenge), expected)

    def test_answer_depends_on_challenge_and_password(self):
        answer = wire.challenge_answer("secret", bytes(range(16)))
        self.assertNotEqual(wire.challenge_answer("secret", bytes(16)), answer)
        self.assertNotEqual(wire.challenge_answer("Secret", bytes(range(16))), answer)


class OpenRequestTest(unittest.TestCase):
    def test_layout(self):
        answer = bytes(range(16))
        for create, code in ((True, "43"), (False, "4f")):
            with self.subTest(create=create):
                self.assertEqual(
                    wire.encode_open("sales", "admin", answer, create),
                    h("27000000" + code + "05000000 73616c6573 05000000 61646d696e 10000000"
                      "000102030405060708090a0b0c0d0e0f"))

    def test_first_request_stays_within_512_bytes(self):
        # 1 command byte + three counts of 4 + 16 answer bytes leaves 483 for the names.
        frame = wire.encode_open("d" * 478, "admin", bytes(16), True)
        self.assertEqual(wire.unpack_int32(frame), 512)
        with self.assertRaises(ProgrammingError):
            wire.encode_open("d" * 479, "admin", bytes(16), True)


class ExecuteRequestTest(unittest.TestCase):
    def test_without_parameters(self):
        self.assertEqual(wire.encode_execute("SELECT 1"),
                         h("0f000000 45 08000000 53454c4543542031 00 00"))

    def test_parameter_encoding(self):
        cases = [
            (None, "4e 00000000"),
            (42, "49 02000000 3432"),
            (0, "49 01000000 30"),
            (True, "49 01000000 31"),
            (2 ** 31 - 1, "49 0a000000" + b"2147483647".hex()),
            (-2 ** 31, "49 0b000000" + b"-2147483648".hex()),
            # Wider integers and floats go as text; the column's affinity makes numbers of them.
            (2 ** 31, "54 0a000000" + b"2147483648".hex()),
            (-2 ** 31 - 1, "54 0b000000" + b"-2147483649".hex()),
            (1.5, "54 03000000 312e35"),
            (1e100, "54 06000000" + b"1e+100".hex()),
            ("\u00e9", "54 02000000 c3a9"),
            ("", "54 00000000"),
            (b"\x00\xff", "42 02000000 00ff"),
            (b"", "42 00000000"),
            (bytearray(b"\x01"), "42 01000000 01"),
            (memoryview(b"\x02"), "42 01000000 02"),
            (datetime.date(2024, 2, 29), "54 0a000000" + b"2024-02-29".hex()),
            (datetime.datetime(2024, 2, 29, 13, 5), "54 13000000" + b"2024-02-29 13:05:00".hex()),
            (datetime.time(13, 5, 1), "54 08000000" + b"13:05:01".hex()),
        ]
        for value, entry in cases:
            with self.subTest(value=value):
                request = wire.encode_execute("?", [value])
                self.assertEqual(request[4:12], h("45 01000000 3f 00 01"))
                self.assertEqual(request[12:], h(entry))
                self.assertEqual(wire.unpack_int32(request), len(request) - 4)

    def test_entries_follow_in_order(self):
        request = wire.encode_execute("?", [1, None, "a"])
        self.assertEqual(request[10:], h("00 03 49 01000000 31 4e 00000000 54 01000000 61"))

    def test_refused_parameters(self):
        cases = [
            ([object()], ProgrammingError),
            ([{"a": 1}], ProgrammingError),
            ([1] * 256, ProgrammingError),
            (["\ud800"], DataError),
        ]
        for parameters, error in cases:
            with self.subTest(parameters=str(parameters)[:20]):
                with self.assertRaises(error):
                    wire.encode_execute("?", parameters)

    def test_255_parameters_fit_the_count_byte(self):
        request = wire.encode_execute("?", [None] * 255)
        self.assertEqual(request[11], 255)
        self.assertEqual(len(request), 12 + 255 * 5)

    def test_request_size_limit(self):
        # Payload: 'E', SQL count and 1 byte of SQL, 2 bytes, type byte, value count.
        overhead = 1 + 4 + 1 + 2 + 1 + 4
        largest = wire.encode_execute("?", [bytes(wire.MAX_PAYLOAD - overhead)])
        self.assertEqual(wire.unpack_int32(largest), wire.MAX_PAYLOAD)
        del largest
        with self.assertRaises(DataError):
            wire.encode_execute("?", [bytes(wire.MAX_PAYLOAD - overhead + 1)])


class ExecuteReplyTest(unittest.TestCase):
    def test_select_one(self):
        result = wire.decode_execute_reply(h("54 00000000 00000000 01000000 01000000 01000000 31"))
        self.assertEqual(result.rows, [("1",)])
        self.assertEqual(result.column_count, 1)

    def test_insert_without_rows(self):
        result = wire.decode_execute_reply(h("54 07000000 01000000 00000000 00000000"))
        self.assertEqual((result.last_row_id, result.changes, result.rows, result.column_count),
                         (7, 1, [], 0))

    def test_row_id_is_the_unsigned_low_32_bits(self):
        result = wire.decode_execute_reply(h("54 ffffffff 00000000 00000000 00000000"))
        self.assertEqual(result.last_row_id, 2 ** 32 - 1)

    def test_values(self):
        # Empty (NULL, empty text, empty blob), UTF-8 text, bytes that are not UTF-8.
        result = wire.decode_execute_reply(
            h("54 00000000 00000000 02000000 03000000"
              "00000000 02000000 c3a9 02000000 ff00"
              "01000000 61 00000000 00000000"))
        self.assertEqual(result.rows, [("", "\u00e9", b"\xff\x00"), ("a", "", "")])

    def test_error_replies(self):
        cases = [
            (0, DatabaseError),
            (1, OperationalError),
            (2, InternalError),
            (5, OperationalError),
            (18, DataError),
            (19, IntegrityError),
            (25, ProgrammingError),
            (99, DatabaseError),
        ]
        for code, error in cases:
            with self.subTest(code=code):
                payload = b"E" + wire.pack_int32(code) + wire.pack_int32(3) + b"bad"
                with self.assertRaises(error) as caught:
                    wire.decode_execute_reply(payload)
                self.assertIs(type(caught.exception), error)
                self.assertEqual((caught.exception.code, caught.exception.message), (code, "bad"))

    def test_not_authenticated_reply(self):
        with self.assertRaises(DatabaseError) as caught:
            wire.decode_execute_reply(h("45 00000000 1e000000") + b"Clientul nu este autentificat.")
        self.assertEqual(caught.exception.code, 0)
        self.assertEqual(caught.exception.message, "Clientul nu este autentificat.")

    def test_malformed_replies(self):
        cases = {
            "empty": "",
            "unknown kind": "58 00000000",
            "short result header": "54 00000000 00000000 00000000 000000",
            "negative rows": "54 00000000 00000000 ffffffff 01000000",
            "negative columns": "54 00000000 00000000 00000000 ffffffff",
            "rows without columns": "54 00000000 00000000 01000000 00000000",
            "missing value": "54 00000000 00000000 01000000 02000000 01000000 31",
            "cut value length": "54 00000000 00000000 01000000 01000000 0100",
            "cut value": "54 00000000 00000000 01000000 01000000 05000000 3132",
            "bytes after rows": "54 00000000 00000000 01000000 01000000 01000000 31 00",
            "short error header": "45 01000000 0000",
            "long error message": "45 01000000 05000000 616263",
            "short error message": "45 01000000 01000000 616263",
        }
        for name, payload in cases.items():
            with self.subTest(name):
                with self.assertRaises(ProtocolError):
                    wire.decode_execute_reply(h(payload))


if __name__ == "__main__":
    unittest.main()
