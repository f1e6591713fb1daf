// The protocol state machine fed from bytes in memory: greeting, framing in
// every chunking, the size limits, and the reply handed out across partial sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace {

using bytes = std::vector<uint8_t>;
using protocol_ptr = std::unique_ptr<protocol, decltype(&protocol_free)>;

// Drives the protocol object from memory, with no socket. feed hands it a chunk as if it were just
// read, pending copies the unsent reply bytes, and take_reply also reports them sent. greeted
// returns an object past the one-byte 'H' greeting with its 20-byte challenge reply already taken.
// frame and header build a 4-byte length header with wire::put_int32, which the greeting test
// shows is low byte first (16 is 0x10, 0, 0, 0). make_protocol wraps the object in a unique_ptr,
// so protocol_free runs on every exit, including a failed ASSERT.
protocol_ptr make_protocol() { return protocol_ptr(protocol_new(), &protocol_free); }

// The header counts only the payload: {'X', 'y', 'z'} gives seven bytes starting 3, 0, 0, 0.
bytes frame(const bytes &payload) {
  bytes out(4 + payload.size());
  wire::put_int32(out.data(), static_cast<int32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// Header alone, so a test can declare a length, even a negative or oversized one, without sending
// a payload.
bytes header(int32_t declared) {
  bytes out(4);
  wire::put_int32(out.data(), declared);
  return out;
}

int feed(protocol *p, const bytes &chunk) {
  return protocol_feed(p, chunk.data(), static_cast<int32_t>(chunk.size()));
}

// Feeds `data` in chunks of `size` bytes; returns the first non-zero result.
int feed_in_chunks(protocol *p, const bytes &data, size_t size) {
  // The last chunk may be short: seven bytes at size 3 go as 3, 3 and 1, and feeding stops at the
  // first failure.
  for (size_t at = 0; at < data.size(); at += size) {
    bytes chunk(data.begin() + at, data.begin() + std::min(data.size(), at + size));
    int r = feed(p, chunk);
    if (r != 0) return r;
  }
  return 0;
}

bytes pending(protocol *p) {
  const uint8_t *start = nullptr;
  int32_t count = 0;
  protocol_pending_output(p, &start, &count);
  return bytes(start, start + count);
}

// Hands the whole pending reply out and reports it sent.
bytes take_reply(protocol *p) {
  bytes reply = pending(p);
  // Reports the bytes sent only when there are some, so protocol_output_sent is never called with
  // zero.
  if (!reply.empty()) protocol_output_sent(p, static_cast<int32_t>(reply.size()));
  return reply;
}

protocol_ptr greeted() {
  protocol_ptr p = make_protocol();
  // EXPECT rather than ASSERT, because ASSERT can only be used in a function that returns void.
  EXPECT_EQ(feed(p.get(), {'H'}), 0);
  take_reply(p.get());
  return p;
}

TEST(ProtocolGreeting, SingleHGetsAChallengeFrame) {
  protocol_ptr p = make_protocol();
  ASSERT_EQ(feed(p.get(), {'H'}), 0);
  EXPECT_EQ(p->state, protocol_state_greeted);
  EXPECT_EQ(protocol_reply_pending(p.get()), 1);
  EXPECT_EQ(protocol_request_ready(p.get()), 0);
  bytes reply = take_reply(p.get());
  // Twenty bytes are the 4-byte header declaring 16, then the 16-byte challenge.
  ASSERT_EQ(reply.size(), 20u);
  EXPECT_EQ(bytes(reply.begin(), reply.begin() + 4), (bytes{0x10, 0, 0, 0}));
  EXPECT_EQ(bytes(reply.begin() + 4, reply.end()), bytes(p->challenge, p->challenge + 16));
  EXPECT_EQ(protocol_reply_pending(p.get()), 0);
}

TEST(ProtocolGreeting, AnythingElseFirstBreaksTheProtocol) {
  // Any first chunk other than the single byte 'H' returns -1: two bytes, a lowercase h, a zero
  // byte, or a whole frame.
  for (const bytes &first : {bytes{'H', 'H'}, bytes{'H', 0}, bytes{'h'}, bytes{0}, bytes{1, 0, 0, 0, 'X'}}) {
    protocol_ptr p = make_protocol();
    EXPECT_EQ(feed(p.get(), first), -1) << first.size();
  }
}

TEST(ProtocolGreeting, ChallengesDifferBetweenConnections) {
  protocol_ptr a = greeted();
  protocol_ptr b = greeted();
  EXPECT_NE(bytes(a->challenge, a->challenge + 16), bytes(b->challenge, b->challenge + 16));
}

TEST(ProtocolGreeting, HAfterTheGreetingIsAHeaderByte) {
  protocol_ptr p = greeted();
  // 'H' (0x48) as the first header byte declares 72 payload bytes.
  ASSERT_EQ(feed(p.get(), {'H', 0, 0, 0}), 0);
  // A header declaring 72 is not ready until all 72 payload bytes have arrived.
  EXPECT_EQ(protocol_request_ready(p.get()), 0);
  ASSERT_EQ(feed(p.get(), bytes(72, 'X')), 0);
  EXPECT_EQ(protocol_request_ready(p.get()), 1);
}

TEST(ProtocolFraming, EveryChunkingGivesTheSameReply) {
  bytes request = frame({'X', 'y', 'z'});
  bytes expected;
  // Chunk sizes run from 1 to 7, where 7 is the whole frame in one feed; the first reply becomes
  // the reference.
  for (size_t size = 1; size <= request.size(); size++) {
    protocol_ptr p = greeted();
    ASSERT_EQ(feed_in_chunks(p.get(), request, size), 0) << size;
    ASSERT_EQ(protocol_request_ready(p.get()), 1) << size;
    protocol_process(p.get());
    bytes reply = take_reply(p.get());
    if (expected.empty()) expected = reply;
    EXPECT_EQ(reply, expected) << "chunk size " << size;
  }
  // Twenty-eight is 4 header bytes plus the 24-byte text "Invalid command code (X)".
  EXPECT_EQ(expected.size(), 28u);
}

TEST(ProtocolFraming, PayloadLimits) {
  // In the greeted state the payload may be at most 512 bytes, in the opened state at most
  // wire::max_payload; a negative length fails in both.
  struct row {
    int32_t state;
    int32_t declared;
    int result;
  } rows[] = {
      {protocol_state_greeted, 512, 0},
      {protocol_state_greeted, 513, -1},
      {protocol_state_greeted, -1, -1},
      {protocol_state_opened, 513, 0},
      {protocol_state_opened, 100000, 0},
      {protocol_state_opened, wire::max_payload, 0},
      {protocol_state_opened, wire::max_payload + 1, -1},
      {protocol_state_opened, -5, -1},
  };
  for (const row &r : rows) {
    protocol_ptr p = greeted();
    // The state is set directly, so the opened limits can be reached without an open request.
    p->state = r.state;
    bytes h = header(r.declared);
    // The verdict comes with the fourth header byte, also when it arrives alone.
    ASSERT_EQ(feed(p.get(), bytes(h.begin(), h.begin() + 3)), 0);
    EXPECT_EQ(feed(p.get(), bytes(h.begin() + 3, h.end())), r.result) << r.state << " " << r.declared;
  }
}

TEST(ProtocolFraming, LargeRequestCompletesInStateTwo) {
  protocol_ptr p = greeted();
  p->state = protocol_state_opened;
  bytes payload(5000, 'Q');
  // Sent as 5004 bytes: four chunks of 1024, then one of 908.
  ASSERT_EQ(feed_in_chunks(p.get(), frame(payload), 1024), 0);
  EXPECT_EQ(protocol_request_ready(p.get()), 1);
  EXPECT_EQ(frame_payload_length(p->input), 5000);
}

TEST(ProtocolFraming, BytesAfterACompleteFrameAreDiscarded) {
  protocol_ptr p = greeted();
  bytes chunk = frame({'X'});
  chunk.insert(chunk.end(), {1, 0, 0, 0, 'Y'});
  ASSERT_EQ(feed(p.get(), chunk), 0);
  ASSERT_EQ(protocol_request_ready(p.get()), 1);
  // The five extra bytes were dropped, and the input holds only the first frame.
  EXPECT_EQ(buffer_length(p->input), 5u);
  protocol_process(p.get());
  bytes reply = take_reply(p.get());
  // Index 4 + 22 skips the header and "Invalid command code (", landing on the echoed code byte.
  EXPECT_EQ(reply[4 + 22], 'X');
  // Nothing of the discarded request remains: the next frame starts afresh.
  ASSERT_EQ(feed(p.get(), frame({'Z'})), 0);
  protocol_process(p.get());
  EXPECT_EQ(take_reply(p.get())[4 + 22], 'Z');
}

TEST(ProtocolFraming, EmptyPayloadCompletesWithItsHeader) {
  protocol_ptr p = greeted();
  ASSERT_EQ(feed(p.get(), header(0)), 0);
  EXPECT_EQ(protocol_request_ready(p.get()), 1);
}

TEST(ProtocolFraming, ChunkWhileARequestWaitsBreaksTheProtocol) {
  // Once a request waits unprocessed, any further chunk fails, even a single byte.
  for (const bytes &extra : {bytes{0}, bytes{'H'}, frame({'E'})}) {
    protocol_ptr p = greeted();
    ASSERT_EQ(feed(p.get(), frame({'X'})), 0);
    EXPECT_EQ(feed(p.get(), extra), -1);
  }
}

TEST(ProtocolInvalidCommand, ReplyByteForByte) {
  struct row {
    bytes payload;
    bytes expected;
  } rows[] = {
      {{'X'}, frame({'I', 'n', 'v', 'a', 'l', 'i', 'd', ' ', 'c', 'o', 'm', 'm', 'a', 'n', 'd', ' ', 'c', 'o',
                     'd', 'e', ' ', '(', 'X', ')'})},
      {{}, frame({'I', 'n', 'v', 'a', 'l', 'i', 'd', ' ', 'c', 'o', 'm', 'm', 'a', 'n', 'd', ' ', 'c', 'o', 'd',
                  'e', ' ', '(', 0, ')'})},
      {{0xE9, 1, 2}, frame({'I', 'n', 'v', 'a', 'l', 'i', 'd', ' ', 'c', 'o', 'm', 'm', 'a', 'n', 'd', ' ', 'c',
                            'o', 'd', 'e', ' ', '(', 0xE9, ')'})},
  };
  for (const row &r : rows) {
    protocol_ptr p = greeted();
    ASSERT_EQ(feed(p.get(), frame(r.payload)), 0);
    protocol_process(p.get());
    EXPECT_EQ(protocol_request_ready(p.get()), 0);
    EXPECT_EQ(protocol_reply_pending(p.get()), 1);
    // Processing empties the input and leaves the state at greeted.
    EXPECT_EQ(buffer_length(p->input), 0u);
    EXPECT_EQ(p->state, protocol_state_greeted);
    EXPECT_EQ(take_reply(p.get()), r.expected);
  }
}

TEST(ProtocolReply, HandedOutAcrossPartialSends) {
  protocol_ptr p = make_protocol();
  ASSERT_EQ(feed(p.get(), {'H'}), 0);
  bytes whole = pending(p.get());
  ASSERT_EQ(whole.size(), 20u);
  // The reply goes out as 7 bytes, then 13; once all 20 are sent the count returns to 0 and the
  // buffer is back at capacity 1024.
  protocol_output_sent(p.get(), 7);
  EXPECT_EQ(pending(p.get()), bytes(whole.begin() + 7, whole.end()));
  EXPECT_EQ(protocol_reply_pending(p.get()), 1);
  protocol_output_sent(p.get(), 13);
  EXPECT_EQ(protocol_reply_pending(p.get()), 0);
  EXPECT_EQ(p->bytes_sent, 0);
  EXPECT_EQ(p->output->capacity, 1024);
  EXPECT_TRUE(pending(p.get()).empty());
}

TEST(ProtocolReply, NextRequestAssemblesWhileAReplyIsPending) {
  protocol_ptr p = greeted();
  ASSERT_EQ(feed(p.get(), frame({'X'})), 0);
  protocol_process(p.get());
  // Three of the 28 reply bytes are sent, which leaves 25 still to go.
  protocol_output_sent(p.get(), 3);
  // The next request may arrive while the reply is still going out.
  ASSERT_EQ(feed(p.get(), frame({'Y'})), 0);
  EXPECT_EQ(protocol_request_ready(p.get()), 1);
  EXPECT_EQ(protocol_reply_pending(p.get()), 1);
  bytes rest = take_reply(p.get());
  EXPECT_EQ(rest.size(), 25u);
  EXPECT_EQ(rest.back(), ')');
  // The second request is processed only after the first reply has been drained.
  protocol_process(p.get());
  EXPECT_EQ(take_reply(p.get())[4 + 22], 'Y');
}

}  // namespace
