// The sync against a server that stores items in its own spelling and whose
// answers to writes can be lost: a copy that an earlier write left there is
// taken as the sync's own, and copies that differ only in spelling are in
// agreement, so neither ever becomes a conflict; real differences still are.
#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

#include "async/loop.h"
#include "http/request.h"
#include "support/sync_fake_storage.h"
#include "sync/exceptions.h"
#include "sync/sync.h"

namespace kithsail {
namespace {

using testing::FakeStorage;

// An event whose attendee line has several parameters, as a client writes it.
Item event(const std::string& uid, const std::string& summary) {
  return Item("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:" + uid +
              "\r\nSUMMARY:" + summary +
              "\r\nATTENDEE;RSVP=TRUE;ROLE=REQ-PARTICIPANT;CN=John Doe:mailto:j@x"
              "\r\nRRULE:BYDAY=MO;FREQ=WEEKLY\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
}

// The same event as a server writes it back: parameters sorted, a value
// quoted, RRULE parts reordered, commas escaped, lines in another order.
Item respelled(const Item& item) {
  std::string raw = item.raw();
  auto replace = [&raw](const std::string& from, const std::string& to) {
    if (auto at = raw.find(from); at != std::string::npos) raw.replace(at, from.size(), to);
  };
  replace("ATTENDEE;RSVP=TRUE;ROLE=REQ-PARTICIPANT;CN=John Doe",
          "ATTENDEE;CN=\"John Doe\";ROLE=REQ-PARTICIPANT;RSVP=TRUE");
  replace("RRULE:BYDAY=MO;FREQ=WEEKLY", "RRULE:FREQ=WEEKLY;BYDAY=MO");
  replace(", ", "\\, ");
  return Item(raw);
}

// What RespellingServer stores: the item respelled, with a property of the
// server's own added, which no comparison for meaning could see through.
Item stored(const Item& item) {
  std::string raw = respelled(item).raw();
  raw.insert(raw.find("\r\nEND:"), "\r\nX-STORED-BY:server");
  return Item(raw);
}

// A server that stores every item as `stored` does and, while
// `lose_answers` is set, loses the answer of each write after storing it.
class RespellingServer : public FakeStorage {
 public:
  RespellingServer() : FakeStorage(Args{{"instance_name", "server"}}) {}
  bool lose_answers = false;

 protected:
  async::Task<Uploaded> do_upload(Item item) override {
    Uploaded done = co_await FakeStorage::do_upload(stored(item));
    if (lose_answers) throw http::NetworkError("Empty reply from server", "http://server/");
    co_return done;
  }
  async::Task<std::optional<std::string>> do_update(std::string href, Item item,
                                                    std::optional<std::string> etag) override {
    auto done = co_await FakeStorage::do_update(href, stored(item), etag);
    if (lose_answers) throw http::NetworkError("Empty reply from server", "http://server/");
    co_return done;
  }
};

struct Outcome {
  std::vector<std::string> failures;  // the kinds handed to the error callback (a failed
                                      // write arrives as ItemActionFailed)
  SyncTally tally;
};

Outcome sync_once(Storage& a, Storage& b, SqliteStatus& status) {
  Outcome out;
  SyncExtras extras;
  extras.tally = &out.tally;
  async::EventLoop loop;
  loop.run(sync(a, b, status, {}, false,
                [&](std::exception_ptr e) {
                  try {
                    std::rethrow_exception(e);
                  } catch (const Exception& x) {
                    out.failures.push_back(x.kind());
                  }
                },
                "revert", extras));
  return out;
}

std::uint64_t writes(const Outcome& o) {
  return o.tally.uploads.a + o.tally.uploads.b + o.tally.updates.a + o.tally.updates.b +
         o.tally.deletions.a + o.tally.deletions.b;
}

TEST(LostAnswer, AnUploadWhoseAnswerWasLostIsTakenAsOurOwnAtTheNextSync) {
  FakeStorage local(Args{{"instance_name", "local"}});
  RespellingServer server;
  SqliteStatus status;
  local.put("1.ics", event("1", "Meeting, room 2"));

  server.lose_answers = true;
  Outcome first = sync_once(local, server, status);
  EXPECT_EQ(first.failures, std::vector<std::string>{"ItemActionFailed"});
  ASSERT_EQ(server.items().size(), 1u);  // stored, but not recorded
  EXPECT_TRUE(status.items().iter_old().empty());
  ASSERT_EQ(status.pending().all().size(), 1u);
  EXPECT_EQ(status.pending().all()[0].ident, "1");
  EXPECT_EQ(status.pending().all()[0].side, Side::b);

  server.lose_answers = false;
  Outcome second = sync_once(local, server, status);
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(writes(second), 0u);
  EXPECT_TRUE(second.tally.conflicts.empty());
  EXPECT_EQ(status.items().iter_old(), std::vector<std::string>{"1"});
  EXPECT_TRUE(status.pending().all().empty());
  EXPECT_EQ(server.items().size(), 1u);

  // From then on an edit travels as usual.
  local.put("1.ics", event("1", "Moved"));
  Outcome third = sync_once(local, server, status);
  EXPECT_EQ(third.tally.updates.b, 1u);
  EXPECT_TRUE(third.failures.empty());
}

TEST(LostAnswer, AnUpdateWhoseAnswerWasLostIsTakenAsOurOwnAtTheNextSync) {
  FakeStorage local(Args{{"instance_name", "local"}});
  RespellingServer server;
  SqliteStatus status;
  local.put("1.ics", Item("BEGIN:VCARD\r\nUID:1\r\nFN:Ann\r\nEND:VCARD\r\n"));
  sync_once(local, server, status);
  local.put("1.ics", Item("BEGIN:VCARD\r\nUID:1\r\nFN:Ann, Bo\r\nNOTE:x\r\nEND:VCARD\r\n"));

  server.lose_answers = true;
  EXPECT_EQ(sync_once(local, server, status).failures,
            std::vector<std::string>{"ItemActionFailed"});
  server.lose_answers = false;
  // The server's copy carries its own property: only the recorded write
  // tells it is ours.
  ASSERT_EQ(status.pending().all().size(), 1u);
  EXPECT_EQ(status.pending().all()[0].href, "1.ics");
  Outcome second = sync_once(local, server, status);
  EXPECT_TRUE(second.failures.empty());
  EXPECT_EQ(writes(second), 0u);
  EXPECT_TRUE(status.pending().all().empty());
  EXPECT_EQ(writes(sync_once(local, server, status)), 0u);
}

// A write whose answer was lost, and an edit or a deletion of its source
// before the next sync: the copy the write left is still the sync's own, so
// the edit follows it there and the deletion removes it; neither is a
// conflict, and the deleted item does not come back.
TEST(LostAnswer, ASourceChangedAfterALostWriteStillTakesTheCopyAsOurs) {
  struct Case {
    bool lost_update;  // else the first upload was lost
    bool deleted;      // else edited
    bool next_fails;   // the next sync's write never reaches the server
  };
  for (const Case& c : {Case{false, false, false}, Case{false, true, false},
                        Case{true, false, false}, Case{true, true, false}, Case{false, false, true},
                        Case{false, true, true}}) {
    SCOPED_TRACE(std::string(c.lost_update ? "update" : "upload") +
                 (c.deleted ? ", deleted" : ", edited") + (c.next_fails ? ", next fails" : ""));
    FakeStorage local(Args{{"instance_name", "local"}});
    RespellingServer server;
    SqliteStatus status;
    local.put("0.ics", event("0", "Stays"));  // a side left empty would stop the sync
    sync_once(local, server, status);
    local.put("1.ics", event("1", "First"));
    if (c.lost_update) {
      sync_once(local, server, status);
      local.put("1.ics", event("1", "Second"));
    }
    server.lose_answers = true;
    EXPECT_EQ(sync_once(local, server, status).failures,
              std::vector<std::string>{"ItemActionFailed"});
    server.lose_answers = false;
    ASSERT_EQ(status.pending().all().size(), 1u);

    if (c.deleted) {
      local.erase("1.ics");
    } else {
      local.put("1.ics", event("1", "Third"));
    }
    if (c.next_fails) {
      // What the next sync learnt about the copy is not lost with its write.
      server.before_write = [](const std::string&) {
        throw http::NetworkError("Connection refused", "http://server/");
      };
      EXPECT_EQ(sync_once(local, server, status).failures,
                std::vector<std::string>{"ItemActionFailed"});
      server.before_write = nullptr;
    }
    Outcome next = sync_once(local, server, status);
    EXPECT_TRUE(next.failures.empty());
    EXPECT_TRUE(next.tally.conflicts.empty());
    EXPECT_EQ(next.tally.uploads.a + next.tally.updates.a, 0u);  // nothing comes back
    if (c.deleted) {
      EXPECT_EQ(next.tally.deletions.b, 1u);
      EXPECT_EQ(server.items().size(), 1u);
      EXPECT_EQ(local.items().size(), 1u);
    } else {
      EXPECT_EQ(next.tally.updates.b, 1u);
      ASSERT_EQ(server.items().size(), 2u);
      EXPECT_NE(server.items().at("1.ics").raw().find("SUMMARY:Third"), std::string::npos);
    }
    EXPECT_TRUE(status.pending().all().empty());
    EXPECT_EQ(writes(sync_once(local, server, status)), 0u);
  }
}

TEST(LostAnswer, ARefusedWriteIsNotTakenAsOurs) {
  FakeStorage local(Args{{"instance_name", "local"}});
  FakeStorage server(Args{{"instance_name", "server"}});
  SqliteStatus status;
  local.put("1.ics", event("1", "a"));
  server.before_write = [](const std::string&) { throw PreconditionFailed({"refused"}); };
  EXPECT_EQ(sync_once(local, server, status).failures,
            std::vector<std::string>{"ItemActionFailed"});
  EXPECT_TRUE(status.pending().all().empty());
  // Someone else's different copy at that place is a conflict as before.
  server.reset();
  server.put("1.ics", event("1", "b"));
  EXPECT_EQ(sync_once(local, server, status).failures, std::vector<std::string>{"SyncConflict"});
}

// Two populated sides meet without a status (a new machine, a status moved
// aside): copies in another spelling are in agreement, each side keeping
// its own hash; real differences stay conflicts.
TEST(LostAnswer, CopiesInAnotherSpellingAgreeWithoutAStatus) {
  FakeStorage local(Args{{"instance_name", "local"}});
  FakeStorage server(Args{{"instance_name", "server"}});
  SqliteStatus status;
  for (std::string uid : {"1", "2"}) {
    local.put(uid + ".ics", event(uid, "Meeting, room " + uid));
    server.put(uid + ".ics", respelled(event(uid, "Meeting, room " + uid)));
  }
  local.put("3.ics", event("3", "Lunch"));
  server.put("3.ics", event("3", "Dinner"));

  Outcome first = sync_once(local, server, status);
  EXPECT_EQ(first.failures, std::vector<std::string>{"SyncConflict"});
  EXPECT_EQ(writes(first), 0u);
  EXPECT_EQ(status.items().iter_old().size(), 2u);
  auto row = status.items().old_row("1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->row.a->hash, local.items().at("1.ics").hash());
  EXPECT_EQ(row->row.b->hash, server.items().at("1.ics").hash());

  // The real conflict, met again unchanged, now waits for a person.
  Outcome second = sync_once(local, server, status);
  EXPECT_EQ(second.failures, std::vector<std::string>{"ConflictMetAgain"});
  EXPECT_EQ(second.tally.conflicts.size(), 1u);  // only the real one
}

}  // namespace
}  // namespace kithsail
