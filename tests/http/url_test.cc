/*
 * Checks the URL helpers as plain functions from text to text: resolving references, splitting
 * URLs, percent coding, and the forms meant for messages. The cases share no state and need no
 * network.
 */
#include "http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/exceptions.h"

namespace kithsail::http {
namespace {

TEST(UrlTest, ResolvesReferencesLikeRfc3986) {
  struct Case {
    std::string base, ref, expected;
  };
  // The base's last slash matters: "a.ics" is added below "/dav/cal/", while "other" replaces the
  // "cal" of "/dav/cal". Existing escapes such as "%20" are not encoded again.
  for (const Case& c : std::vector<Case>{
           {"http://h/dav/cal/", "a.ics", "http://h/dav/cal/a.ics"},
           {"http://h/dav/cal", "other", "http://h/dav/other"},
           {"http://h/dav/cal/", "/root/", "http://h/root/"},
           {"http://h/dav/cal/", "../b/", "http://h/dav/b/"},
           {"http://h:8080/a/", "https://x/y", "https://x/y"},
           {"http://h/a/", "b%20c.ics", "http://h/a/b%20c.ics"},
       })
    EXPECT_EQ(resolve_url(c.base, c.ref), c.expected) << c.base << " + " << c.ref;
  EXPECT_THROW(resolve_url("not a url", "x"), InvalidValueError);
}

TEST(UrlTest, SplitsTargetsHostsAndOrigins) {
  EXPECT_EQ(path_of("http://h:8/a%20b/?q=1"), "/a%20b/");
  EXPECT_EQ(target_of("http://h:8/a%20b/?q=1"), "/a%20b/?q=1");
  EXPECT_EQ(target_of("http://h"), "/");
  EXPECT_EQ(host_of("http://127.0.0.1:8080/x"), "127.0.0.1:8080");
  EXPECT_EQ(host_of("http://example.org/x"), "example.org");
  EXPECT_EQ(origin_of("https://Example.org/x"), origin_of("https://example.org:443/y"));
  EXPECT_NE(origin_of("http://127.0.0.1:80/"), origin_of("http://localhost:80/"));
  EXPECT_NE(origin_of("http://h:80/"), origin_of("http://h:81/"));
}

TEST(UrlTest, PercentCodingRoundTripsUtf8) {
  EXPECT_EQ(percent_decode("a%20b%C3%A4%2f"), "a bä/");
  // The byte FF is not valid UTF-8 and becomes U+FFFD; the malformed "%zz" and the cut-off "%4"
  // stay as written.
  EXPECT_EQ(percent_decode("bad%ff%zz%4"), "bad\uFFFD%zz%4");
  // The second argument lists characters to leave alone; without it "/" becomes "%2F".
  EXPECT_EQ(percent_encode("a b/ä~", "/"), "a%20b/%C3%A4~");
  EXPECT_EQ(percent_encode("a/b"), "a%2Fb");
  EXPECT_EQ(percent_decode(percent_encode("ümlaut & co")), "ümlaut & co");
}

TEST(UrlTest, MessagesShowNoPassword) {
  // decoded_url drops the user information entirely, whereas redacted_url keeps the user and masks
  // the password.
  EXPECT_EQ(decoded_url("http://u:pw@h:8/a%20b/c%C3%A4?x=1"), "http://h:8/a b/cä?x=1");
  EXPECT_EQ(redacted_url("https://u:secret@h/x"), "https://u:***@h/x");
  EXPECT_EQ(redacted_url("https://h/x"), "https://h/x");
  try {
    // The unclosed bracket makes the reference invalid, so this covers the error path, where the
    // rejected URL could otherwise end up in the message.
    resolve_url("http://h/", "http://u:secret@[bad");
    FAIL() << "no exception";
  } catch (const InvalidValueError& e) {
    EXPECT_EQ(std::string(e.text()).find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace kithsail::http
