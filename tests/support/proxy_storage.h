// A storage that passes every operation on to another storage, for tests of
// metadata sync and repair: built read-only it shows the inner storage's
// items and metadata while the base's read-only guard refuses every write;
// with `fail_deletes` its deletions fail, to observe what a half-done write
// sequence leaves behind.
#pragma once

#include "storage/base.h"
#include "storage/storage_type.h"
#include "support/test_storage_type.h"

namespace kithsail::testing {

inline const StorageType kProxyStorageType = test_storage_type("proxy", "ProxyStorage");

class ProxyStorage : public Storage {
 public:
  ProxyStorage(Storage& inner, const Args& args, bool fail_deletes = false)
      : Storage(kProxyStorageType, args), inner_(inner), fail_deletes_(fail_deletes) {}

  async::Task<std::vector<ListEntry>> list() override { return inner_.list(); }
  async::Task<Fetched> get(std::string href) override { return inner_.get(std::move(href)); }
  async::Task<std::optional<std::string>> get_meta(std::string key) override {
    return inner_.get_meta(std::move(key));
  }

 protected:
  async::Task<Uploaded> do_upload(Item item) override { return inner_.upload(std::move(item)); }
  async::Task<std::optional<std::string>> do_update(std::string href, Item item,
                                                    std::optional<std::string> etag) override {
    return inner_.update(std::move(href), std::move(item), std::move(etag));
  }
  async::Task<void> do_delete(std::string href, std::optional<std::string> etag) override {
    if (fail_deletes_) throw SystemError("delete refused");
    return inner_.delete_(std::move(href), std::move(etag));
  }
  async::Task<void> do_set_meta(std::string key, std::optional<std::string> value) override {
    return inner_.set_meta(std::move(key), std::move(value));
  }

 private:
  Storage& inner_;
  bool fail_deletes_;
};

}  // namespace kithsail::testing
