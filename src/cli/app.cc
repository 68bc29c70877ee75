/*
 * Turns a command line into one run of a command and its exit status. The work goes in two stages:
 * a group parser takes the options before the command name, then a second parser, built for the
 * command found in a static table, takes the rest. A table entry's `declare` binds options to
 * shared storage and returns the closure that run_app calls once parsing has filled that storage.
 * Handlers run inside catch_errors, which turns a failure into ExitRequest(1), while parser errors
 * become a returned status. The configuration reaches the handlers through the AppContext, which
 * must be filled before the closure runs.
 */
#include "cli/app.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/complete.h"
#include "cli/daemon_commands.h"
#include "cli/help.h"
#include "cli/init_command.h"
#include "config/json_text.h"
#include "jobs/pairs/error_reporter.h"
#include "util/exceptions.h"
#include "util/log.h"
#include "util/printable.h"
#include "util/version.h"

namespace kithsail::cli {

using namespace kithsail::config;
using namespace kithsail::jobs::pairs;
using namespace kithsail::jobs::settle;

namespace {

using Json = nlohmann::ordered_json;

// Shared by parse() and usage_error(), so a mistyped command line ends with 2 while a failing
// handler ends with 1 through catch_errors.
constexpr int kUsageErrorStatus = 2;

// --- the commands ----------------------------------------------------------

struct Command {
  // Matched exactly against the first word the group parser leaves over; it also becomes part of
  // the command parser's own name, as in "kithsail sync".
  std::string name;
  // Rendered in full for the command's own --help; its summary alone goes into the command list of
  // the group's help.
  HelpText help;
  // Declares the command's own options and arguments on `app` and returns
  // what runs once they are parsed: the expansion of the arguments (outside
  // the error wrapper), then the command's handler inside catch_errors.
  std::function<std::function<void(AppContext&)>(CLI::App& app)> declare;
  // False for a command that makes the configuration instead of reading it.
  bool loads_config = true;
};

// Shared by `sync` and `metasync`, so both describe the flag in the same words.
constexpr const char* kKeepGoingHelp =
    "Attempt every collection even when some fail: each failure is reported, and the exit "
    "status is 1 if any failed. Without it the first failed collection stops the others.";

// A paired on/off flag "--{name}/--no-{name}" with a default.
void add_switch(CLI::App& app, const std::string& name, bool& value, const std::string& help) {
  // The "!" marks a negated spelling for CLI11: for name "list" the flag is "--list,!--no-list",
  // so --list stores true and --no-list stores false. When neither is typed `value` keeps what it
  // held, so the default is the initializer of the variable passed in. That variable must outlive
  // the parse, since the parser keeps a reference to it.
  app.add_flag("--" + name + ",!--no-" + name, value, help);
}

// One function per command, in the order of the command list.

Command check_entry() {
  // The entry leaves `loads_config` at its default of true, so the handler finds ctx.config filled
  // by run_app.
  return {"check",
          {{"Check that the storages of the given pairs are usable.",
            "For each storage, one line: a local path exists and is writable; a server answers, "
            "its certificate is verified, it accepts the credentials, and its DAV classes, its "
            "support for sync-collection and the collections known from discovery are named. "
            "Nothing is written. Exits with status 1 when a storage is not usable."},
           {}},
          [](CLI::App& app) {
            // Shared ownership is needed because the parser writes through the reference after
            // this lambda has returned, and the returned closure reads it later still. A plain
            // local would be gone by then. The other entries hold their arguments the same way.
            auto pairs = std::make_shared<std::vector<std::string>>();
            app.add_option("PAIRS", *pairs);
            return [pairs](AppContext& ctx) { catch_errors([&] { check_command(ctx, *pairs); }); };
          }};
}

// Runs the argument check before the handler, as the other collection commands do, but hands
// daemon_command the parsed arguments as a whole.
Command daemon_entry() {
  return {"daemon",
          {{"Keep the given collections or pairs synchronized until stopped.",
            "Syncs everything selected once, then syncs a collection whenever it changes: local "
            "collections are watched, remote ones are looked at every --interval seconds with one "
            "small request. SIGTERM or SIGINT stop it, SIGHUP reads the configuration again. "
            "Announces readiness to systemd (Type=notify) and on --ready-fd. Use it instead of "
            "a timer that runs `kithsail sync`, not together with one."},
           {"# Keep everything configured in sync", "kithsail daemon",
            "# Look at the servers every minute", "kithsail daemon --interval 60"}},
          [](CLI::App& app) {
            // A named type instead of a local struct, because daemon_command takes the whole set
            // of arguments.
            auto args = std::make_shared<DaemonArgs>();
            add_switch(app, "force-delete", args->force_delete,
                       "Do/Don't abort synchronization when all items are about to be deleted from "
                       "both sides.");
            app.add_option("--interval", args->interval,
                           "Seconds between two looks at a remote collection (default: the general "
                           "`interval`, else 300).")
                ->option_text("SECONDS");
            app.add_option("--debounce", args->debounce,
                           "Seconds a changed local collection must be quiet before it is synced "
                           "(default 0.5).")
                ->option_text("SECONDS");
            app.add_option("--retry-pause", args->retry_pause,
                           "Seconds before the first retry of a failing collection; the pause "
                           "doubles up to one hour (default 5).")
                ->option_text("SECONDS");
            app.add_option("--ready-fd", args->ready_fd,
                           "Write \"READY=1\" to descriptor N and close it once the first sync "
                           "has ended.")
                ->option_text("N");
            app.add_option("COLLECTIONS", args->collections);
            return [args](AppContext& ctx) {
              // Checks the arguments as sync does, before anything runs.
              collections_arg_callback(*ctx.config, args->collections);
              // The selection built by the check above is dropped: the daemon receives the names
              // in `args`. A failure of the check leaves this closure before catch_errors is
              // entered, so it reaches run_app's caller as thrown and not as ExitRequest.
              catch_errors([&] { daemon_command(ctx, *args); });
            };
          }};
}

Command discover_entry() {
  return {"discover", {{"Refresh collection cache for the given pairs."}, {}}, [](CLI::App& app) {
            struct Args {
              std::vector<std::string> pairs;
              // Listing is on unless --no-list is typed, since add_switch leaves an untouched
              // variable as it is.
              bool list = true;
            };
            auto args = std::make_shared<Args>();
            add_switch(app, "list", args->list,
                       "Whether to list all collections from both sides during discovery, for "
                       "debugging. This is slow and may crash for broken servers.");
            app.add_option("PAIRS", args->pairs);
            return [args](AppContext& ctx) {
              catch_errors([&] { discover_command(ctx, args->pairs, args->list); });
            };
          }};
}

// Sets the last field, `loads_config`, to false: run_app then passes on the path from --config
// without reading the file, so the command can run before a configuration exists.
Command init_entry() {
  return {"init",
          {{"Set up synchronisation with a server, from nothing, in one go.",
            "Asks for your e-mail address or your server's address, the user name, how to get "
            "the password and where the local copies go; finds the calendars and address books "
            "(DNS records, well-known addresses, discovery), tries the credentials at once, shows "
            "what it found with item counts and asks which to keep; then writes the configuration "
            "(mode 600, never over an existing file), runs `discover` and the first `sync`, and "
            "says how to keep it running. With --yes, or when standard input is not a terminal, "
            "it asks nothing and exits with status 1 where it would have asked again."},
           {"# Answer the questions", "kithsail init", "# For scripts",
            "kithsail init --email me@example.org --password-command 'pass dav' --yes"}},
          [](CLI::App& app) {
            auto args = std::make_shared<InitArgs>();
            app.add_option("--url", args->url, "The server's address.")->option_text("URL");
            app.add_option("--email", args->email,
                           "Your e-mail address: its domain's DNS records or well-known addresses "
                           "name the server.")
                ->option_text("ADDRESS");
            app.add_option("--username", args->username,
                           "The user name (default: the e-mail address).")
                ->option_text("NAME");
            app.add_option("--password-command", args->password_command,
                           "A command that prints the password, words separated by spaces "
                           "(such as 'pass dav'); it is run at every sync and the password is "
                           "never stored.")
                ->option_text("COMMAND");
            app.add_option("--local", args->local,
                           "Where the local copies go (default ~/.local/share/kithsail: "
                           "calendars/ and contacts/ in it).")
                ->option_text("DIR");
            app.add_flag("--yes", args->yes, "Ask nothing: take the options and the defaults.");
            app.add_flag("--append", args->append,
                         "Add the new sections to an existing configuration file.");
            app.add_flag("--google", args->google,
                         "Set up Google's calendars and contacts and authorise once.");
            // ctx.config may be unset here, unlike in the other entries; ctx.config_file carries
            // the path given with --config, if there was one.
            return [args](AppContext& ctx) { catch_errors([&] { init_command(ctx, *args); }); };
          },
          false};
}

// Mirrors sync_entry in how it expands collections and keeps going, without the force-delete
// switch and the report.
Command metasync_entry() {
  return {"metasync",
          {{"Synchronize metadata of the given collections or pairs.",
            "See the `sync` command for usage."},
           {}},
          [](CLI::App& app) {
            auto collections = std::make_shared<std::vector<std::string>>();
            auto dry_run = std::make_shared<bool>(false);
            auto keep_going = std::make_shared<bool>(false);
            app.add_flag("--dry-run", *dry_run,
                         "Print what would be done, without writing metadata or statuses.");
            app.add_flag("--keep-going", *keep_going, kKeepGoingHelp);
            app.add_option("COLLECTIONS", *collections);
            return [collections, dry_run, keep_going](AppContext& ctx) {
              // Expanded here and not at declaration, because it needs both the loaded
              // configuration and the parsed names, and neither exists when `declare` runs. The
              // result is a local that the handler below may capture by reference, as catch_errors
              // runs it before returning.
              Selection selection = collections_arg_callback(*ctx.config, *collections);
              catch_errors([&] { metasync_command(ctx, selection, *dry_run, *keep_going); });
            };
          }};
}

Command repair_entry() {
  return {"repair",
          {{"Repair a given collection.",
            "Runs a few checks on the collection and applies some fixes to individual items that "
            "may improve general stability, also with other CalDAV/CardDAV clients. In particular, "
            "if you encounter URL-encoding-related issues with other clients, this command with "
            "--repair-unsafe-uid might help."},
           {"# Repair the `foo` collection of the `calendars_local` storage",
            "kithsail repair calendars_local/foo"}},
          [](CLI::App& app) {
            struct Args {
              std::string collection;
              bool repair_unsafe_uid = false;
            };
            auto args = std::make_shared<Args>();
            add_switch(
                app, "repair-unsafe-uid", args->repair_unsafe_uid,
                "Some characters in item UIDs and URLs may cause problems with buggy "
                "software. Adding this option will reassign new UIDs to those items. This is "
                "disabled by default, which is equivalent to `--no-repair-unsafe-uid`.");
            // Leaving the argument out is a parser error, so the run ends with status 2 and the
            // handler can count on a collection having been given.
            app.add_option("COLLECTION", args->collection)->required();
            return [args](AppContext& ctx) {
              catch_errors([&] { repair_command(ctx, args->collection, args->repair_unsafe_uid); });
            };
          }};
}

// Besides expanding the collections, this entry settles before the handler runs whether questions
// may be asked.
Command resolve_entry() {
  return {"resolve",
          {{"Look at the conflicts that wait in the given collections or pairs, and settle them.",
            "A conflict is an item changed differently on both sides that the pair's "
            "`conflict_resolution` does not settle; the sync keeps it waiting. For each one, both "
            "copies are read again and what differs is shown, property by property. Then one key "
            "settles it: keep [a], keep [b], keep [2] both (copy b becomes a new item with a UID "
            "of its own, on both sides), [e]dit (the pair's merge command, else $VISUAL or "
            "$EDITOR on copy a), [s]kip, [q]uit. A copy changed again meanwhile is never "
            "overwritten. Without a terminal, settle them with --take. Exits with status 1 while "
            "a conflict looked at still waits."},
           {"# Look at the conflicts of the pair \"bob\" and settle them one by one",
            "kithsail resolve bob", "# Keep side a's version of every conflict, unasked",
            "kithsail resolve --take a", "# The waiting conflicts, for a script",
            "kithsail resolve --list --json"}},
          [](CLI::App& app) {
            struct Args {
              std::vector<std::string> collections;
              SettleOptions options;
            };
            auto args = std::make_shared<Args>();
            // The membership check rejects other words while parsing, with status 2, so the
            // handler sees a, b, both or no value. No value matters below: it is what leaves room
            // for asking.
            app.add_option("--take", args->options.take,
                           "Settle every selected conflict unasked: keep copy a, copy b, or both "
                           "(b as a new item).")
                ->option_text("a|b|both")
                ->check(CLI::IsMember({"a", "b", "both"}));
            app.add_option("--ident", args->options.ident,
                           "Only the conflict of the item with this UID.")
                ->option_text("UID");
            app.add_flag("--list", args->options.list,
                         "Only list the waiting conflicts, one line each.");
            app.add_flag(
                "--json", args->options.json,
                "With --list: one JSON document with both copies' hrefs and what differs.");
            app.add_flag("--dry-run", args->options.dry_run,
                         "Say what each choice would write, and write nothing.");
            app.add_flag("--ask", args->options.ask,
                         "Ask also when standard input is not a terminal, reading one answer per "
                         "line.");
            app.add_option("COLLECTIONS", args->collections);
            return [args](AppContext& ctx) {
              Selection selection = collections_arg_callback(*ctx.config, args->collections);
              // Works on a copy, so the parsed arguments stay as they were typed while `ask` is
              // replaced by the decision.
              SettleOptions options = args->options;
              // --take wins over asking: "--take a --ask" gives false even on a terminal. Without
              // --take, --ask gives true with piped input, and a terminal on standard input gives
              // true without --ask. With neither flag and piped input the result is false.
              options.ask = !options.take && (options.ask || ::isatty(STDIN_FILENO));
              catch_errors([&] { resolve_command(ctx, selection, options); });
            };
          }};
}

// Declares no options or arguments, so the parser is left unnamed and the closure needs no shared
// storage.
Command showconfig_entry() {
  return {
      "showconfig",
      {{"Show the current configuration.",
        "This is mostly intended to be used by scripts or other integrations. If you need "
        "additional information in this dump, please reach out."},
       {}},
      [](CLI::App&) { return [](AppContext& ctx) { catch_errors([&] { showconfig(ctx); }); }; }};
}

// Sync differs from metasync in its report file and its force-delete switch; the selection is
// expanded outside the error wrapper in both.
Command sync_entry() {
  return {
      "sync",
      {{"Synchronize the given collections or pairs. If no arguments are given, all will be "
        "synchronized.",
        "This command will not synchronize metadata, use `kithsail metasync` for that."},
       {"# Sync everything configured", "kithsail sync", "# Sync the pairs \"bob\" and \"frank\"",
        "kithsail sync bob frank", "# Sync only \"first_collection\" from the pair \"bob\"",
        "kithsail sync bob/first_collection"}},
      [](CLI::App& app) {
        struct Args {
          std::vector<std::string> collections;
          bool force_delete = false;
          bool dry_run = false;
          bool keep_going = false;
          // Unset means no report was asked for, which differs from "-", the value that asks for
          // standard output.
          std::optional<std::string> report;
        };
        auto args = std::make_shared<Args>();
        add_switch(app, "force-delete", args->force_delete,
                   "Do/Don't abort synchronization when all items are about to be deleted from "
                   "both sides.");
        app.add_flag("--dry-run", args->dry_run,
                     "Print what would be done, without writing items, statuses or "
                     "collections.");
        app.add_flag("--keep-going", args->keep_going, kKeepGoingHelp);
        app.add_option("--report", args->report,
                       "Write a JSON report of the run to FILE (- for standard output), also "
                       "when the run fails.")
            ->option_text("FILE");
        app.add_option("COLLECTIONS", args->collections);
        return [args](AppContext& ctx) {
          Selection selection = collections_arg_callback(*ctx.config, args->collections);
          catch_errors([&] {
            sync_command(ctx, selection, args->force_delete, args->dry_run, args->report,
                         args->keep_going);
          });
        };
      }};
}

// Built on the first call and kept for the rest of the process, so run_app can hold an iterator
// into it while the command runs. The order here is the order shown in the help, and a new command
// becomes reachable by being added to this list.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {check_entry(),   daemon_entry(),     discover_entry(),
                                             init_entry(),    metasync_entry(),   repair_entry(),
                                             resolve_entry(), showconfig_entry(), sync_entry()};
  return table;
}

