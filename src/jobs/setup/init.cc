/*
 * Asks for an account, looks for its calendars and address books, and writes a configuration that
 * syncs them with local directories. run_init gathers the answers, repeats the search until a
 * service is found, lets choose() narrow the collections, and hands the sections to write_config.
 * Sections exist in two forms, one with the real secrets for the file and one with them hidden for
 * the screen. Google takes a path of its own, which writes two fixed pairs without a search.
 * Without questions, an answer that is missing and has no default is a UserError.
 */
#include "jobs/setup/init.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "async/connector.h"
#include "config/config_writer.h"
#include "config/fetchparams.h"
#include "config/ini.h"
#include "config/json_text.h"
#include "config/prompt.h"
#include "jobs/setup/find_server.h"
#include "storage/registry.h"
#include "util/exceptions.h"
#include "util/paths.h"
#include "util/whole_file.h"

namespace kithsail::jobs::setup {

using namespace kithsail::config;

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kDefaultLocalDir = "~/.local/share/kithsail";
constexpr const char* kStatusPath = "~/.local/share/kithsail/status/";
// Stands in for a stored password or client secret in the sections shown on the screen; the
// sections written to the file hold the real value.
constexpr const char* kHiddenValue = "(hidden)";

// What one kind of collection is called and stored as.
struct Service {
  // Also passed as the service name to service_candidates, and so part of the well-known URL.
  std::string type;    // the storage type of the server side
  std::string plural;  // "calendars"
  std::string one;     // "calendar"
  std::string fileext;
  // What the pair's "metadata" option will name; address books have no colour here.
  Json metadata;
  // Separate from `plural` because "address books" holds a space and is meant for messages, while
  // this goes into section names and paths.
  std::string word;    // in section and directory names: "calendars", "contacts"
};

// The order here is the order of the search and of the numbers offered to the user. Found and
// Chosen keep pointers to these entries, which stay valid because the table is static and const.
const std::vector<Service>& services() {
  static const std::vector<Service> table = {
      {"caldav", "calendars", "calendar", ".ics", Json::array({"displayname", "color"}),
       "calendars"},
      {"carddav", "address books", "address book", ".vcf", Json::array({"displayname"}),
       "contacts"},
  };
  return table;
}

// The word used in section and directory names: "calendars", "contacts".
std::string section_word(const Service& service) { return service.word; }

// `name` in the directory `dir`.
std::string under(std::string dir, std::string_view name) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // With the trailing slashes taken off above, "/data//" and "calendars" give "/data/calendars".
  return dir + "/" + std::string(name);
}

// Splits at runs of white space and nothing else; quotes have no special meaning. An empty or
// blank text gives no words.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// The password as the configuration holds it and its value for the check.
struct Password {
  // Decides what is written to the configuration. When it is set, `value` still holds the password
  // the command printed, but only for trying the server.
  std::optional<Json> fetch;  // ["command", ...]; none: the value is stored
  std::string value;
};

// A question, or UserError `missing` when nothing may be asked.
std::string ask_text(const Prompts& prompts, bool ask, std::string_view question,
                     std::optional<std::string> fallback, std::string_view missing) {
  // Without questions a fallback is taken silently; only an answer that has none becomes an error.
  if (!ask) {
    if (fallback) return *fallback;
    throw UserError(std::string(missing));
  }
  return prompts.prompt(question, PromptOptions{fallback, false});
}

// `command` works in both directions: one typed here is stored in the caller's variable, so the
// next round of run_init's loop uses it again without asking, until a refusal of the credentials
// clears it.
async::Task<Password> get_password(const InitOptions& options, AppContext& run,
                                   std::optional<std::string>& command) {
  const Prompts& prompts = run.prompts;
  if (!command && options.ask) {
    prompts.tell("kithsail can run a command that prints your password (recommended, such as\n"
         "`pass dav`), or keep the password itself in the configuration file.\n");
    std::string answer = prompts.prompt("Command that prints the password (\"-\": type the password now)",
                                PromptOptions{std::string("-"), false});
    if (answer != "-") command = answer;
  }
  Password out;
  if (command) {
    Json spec = Json::array({"command"});
    for (auto& word : split_words(*command)) spec.push_back(word);
    // Only the leading "command" is there, so the text was empty or blank.
    if (spec.size() == 1) throw UserError("The password command is empty.");
    // Kept for the rest of the run; a command given again (after a
    // refusal) runs again.
    run.fetched_params.erase(to_compact_json(spec));
    out.value = co_await fetch_value_async(spec, "password.fetch", run);
    out.fetch = std::move(spec);
    co_return out;
  }
  // Reached only without a command. The password can then come from nobody but a person, and no
  // option takes its place.
  if (!options.ask)
    throw UserError("Without questions, init needs --password-command to get the password.");
  out.value = prompts.prompt("Password (stored in the configuration)", PromptOptions{std::nullopt, true});
  co_return out;
}

