// The system module on this machine, read as zevra-api reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/modules/harness.h"

namespace zevra::modtest {
namespace {

int64_t cpuinfoProcessors() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  int64_t n = 0;
  while (std::getline(in, line)) n += line.rfind("processor", 0) == 0;
  return n;
}

int64_t nproc() {
  std::string out;
  testsupport::Sh("nproc", &out);
  return std::stoll(out);
}

TEST(SysModule, ReportsThisMachine) {
  for (bool with_broker : {true, false}) {
    SCOPED_TRACE(with_broker ? "with -broker" : "without -broker");
    Module m("zevra-mod-sys-linux", {}, with_broker);
    ASSERT_TRUE(m.Ready()) << m.child_->Output();
    EXPECT_EQ(statusField(m.child_->pid(), "NoNewPrivs"), "1");
    struct stat st {};
    ASSERT_EQ(::stat(m.socket_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(m.child_->Output().find("no -broker"), std::string::npos);

    // No grants at all: the module checks none.
    HTTPReply r = m.Do("GET", "/overview", "");
    ASSERT_EQ(r.status, 200) << r.body;
    json::Object o = parse(r.body).as_object();
    EXPECT_EQ(o["host"].as_object()["ncpu"].as_int64(), cpuinfoProcessors());
    EXPECT_TRUE(o["hardware"].is_object());
    EXPECT_TRUE(o["memory"].is_object()) << r.body;
    EXPECT_EQ(o["load"].as_array().size(), 3u);
    std::string ts(o["ts"].as_string());
    EXPECT_EQ(ts.back(), 'Z');
    // The processor share may be missing: the 5 s task and every request
    // share one baseline, so two samples can fall within one tick.
    if (!o.contains("cpu")) {
      EXPECT_TRUE(o["unavailable"].as_object().contains("cpu")) << r.body;
    }

    r = m.Do("GET", "/processes", "");
    ASSERT_EQ(r.status, 200);
    o = parse(r.body).as_object();
    EXPECT_EQ(o["processors"].as_int64(), nproc());
    EXPECT_FALSE(o["groups"].as_array().empty()) << r.body;

    r = m.Do("GET", "/cards?ids=net,dns", "");
    EXPECT_EQ(r.body, "{\"cards\":{}}\n");
    for (const char* target : {"/cards", "/cards?ids=status"}) {
      r = m.Do("GET", target, "");
      json::Object cards = parse(r.body).as_object()["cards"].as_object();
      ASSERT_TRUE(cards.contains("status")) << r.body;
      EXPECT_EQ(cards["status"].as_object()["type"].as_string(), "number");
    }
    if (m.broker_) {
      EXPECT_TRUE(m.broker_->received().empty()) << "the system module calls no broker";
    }
  }
}

}  // namespace
}  // namespace zevra::modtest
