// Speed of the item hot path: hashing every item (against the raw SHA-256 of
// the same bytes, measured in the same run), and splitting and joining whole
// collections at N and 10N items to show that both grow linearly.
#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <tuple>
#include <string>
#include <vector>

#include "gen.h"
#include "item/vobject.h"

namespace {

using kithsail::Item;

// A std::chrono clock over the CPU time of this thread (user and system,
// page faults included). Machines shared with other work make wall-clock
// figures swing widely; the CPU time of the work itself stays put.
struct cpu_clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<cpu_clock>;
  static constexpr bool is_steady = true;
  static time_point now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

// Keeps results alive so the work is not optimised away.
size_t sink = 0;

// Best CPU time of `reps` runs of `f`, in seconds. What `f` returns is
// dropped after the clock stops, so freeing a result is not counted.
template <class F>
double best_of(int reps, F&& f) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    auto start = cpu_clock::now();
    auto result = f();
    std::chrono::duration<double> took = cpu_clock::now() - start;
    best = std::min(best, took.count());
    sink += sizeof(result);
  }
  return best;
}

// SHA-256 of each text with one reused context: the floor that hashing an
// item can approach.
double raw_sha256(const std::vector<std::string>& texts, int reps) {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  double t = best_of(reps, [&] {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (const auto& text : texts) {
      EVP_DigestInit_ex(ctx, md, nullptr);
      EVP_DigestUpdate(ctx, text.data(), text.size());
      EVP_DigestFinal_ex(ctx, digest, &size);
      sink += digest[0];
    }
    return 0;
  });
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return t;
}

size_t total_bytes(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& t : texts) n += t.size();
  return n;
}

void bench_hash(const char* label, const std::vector<std::string>& texts) {
  const int reps = 15;
  double sha = raw_sha256(texts, reps);
  double hash = best_of(reps, [&] {
    for (const auto& text : texts) sink += kithsail::hash_item(text).size();
    return 0;
  });
  // What the sync engine does for each listed item: build it, ask for its
  // UID and hash (the copy of the text into the Item is included).
  double item = best_of(reps, [&] {
    for (const auto& text : texts) {
      Item it(text);
      sink += it.hash().size() + it.ident().size() + (it.uid() ? 1 : 0);
    }
    return 0;
  });
  double mb = total_bytes(texts) / 1e6;
  std::printf("%-34s %6zu items %7.2f MB | sha256 %7.2f ms | hash_item %7.2f ms  x%.2f"
              " | Item uid+hash %7.2f ms  x%.2f\n",
              label, texts.size(), mb, sha * 1e3, hash * 1e3, hash / sha, item * 1e3,
              item / sha);
}

struct SplitJoin {
  double split, join, sha;
  size_t items;
};

SplitJoin bench_split_join(const std::string& text) {
  const int reps = 5;
  double split = best_of(reps, [&] { return kithsail::split_collection(text); });
  std::vector<std::string> texts = kithsail::split_collection(text);
  std::vector<Item> items(texts.begin(), texts.end());
  double join = best_of(reps, [&] { return kithsail::join_collection(items); });
  double sha = raw_sha256({text}, reps);
  return {split, join, sha, texts.size()};
}

void report_split_join(const char* label, const std::string& small, const std::string& large) {
  SplitJoin n = bench_split_join(small), n10 = bench_split_join(large);
  for (auto [name, r, bytes] : {std::tuple{"N", n, small.size()}, std::tuple{"10N", n10, large.size()}})
    std::printf("%-12s %-3s %7zu items %8.2f MB | split %8.2f ms (x%5.1f sha256) | join %8.2f ms"
                " (x%5.1f sha256)\n",
                label, name, r.items, bytes / 1e6, r.split * 1e3, r.split / r.sha,
                r.join * 1e3, r.join / r.sha);
  std::printf("%-12s growth 10N/N: split x%.2f, join x%.2f (linear = x10)\n", label,
              n10.split / n.split, n10.join / n.join);
}

}  // namespace

int main() {
  using namespace kithsail::bench;
  const int events = 10000, contacts = 5000;

  const std::string calendar = make_calendar(events);
  const std::string book = make_address_book(contacts);

  std::printf("== hashing every item (ratio = time / raw SHA-256 of the same bytes)\n");
  std::vector<std::string> stored_events;
  for (int i = 0; i < events; ++i) stored_events.push_back(make_event_item(i));
  bench_hash("calendar items (one time zone)", stored_events);
  bench_hash("items split from the calendar", kithsail::split_collection(calendar));
  bench_hash("contacts", kithsail::split_collection(book));

  const std::string calendar10 = make_calendar(10 * events);
  const std::string book10 = make_address_book(10 * contacts);
  std::printf("\n== splitting and joining whole collections (ratio = time / raw SHA-256 of"
              " the collection text)\n");
  std::printf("-- allocator as configured: freed memory goes back to the system, so every"
              " run pays for fresh pages\n");
  report_split_join("calendar", calendar, calendar10);
  report_split_join("vCard file", book, book10);
  // Page faults are expensive on virtual machines and swamp the work of the
  // code itself; keeping freed memory in the process shows that work alone.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_TOP_PAD, 256 << 20);
  std::printf("-- allocator keeping freed memory (the work of the code alone)\n");
  report_split_join("calendar", calendar, calendar10);
  report_split_join("vCard file", book, book10);
  return sink == 42 ? 1 : 0;
}
