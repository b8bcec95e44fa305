/*
 * Checks the frame and JSON layer of the broker protocol against an in-memory stream and against
 * the generic JSON library. The frame tests put bytes into a MemStream, read them back in chosen
 * piece sizes, and look at its write list and read position to see what the code under test did.
 * The encoding and decoding tests use json::Marshal and json::Unmarshal as the reference: the
 * member by member writers and readers must give the same text, the same failures and the same
 * members. Reading is compared on handwritten bodies, encoder output and one-byte mutations of
 * both.
 */
#include "internal/broker/proto/proto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/fs/io.h"

namespace zevra::broker::proto {
namespace {

using base::errors::Result;
namespace errors = base::errors;
namespace fs = base::fs;

// A stream in memory: writes are recorded one by one and may be made to
// fail; reads hand out the input in pieces of at most `chunk` bytes.
struct MemStream {
  // One entry for each successful write, so a test can tell one write of header and body from two.
  std::vector<std::string> writes;
  // Compared with the number of writes recorded so far; -1 matches no count, so by default nothing
  // fails.
  int fail_write = -1;  // index of the write that fails
  std::string input;
  // Moves only by what Read hands out, so tests use it to see how much of the input was consumed.
  size_t pos = 0;
  // Small enough that a typical body takes several reads: a request for 20 bytes gets 7, and
  // asking for the rest gets 7 and then 6. A request for the 4 header bytes is still met at once.
  size_t chunk = 7;

