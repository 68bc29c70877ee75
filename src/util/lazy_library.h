// A shared library opened on its first use instead of at start-up, for the
// libraries that only some runs need (the network's: libcurl and its chain
// of TLS, Kerberos and LDAP libraries, libxml2 and ICU). Loading them costs
// more than a whole local run of a small collection; a run that never
// touches the network never loads them.
#pragma once

#include <mutex>

namespace kithsail {

class LazyLibrary {
 public:
  // `soname` is the file the dynamic loader looks for ("libcurl.so.4");
  // `what` names the library in errors ("libcurl").
  constexpr LazyLibrary(const char* soname, const char* what) : soname_(soname), what_(what) {}
  LazyLibrary(const LazyLibrary&) = delete;
  LazyLibrary& operator=(const LazyLibrary&) = delete;

  // The address of the function `name`, loading the library first if this
  // is its first use. A library or function that cannot be found is a
  // SystemError saying which, and what to install; safe from any thread.
  void* symbol(const char* name);
  // The same, as a pointer to a function of type `Function`.
  template <typename Function>
  Function function(const char* name) {
    return reinterpret_cast<Function>(symbol(name));
  }

 private:
  void* handle();

  const char* soname_;
  const char* what_;
  std::once_flag opened_;
  void* handle_ = nullptr;
  int error_ = 0;  // 0, or what went wrong when opening
  char message_[256] = {};
};

}  // namespace kithsail
