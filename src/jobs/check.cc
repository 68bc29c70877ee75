/*
 * Gathers the storages that the chosen pairs use, with the collection URLs found for them, and
 * gives one verdict and one line of text per storage. The storage type picks the check: a look at
 * the local directory, a PROPFIND, or a fetch through the storage itself. Checks run one after
 * another, in the order in which the pairs first mention the storages. Exceptions in the two
 * network checks, or while a storage's arguments are being read, become the text of an unusable
 * result, so the remaining storages still get their turn. A failing pair lookup, in contrast, ends
 * the whole run.
 */
#include "jobs/check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <exception>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "config/fetchparams.h"
#include "http/request.h"
#include "http/url.h"
#include "jobs/collections.h"
#include "jobs/storage_factory.h"
#include "storage/dav/session.h"
#include "storage/dav/xml.h"
#include "util/exceptions.h"
#include "util/paths.h"

namespace kithsail::cli {
namespace {

using Json = nlohmann::ordered_json;

// Rethrows the stored exception so that the handlers can sort it by type; they are tried in order,
// so the one for HTTP statuses has to stand ahead of the general one. `e` must not be null, since
// rethrowing a null pointer is undefined.
std::string text_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const http::HttpStatusError& x) {
    if (x.status() == 401)
      return "the server refuses the credentials (401); check username and password";
    if (x.status() == 403) return "the server forbids access (403); check the URL and the account";
    return x.what();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A local path: the directory of a filesystem storage, the directory that
// holds the file(s) of a singlefile storage.
StorageCheck check_local(const std::string& name, const Json& args) {
  // Starts out as not usable, so every early return below only has to fill in the text.
  StorageCheck out{name, false, {}};
  // `args` is const, and operator[] on a const JSON object must not be given a missing key, hence
  // the contains() test first.
  if (!args.contains("path") || !args["path"].is_string()) {
    out.text = "no path configured";
    return out;
  }
  std::string path = expand_path(args["path"].get<std::string>());
  std::string dir = path;
  if (args.value("type", Json()) == "singlefile") {
    // The file may not exist yet (and its name may hold "%s"): what must
    // exist is the directory it goes into.
    size_t cut = path.find("%s");
    // Cutting at "%s" leaves the part that is the same for every collection: "/data/cal/%s.ics"
    // becomes "/data/cal/" and then "/data/cal", while "/data/work-%s/x.ics" becomes "/data/work-"
    // and then "/data".
    std::string fixed = cut == std::string::npos ? path : path.substr(0, cut);
    size_t slash = fixed.rfind('/');
    // A bare "cal.ics" lies in the current directory. For "/cal.ics" the slash is at 0 and
    // substr(0, 0) would give an empty path, so the root is named outright.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : fixed.substr(0, slash);
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    out.text = fmt::format("{} does not exist; create it (mkdir -p {})", dir, dir);
    return out;
  }
  if (!S_ISDIR(st.st_mode)) {
    out.text = fmt::format("{} is not a directory", dir);
    return out;
  }
  // Creating or renaming a file in a directory takes search permission as well as write
  // permission.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    out.text = fmt::format("{} is not writable for this user", dir);
    return out;
  }
  out.usable = true;
  out.text = fmt::format("{} exists and is writable", dir);
  return out;
}

// The DAV classes of a DAV header that say what the server offers.
std::vector<std::string> dav_classes(const http::Response& response) {
  std::vector<std::string> out;
  for (const auto& [field, value] : response.headers.fields()) {
    if (!std::equal(field.begin(), field.end(), "dav", "dav" + 3,
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; }) ||
        field.size() != 3)
      continue;
    size_t start = 0;
    // `start` may equal the size, after a trailing comma or for an empty value; find() then
    // returns npos and substr() an empty item, so the loop is left through the break. With "1,
    // calendar-access" the first item is "1", and the second starts at 2 with a blank that is
    // trimmed off.
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string item = value.substr(start, comma == std::string::npos ? comma : comma - start);
      item.erase(0, item.find_first_not_of(" \t"));
      // For an item of blanks only, the line above has already emptied it; here npos + 1 wraps to
      // 0 and the erase does nothing.
      item.erase(item.find_last_not_of(" \t") + 1);
      if (item == "calendar-access" || item == "addressbook") out.push_back(item);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return out;
}

// `name` and `args` are held by reference across the suspension, so the caller must keep both
// alive until the task is done.
async::Task<StorageCheck> check_dav(const std::string& name, const Json& args,
                                    std::vector<std::string> collection_urls,
                                    async::Connector& connector) {
  StorageCheck out{name, false, {}};
  try {
    DAVSession session(args, &connector);
    // The first known collection tells about the reports of collections;
    // without one, the configured URL answers for itself.
    const std::string target = collection_urls.empty() ? session.url() : collection_urls.front();
    static const std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
        "<propfind xmlns=\"DAV:\">\n"
        "    <prop>\n"
        "        <resourcetype/>\n"
        "        <supported-report-set/>\n"
        "    </prop>\n"
        "</propfind>\n";
    http::Response response = co_await session.request("PROPFIND", target,
                                                       session.get_default_headers("0"), body);
    // Reached only when the request did not throw; the parts collected from here on are joined
    // into the text at the end.
    std::vector<std::string> parts;
    parts.push_back(fmt::format("{} answers", http::redacted_url(target)));
    if (session.url().starts_with("https:")) parts.push_back("TLS verified");
    parts.push_back("credentials accepted");
    std::vector<std::string> classes = dav_classes(response);
    parts.push_back(classes.empty() ? "no CalDAV/CardDAV class in its DAV header"
                                    : "DAV: " + fmt::format("{}", fmt::join(classes, ", ")));
    // A plain search in the raw body, so the namespace prefix the server puts on the element makes
    // no difference.
    const bool sync_collection = response.body.find("sync-collection") != std::string::npos;
    parts.push_back(sync_collection ? "sync-collection supported"
                                    : "no sync-collection (changes are found by listing)");
    if (collection_urls.empty())
      parts.push_back("no collection known yet (run `kithsail discover`)");
    else
      parts.push_back(fmt::format("collection{} {}", collection_urls.size() == 1 ? "" : "s",
                                  fmt::join(collection_urls, ", ")));
    out.usable = true;
    out.text = fmt::format("{}", fmt::join(parts, "; "));
  } catch (...) {
    out.text = text_of(std::current_exception());
  }
  co_return out;
}

async::Task<StorageCheck> check_http(const std::string& name, const Json& args,
                                     async::Connector& connector) {
  StorageCheck out{name, false, {}};
  try {
    std::unique_ptr<Storage> storage = co_await storage_instance_from_config(args, false, &connector);
    // The result is dropped: what counts is whether the call throws.
    co_await storage->check_changed(std::nullopt);
    out.usable = true;
    out.text = fmt::format("{} answers", http::redacted_url(args.value("url", std::string())));
  } catch (...) {
    out.text = text_of(std::current_exception());
  }
  co_return out;
}

}  // namespace

