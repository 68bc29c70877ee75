// The functions of libcurl this program calls, defined here so that the
// program is not linked against libcurl: each loads libcurl on its first call
// (util/lazy_library.h) and hands its arguments on unchanged. A run that
// never touches the network never loads libcurl and the TLS, Kerberos, LDAP
// and compression libraries it brings. A function added to the program's use
// of libcurl must be added here too, or the link fails naming it.
//
// The functions that take a variable argument read it with the type curl
// gives the option's number range, and pass it on with that same type.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "util/lazy_library.h"

namespace {

kithsail::LazyLibrary& curl_library() {
  static kithsail::LazyLibrary library("libcurl.so.4", "libcurl");
  return library;
}

// Passes the option's one argument of `args` on to `call` with the type of
// its option type range (the same ranges for easy and multi options).
template <typename Call>
auto with_option_argument(long option, va_list& args, Call call) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return call(va_arg(args, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return call(va_arg(args, void*));
  if (option < CURLOPTTYPE_OFF_T) return call(va_arg(args, void (*)()));
  if (option < CURLOPTTYPE_BLOB) return call(va_arg(args, curl_off_t));
  return call(va_arg(args, void*));  // a struct curl_blob*
}

}  // namespace

// Forwards a function of fixed arguments: `ret (name) params` calls the
// library's `name` with `args`.
#define KITHSAIL_CURL_FORWARD(ret, name, params, args)                          \
  extern "C" ret(name) params {                                                 \
    static const auto function = curl_library().function<ret(*) params>(#name); \
    return function args;                                                       \
  }

KITHSAIL_CURL_FORWARD(CURLcode, curl_global_init, (long flags), (flags))
KITHSAIL_CURL_FORWARD(void, curl_free, (void* p), (p))
KITHSAIL_CURL_FORWARD(struct curl_slist*, curl_slist_append,
                      (struct curl_slist * list, const char* data), (list, data))
KITHSAIL_CURL_FORWARD(void, curl_slist_free_all, (struct curl_slist * list), (list))
KITHSAIL_CURL_FORWARD(const char*, curl_easy_strerror, (CURLcode code), (code))
KITHSAIL_CURL_FORWARD(CURL*, curl_easy_init, (void), ())
KITHSAIL_CURL_FORWARD(CURLcode, curl_easy_perform, (CURL * curl), (curl))
KITHSAIL_CURL_FORWARD(void, curl_easy_cleanup, (CURL * curl), (curl))
KITHSAIL_CURL_FORWARD(CURLM*, curl_multi_init, (void), ())
KITHSAIL_CURL_FORWARD(CURLMcode, curl_multi_add_handle, (CURLM * multi, CURL* easy),
                      (multi, easy))
KITHSAIL_CURL_FORWARD(CURLMcode, curl_multi_remove_handle, (CURLM * multi, CURL* easy),
                      (multi, easy))
KITHSAIL_CURL_FORWARD(CURLMcode, curl_multi_poll,
                      (CURLM * multi, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                       int timeout_ms, int* ret),
                      (multi, extra_fds, extra_nfds, timeout_ms, ret))
KITHSAIL_CURL_FORWARD(CURLMcode, curl_multi_perform, (CURLM * multi, int* running),
                      (multi, running))
KITHSAIL_CURL_FORWARD(CURLMcode, curl_multi_cleanup, (CURLM * multi), (multi))
KITHSAIL_CURL_FORWARD(CURLMsg*, curl_multi_info_read, (CURLM * multi, int* queued),
                      (multi, queued))
KITHSAIL_CURL_FORWARD(const char*, curl_multi_strerror, (CURLMcode code), (code))
KITHSAIL_CURL_FORWARD(CURLU*, curl_url, (void), ())
KITHSAIL_CURL_FORWARD(void, curl_url_cleanup, (CURLU * handle), (handle))
KITHSAIL_CURL_FORWARD(CURLUcode, curl_url_get,
                      (CURLU * handle, CURLUPart what, char** part, unsigned int flags),
                      (handle, what, part, flags))
KITHSAIL_CURL_FORWARD(CURLUcode, curl_url_set,
                      (CURLU * handle, CURLUPart what, const char* part, unsigned int flags),
                      (handle, what, part, flags))
KITHSAIL_CURL_FORWARD(const char*, curl_url_strerror, (CURLUcode code), (code))

// Forwards a set-option function, `ret name(handle_type, option_type, ...)`,
// whose one variable argument has the type of its option's range.
#define KITHSAIL_CURL_FORWARD_SETOPT(ret, name, handle_type, option_type)                     \
  extern "C" ret(name)(handle_type handle, option_type option, ...) {                         \
    static const auto function =                                                            \
        curl_library().function<ret (*)(handle_type, option_type, ...)>(#name);             \
    va_list args;                                                                           \
    va_start(args, option);                                                                 \
    ret result = with_option_argument(                                                      \
        option, args, [&](auto value) { return function(handle, option, value); });         \
    va_end(args);                                                                           \
    return result;                                                                          \
  }

KITHSAIL_CURL_FORWARD_SETOPT(CURLcode, curl_easy_setopt, CURL*, CURLoption)
KITHSAIL_CURL_FORWARD_SETOPT(CURLMcode, curl_multi_setopt, CURLM*, CURLMoption)

// Every information item is returned through a pointer.
extern "C" CURLcode(curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  static const auto function =
      curl_library().function<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return function(curl, info, out);
}