// The services found for one set of answers.
struct Found {
  std::vector<std::pair<const Service*, ServiceProbe>> services;
  // One service is enough: an account with calendars but no address books counts as found.
  bool any() const {
    return std::any_of(services.begin(), services.end(), [](const auto& s) {
      return s.second.failure == ServiceProbe::Failure::none;
    });
  }
  // The failure that stopped the search, when none was found.
  ServiceProbe::Failure failure() const {
    // find_services stops at a refusal, so at most one probe holds one, and it is the last. A
    // success would be returned here too, which is why run_init calls this only after any() was
    // false.
    for (const auto& [service, probe] : services)
      if (probe.failure != ServiceProbe::Failure::nothing_found) return probe.failure;
    return ServiceProbe::Failure::nothing_found;
  }
};

async::Task<Found> find_services(const AppContext& run, std::string address,
                                 std::string username, std::string password,
                                 async::Connector& connector) {
  const Prompts& prompts = run.prompts;
  Found found;
  for (const auto& service : services()) {
    prompts.tell(fmt::format("Looking for your {} ...\n", service.plural));
    // Holds no "url": probe_service adds one for each candidate to its own copy.
    Args account = Json::object();
    account["username"] = username;
    account["password"] = password;
    ServiceProbe probe =
        co_await probe_service(*find_storage_type(service.type), std::move(account),
                               service_candidates(address, service.type, run.env), connector,
                               run.env);
    // The next service would be tried with the same account and address, so a refusal ends the
    // search. Services found before it stay in the result and can still be set up.
    const bool stop = probe.failure == ServiceProbe::Failure::credentials ||
                      probe.failure == ServiceProbe::Failure::certificate;
    // `stop` is worked out before this line because the probe is moved away here.
    found.services.emplace_back(&service, std::move(probe));
    if (stop) break;
  }
  co_return found;
}

// Gives, for example, `calendar "work" (Team): 1 item`. A display name that is empty or equal to
// the name is left out, and so is a count that could not be read.
std::string describe(const Service& service, const FoundCollection& c) {
  std::string text = fmt::format("{} \"{}\"", service.one, c.name);
  if (!c.displayname.empty() && c.displayname != c.name)
    text += fmt::format(" ({})", c.displayname);
  if (c.items) text += fmt::format(": {} item{}", *c.items, *c.items == 1 ? "" : "s");
  return text;
}

