// The `caldav` and `carddav` storage types: DAV storages for calendars
// (RFC 4791) and address books (RFC 6352). A calendar storage can restrict
// its listing to some component types and to a time window through
// calendar-query REPORTs; an address-book storage can ask for vCard 4.0.
// Google's storages derive from both with their own session and type.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/dav/date_expr.h"
#include "storage/dav/dav_storage.h"

namespace kithsail {

// "%Y%m%dT%H%M%SZ", the form of the time-range values.
inline constexpr const char* CALDAV_DT_FORMAT = "%Y%m%dT%H%M%SZ";

// The calendar storage's own arguments, as configured.
struct CalDAVOptions {
  nlohmann::ordered_json start_date;  // null, or a date expression
  nlohmann::ordered_json end_date;    // null, or a date expression
  nlohmann::ordered_json item_types = nlohmann::ordered_json::array();

  // The options in `args` (absent ones take their defaults), removed from it.
  static CalDAVOptions take_from(Args& args);
};

class CalDAVStorage : public DAVStorage {
 public:
  // Builds the storage on `session` with the base storage's `remaining`
  // arguments first, then checks the options: UserError "item_types must
  // be a list."; UserError "If start_date is given, end_date has to be
  // given too." when only one is non-null; both given: each must be a text
  // (a date expression, evaluated now, once; start_date first, and the end
  // expression can name the evaluated start as start_date), otherwise
  // UserError; an expression that does not evaluate fails with its
  // evaluator's UserError. `type` must outlive the storage.
  CalDAVStorage(const StorageType& type, std::shared_ptr<DAVSession> session,
                const Args& remaining, const CalDAVOptions& options);

  std::string fileext() const override { return ".ics"; }
  std::string item_mimetype() const override { return "text/calendar"; }
  std::string get_multi_template() const override;
  QName get_multi_data_query() const override { return {std::string(CALDAV_NS), "calendar-data"}; }
  // displayname, color, description, order.
  const PropertyTable& property_table() const override;

  // Without filters as DAVStorage lists; otherwise one calendar-query
  // REPORT per filter, an href found by an earlier filter skipped later.
  async::Task<std::vector<ListEntry>> list() override;
  // Null with filters (a sync-collection report cannot apply them);
  // otherwise as DAVStorage lists incrementally.
  async::Task<std::optional<IncrementalListing>> list_changes(
      std::optional<std::string> token) override;

  // The calendar-query filters: one per item type (each with the time range
  // when the window is set); with no item types and a window, VTODO then
  // VEVENT; otherwise none.
  std::vector<std::string> list_filters() const;

  const std::vector<std::string>& item_types() const { return item_types_; }
  const std::optional<DateValue>& start_date() const { return start_date_; }
  const std::optional<DateValue>& end_date() const { return end_date_; }

 private:
  std::vector<std::string> item_types_;
  std::optional<DateValue> start_date_;
  std::optional<DateValue> end_date_;
};

class CardDAVStorage : public DAVStorage {
 public:
  // `use_vcard_4` only changes the multiget body.
  CardDAVStorage(const StorageType& type, std::shared_ptr<DAVSession> session,
                 const Args& remaining, bool use_vcard_4);

  // The use_vcard_4 argument in `args` (false when absent), removed from it.
  static bool take_use_vcard_4(Args& args);

  std::string fileext() const override { return ".vcf"; }
  std::string item_mimetype() const override { return "text/vcard"; }
  std::string get_multi_template() const override;
  QName get_multi_data_query() const override { return {std::string(CARDDAV_NS), "address-data"}; }
  // displayname, description.
  const PropertyTable& property_table() const override;

  bool use_vcard_4() const { return use_vcard_4_; }

 private:
  bool use_vcard_4_;
};

// The descriptors of the `caldav` and `carddav` types: the session's
// parameters, then the type's own; the connection pool; discovery through
// CalDiscover / CardDiscover.
const StorageType& caldav_storage_type();
const StorageType& carddav_storage_type();

}  // namespace kithsail