  Result<size_t> Write(std::string_view data) {
    // A failed write is not recorded, so the count stays at fail_write and later writes fail too.
    if (static_cast<int>(writes.size()) == fail_write) return errors::New("write: broken pipe");
    writes.emplace_back(data);
    return data.size();
  }
  Result<size_t> Read(char* buf, size_t len) {
    if (pos >= input.size()) return fs::ErrEOF;
    // The smallest of the caller's room, the piece size and what is left, so a read may be short
    // but does not run past the buffer or the input.
    size_t n = std::min({len, chunk, input.size() - pos});
    std::copy_n(input.data() + pos, n, buf);
    pos += n;
    return n;
  }
  std::string written() const {
    std::string all;
    for (const auto& w : writes) all += w;
    return all;
  }
};

// Builds the big-endian length by hand, so that the expected bytes do not come from the code under
// test. For kMaxFrame, 0x00100000, the bytes are 00 10 00 00. The braces make a string of exactly
// four characters, zero bytes included.
std::string header(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

// What WriteEncodedFrame writes of body, in one write.
std::string framedAsWritten(std::string_view body) {
  MemStream s;
  EXPECT_TRUE(WriteEncodedFrame(s, body).ok());
  EXPECT_EQ(s.writes.size(), 1u);
  return s.written();
}

TEST(Frame, LargestBodyPassesAndOneByteMoreIsRefused) {
  // A JSON string of n characters is a body of n + 2 bytes.
  MemStream s;
  // The two quotes JSON adds bring this to exactly kMaxFrame bytes; the letter a needs no
  // escaping, so nothing else grows.
  const std::string largest(kMaxFrame - 2, 'a');
  ASSERT_TRUE(WriteFrame(s, largest).ok());
  ASSERT_EQ(s.writes.size(), 1u);  // header and body, as one write
  EXPECT_EQ(s.writes[0].substr(0, 4), header(kMaxFrame));
  EXPECT_EQ(s.writes[0].size(), 4 + kMaxFrame);

  // Feeds the written frame back as input. Nothing has been read from this stream yet, so pos is
  // still 0.
  s.input = s.written();
  s.chunk = 65536;
  std::string back;
  ASSERT_TRUE(ReadFrame(s, back).ok());
  EXPECT_EQ(back, largest);

  MemStream over;
  // One more letter makes a body of kMaxFrame + 1 bytes. The refusal has to come before the stream
  // is touched, which the empty write list shows.
  errors::Error err = WriteFrame(over, std::string(kMaxFrame - 1, 'a'));
  EXPECT_TRUE(errors::Is(err, ErrFrameTooLarge));
  EXPECT_EQ(err.message(), "proto: frame exceeds maximum size");
  EXPECT_TRUE(over.writes.empty());
}

TEST(Frame, OverlongHeaderIsRefusedWithoutReadingTheBody) {
  MemStream s;
  s.input = header(kMaxFrame + 1) + std::string(64, ' ');
  s.chunk = 4096;
  std::string target;
  EXPECT_TRUE(errors::Is(ReadFrame(s, target), ErrFrameTooLarge));
  // Bytes follow the header and the piece size would let them through, so stopping at 4 shows that
  // the one-shot read asked for the header alone.
  EXPECT_EQ(s.pos, 4u);
}

// The one-shot read and the reader that stays with its stream end alike,
// whatever pieces the bytes come in.
TEST(Frame, EndsOfTheStream) {
  struct Case {
    const char* name;
    std::string input;
    // Held as a pointer, so that the check below can recognise the clean end case by its address.
    const errors::Error* want;
  };
  // The inputs with zero bytes give their length, since a plain literal would end at the first
  // zero. In the body cut short, the header promises 10 bytes and 4 arrive. The bytes after the
  // overlong header make sure the length is what gets refused, not an early end of the stream.
  const Case cases[] = {
      {"nothing at all", "", &fs::ErrEOF},
      {"two header bytes", std::string("\0\0", 2), &fs::ErrUnexpectedEOF},
      {"three header bytes", std::string("\0\0\0", 3), &fs::ErrUnexpectedEOF},
      {"body cut short", header(10) + "{\"a\"", &fs::ErrUnexpectedEOF},
      {"a length over the limit", header(kMaxFrame + 1) + std::string(64, ' '), &ErrFrameTooLarge},
  };
  for (const Case& c : cases) {
    for (const bool kept : {false, true}) {
      for (const size_t chunk : {size_t{1}, size_t{4096}}) {
        SCOPED_TRACE(std::string(c.name) + (kept ? ", kept reader" : ", one shot") + ", chunk " +
                     std::to_string(chunk));
        MemStream s;
        s.input = c.input;
        s.chunk = chunk;
        Request r;
        // A new reader for each stream: bytes it had kept from another would be taken for the
        // start of this one.
        FrameReader in;
        errors::Error err = kept ? ReadFrame(in, s, r) : ReadFrame(s, r);
        EXPECT_TRUE(errors::Is(err, *c.want)) << err.message();
        // An end inside a frame must not also match ErrEOF, or a caller would take a cut message
        // for a peer that closed between frames.
        if (c.want != &fs::ErrEOF) {
          EXPECT_FALSE(errors::Is(err, fs::ErrEOF));
        }
      }
    }
  }
}

TEST(Frame, EmptyAndUndecodableBodiesFailToDecode) {
  // Each body comes in a complete frame with the right length, so the framing succeeds and the
  // failure has to come from decoding: no text at all, an array where an object is needed, and an
  // object that breaks off. None of these may look like the end of the stream or a size refusal.
  for (const std::string& body : {std::string(), std::string("[1,2]"), std::string("{\"id\":")}) {
    SCOPED_TRACE(body);
    MemStream s;
    s.input = header(static_cast<uint32_t>(body.size())) + body;
    Request r;
    errors::Error err = ReadFrame(s, r);
    EXPECT_FALSE(err.ok());
    EXPECT_FALSE(errors::Is(err, fs::ErrEOF));
    EXPECT_FALSE(errors::Is(err, ErrFrameTooLarge));
  }
}

TEST(Frame, FailedWriteIsReturned) {
  MemStream s;
  // The first write is the one refused. An empty Response encodes without trouble, so the message
  // can only be the stream's own.
  s.fail_write = 0;
  EXPECT_EQ(WriteFrame(s, Response{}).message(), "write: broken pipe");
  EXPECT_TRUE(s.writes.empty());
}

// The frames of one stream through one reader, whatever pieces the bytes
// come in: each comes out whole and in order, also when one read brings
// the end of one frame and the start of the next.
TEST(FrameReader, FramesOfOneStreamInAnyPieces) {
  // The long body needs many reads with small pieces, and the empty one is a frame of 4 header
  // bytes only. The frames take 11, 5004, 4 and 15 bytes, 5034 together, so the largest piece size
  // could deliver the whole stream in one read.
  const std::vector<std::string> bodies = {R"({"a":1})", std::string(5000, 'x'), "", R"({"b":"two"})"};
  std::string input;
  for (const std::string& b : bodies) input += header(static_cast<uint32_t>(b.size())) + b;
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}, size_t{1} << 20}) {
    SCOPED_TRACE(chunk);
    MemStream s;
    s.input = input;
    s.chunk = chunk;
    const ReadFn read = [&s](char* buf, size_t len) { return s.Read(buf, len); };
    FrameReader in;
    for (const std::string& want : bodies) {
      // Wait may read from the stream itself. It therefore comes before the position is noted, so
      // that only the reads of Next count below.
      ASSERT_TRUE(in.Wait(read).ok());
      // A whole frame said to be here is read without reading the stream,
      // and one not said to be here needs the stream.
      const bool whole = in.HasFrame();
      const size_t pos = s.pos;
      Result<std::string> got = in.Next(read);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, want);
      // Checks both directions: HasFrame true means the position did not move, and HasFrame false
      // means it did.
      EXPECT_EQ(whole, s.pos == pos) << want.size();
    }
    // The last frame must use up what was buffered; only then does the next Wait meet a clean end
    // between frames.
    EXPECT_FALSE(in.Buffered());
    EXPECT_TRUE(errors::Is(in.Wait(read), fs::ErrEOF));
  }
}

