/*
 * Runs the static route through the test server: real files are served as they are, unknown paths
 * get the start page, and unknown API paths get a plain 404.
 */
#include <fstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/api/fixture_test.h"

namespace zevra::api {
namespace {

using ::testing::HasSubstr;

TEST_F(ApiTest, StaticRouteWithSinglePageFallback) {
  std::ofstream(dir_.File("web/app.js")) << "let x = 1;";
  start();
  Answer app = call("GET", "/app.js");
  EXPECT_EQ(app.status, 200);
  EXPECT_EQ(app.body, "let x = 1;");
  EXPECT_THAT(app.header.Get("Content-Type"), HasSubstr("javascript"));
  Answer fallback = call("GET", "/some/page");
  EXPECT_EQ(fallback.status, 200);
  EXPECT_EQ(fallback.body, "<title>start</title>");
  EXPECT_EQ(fallback.header.Get("Cache-Control"), "no-cache");
  // Cleaning drops the last slash, and "/api" no longer begins with "/api/", so the start page
  // answers.
  EXPECT_EQ(call("GET", "/api/").body, "<title>start</title>");
  Answer api = call("GET", "/api/nothing");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "404 page not found\n");
  // Health is registered for GET only; a POST falls through to the static route, which refuses API
  // paths.
  EXPECT_EQ(call("POST", "/api/health").status, 404);
  EXPECT_EQ(call("GET", "/index.html").status, 301);
  EXPECT_EQ(call("GET", "/fleet/v1/x").status, 404);
  // A name with a NUL byte names no file: the start page, not app.js.
  EXPECT_EQ(call("GET", "/app.js%00.html").body, "<title>start</title>");
}

}  // namespace
}  // namespace zevra::api
