// What the tests of the front end share: the temporary directory, the
// scripted questions and the failure text of a step, named in kithsail::config
// (which the jobs tests see too) as those tests use them, with the aliases for the file system and JSON.
#pragma once

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/scripted_prompts.h"
#include "support/tempdir.h"

namespace kithsail::config {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;
using kithsail::testing::failure_text;
using kithsail::testing::TempDir;

}  // namespace kithsail::config
