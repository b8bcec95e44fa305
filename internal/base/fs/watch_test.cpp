/*
 * Runs Watcher against a real temporary directory: a file replaced and then unlinked, Stop called
 * while another thread is in Next, the watched directory removed, and Open on unusable paths.
 * Changes are made after Open, since inotify reports only what happens while the watch exists;
 * they stay queued until Next reads them.
 */
#include "internal/base/fs/watch.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "internal/base/fs/path.h"
#include "internal/base/fs/replace.h"
#include "internal/base/fs/syserr.h"
#include "internal/testsupport/tempdir.h"

namespace zevra::base::fs {
namespace {

class WatchTest : public ::testing::Test {
 protected:
  void TearDown() override { ASSERT_FALSE(tmp_.Remove()); }

  // Events until one for name has op, or the watch fails.
  static Result<WatchEvent> waitFor(Watcher& w, const std::string& name, WatchEvent::Op op) {
    for (;;) {
      Result<std::vector<WatchEvent>> evs = w.Next();
      if (!evs.ok()) return evs.error();
      for (const WatchEvent& e : *evs) {
        // Events before the match are passed over and the rest of its batch is lost, so waits must
        // follow the order of the changes.
        if (e.name == name && e.Has(op)) return e;
      }
    }
  }

  testsupport::TempDir tmp_{"zevra-watch"};
  const std::string dir_ = tmp_.Path();
};

TEST_F(WatchTest, SeesDurableReplaceAndRemoval) {
  auto w = Watcher::Open(dir_);
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE(ReplaceFile(Join(dir_, "modules.json"), "{}", {}).ok());
  Result<WatchEvent> created = waitFor(**w, "modules.json", WatchEvent::kCreate);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_TRUE(created->Has(WatchEvent::kRename));  // it arrived by rename

  ASSERT_EQ(::unlink(Join(dir_, "modules.json").c_str()), 0);
  Result<WatchEvent> removed = waitFor(**w, "modules.json", WatchEvent::kRemove);
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  // An unlink gives kRemove alone, 4; a move out of the directory would give 4 | 8 = 12.
  EXPECT_FALSE(removed->Has(WatchEvent::kRename));
}

TEST_F(WatchTest, StopWakesBlockedNext) {
  auto w = Watcher::Open(dir_);
  ASSERT_TRUE(w.ok());
  // Stop may run before this thread reaches poll; the test holds in either order because the
  // eventfd stays readable.
  auto next = std::async(std::launch::async, [&] { return (*w)->Next(); });
  (*w)->Stop();
  // Generous: only a hang fails this, and a hung Next would keep the
  // program from ending.
  if (next.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fprintf(stderr, "Next did not return after Stop\n");
    std::abort();
  }
  EXPECT_TRUE(errors::Is(next.get().error(), ErrWatchStopped));
  // Stopped for good, even with a change waiting.
  ASSERT_TRUE(ReplaceFile(Join(dir_, "x"), "", {}).ok());
  EXPECT_TRUE(errors::Is((*w)->Next().error(), ErrWatchStopped));
}

TEST_F(WatchTest, DirectoryGoneIsAnError) {
  const std::string sub = Join(dir_, "sub");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  auto w = Watcher::Open(sub);
  ASSERT_TRUE(w.ok());
  ASSERT_EQ(::rmdir(sub.c_str()), 0);
  // The removal arrives as an event without a name, so Next has to test for it before skipping
  // nameless events, or this call would block.
  Result<std::vector<WatchEvent>> evs = (*w)->Next();
  ASSERT_FALSE(evs.ok());
  EXPECT_EQ(evs.error().message(), "watch " + sub + ": the directory was removed or moved");
}

TEST_F(WatchTest, OpenRefusesMissingOrFile) {
  EXPECT_TRUE(IsNotExist(Watcher::Open(Join(dir_, "missing")).error()));
  ASSERT_TRUE(ReplaceFile(Join(dir_, "file"), "", {}).ok());
  // The text is that of ENOTDIR, brought about by IN_ONLYDIR, with its first letter lowered by
  // ErrnoText.
  EXPECT_EQ(Watcher::Open(Join(dir_, "file")).error().message(),
            "watch " + Join(dir_, "file") + ": not a directory");
}

}  // namespace
}  // namespace zevra::base::fs
