/*
 * Runs LineReader over scripted inputs: a table of texts read in pieces of several sizes and from
 * memory, then the wording of the limit error, the bound on an endless line, recovery after a
 * failing source, and real descriptors. trickle supplies a text piece by piece and readAll drains
 * a reader into an Outcome, so a table case can compare both the lines given and the error that
 * stopped them. A pipe filled by a second thread exercises FromFd with a line longer than one
 * chunk.
 */
#include "internal/base/fs/line_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace zevra::base::fs {
namespace {

using errors::Error;

// Every line until the reader stops, and the error it stopped with.
struct Outcome {
  std::vector<std::string> lines;
  Error end;
};

Outcome readAll(LineReader& r) {
  Outcome o;
  for (;;) {
    Result<std::string> line = r.ReadLine();
    if (!line.ok()) {
      o.end = line.error();
      return o;
    }
    o.lines.push_back(*line);
  }
}

// Hands out text step bytes at a time, so lines straddle every boundary.
LineReader::Source trickle(std::string text, size_t step) {
  // The position is shared because std::function may copy the lambda; copies then go on from the
  // same place instead of starting the text again.
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), step, pos](char* buf, size_t len) -> Result<size_t> {
    size_t n = std::min({step, len, text.size() - *pos});
    std::copy_n(text.data() + *pos, n, buf);
    *pos += n;
    // Once the text is used up n is 0, which the reader takes as the end of the input.
    return n;
  };
}

// How a case is expected to stop: ErrEOF, ErrLineTooLong or ErrUnexpectedEOF, in that order.
enum class End { kEOF, kTooLong, kUnterminated };

TEST(LineReader, Cases) {
  struct Case {
    std::string name;
    std::string in;
    size_t max;
    LineOptions opts;
    std::vector<std::string> want;
    End end;
  };
  LineOptions crlf;
  crlf.strip_cr = true;
  LineOptions strict;
  strict.allow_unterminated = false;
  // The limit counts what is left after trimming: at 5, "abcde\r\n" passes with crlf, but fails
  // without it because the kept carriage return makes six bytes. A limit of 0 still admits empty
  // lines, so "\n\na\n" gives two of them before "a" fails.
  const Case cases[] = {
      {"empty input", "", 10, {}, {}, End::kEOF},
      {"one line", "abc\n", 10, {}, {"abc"}, End::kEOF},
      {"empty lines kept", "\n\nx\n", 10, {}, {"", "", "x"}, End::kEOF},
      {"last line without line feed", "a\nb", 10, {}, {"a", "b"}, End::kEOF},
      {"unterminated refused", "a\nb", 10, strict, {"a"}, End::kUnterminated},
      {"terminated passes strict", "a\nb\n", 10, strict, {"a", "b"}, End::kEOF},
      {"carriage return kept by default", "a\r\nb\r\n", 10, {}, {"a\r", "b\r"}, End::kEOF},
      {"carriage return dropped", "a\r\nb\r\n", 10, crlf, {"a", "b"}, End::kEOF},
      {"only the last carriage return goes", "a\r\r\n", 10, crlf, {"a\r"}, End::kEOF},
      {"carriage return inside a line stays", "a\rb\n", 10, crlf, {"a\rb"}, End::kEOF},
      {"carriage return of an unterminated line", "a\r", 10, crlf, {"a"}, End::kEOF},
      {"exactly the limit", "abcde\nx\n", 5, {}, {"abcde", "x"}, End::kEOF},
      {"one byte over", "abcdef\nx\n", 5, {}, {}, End::kTooLong},
      {"over after good lines", "ab\nabcdef\nx\n", 5, {}, {"ab"}, End::kTooLong},
      {"limit with carriage return dropped", "abcde\r\n", 5, crlf, {"abcde"}, End::kEOF},
      {"carriage return counts when kept", "abcde\r\n", 5, {}, {}, End::kTooLong},
      {"unterminated over the limit", "abcdef", 5, {}, {}, End::kTooLong},
      {"unterminated at the limit", "abcde", 5, {}, {"abcde"}, End::kEOF},
      {"zero limit", "\n\na\n", 0, {}, {"", ""}, End::kTooLong},
  };
  for (const auto& c : cases) {
    // Reads of one byte part a carriage return from its line feed, which needs the extra byte
    // ReadLine allows beyond the limit; 4096 delivers any text of the table in one read.
    for (size_t step : {size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(step));
      LineReader r(trickle(c.in, step), c.max, c.opts);
      Outcome o = readAll(r);
      EXPECT_EQ(o.lines, c.want);
      EXPECT_EQ(r.lines(), c.want.size());
      switch (c.end) {
        case End::kEOF: EXPECT_TRUE(errors::Is(o.end, ErrEOF)) << o.end.message(); break;
        case End::kTooLong: EXPECT_TRUE(errors::Is(o.end, ErrLineTooLong)) << o.end.message(); break;
        case End::kUnterminated: EXPECT_TRUE(errors::Is(o.end, ErrUnexpectedEOF)) << o.end.message(); break;
      }
      // The end is sticky: a reader never resumes after it.
      EXPECT_TRUE(errors::Is(r.ReadLine().error(), c.end == End::kEOF        ? ErrEOF
                                                   : c.end == End::kTooLong ? ErrLineTooLong
                                                                            : ErrUnexpectedEOF));
    }
    // The same from a string in memory.
    LineReader s = LineReader::FromString(c.in, c.max, c.opts);
    EXPECT_EQ(readAll(s).lines, c.want) << c.name;
  }
}