async::Task<std::vector<StorageCheck>> check_storages(Config& config,
                                                      std::vector<std::string> pairs,
                                                      async::Connector& connector) {
  if (pairs.empty()) pairs = config.pair_names();
  // Storage name -> the collection URLs the caches know for it.
  std::vector<std::string> order;
  // The map sorts by name, so `order` separately keeps the sequence of first mention.
  std::map<std::string, std::vector<std::string>> urls;
  for (const auto& pair_name : pairs) {
    PairConfig& pair = config.get_pair(pair_name);
    std::vector<CollectionEntry> entries;
    // Only UserError is absorbed, leaving `entries` empty; other exceptions pass on to the caller.
    try {
      entries = co_await collections_for_pair(config.status_path(), pair, true, false, &connector);
    } catch (const UserError&) {
      // No usable cache yet: the storages are checked without collections.
    }
    // A storage shared by several pairs is listed once, and the URLs from all of them are merged
    // without repeats. `side` tells which half of each entry belongs to the storage.
    for (const auto& [side, storage] : {std::pair{0, pair.name_a}, std::pair{1, pair.name_b}}) {
      if (std::find(order.begin(), order.end(), storage) == order.end()) order.push_back(storage);
      auto& known = urls[storage];
      for (const auto& entry : entries) {
        const Json& args = side == 0 ? entry.config_a : entry.config_b;
        if (args.contains("url") && args["url"].is_string()) {
          std::string url = args["url"].get<std::string>();
          if (std::find(known.begin(), known.end(), url) == known.end()) known.push_back(url);
        }
      }
    }
  }
  std::vector<StorageCheck> out;
  for (const auto& name : order) {
    Json args;
    try {
      args = co_await get_storage_args_async(config, name);
    } catch (...) {
      // The storage is still listed, with the reason, and the loop goes on to the next.
      out.push_back({name, false, text_of(std::current_exception())});
      continue;
    }
    const std::string type = args.value("type", std::string());
    // A type without a check here is reported as usable, with a text saying that it was not
    // checked.
    if (type == "filesystem" || type == "singlefile")
      out.push_back(check_local(name, args));
    else if (type == "caldav" || type == "carddav")
      out.push_back(co_await check_dav(name, args, urls[name], connector));
    else if (type == "http")
      out.push_back(co_await check_http(name, args, connector));
    else
      out.push_back({name, true, fmt::format("type {} is not checked here; `kithsail discover` "
                                             "tries it", type)});
  }
  co_return out;
}

}  // namespace kithsail::cli