// The numbers of the collections to keep, from "all" or "1 3" / "1,3".
std::optional<std::vector<size_t>> parse_choice(const std::string& answer, size_t count) {
  std::string text = answer;
  // Makes "1,3", "1, 3" and "1 3" read alike.
  std::replace(text.begin(), text.end(), ',', ' ');
  std::vector<std::string> words = split_words(text);
  std::vector<size_t> out;
  // "all" counts only as the single word; in "all 2" it is read as a number below and refused.
  if (words.size() == 1 && words[0] == "all") {
    for (size_t i = 1; i <= count; ++i) out.push_back(i);
    return out;
  }
  for (const auto& word : words) {
    size_t n = 0;
    try {
      size_t used = 0;
      n = std::stoul(word, &used);
      // stoul stops at the first character that is not a digit: "3x" gives 3 with one of two
      // characters used, and the whole answer is refused.
      if (used != word.size()) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
    // Also catches a minus sign, which stoul accepts: "-1" wraps round to the largest value and is
    // greater than `count`.
    if (n < 1 || n > count) return std::nullopt;
    // A repeated number is kept once, in the order of first mention: "3 1 3" gives 3 and 1.
    // choose() relies on this when it compares the size with the number of collections.
    if (std::find(out.begin(), out.end(), n) == out.end()) out.push_back(n);
  }
  // An answer of nothing but commas or spaces ends here and is asked again.
  if (out.empty()) return std::nullopt;
  return out;
}

// One pair to write: the service, the server URL and the chosen names
// (none: all, "from b").
struct Chosen {
  const Service* service;
  std::string url;
  std::optional<std::vector<std::string>> names;
};

// Shows what was found and asks once, with numbers that run on across the services. With two
// calendars and one address book, the address book is number 3, stored as numbered[2] with index 1
// into `out`. Services that failed or have no collections are reported and get no entry, so the
// result can be empty.
std::vector<Chosen> choose(const Prompts& prompts, const Found& found, bool ask) {
  std::vector<Chosen> out;
  std::vector<std::pair<size_t, std::string>> numbered;  // index into out, name
  std::string listing;
  for (const auto& [service, probe] : found.services) {
    if (probe.failure != ServiceProbe::Failure::none) {
      prompts.tell(fmt::format("No {} found: {}\n", service->plural, probe.text));
      continue;
    }
    if (probe.collections.empty()) {
      prompts.tell(fmt::format("The server at {} has no {} yet.\n", probe.url, service->plural));
      continue;
    }
    // Starts without names, which means every collection; only a partial choice below turns it
    // into a list.
    out.push_back({service, probe.url, std::nullopt});
    std::string heading = fmt::format("{} at {}:\n", service->plural, probe.url);
    // "calendars at ..." becomes "Calendars at ...". The cast to unsigned char is needed because
    // toupper is undefined for negative values other than EOF.
    heading[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(heading[0])));
    listing += heading;
    for (const auto& c : probe.collections) {
      numbered.emplace_back(out.size() - 1, c.name);
      listing += fmt::format("  {}. {}\n", numbered.size(), describe(*service, c));
    }
  }
  prompts.tell(listing);
  // Without questions everything found is kept.
  if (!ask || numbered.empty()) return out;
  std::optional<std::vector<size_t>> picked;
  for (;;) {
    picked = parse_choice(
        prompts.prompt("Which to keep in sync? Numbers, or all", PromptOptions{std::string("all"), false}),
        numbered.size());
    if (picked) break;
    prompts.tell(fmt::format("Please answer \"all\" or numbers from 1 to {}.\n", numbered.size()));
  }
  // The numbers are distinct, so equal sizes mean that all were picked. Typing "1 2 3" for three
  // collections therefore gives the same "from b" as "all", new collections included.
  if (picked->size() == numbered.size()) return out;
  // From here on each entry has a list by name, empty until the next line fills it.
  for (auto& chosen : out) chosen.names.emplace();
  for (size_t n : *picked) out[numbered[n - 1].first].names->push_back(numbered[n - 1].second);
  // Erased only after the names are in place, because `numbered` refers to the entries of `out` by
  // index.
  std::erase_if(out, [](const Chosen& c) { return c.names->empty(); });
  return out;
}

// The section names already in the file at `path` (none when it does not
// exist or cannot be read).
std::set<std::string> existing_sections(const std::string& path, fs::FileOps& files) {
  std::set<std::string> out;
  WholeFile file = read_whole_file(files, path);
  if (file.error) return out;
  // The names are whole headers such as "pair calendars", the form free_name builds to compare
  // with.
  for (const auto& section : read_ini(file.text)) out.insert(section.name);
  return out;
}

// `base`, or `base_2`, `base_3`, ... : the first whose sections are free.
std::string free_name(const std::string& base, const std::set<std::string>& taken,
                      const std::vector<std::string>& kinds_and_suffixes) {
  // All patterns must be free under the same number, so that a pair and its two storages match. If
  // only "storage calendars_local" is taken, "calendars" is passed over and "calendars_2" is
  // tried.
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? base : fmt::format("{}_{}", base, n);
    bool free = true;
    for (const auto& k : kinds_and_suffixes)
      if (taken.contains(fmt::format(fmt::runtime(k), name))) free = false;
    if (free) return name;
  }
}

// A command is shown as it is, since it is not the password; only a stored password is hidden.
Json password_option_value(const Password& password, bool shown) {
  if (password.fetch) return *password.fetch;
  return shown ? Json(kHiddenValue) : Json(password.value);
}

