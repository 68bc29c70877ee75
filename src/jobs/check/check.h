// `kithsail check`: whether each storage of some pairs is usable, one line
// per storage, without writing anything: a local path exists and is
// writable; a server answers one request over verified TLS, accepts the
// credentials, names its DAV classes and its reports, and the collections
// the cache knows are named.
#pragma once

#include <string>
#include <vector>

#include "async/connector.h"
#include "async/task.h"
#include "config/config.h"
#include "config/context.h"
#include "jobs/pairs/storage_factory.h"

namespace kithsail::jobs::check {

using namespace kithsail::config;

struct StorageCheck {
  std::string storage;  // the storage section's name
  bool usable = false;
  std::string text;     // what was found, or what is wrong and what to do
};

// Checks the storages of the pairs named (every pair when none), each
// storage once, in order of first mention. One request per remote storage.
// PairNotFound for an unknown pair; failures of a storage become its line.
// Values are fetched with `run`; the probes go through `source`.
async::Task<std::vector<StorageCheck>> check_storages(Config& config,
                                                      std::vector<std::string> pairs,
                                                      AppContext& run,
                                                      pairs::StorageSource source);

}  // namespace kithsail::jobs::check