std::string command_list() {
  // The name column is as wide as the longest name. With "showconfig" that is 10, so "check" is
  // padded by 5 spaces and each summary starts after 2 + 10 + 2 = 14 characters.
  size_t widest = 0;
  for (const auto& c : commands()) widest = std::max(widest, c.name.size());
  std::string out = "Commands:\n";
  for (const auto& c : commands())
    out += fmt::format("  {:<{}}  {}\n", c.name, widest, c.help.summary());
  return out;
}

// --- parsing ---------------------------------------------------------------

// Parses `args` (without the program's name) with `app`. Returns the exit
// status when the parser ends the run (help, version, usage error).
std::optional<int> parse(CLI::App& app, std::vector<std::string> args) {
  // CLI11's vector overload takes the arguments last first and consumes them from the back.
  // ["--dry-run", "bob"] must therefore go in as ["bob", "--dry-run"]; without this step
  // positional arguments would arrive reversed and options would lose their values. `args` is a
  // by-value copy, so the caller's list keeps its order.
  std::reverse(args.begin(), args.end());
  try {
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    // The parser's message may repeat what was typed: no control character
    // passes.
    std::ostringstream out, err;
    // Help and version requests also arrive as exceptions. exit() writes the text to one of the
    // two streams and returns 0 for those requests, or the parser's own code for an error;
    // collecting the text first lets the error part be filtered.
    int status = app.exit(e, out, err);
    std::cout << out.str() << std::flush;
    std::cerr << printable(err.str()) << std::flush;
    // The parser has a different code for each kind of mistake; they are folded into the one usage
    // status so that callers see 0 or 2.
    return status == 0 ? 0 : kUsageErrorStatus;
  }
  // No value means that parsing succeeded and the caller goes on; a returned 0 would instead end
  // the run after help was shown.
  return std::nullopt;
}