// The sections for the chosen pairs; `shown`: the password hidden, for the
// screen.
std::vector<IniSectionText> build_sections(const std::vector<Chosen>& chosen,
                                           const std::string& address, const std::string& username,
                                           const Password& password, const std::string& local_dir,
                                           const std::set<std::string>& taken, bool with_general,
                                           bool shown) {
  std::vector<IniSectionText> out;
  // Left out when the file being added to already has a general section.
  if (with_general)
    out.push_back({{"kithsail's configuration, written by `kithsail init`. See kithsail-config(5).",
                    "status_path: where kithsail remembers what each collection held at its",
                    "last sync (to tell new, changed and deleted items apart)."},
                   "general",
                   {{"status_path", kStatusPath}}});
  for (const auto& c : chosen) {
    const std::string word = section_word(*c.service);
    // `taken` is not extended inside the loop. That is enough because `chosen` has at most one
    // entry per service and the services have different words.
    const std::string pair =
        free_name(word, taken, {"pair {}", "storage {}_local", "storage {}_server"});
    const std::string local = pair + "_local", server = pair + "_server";
    const std::string dir = under(local_dir, word);
    out.push_back({{fmt::format("The {} on this computer: one directory per {},", c.service->plural,
                                c.service->one),
                    fmt::format("one {} file per item.", c.service->fileext)},
                   "storage " + local,
                   {{"type", "filesystem"}, {"path", dir}, {"fileext", c.service->fileext}}});
    IniSectionText remote{{fmt::format("The {} on the server, found from {}.", c.service->plural,
                                       address)},
                          "storage " + server,
                          {{"type", c.service->type}, {"url", c.url}, {"username", username}}};
    // The comment in the file has to match the way the password is kept, so both are chosen in the
    // same branch.
    if (password.fetch) {
      remote.comment.push_back("The password is what this command prints; it is never stored.");
      remote.options.push_back({"password.fetch", password_option_value(password, shown)});
    } else {
      remote.comment.push_back("The password itself: keep this file readable by you alone "
                               "(chmod 600).");
      remote.options.push_back({"password", password_option_value(password, shown)});
    }
    out.push_back(std::move(remote));
    // The computer is always "a" and the server "b"; the "from b" below depends on this order.
    IniSectionText pair_section{
        {fmt::format("Keeps the {} on this computer (a) and on the server (b) in agreement:",
                     c.service->plural),
         "`kithsail sync` the items, `kithsail metasync` the metadata named below."},
        "pair " + pair,
        {{"a", local}, {"b", server}}};
    if (c.names) {
      // A fixed list: collections the server gains later are not part of it.
      pair_section.comment.push_back(
          fmt::format("collections: the {} chosen by name.", c.service->plural));
      pair_section.options.push_back({"collections", Json(*c.names)});
    } else {
      pair_section.comment.push_back(fmt::format(
          "collections: \"from b\" is every {} the server has, new ones included.",
          c.service->one));
      pair_section.options.push_back({"collections", Json::array({"from b"})});
    }
    pair_section.options.push_back({"metadata", c.service->metadata});
    out.push_back(std::move(pair_section));
  }
  return out;
}

// The names for the InitResult, without the five characters of "pair ": "pair calendars" gives
// "calendars". They are read from the finished sections, so they include any number free_name
// added.
std::vector<std::string> pair_names(const std::vector<IniSectionText>& sections) {
  std::vector<std::string> out;
  for (const auto& s : sections)
    if (s.header.starts_with("pair ")) out.push_back(s.header.substr(5));
  return out;
}

// Returned and not thrown, so that the throw stays visible in run_init and write_config, the two
// places that refuse an existing file.
UserError existing_file_kept(const std::string& path) {
  return UserError(fmt::format(
      "{} exists already and is kept as it is; nothing was written. Use --append to add the "
      "new pairs to it, or -c to name another file.",
      path));
}

// Writes the sections: a new private file, or with `append` added to the
// existing one after they were shown. Never over an existing file.
std::string write_config(const Prompts& prompts, const InitOptions& options,
                         const std::vector<IniSectionText>& sections,
                         const std::vector<IniSectionText>& shown, bool holds_password) {
  std::string path = options.config_path;
  std::error_code ec;
  // With --append but no file yet, control falls through to the creation of a new file below.
  if (options.append && std::filesystem::exists(path, ec)) {
    // Prints `shown`, the form with the secrets hidden; append_to_file below gets the real
    // sections.
    prompts.tell(fmt::format("These sections will be added to {}:\n\n{}\n", path, ini_text(shown)));
    if (options.ask && !prompts.confirm("Add them?", true))
      throw UserError(fmt::format("Nothing was written; {} is as it was.", path));
    append_to_file(path, ini_text(sections), holds_password);
    return path;
  }
  for (;;) {
    // A false result is taken to mean that the path exists already. The loop then asks for another
    // path and tries that one in the same way, so a second existing file is not overwritten
    // either.
    if (create_private_file(path, ini_text(sections))) return path;
    if (!options.ask)
      throw existing_file_kept(path);
    std::string suggestion;
    // Always counts from the configured path and not from the one typed last: "config" gives
    // "config.2", then "config.3" if that exists. With `ec` a failed look-up does not throw but
    // counts as a free name.
    for (int n = 2;; ++n) {
      suggestion = fmt::format("{}.{}", options.config_path, n);
      if (!std::filesystem::exists(suggestion, ec)) break;
    }
    prompts.tell(fmt::format("{} exists already and is kept as it is.\n", path));
    path = expand_path(prompts.prompt("Write the new configuration to", PromptOptions{suggestion, false}));
  }
}

