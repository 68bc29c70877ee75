/*
 * Runs real programs and prompts to test how an option ending in ".fetch" is replaced by the value
 * it obtains. Values are cached in an AppContext, one per run, and a pair additionally holds the
 * finished arguments of its two storages. The fixture writes small scripts that log each start, so
 * a test can tell a cached value from a fresh one by counting. The later tests fetch inside event
 * loop tasks and check sharing, cancellation and that other tasks keep going.
 */
#include "config/fetchparams.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/gather.h"
#include "async/loop.h"
#include "config/prompt.h"
#include "support/frontend_test.h"
#include "util/exceptions.h"
#include "util/log.h"

namespace kithsail::config {
namespace {

// Small programs written as shell scripts; each run appends a line to
// runs.log so that tests can count how often a fetch really ran.
class Fetch : public ::testing::Test {
 protected:
  // HOME points at the temporary directory so that "~" in a specification has a known expansion.
  // The scripts cover a normal value, an echo of the arguments, empty output, a failing exit
  // status and stray line ends.
  void SetUp() override {
    const char* home = std::getenv("HOME");
    if (home) old_home_ = home;
    ::setenv("HOME", tmp_.str().c_str(), 1);
    script("print", "printf 'secret-%s\\n' \"$1\"");
    script("args", "for a in \"$@\"; do printf '<%s>' \"$a\"; done");
    script("nothing", ":");
    script("fail", "exit 3");
    script("newlines", "printf '\\n\\n va lue\\r\\n\\n'");
  }
  void TearDown() override {
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  }

