/*
 * Checks that errors match by identity along the cause chain, that payload lookup can stop at the
 * outermost error, and that failures travel through Result and the propagation macros.
 */
#include "internal/base/errors/errors.h"

#include <gtest/gtest.h>

namespace zevra::base::errors {
namespace {

const Error kErrNotFound = New("not found");
const Error kErrOther = New("not found");  // same text, other identity

struct Code {
  std::string code;
};

TEST(Errors, EmptyMeansNoFailure) {
  Error e;
  EXPECT_TRUE(e.ok());
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "<nil>");
  EXPECT_TRUE(e.Unwrap().ok());
}

TEST(Errors, IsWalksWrappersAndComparesIdentityNotText) {
  Error wrapped = Error::Wrap("load user: not found", Error::Wrap("query: not found", kErrNotFound));
  EXPECT_TRUE(Is(wrapped, kErrNotFound));
  EXPECT_FALSE(Is(wrapped, kErrOther));
  EXPECT_FALSE(Is(New("not found"), kErrNotFound));
  EXPECT_TRUE(Is(kErrNotFound, kErrNotFound));
  Error copy = kErrNotFound;
  EXPECT_TRUE(Is(copy, kErrNotFound));
}

TEST(Errors, PayloadOuterVersusChain) {
  Error inner = Error::WithPayload("EDENIED: no", Code{"EDENIED"});
  Error outer = Error::Wrap("call: EDENIED: no", inner);
  ASSERT_NE(As<Code>(outer), nullptr);
  EXPECT_EQ(As<Code>(outer)->code, "EDENIED");
  // Wrap leaves the payload of its own node empty, so the Code in inner is reached only by walking
  // the chain.
  EXPECT_EQ(AsOuter<Code>(outer), nullptr);
  ASSERT_NE(AsOuter<Code>(inner), nullptr);
  EXPECT_EQ(As<int>(outer), nullptr);
  // A payload error can wrap a cause too.
  Error both = Error::WithPayload("x", Code{"X"}, kErrNotFound);
  EXPECT_TRUE(Is(both, kErrNotFound));
}

Result<int> Half(int v) {
  if (v % 2) return New("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  ZEVRA_ASSIGN_OR_RETURN(int h, Half(v));
  // Assigns to the h declared above. The macro's temporary is named after its line, so two uses in
  // one scope must not share a line.
  ZEVRA_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

Error Check(int v) {
  ZEVRA_RETURN_IF_ERROR(Quarter(v).error());
  return Error();
}

TEST(Errors, ResultAndPropagation) {
  // 8 halves to 4, then 2; 6 halves to 3, and the second Half rejects that as odd.
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_FALSE(Quarter(6).ok());
  EXPECT_EQ(Quarter(6).error().message(), "odd");
  EXPECT_TRUE(Check(4).ok());
  EXPECT_FALSE(Check(5).ok());
  // A string literal is not a std::string, so this takes Result's converting constructor.
  Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
  EXPECT_EQ(Result<int>(New("x")).value_or(7), 7);
  // An empty error given as failure still fails.
  Result<int> bad = Error();
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace zevra::base::errors
