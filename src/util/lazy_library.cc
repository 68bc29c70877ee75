/*
 * Opens the library once, for whichever thread asks first, and looks functions up in it by name; a
 * failed attempt is remembered and not repeated.
 */
#include "util/lazy_library.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "util/exceptions.h"

namespace kithsail {

void* LazyLibrary::handle() {
  std::call_once(opened_, [this] {
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      error_ = ENOENT;
      const char* why = ::dlerror();
      // message_ starts zeroed and its last byte is not written, so a longer text is cut but still
      // terminated.
      std::strncpy(message_, why ? why : "unknown failure", sizeof message_ - 1);
    }
  });
  // Thrown outside call_once, because an exception leaving it would make the next call load again.
  if (!handle_)
    throw SystemError(fmt::format("Cannot load {} ({}): {}. Install {} to use network storages.",
                                  what_, soname_, message_, what_),
                      error_);
  return handle_;
}

void* LazyLibrary::symbol(const char* name) {
  void* h = handle();
  ::dlerror();
  void* address = ::dlsym(h, name);
  if (!address)
    throw SystemError(fmt::format("Cannot load {} ({}): it has no function {}.", what_, soname_,
                                  name),
                      ENOENT);
  return address;
}

}  // namespace kithsail
