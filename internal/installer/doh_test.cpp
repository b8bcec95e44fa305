#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "internal/base/fs/file.h"
#include "internal/dohproxy/dohproxy.h"
#include "internal/installer/local.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::installer {
namespace {

// The set-up against a package folder of the test's own and the recording
// systemctl stand-in.
class DoHTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* src = std::getenv("ZEVRA_SOURCE_DIR");
    // A skip in SetUp keeps the test body from running, so local_ is not used while still null.
    if (src == nullptr) GTEST_SKIP() << "ZEVRA_SOURCE_DIR is not set";
    std::filesystem::create_directories(dir_.File("etc/dnscrypt-proxy"));
    ::setenv("ZEVRA_STANDIN_LOG", dir_.File("standin.log").c_str(), 1);
    ::setenv("ZEVRA_STANDIN_TABLE", dir_.File("table").c_str(), 1);
    Config c;
    c.DoH.Toml = toml();
    c.DoH.Systemctl = std::string(src) + "/tests/fixtures/bin/systemctl";
    c.KillAfter = 5 * base::time::kSecond;
    c.Logger = base::log::Logger::Discard();
    c.defaults();
    local_ = std::make_unique<Local>(std::move(c));
  }
  void TearDown() override {
    ::unsetenv("ZEVRA_STANDIN_LOG");
    ::unsetenv("ZEVRA_STANDIN_TABLE");
  }
  std::string toml() const { return dir_.File("etc/dnscrypt-proxy/dnscrypt-proxy.toml"); }
  std::string read(const std::string& path) {
    base::errors::Result<std::string> r = base::fs::ReadFile(path);
    return r.ok() ? *r : "<missing>";
  }

  // Declared before local_, so the folder outlives the Local whose paths lead into it.
  testsupport::TempDir dir_{"doh"};
  std::unique_ptr<Local> local_;
};

TEST_F(DoHTest, FirstRunKeepsThePackageFileLaterRunsDoNot) {
  // Shorter than the marker, and still the package's.
  ASSERT_TRUE(base::fs::WriteFile(toml(), "# pkg\n", 0644).ok());
  auto [out, err] = local_->DoH(base::context::Background());
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(out, "kept the package's configuration as " + toml() + ".zevra-orig; wrote " + toml() +
                     "; started dnscrypt-proxy, answering on 127.0.2.1");
  EXPECT_EQ(read(toml() + ".zevra-orig"), "# pkg\n");
  EXPECT_EQ(read(toml()), dohproxy::Render());
  EXPECT_EQ(read(dir_.File("standin.log")),
            "systemctl enable dnscrypt-proxy.socket dnscrypt-proxy.service\n"
            "systemctl restart dnscrypt-proxy.socket dnscrypt-proxy.service\n");

  // The file now holds the rendered text. Keeping it again would overwrite the package's text in
  // the .zevra-orig copy, so no "kept" part is expected.
  auto [again, err2] = local_->DoH(base::context::Background());
  ASSERT_TRUE(err2.ok());
  EXPECT_EQ(again, "wrote " + toml() + "; started dnscrypt-proxy, answering on 127.0.2.1");
  EXPECT_EQ(read(toml() + ".zevra-orig"), "# pkg\n");
}

TEST_F(DoHTest, FailuresSayHowFarItGot) {
  ASSERT_TRUE(base::fs::WriteFile(dir_.File("table"), "systemctl\trestart\t1\tJob failed: unit masked\n", 0644).ok());
  auto [out, err] = local_->DoH(base::context::Background());
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "systemctl restart: Job failed: unit masked");
  // There was no file to keep here, and the write done before the failed restart is still
  // reported.
  EXPECT_EQ(out, "wrote " + toml());

  std::filesystem::remove_all(dir_.File("etc/dnscrypt-proxy"));
  auto [none, err2] = local_->DoH(base::context::Background());
  EXPECT_EQ(none, "");
  EXPECT_EQ(err2.message(), "dnscrypt-proxy is not installed");
  EXPECT_FALSE(std::filesystem::exists(toml()));
}

}  // namespace
}  // namespace zevra::installer
