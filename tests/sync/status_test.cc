/*
 * Checks the SQLite store that remembers, for each ident, the metadata of an item on sides A and
 * B. A full transaction builds a new state that replaces the old one at the commit; a changes
 * transaction records single rows and leaves the rest alone. The tests look at the file both
 * through the store and through connections of their own, and go through schema, table operations,
 * rollback, locking, waiting conflicts and the older JSON format. The last part defers commits of
 * several stores to a StatusCommitGroup, which runs one barrier for all their item files before
 * committing them.
 */
#include "sync/status.h"
#include "sync/status_commit_group.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <coroutine>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "async/task.h"
#include "support/faulty_fs.h"
#include "support/tempdir.h"
#include "sync/exceptions.h"
#include "util/fs_ops.h"

namespace kithsail {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// Runs `sql` on a connection of its own; each row's values as text, "NULL"
// for null.
Rows query(const std::string& path, const std::string& sql) {
  // A connection apart from the store's sees what was committed to the file, and it is closed
  // before the rows are returned.
  sqlite3* db = nullptr;
  // EXPECT is used because ASSERT cannot stand in a function that returns a value.
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  Rows rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      auto text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      // The text belongs to SQLite and lasts until the next step, so it is copied into the row. A
      // null pointer here stands for an SQL null.
      row.emplace_back(text ? text : "NULL");
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Changes a file behind the store's back, to prepare a bad file or to undo a row.
void execute(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

ItemMetadata meta(std::string href, std::string hash,
                  std::optional<std::string> etag = std::nullopt) {
  return ItemMetadata{.href = std::move(href), .hash = std::move(hash), .etag = std::move(etag)};
}

// A null side means that the ident has no entry on that side.
StatusRow row(std::string ident, std::optional<ItemMetadata> a, std::optional<ItemMetadata> b) {
  return StatusRow{.ident = std::move(ident), .a = std::move(a), .b = std::move(b)};
}

// Makes a comparison independent of the order in which the store returns its rows.
std::vector<StatusRow> sorted(std::vector<StatusRow> rows) {
  std::sort(rows.begin(), rows.end(),
            [](const StatusRow& x, const StatusRow& y) { return x.ident < y.ident; });
  return rows;
}

// Commits `rows` (both sides each) as the old state.
void commit_rows(SqliteStatus& status, const std::vector<StatusRow>& rows) {
  // The new state starts empty, so after the commit the store holds exactly these rows. Both sides
  // are dereferenced below, hence a row with a missing side must not be passed.
  auto tx = status.transaction();
  for (const auto& r : rows) {
    status.items().insert_ident_a(r.ident, *r.a);
    status.items().insert_ident_b(r.ident, *r.b);
  }
  tx.commit();
}

// The usual start state. It is in order of ident, so it can be compared with sorted() directly,
// and the two sides have different hrefs, hashes and etags so that a mix-up of sides shows.
const std::vector<StatusRow> OLD = {
    row("x", meta("x.ics", "hx-a", "ex-a"), meta("/dav/x", "hx-b", "ex-b")),
    row("y", meta("y.ics", "hy-a", "ey-a"), meta("/dav/y", "hy-b", "ey-b")),
};

class StatusTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  // Built from dir_, which therefore has to be declared first.
  std::string path_ = (dir_ / "work.items").string();
};

// --- Schema ---------------------------------------------------------------

TEST_F(StatusTest, NewFileGetsExactlyTheVersionOneSchema) {
  // The temporary store creates the file and is closed at once, before other connections read it.
  SqliteStatus(path_).close();

  // The word notnull is a keyword in SQLite and must be quoted to serve as a column name.
  const std::string pragma = "SELECT cid, name, type, \"notnull\", dflt_value, pk FROM ";
  const Rows status_columns = {
      {"0", "ident", "TEXT", "1", "NULL", "1"},  {"1", "href_a", "TEXT", "0", "NULL", "0"},
      {"2", "href_b", "TEXT", "0", "NULL", "0"}, {"3", "hash_a", "TEXT", "1", "NULL", "0"},
      {"4", "hash_b", "TEXT", "1", "NULL", "0"}, {"5", "etag_a", "TEXT", "0", "NULL", "0"},
      {"6", "etag_b", "TEXT", "0", "NULL", "0"},
  };
  Rows new_status_columns = status_columns;
  // Rows 3 and 4 are hash_a and hash_b, and field 3 is the notnull flag. In new_status a hash may
  // be null, because one side of an ident can be entered before the other.
  new_status_columns[3][3] = new_status_columns[4][3] = "0";

  EXPECT_EQ(query(path_, pragma + "pragma_table_info('meta')"),
            (Rows{{"0", "version", "INTEGER", "0", "NULL", "1"}}));
  EXPECT_EQ(query(path_, pragma + "pragma_table_info('status')"), status_columns);
  EXPECT_EQ(query(path_, pragma + "pragma_table_info('new_status')"), new_status_columns);

  // Names starting with sqlite_ belong to SQLite itself, such as the indexes it makes for primary
  // keys.
  const std::string objects =
      "SELECT type, name, tbl_name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
      "ORDER BY name";
  const Rows expected_objects = {
      {"index", "by_href_a", "status"}, {"index", "by_href_b", "status"},
      {"table", "meta", "meta"},        {"table", "new_status", "new_status"},
      {"table", "status", "status"},
  };
  EXPECT_EQ(query(path_, objects), expected_objects);
  const std::string indexes = "SELECT name, \"unique\" FROM pragma_index_list('";
  // Origin c means an index made by CREATE INDEX, which leaves out the one behind the primary key.
  EXPECT_EQ(query(path_, indexes + "status') WHERE origin = 'c' ORDER BY name"),
            (Rows{{"by_href_a", "1"}, {"by_href_b", "1"}}));
  // Without a unique index here, two new rows may share an href during a transaction; the refusal
  // comes at the commit, when the rows enter status.
  EXPECT_EQ(query(path_, indexes + "new_status') WHERE origin = 'c'"), Rows{});
  EXPECT_EQ(query(path_, "SELECT name FROM pragma_index_info('by_href_a')"), Rows{{"href_a"}});
  EXPECT_EQ(query(path_, "SELECT name FROM pragma_index_info('by_href_b')"), Rows{{"href_b"}});
  EXPECT_EQ(query(path_, "SELECT version FROM meta"), Rows{{"1"}});

  // Opening again creates nothing.
  const Rows before = query(path_, "SELECT * FROM sqlite_master ORDER BY name");
  SqliteStatus(path_).close();
  EXPECT_EQ(query(path_, "SELECT * FROM sqlite_master ORDER BY name"), before);
  EXPECT_EQ(query(path_, "SELECT version FROM meta"), Rows{{"1"}});
}

TEST_F(StatusTest, ANewFileIsMadeDurableByTheNextBarrier) {
  testing::FaultyFs fs;
  // The calls are still recorded with this off, and the counts below are taken from that record.
  fs.flush_to_disk(false);
  const auto calls_starting = [&](const std::string& prefix) {
    // Searching backwards from position 0 can match at the start alone, so this tests for a
    // prefix.
    return std::count_if(fs.calls().begin(), fs.calls().end(),
                         [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
  };
  // Opened without a commit group, so that nothing but the file system object is involved.
  SqliteStatus(path_, DEFAULT_BUSY_TIMEOUT, nullptr, fs).close();
  EXPECT_EQ(calls_starting("fsync "), 0);
  EXPECT_EQ(calls_starting("syncfs "), 0);
  // Its directory waits for the barrier that comes before any commit.
  fs::barrier(fs);
  EXPECT_EQ(calls_starting("syncfs "), 1);
  EXPECT_EQ(query(path_, "SELECT version FROM meta"), Rows{{"1"}});
}

TEST_F(StatusTest, FilesThatAPowerCutLeftEmptyAreUsedAsNew) {
  // A file of zero bytes SQLite takes for a new database; one of only zero
  // bytes is made anew.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8192}}) {
    SCOPED_TRACE(size);
    // Each size starts from a file of its own; the store of the round before was closed at the end
    // of its scope.
    std::filesystem::remove(path_);
    dir_.write("work.items", std::string(size, '\0'));
    SqliteStatus status(path_);
    EXPECT_EQ(status.items().count_old(), 0);
    // Opening alone would not show that the schema is there, so rows are committed and counted as
    // well.
    commit_rows(status, OLD);
    EXPECT_EQ(status.items().count_old(), static_cast<std::int64_t>(OLD.size()));
  }
}

TEST_F(StatusTest, UnusableFilesFailWithAClearError) {
  struct Case {
    std::string name;
    // Gets the path that will be opened and brings the file there into its bad state.
    std::function<void(const std::string&)> prepare;
    // The primary SQLite result code, without the extended part.
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"not a database",
       [&](const std::string&) { dir_.write("work.items", "{\"broken\": json that is not"); },
       SQLITE_NOTADB, "file is not a database"},
      {"meta without version 1",
       [](const std::string& p) { execute(p, "CREATE TABLE meta (version INTEGER PRIMARY KEY)"); },
       SQLITE_ERROR, "its table meta does not hold the schema version 1"},
      {"missing directory", [](const std::string&) {}, SQLITE_CANTOPEN, "unable to open"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    // The missing directory is picked by its expected code: that case opens a path whose parent
    // does not exist, the others use path_.
    std::string path = c.code == SQLITE_CANTOPEN ? (dir_ / "missing/work.items").string() : path_;
    c.prepare(path);
    try {
      SqliteStatus status(path);
      ADD_FAILURE() << "opened";
    } catch (const StatusDatabaseError& e) {
      // The low byte of an extended SQLite code is the primary code.
      EXPECT_EQ(e.sqlite_code() & 0xff, c.code);
      // A bad file must not be mistaken for a locked one, which might be worth another try.
      EXPECT_FALSE(e.busy());
      EXPECT_NE(e.text().find("Cannot open status database " + kithsail::quoted(path) + ": "),
                std::string::npos)
          << e.text();
      EXPECT_NE(e.text().find(c.text), std::string::npos) << e.text();
    }
  }
}

// --- Table operations -------------------------------------------------------

TEST_F(StatusTest, BothSidesOfOneIdentShareOneNewRow) {
  SqliteStatus status;
  auto tx = status.transaction();
  status.items().insert_ident_b("u", meta("/dav/u", "hb", "eb"));
  // The row exists by now, but its A side was not entered and reads as null.
  EXPECT_EQ(status.items().get_new_a("u"), std::nullopt);
  // Fills the empty side of the row that the insert for B made; the order of the sides does not
  // matter.
  status.items().insert_ident_a("u", meta("u.ics", "ha"));
  status.items().insert_ident_a("only-a", meta("o.ics", "ho", "eo"));

  EXPECT_EQ(status.items().get_new_a("u"), meta("u.ics", "ha"));
  EXPECT_EQ(status.items().get_new_b("u"), meta("/dav/u", "hb", "eb"));
  EXPECT_EQ(status.items().get_new_b("only-a"), std::nullopt);
  EXPECT_EQ(status.items().get_new_a("absent"), std::nullopt);
  EXPECT_EQ(sorted(status.items().new_rows()),
            (std::vector<StatusRow>{row("only-a", meta("o.ics", "ho", "eo"), std::nullopt),
                                    row("u", meta("u.ics", "ha"), meta("/dav/u", "hb", "eb"))}));
  auto idents = status.items().iter_new();
  std::sort(idents.begin(), idents.end());
  EXPECT_EQ(idents, (std::vector<std::string>{"only-a", "u"}));
  // Nothing of the new state is old state.
  EXPECT_EQ(status.items().get_a("u"), std::nullopt);
  EXPECT_TRUE(status.items().iter_old().empty());
}

TEST_F(StatusTest, IdentEnteredTwiceIntoOneSideFails) {
  SqliteStatus status;
  auto tx = status.transaction();
  // A view of the table bound to one side, so its methods need no suffix _a or _b.
  SubStatus a(status.items(), Side::a);
  a.insert_ident("u", meta("first.ics", "h1"));
  // The same ident on the other side is no duplicate, even between the two attempts on A.
  status.items().insert_ident_b("u", meta("/dav/u", "hb"));
  try {
    a.insert_ident("u", meta("second.ics", "h2"));
    FAIL() << "second insert accepted";
  } catch (const IdentAlreadyExists& e) {
    EXPECT_EQ(e.old_href(), "first.ics");
    EXPECT_EQ(e.new_href(), "second.ics");
  }
  // The refused insert changed neither side, and the transaction can still be read.
  EXPECT_EQ(a.get_new("u"), meta("first.ics", "h1"));
  EXPECT_EQ(status.items().get_new_b("u"), meta("/dav/u", "hb"));
}

TEST_F(StatusTest, UpdateAndRemoveWorkOnTheNewState) {
  SqliteStatus status;
  auto tx = status.transaction();
  SubStatus b(status.items(), Side::b);
  status.items().insert_ident_a("u", meta("u.ics", "ha", "ea"));
  b.insert_ident("u", meta("/dav/u", "hb", "eb"));

  // An update replaces the side as a whole: href and etag are not given here and become null,
  // rather than keeping their values.
  b.update_ident("u", ItemMetadata{.hash = "hb2"});
  EXPECT_EQ(b.get_new("u"), ItemMetadata{.hash = "hb2"});
  EXPECT_EQ(status.items().get_new_a("u"), meta("u.ics", "ha", "ea"));
  // Updating an ident that has no new row is an error, and so is an entry without a hash on the
  // next line.
  EXPECT_THROW(status.items().update_ident_a("absent", meta("x", "h")), InternalError);
  EXPECT_THROW(status.items().insert_ident_a("v", ItemMetadata{.href = "v.ics"}), InternalError);

  // Removes the whole row, so A's entry goes too although the call is made through the view of B.
  b.remove_ident("u");
  EXPECT_EQ(status.items().get_new_a("u"), std::nullopt);
  EXPECT_TRUE(status.items().iter_new().empty());
  // Removing an ident that is not there is no failure.
  status.items().remove_ident("absent");
}

TEST_F(StatusTest, OldStateIsFoundByIdentAndByHref) {
  SqliteStatus status;
  commit_rows(status, OLD);
  SubStatus a(status.items(), Side::a), b(status.items(), Side::b);
  // The view refers to the table itself and not to a copy, hence the comparison of addresses.
  EXPECT_EQ(&a.parent(), &status.items());
  EXPECT_EQ(a.get("x"), meta("x.ics", "hx-a", "ex-a"));
  EXPECT_EQ(b.get("x"), meta("/dav/x", "hx-b", "ex-b"));
  EXPECT_EQ(b.get("absent"), std::nullopt);
  EXPECT_EQ(a.get_by_href("y.ics"), IdentMetadata("y", meta("y.ics", "hy-a", "ey-a")));
  EXPECT_EQ(b.get_by_href("/dav/y"), IdentMetadata("y", meta("/dav/y", "hy-b", "ey-b")));
  // An href is looked up on one side; B's href is unknown on A.
  EXPECT_EQ(a.get_by_href("/dav/y"), std::nullopt);
  EXPECT_EQ(sorted(status.items().old_rows()), OLD);
  // Unset fields are written as null rather than left out, in the order href, etag, hash.
  EXPECT_EQ(ItemMetadata{.href = "h"}.to_status().dump(),
            R"({"href":"h","etag":null,"hash":null})");
}

// --- Transactions -------------------------------------------------------------

TEST_F(StatusTest, CommitReplacesTheOldStateSetWise) {
  SqliteStatus status;
  commit_rows(status, OLD);
  // Compared with OLD, x is missing, y has changed on A and z is new, so one commit covers
  // removal, change and addition.
  const std::vector<StatusRow> next = {
      row("y", meta("y2.ics", "hy2", "e"), meta("/dav/y", "hy-b", "ey-b")),
      row("z", meta("z.ics", "hz", std::nullopt), ItemMetadata{.hash = "hz"}),
  };
  commit_rows(status, next);
  EXPECT_EQ(sorted(status.items().old_rows()), next);
  // The commit leaves the new state empty for the next transaction.
  EXPECT_TRUE(status.items().iter_new().empty());
  // The href of the dropped row no longer leads anywhere.
  EXPECT_EQ(status.items().get_by_href_a("x.ics"), std::nullopt);
  EXPECT_EQ(status.items().get_by_href_a("y2.ics"), IdentMetadata("y", meta("y2.ics", "hy2", "e")));
}

TEST_F(StatusTest, GuardEndedWithoutCommitRollsBack) {
  // Takes the store as a parameter and captures nothing, because a coroutine keeps its parameters
  // in its frame but not the captures of the lambda object.
  auto cancelled_task = [](SqliteStatus& status) -> async::Task<> {
    auto tx = status.transaction();
    status.items().insert_ident_a("z", meta("z.ics", "hz"));
    status.items().insert_ident_b("z", meta("/dav/z", "hz"));
    // Nothing resumes the task after this point, so the commit is not reached; the frame is
    // destroyed with the transaction still open.
    co_await std::suspend_always{};
    tx.commit();
  };
  // Three ways to end a guard early, each started from OLD and each with entries made in the new
  // state.
  const std::vector<std::pair<std::string, std::function<void(SqliteStatus&)>>> endings = {
      {"scope left",
       [](SqliteStatus& status) {
         auto tx = status.transaction();
         status.items().insert_ident_a("z", meta("z.ics", "hz"));
         status.items().insert_ident_b("z", meta("/dav/z", "hz"));
       }},
      {"failure",
       [](SqliteStatus& status) {
         try {
           auto tx = status.transaction();
           status.items().insert_ident_a("x", meta("x.ics", "hx-a", "ex-a"));
           // The second entry of x on the same side throws. The guard is destroyed on the way out
           // and the commit below is skipped.
           status.items().insert_ident_a("x", meta("x2.ics", "h"));
           tx.commit();
         } catch (const IdentAlreadyExists&) {
         }
       }},
      {"task cancelled",
       [&](SqliteStatus& status) {
         auto task = cancelled_task(status);
         // Starts the task by hand, without a loop, and runs it up to its suspension.
         task.handle().resume();
         ASSERT_FALSE(task.done());
         // Destroys the suspended frame and the guard in it, which is what ends the transaction.
         task.reset();
       }},
  };
  for (const auto& [name, ending] : endings) {
    SCOPED_TRACE(name);
    SqliteStatus status(path_);
    commit_rows(status, OLD);
    ending(status);
    EXPECT_EQ(sorted(status.items().old_rows()), OLD);
    EXPECT_TRUE(status.items().iter_new().empty());
    auto again = status.transaction();  // the failed one is over
    // The store is closed while this last guard is open, so the guard's destructor runs on a
    // closed store and has to cope with that.
    status.close();
    // The next way of ending starts with a new file.
    std::filesystem::remove(path_);
  }
}

TEST_F(StatusTest, FailedCommitKeepsTheOldState) {
  // Rows that `status` refuses: two items at one href, an item on one side.
  const std::vector<std::vector<StatusRow>> refused = {
      {row("p", meta("same.ics", "h1"), meta("/dav/p", "h1")),
       row("q", meta("same.ics", "h2"), meta("/dav/q", "h2"))},
      {row("p", meta("p.ics", "h1"), std::nullopt)},
  };
  for (const auto& rows : refused) {
    SCOPED_TRACE(rows.front().ident + std::to_string(rows.size()));
    SqliteStatus status;
    commit_rows(status, OLD);
    auto tx = status.transaction();
    for (const auto& r : rows) {
      // The A side is dereferenced without a check, so each refused row must have one.
      status.items().insert_ident_a(r.ident, *r.a);
      if (r.b) status.items().insert_ident_b(r.ident, *r.b);
    }
    try {
      tx.commit();
      ADD_FAILURE() << "commit accepted";
    } catch (const StatusDatabaseError& e) {
      // As extended codes, a broken unique index gives 2067 = 8 * 256 + 19 and a missing required
      // value 1299 = 5 * 256 + 19. The low byte is 19, SQLITE_CONSTRAINT, for both.
      EXPECT_EQ(e.sqlite_code() & 0xff, SQLITE_CONSTRAINT) << e.text();
    }
    EXPECT_FALSE(tx.active());
    // A failed commit ends the transaction, so it cannot be tried again with the same guard.
    EXPECT_THROW(tx.commit(), InternalError);
    EXPECT_EQ(sorted(status.items().old_rows()), OLD);
    EXPECT_TRUE(status.items().iter_new().empty());
  }
}

// A unique index in SQLite treats nulls as different from each other, so several rows may lack an
// href on the same side.
TEST_F(StatusTest, NullHrefsDoNotCollide) {
  SqliteStatus status;
  const std::vector<StatusRow> rows = {
      row("p", ItemMetadata{.hash = "hp"}, meta("/dav/p", "hp")),
      row("q", ItemMetadata{.hash = "hq"}, meta("/dav/q", "hq")),
  };
  commit_rows(status, rows);
  EXPECT_EQ(sorted(status.items().old_rows()), rows);
}

TEST_F(StatusTest, RollbackResetsOneIdent) {
  SqliteStatus status;
  commit_rows(status, OLD);
  auto tx = status.transaction();
  status.items().insert_ident_a("x", meta("moved.ics", "changed"));
  status.items().insert_ident_a("new", meta("new.ics", "hn"));
  status.items().insert_ident_b("new", meta("/dav/new", "hn"));
  status.items().insert_ident_b("y", meta("/dav/y", "hy-b", "ey-b"));

  // x has an old row and goes back to it, while "new" has none and disappears from the new state.
  status.items().rollback("x");
  status.items().rollback("new");
  EXPECT_EQ(sorted(status.items().new_rows()),
            (std::vector<StatusRow>{OLD[0], row("y", std::nullopt, OLD[1].b)}));
  // Until here y had its B side alone. The rollback restores the whole old row, including the A
  // side that was not entered.
  status.items().rollback("y");
  EXPECT_EQ(sorted(status.items().new_rows()), OLD);
  tx.commit();
  EXPECT_EQ(sorted(status.items().old_rows()), OLD);
}

TEST_F(StatusTest, SecondConnectionWaitsOutTheBusyTimeout) {
  SqliteStatus first(path_);
  // The short timeout keeps the test quick, and its 20 ms appear in the message checked below.
  SqliteStatus second(path_, std::chrono::milliseconds(20));
  auto tx = first.transaction();
  // This refusal comes from the store that already has a transaction, not from a second
  // connection.
  EXPECT_THROW((void)first.transaction(), StatusDatabaseError);  // one at a time per store

  // Both attempts must give the same message apart from the verb, which names the step that was
  // blocked.
  auto expect_busy = [&](const std::function<void()>& attempt, const std::string& verb) {
    try {
      attempt();
      ADD_FAILURE() << "not blocked";
    } catch (const StatusDatabaseError& e) {
      EXPECT_TRUE(e.busy());
      EXPECT_EQ(e.text(), "Cannot " + verb + " status database " + kithsail::quoted(path_) +
                              ": it is locked by another process and stayed locked for the "
                              "busy timeout of 20 ms (is another sync of this collection "
                              "running?)");
    }
  };
  // The lock is taken when the transaction begins, so the wait happens here and not at a later
  // write.
  expect_busy([&] { (void)second.transaction(); }, "begin a transaction on");
  // Opening needs the lock as well: a third connection fails in its constructor.
  expect_busy([&] { SqliteStatus(path_, std::chrono::milliseconds(20)); }, "open");

  tx.commit();
  // The same store succeeds once the lock is free, so the failed attempt left nothing behind in
  // it.
  auto now_free = second.transaction();
  now_free.commit();
}

// --- Lifecycle ---------------------------------------------------------------

TEST_F(StatusTest, StatusPersistsAcrossReopen) {
  {
    SqliteStatus status(path_);
    commit_rows(status, OLD);
    status.close();
    // Closing twice is allowed, but using the tables of a closed store is an error.
    status.close();
    EXPECT_FALSE(status.is_open());
    EXPECT_THROW(status.items().iter_old(), InternalError);
  }
  SqliteStatus status(path_);
  EXPECT_EQ(sorted(status.items().old_rows()), OLD);
}

// --- Changes only ---------------------------------------------------------------

struct FileState {
  // Size, time and content are compared together: rewriting the same bytes would change the time
  // alone.
  std::uintmax_t size;
  std::int64_t mtime_ns;
  std::string content;
  bool operator==(const FileState&) const = default;
};

// Leaves out the content, which is a binary database and would swamp the message.
void PrintTo(const FileState& f, std::ostream* os) {
  *os << "size " << f.size << ", mtime " << f.mtime_ns << " ns";
}

FileState file_state(const std::filesystem::path& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses round the first argument keep this from being read as a function
  // declaration.
  std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The time is in nanoseconds: 2 s and 5 ns give 2000000005.
  return {static_cast<std::uintmax_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          content};
}

// A row with both sides null records a removal. The row for y takes over the href that x gives up
// in the same commit, so that commit must not fail on the unique href.
TEST_F(StatusTest, ChangesReplaceAddAndRemoveOnlyTheirRows) {
  SqliteStatus status;
  commit_rows(status, OLD);
  auto tx = status.changes_transaction();
  // x leaves, y moves to x's old href, z arrives; "gone" is recorded and dropped again.
  status.items().record_change(row("x", std::nullopt, std::nullopt));
  status.items().record_change(row("y", meta("x.ics", "hy2", "e2"), OLD[1].b));
  status.items().record_change(row("z", meta("z.ics", "hz"), meta("/dav/z", "hz")));
  status.items().record_change(row("gone", meta("g.ics", "hg"), meta("/dav/g", "hg")));
  // Takes back what was recorded for this ident, so "gone" does not turn up in the result.
  status.items().forget_change("gone");
  EXPECT_EQ(status.items().match_href(Side::a, "y.ics")->etag, "ey-a");  // old state until the commit
  tx.commit();
  EXPECT_EQ(sorted(status.items().old_rows()),
            (std::vector<StatusRow>{row("y", meta("x.ics", "hy2", "e2"), OLD[1].b),
                                    row("z", meta("z.ics", "hz"), meta("/dav/z", "hz"))}));
  EXPECT_TRUE(status.items().iter_new().empty());
}

// Matching a whole listing at once gives, for every href of a side, what
// matching it alone gives; an href of the other side is not one of them.
TEST_F(StatusTest, AllHrefsOfASideMatchAsEachDoesAlone) {
  SqliteStatus status;
  commit_rows(status, OLD);
  for (Side side : {Side::a, Side::b}) {
    const auto all = status.items().href_matches(side);
    // The sizes must agree first; the loop below then finds each old row, so the map has no other
    // entries.
    ASSERT_EQ(all.size(), OLD.size());
    for (const StatusRow& r : OLD) {
      const std::string& href = *r.side(side)->href;
      ASSERT_TRUE(all.count(href)) << href;
      const std::optional<HrefMatch> alone = status.items().match_href(side, href);
      ASSERT_TRUE(alone) << href;
      // The row id is compared too, so both ways lead to the same row and not just to equal etags.
      EXPECT_EQ(all.at(href).rowid, alone->rowid) << href;
      EXPECT_EQ(all.at(href).etag, alone->etag) << href;
    }
    EXPECT_FALSE(all.count(side == Side::a ? "/dav/x" : "x.ics"));
  }
}

// x and y exchange their hrefs on A. SQLite checks a unique index row by row, so giving x the href
// y.ics while y still has it would fail; the commit has to free the old hrefs before it writes the
// new ones.
TEST_F(StatusTest, ChangedRowsMaySwapTheirHrefs) {
  SqliteStatus status;
  commit_rows(status, OLD);
  auto tx = status.changes_transaction();
  status.items().record_change(row("x", meta("y.ics", "hx-a", "n1"), OLD[0].b));
  status.items().record_change(row("y", meta("x.ics", "hy-a", "n2"), OLD[1].b));
  tx.commit();
  EXPECT_EQ(status.items().get_by_href_a("x.ics"), IdentMetadata("y", meta("x.ics", "hy-a", "n2")));
  EXPECT_EQ(status.items().get_by_href_a("y.ics"), IdentMetadata("x", meta("y.ics", "hx-a", "n1")));
}

TEST_F(StatusTest, RefusedChangesKeepTheOldState) {
  // One side only; an href that an unchanged row keeps.
  for (const StatusRow& bad : {row("z", meta("z.ics", "hz"), std::nullopt),
                               row("z", meta("y.ics", "hz"), meta("/dav/z", "hz"))}) {
    // A new store for each bad row, so that one refusal cannot influence the next.
    SqliteStatus status;
    commit_rows(status, OLD);
    auto tx = status.changes_transaction();
    status.items().record_change(bad);
    // The second bad row takes y.ics, which y keeps because nothing was recorded for y.
    EXPECT_THROW(tx.commit(), StatusDatabaseError);
    EXPECT_EQ(sorted(status.items().old_rows()), OLD);
    EXPECT_TRUE(status.items().iter_new().empty());
  }
}

TEST_F(StatusTest, ASyncWithoutChangesLeavesTheFileUntouched) {
  {
    // Closed at the end of this scope, before the state of the file is read.
    SqliteStatus status(path_);
    commit_rows(status, OLD);
  }
  const FileState before = file_state(path_);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later write would show
  SqliteStatus status(path_);
  {
    auto tx = status.changes_transaction();
    // From here to the commit the old state is merely read, as in a sync that finds nothing to do.
    ASSERT_TRUE(status.items().match_href(Side::b, "/dav/x"));
    EXPECT_EQ(status.items().count_old(), 2);
    EXPECT_EQ(status.items().old_row("y")->row, OLD[1]);
    std::vector<std::string> idents;
    status.items().for_each_old_ident([&](std::int64_t, const std::string& ident) {
      idents.push_back(ident);
    });
    EXPECT_EQ(idents.size(), 2u);
    // Forgetting an ident must not count as a change, or the commit would write.
    status.items().forget_change("x");  // nothing recorded: nothing to forget
    tx.commit();
  }
  status.close();
  EXPECT_EQ(file_state(path_), before);
  // SQLite keeps its rollback journal under this name while a transaction writes; none may be
  // left.
  EXPECT_FALSE(std::filesystem::exists(path_ + "-journal"));
}

TEST_F(StatusTest, WaitingConflictsAreKeptAndTheSameOnesWriteNothing) {
  const WaitingConflict conflict{.ident = "x",
                                 .a = meta("x.ics", "hx-a2", "ex-a2"),
                                 .b = meta("/dav/x", "hx-b2", "ex-b2"),
                                 .first_seen = 1700000000};
  {
    SqliteStatus status(path_);
    commit_rows(status, OLD);
    EXPECT_TRUE(status.conflicts().all().empty());  // no table yet
    auto tx = status.changes_transaction();
    // Hands over the complete list of waiting conflicts, not an addition to it.
    status.conflicts().replace({conflict});
    tx.commit();
  }
  const FileState before = file_state(path_);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a later write would show
  SqliteStatus status(path_);
  {
    auto tx = status.changes_transaction();
    EXPECT_EQ(status.conflicts().all(), std::vector<WaitingConflict>{conflict});
    EXPECT_EQ(status.conflicts().find("x"), conflict);
    EXPECT_FALSE(status.conflicts().find("y"));
    // The list equals the stored one and y has no conflict to drop, so the transaction ends
    // without a write. A stored list that was deleted and entered again would show in the file's
    // time.
    status.conflicts().replace({conflict});
    status.conflicts().drop("y");
    tx.commit();
  }
  EXPECT_EQ(file_state(path_), before);
  {
    auto tx = status.changes_transaction();
    // This time there is an entry to remove, and the commit takes effect.
    status.conflicts().drop("x");
    tx.commit();
  }
  EXPECT_TRUE(status.conflicts().all().empty());
  // Dropping a conflict leaves the rows of the items alone.
  EXPECT_EQ(status.items().old_rows().size(), 2u);
}

// --- Legacy statuses -----------------------------------------------------------

TEST_F(StatusTest, LegacyEntriesOfBothShapesAreLoaded) {
  SqliteStatus status;
  // An entry is either a list of four, href and etag of A followed by those of B, or a list of two
  // objects, one for each side. The first shape has no place for a hash.
  status.load_legacy_status(nlohmann::ordered_json::parse(R"({
    "four": ["a.ics", "ea", "/dav/b", null],
    "two": [{"href": "t.ics", "etag": "et"}, {"href": "/dav/t", "hash": "ht", "etag": null}]
  })"));
  EXPECT_TRUE(status.items().iter_new().empty());
  // A hash that the old format does not give becomes the text UNDEFINED: for both sides of "four",
  // and for A of "two".
  EXPECT_EQ(sorted(status.items().old_rows()),
            (std::vector<StatusRow>{
                row("four", meta("a.ics", "UNDEFINED", "ea"), meta("/dav/b", "UNDEFINED")),
                row("two", meta("t.ics", "UNDEFINED", "et"), meta("/dav/t", "ht")),
            }));

  // Exported and loaded again, the status is the same.
  nlohmann::ordered_json exported = status.to_legacy_status();
  EXPECT_EQ(exported["two"].dump(), R"([{"href":"t.ics","etag":"et","hash":"UNDEFINED"},)"
                                    R"({"href":"/dav/t","etag":null,"hash":"ht"}])");
  SqliteStatus copy;
  // Parsed as plain JSON, which sorts its keys, so loading must not depend on their order.
  copy.load_legacy_status(nlohmann::json::parse(exported.dump()));
  EXPECT_EQ(sorted(copy.items().old_rows()), sorted(status.items().old_rows()));
}

TEST_F(StatusTest, BadLegacyStatusStoresNothing) {
  // In the entries that are maps, a good item precedes the bad one. A loader that stored items as
  // it read them would leave "ok" behind.
  const std::vector<std::string> bad = {
      R"(["not", "a", "map"])",
      R"({"ok": ["a", "e", "b", "e"], "bad": ["a", "e", "b"]})",
      R"({"ok": ["a", "e", "b", "e"], "bad": [{"href": "a"}, "b"]})",
      R"({"ok": ["a", "e", "b", "e"], "bad": [{"href": "a", "colour": "red"}, {}]})",
      R"({"ok": ["a", "e", "b", "e"], "bad": ["a", 5, "b", "e"]})",
      R"({"ok": ["a", "e", "b", "e"], "bad": "a"})",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    SqliteStatus status;
    EXPECT_THROW(status.load_legacy_status(nlohmann::ordered_json::parse(text)), InvalidValueError);
    // Both states are checked, so the good item may not linger in the new state either.
    EXPECT_TRUE(status.items().iter_old().empty());
    EXPECT_TRUE(status.items().iter_new().empty());
  }
}

}  // namespace
}  // namespace kithsail

namespace kithsail {
namespace {

// --- Commits grouped for one barrier --------------------------------------

// Three collections' status files, each holding OLD, under one directory
// that stands for the collections' item directories.
class CommitGroupTest : public StatusTest {
 protected:
  void SetUp() override {
    for (const char* name : {"c0.items", "c1.items", "c2.items"}) {
      paths_.push_back((dir_ / name).string());
      // These stores get neither the group nor fs_, so filling them adds no calls to the record.
      SqliteStatus status(paths_.back());
      commit_rows(status, OLD);
    }
    // Barriers are still recorded in calls(), which is what the tests count.
    fs_.flush_to_disk(false);
  }