// Sends body through a real frame in 7-byte pieces. A decoding failure is recorded without
// stopping the test, and the request is returned as far as it was filled.
Request readRequest(const std::string& body) {
  MemStream s;
  s.input = header(static_cast<uint32_t>(body.size())) + body;
  Request r;
  errors::Error err = ReadFrame(s, r);
  EXPECT_TRUE(err.ok()) << err.message();
  return r;
}

TEST(Request, ArgumentsKeepTheirExactBytes) {
  struct Case {
    const char* body;
    bool empty;
    const char* args;
  };
  const Case cases[] = {
      {R"({"id":"1","verb":"core.ping","actor":{"user":"a","user_id":0}})", true, ""},
      {R"({"id":"1","verb":"core.ping","args":null,"actor":{"user":"a","user_id":0}})", false, "null"},
      {R"({"id":"1","verb":"core.ping","args": { "note" :  "x\u0041" } ,"actor":{"user":"a","user_id":0}})", false,
       R"({ "note" :  "x\u0041" })"},
      {R"({"id":"1","verb":"core.ping","args":[1, 2],"actor":{"user":"a","user_id":0}})", false, "[1, 2]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Request r = readRequest(c.body);
    EXPECT_EQ(r.Args.empty(), c.empty);
    EXPECT_EQ(r.Args.text(), c.args);
  }
}

TEST(Request, MissingVerbAndUnknownKeys) {
  // Unknown keys appear at both levels, one of them with a nested value that has to be skipped
  // whole before actor is reached.
  Request r = readRequest(R"({"id":"7","extra":{"deep":[1]},"actor":{"user":"u","user_id":3,"x":1}})");
  EXPECT_EQ(r.ID, "7");
  EXPECT_EQ(r.Verb, "");
  EXPECT_EQ(r.Actor.User, "u");
  EXPECT_EQ(r.Actor.UserID, 3);
}

TEST(Request, Encoding) {
  Request r;
  r.ID = "00ff";
  r.Verb = "core.ping";
  r.Actor.User = "admin";
  // The user_id is written even when it is 0, while empty arguments and the empty session, address
  // and request members are left out.
  EXPECT_EQ(*json::Marshal(r), R"({"id":"00ff","verb":"core.ping","actor":{"user":"admin","user_id":0}})");

  // Marshal compacts raw arguments: the spaces inside the braces are gone from the expected text.
  r.Args = json::Raw(R"({ "note": "hi" })");
  r.Actor = Actor{"admin", 4, "s1", "192.0.2.1", "req9"};
  EXPECT_EQ(*json::Marshal(r),
            R"({"id":"00ff","verb":"core.ping","args":{"note":"hi"},"actor":{"user":"admin","user_id":4,)"
            R"("session_id":"s1","remote_addr":"192.0.2.1","request_id":"req9"}})");

  // A null the caller sent is written as null, not left out as empty arguments are.
  r.Args = json::Raw("null");
  EXPECT_EQ(*json::Marshal(r), R"({"id":"00ff","verb":"core.ping","args":null,"actor":{"user":"admin","user_id":4,)"
                                R"("session_id":"s1","remote_addr":"192.0.2.1","request_id":"req9"}})");
}

TEST(Response, Encoding) {
  Response ok;
  ok.ID = "a";
  ok.OK = true;
  EXPECT_EQ(*json::Marshal(ok), R"({"id":"a","ok":true})");
  ok.Result = json::Raw(R"({"pong":true})");
  EXPECT_EQ(*json::Marshal(ok), R"({"id":"a","ok":true,"result":{"pong":true}})");

  Response failed;
  failed.ID = "b";
  failed.Error = Error{"EFAILED", "it broke"};
  EXPECT_EQ(*json::Marshal(failed), R"({"id":"b","ok":false,"error":{"code":"EFAILED","message":"it broke"}})");

  // An explicit null leaves the optional without a value, as if no error had been sent.
  Response back = *json::Decode<Response>(R"({"id":"b","ok":false,"error":null})");
  EXPECT_FALSE(back.Error.has_value());
  back = *json::Decode<Response>(R"({"id":"b","ok":false,"error":{"code":"EDENIED","message":"no"}})");
  ASSERT_TRUE(back.Error.has_value());
  EXPECT_EQ(*back.Error, (Error{"EDENIED", "no"}));
}

// The request written member by member is the text of its member list,
// with arguments and without, each actor member set and left out, texts
// that need escaping; arguments that are not JSON fail both ways.
TEST(Request, WrittenAsItsMemberListWritesIt) {
  std::vector<Request> cases;
  // The last text is broken JSON, there for the failure branch below. The one before it has spaces
  // that both encoders must remove in the same way.
  for (const char* args : {"", "null", R"( { "note" : "h\u00e9\ti" , "n": [1, 2.5e3, true] } )", "{\"a\":"}) {
    for (const Actor& actor : {Actor{}, Actor{"ad\"min\u2028", -4, "s\\1", "[::1]:80", "r\n9"},
                               Actor{"a", 1, "", "x", ""}, Actor{"", 0, "s", "", "r"}}) {
      Request r;
      // The control character makes the ID need escaping as well.
      r.ID = "00ff\x01";
      r.Verb = "core.ping";
      r.Args = json::Raw(args);
      r.Actor = actor;
      cases.push_back(r);
    }
  }
  for (const Request& r : cases) {
    base::errors::Result<std::string> want = json::Marshal(r);
    base::errors::Result<std::string> got = EncodeRequest(r);
    // Stops the test on a mismatch, because the lines below take the value or the error according
    // to want alone.
    ASSERT_EQ(got.ok(), want.ok()) << r.Args.view();
    base::errors::Result<std::string> frame = EncodeRequestFrame(r);
    ASSERT_EQ(frame.ok(), want.ok()) << r.Args.view();
    if (want.ok()) {
      EXPECT_EQ(*got, *want);
      // The expected frame is built from Marshal's text, so a fault shared by EncodeRequest and
      // EncodeRequestFrame would not hide itself.
      EXPECT_EQ(*frame, framedAsWritten(*want));
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
      EXPECT_EQ(frame.error().message(), want.error().message());
    }
  }
}

// The answer written member by member is the text of its member list, with
// a result and without, failed and not, with texts that need escaping: a
// member added to the list and not to the answer fails here.
TEST(Response, WrittenAsItsMemberListWritesIt) {
  // Inside this test the name means this struct, not the errors::Result brought in above.
  struct Result {
    int n = 0;
    std::string s;
    json::Raw raw;
    void JsonFields(json::Fields& f) {
      f("n", n);
      f("s", s);
      f("raw", raw, json::kOmitEmpty);
    }
  };
  std::vector<Response> cases;
  for (const bool ok : {true, false}) {
    for (const char* id : {"", "0123abcd", "q\"\\\n\u00e9"}) {
      Response r;
      r.ID = id;
      r.OK = ok;
      cases.push_back(r);
      // Marshalled first because EncodeResponse copies Result as it stands. The spaced raw member
      // is compacted here; put into the response directly, its spaces would stay in one text and
      // be removed from the other.
      r.Result = json::Raw(*json::Marshal(Result{7, "a\tb\u2028<", json::Raw(" [ 1 , {\"x\" : null} ] ")}));
      cases.push_back(r);
      r.Result = json::Raw("null");
      cases.push_back(r);
      // Clears the null result, so that this case has an error and no result member.
      r.Result = json::Raw();
      r.Error = Error{"EFAILED", "it \"broke\"\x01"};
      cases.push_back(r);
    }
  }
  for (const Response& r : cases) {
    EXPECT_EQ(EncodeResponse(r), *json::Marshal(r));
    EXPECT_EQ(*EncodeResponseFrame(r), framedAsWritten(*json::Marshal(r)));
  }
}

// A whole frame is refused past the largest body as a write of it is.
TEST(Response, WholeFrameOfTheLargestBodyAndOneByteMore) {
  Response r;
  r.OK = true;
  // The bytes of the body other than the letters: the answer without a result, the member's name
  // with its comma and colon, and two quotes. If the bare answer took 19 bytes, around would be 19
  // + 10 + 2 = 31, leaving kMaxFrame - 31 letters for a body of exactly kMaxFrame.
  const size_t around = EncodeResponse(r).size() + std::string_view(",\"result\":").size() + 2;
  r.Result = json::Raw("\"" + std::string(kMaxFrame - around, 'a') + "\"");
  Result<std::string> largest = EncodeResponseFrame(r);
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(*largest, framedAsWritten(EncodeResponse(r)));
  EXPECT_EQ(largest->size(), 4 + kMaxFrame);
  r.Result = json::Raw("\"" + std::string(kMaxFrame - around + 1, 'a') + "\"");
  EXPECT_TRUE(errors::Is(EncodeResponseFrame(r).error(), ErrFrameTooLarge));
}

// Every member of a request or an answer, and whether Args and Result
// are absent, in one text to compare.
std::string show(const Request& r) {
  // The plus sign keeps a present value apart from an absent one: arguments of -12 show as +-12,
  // and missing ones as a lone minus.
  return r.ID + "|" + r.Verb + "|" + (r.Args.empty() ? "-" : "+" + r.Args.text()) + "|" + r.Actor.User + "|" +
         std::to_string(r.Actor.UserID) + "|" + r.Actor.SessionID + "|" + r.Actor.RemoteAddr + "|" +
         r.Actor.RequestID;
}
std::string show(const Response& r) {
  return r.ID + "|" + (r.OK ? "ok" : "not ok") + "|" + (r.Result.empty() ? "-" : "+" + r.Result.text()) + "|" +
         (r.Error ? r.Error->Code + "|" + r.Error->Message : "no error");
}

// The bodies given, each also cut short by one byte at every place and
// with one byte put in place of another at every place.
std::vector<std::string> withEveryMutation(const std::vector<std::string>& bodies) {
  // A body of n bytes adds 14n mutations to itself: one with the byte dropped and 13 with it
  // replaced, so 60 bytes give 841 texts. An empty body adds none. The replacements include
  // quotes, separators, digits, control characters and a lone first byte of a two-byte UTF-8
  // sequence.
  std::vector<std::string> out = bodies;
  for (const std::string& b : bodies) {
    for (size_t i = 0; i < b.size(); ++i) {
      out.push_back(b.substr(0, i) + b.substr(i + 1));
      for (const char c : {'"', '\\', ' ', '0', '-', '9', '}', ',', ':', 'x', '\x01', '\x7f', '\xc3'}) {
        std::string m = b;
        m[i] = c;
        out.push_back(m);
      }
    }
  }
  return out;
}

// Read member by member, a body gives what json::Unmarshal gives: the same
// failure, the same members set and those it leaves out kept as they were,
// whether the body is one the encoder writes or anything else.
template <class T>
void expectReadAsUnmarshalReads(const std::vector<std::string>& bodies, const T& before,
                                base::errors::Error (*decode)(std::string_view, T&)) {
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 200));
    // Both targets start from the same filled value, so a member that one reader resets and the
    // other leaves alone shows up as a difference.
    T want = before;
    T got = before;
    const errors::Error want_err = json::Unmarshal(body, want);
    const errors::Error got_err = decode(body, got);
    EXPECT_EQ(got_err.message(), want_err.message());
    // Compared after failures too: a body that breaks off halfway must leave the same members set
    // by both readers.
    EXPECT_EQ(show(got), show(want));
  }
}