TEST(LineReader, TooLongNamesTheLimit) {
  // The line feed is already in the buffer, so the failure comes from take and not from the check
  // ReadLine makes before it asks for more.
  LineReader r = LineReader::FromString("0123456789\n", 4);
  EXPECT_EQ(r.ReadLine().error().message(), "line too long (longer than 4 bytes)");
}

// A peer sending one endless line must not make the reader take in more
// than about the limit before it gives up.
TEST(LineReader, EndlessLineReadsBoundedAmount) {
  size_t pulled = 0;
  LineReader r(
      [&](char* buf, size_t len) -> Result<size_t> {
        // Stops a reader without a bound after about a megabyte, with an error that fails the
        // check below instead of hanging the test.
        if (pulled > (1 << 20)) return Error::New("reader kept reading an endless line");
        std::fill_n(buf, len, 'x');
        pulled += len;
        return len;
      },
      1000);
  EXPECT_TRUE(errors::Is(r.ReadLine().error(), ErrLineTooLong));
  // The first chunk of 4096 bytes already exceeds the limit of 1000, so one pull is enough; the
  // bound of 9192 leaves room for one more.
  EXPECT_LT(pulled, size_t{1000 + 2 * 4096});
}

// A failing read (a deadline, say) is handed up without losing what was
// already read: the next call goes on with the same line.
TEST(LineReader, SourceErrorKeepsBufferedBytes) {
  const Error timeout = errors::New("i/o timeout");
  int call = 0;
  LineReader r(
      [&](char* buf, size_t) -> Result<size_t> {
        // The first ReadLine takes in "ab", finds no line feed, asks again and gets the timeout.
        // The second appends "c\n" to the kept bytes and returns "abc"; the third meets ErrEOF.
        switch (call++) {
          case 0: buf[0] = 'a'; buf[1] = 'b'; return size_t{2};
          case 1: return timeout;
          case 2: buf[0] = 'c'; buf[1] = '\n'; return size_t{2};
          default: return ErrEOF;  // a source may also end with ErrEOF
        }
      },
      10);
  EXPECT_TRUE(errors::Is(r.ReadLine().error(), timeout));
  Result<std::string> line = r.ReadLine();
  ASSERT_TRUE(line.ok()) << line.error().message();
  EXPECT_EQ(*line, "abc");
  EXPECT_TRUE(errors::Is(r.ReadLine().error(), ErrEOF));
}

TEST(LineReader, FromDescriptor) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The writer runs beside the reader and closes its end when done; without that close the last
  // read would wait forever instead of reporting the end.
  std::thread writer([w = p[1]] {
    const std::string text = "first\r\nsecond\r\n" + std::string(5000, 'z') + "\nlast";
    for (size_t off = 0; off < text.size();) {
      ssize_t n = ::write(w, text.data() + off, std::min<size_t>(700, text.size() - off));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(w);
  });
  // The options are positional: strip_cr, then allow_unterminated. The first drops the carriage
  // returns after "first" and "second", the second lets "last" through without a line feed.
  LineReader r = LineReader::FromFd(p[0], 6000, LineOptions{true, true});
  Outcome o = readAll(r);
  // Joining after readAll cannot block on a full pipe, since the reader has drained it up to the
  // writer's close.
  writer.join();
  ::close(p[0]);
  ASSERT_EQ(o.lines.size(), 4u);
  EXPECT_EQ(o.lines[0], "first");
  EXPECT_EQ(o.lines[1], "second");
  EXPECT_EQ(o.lines[2], std::string(5000, 'z'));
  EXPECT_EQ(o.lines[3], "last");
  EXPECT_TRUE(errors::Is(o.end, ErrEOF));
}

TEST(LineReader, ReadFailureOfDescriptor) {
  // No descriptor is ever -1, so read fails with EBADF, and FromFd passes that on as an error
  // instead of an end of input.
  LineReader r = LineReader::FromFd(-1, 10);
  Error err = r.ReadLine().error();
  EXPECT_EQ(err.message(), "read: bad file descriptor");
}

}  // namespace
}  // namespace zevra::base::fs