// Builds and writes both Google pairs in one go. Nothing is looked up on a server, so the
// collections are always "from b" and the user is not asked to pick any.
InitResult run_google_setup(const Prompts& prompts, const InitOptions& options,
                            fs::FileOps& files) {
  prompts.tell("Google: create an OAuth client of type \"Desktop app\" in the Google Cloud console and\n"
       "give its client id and secret. The authorisation then runs once in your browser.\n");
  // No fallback is given, so without questions the Google setup ends here with this error.
  const std::string id = ask_text(prompts, options.ask, "Client id", std::nullopt,
                                  "Without questions, init --google cannot get the client id.");
  std::string secret;
  if (options.ask) secret = prompts.prompt("Client secret", PromptOptions{std::nullopt, true});
  if (secret.empty()) throw UserError("init --google needs the client secret.");
  const std::string local_dir = options.local_dir.value_or(kDefaultLocalDir);
  const std::set<std::string> taken =
      options.append ? existing_sections(options.config_path, files) : std::set<std::string>{};
  std::vector<IniSectionText> sections, shown;
  if (!options.append || taken.empty())
    sections.push_back({{"kithsail's configuration, written by `kithsail init --google`.",
                         "status_path: where kithsail remembers what each collection held at "
                         "its last sync."},
                        "general",
                        {{"status_path", kStatusPath}}});
  struct GoogleKind {
    const char* type;
    const char* word;
    const char* fileext;
  };
  for (const GoogleKind& kind : {GoogleKind{"google_calendar", "calendars", ".ics"},
                                 GoogleKind{"google_contacts", "contacts", ".vcf"}}) {
    // The "google_" prefix keeps these pairs apart from those of the ordinary setup, so one file
    // can hold both "calendars" and "google_calendars".
    const std::string pair = free_name(std::string("google_") + kind.word, taken,
                                       {"pair {}", "storage {}_local", "storage {}_server"});
    const std::string dir = under(local_dir, std::string("google_") + kind.word);
    sections.push_back({{fmt::format("Your Google {} on this computer, in {}.", kind.word, dir)},
                        "storage " + pair + "_local",
                        {{"type", "filesystem"}, {"path", dir}, {"fileext", kind.fileext}}});
    // Both kinds name the same token file, so they share one authorisation.
    sections.push_back({{fmt::format("Your Google {}; the token file holds the authorisation.",
                                     kind.word)},
                        "storage " + pair + "_server",
                        {{"type", kind.type},
                         {"token_file", under(local_dir, "google_token")},
                         {"client_id", id},
                         {"client_secret", secret}}});
    sections.push_back({{fmt::format("Keeps your Google {} and their copies here in agreement.",
                                     kind.word)},
                        "pair " + pair,
                        {{"a", pair + "_local"},
                         {"b", pair + "_server"},
                         {"collections", Json::array({"from b"})}}});
  }
  // Copied first and hidden afterwards, in the copy only; `sections` keeps the real client secret
  // for the file.
  shown = sections;
  for (auto& s : shown)
    for (auto& o : s.options)
      if (o.name == "client_secret") o.value = kHiddenValue;
  InitResult result;
  // The last argument is true because the client secret stands in the file itself.
  result.config_path = write_config(prompts, options, sections, shown, true);
  result.pairs = pair_names(sections);
  return result;
}

}  // namespace