TEST(Request, ReadMemberByMemberAsUnmarshalReadsIt) {
  // Mostly bodies just off the encoder's form: spaces, changed order, repeated or unknown members,
  // nulls, and text after the end. The bracket and escaped quote inside strings catch a reader
  // that looks for the end of args without following strings. The user_id values include the
  // largest int64_t, 9223372036854775807, and the number one above it, which does not fit.
  std::vector<std::string> bodies = {
      R"({"id":"1","verb":"core.ping","args": { "note" :  "x\u0041" } ,"actor":{"user":"a","user_id":0}})",
      R"({"id":"1","verb":"core.ping","args":1 ,"actor":{"user":"a","user_id":0}})",
      R"({"id":"1","verb":"core.ping","args":"a\"}","actor":{"user":"a","user_id":0}})",
      R"({"id":"1","verb":"core.ping","args":[{"a":[]},"]"],"actor":{"user":"a","user_id":0}})",
      R"({"verb":"core.ping","id":"1","actor":{"user":"a","user_id":0}})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":0},"id":"2"})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":0,"user":"b"}})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":0,"extra":true}})",
      R"({"id":null,"verb":"v","actor":null})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":-0}})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":1.0}})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":1e2}})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":9223372036854775807}})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":9223372036854775808}})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":123456789012345678}})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":"7"}})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":0}} )",
      R"( {"id":"1","verb":"v","actor":{"user":"a","user_id":0}})",
      R"({"id":"1","verb":"v","actor":{"user":"a","user_id":0}}{})",
      "",
  };
  // The arguments nest as deep as the limit allows inside the request,
  // and one deeper (too long to be cut at every place).
  std::vector<std::string> deep;
  // The request object is a level of its own, so 999 brackets make 1000 levels and 1000 make 1001.
  for (const size_t depth : {999, 1000}) {
    deep.push_back(R"({"id":"1","verb":"v","args":)" + std::string(depth, '[') + std::string(depth, ']') +
                     R"(,"actor":{"user":"a","user_id":0}})");
  }
  for (const char* args : {"", "null", R"({"note":"hi"})", "[1,2.5e3,true,null]", "\"s\"", "-12"}) {
    for (const Actor& actor : {Actor{}, Actor{"ad\"min\u2028", -4, "s\\1", "[::1]:80", "r\n9"},
                               Actor{"a", 1, "", "x", ""}, Actor{"", 0, "s", "", "r"}, Actor{"u", 77, "s", "r", "q"}}) {
      Request r;
      r.ID = "00ff1234";
      r.Verb = "core.ping";
      r.Args = json::Raw(args);
      r.Actor = actor;
      // Each argument text above is empty or valid JSON, so the encoding succeeds and its value
      // can be taken unchecked.
      bodies.push_back(*EncodeRequest(r));
    }
  }
  // No member has its default value, so one that a body leaves out can be told from one that was
  // set to empty.
  Request before;
  before.ID = "old";
  before.Verb = "old.verb";
  before.Args = json::Raw("\"old\"");
  before.Actor = Actor{"old", 9, "old-session", "old-remote", "old-request"};
  expectReadAsUnmarshalReads<Request>(withEveryMutation(bodies), before, &DecodeRequest);
  // Not mutated: at more than 2000 bytes each, these would give over 28,000 texts apiece.
  expectReadAsUnmarshalReads<Request>(deep, before, &DecodeRequest);
}

