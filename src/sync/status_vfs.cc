/*
 * Wraps SQLite's default VFS in a second one whose file methods forward to the system's file and
 * keep track of writes to rollback journals. status_open places the system's file object behind
 * the StatusFile, in the same block of memory. A journal write or truncation records how many
 * barriers had started by then; status_sync compares that with the number completed and skips the
 * sync when a later barrier has finished. status_vfs_name does the registration, so it must run
 * before a connection is opened by that name.
 */
#include "sync/status_vfs.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <string>

#include <sqlite3.h>

#include "util/fs_ops.h"

namespace kithsail {
namespace {

constexpr const char* STATUS_VFS = "kithsail-status";

struct StatusFile {
  sqlite3_file base;       // must come first: SQLite sees this
  sqlite3_file* real;      // the system layer's file, placed after this struct
  bool journal;            // a main rollback journal
  std::string dir;         // its directory, noted for the barrier
  // If 4 barriers had started at the write, the fourth may have missed it, so completed must reach
  // 5 before the sync can be skipped.
  std::uint64_t written_in = 0;  // barriers_started() at its last write
  bool written = false;
};

// Asks for the default VFS once and keeps the answer, so a default registered later does not
// change where calls are forwarded.
sqlite3_vfs* system_vfs() {
  static sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  return vfs;
}

StatusFile* as_status_file(sqlite3_file* f) { return reinterpret_cast<StatusFile*>(f); }

// Notes the directory at the first write and again once another barrier has started; further
// writes between two barriers only repeat the bookkeeping.
void note_journal_write(StatusFile& f) {
  const std::uint64_t now = fs::barriers_started();
  if (!f.written || f.written_in != now) fs::note_changed_dir(f.dir);
  f.written = true;
  f.written_in = now;
}

int status_close(sqlite3_file* file) {
  StatusFile* f = as_status_file(file);
  int rc = f->real->pMethods ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  // SQLite releases the file's memory without running C++ destructors, so the string built in
  // status_open is destroyed by hand.
  f->dir.~basic_string();
  return rc;
}
int status_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xRead(r, buf, n, at);
}
int status_write(sqlite3_file* file, const void* buf, int n, sqlite3_int64 at) {
  StatusFile* f = as_status_file(file);
  if (f->journal) note_journal_write(*f);
  return f->real->pMethods->xWrite(f->real, buf, n, at);
}
int status_truncate(sqlite3_file* file, sqlite3_int64 size) {
  StatusFile* f = as_status_file(file);
  if (f->journal) note_journal_write(*f);
  return f->real->pMethods->xTruncate(f->real, size);
}
int status_sync(sqlite3_file* file, int flags) {
  StatusFile* f = as_status_file(file);
  // Made durable by a barrier that started after its last write.
  if (f->journal && f->written && fs::barriers_completed() > f->written_in) return SQLITE_OK;
  return f->real->pMethods->xSync(f->real, flags);
}
int status_file_size(sqlite3_file* f, sqlite3_int64* size) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xFileSize(r, size);
}
int status_lock(sqlite3_file* f, int level) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xLock(r, level);
}
int status_unlock(sqlite3_file* f, int level) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xUnlock(r, level);
}
int status_check_reserved_lock(sqlite3_file* f, int* out) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xCheckReservedLock(r, out);
}
int status_file_control(sqlite3_file* f, int op, void* arg) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xFileControl(r, op, arg);
}
int status_sector_size(sqlite3_file* f) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xSectorSize(r);
}
int status_device_characteristics(sqlite3_file* file) {
  StatusFile* f = as_status_file(file);
  // Adds the flag to what the system's file reports, whose other characteristics stay in force.
  return f->real->pMethods->xDeviceCharacteristics(f->real) | SQLITE_IOCAP_SAFE_APPEND;
}

int status_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xShmMap(r, page, size, extend, out);
}
int status_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void status_shm_barrier(sqlite3_file* f) {
  sqlite3_file* r = as_status_file(f)->real;
  r->pMethods->xShmBarrier(r);
}
int status_shm_unmap(sqlite3_file* f, int remove) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xShmUnmap(r, remove);
}
int status_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xFetch(r, at, n, out);
}
int status_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  sqlite3_file* r = as_status_file(f)->real;
  return r->pMethods->xUnfetch(r, at, p);
}

// Version 3 methods, as the system's layer has, so that memory-mapped reads
// of a large status work as before.
const sqlite3_io_methods STATUS_FILE_METHODS = {
    3,
    status_close,
    status_read,
    status_write,
    status_truncate,
    status_sync,
    status_file_size,
    status_lock,
    status_unlock,
    status_check_reserved_lock,
    status_file_control,
    status_sector_size,
    status_device_characteristics,
    status_shm_map,
    status_shm_lock,
    status_shm_barrier,
    status_shm_unmap,
    status_fetch,
    status_unfetch};

int status_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  StatusFile* f = as_status_file(file);
  // SQLite calls xClose even after a failed open if pMethods is set, so it stays null until the
  // system's open has succeeded.
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->real->pMethods = nullptr;
  // Without a name there is no directory to note, so such a file is synced normally.
  f->journal = (flags & SQLITE_OPEN_MAIN_JOURNAL) != 0 && name != nullptr;
  // The memory comes from SQLite as raw bytes; the string must be constructed before it is
  // assigned or destroyed.
  new (&f->dir) std::string();
  f->written_in = 0;
  f->written = false;
  int rc = system_vfs()->xOpen(system_vfs(), name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // No xClose follows this failure, so the string is destroyed here.
    f->dir.~basic_string();
    return rc;
  }
  if (f->journal) f->dir = fs::dir_of(name);
  f->base.pMethods = &STATUS_FILE_METHODS;
  return SQLITE_OK;
}

}  // namespace

const char* status_vfs_name() {
  // The static initialiser runs once, so a failed registration is remembered too and later calls
  // return nullptr without another try.
  static const char* name = [] {
    // Entries not replaced below, such as xDelete and xAccess, remain the system's. The copy is
    // static because SQLite keeps the pointer after registration.
    static sqlite3_vfs vfs = *system_vfs();
    vfs.iVersion = std::min(vfs.iVersion, 3);
    // SQLite allocates this many bytes per open file: the StatusFile and, right behind it, the
    // system's own object, which would otherwise run past the end.
    vfs.szOsFile = static_cast<int>(sizeof(StatusFile)) + system_vfs()->szOsFile;
    vfs.zName = STATUS_VFS;
    vfs.pNext = nullptr;
    vfs.xOpen = status_open;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return static_cast<const char*>(nullptr);
    return STATUS_VFS;
  }();
  return name;
}

}  // namespace kithsail