// The address, user name and command are local copies that the loop may replace or clear, while
// `options` keeps what was given at the start. Nothing is written before the search has succeeded
// and something is chosen, so any error before write_config leaves the disk as it was.
async::Task<InitResult> run_init(InitOptions options, AppContext& run,
                                 async::Connector& connector) {
  const Prompts& prompts = run.prompts;
  std::error_code ec;
  // Refuses before any search on the network, since without questions write_config could only fail
  // on the same file at the end. With questions another name can still be given there.
  if (!options.ask && !options.append && std::filesystem::exists(options.config_path, ec))
    throw existing_file_kept(options.config_path);
  if (options.google) co_return run_google_setup(prompts, options, run.env.files());
  std::string address =
      options.address ? *options.address
                      : ask_text(prompts, options.ask, "Your e-mail address, or the address of your server",
                                 std::nullopt, "Without questions, init needs --url or --email.");
  std::optional<std::string> username = options.username;
  std::optional<std::string> command = options.password_command;
  // Asked once, outside the loop, as a failed search does not affect it. The fallback is always
  // there, so the empty error text is never used.
  std::string local_dir = options.local_dir
                              ? *options.local_dir
                              : ask_text(prompts, options.ask, "Where should the local copies go",
                                         std::string(kDefaultLocalDir), "");
  Password password;
  Found found;
  for (;;) {
    if (!username) {
      std::optional<std::string> fallback;
      // An e-mail address is offered as the user name, and without questions it is taken as such;
      // for a server address there is nothing to suggest.
      if (is_email_address(address)) fallback = address;
      username = ask_text(prompts, options.ask, "User name", fallback,
                          "Without questions, init needs --username or --email.");
    }
    // Runs in every round: a known command is run again, and a typed password is asked for again
    // even when only the address was wrong.
    password = co_await get_password(options, run, command);
    found = co_await find_services(run, address, *username, password.value, connector);
    if (found.any()) break;
    std::string why;
    // Gathers the reason for each service tried, either for the error or to show before the next
    // question.
    for (const auto& [service, probe] : found.services)
      why += fmt::format("No {} found: {}\n", service->plural, probe.text);
    if (!options.ask) throw UserError(why + "Nothing was written.");
    prompts.tell(why);
    switch (found.failure()) {
      case ServiceProbe::Failure::credentials:
        prompts.tell("Please give the user name and the password again.\n");
        // Clearing both makes the next round ask for them again, even if they came from the
        // options; the address is kept.
        username.reset();
        command.reset();
        break;
      case ServiceProbe::Failure::certificate:
      case ServiceProbe::Failure::nothing_found:
      // Cannot occur after any() was false; it is listed so that the switch covers every value.
      case ServiceProbe::Failure::none:
        prompts.tell("Please give another address.\n");
        // Only the address changes here. The user name stays, even when it was suggested by the
        // earlier address.
        address = prompts.prompt("Your e-mail address, or the address of your server");
        break;
    }
  }
  std::vector<Chosen> chosen = choose(prompts, found, options.ask);
  if (chosen.empty())
    throw UserError("Nothing to keep in sync was chosen or found; nothing was written.");
  // A file to append to that does not exist yet is treated as a new one: no name is taken and the
  // general section is written.
  const bool appending = options.append && std::filesystem::exists(options.config_path);
  const std::set<std::string> taken =
      appending ? existing_sections(options.config_path, run.env.files()) : std::set<std::string>{};
  const bool with_general = !taken.contains("general");
  // Built twice from the same arguments except the last flag, so names and order agree between the
  // file and the screen.
  auto sections = build_sections(chosen, address, *username, password, local_dir, taken,
                                 with_general, false);
  auto shown = build_sections(chosen, address, *username, password, local_dir, taken,
                              with_general, true);
  InitResult result;
  // Tells write_config that the file holds a password only when no command supplies it.
  result.config_path = write_config(prompts, options, sections, shown, !password.fetch);
  result.pairs = pair_names(sections);
  prompts.tell(fmt::format("Wrote {} (readable by you alone).\n", result.config_path));
  co_return result;
}

// Only returns the advice; nothing here starts a timer or a service.
std::string keep_running_text() {
  return "To keep it in sync from now on, either let a timer run `kithsail sync` every 15 "
         "minutes:\n"
         "    systemctl --user enable --now kithsail.timer\n"
         "or keep `kithsail daemon` running, which syncs within a second of a change:\n"
         "    systemctl --user enable --now kithsail-daemon.service\n"
         "(use one of the two, not both). `kithsail check` tells whether everything is "
         "reachable.\n";
}

}  // namespace kithsail::jobs::setup