// For mistakes found after the group parser has succeeded, such as an unknown command. Returns the
// status so that run_app can report and leave in one statement.
int usage_error(const std::string& message) {
  std::cerr << printable(message) << "\nRun with --help for more information.\n";
  return kUsageErrorStatus;
}

// Whether the command's arguments ask for its help (before any "--").
bool asks_for_help(const std::vector<std::string>& args) {
  // A plain scan made before the real parse, to decide whether the configuration can wait. ["bob",
  // "--help"] gives true, ["--", "--help"] gives false because what follows "--" is an argument.
  // It doesn't know which options take values, so a true result is a hint that run_app backs up
  // after parsing.
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "-h" || a == "--help") return true;
  }
  return false;
}

}  // namespace

// Reports whatever the handler throws and replaces it with ExitRequest(1), so the caller of
// run_app must expect that exception as well as a returned status. Returns normally when the
// handler does.
void catch_errors(const std::function<void()>& handler) {
  try {
    handler();
  } catch (...) {
    // Takes no argument, so it must be called inside this catch block, where the exception is
    // still the current one.
    handle_cli_error();
    throw ExitRequest(1);
  }
}

// Returns 0 after success or help and 2 for a usage error, and lets ExitRequest pass when loading
// or a handler fails. `argv` includes the program's name. A configuration already present in `ctx`
// is used as it is.
int run_app(const std::vector<std::string>& argv, AppContext& ctx) {
  CLI::App group{render_help({{"Synchronize calendars and contacts"}, {}}), "kithsail"};
  use_help_layout(group);
  std::optional<std::string> config_file;
  std::string level = "info";
  group.add_option("-c,--config", config_file, "Config file to use.")->option_text("FILE");
  group
      .add_option("-v,--verbosity", level, "Either CRITICAL, ERROR, WARNING, INFO or DEBUG.")
      ->option_text("LEVEL")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // An empty string tells CLI11 that the value is accepted; other text becomes the error
            // message. The parsed level is thrown away here, and the text in `level` is parsed
            // again after the group's options are read.
            spdlog::level::level_enum parsed;
            if (log::parse_level(value, parsed)) return {};
            return fmt::format("invalid level {}; use critical, error, warning, info or debug",
                               kithsail::quoted(value));
          },
          "LEVEL"));
  group.set_version_flag("--version", fmt::format("kithsail, version {}", VERSION),
                         "Show the version and exit.");
  // Makes the parser stop at the first word it doesn't know and leave it with everything after it
  // in remaining(). For "-v debug sync --dry-run" the group takes the level and leaves ["sync",
  // "--dry-run"], so a command's options aren't rejected as unknown group options.
  group.prefix_command();
  group.footer(command_list());

  // Drops the program's name; the test for an empty `argv` keeps the start from moving past the
  // end.
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  if (args.empty()) {
    std::cout << group.help();
    return 0;
  }
  if (auto status = parse(group, args)) return *status;
  // Set to info beforehand, so the variable has a value whatever the call below returns. The
  // threshold must be in place before the configuration is loaded, so that messages logged while
  // loading obey --verbosity.
  spdlog::level::level_enum threshold = spdlog::level::info;
  log::parse_level(level, threshold);
  log::set_threshold(threshold);

  std::vector<std::string> rest = group.remaining();
  if (rest.empty()) return usage_error("Missing command.");
  // Hidden, for the shell completion scripts: not in the command list.
  if (rest.front() == "complete")
    return complete_command(config_file, rest.size() > 1 ? rest[1] : "", std::cout,
                            ctx.env.files());
  // Searches the static table, so the iterator stays valid for the rest of the run. The comparison
  // is exact: abbreviations such as "syn" are not accepted.
  auto command = std::find_if(commands().begin(), commands().end(),
                              [&](const Command& c) { return c.name == rest.front(); });
  // An unknown option before the command ends up here too, because prefix parsing stops at it
  // instead of failing. "--foo sync" leaves "--foo" in front and is reported as an option, while
  // "foo" is reported as a command.
  if (command == commands().end())
    return usage_error(rest.front().starts_with('-')
                           ? fmt::format("No such option: {}", rest.front())
                           : fmt::format("No such command {}.", kithsail::quoted(rest.front())));
  // Removes the command's name, leaving the arguments that the second parser expects.
  rest.erase(rest.begin());

  CLI::App command_app{render_help(command->help), "kithsail " + command->name};
  use_help_layout(command_app);
  // Must come before the second parse, because it declares the options. The closure it returns
  // keeps the argument storage alive and reads it when called at the end.
  auto run_command = command->declare(command_app);

  // The group's handler: loads the configuration before the command's own
  // arguments are parsed, except when they only ask for help.
  auto group_handler = [&] {
    catch_errors([&] {
#ifdef _WIN32
      log::get("kithsail.cli")
          ->warn("Kithsail currently does not support Windows. You will likely encounter bugs. "
                 "See {}/535 for more information.",
                 BUGTRACKER_HOME);
#endif
      ctx.config_file = config_file;
      // Loads at most once: a configuration that is already set is kept, whether it came from an
      // earlier call of this handler or from run_app's caller.
      if (!ctx.config) ctx.config = load_config(config_file, ctx.env.files());
    });
  };
  // A command that does not load the configuration skips the group handler, which would otherwise
  // store the path, so it is stored here.
  if (!command->loads_config) ctx.config_file = config_file;
  // Loading first means that a broken configuration is reported before a mistake in the command's
  // own arguments: the run then ends through ExitRequest(1) and not with status 2. "sync --help"
  // skips this step, so help works without a usable configuration.
  if (command->loads_config && !asks_for_help(rest)) group_handler();
  if (auto status = parse(command_app, rest)) return *status;
  // Reached without a configuration when asks_for_help said yes but the parser did not end the
  // run, for instance if it took "-h" as an option's value. The handlers dereference ctx.config,
  // so it has to be loaded by now.
  if (command->loads_config && !ctx.config) group_handler();
  // Not wrapped here: the closure wraps its handler itself, and a failure in expanding the
  // collections passes through to the caller unchanged. Reaching the return below therefore means
  // that nothing was thrown.
  run_command(ctx);
  return 0;
}

void showconfig(const AppContext& ctx) {
  Json storages = Json::array();
  for (const auto& options : ctx.config->storages) storages.push_back(options);
  Json root = Json::object();
  root["storages"] = std::move(storages);
  std::string text = to_indented_json(root) + "\n";
  // Cleared so that the error raised below doesn't pick up a number left by an earlier, unrelated
  // call.
  errno = 0;
  std::fwrite(text.data(), 1, text.size(), stdout);
  // fwrite may leave the text in the stream's buffer, so a full disk or a closed descriptor can
  // show up as late as this flush. The stream's error flag is tested as well, since it also
  // records a write that failed before the flush.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    throw SystemError::from_errno("Cannot write to standard output");
}

}  // namespace kithsail::cli
