// The behaviour every storage owes its callers, checked alike on the memory,
// filesystem and single-file storages: one typed suite, one factory per
// storage type.
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "storage/local/filesystem.h"
#include "storage/local/singlefile.h"
#include "storage/memory.h"
#include "storage/storage_support.h"
#include "support/tempdir.h"

namespace kithsail {
namespace {

using testing::event;
using testing::run;
using testing::TempDir;

// Items are compared by hash: a storage keeps an item's content, not
// necessarily its exact bytes (a single file re-joins them).
//
// Each factory makes storages on one fresh, empty collection; make() may be
// called several times and every instance sees the same collection (except
// for memory, which has nothing to share).
struct MemoryFactory {
  // Each call gives a separate, empty storage, so an item uploaded through one instance is unknown
  // to the next.
  std::unique_ptr<Storage> make(bool read_only = false) {
    return std::make_unique<MemoryStorage>(Args{{"read_only", read_only}});
  }
};

struct FilesystemFactory {
  // Owned by the factory, so the directory has to outlive each storage that make() returns.
  TempDir dir;
  std::unique_ptr<Storage> make(bool read_only = false) {
    return std::make_unique<FilesystemStorage>(
        Args{{"path", dir.str()}, {"fileext", ".ics"}, {"read_only", read_only}});
  }
};

struct SingleFileFactory {
  TempDir dir;
  // The file exists with no content before the first make(), so the storage starts from an empty
  // file rather than a missing one.
  SingleFileFactory() { dir.write("cal.ics", ""); }
  std::unique_ptr<Storage> make(bool read_only = false) {
    return std::make_unique<SingleFileStorage>(
        Args{{"path", (dir / "cal.ics").string()}, {"read_only", read_only}});
  }
};

// googletest builds a new fixture for each test, so each one starts with a new factory and an
// empty collection.
template <typename Factory>
class StorageContract : public ::testing::Test {
 protected:
  StorageContract() : storage(factory.make()) {}

  // A set, because the order of list() is not part of the contract. Equal pairs would collapse in
  // it, which is why some tests check the size of the list separately.
  std::set<std::pair<std::string, std::string>> listing() {
    std::set<std::pair<std::string, std::string>> out;
    for (const auto& e : run(storage->list())) out.insert({e.href, e.etag});
    return out;
  }

