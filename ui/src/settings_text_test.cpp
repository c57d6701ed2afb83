/*
 * Table test of DescribeListener covering a reported address, an empty address falling back to the
 * default, an empty error shown as "not bound", and a failure carrying the agent's error text.
 */
#include "ui/src/settings_text.h"

#include <gtest/gtest.h>

namespace orvn::ui {
namespace {

TEST(ListenerText, SubtitleAndIcon) {
  struct Case {
    const char* scheme;
    bool ok;
    const char *address, *error, *fallback;
    std::string subtitle;
    std::string icon;
  };
  const Case cases[] = {
      {"http", true, "127.0.0.1:9100", "", "127.0.0.1:9100", "http://127.0.0.1:9100",
       "emblem-ok-symbolic"},
      {"https", true, "127.0.0.1:19101", "", "127.0.0.1:9101", "https://127.0.0.1:19101",
       "emblem-ok-symbolic"},
      {"http", true, "", "", "127.0.0.1:9100", "http://127.0.0.1:9100", "emblem-ok-symbolic"},
      {"http", false, "", "", "127.0.0.1:9100", "FAILED on 127.0.0.1:9100 — not bound",
       "dialog-error-symbolic"},
      {"https", false, "0.0.0.0:443", "listen tcp 0.0.0.0:443: bind: permission denied",
       "127.0.0.1:9101",
       "FAILED on 0.0.0.0:443 — listen tcp 0.0.0.0:443: bind: permission denied",
       "dialog-error-symbolic"},
  };
  for (const Case& c : cases) {
    ListenerView v = DescribeListener(c.scheme, c.ok, c.address, c.error, c.fallback);
    EXPECT_EQ(v.subtitle, c.subtitle);
    // v.icon is a const char*, compared against a std::string, so the icon text is compared rather
    // than the pointer.
    EXPECT_EQ(v.icon, c.icon);
  }
}

}  // namespace
}  // namespace orvn::ui
