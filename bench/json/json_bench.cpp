/*
 * Times the JSON code on one request-shaped input, in both its typed and its dynamic form. Frame
 * builds a request whose raw args come from Args; one benchmark marshals it and another decodes
 * its text back into the same type. The other two take the args text alone, parsing it or printing
 * its parsed value with indents. Inputs are built before each timed loop, so the loops measure
 * only the JSON calls.
 */
#include <benchmark/benchmark.h>

#include "internal/base/json/json.h"
#include "internal/base/json/value.h"

namespace {

namespace json = zevra::base::json;

// A broker frame: a request with a verb, an actor and about 2 KiB of args.
struct Actor {
  std::string user;
  int64_t user_id = 0;
  std::string session_id;
  std::string remote_addr;
  std::string request_id;
  // Marshal and Decode go by this list of keys, so a renamed key changes what is written and what
  // a strict decode accepts.
  void JsonFields(json::Fields& f) {
    f("user", user);
    f("user_id", user_id);
    f("session_id", session_id, json::kOmitEmpty);
    f("remote_addr", remote_addr, json::kOmitEmpty);
    f("request_id", request_id, json::kOmitEmpty);
  }
};

struct Request {
  std::string id;
  std::string verb;
  json::Raw args;
  Actor actor;
  void JsonFields(json::Fields& f) {
    f("id", id);
    f("verb", verb);
    f("args", args, json::kOmitEmpty);
    f("actor", actor);
  }
};

std::string Args() {
  std::string s = "{\"rules\":[";
  // Size is tested before each rule is added, so the text always ends on a whole rule and comes
  // out a little over 2048 bytes.
  for (int i = 0; s.size() < 2048; ++i) {
    if (i > 0) s += ',';
    // The offset of 10 keeps the last pair at two digits: i = 0 gives 10, i = 5 gives 15.
    s += "{\"mac\":\"02:00:00:00:00:" + std::to_string(10 + i % 90) +
         "\",\"until\":\"2024-05-01T18:30:00Z\",\"person\":\"p" + std::to_string(i) + "\",\"blocked\":true}";
  }
  return s + "]}";
}

Request Frame() {
  Request r;
  r.id = "0123456789abcdef";
  r.verb = "core.pause.set";
  r.args = json::Raw(Args());
  r.actor = Actor{"ann", 7, "4f9c2d1e", "192.168.1.20:51234", "req-000123"};
  return r;
}

void BM_EncodeFrame(benchmark::State& state) {
  const Request r = Frame();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = json::Marshal(r);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeFrame);

void BM_DecodeFrame(benchmark::State& state) {
  const std::string text = *json::Marshal(Frame());
  json::DecodeOptions opts;
  opts.disallow_unknown_fields = true;
  for (auto _ : state) {
    auto r = json::Decode<Request>(text, opts);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeFrame);

// A verb reading its arguments as a dynamic document.
void BM_ParseArgs(benchmark::State& state) {
  const std::string text = Args();
  for (auto _ : state) {
    auto v = json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseArgs);

void BM_MarshalIndentArgs(benchmark::State& state) {
  const json::Value v = *json::Parse(Args());
  for (auto _ : state) {
    auto out = json::MarshalIndent(v);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_MarshalIndentArgs);

}  // namespace
