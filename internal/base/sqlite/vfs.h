// The file layer SQLite's connections here run on: the library's own unix
// one, with a lighter barrier on the WAL index and a look at that index's
// header without a transaction.
#pragma once

#include <array>
#include <cstdint>

struct sqlite3;
struct sqlite3_file;

namespace zevra::base::sqlite {

// The name connections are opened with (sqlite3_open_v2's zVfs): registered
// on first use, never made the library's default. Null when the library has
// no unix layer to build on, and then connections use the default one.
const char* Vfs();

// The header of a WAL index, as SQLite keeps it in the shared memory beside
// a database in WAL mode. Every commit, by any connection of any program,
// publishes itself by writing a header unlike every earlier one (it counts
// the commits, and names the log's generation and length); nothing else
// makes what a new read transaction sees differ.
using WalHeader = std::array<uint32_t, 12>;

// The file of db's main database, as long as db is open; null when it has
// none.
sqlite3_file* MainFile(sqlite3* db);

// Reads the header of the WAL index of f, a database file, as a reader
// starting a transaction would, but without taking any lock: false when f
// is null or not one of this layer's, its WAL index is not mapped (yet, or
// any more), or a writer was changing the header at that moment.
bool ReadWalHeader(sqlite3_file* f, WalHeader& out);

}  // namespace zevra::base::sqlite
