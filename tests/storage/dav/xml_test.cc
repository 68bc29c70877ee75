// The XML utilities that read WebDAV answers: cleaning, strict refusal of
// DOCTYPEs, merged properties, media-type matching, href normalisation and
// multistatus checks.
#include "storage/dav/xml.h"

#include <gtest/gtest.h>

#include "http/request.h"
#include "support/tempdir.h"
#include "util/log.h"

namespace kithsail {
namespace {

const QName kHref{"DAV:", "href"};
const QName kProp{"DAV:", "prop"};

// The range below 0x20 holds 32 characters; without tab, line feed and carriage return 29 remain.
// The loop proves those 29 are present, and the size check then rules out duplicates and
// characters from 0x20 up, which the loop would not notice.
TEST(DavXml, BadCharsAreTheControlCharactersExceptTabLineFeedAndReturn) {
  EXPECT_EQ(BAD_XML_CHARS.size(), 29u);
  for (int c = 0; c < 0x20; ++c) {
    bool allowed = c == '\t' || c == '\n' || c == '\r';
    EXPECT_EQ(BAD_XML_CHARS.find(static_cast<char>(c)) == std::string_view::npos, allowed) << c;
  }
}

TEST(DavXml, ControlCharactersAreRemovedWithOneWarning) {
  log::Capture capture;
  // The form feed and the \x01 sit in different places, yet a single warning is expected: the
  // cleaning reports once per body, not once per character.
  XmlDocument doc = parse_xml("<a xmlns=\"DAV:\"><href>x\fy</href>\x01</a>");
  EXPECT_EQ(element_text(find_child(doc.root(), kHref)), "xy");
  ASSERT_EQ(capture.texts(spdlog::level::warn).size(), 1u);
  EXPECT_NE(capture.texts()[0].find("incorrectly returned ASCII control characters"),
            std::string::npos);

  capture.clear();
  // Tab, carriage return and line feed are allowed, so the body comes back byte for byte and
  // nothing is logged.
  EXPECT_EQ(clean_body("plain\ttext\r\n"), "plain\ttext\r\n");
  EXPECT_TRUE(capture.texts().empty());
}

TEST(DavXml, NonXmlFailsWithTheAdvice) {
  // An empty body, unclosed HTML, plain text and a mismatched end tag must all end in the same
  // exception type. FAIL() leaves the whole test, so the bodies after an accepted one are not
  // tried.
  for (std::string body : {"", "<html><body>Not found", "not xml at all", "<a></b>"}) {
    try {
      parse_xml(body);
      FAIL() << body;
    } catch (const InvalidXMLResponse& e) {
      // rfind with position 0 can match only at the start, which makes this a prefix check.
      EXPECT_EQ(e.text().rfind("Invalid XML encountered: ", 0), 0u) << e.text();
      EXPECT_NE(e.text().find("\nDouble-check the URLs in your config."), std::string::npos);
    }
  }
}

TEST(DavXml, DoctypeIsRefusedWithoutReadingAnything) {
  testing::TempDir dir;
  // The file really exists, so a parser that loaded the external entity would put its content into
  // the message checked below.
  dir.write("secret", "SECRET-CONTENT");
  std::string file = "file://" + (dir / "secret").string();
  // In turn: an external subset, an external entity, nested internal entities (l2 would expand to
  // seven copies of "lol", 21 characters) and a bare DOCTYPE. The last one declares no entity, so
  // the refusal has to rest on the DOCTYPE itself.
  for (const std::string& body : std::vector<std::string>{
           "<!DOCTYPE a SYSTEM \"" + file + "\"><a>&x;</a>",
           "<!DOCTYPE a [<!ENTITY x SYSTEM \"" + file + "\">]><a>&x;</a>",
           "<!DOCTYPE a [<!ENTITY l \"lol\"><!ENTITY l2 \"&l;&l;&l;&l;&l;&l;&l;\">]><a>&l2;</a>",
           "<?xml version=\"1.0\"?>\n<!DOCTYPE a><a/>",
       }) {
    try {
      parse_xml(body);
      FAIL() << body;
    } catch (const InvalidXMLResponse& e) {
      EXPECT_NE(e.text().find("DOCTYPE"), std::string::npos) << e.text();
      EXPECT_EQ(e.text().find("SECRET"), std::string::npos);
    }
  }
}

TEST(DavXml, DeclaredEncodingIsHonoured) {
  // Byte 0xE9 is é in ISO-8859-1 but malformed on its own in UTF-8. Parsing succeeds only if the
  // declaration is used, and the text comes out as the two UTF-8 bytes C3 A9.
  XmlDocument doc = parse_xml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xe9</a>");
  EXPECT_EQ(element_text(doc.root()), "\xc3\xa9");
}

TEST(DavXml, ElementTextJoinsTextAndCdataButNotNestedElements) {
  // "inner" belongs to the child b and is left out, while the CDATA section and the decoded &amp;
  // are text of a itself and are joined in document order.
  XmlDocument doc = parse_xml("<a>one<![CDATA[<two>]]><b>inner</b>&amp;</a>");
  EXPECT_EQ(element_text(doc.root()), "one<two>&");
  EXPECT_EQ(element_text(nullptr), "");
}

TEST(DavXml, MergeKeepsFirstPropChildrenThenLaterPropsAndEverythingInThem) {
  XmlDocument doc = parse_xml(
      "<r xmlns=\"DAV:\">"
      "<propstat><prop><getetag>\"1\"</getetag><resourcetype/></prop></propstat>"
      "<propstat><prop><getetag>\"2\"</getetag><deep><getcontenttype>x</getcontenttype></deep>"
      "</prop></propstat></r>");
  std::vector<const xmlNode*> props = find_all(doc.root(), kProp);
  ASSERT_EQ(props.size(), 2u);
  // No prop at all gives an empty optional, not an empty merged element.
  EXPECT_FALSE(merge_xml({}).has_value());

  auto merged = merge_xml(props);
  ASSERT_TRUE(merged);
  std::vector<std::string> names;
  for (const xmlNode* e : merged->elements()) names.push_back(element_name(e));
  // The first prop contributes only its children. The second contributes itself and then all its
  // descendants in document order, so getcontenttype is listed although it is nested in deep.
  EXPECT_EQ(names, (std::vector<std::string>{"{DAV:}getetag", "{DAV:}resourcetype", "{DAV:}prop",
                                             "{DAV:}getetag", "{DAV:}deep",
                                             "{DAV:}getcontenttype"}));
  // getetag occurs twice in the merged list; the lookup returns the earlier one, so the first
  // propstat wins.
  EXPECT_EQ(element_text(merged->find({"DAV:", "getetag"})), "\"1\"");
  EXPECT_EQ(element_text(merged->find({"DAV:", "getcontenttype"})), "x");
  EXPECT_EQ(merged->find({"urn:other", "getetag"}), nullptr);

  // Given alone, the same prop is now the first one and contributes only its children. The nested
  // element therefore needs the two-step path through deep.
  auto single = merge_xml({props[1]});
  EXPECT_EQ(single->find({"DAV:", "getcontenttype"}), nullptr);  // nested, not a child
  EXPECT_NE(single->find({"DAV:", "deep"}, {"DAV:", "getcontenttype"}), nullptr);
}

// The match is loose about the top-level type and an "x-" prefix, but calendar and vcard stay
// apart. A missing type on either side counts as a match.
TEST(DavXml, FuzzyMimetypeMatching) {
  struct Case {
    std::optional<std::string> strict, weak;
    bool match;
  } cases[] = {
      {"text/calendar", "text/calendar; charset=utf-8", true},
      {"text/calendar", "application/x-calendar", true},
      {"text/vcard", "text/x-vcard", true},
      {"text/calendar", "text/html", false},
      {"text/vcard", "text/calendar", false},
      {"text/calendar", std::nullopt, true},
      {std::nullopt, "text/html", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fuzzy_matches_mimetype(c.strict, c.weak), c.match)
        << c.strict.value_or("null") << " ~ " << c.weak.value_or("null");
}

// The result is only a path: scheme, host, query and fragment are dropped. Escapes are decoded
// once and encoded again, so %2b becomes %2B, %7e becomes a plain ~, and %25 stays %25 instead of
// turning into a bare percent sign.
TEST(DavXml, NormalizeHref) {
  const std::string base = "http://example.com/cal/";
  struct Case {
    // Dot segments are resolved after decoding, so "/cal/%2E%2E%2Fz.ics" is read as
    // "/cal/../z.ics" and gives "/z.ics".
    std::string href, normalized;
  } cases[] = {
      {"a b.ics", "/cal/a%20b.ics"},
      {"/cal/a%2bb.ics", "/cal/a%2Bb.ics"},
      {"https://other.example.org:8443/x/y.ics?q=1#f", "/x/y.ics"},
      {"/cal/a+b@c.ics", "/cal/a%2Bb@c.ics"},
      {"/cal/%7euser/~x", "/cal/~user/~x"},
      {"/cal/caf%C3%A9.ics", "/cal/caf%C3%A9.ics"},
      {"/cal/a%25b.ics", "/cal/a%25b.ics"},
      {"x.ics", "/cal/x.ics"},
      {"/cal/x.ics", "/cal/x.ics"},
      {"/", "/"},
      {"/cal/", "/cal/"},
      {"/cal/./x.ics", "/cal/x.ics"},
      {"/cal/../x.ics", "/x.ics"},
      {"/cal/sub/..", "/cal/"},
      {"//other.example.org/x.ics", "/x.ics"},
      {"..", "/"},
      {"/cal/%2e%2e/y.ics", "/y.ics"},
      {"/cal/%2E%2E%2Fz.ics", "/z.ics"},
      {"/cal/sub/%2e%2e/%2E/", "/cal/"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_href(base, c.href), c.normalized) << c.href;
  // An empty href is an error here, although ordinary URL resolution would yield the base itself.
  EXPECT_THROW(normalize_href(base, ""), InvalidValueError);
}

TEST(DavXml, NormalizeHrefLogsWhetherItChangedAnything) {
  log::Capture capture;
  // The threshold goes back to info before the check, so later tests in this process do not run at
  // debug level.
  log::set_threshold(spdlog::level::debug);
  normalize_href("http://h/cal/", "/cal/x.ics");
  normalize_href("http://h/cal/", "/cal/a b.ics");
  log::set_threshold(spdlog::level::info);
  EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                 "Already normalized: '/cal/x.ics'",
                                 "Normalized URL from '/cal/a b.ics' to '/cal/a%20b.ics'"}));
}

TEST(DavXml, MultistatusSuccess) {
  auto with_body = [](std::string body) {
    http::Response r;
    r.status = 207;
    r.body = std::move(body);
    return r;
  };
  auto multistatus = [](std::string status) {
    return "<multistatus xmlns=\"DAV:\"><response><href>/x</href><status>" + status +
           "</status></response></multistatus>";
  };
  // Codes from 200 to 399 pass, with 399 as the upper edge. A status with no readable number, such
  // as "HTTP/1.1 abc", passes too.
  for (std::string ok : {"HTTP/1.1 201 Created", "HTTP/1.1 200 OK", "", "HTTP/1.1",
                         "HTTP/1.1 abc", "HTTP/1.1 399 Fine"})
    EXPECT_NO_THROW(assert_multistatus_success(with_body(multistatus(ok)))) << ok;
  EXPECT_NO_THROW(assert_multistatus_success(with_body("")));
  EXPECT_NO_THROW(assert_multistatus_success(with_body("not xml")));

  // 199 and 400 are the values just outside the accepted range. The last status has leading spaces
  // and a line feed before the code, so the code must be found by splitting on any white space.
  for (auto [status, text] : {std::pair{"HTTP/1.1 507 Insufficient Storage", "Server error: 507"},
                              std::pair{"HTTP/1.1 199 Odd", "Server error: 199"},
                              std::pair{"  HTTP/1.1\n400 Bad", "Server error: 400"}}) {
    try {
      assert_multistatus_success(with_body(multistatus(status)));
      FAIL() << status;
    } catch (const Error& e) {
      EXPECT_EQ(e.text(), text);
    }
  }
}

TEST(DavXml, XmlEscape) {
  EXPECT_EQ(xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
}

}  // namespace
}  // namespace kithsail
