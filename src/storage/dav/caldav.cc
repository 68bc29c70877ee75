/*
 * Defines the calendar and address-book storages on top of DAVStorage, together with the
 * StorageType descriptor for each. A descriptor's construct callback passes the arguments through
 * StorageArgs, lets DAVSession take its part, removes the type's own options from what remains and
 * hands the rest to the base constructor. The calendar constructor evaluates its date options
 * once, and list_filters() later turns the stored result into query filters. Both list() and
 * list_changes() choose between filtered and inherited behaviour by whether that filter list is
 * empty.
 */
#include "storage/dav/caldav.h"

#include "storage/dav/discover.h"
#include "storage/dav/vocabulary.h"

namespace kithsail {
namespace {

using json = nlohmann::ordered_json;

// The value of `name` in `args`, removed from it; `fallback` when absent.
json take(Args& args, const char* name, json fallback) {
  // Arguments that are not a JSON object hold no named options, so the fallback applies.
  if (!args.is_object()) return fallback;
  auto it = args.find(name);
  // Only an absent key gets the fallback; a key set to null falls through and yields null.
  if (it == args.end()) return fallback;
  // Moved out first, because erase() destroys the element that `it` refers to.
  json value = std::move(*it);
  args.erase(it);
  return value;
}

// A date option: evaluated when it is a text.
DateValue evaluate_option(const char* name, const json& value,
                          const std::optional<DateValue>& start = std::nullopt) {
  // A bare number such as 20240101 is refused rather than read as a date; dump() shows it in the
  // message as it stands in JSON.
  if (!value.is_string())
    throw UserError(std::string(name) + " must be a date expression in a text, not " +
                    value.dump() + ".");
  return evaluate_date_expression(value.get<std::string>(), start);
}

// The session's parameters, then `own`.
std::vector<StorageParam> with_session_params(std::vector<StorageParam> own) {
  std::vector<StorageParam> params = DAVSession::params();
  params.insert(params.end(), own.begin(), own.end());
  return params;
}

}  // namespace

// --- CalDAVStorage ---------------------------------------------------------------

CalDAVOptions CalDAVOptions::take_from(Args& args) {
  CalDAVOptions options;
  // Null stands for "not configured", whether the key is absent or explicitly null; the
  // constructor tests for it.
  options.start_date = take(args, "start_date", json());
  options.end_date = take(args, "end_date", json());
  options.item_types = take(args, "item_types", json::array());
  return options;
}

CalDAVStorage::CalDAVStorage(const StorageType& type, std::shared_ptr<DAVSession> session,
                             const Args& remaining, const CalDAVOptions& options)
    : DAVStorage(type, std::move(session), remaining) {
  // An explicit null fails here, since take_from() supplies the empty list just for an absent key.
  if (!options.item_types.is_array()) throw UserError("item_types must be a list.");
  // An entry that is not a text is kept as its JSON form, so 5 becomes "5". Texts go through
  // get(), as dump() would wrap them in quotes.
  for (const json& entry : options.item_types)
    item_types_.push_back(entry.is_string() ? entry.get<std::string>() : entry.dump());

  // After this check the two dates are both set or both null, so testing start_date alone is
  // enough below.
  if (options.start_date.is_null() != options.end_date.is_null())
    throw UserError("If start_date is given, end_date has to be given too.");
  if (!options.start_date.is_null()) {
    // The order matters: the end expression receives the evaluated start. With "date(2024, 1, 1)"
    // and "start_date + timedelta(days=30)" the window ends on 2024-01-31.
    start_date_ = evaluate_option("start_date", options.start_date);
    end_date_ = evaluate_option("end_date", options.end_date, start_date_);
  }
}

std::string CalDAVStorage::get_multi_template() const { return calendar_multiget_template(); }

const DAVStorage::PropertyTable& CalDAVStorage::property_table() const {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const PropertyTable table = {
      {"displayname", DAV_DISPLAYNAME},
      {"color", {std::string(APPLE_ICAL_NS), "calendar-color"}},
      {"description", {std::string(CALDAV_NS), "calendar-description"}},
      {"order", {std::string(APPLE_ICAL_NS), "calendar-order"}},
  };
  return table;
}

std::vector<std::string> CalDAVStorage::list_filters() const {
  std::string timefilter;
  // A plain date is written as midnight: 2024-01-01 gives start="20240101T000000Z".
  if (start_date_ && end_date_)
    timefilter = "<C:time-range start=\"" + format_caldav_datetime(*start_date_) + "\" end=\"" +
                 format_caldav_datetime(*end_date_) + "\"/>";

  std::vector<std::string> filters;
  if (!item_types_.empty()) {
    // Without a window `timefilter` is still empty here, and the filter is built from the
    // component name and that empty text.
    for (const std::string& component : item_types_)
      filters.push_back(calendar_comp_filter(component, timefilter));
  } else if (start_date_ && end_date_) {
    // Journal entries have no time range and are then not listed.
    filters.push_back(calendar_comp_filter("VTODO", timefilter));
    filters.push_back(calendar_comp_filter("VEVENT", timefilter));
  }
  return filters;
}

async::Task<std::optional<IncrementalListing>> CalDAVStorage::list_changes(
    std::optional<std::string> token) {
  if (!list_filters().empty()) co_return std::nullopt;
  co_return co_await DAVStorage::list_changes(std::move(token));
}

async::Task<std::vector<ListEntry>> CalDAVStorage::list() {
  std::vector<std::string> filters = list_filters();
  if (filters.empty()) co_return co_await DAVStorage::list();

  // Lives outside the loop so that read_listing() sees the hrefs of earlier reports.
  std::set<std::string> handled;
  std::vector<ListEntry> entries;
  for (const std::string& filter : filters) {
    // Reports run one after another. An exception from one leaves before co_return, so no partial
    // listing is returned.
    http::Response response = co_await session().request(
        "REPORT", "", session().get_default_headers("1"), calendar_query_body(filter));
    for (ListEntry& entry : read_listing(response, handled)) entries.push_back(std::move(entry));
  }
  co_return entries;
}

// --- CardDAVStorage --------------------------------------------------------------

CardDAVStorage::CardDAVStorage(const StorageType& type, std::shared_ptr<DAVSession> session,
                               const Args& remaining, bool use_vcard_4)
    : DAVStorage(type, std::move(session), remaining), use_vcard_4_(use_vcard_4) {}

bool CardDAVStorage::take_use_vcard_4(Args& args) {
  // The raw value is judged by is_truthy(), so this function does not itself insist on a JSON
  // boolean.
  return is_truthy(take(args, "use_vcard_4", json(false)));
}

std::string CardDAVStorage::get_multi_template() const {
  return addressbook_multiget_template(use_vcard_4_);
}

const DAVStorage::PropertyTable& CardDAVStorage::property_table() const {
  static const PropertyTable table = {
      {"displayname", DAV_DISPLAYNAME},
      {"description", {std::string(CARDDAV_NS), "addressbook-description"}},
  };
  return table;
}

// --- Storage types -------------------------------------------------------------------

namespace {

// Discovery and creation of collections through a plain DAV session and the
// discovery variant `D`, and the probe of `kithsail check`.
template <typename D>
void set_collection_operations(StorageType& t) {
  // Hides `D` behind a common signature. The callbacks below capture this lambda by value because
  // they outlive the function that sets them.
  auto discovery = [](std::shared_ptr<DAVSession> session, Args args) -> std::unique_ptr<Discover> {
    return std::make_unique<D>(std::move(session), std::move(args));
  };
  t.discover = [discovery](const Args& args, const StorageContext& context) {
    return dav_discover(&DAVSession::init_and_remaining_args, discovery, args, context);
  };
  t.create_collection = [discovery](const Args& args, const StorageContext& context) {
    return dav_create_collection(&DAVSession::init_and_remaining_args, discovery, args, context);
  };
  t.probe = [](const Args& args, std::vector<std::string> known_collections,
               const StorageContext& context) {
    return dav_probe(args, std::move(known_collections), context);
  };
}

}  // namespace

const StorageType& caldav_storage_type() {
  // The construct callback calls caldav_storage_type() again. That works because it runs after
  // this initializer has finished; calling it during initialization would re-enter the static,
  // which is undefined behaviour.
  static const StorageType type = [] {
    StorageType t;
    t.name = "caldav";
    t.class_name = "CalDAVStorage";
    t.params = with_session_params({
        {"start_date", json()},
        {"end_date", json()},
        {"item_types", json::array()},
    });
    t.takes_connector = true;
    t.construct = [](const Args& args, const StorageContext& context) -> std::unique_ptr<Storage> {
      StorageArgs checked(caldav_storage_type(), args);
      auto [session, remaining] = DAVSession::init_and_remaining_args(checked.all(), context);
      // Erases the calendar options from `remaining`, so the base storage is not handed keys that
      // belong to this class.
      CalDAVOptions options = CalDAVOptions::take_from(remaining);
      return std::make_unique<CalDAVStorage>(caldav_storage_type(), std::move(session), remaining,
                                             options);
    };
    set_collection_operations<CalDiscover>(t);
    return t;
  }();
  return type;
}

const StorageType& carddav_storage_type() {
  // As with the calendar type, construct refers back to this static and must not be invoked until
  // the initializer has returned.
  static const StorageType type = [] {
    StorageType t;
    t.name = "carddav";
    t.class_name = "CardDAVStorage";
    t.params = with_session_params({{"use_vcard_4", json(false)}});
    t.takes_connector = true;
    t.construct = [](const Args& args, const StorageContext& context) -> std::unique_ptr<Storage> {
      StorageArgs checked(carddav_storage_type(), args);
      auto [session, remaining] = DAVSession::init_and_remaining_args(checked.all(), context);
      // Must precede the construction below, which passes on `remaining` without this key.
      bool use_vcard_4 = CardDAVStorage::take_use_vcard_4(remaining);
      return std::make_unique<CardDAVStorage>(carddav_storage_type(), std::move(session),
                                              remaining, use_vcard_4);
    };
    set_collection_operations<CardDiscover>(t);
    return t;
  }();
  return type;
}

}  // namespace kithsail