  // Writes an executable script `name` that logs its run, then does `body`.
  void script(const std::string& name, const std::string& body) {
    // The log line comes before the body, so a run that fails or prints nothing is counted too.
    tmp_.write(name, "#!/bin/sh\necho run >> '" + tmp_.str() + "/runs.log'\n" + body + "\n");
    // Owner read, write and execute: without the execute bit the script could not be started by
    // its path.
    stdfs::permissions(tmp_ / name, stdfs::perms(0700));
  }
  std::string program(const std::string& name) const { return tmp_.str() + "/" + name; }
  int runs() const {
    // A test that starts no script leaves no log behind and expects a count of 0 from here.
    std::string log = tmp_.read("runs.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }

  // Fetches in the fixture's own context, so repeated calls within a test share one cache.
  std::string fetch(const Json& spec) { return fetch_value(spec, "password.fetch", run_); }

  TempDir tmp_;
  AppContext run_;
  // A reference to the cache inside run_, not a copy; it shows what the latest fetch stored. It is
  // declared after run_, which it refers to.
  FetchedParams& cache_ = run_.fetched_params;
  std::optional<std::string> old_home_;
};

TEST_F(Fetch, CommandValueReplacesTheFetchOptionWithoutItsLineBreak) {
  Json section{{"type", "filesystem"},
               {"password.fetch", Json{"command", program("print"), "x"}},
               {"path", "/p"},
               {"instance_name", "local"}};
  Json args = expand_fetch_params(section, run_);
  // Comparing the dumps checks the order as well: password.fetch is removed and password is
  // appended at the end. The script prints "secret-x" with a line feed, which is gone from the
  // value.
  EXPECT_EQ(args.dump(),
            Json({{"type", "filesystem"}, {"path", "/p"}, {"instance_name", "local"},
                  {"password", "secret-x"}})
                .dump());
  EXPECT_TRUE(section.contains("password.fetch"));  // the section stays as configured
}

TEST_F(Fetch, EachSpecificationRunsOncePerRunAndTheValueIsNeverLogged) {
  auto old = log::threshold();
  // The messages are written at debug level, so the threshold is lowered for the fetches and then
  // restored, because it is shared by the whole process.
  log::set_threshold(spdlog::level::debug);
  log::Capture capture;
  Json spec{"command", program("print"), "x"};
  EXPECT_EQ(fetch(spec), "secret-x");
  EXPECT_EQ(fetch(spec), "secret-x");
  EXPECT_EQ(fetch(Json{"command", program("print"), "y"}), "secret-y");
  log::set_threshold(old);
  // Three fetches, two runs: the second "x" came from the cache, while "y" is a different
  // specification.
  EXPECT_EQ(runs(), 2);
  auto lines = capture.texts();
  // The log names the option and the specification, but "secret-x" appears in none of the lines.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Fetching value for password.fetch with command strategy.",
                       "Found cached value for ['command', '" + program("print") + "', 'x'].",
                       "Fetching value for password.fetch with command strategy."}));
  // Another run remembers nothing of this one.
  AppContext other;
  EXPECT_EQ(fetch_value(spec, "k", other), "secret-x");
  EXPECT_EQ(fetch_value(spec, "k", other), "secret-x");
  EXPECT_EQ(runs(), 3);
}

TEST_F(Fetch, EachRunsContextHoldsItsOwnCache) {
  Json spec{"command", program("print"), "ctx"};
  EXPECT_EQ(fetch_value(spec, "password.fetch", run_), "secret-ctx");
  {
    AppContext ctx;  // the run, and its context, end with this block
    EXPECT_EQ(fetch_value(spec, "password.fetch", ctx), "secret-ctx");
    EXPECT_EQ(fetch_value(spec, "password.fetch", ctx), "secret-ctx");
    EXPECT_EQ(runs(), 2);
    // The cache of ctx holds one entry after two fetches. Together with the run made for run_ that
    // gives the two runs counted above.
    EXPECT_EQ(ctx.fetched_params.size(), 1u);
  }
  EXPECT_EQ(fetch_value(spec, "password.fetch", run_), "secret-ctx");
  // Still two: the end of ctx did not disturb the entry held by run_.
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(run_.fetched_params.size(), 1u);
}

TEST_F(Fetch, EveryElementPassesThroughExpandPath) {
  // The program path itself, arguments with "//", "~/", "./" and "x/..".
  std::string weird_program = tmp_.str() + "//sub/../args";
  // The directory sub does not exist, so the system itself could not resolve "sub/..". The program
  // starts because the path is simplified as text first. "--opt" contains nothing to simplify and
  // passes unchanged.
  EXPECT_EQ(fetch(Json{"command", weird_program, "a//b", "~/c", "./d/", "e/../f", "--opt"}),
            "<a/b><" + tmp_.str() + "/c><d><f><--opt>");
  EXPECT_EQ(fetch(Json{"command", "~/args", "x"}), "<x>");
  // The shell's command line too; further elements are $0, $1, ...
  EXPECT_EQ(fetch(Json{"shell", "echo a/./b"}), "a/b");
  // The word after the command line becomes $0 and the next one $1, as with sh -c. A lone "~"
  // expands to HOME.
  EXPECT_EQ(fetch(Json{"shell", "printf '%s|%s' \"$0\" \"$1\"", "zero//z", "~"}),
            "zero/z|" + tmp_.str());
}

TEST_F(Fetch, OnlyLineFeedsAtTheEndsAreRemoved) {
  // The script prints two line feeds, " va lue", a carriage return and two more line feeds. The
  // leading space and the carriage return survive.
  EXPECT_EQ(fetch(Json{"command", program("newlines")}), " va lue\r");
}

TEST_F(Fetch, FailuresAndTheirMessages) {
  struct Case {
    Json spec;
    std::string text;
  };
  // The specification is checked first: it must be a list, must not be empty and must begin with a
  // known strategy, whose name is case-sensitive. The message for a missing program shows the
  // simplified words, "/missing/prog a/b", not those configured.
  const Case cases[] = {
      {"x", "Invalid value for password.fetch: Expected a list, found 'x'."},
      {Json{{"a", 1}}, "Invalid value for password.fetch: Expected a list, found {'a': 1}."},
      {Json::array(), "Expected list of length > 0."},
      {Json{"Command", "pass"}, "Unknown strategy: Command"},
      {Json{"command", program("nothing")},
       "Empty value for password.fetch, this most likely indicates an error."},
      {Json{"command", tmp_.str() + "/missing//prog", "a//b"},
       "Failed to execute command: " + tmp_.str() + "/missing/prog a/b\nNo such file or directory"},
      {Json{"command", program("fail")},
       "Command '" + program("fail") + "' returned non-zero exit status 3."},
      {Json{"prompt", "a", "b"},
       "The prompt strategy takes exactly one argument, the prompt text, not 2."},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text([&] { fetch(c.spec); }), c.text) << c.spec.dump();

  // The kinds the reporter tells apart.
  EXPECT_THROW(fetch("x"), InvalidValueError);
  EXPECT_THROW(fetch(Json::array()), InvalidValueError);
  // The first handler exists only to report the wrong kind; SystemError is the expected outcome.
  try {
    fetch(Json{"command", program("fail")});
  } catch (const UserError&) {
    ADD_FAILURE() << "a failing program is no UserError";
  } catch (const SystemError&) {
  }
  EXPECT_THROW(fetch(Json{"command", program("nothing")}), UserError);
  // Failures are not remembered: the programs ran again.
  EXPECT_TRUE(cache_.empty());
  // The scripts nothing and fail each ran once in the table and once more below it. The missing
  // program and the malformed specifications started no script.
  EXPECT_EQ(runs(), 4);
}

TEST_F(Fetch, BothNameAndFetchOptionAreRefused) {
  Json section{{"password", "p"}, {"password.fetch", Json{"command", program("print")}}};
  EXPECT_EQ(failure_text([&] { expand_fetch_params(section, run_); }),
            "Can't set password.fetch and password.");
  // The conflict is found before any program starts, so a refused section has no side effects.
  EXPECT_EQ(runs(), 0);
}

TEST_F(Fetch, PromptAsksWithHiddenInputOnceAndRemembersAnInterruption) {
  char answer[] = "typed secret\n";
  // The length leaves out the terminating null byte, so the stream holds just one typed line.
  std::FILE* in = fmemopen(answer, sizeof answer - 1, "r");
  std::FILE* out = std::fopen("/dev/null", "w");
  run_.prompts = Prompts(in, out);
  EXPECT_EQ(fetch(Json{"prompt", "Password"}), "typed secret");
  // The input is used up by now, so asking again would meet its end and throw Abort instead of
  // returning the value.
  EXPECT_EQ(fetch(Json{"prompt", "Password"}), "typed secret");  // not asked again

  // End of input aborts the question; the abort is remembered.
  EXPECT_THROW(fetch(Json{"prompt", "Other"}), Abort);
  char more[] = "now an answer\n";
  std::FILE* in2 = fmemopen(more, sizeof more - 1, "r");
  run_.prompts = Prompts(in2, out);
  EXPECT_THROW(fetch(Json{"prompt", "Other"}), Abort);
  // The new stream still starts at its first letter, which shows that the second Abort came from
  // the cache and not from another question.
  EXPECT_EQ(std::fgetc(in2), 'n');  // nothing was read
  // The context lets go of the streams before they are closed.
  run_.prompts = Prompts();
  std::fclose(in);
  std::fclose(in2);
  std::fclose(out);
}

TEST_F(Fetch, PromptInAlwaysYesModeGivesTheEmptyValueError) {
  // In this mode the prompt yields an empty answer without reading input, and an empty value is
  // refused and not cached.
  run_.prompts.set_always_yes(true);
  EXPECT_EQ(failure_text([&] { fetch(Json{"prompt", "Password"}); }),
            "Empty value for password.fetch, this most likely indicates an error.");
  EXPECT_TRUE(cache_.empty());
}

TEST_F(Fetch, StorageArgsOfAConfiguration) {
  auto config = Config::from_text(
      "[general]\nstatus_path = \"/s\"\n"
      "[storage local]\ntype = \"filesystem\"\npath = \"/p\"\n"
      "password.fetch = [\"command\", \"" + program("print") + "\", \"l\"]\n"
      "[storage remote]\ntype = \"filesystem\"\npath = \"/q\"\n",
      std::nullopt);
  Json args = get_storage_args(*config, "local", run_);
  EXPECT_EQ(args.dump(), Json({{"type", "filesystem"}, {"path", "/p"}, {"instance_name", "local"},
                               {"password", "secret-l"}})
                             .dump());
  // The arguments are built separately: the configuration keeps the fetch option and does not
  // receive the secret.
  EXPECT_TRUE(config->storages["local"].contains("password.fetch"));
  EXPECT_EQ(failure_text([&] { get_storage_args(*config, "nope", run_); }),
            "Storage 'nope' not found. These are the configured storages: ['local', 'remote']");
  EXPECT_THROW(get_storage_args(*config, "nope", run_), UserError);
}

TEST_F(Fetch, PairHoldsItsStorageArgumentsOnceComputed) {
  // Fails on its first run only.
  script("flaky", "if [ -e '" + tmp_.str() + "/ran' ]; then echo ok; else touch '" + tmp_.str() +
                      "/ran'; exit 1; fi");
  auto config = Config::from_text(
      "[general]\nstatus_path = \"/s\"\n"
      "[storage local]\ntype = \"filesystem\"\n"
      "password.fetch = [\"command\", \"" + program("print") + "\", \"l\"]\n"
      "[storage remote]\ntype = \"filesystem\"\n"
      "password.fetch = [\"command\", \"" + program("flaky") + "\"]\n"
      "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = null\n",
      std::nullopt);
  PairConfig& pair = config->get_pair("bob");
  Json& a = pair_config_a(pair, run_);
  EXPECT_EQ(a["password"], "secret-l");
  // A mark set through the returned reference. Finding it again proves that later calls return the
  // same object and not an equal copy.
  a["added"] = true;
  EXPECT_EQ(&pair_config_a(pair, run_), &a);
  EXPECT_EQ(pair_config_a(pair, run_)["added"], true);
  AppContext other;  // another run's cache: the pair still holds its map
  EXPECT_EQ(pair_config_a(pair, other)["added"], true);
  EXPECT_EQ(runs(), 1);

  EXPECT_THROW(pair_config_b(pair, run_), SystemError);  // nothing held after a failure
  // The failed call left nothing behind, so this one runs the program again and succeeds. With the
  // single run for side a, that makes the three counted below.
  EXPECT_EQ(pair_config_b(pair, run_)["password"], "ok");
  EXPECT_EQ(&pair_config_b(pair, run_), &*pair.args_b);  // held by the pair
  EXPECT_EQ(runs(), 3);
  EXPECT_EQ(get_storage_args(*config, "local", run_)["password"], "secret-l");
  EXPECT_THROW(get_storage_args(*config, "x", run_), UserError);
}

// Fetches from tasks: the programs run on the event loop while other tasks
// go on; callers of one specification share one run of its program.
TEST_F(Fetch, TasksFetchOneAtATimeWhileOtherTasksRun) {
  // The pause of 0.2 seconds leaves room for many 5 millisecond ticks, provided the loop is not
  // blocked.
  script("slow", "sleep 0.2; printf 'secret-%s\\n' \"$1\"");
  async::EventLoop loop;
  bool fetched = false;
  int ticks_meanwhile = 0;
  // The argument is taken by value and spec is a local of the coroutine, so both last until the
  // fetch completes. The lambda must outlive its tasks too, since they reach its captures through
  // it.
  auto fetcher = [&](std::string arg) -> async::Task<std::string> {
    Json spec{"command", program("slow"), arg};
    co_return co_await fetch_value_async(spec, "password.fetch", run_);
  };
  auto both = [&]() -> async::Task<std::vector<std::string>> {
    std::vector<async::Task<std::string>> tasks;
    tasks.push_back(fetcher("s"));
    tasks.push_back(fetcher("s"));
    tasks.push_back(fetcher("t"));
    auto values = co_await async::gather(std::move(tasks));
    fetched = true;
    co_return values;
  };
  // Returns the same type as both, because gather receives one vector with a single task type. The
  // empty result is not used. The limit on ticks ends the loop if the fetches take far too long.
  auto ticker = [&]() -> async::Task<std::vector<std::string>> {
    while (!fetched && ticks_meanwhile < 10000) {
      co_await async::sleep_for(std::chrono::milliseconds(5));
      if (!fetched) ++ticks_meanwhile;
    }
    co_return std::vector<std::string>{};
  };
  std::vector<async::Task<std::vector<std::string>>> tasks;
  tasks.push_back(both());
  tasks.push_back(ticker());
  auto results = loop.run(async::gather(std::move(tasks)));
  EXPECT_EQ(results[0], (std::vector<std::string>{"secret-s", "secret-s", "secret-t"}));
  // The two fetches of "s" share one run and "t" needs its own.
  EXPECT_EQ(runs(), 2);
  // At least one tick during the fetches shows that waiting for a program does not stop the loop.
  EXPECT_GT(ticks_meanwhile, 0);
}

// A fetch cancelled while its program runs ends the program, remembers
// nothing and frees the fetch lock for the next one.
TEST_F(Fetch, CancelledFetchEndsItsProgramAndFreesTheLock) {
  // $$ is the shell's process id, and exec keeps it, so the recorded id belongs to the sleeping
  // program itself.
  script("hang", "echo $$ > '" + tmp_.str() + "/pid'; exec sleep 30");
  async::EventLoop loop;
  auto hanging = [&]() -> async::Task<void> {
    Json spec{"command", program("hang")};
    co_await fetch_value_async(spec, "password.fetch", run_);
    // Reached only if the fetch returns normally, that is, if it was not cancelled.
    ADD_FAILURE() << "the program ended by itself";
  };
  auto canceller = [&]() -> async::Task<void> {
    // Waits for the id file, at most about five seconds, so that the cancellation meets a running
    // program. The short sleep afterwards gives the shell time to fill the file it has just
    // created.
    for (int i = 0; i < 1000 && !stdfs::exists(tmp_ / "pid"); ++i)
      co_await async::sleep_for(std::chrono::milliseconds(5));
    co_await async::sleep_for(std::chrono::milliseconds(5));
    // The exception makes gather cancel the other task and then comes out of loop.run.
    throw InvalidValueError("stop");
  };
  std::vector<async::Task<void>> tasks;
  tasks.push_back(hanging());
  tasks.push_back(canceller());
  EXPECT_THROW(loop.run(async::gather(std::move(tasks))), InvalidValueError);
  int pid = std::stoi(tmp_.read("pid"));
  // Signal 0 only tests whether the process exists. An ended process that nobody has waited for
  // would still count as existing, so -1 also proves that it was collected.
  EXPECT_EQ(::kill(pid, 0), -1);  // ended and reaped
  EXPECT_TRUE(cache_.empty());
  EXPECT_EQ(fetch(Json{"command", program("print"), "next"}), "secret-next");
}

TEST_F(Fetch, PairLoadsItsStorageArgumentsInATask) {
  auto config = Config::from_text(
      "[general]\nstatus_path = \"/s\"\n"
      "[storage local]\ntype = \"filesystem\"\n"
      "password.fetch = [\"command\", \"" + program("print") + "\", \"l\"]\n"
      "[storage remote]\ntype = \"filesystem\"\n"
      "password.fetch = [\"shell\", \"echo r\"]\n"
      "[pair bob]\na = \"local\"\nb = \"remote\"\ncollections = null\n",
      std::nullopt);
  PairConfig& pair = config->get_pair("bob");
  async::EventLoop loop;
  loop.run(load_storage_args(pair, run_));
  EXPECT_EQ(pair_config_a(pair, run_)["password"], "secret-l");
  EXPECT_EQ(pair_config_b(pair, run_)["password"], "r");
  loop.run(load_storage_args(pair, run_));  // held: nothing runs again
  // Only print is counted: the shell command of the storage remote is not one of the logging
  // scripts.
  EXPECT_EQ(runs(), 1);
}

TEST(DebugForm, LooksLikeTheValuesInMessages) {
  // The form follows Python's notation, with single quotes, True and None, and is meant for
  // messages rather than for reading back as JSON.
  EXPECT_EQ(debug_form(Json{"a'b", 1, 2.5, true, nullptr, Json::array(), Json{{"k", "v"}}}),
            "['a\\'b', 1, 2.5, True, None, [], {'k': 'v'}]");
}

}  // namespace
}  // namespace kithsail::config