  // Must stay above storage: members are initialised in declaration order, and the constructor
  // calls factory.make(). Destruction runs in reverse, so the storage goes before the directory it
  // uses.
  Factory factory;
  std::unique_ptr<Storage> storage;
};

using Factories = ::testing::Types<MemoryFactory, FilesystemFactory, SingleFileFactory>;
// Runs each TYPED_TEST below once per factory. Inside them the fixture's members need this->,
// since the base class depends on the template parameter.
TYPED_TEST_SUITE(StorageContract, Factories);

TYPED_TEST(StorageContract, UploadListGetAgree) {
  Storage& s = *this->storage;
  EXPECT_TRUE(run(s.list()).empty());
  Uploaded a = run(s.upload(event("a")));
  Uploaded b = run(s.upload(event("b")));
  // The etag of an upload is optional; the assertion stops the test before the dereferences below.
  ASSERT_TRUE(a.etag && b.etag);
  EXPECT_FALSE(a.href.empty());
  EXPECT_NE(a.href, b.href);
  EXPECT_EQ(this->listing(), (std::set<std::pair<std::string, std::string>>{
                                 {a.href, *a.etag}, {b.href, *b.etag}}));
  Fetched got = run(s.get(a.href));
  EXPECT_EQ(got.item.hash(), event("a").hash());
  EXPECT_EQ(got.etag, *a.etag);
  EXPECT_TRUE(run(s.has(a.href)));
  EXPECT_FALSE(run(s.has("nothing-here.ics")));
  EXPECT_THROW(run(s.get("nothing-here.ics")), NotFoundError);
}

// The second event has the same ident but other content, so the refusal depends on the ident
// alone. The error names the href already in use, and the first content stays.
TYPED_TEST(StorageContract, UploadOfAnExistingIdentIsRefused) {
  Storage& s = *this->storage;
  Uploaded a = run(s.upload(event("a")));
  try {
    run(s.upload(event("a", "again")));
    FAIL();
  } catch (const AlreadyExistingError& e) {
    EXPECT_EQ(e.existing_href(), a.href);
  }
  EXPECT_EQ(run(s.get(a.href)).item.hash(), event("a").hash());
  EXPECT_EQ(run(s.list()).size(), 1u);
}

TYPED_TEST(StorageContract, UpdateChecksTheEtag) {
  Storage& s = *this->storage;
  Uploaded a = run(s.upload(event("a")));
  EXPECT_THROW(run(s.update(a.href, event("a", "x"), "not-the-etag")), WrongEtagError);
  // EXPECT_THROW also accepts derived classes, so storages may differ in which kind of
  // PreconditionFailed they raise for a missing etag.
  EXPECT_THROW(run(s.update(a.href, event("a", "x"), std::nullopt)), PreconditionFailed);
  // The etag is a valid one of another item, so only the unknown href can cause the refusal.
  EXPECT_THROW(run(s.update("nothing-here.ics", event("n"), a.etag)), NotFoundError);
  EXPECT_EQ(run(s.get(a.href)).item.hash(), event("a").hash());

  auto etag = run(s.update(a.href, event("a", "changed"), a.etag));
  ASSERT_TRUE(etag);
  // If changed content kept its etag, a writer holding the old one would overwrite the change
  // unnoticed.
  EXPECT_NE(*etag, *a.etag);
  Fetched got = run(s.get(a.href));
  EXPECT_EQ(got.item.hash(), event("a", "changed").hash());
  EXPECT_EQ(got.etag, *etag);
  EXPECT_EQ(this->listing(), (std::set<std::pair<std::string, std::string>>{{a.href, *etag}}));
  // The old etag is stale now.
  EXPECT_THROW(run(s.update(a.href, event("a", "again"), a.etag)), WrongEtagError);
}

TYPED_TEST(StorageContract, DeleteChecksTheEtag) {
  Storage& s = *this->storage;
  Uploaded a = run(s.upload(event("a")));
  Uploaded b = run(s.upload(event("b")));
  EXPECT_THROW(run(s.delete_(a.href, "not-the-etag")), WrongEtagError);
  EXPECT_THROW(run(s.delete_("nothing-here.ics", a.etag)), NotFoundError);
  EXPECT_TRUE(run(s.has(a.href)));

  run(s.delete_(a.href, a.etag));
  EXPECT_FALSE(run(s.has(a.href)));
  EXPECT_THROW(run(s.get(a.href)), NotFoundError);
  // Repeats the successful call exactly: once the item is gone, the answer is NotFoundError, not
  // WrongEtagError.
  EXPECT_THROW(run(s.delete_(a.href, a.etag)), NotFoundError);
  EXPECT_EQ(this->listing(), (std::set<std::pair<std::string, std::string>>{{b.href, *b.etag}}));
}

TYPED_TEST(StorageContract, GetMulti) {
  Storage& s = *this->storage;
  Uploaded a = run(s.upload(event("a")));
  Uploaded b = run(s.upload(event("b")));
  // The request reverses the upload order, so the result b, a shows that the order of the request
  // counts and not that of the storage.
  auto got = run(s.get_multi({b.href, a.href, b.href}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].href, b.href);
  EXPECT_EQ(got[0].item.hash(), event("b").hash());
  EXPECT_EQ(got[1].href, a.href);
  EXPECT_EQ(got[1].etag, *a.etag);
  EXPECT_TRUE(run(s.get_multi({})).empty());
  EXPECT_THROW(run(s.get_multi({a.href, "nothing-here.ics"})), PreconditionFailed);
}

TYPED_TEST(StorageContract, WritesInsideABatchAreKept) {
  Storage& s = *this->storage;
  Uploaded a = run(s.upload(event("a")));
  std::optional<std::string> new_etag;
  // The etag of a was issued before the batch and must still be accepted after b was added inside
  // it.
  run(s.at_once([&]() -> async::Task<void> {
    co_await s.upload(event("b"));
    new_etag = co_await s.update(a.href, event("a", "changed"), a.etag);
  }));
  EXPECT_EQ(run(s.list()).size(), 2u);
  Fetched got = run(s.get(a.href));
  EXPECT_EQ(got.item.hash(), event("a", "changed").hash());
  // The etag handed out inside the batch must still be the current one after the batch has ended.
  EXPECT_EQ(got.etag, *new_etag);
}

TYPED_TEST(StorageContract, ReadOnlyInstancesRefuseEveryWrite) {
  Uploaded a = run(this->storage->upload(event("a")));
  // A second instance on the same collection, except for memory, where it is empty. There a.href
  // does not exist, so getting ReadOnlyError also shows that the guard acts before any lookup.
  auto ro = this->factory.make(/*read_only=*/true);
  EXPECT_TRUE(ro->read_only());
  EXPECT_THROW(run(ro->upload(event("b"))), ReadOnlyError);
  EXPECT_THROW(run(ro->update(a.href, event("a", "x"), a.etag)), ReadOnlyError);
  EXPECT_THROW(run(ro->delete_(a.href, a.etag)), ReadOnlyError);
  EXPECT_THROW(run(ro->set_meta("color", "red")), ReadOnlyError);
  // Reading still works, and nothing was changed.
  run(ro->list());
  EXPECT_EQ(run(this->storage->get(a.href)).item.hash(), event("a").hash());
  EXPECT_EQ(run(this->storage->list()).size(), 1u);
}

}  // namespace
}  // namespace kithsail