TEST(Response, ReadMemberByMemberAsUnmarshalReadsIt) {
  // Covers the ways an answer can leave the encoder's form, among them a repeated result, error
  // members swapped, missing or unknown, and an error that is not an object. The first result of
  // the repeated pair holds a brace, an escaped quote and a bracket inside a string, none of which
  // may end the value.
  std::vector<std::string> bodies = {
      R"({"id":"a","ok":true,"result":{"pong":true} })",
      R"({"id":"a","ok":true,"result":true })",
      R"({"id":"a","ok":true,"result":{"s":"}\"]"},"result":[1]})",
      R"({"ok":true,"id":"a"})",
      R"({"id":"a","ok":1})",
      R"({"id":"a","ok":false,"error":null})",
      R"({"id":"a","ok":false,"error":{"message":"m","code":"c"}})",
      R"({"id":"a","ok":false,"error":{"code":"c","message":"m","extra":1}})",
      R"({"id":"a","ok":false,"error":{"code":"c"}})",
      R"({"id":"a","ok":false,"error":"EFAILED"})",
      R"({"id":"a","ok":false,"error":{"code":"c","message":"m"},"ok":true})",
      R"({"id":"a","ok":true})   )",
      R"({"id":"a","ok":true}])",
  };
  std::vector<std::string> deep;
  for (const size_t depth : {999, 1000}) {
    deep.push_back(R"({"id":"a","ok":true,"result":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  }
  for (const bool ok : {true, false}) {
    for (const char* id : {"", "0123abcd", "q\"\\\n\u00e9"}) {
      for (const char* result : {"", "null", R"({"pong":true,"broker":"1.2","uptime":-3,"served":"2024-01-02T03:04:05Z"})",
                                 "[]", "\"x\"", "0.5"}) {
        Response r;
        r.ID = id;
        r.OK = ok;
        // These texts are compact already, as EncodeResponse needs them to be.
        r.Result = json::Raw(result);
        bodies.push_back(EncodeResponse(r));
        // Result stays set, so bodies that carry both a result and an error are read as well.
        r.Error = Error{"EFAILED", "it \"broke\"\x01"};
        bodies.push_back(EncodeResponse(r));
        r.Error = Error{"EDENIED", "no"};
        bodies.push_back(EncodeResponse(r));
      }
    }
  }
  Response before;
  before.ID = "old";
  before.OK = true;
  before.Result = json::Raw("\"old\"");
  // With an error present beforehand, a body without one, or with only its code, shows whether old
  // parts are kept or cleared as Unmarshal does it.
  before.Error = Error{"EOLD", "old"};
  expectReadAsUnmarshalReads<Response>(withEveryMutation(bodies), before, &DecodeResponse);
  expectReadAsUnmarshalReads<Response>(deep, before, &DecodeResponse);
}

TEST(Error, IsAFailureThatKeepsItsCodeThroughWrapping) {
  errors::Error err = Errorf(kEBADARGS, "note must be %d characters or fewer", 128);
  EXPECT_EQ(err.message(), "EBADARGS: note must be 128 characters or fewer");
  // AsOuter looks at the failure itself and not inside wrappers, which is enough here because
  // Errorf puts the record on the outermost one. Message holds the text without the code; the
  // prefix in err.message() comes from String().
  const Error* e = errors::AsOuter<Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "EBADARGS");
  EXPECT_EQ(e->Message, "note must be 128 characters or fewer");

  // The %w verb keeps err as the cause. The outermost failure then carries no record, so AsOuter
  // finds nothing, while As follows the chain and still reaches the code.
  errors::Error wrapped = base::format::Errorf("pause: %w", err);
  EXPECT_EQ(errors::AsOuter<Error>(wrapped), nullptr);
  ASSERT_NE(errors::As<Error>(wrapped), nullptr);
  EXPECT_EQ(errors::As<Error>(wrapped)->Code, "EBADARGS");
}

}  // namespace
}  // namespace zevra::broker::proto
