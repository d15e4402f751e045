#include <gtest/gtest.h>

#include "window/window.h"

namespace orvalis::window {
namespace {

TEST(Window, StaysOnItsOwnOriginOnly) {
  const std::string page = "http://127.0.0.1:49731";
  const struct {
    const char* target;
    bool stays;
  } cases[] = {
      {"http://127.0.0.1:49731", true},
      {"http://127.0.0.1:49731/", true},
      {"http://127.0.0.1:49731/index.html?x=1#public", true},
      {"HTTP://127.0.0.1:49731/", true},
      {"http://127.0.0.1:4973/", false},
      {"http://127.0.0.1:497311/", false},
      {"http://127.0.0.1:49731.evil.example/", false},
      {"http://127.0.0.1:49731@evil.example/", false},
      {"http://evil.example/?http://127.0.0.1:49731", false},
      {"https://127.0.0.1:49731/", false},
      {"http://localhost:49731/", false},
      {"http://127.0.0.1/", false},
      {"http://127.0.0.1:8471/standin/canary", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [target, stays] : cases) EXPECT_EQ(StaysOnPage(page, target), stays) << target;
  EXPECT_FALSE(StaysOnPage("", ""));
}

}  // namespace
}  // namespace orvalis::window
