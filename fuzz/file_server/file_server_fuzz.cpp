// A file of arbitrary bytes served by the static file server to a request
// with arbitrary Range, If-Range and other conditional fields: nothing may
// crash, and the answer is one the fields allow. A 200 carries the whole
// file; a 206 the bytes its Content-Range names, or at most 16 parts that
// share no byte, each the bytes it names; 304, 412 and 416 no file at all.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/exchange.h"
#include "fuzz/loop_threads.h"
#include "fuzz/scratch.h"
#include "internal/base/http/conn.h"
#include "internal/base/http/file_server.h"
#include "internal/base/http/server.h"

namespace {

namespace http = zevra::base::http;
using zevra::base::time::kSecond;

// The abort is what makes the fuzzer record the input. Since it never returns, callers go straight
// on to use the values they just checked.
[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s:\n%s\n", what, detail.c_str());
  std::abort();
}

// The line break before the name keeps a match to the start of a line, with the name's case
// exactly as given. The 4 skipped bytes are that break and the colon with its space. An absent
// field and an empty one both give an empty string.
std::string FieldOf(const std::string& head, const std::string& name) {
  const size_t at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

// The bytes a Content-Range value names, checked against the file.
void CheckPart(const std::string& content_range, const std::string& part, const std::string& file) {
  unsigned long long first = 0, last = 0, size = 0;
  if (std::sscanf(content_range.c_str(), "bytes %llu-%llu/%llu", &first, &last, &size) != 3) {
    Fail("a Content-Range that does not read", content_range);
  }
  // This must come before the subtraction below. For a file of 10 bytes, "bytes 2-5/10" passes and
  // names the 4 bytes from offset 2, while no range at all passes for an empty file.
  if (size != file.size() || first > last || last >= size) Fail("a Content-Range outside the file", content_range);
  if (part != file.substr(first, last - first + 1)) Fail("a part is not the bytes it names", content_range);
}

// The handler reads the tag and the path from this object while it serves, so the tag has to be
// set before Exchange is called.
struct Served {
  http::Server server;
  std::string etag;
  const std::string path = zevra::fuzz::ScratchDir() + "/file.txt";

  Served()
      : server([this](http::ResponseWriter& w, http::Request& r) {
          if (!etag.empty()) w.header().Set("Etag", etag);
          http::ServeFile(w, r, path);
        }) {
    // Both limits lie well below the 20 seconds Exchange waits for an answer.
    server.read_timeout = 2 * kSecond;
    server.write_timeout = 2 * kSecond;
    server.error_log = zevra::base::log::Logger("", [](std::string_view) {});
  }

  std::string Exchange(const std::string& request) { return zevra::fuzz::Exchange(server, request); }
};

// A line break left in the value would end the field and let the input add fields of its own or
// end the header early. Other control bytes stay in.
std::string FieldValue(FuzzedDataProvider& in) {
  std::string v = in.ConsumeRandomLengthString(96);
  v.erase(std::remove_if(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }), v.end());
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Served served_once;
  Served* served = &served_once;
  FuzzedDataProvider in(data, size);
  // A strong tag, a weak one or none: a weak tag never satisfies If-Range or If-Match, and without
  // a tag only the modification time is left to compare.
  served->etag = in.ConsumeBool() ? "\"v1\"" : in.ConsumeBool() ? "W/\"v1\"" : "";
  const bool head = in.ConsumeBool();
  static const char* const fields[] = {"Range",         "If-Range",          "If-Match",
                                       "If-None-Match", "If-Modified-Since", "If-Unmodified-Since"};
  std::string request = std::string(head ? "HEAD" : "GET") + " /file.txt HTTP/1.1\r\nHost: x\r\n";
  for (const char* f : fields) {
    if (in.ConsumeBool()) request += std::string(f) + ": " + FieldValue(in) + "\r\n";
  }
  // The server closes after this one answer, so all that follows the header can be taken as its
  // body.
  request += "Connection: close\r\n\r\n";
  const std::string file = in.ConsumeRemainingBytesAsString();
  // The file is rewritten for each input and closed before the request, as buffered bytes would
  // not yet be there for the server to read.
  FILE* f = std::fopen(served->path.c_str(), "wb");
  if (f == nullptr) std::abort();
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  // A known modification time: Tue, 14 Nov 2023 22:13:20 GMT.
  struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ::utimensat(AT_FDCWD, served->path.c_str(), times, 0);

  const std::string out = served->Exchange(request);
  const size_t end = out.find("\r\n\r\n");
  if (out.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) Fail("not an answer", out);
  // The last field's line break is kept, because FieldOf looks for one to end a value.
  const std::string head_text = out.substr(0, end + 2);
  const std::string body = out.substr(end + 4);
  const int code = std::atoi(out.c_str() + 9);
  // A field the server refuses to read (a control byte in it, say) is
  // answered before any handler, whatever the method.
  if (code == 400) return 0;
  if (head) {
    if (!body.empty()) Fail("a body to HEAD", out);
    return 0;
  }
  switch (code) {
    case 200:
      if (body != file) Fail("a 200 that is not the whole file", request + "\n---\n" + head_text);
      break;
    case 206: {
      const std::string type = FieldOf(head_text, "Content-Type");
      const std::string multi = "multipart/byteranges; boundary=";
      if (type.rfind(multi, 0) != 0) {
        CheckPart(FieldOf(head_text, "Content-Range"), body, file);
        break;
      }
      // At the top of each turn below, at stands on a delimiter.
      const std::string delim = "--" + type.substr(multi.size());
      std::vector<std::pair<unsigned long long, unsigned long long>> spans;
      size_t at = 0;
      for (;;) {
        if (body.compare(at, delim.size(), delim) != 0) Fail("a part without its boundary", body.substr(at));
        at += delim.size();
        if (body.compare(at, 4, "--\r\n") == 0 && at + 4 == body.size()) break;
        const size_t part_head_end = body.find("\r\n\r\n", at);
        if (part_head_end == std::string::npos) Fail("a part without its head", body.substr(at));
        // This starts with the line break that ends the boundary line, so FieldOf finds even the
        // part's first field.
        const std::string part_head = body.substr(at, part_head_end + 2 - at);
        const std::string range = FieldOf(part_head, "Content-Range");
        unsigned long long first = 0, last = 0;
        if (std::sscanf(range.c_str(), "bytes %llu-%llu", &first, &last) != 2) Fail("a part's range", range);
        const size_t data_start = part_head_end + 4;
        // The first delimiter found ends the part, which relies on the boundary not occurring in
        // the file's own bytes.
        const size_t next = body.find("\r\n" + delim, data_start);
        if (next == std::string::npos) Fail("a part that does not end", body.substr(at));
        CheckPart(range, body.substr(data_start, next - data_start), file);
        spans.emplace_back(first, last);
        at = next + 2;
      }
      if (spans.size() < 2 || spans.size() > 16) Fail("a multipart answer of too many or too few parts", request);
      std::sort(spans.begin(), spans.end());
      for (size_t i = 1; i < spans.size(); ++i) {
        // Once sorted, comparing neighbours is enough: 0-4 and 5-9 pass, 0-4 and 4-9 share byte 4.
        if (spans[i].first <= spans[i - 1].second) Fail("parts that share bytes", request);
      }
      break;
    }
    case 304:
    case 412:
      if (!body.empty()) Fail("a body with no file expected", out);
      break;
    case 416: break;
    default: Fail("an unexpected status", request + "\n---\n" + head_text);
  }
  return 0;
}
