// A protocol past its greeting, with a real temporary data directory and a
// settings file naming it, for driving the database commands through whole
// request and reply cycles on bytes in memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto.h"
#include "protocol/protocol.h"
#include "protocol/wire.h"

using bytes = std::vector<uint8_t>;

// A request payload, built field by field.
struct request {
  bytes payload;
  request &byte(uint8_t value) {
    payload.push_back(value);
    return *this;
  }
  request &int32(int32_t value) {
    uint8_t encoded[4];
    wire::put_int32(encoded, value);
    payload.insert(payload.end(), encoded, encoded + 4);
    return *this;
  }
  request &raw(std::string_view text) {
    payload.insert(payload.end(), text.begin(), text.end());
    return *this;
  }
  request &string(std::string_view text) { return int32(static_cast<int32_t>(text.size())).raw(text); }
  request &string(const bytes &value) {
    int32(static_cast<int32_t>(value.size()));
    payload.insert(payload.end(), value.begin(), value.end());
    return *this;
  }
};

inline bytes as_bytes(std::string_view text) { return bytes(text.begin(), text.end()); }

// The payload behind its 4-byte length.
inline bytes framed(const bytes &payload) {
  bytes frame(4 + payload.size());
  wire::put_int32(frame.data(), static_cast<int32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), frame.begin() + 4);
  return frame;
}

// The frame of the error reply: code and message.
inline bytes error_reply(int32_t code, std::string_view message) {
  request r;
  r.byte('E').int32(code).string(message);
  return framed(r.payload);
}

// HMAC-MD5 of the challenge keyed with MD5 of the password: the password field.
inline bytes challenge_answer(std::string_view password, const uint8_t *challenge) {
  uint8_t digest[md5_digest_size];
  uint8_t answer[md5_digest_size];
  EXPECT_EQ(crypto_md5(reinterpret_cast<const uint8_t *>(password.data()), password.size(), digest), 0);
  EXPECT_EQ(crypto_hmac_md5(digest, sizeof digest, challenge, wire::challenge_size, answer), 0);
  return bytes(answer, answer + sizeof answer);
}

class database_fixture : public testing::Test {
 protected:
  std::filesystem::path root;      // everything the test makes lies below this
  std::filesystem::path data_dir;  // root/data, the DataDir setting
  protocol *p = nullptr;

  void SetUp() override {
    std::random_device random;
    root = std::filesystem::temp_directory_path() / ("velmora-db-test-" + std::to_string(random()));
    data_dir = root / "data";
    std::filesystem::create_directories(data_dir);
    static std::string variable;  // putenv keeps the pointer
    variable = std::string("VELMORA_CONFIG=") + (root / "velmora.conf").string();
    putenv(variable.data());
    write_settings("DataDir = " + data_dir.string() + "\nAdminPassword = secret\n");
    p = new_greeted_protocol();
  }

  void TearDown() override {
    protocol_free(p);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }

  void write_settings(const std::string &text) { std::ofstream(root / "velmora.conf") << text; }

  static protocol *new_greeted_protocol() {
    protocol *fresh = protocol_new();
    const uint8_t greeting = wire::greeting;
    EXPECT_EQ(protocol_feed(fresh, &greeting, 1), 0);
    take_reply(fresh);
    return fresh;
  }

  // Frames the payload, feeds it in one chunk, serves it and takes the whole reply.
  static bytes exchange(protocol *on, const bytes &payload) {
    bytes frame = framed(payload);
    EXPECT_EQ(protocol_feed(on, frame.data(), static_cast<int32_t>(frame.size())), 0);
    EXPECT_EQ(protocol_request_ready(on), 1);
    protocol_process(on);
    return take_reply(on);
  }
  bytes exchange(const bytes &payload) { return exchange(p, payload); }
  bytes exchange(const request &r) { return exchange(p, r.payload); }

  static bytes take_reply(protocol *on) {
    const uint8_t *start = nullptr;
    int32_t count = 0;
    protocol_pending_output(on, &start, &count);
    bytes reply(start, start + count);
    if (count > 0) protocol_output_sent(on, count);
    return reply;
  }

  bytes answer(std::string_view password = "secret") const { return challenge_answer(password, p->challenge); }

  request open_request(uint8_t code, std::string_view name) const {
    request r;
    r.byte(code).string(name).string("admin").string(answer());
    return r;
  }

  // Opens (creating when missing) the named database; the reply's status byte.
  int open(std::string_view name, uint8_t code = wire::command_create) {
    bytes reply = exchange(open_request(code, name));
    EXPECT_EQ(reply.size(), 5u);
    return reply.size() == 5 ? reply[4] : -1;
  }

  // An execute request with the parameter entries already encoded in `entries`.
  bytes execute(std::string_view sql, uint8_t count = 0, const bytes &entries = {}) {
    request r;
    r.byte('E').string(sql).byte(0).byte(count);
    r.payload.insert(r.payload.end(), entries.begin(), entries.end());
    return exchange(r);
  }
};

// The values of a result reply, row after row, after checking that the frame is
// whole: -1 rows when it is no result reply or its counts disagree with its bytes.
struct result {
  int32_t row_id = 0, changes = 0, rows = -1, columns = 0;
  std::vector<std::string> values;
};

inline result result_of(const bytes &reply) {
  result r;
  if (reply.size() < 21 || reply[4] != 'T' || wire::get_int32(reply.data()) != static_cast<int32_t>(reply.size() - 4)) {
    return r;
  }
  r.row_id = wire::get_int32(&reply[5]);
  r.changes = wire::get_int32(&reply[9]);
  int32_t rows = wire::get_int32(&reply[13]);
  r.columns = wire::get_int32(&reply[17]);
  size_t at = 21;
  for (int64_t i = 0; i < static_cast<int64_t>(rows) * r.columns; i++) {
    if (at + 4 > reply.size()) return r;
    int32_t length = wire::get_int32(&reply[at]);
    at += 4;
    if (length < 0 || at + length > reply.size()) return r;
    r.values.emplace_back(reply.begin() + at, reply.begin() + at + length);
    at += length;
  }
  if (at == reply.size()) r.rows = rows;
  return r;
}
