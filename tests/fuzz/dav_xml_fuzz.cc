// libFuzzer harness for server answers of the DAV storages: cleaning and
// parsing a body, the element lookups and property merging over its
// responses, href normalisation, the multistatus success check and the
// listing rules of a calendar storage. Any body is read or refused with a
// declared error; nothing here touches the network.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "async/connector.h"
#include "async/loop.h"
#include "fuzz/fuzz_support.h"
#include "http/request.h"
#include "storage/dav/caldav.h"
#include "storage/dav/xml.h"

using namespace kithsail;

namespace {

const std::string kBase = "https://dav.invalid/calendars/user/cal/";
const QName kResponse{std::string(DAV_NS), "response"};
const QName kHref{std::string(DAV_NS), "href"};
const QName kPropstat{std::string(DAV_NS), "propstat"};
const QName kProp{std::string(DAV_NS), "prop"};
const QName kGetetag{std::string(DAV_NS), "getetag"};
const QName kResourcetype{std::string(DAV_NS), "resourcetype"};
const QName kCollection{std::string(DAV_NS), "collection"};

// A calendar storage whose listing rules are callable on a body. Its
// session never sends anything.
class ListingProbe : public CalDAVStorage {
 public:
  using CalDAVStorage::CalDAVStorage;
  using DAVStorage::read_listing;
};

ListingProbe& probe() {
  static async::EventLoop loop;
  static async::Connector pool(loop);
  static ListingProbe storage(caldav_storage_type(),
                              std::make_shared<DAVSession>(Args{{"url", kBase}}, &pool), Args::object(),
                              CalDAVOptions{});
  return storage;
}

void walk(const XmlDocument& doc) {
  const xmlNode* root = doc.root();
  if (!root) return;
  element_name(root);
  for (const xmlNode* response : find_all(root, kResponse)) {
    if (const xmlNode* href = find_child(response, kHref))
      fuzz::allow_declared_failures([&] { normalize_href(kBase, href_text(href)); });
    std::vector<const xmlNode*> props;
    for (const xmlNode* propstat : child_elements(response))
      if (is_element(propstat, kPropstat))
        for (const xmlNode* prop : child_elements(propstat))
          if (is_element(prop, kProp)) props.push_back(prop);
    if (auto merged = merge_xml(props)) {
      element_text(merged->find(kGetetag));
      merged->find(kResourcetype, kCollection);
      for (const xmlNode* e : merged->elements()) element_name(e);
    }
  }
  element_text(find_descendant(root, kGetetag));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto text = fuzz::as_text(data, size);
  fuzz::QuietLogs logs;
  const std::string cleaned = clean_body(text);
  if (cleaned.find_first_of(BAD_XML_CHARS) != std::string::npos) std::abort();
  fuzz::allow_declared_failures([&] { walk(parse_xml(text)); });
  fuzz::allow_declared_failures([&] { normalize_href(kBase, text); });
  http::Response response;
  response.status = 207;
  response.url = kBase;
  response.body = std::string(text);
  fuzz::allow_declared_failures([&] { assert_multistatus_success(response); });
  fuzz::allow_declared_failures([&] {
    std::set<std::string> handled;
    for (const ListEntry& entry : probe().read_listing(response, handled))
      if (!handled.count(entry.href) || entry.etag.empty()) std::abort();
  });
  xml_escape(text);
  return 0;
}