  // One sync's end: an item file written (its directory noted for the
  // barrier) and a new row recorded and committed.
  static void sync_one(SqliteStatus& status, const std::string& item_dir) {
    auto tx = status.changes_transaction();
    // Noted before the commit, because the barrier that precedes the commit has to cover this
    // directory.
    fs::note_changed_dir(item_dir);
    status.items().record_change(row("z", meta("z.ics", "hz"), meta("/dav/z", "hz")));
    tx.commit();
  }

  // Counts since the fixture was set up, so a test compares it with a count taken earlier.
  int syncs() const {
    return static_cast<int>(std::count_if(fs_.calls().begin(), fs_.calls().end(),
                                          [](const std::string& c) { return c.rfind("syncfs ", 0) == 0; }));
  }
  std::size_t committed_rows(const std::string& path) const {
    return query(path, "SELECT ident FROM status").size();
  }
  // Whether another connection is refused the file's write lock.
  static bool locked(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // A new connection has no busy timeout, so this returns at once with SQLITE_BUSY if another
    // one has a lock.
    const int rc = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
    sqlite3_close(db);  // rolls back what it got
    return rc == SQLITE_BUSY;
  }

  std::vector<std::string> paths_;
  testing::FaultyFs fs_;
};

TEST_F(CommitGroupTest, CommitsOfManyStoresShareOneBarrier) {
  // Committed by commit_all, and by the group's end when a run stops early.
  for (bool explicit_commit : {true, false}) {
    SCOPED_TRACE(explicit_commit);
    std::string item_dir = (dir_ / (explicit_commit ? "items1" : "items2")).string();
    std::filesystem::create_directory(item_dir);
    const int syncs_before = syncs();
    {
      StatusCommitGroup group(fs_);
      std::optional<SqliteStatus> still_open;
      for (const std::string& path : paths_) {
        // The store is given the group, which is what makes its commit wait.
        SqliteStatus status(path, DEFAULT_BUSY_TIMEOUT, &group, fs_);
        // Remembered because earlier rounds have commits waiting already; the count must stay the
        // same across the empty transaction.
        const std::size_t waiting = group.deferred();
        auto tx = status.changes_transaction();  // a sync without changes: not deferred
        tx.commit();
        EXPECT_EQ(group.deferred(), waiting);
        sync_one(status, item_dir);
      }  // each store closed while its commit waits
      // The stores are destroyed by now, so the group itself keeps the open transactions until
      // they are committed.
      EXPECT_EQ(group.deferred(), 3u);
      EXPECT_EQ(syncs(), syncs_before);
      // A deferred commit keeps its collection locked against another run.
      for (const std::string& path : paths_) EXPECT_TRUE(locked(path)) << path;
      // Otherwise the group's destructor commits at the end of this scope, and the checks after it
      // are the same.
      if (explicit_commit) {
        group.commit_all();
        EXPECT_EQ(group.deferred(), 0u);
      }
    }
    // One barrier for the items of all before the commits, one for the
    // commits after them.
    EXPECT_EQ(syncs(), syncs_before + 2);
    for (const std::string& path : paths_) {
      // Two rows from OLD and the new z make 3 in each file.
      EXPECT_EQ(committed_rows(path), OLD.size() + 1) << path;
      // Takes z out again, so the second round starts with the same rows and really has something
      // to add.
      execute(path, "DELETE FROM status WHERE ident = 'z'");
    }
  }
}

TEST_F(CommitGroupTest, AFailedBarrierCommitsNothingAndTellsEverySync) {
  // Makes the first sync call fail with EIO, which is the barrier before the commits.
  testing::FaultyFs failing(testing::FsCall::sync, 1, EIO);
  StatusCommitGroup group(failing);
  // Each sync learns of its own failure, after it ended.
  std::vector<int> told(paths_.size(), 0);
  for (std::size_t i = 0; i < paths_.size(); ++i) {
    SqliteStatus status(paths_[i], DEFAULT_BUSY_TIMEOUT, &group, failing);
    // The callback runs after the store is gone, so it refers to told, which lives longer, and has
    // its own copy of i.
    status.on_late_commit_failure([&told, i](std::exception_ptr e) {
      ++told[i];
      EXPECT_THROW(std::rethrow_exception(e), SystemError);
    });
    sync_one(status, dir_.str());
  }
  // Nothing has been attempted yet: the stores ended well from their own point of view.
  EXPECT_EQ(told, std::vector<int>(paths_.size(), 0));
  EXPECT_THROW(group.commit_all(), SystemError);
  EXPECT_TRUE(failing.fired());
  // One failed barrier concerns each waiting commit, so each callback has run exactly once
  // although commit_all throws as well.
  EXPECT_EQ(told, std::vector<int>(paths_.size(), 1));
  for (const std::string& path : paths_) {
    // The new row is missing from each file, since commits must not go ahead of item files that
    // may not be on disk.
    EXPECT_EQ(committed_rows(path), OLD.size()) << path;
    EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  }
  // The failed commits are no longer waiting, so a second call has nothing to do and does not
  // throw.
  group.commit_all();  // the failure is reported once
  EXPECT_EQ(told, std::vector<int>(paths_.size(), 1));
}

TEST_F(CommitGroupTest, OpeningAWaitingStatusAgainCommitsItFirst) {
  StatusCommitGroup group(fs_);
  // Stays open below while its commit waits and its file is locked.
  SqliteStatus first(paths_[0], DEFAULT_BUSY_TIMEOUT, &group, fs_);
  sync_one(first, dir_.str());
  // The same collection again in the same run: neither kept waiting for
  // the lock nor shown the old state.
  SqliteStatus again(paths_[0], std::chrono::milliseconds(20), &group, fs_);
  EXPECT_EQ(group.deferred(), 0u);
  // The row added by the waiting commit is counted too, 3 in all. With the lock still held, the
  // opening above would have failed after 20 ms.
  EXPECT_EQ(again.items().count_old(), static_cast<std::int64_t>(OLD.size() + 1));
  // And a store whose commit waits begins its next transaction after it.
  sync_one(again, dir_.str());
  EXPECT_EQ(group.deferred(), 1u);
  // Beginning the transaction commits what waits for this store, so the count drops to zero.
  auto tx = again.changes_transaction();
  EXPECT_EQ(group.deferred(), 0u);
}

TEST_F(CommitGroupTest, AStoreNotGivenTheGroupCommitsAtOnce) {
  StatusCommitGroup group(fs_);
  const int syncs_before = syncs();
  {
    // Passing no group is the point here: one exists in the same scope but must not be used.
    SqliteStatus status(paths_[0], DEFAULT_BUSY_TIMEOUT, nullptr, fs_);
    EXPECT_EQ(status.commit_group(), nullptr);
    sync_one(status, dir_.str());
    EXPECT_EQ(group.deferred(), 0u);
  }
  // A single barrier for this commit, where the grouped stores count two, one before and one after
  // their commits.
  EXPECT_EQ(syncs(), syncs_before + 1);
  // The lock is gone, in contrast to a deferred commit, which keeps it until the group commits.
  EXPECT_FALSE(locked(paths_[0]));
  EXPECT_EQ(committed_rows(paths_[0]), OLD.size() + 1);
}

}  // namespace
}  // namespace kithsail
