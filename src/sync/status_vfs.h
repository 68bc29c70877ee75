// The file layer under every status database connection: SQLite's own
// layer for the system's files, except that a rollback journal which a
// completed durability barrier already made durable is not synced again.
#pragma once

namespace kithsail {

// SQLite's own layer for the system's files, with one change: a rollback
// journal that the durability barrier has already made durable is not
// synced again. A commit in journal mode DELETE syncs the journal (and, the
// first time, its directory) before it overwrites the database, syncs the
// database, and then deletes the journal. The first of these protects the
// old state against a power cut while the database is being overwritten;
// a barrier that completed after the journal's last write gives the same
// protection (a syncfs of the file system the journal is on, which covers
// its contents, its size and its directory entry). So when a sync's commit
// comes right after the barrier that makes its items durable, the
// journal's syncs cost nothing more, and the commits of a whole group of
// syncs pay one barrier and one sync of each database. Every other sync
// goes to the disk as before.
//
// The layer also reports SQLITE_IOCAP_SAFE_APPEND for the database, which
// makes SQLite write the journal's header once, with its record count
// taken from the journal's size, instead of rewriting the count after the
// records (a write that would come after the barrier). That is sound here
// because SQLite still syncs (or has the barrier make durable) the whole
// journal before the database is touched, so size and records reach the
// disk together; records are checksummed as ever.

// The name of the layer, registered with SQLite on first use beside the
// system's layer (which stays the default), for sqlite3_open_v2; nullptr
// when it could not be registered (SQLite then uses the default).
const char* status_vfs_name();

}  // namespace kithsail
