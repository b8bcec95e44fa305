// Opening, migrations, the schema they leave, ownership repair, version
// stamps and the accounts-changed hook.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "internal/store/internal.h"
#include "internal/store/store_testing.h"
#include "internal/testsupport/walock.h"

namespace zevra::store {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// The full list in the order the store applies it. AppliedMigrations is compared with this list
// element by element, so a new schema file needs its name added here. The bare counts elsewhere
// follow from it as well: 25 applied in all, and 15 left to run on a database that already has the
// first ten.
const std::vector<std::string> kMigrationNames = {
    "schema/0001_core.sql",
    "schema/0002_prefs.sql",
    "schema/0003_logs.sql",
    "schema/0004_net_traffic.sql",
    "schema/0005_net_device_seen.sql",
    "schema/0006_blocklists.sql",
    "schema/0007_traffic_rollup.sql",
    "schema/0008_device_name.sql",
    "schema/0009_must_change_password.sql",
    "schema/0010_activity.sql",
    "schema/0011_fleet.sql",
    "schema/0012_apps_grants.sql",
    "schema/0013_account_sharing.sql",
    "schema/0014_share_password.sql",
    "schema/0015_share_accounts.sql",
    "schema/0016_activity_link.sql",
    "schema/0017_household.sql",
    "schema/0018_phones.sql",
    "schema/0019_second_factor.sql",
    "schema/0020_outside_lockout.sql",
    "schema/0021_far_names.sql",
    "schema/0022_household_looks.sql",
    "schema/0023_fleet_through.sql",
    "schema/0024_blocklist_skipped.sql",
    "schema/0025_linux_password.sql",
};

// Sorts a copy of the embedded files by name. The numbers are padded to four digits, so text order
// is also number order, and the tests below can cut off "the first k migrations" as a plain
// prefix.
std::vector<SchemaFile> sortedFiles() {
  std::vector<SchemaFile> files = schemaFiles();
  std::sort(files.begin(), files.end(), [](const SchemaFile& a, const SchemaFile& b) { return a.name < b.name; });
  return files;
}

// Reads one text column of a query without parameters. A failing query is recorded as a test
// failure together with its SQL and yields an empty list, so the calling test carries on. The
// streamed r.error() is only evaluated when the expectation fails.
std::vector<std::string> rows(sql::Conn& c, const std::string& q) {
  Result<std::vector<std::string>> r = column(c, q, {});
  EXPECT_TRUE(r.ok()) << q << ": " << r.error().message();
  return r.ok() ? *r : std::vector<std::string>{};
}

// ---- migrations ----

// The health probe's check: it holds while the database answers, and
// fails once it cannot.
TEST_F(StoreTest, CheckFailsOnceTheDatabaseIsClosed) {
  EXPECT_TRUE(S().Check(ctx_).ok());
  // Close must itself succeed, otherwise the failing probe below could have some other cause than
  // a closed database.
  ASSERT_TRUE(S().Close().ok());
  EXPECT_FALSE(S().Check(ctx_).ok());
}

// Every probe reads: on a clock that stands still, a database another
// program holds locked fails the very next probe, however recently one
// answered, and answers again once the program lets go.
TEST_F(StoreTest, CheckReadsOnEveryProbe) {
  ASSERT_TRUE(S().Check(ctx_).ok());
  // In WAL mode SQLite coordinates its readers and writers through locks on the -shm file, so
  // holding that file stops a plain read as well as a write.
  testsupport::WalIndexHolder holder(path_ + "-shm");
  ASSERT_TRUE(holder.held());
  EXPECT_FALSE(S().Check(ctx_).ok()) << "an earlier answer was given again";
  // Released by hand, not at the end of the scope, because the last probe has to run while the
  // holder object still exists but no longer holds anything.
  holder.Release();
  EXPECT_TRUE(S().Check(ctx_).ok());
}

// Probes from many threads at once, as a busy health endpoint gets them:
// while the database answers every one holds; once another program holds
// it locked, every probe that starts afterwards fails, none answered from
// a check that read before the hold; and once it lets go they hold again.
TEST_F(StoreTest, ChecksFromManyThreadsEachGiveTheDatabasesAnswer) {
  constexpr int kThreads = 12;
  // Starts kThreads threads that each probe `rounds` times, waits for them all and returns how
  // many probes held and how many failed. The two numbers always add up to kThreads * rounds, so
  // comparing the pair also shows that no probe went missing.
  auto probeAll = [&](int rounds) {
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        // The conditional picks one of the two atomics itself, not a copy of its value, so the
        // increment after the parentheses is atomic and the threads need no lock for counting.
        for (int r = 0; r < rounds; ++r) (S().Check(ctx_).ok() ? good : bad)++;
      });
    }
    // The counters are locals captured by reference, so every thread has to be finished before
    // they are read and go out of scope.
    for (std::thread& t : threads) t.join();
    return std::pair<int, int>(good.load(), bad.load());
  };
  // 12 threads with 200 rounds each make 2400 probes, all of them good.
  EXPECT_EQ(probeAll(200), std::make_pair(kThreads * 200, 0));
  {
    testsupport::WalIndexHolder holder(path_ + "-shm");
    ASSERT_TRUE(holder.held());
    // One round is enough here. Each of the 12 probes starts after the hold was taken, so the
    // expected pair is 0 good and 12 bad. The holder goes out of scope before the next batch,
    // which expects good answers again.
    EXPECT_EQ(probeAll(1), std::make_pair(0, kThreads));
  }
  EXPECT_EQ(probeAll(200), std::make_pair(kThreads * 200, 0));
  // The probes' connection is the check's own: the store's other work goes on.
  EXPECT_GT(MustCreate("after-probes"), 0);
}

TEST_F(StoreTest, FreshFileGetsEveryMigrationInOrder) {
  Result<std::vector<std::string>> applied = S().AppliedMigrations(ctx_);
  ASSERT_TRUE(applied.ok());
  EXPECT_THAT(*applied, ElementsAreArray(kMigrationNames));
  // The test clock stands still during the first open, so all 25 rows carry the same time, kStart.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM schema_migrations WHERE applied_at = ?", {kStart}), 25);

  // Opening again applies nothing: the bookkeeping keeps its first times.
  Advance(base::time::kHour);
  // The clock was moved on an hour first. A migration recorded a second time would carry kStart +
  // 3600 and drop out of the count by time below, even if the total stayed at 25.
  Reopen();
  EXPECT_EQ(Int("SELECT COUNT(*) FROM schema_migrations"), 25);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM schema_migrations WHERE applied_at = ?", {kStart}), 25);
}

// Plays an upgrade from every possible starting point. For each k it builds a database from the
// first k files, puts a row in it, opens it with the full set and expects the same schema as a
// database created in one go.
TEST_F(StoreTest, EveryEarlierStepMovesForwardKeepingRows) {
  sql::Conn fresh = Raw();
  // SQLite keeps no SQL text for the indexes it makes by itself for UNIQUE and PRIMARY KEY.
  // Joining a NULL with || would make the whole line NULL, so COALESCE turns it into an empty text
  // and the name still takes part in the comparison.
  const std::string kSchema = "SELECT type || ' ' || name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name";
  std::vector<std::string> want = rows(fresh, kSchema);
  std::vector<SchemaFile> files = sortedFiles();
  // The loop below runs to the size of this list, so a short list would silently test fewer steps.
  ASSERT_EQ(files.size(), 25u);
  for (size_t k = 0; k < files.size(); k++) {
    SCOPED_TRACE(k);
    std::string path = dir_ + "/step" + std::to_string(k) + ".db";
    {
      // k = 0 gives an empty list: a database the store has opened and that has its bookkeeping
      // table, but no migration applied. The store made from this list lives only in the inner
      // block, so it is closed before the file is opened again.
      std::vector<SchemaFile> first(files.begin(), files.begin() + static_cast<long>(k));
      Result<std::unique_ptr<Store>> s = Store::OpenWith(path, Options{&clock_}, first);
      ASSERT_TRUE(s.ok()) << s.error().message();
      Result<std::vector<std::string>> applied = (*s)->AppliedMigrations(ctx_);
      ASSERT_TRUE(applied.ok());
      EXPECT_EQ(applied->size(), k);
    }
    // The users table comes with the first file, so at k = 0 there is nothing to insert into.
    if (k >= 1) {
      Result<sql::Conn> c = sql::Conn::Open(path, {});
      ASSERT_TRUE(c.ok());
      // Names only four columns, whatever step the database is at. Every other NOT NULL column of
      // users therefore needs a default, or this insert fails from the step that adds it.
      ASSERT_TRUE(c->Exec("INSERT INTO users (username, pw_hash, created_at, updated_at) VALUES ('kept', 'x', 1, 2)").ok());
    }
    Advance(base::time::kSecond);
    Result<std::unique_ptr<Store>> s = Store::Open(path, Options{&clock_});
    ASSERT_TRUE(s.ok()) << s.error().message();
    Result<std::vector<std::string>> applied = (*s)->AppliedMigrations(ctx_);
    ASSERT_TRUE(applied.ok());
    EXPECT_THAT(*applied, ElementsAreArray(kMigrationNames));
    Result<sql::Conn> c = sql::Conn::Open(path, {});
    ASSERT_TRUE(c.ok());
    // Compares the stored CREATE texts, not just the names, so a migration whose result depends on
    // where the upgrade started shows up under the k of the trace.
    EXPECT_EQ(rows(*c, kSchema), want);
    if (k >= 1) {
      EXPECT_THAT(rows(*c, "SELECT username FROM users"), ElementsAre("kept"));
    }
  }
}

// A database left by an older release, made with the sqlite3 tool from the
// first ten migration files, with rows in it.
TEST_F(StoreTest, OlderReleaseFixtureMovesToTheLatestWithoutLosingRows) {
  // The shell's `command -v` exits with 0 only when it finds the tool. Without the tool the test
  // is skipped, not failed.
  if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 tool is not installed";
  std::string path = dir_ + "/old.db";
  std::string script = dir_ + "/old.sql";
  {
    // The stream lives in its own block so that it is flushed and closed before the sqlite3 tool
    // reads the script.
    std::ofstream out(script);
    std::vector<SchemaFile> files = sortedFiles();
    // This database is made without the store, so the script has to create the bookkeeping table
    // too, with the same two columns the store uses.
    out << "CREATE TABLE schema_migrations (name TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);\n";
    for (size_t k = 0; k < 10; k++) {
      out << files[k].text << "\n";
      // Marks the file as applied at a fixed early time. The store goes by these rows when it
      // decides what is left to run, and the time later tells an old entry from one the store
      // wrote itself.
      out << "INSERT INTO schema_migrations VALUES ('" << files[k].name << "', 1600000000);\n";
    }
    // Uses only what the first ten files provide. audit.ts is in seconds, while activity.ts is in
    // milliseconds, hence the three extra zeros. The media.read grant is there to be renamed by a
    // later migration.
    out << "INSERT INTO users (username, display_name, pw_hash, created_at, updated_at, must_change_pw) "
           "VALUES ('olduser', 'Old', '$pbkdf2-sha512$1000$x$y', 1600000000, 1600000000, 1);\n"
           "INSERT INTO user_roles SELECT u.id, r.id FROM users u, roles r WHERE r.name = 'admin';\n"
           "INSERT INTO audit (ts, tier, action, result) VALUES (1600000000, 'api', 'core.signin', 'ok');\n"
           "INSERT INTO activity (ts, source, kind, level, text) VALUES (1600000000000, 'net', 'device', 'good', 'x');\n"
           "INSERT INTO role_grants SELECT id, 'media.read' FROM roles WHERE name = 'operator';\n";
  }
  ASSERT_EQ(system(("sqlite3 " + path + " < " + script).c_str()), 0);
  Result<std::unique_ptr<Store>> s = Store::Open(path, Options{&clock_});
  ASSERT_TRUE(s.ok()) << s.error().message();
  Result<std::vector<std::string>> applied = (*s)->AppliedMigrations(ctx_);
  ASSERT_TRUE(applied.ok());
  EXPECT_THAT(*applied, ElementsAreArray(kMigrationNames));
  Result<sql::Conn> c = sql::Conn::Open(path, {});
  ASSERT_TRUE(c.ok());
  // The tenth file still carries the time from the script, which shows that the store took the
  // entry as it was and did not run the file again.
  EXPECT_THAT(rows(*c, "SELECT applied_at FROM schema_migrations WHERE name = 'schema/0010_activity.sql'"),
              ElementsAre("1600000000"));
  Result<std::vector<User>> users = (*s)->ListUsers(ctx_);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].Username, "olduser");
  EXPECT_TRUE((*users)[0].MustChangePassword);
  EXPECT_THAT((*users)[0].Roles, ElementsAre("admin"));
  EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM audit")[0], "1");
  // The row was inserted without a link, so it reads as the column's default, an empty text.
  EXPECT_EQ(rows(*c, "SELECT link FROM activity")[0], "");
  // The former media grant now names the apps module.
  EXPECT_THAT(rows(*c, "SELECT g.pattern FROM role_grants g JOIN roles r ON r.id = g.role_id "
                       "WHERE r.name = 'operator' AND g.pattern LIKE '%.read' ORDER BY g.pattern"),
              ElementsAre("apps.read", "core.fleet.read", "core.log.read", "core.module.read", "core.system.read"));
}

// Reads a file from the test data. A non-empty ZEVRA_SOURCE_DIR in the environment wins over the
// directory fixed at build time. A file that cannot be opened is recorded as a failure and gives
// an empty string, which the caller has to check before using it.
std::string readFixture(const std::string& name) {
  const char* src = getenv("ZEVRA_SOURCE_DIR");
  std::string path = src != nullptr && *src != '\0' ? std::string(src) + "/internal/store/testdata/" + name
                                                     : std::string(ZEVRA_STORE_TESTDATA) + "/" + name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The same kind of database, but frozen in a file as that release wrote it
// rather than rebuilt from today's schema files: when a migration that is
// already applied out there changes meaning, the database it left no longer
// matches a fresh one.
TEST_F(StoreTest, FrozenOlderDatabaseEndsLikeAFreshOne) {
  // Adds the table name to the text being compared, so an index or trigger that ended up on a
  // different table counts as a difference too.
  const std::string kSchema =
      "SELECT type || ' ' || name || ' ' || tbl_name || ': ' || COALESCE(sql, '') FROM sqlite_master ORDER BY name";
  sql::Conn fresh = Raw();
  std::vector<std::string> want = rows(fresh, kSchema);

  std::string path = dir_ + "/frozen.db";
  {
    Result<sql::Conn> c = sql::Conn::Open(path, {});
    ASSERT_TRUE(c.ok());
    std::string dump = readFixture("release_0010.sql");
    // Running an empty script would succeed and leave a blank file, which the store would then
    // fill like a new one. Stopping here keeps the test from checking a fresh database against
    // itself.
    ASSERT_FALSE(dump.empty());
    ASSERT_TRUE(c->ExecScript(dump).ok());
  }
  Result<std::unique_ptr<Store>> s = Store::Open(path, Options{&clock_});
  ASSERT_TRUE(s.ok()) << s.error().message();
  Store& st = **s;
  Result<std::vector<std::string>> applied = st.AppliedMigrations(ctx_);
  ASSERT_TRUE(applied.ok());
  EXPECT_THAT(*applied, ElementsAreArray(kMigrationNames));
  Result<sql::Conn> c = sql::Conn::Open(path, {});
  ASSERT_TRUE(c.ok());
  // The ten applied ones were not run again; the rest were, now.
  EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at = 1600000000")[0], "10");
  // The clock has not moved in this test, so what the store applied just now is stamped kStart: 25
  // files less the 10 old ones leaves 15.
  EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM schema_migrations WHERE applied_at = " + std::to_string(kStart))[0], "15");
  // The central check: the frozen database, brought forward by today's files, has the same schema
  // texts as one made today.
  EXPECT_EQ(rows(*c, kSchema), want);

  // Every row is still there and reads as the store hands it out.
  Result<std::vector<User>> users = st.ListUsers(ctx_);
  ASSERT_TRUE(users.ok());
  ASSERT_EQ(users->size(), 2u);
  const User& old = (*users)[0];
  EXPECT_EQ(old.Username, "olduser");
  EXPECT_EQ(old.DisplayName, "Old User");
  EXPECT_TRUE(old.TOTPEnabled);
  EXPECT_TRUE(old.MustChangePassword);
  EXPECT_FALSE(old.SharePassword);
  EXPECT_THAT(old.Roles, ElementsAre("admin"));
  EXPECT_TRUE((*users)[1].Disabled);
  EXPECT_THAT((*users)[1].Roles, ElementsAre("auditor"));
  // The old password still checks; the second factor is asked for next.
  EXPECT_TRUE(errors::Is(st.Authenticate(ctx_, "olduser", "old password", "").error(), ErrTOTPRequired));
  // With a wrong password the answer is the plain refusal, although this account has a second
  // factor. The code is only asked for once the password has matched.
  EXPECT_TRUE(errors::Is(st.Authenticate(ctx_, "olduser", "wrong", "").error(), ErrBadCredentials));
  EXPECT_TRUE(errors::Is(st.Authenticate(ctx_, "watcher", "old password", "").error(), ErrAccountOff));
  Result<rbac::Set> grants = st.GrantsOf(ctx_, (*users)[1].ID);
  ASSERT_TRUE(grants.ok());
  EXPECT_TRUE(grants->Can("core.activity.read"));

  // The body comes back as the exact text, key order included, so the comparison is with a string
  // and not with parsed JSON.
  EXPECT_EQ(*st.GetPrefs(ctx_, old.ID, "core"), std::optional<std::string>("{\"home\":{\"cards\":[\"net\"]},\"theme\":\"dark\"}"));
  // A session from before the upgrade belongs to no phone and does not count as one that passed
  // the second factor.
  EXPECT_EQ(rows(*c, "SELECT COUNT(*) FROM sessions WHERE user_id = 1 AND phone_id IS NULL AND second_factor = 0")[0],
            "1");
  Result<std::vector<AuditEntry>> trail = st.ListAudit(ctx_, {});
  ASSERT_TRUE(trail.ok());
  ASSERT_EQ(trail->size(), 2u);
  EXPECT_EQ((*trail)[1].RequestID, "0123456789abcdef");
  EXPECT_FALSE((*trail)[0].ActorID.has_value());
  Result<std::vector<Moment>> moments = st.ListMomentsBefore(ctx_, 0, 0);
  ASSERT_TRUE(moments.ok());
  ASSERT_EQ(moments->size(), 2u);
  // Moments are kept to the millisecond. The last three digits, 123, would be lost if the time
  // passed through whole seconds.
  EXPECT_EQ((*moments)[1].TS.UnixMilli(), 1600000000123);
  EXPECT_EQ((*moments)[1].Link, "");
  // The de-duplication key kept its row, and ids are not given twice.
  Moment again = M("net", "device", "printer joined");
  again.Dedupe = "seen:aa:bb:cc:dd:ee:ff";
  // False is the answer for a moment whose de-duplication key is already stored: no error, but no
  // new row either.
  EXPECT_FALSE(*st.AddMoment(ctx_, again));
  Result<bool> added = st.AddMoment(ctx_, M("net", "device", "new"));
  ASSERT_TRUE(added.ok() && *added);
  // The two zeros in the earlier call returned both moments; here 0 and 1 ask for just the newest.
  // The fixture holds two moments, so the new one must have an id above 2.
  EXPECT_GT(st.ListMomentsBefore(ctx_, 0, 1)->at(0).ID, 2);
  EXPECT_THAT(rows(*c, "SELECT mac || ' ' || name FROM net_device_seen"), ElementsAre("aa:bb:cc:dd:ee:ff printer"));
  EXPECT_THAT(rows(*c, "SELECT interface || ' ' || in_peak FROM net_traffic_5m"), ElementsAre("eth0 3.5"));
  EXPECT_THAT(rows(*c, "SELECT id || ' ' || names FROM blocklists"), ElementsAre("ads 1234"));
  EXPECT_THAT(rows(*c, "SELECT bytes_out FROM net_traffic"), ElementsAre("2000"));
  // Looks for both the old and the new prefix and expects a single row. That proves the media
  // grant was replaced, not kept next to its successor.
  EXPECT_THAT(rows(*c, "SELECT g.pattern FROM role_grants g JOIN roles r ON r.id = g.role_id "
                       "WHERE r.name = 'operator' AND (g.pattern LIKE 'media.%' OR g.pattern LIKE 'apps.%')"),
              ElementsAre("apps.read"));
  // The triggers that protect the audit trail have to hold in an upgraded database as well, also
  // for a connection that does not go through the store.
  EXPECT_FALSE(c->Exec("DELETE FROM audit").ok());
}

// A migration and its bookkeeping row succeed or fail together. The broken file creates a table
// first and only then fails, so the table would stay behind if the statements were committed one
// by one.
TEST_F(StoreTest, FailingMigrationLeavesNothingOfItself) {
  store_.reset();
  std::vector<SchemaFile> files = schemaFiles();
  // Its number is below that of the last applied file, yet it is still run, because the store goes
  // by which names are recorded and not by the highest number reached.
  files.push_back({"schema/0024_broken.sql", "CREATE TABLE half (a);\nINSERT INTO nowhere VALUES (1);\n"});
  Result<std::unique_ptr<Store>> s = Store::OpenWith(path_, Options{&clock_}, files);
  ASSERT_FALSE(s.ok());
  // The message names the file as well as SQLite's reason, so that a failed start can be traced to
  // one migration.
  EXPECT_EQ(s.error().message(), "store: migration schema/0024_broken.sql: no such table: nowhere");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'half'"), 0);
  // Still 25, not 26: the failed file is not recorded, so the next open with the same list would
  // try it again.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM schema_migrations"), 25);
  // Files that do not sit in the schema folder as .sql are not migrations.
  files.back() = {"schema/0024_notes.txt", "this is not SQL"};
  // One extra file has the wrong ending and the other the wrong folder. Neither text is valid SQL,
  // so the open can only succeed if both are passed over without being run.
  files.push_back({"other/0025_x.sql", "this is not SQL either"});
  s = Store::OpenWith(path_, Options{&clock_}, files);
  EXPECT_TRUE(s.ok()) << s.error().message();
}

TEST_F(StoreTest, OpenFailureNamesThePath) {
  store_.reset();
  // SQLite creates a missing database file but not the directories above it, which makes this a
  // dependable way to get an open error.
  Result<std::unique_ptr<Store>> s = Store::Open(dir_ + "/missing/dir/zevra.db", Options{&clock_});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "store: open " + dir_ + "/missing/dir/zevra.db: unable to open database file");
}

// ---- the schema itself ----

// One line per column: name, type, NN for NOT NULL, =default, PKn.
std::string describe(sql::Conn& c, const std::string& table) {
  std::string out;
  // The columns are read by position below: 0 name, 1 type, 2 not null, 3 default, 4 place in the
  // primary key. The quotes around notnull are needed because the word is also an operator in
  // SQLite.
  Result<sql::Stmt> st = c.Query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {table});
  EXPECT_TRUE(st.ok());
  while (*st->Step()) {
    if (!out.empty()) out += "; ";
    out += st->Text(0) + " " + st->Text(1);
    if (st->Int64(2) == 1) out += " NN";
    // The default arrives as SQL source text, quotes included. A column with DEFAULT '' therefore
    // prints as ='' and one with DEFAULT 0 as =0, while a column without a default prints nothing.
    if (!st->IsNull(3)) out += " =" + st->Text(3);
    // pk is the column's place in the primary key, counted from 1, and 0 for columns outside it.
    // For role_grants this gives "role_id INTEGER NN PK1; pattern TEXT NN PK2".
    if (st->Int64(4) > 0) out += " PK" + std::to_string(st->Int64(4));
  }
  return out;
}

TEST_F(StoreTest, SchemaHasTheColumnsTypesAndDefaults) {
  // The expected result of describe for every table. Columns stand in table order, so one added by
  // ALTER TABLE belongs at the end of its line. The strings are compared whole: a new column, type
  // or default has to be entered here. ssh_keys is nullable on purpose, as NULL there means the
  // keys are not known yet, which is different from an empty list.
  const std::map<std::string, std::string> want = {
      {"users",
       "id INTEGER PK1; username TEXT NN; display_name TEXT NN =''; pw_hash TEXT NN; totp_secret TEXT NN =''; "
       "totp_enabled INTEGER NN =0; disabled INTEGER NN =0; failed_logins INTEGER NN =0; locked_until INTEGER NN =0; "
       "created_at INTEGER NN; updated_at INTEGER NN; must_change_pw INTEGER NN =0; ver_at INTEGER NN =0; "
       "ver_by TEXT NN =''; base_at INTEGER NN =0; base_by TEXT NN =''; ssh_keys TEXT; nt_hash TEXT NN =''; "
       "outside_failed_logins INTEGER NN =0; outside_locked_until INTEGER NN =0; totp_last_step INTEGER NN =0; "
       "linux_pw INTEGER NN =0"},
      {"roles",
       "id INTEGER PK1; name TEXT NN; description TEXT NN =''; builtin INTEGER NN =0; ver_at INTEGER NN =0; "
       "ver_by TEXT NN =''; base_at INTEGER NN =0; base_by TEXT NN =''"},
      {"role_grants", "role_id INTEGER NN PK1; pattern TEXT NN PK2"},
      {"user_roles", "user_id INTEGER NN PK1; role_id INTEGER NN PK2"},
      {"sessions",
       "token_fp TEXT PK1; csrf_token TEXT NN; user_id INTEGER NN; created_at INTEGER NN; last_seen INTEGER NN; "
       "expires_at INTEGER NN; remote_addr TEXT NN =''; user_agent TEXT NN =''; phone_id INTEGER; "
       "second_factor INTEGER NN =0"},
      {"audit",
       "id INTEGER PK1; ts INTEGER NN; tier TEXT NN; actor TEXT NN ='-'; actor_id INTEGER; action TEXT NN; "
       "target TEXT NN =''; result TEXT NN; detail TEXT NN =''; remote_addr TEXT NN =''; request_id TEXT NN =''"},
      {"user_prefs", "user_id INTEGER NN PK1; scope TEXT NN PK2; body TEXT NN; updated_at INTEGER NN"},
      {"net_traffic", "id INTEGER PK1; ts INTEGER NN; interface TEXT NN; bytes_in INTEGER NN; bytes_out INTEGER NN"},
      {"net_device_seen",
       "mac TEXT PK1; first_ts INTEGER NN; last_ts INTEGER NN; last_addr TEXT NN =''; last_iface TEXT NN =''; "
       "name TEXT"},
      {"blocklists",
       "seq INTEGER PK1; id TEXT NN; name TEXT NN; url TEXT NN; enabled INTEGER NN =1; last_try_ts INTEGER; "
       "last_ok_ts INTEGER; last_error TEXT NN =''; names INTEGER NN =0; etag TEXT NN =''; modified TEXT NN =''; "
       "added_ts INTEGER NN; skipped_lines INTEGER NN =0"},
      {"net_traffic_5m",
       "id INTEGER PK1; ts INTEGER NN; interface TEXT NN; in_avg REAL NN; out_avg REAL NN; in_peak REAL NN; "
       "out_peak REAL NN"},
      {"activity",
       "id INTEGER PK1; ts INTEGER NN; source TEXT NN; kind TEXT NN; level TEXT NN; text TEXT NN; "
       "detail TEXT NN =''; dedupe TEXT; link TEXT NN =''"},
      {"fleet_peers",
       "fingerprint TEXT PK1; cert BLOB NN; name TEXT NN =''; address TEXT NN =''; paired_at INTEGER NN; "
       "paired_by TEXT NN =''; last_seen INTEGER NN =0; facts TEXT NN =''; facts_at INTEGER NN =0; "
       "share TEXT NN ='see'"},
      {"fleet_codes", "code TEXT PK1; expires INTEGER NN; tries INTEGER NN =20; made_by TEXT NN =''; "
                      "purpose TEXT NN ='pair'"},
      {"account_tombstones",
       "username TEXT PK1; ver_at INTEGER NN; ver_by TEXT NN; base_at INTEGER NN =0; base_by TEXT NN =''"},
      {"share_accounts",
       "name TEXT PK1; note TEXT NN =''; nt_hash TEXT NN; created_at INTEGER NN; updated_at INTEGER NN"},
      {"people", "id INTEGER PK1; name TEXT NN; colour TEXT NN =''; username TEXT NN =''; created_at INTEGER NN"},
      {"device_owner", "mac TEXT PK1; person_id INTEGER NN"},
      {"household_state", "k TEXT PK1; v TEXT NN"},
      {"phones",
       "id INTEGER PK1; user_id INTEGER NN; name TEXT NN; token_fp TEXT NN; created_at INTEGER NN; "
       "last_seen INTEGER NN; last_addr TEXT NN =''; second_factor INTEGER NN =0"},
      {"far_names", "key TEXT PK1; name TEXT NN; set_by TEXT NN =''; set_at INTEGER NN"},
      {"fleet_through",
       "fingerprint TEXT NN PK1; via TEXT NN PK2; cert BLOB NN; name TEXT NN =''; address TEXT NN =''; "
       "hops INTEGER NN"},
      {"fleet_far",
       "fingerprint TEXT PK1; address TEXT NN =''; last_seen INTEGER NN =0; facts TEXT NN =''; "
       "facts_at INTEGER NN =0"},
      {"schema_migrations", "name TEXT PK1; applied_at INTEGER NN"},
  };
  sql::Conn c = Raw();
  // Tables whose names begin with sqlite_ belong to SQLite itself, such as sqlite_sequence, which
  // exists as soon as a table uses AUTOINCREMENT. They are left out of the comparison.
  std::vector<std::string> tables =
      rows(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  std::vector<std::string> want_tables;
  for (const auto& [t, cols] : want) want_tables.push_back(t);
  // Compares in both directions, so a table nobody listed fails here just like one that is
  // missing. The loop after it only looks at the listed ones.
  EXPECT_THAT(tables, UnorderedElementsAreArray(want_tables));
  for (const auto& [t, cols] : want) EXPECT_EQ(describe(c, t), cols) << t;

  // Unique columns, keys that never come back, and the cascades.
  EXPECT_EQ(rows(c, "SELECT COUNT(*) FROM pragma_index_list('users') WHERE \"unique\" = 1 AND origin = 'u'")[0], "1");
  // Origin 'u' stands for an index that comes from a UNIQUE constraint in the table itself.
  // Indexes made by CREATE INDEX and those behind primary keys have other origins and are not
  // counted.
  EXPECT_EQ(rows(c, "SELECT COUNT(*) FROM pragma_index_list('roles') WHERE \"unique\" = 1 AND origin = 'u'")[0], "1");
  EXPECT_EQ(rows(c, "SELECT COUNT(*) FROM pragma_index_list('phones') WHERE \"unique\" = 1 AND origin = 'u'")[0], "1");
  EXPECT_EQ(rows(c, "SELECT COUNT(*) FROM pragma_index_list('people') WHERE \"unique\" = 1 AND origin = 'u'")[0], "1");
  EXPECT_EQ(rows(c, "SELECT COUNT(*) FROM pragma_index_list('blocklists') WHERE \"unique\" = 1 AND origin = 'u'")[0],
            "1");
  // Without AUTOINCREMENT SQLite may hand out the id of a deleted last row again. These two tables
  // are the ones whose ids must not come back.
  EXPECT_THAT(rows(c, "SELECT name FROM sqlite_master WHERE sql LIKE '%AUTOINCREMENT%' ORDER BY name"),
              ElementsAre("activity", "blocklists"));
  std::vector<std::string> fks;
  for (const std::string& t : tables) {
    // Builds one line per foreign key, for example "sessions.user_id -> users.id CASCADE". The
    // words from, table and to are SQL keywords and need quotes when used as column names. The
    // table name is pasted into the query because it comes from sqlite_master above.
    for (const std::string& fk :
         rows(c, "SELECT '" + t + ".' || \"from\" || ' -> ' || \"table\" || '.' || \"to\" || ' ' || on_delete "
                 "FROM pragma_foreign_key_list('" + t + "')")) {
      fks.push_back(fk);
    }
  }
  // The list is exact, so what is absent matters too. audit.actor_id has no foreign key, and
  // entries in the trail therefore outlive the account they name.
  EXPECT_THAT(fks, UnorderedElementsAreArray({
                       "role_grants.role_id -> roles.id CASCADE",
                       "user_roles.user_id -> users.id CASCADE",
                       "user_roles.role_id -> roles.id CASCADE",
                       "sessions.user_id -> users.id CASCADE",
                       "sessions.phone_id -> phones.id CASCADE",
                       "user_prefs.user_id -> users.id CASCADE",
                       "device_owner.person_id -> people.id CASCADE",
                       "phones.user_id -> users.id CASCADE",
                   }));
}

TEST_F(StoreTest, SchemaHasTheIndexesAndTriggers) {
  sql::Conn c = Raw();
  // table(columns, DESC marked) u for unique, p for partial.
  std::vector<std::string> got = rows(
      c,
      "SELECT m.name || ' ' || m.tbl_name || '(' || "
      "(SELECT group_concat(x.name || CASE WHEN x.\"desc\" THEN ' DESC' ELSE '' END, ', ') "
      " FROM pragma_index_xinfo(m.name) x WHERE x.key = 1) || ')' || "
      "CASE WHEN l.\"unique\" THEN ' u' ELSE '' END || CASE WHEN l.partial THEN ' p' ELSE '' END "
      "FROM sqlite_master m JOIN pragma_index_list(m.tbl_name) l ON l.name = m.name "
      "WHERE m.type = 'index' AND m.sql IS NOT NULL ORDER BY m.name");
  // "activity_dedupe activity(dedupe) u p" reads as a unique, partial index on one column. The
  // query takes only indexes that have SQL text of their own, so the automatic ones behind UNIQUE
  // and PRIMARY KEY do not appear here.
  EXPECT_THAT(got, ElementsAre("activity_dedupe activity(dedupe) u p", "activity_ts activity(ts)",
                               "audit_action audit(action, ts DESC)", "audit_actor audit(actor, ts DESC)",
                               "audit_ts audit(ts DESC)", "net_device_seen_last net_device_seen(last_ts DESC)",
                               "net_traffic_5m_iface_ts net_traffic_5m(interface, ts) u",
                               "net_traffic_iface_ts net_traffic(interface, ts)", "phones_user phones(user_id)",
                               "sessions_expiry sessions(expires_at)", "sessions_user sessions(user_id)"));
  EXPECT_THAT(rows(c, "SELECT name || ' ' || tbl_name FROM sqlite_master WHERE type = 'trigger' ORDER BY name"),
              ElementsAre("audit_immutable_delete audit", "audit_immutable_update audit"));
}

// Goes through a separate program on purpose: the refusal has to come from triggers stored in the
// database file, not from a rule in the store's own code.
TEST_F(StoreTest, AuditIsAppendOnlyForTheSqliteTool) {
  if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 tool is not installed";
  Result<int64_t> id = S().AuditID(ctx_, A("", "core.signin", "ok"));
  ASSERT_TRUE(id.ok());
  for (const char* stmt : {"UPDATE audit SET result = 'forged'", "DELETE FROM audit"}) {
    std::string out = dir_ + "/sqlite3.out";
    // The statement is in double quotes for the shell, so the single quotes inside the SQL
    // survive. Error output goes into the same file, since that is where the tool prints the
    // trigger's message.
    std::string cmd = "sqlite3 " + path_ + " \"" + stmt + "\" >" + out + " 2>&1";
    EXPECT_NE(system(cmd.c_str()), 0) << stmt;
    std::ifstream in(out);
    // The extra parentheses around the first iterator are needed. Without them the line would
    // declare a function called text.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr("audit trail is append-only")) << stmt;
  }
  // Reads the entry back after both attempts: the value is unchanged, so the update did nothing,
  // and there is still a row, so the delete did nothing either.
  EXPECT_EQ(Text("SELECT result FROM audit"), "ok");
}

TEST_F(StoreTest, BuiltInRolesAsTheMigrationsLeaveThem) {
  Result<std::vector<Role>> roles = S().ListRoles(ctx_);
  ASSERT_TRUE(roles.ok());
  ASSERT_EQ(roles->size(), 4u);
  // The roles are taken by position, which works because the list comes sorted by name: admin,
  // auditor, household, operator. A new built-in role could shift these indexes.
  const Role& admin = (*roles)[0];
  const Role& auditor = (*roles)[1];
  const Role& household = (*roles)[2];
  const Role& oper = (*roles)[3];
  EXPECT_EQ(admin.Name, "admin");
  EXPECT_EQ(admin.Description, "Full control of the zevra and every installed module.");
  EXPECT_THAT(admin.Grants, ElementsAre("**"));
  EXPECT_EQ(oper.Name, "operator");
  EXPECT_EQ(oper.Description, "Day-to-day service operation. No user or role changes.");
  EXPECT_THAT(oper.Grants, ElementsAre("core.broker.ping", "core.event.subscribe", "core.fleet.read", "core.log.read",
                                       "core.module.read", "core.system.read"));
  EXPECT_EQ(auditor.Description, "Read-only access to the audit trail and inventory.");
  EXPECT_THAT(auditor.Grants, ElementsAre("core.activity.read", "core.audit.read", "core.event.subscribe",
                                          "core.fleet.read", "core.log.read", "core.log.sensitive",
                                          "core.module.read", "core.system.read"));
  EXPECT_EQ(household.Description,
            "The household page first, and the main pages to look at: is everything working, who is at home, and "
            "a few safe buttons.");
  EXPECT_THAT(household.Grants,
              ElementsAre("apps.access", "containers.access", "core.activity.read", "core.event.subscribe",
                          "core.household.act", "core.household.read", "core.module.read", "nas.access",
                          "net.access", "sys.access"));
  for (const Role& r : *roles) EXPECT_TRUE(r.Builtin) << r.Name;
  // Roles that come from the migrations carry an empty stamp. In the order that Stamp::After
  // defines, a role with any later time counts as newer than these.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM roles WHERE ver_at = 0 AND ver_by = '' AND base_at = 0 AND base_by = ''"), 4);
}

// A household role that arrived from a paired machine before the household
// migrations ran keeps its description and becomes built in.
TEST_F(StoreTest, HouseholdMigrationsTolerateARoleFromElsewhere) {
  store_.reset();
  std::string path = dir_ + "/shared.db";
  std::vector<SchemaFile> files = sortedFiles();
  {
    // Stops after the first 16 files, which is the last point before the household migrations
    // begin with 0017.
    Result<std::unique_ptr<Store>> s =
        Store::OpenWith(path, Options{&clock_}, std::vector<SchemaFile>(files.begin(), files.begin() + 16));
    ASSERT_TRUE(s.ok());
  }
  Result<sql::Conn> c = sql::Conn::Open(path, {});
  ASSERT_TRUE(c.ok());
  // Sets up both collisions the migrations have to survive: a role name that must be unique, and a
  // grant they also add, where role and pattern form the primary key. The watcher role is an
  // ordinary custom one for comparison.
  ASSERT_TRUE(c->ExecScript("INSERT INTO roles (name, description) VALUES ('household', 'Ours');"
                            "INSERT INTO roles (name, description) VALUES ('watcher', 'Reads the trail');"
                            "INSERT INTO role_grants SELECT id, 'core.household.read' FROM roles WHERE name = 'household';"
                            "INSERT INTO role_grants SELECT id, 'core.audit.read' FROM roles WHERE name = 'watcher';").ok());
  Result<std::unique_ptr<Store>> s = Store::Open(path, Options{&clock_});
  ASSERT_TRUE(s.ok()) << s.error().message();
  Result<std::vector<Role>> roles = (*s)->ListRoles(ctx_);
  ASSERT_TRUE(roles.ok());
  std::map<std::string, Role> by;
  for (const Role& r : *roles) by[r.Name] = r;
  EXPECT_TRUE(by["household"].Builtin);
  // Built in by the time 0022 runs, so it gets the new description.
  EXPECT_EQ(by["household"].Description.substr(0, 28), "The household page first, an");
  // Ten is the complete built-in set. The grant that was there before is part of it and was not
  // added twice.
  EXPECT_EQ(by["household"].Grants.size(), 10u);
  EXPECT_FALSE(by["watcher"].Builtin);
  // The role was inserted with core.audit.read alone. The remaining migrations add
  // core.activity.read to it, although it is not built in.
  EXPECT_THAT(by["watcher"].Grants, ElementsAre("core.activity.read", "core.audit.read"));
}

TEST_F(StoreTest, DeletingAnAccountCascadesThroughForeignKeys) {
  int64_t keep = MustCreate("keeper");
  int64_t id = MustCreate("leaver");
  // Two sessions are made, this one without a phone and a second one tied to a phone. The second
  // can be reached by the cascade from users and by the one from phones.
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "").ok());
  Result<NewPhone> phone = S().CreatePhone(ctx_, id, "p", "");
  ASSERT_TRUE(phone.ok());
  ASSERT_TRUE(S().CreatePhoneSession(ctx_, id, phone->phone.ID, base::time::kHour, "", "").ok());
  ASSERT_TRUE(S().SetPrefs(ctx_, id, "net", "{}").ok());
  ASSERT_TRUE(S().DeleteUser(ctx_, id).ok());
  // These tables all name their account in a user_id column, so a single query text serves for
  // each of them.
  for (const char* t : {"user_roles", "sessions", "user_prefs", "phones"}) {
    EXPECT_EQ(Int(std::string("SELECT COUNT(*) FROM ") + t + " WHERE user_id = ?", {id}), 0) << t;
  }
  // The other account still has its role row, so the delete was limited to the one that left.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM user_roles WHERE user_id = ?", {keep}), 1);
}

// ---- ownership repair ----

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
};
// Uses lstat, so for a symbolic link it reports the link's own owner and not that of the file it
// points to. The test with links depends on this.
Owner ownerOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  // st_mode also holds the file type. The mask leaves the permission bits with setuid, setgid and
  // sticky, so the result can be compared with a value like 0640.
  return Owner{st.st_uid, st.st_gid, st.st_mode & 07777};
}

class OwnershipTest : public StoreTest {
 protected:
  void SetUp() override {
    // The skip comes before the base set-up and leaves this function at once. No store is opened
    // in that case, and the test body does not run.
    if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
    StoreTest::SetUp();
    // Closes the store that the base set-up opened, so that each test decides for itself when the
    // repair runs. The database file stays behind, still owned by root.
    store_.reset();
    // User and group get different numbers, so swapping them in the repair would be noticed.
    ASSERT_EQ(chown(dir_.c_str(), 4242, 4243), 0);
  }
};

TEST_F(OwnershipTest, RootRunHandsFilesBackToTheDirectoryOwner) {
  // Starts from a mode other than the expected 0640, so the check below shows that the repair set
  // the mode.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  Reopen();  // the pool keeps a connection, so -wal and -shm exist
  for (const std::string& f : {path_, path_ + "-wal", path_ + "-shm"}) {
    Owner o = ownerOf(f);
    EXPECT_EQ(o.uid, 4242u) << f;
    EXPECT_EQ(o.gid, 4243u) << f;
    EXPECT_EQ(o.mode, 0640u) << f;
  }
}

// The mode is only changed along with the owner. A file that already belongs to the directory's
// owner keeps whatever mode it was given, here 0644.
TEST_F(OwnershipTest, FileAlreadyOwnedKeepsItsMode) {
  ASSERT_EQ(chown(path_.c_str(), 4242, 4243), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(matchDirOwner(path_).ok());
  EXPECT_EQ(ownerOf(path_).mode, 0644u);
}

TEST_F(OwnershipTest, LinksAndOtherFilesAreNeverFollowed) {
  // The file lies outside the test directory, where the repair has no business. The process id in
  // the name keeps test runs at the same time apart.
  std::string victim = dir_ + "/../victim-" + std::to_string(getpid());
  { std::ofstream(victim) << "secret"; }
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  // Closing the store may already have removed the -wal file, so a missing file is as good as a
  // deleted one. The name just has to be free for the link.
  ASSERT_EQ(unlink((path_ + "-wal").c_str()) == 0 || errno == ENOENT, true);
  // If the repair followed this link as root, it would give the file outside to the directory's
  // owner.
  ASSERT_EQ(symlink(victim.c_str(), (path_ + "-wal").c_str()), 0);
  unlink((path_ + "-shm").c_str());
  // A named pipe stands for everything that is not a regular file. Simply opening one for reading
  // would block until a writer came along, so a careless repair would hang here.
  ASSERT_EQ(mkfifo((path_ + "-shm").c_str(), 0666), 0);
  ASSERT_TRUE(matchDirOwner(path_).ok());
  // Skipping the two odd neighbours must not stop the repair: the database file itself still gets
  // its owner.
  EXPECT_EQ(ownerOf(path_).uid, 4242u);
  Owner v = ownerOf(victim);
  EXPECT_EQ(v.uid, 0u);
  EXPECT_EQ(v.mode, 0600u);
  EXPECT_EQ(ownerOf(path_ + "-wal").uid, 0u);  // the link itself is left alone too
  EXPECT_EQ(ownerOf(path_ + "-shm").uid, 0u);
  unlink(victim.c_str());
}

// The repair must not disturb the locks SQLite holds on the files: another
// process that reads the database in between must still see later writes.
TEST_F(OwnershipTest, AnotherReaderKeepsSeeingLaterWrites) {
  if (system("command -v sqlite3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "the sqlite3 tool is not installed";
  Reopen();
  // Runs the count in another process and returns its output, with the line break the tool prints
  // at the end. A second connection inside this process would not do, because POSIX file locks
  // belong to the whole process and would not show a conflict.
  auto countElsewhere = [&] {
    std::string out = dir_ + "/count.out";
    EXPECT_EQ(system(("sqlite3 " + path_ + " 'SELECT COUNT(*) FROM audit' >" + out + " 2>&1").c_str()), 0);
    std::ifstream in(out);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text;
  };
  ASSERT_TRUE(S().AuditID(ctx_, A("root", "core.one", "ok")).ok());
  // POSIX drops all of a process's locks on a file when it closes any descriptor for it. If the
  // repair did that, this sqlite3 run would think itself the last user and delete the WAL on exit,
  // and the store's next write would go to a file nobody else can see.
  EXPECT_EQ(countElsewhere(), "1\n");
  ASSERT_TRUE(S().AuditID(ctx_, A("root", "core.two", "ok")).ok());
  // The decisive count: the second entry was written after the other process had come and gone,
  // and a new process still finds it.
  EXPECT_EQ(countElsewhere(), "2\n");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit"), 2);
}

TEST_F(OwnershipTest, NonRootChangesNothing) {
  // An unusual mode, so that a change to 0640 would show.
  ASSERT_EQ(chmod(path_.c_str(), 0604), 0);
  // Root is given up in a child process only, since the rest of the test run still needs it.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Code 2 means that the change of user failed, which tells a broken set-up apart from code 1,
    // a repair that returned an error. _exit leaves without running the exit handlers and buffers
    // copied from the test program.
    if (seteuid(65534) != 0) _exit(2);
    _exit(!matchDirOwner(path_).ok() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  Owner o = ownerOf(path_);
  // The directory belongs to 4242, yet the file is still root's. Without root the repair reports
  // success and leaves everything as it is.
  EXPECT_EQ(o.uid, 0u);
  EXPECT_EQ(o.mode, 0604u);
}

// ---- versions, origin and the accounts-changed hook ----

struct Ver {
  // `at` is the version the row has now, in milliseconds, and `base_at` is the version it
  // replaced. `by` and `base_by` hold the origin that goes with each.
  int64_t at, base_at;
  std::string by, base_by;
};

class VersionTest : public StoreTest {
 protected:
  // Reads through its own connection, so it sees what has been committed. The query gives time and
  // origin in turn, while Ver lists both times first, which is why the columns are taken in the
  // order 0, 2, 1, 3.
  Ver ver(int64_t id) {
    sql::Conn c = Raw();
    Result<sql::Stmt> st = c.Query("SELECT ver_at, ver_by, base_at, base_by FROM users WHERE id = ?", {id});
    EXPECT_TRUE(st.ok() && *st->Step());
    return Ver{st->Int64(0), st->Int64(2), st->Text(1), st->Text(3)};
  }
};

TEST_F(VersionTest, ChangesInOneMillisecondStillMoveForward) {
  int64_t id = MustCreate("ann");
  Ver created = ver(id);
  // The clock counts seconds and versions count milliseconds, hence the factor 1000. A new account
  // has replaced nothing, so its base is 0.
  EXPECT_EQ(created.at, kStart * 1000);
  EXPECT_EQ(created.base_at, 0);
  ASSERT_TRUE(S().SetDisplayName(ctx_, id, "A").ok());
  ASSERT_TRUE(S().SetDisplayName(ctx_, id, "B").ok());
  Ver v = ver(id);
  // With the clock standing still at T, creation gets T, "A" gets T + 1 and "B" gets T + 2, with T
  // + 1 as its base. Each change takes at least the previous version plus one.
  EXPECT_EQ(v.at, created.at + 2);
  EXPECT_EQ(v.base_at, created.at + 1);

  // The clock steps back an hour: the next change is still later.
  clock_.SetWall(base::time::Unix(kStart - 3600));
  ASSERT_TRUE(S().SetDisplayName(ctx_, id, "C").ok());
  // An hour back the clock would give a version far below the stored one, so the previous version
  // plus one is used again. That makes T + 3, with T + 2 as the base.
  EXPECT_EQ(ver(id).at, v.at + 1);
  EXPECT_EQ(ver(id).base_at, v.at);
}

TEST_F(VersionTest, OriginStampsEveryChangeMadeHere) {
  int64_t id = MustCreate("ann");
  // Until an origin has been set, changes are stamped with an empty one.
  EXPECT_EQ(ver(id).by, "");
  const std::string fp(64, 'a');
  S().SetOrigin(fp);
  EXPECT_EQ(S().Origin(), fp);
  ASSERT_TRUE(S().SetDisplayName(ctx_, id, "A").ok());
  Ver v = ver(id);
  EXPECT_EQ(v.by, fp);
  // The account was created before the origin was set, so the version this change replaced has an
  // empty origin. The base keeps that as it was.
  EXPECT_EQ(v.base_by, "");
  // An empty fingerprint sorts before any other in the same millisecond.
  EXPECT_TRUE((Stamp{5, fp}).After(Stamp{5, ""}));
  EXPECT_FALSE((Stamp{5, ""}).After(Stamp{5, fp}));
  // The time decides first, and the fingerprint only breaks a tie.
  EXPECT_TRUE((Stamp{6, ""}).After(Stamp{5, fp}));
  // The order is strict: a stamp does not come after itself, so seeing the same change twice does
  // not look like a newer one.
  EXPECT_FALSE((Stamp{5, fp}).After(Stamp{5, fp}));
}

TEST_F(VersionTest, DeletionLeavesATombstoneThatReCreationRemoves) {
  S().SetOrigin("fp1");
  int64_t keep = MustCreate("root");
  (void)keep;
  int64_t id = MustCreate("bob", {"operator"});
  Ver before = ver(id);
  // Moves the clock so that the deletion gets a time of its own, (kStart + 1) * 1000, and can be
  // told apart from the creation it is based on.
  Advance(base::time::kSecond);
  ASSERT_TRUE(S().DeleteUser(ctx_, id).ok());
  EXPECT_EQ(Text("SELECT ver_at || ' ' || ver_by || ' ' || base_at || ' ' || base_by FROM account_tombstones "
                 "WHERE username = 'bob'"),
            std::to_string((kStart + 1) * 1000) + " fp1 " + std::to_string(before.at) + " fp1");
  // The clock goes back: the new account still comes after its deletion.
  clock_.SetWall(base::time::Unix(kStart - 100));
  // A name that was deleted before continues from its tombstone. The tombstone's version becomes
  // the base of the new account, and the row in account_tombstones goes away.
  int64_t again = MustCreate("bob", {"operator"});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM account_tombstones"), 0);
  Ver v = ver(again);
  EXPECT_EQ(v.base_at, (kStart + 1) * 1000);
  // The clock now stands 101 seconds before the deletion, so its time cannot be used. The new
  // version is the tombstone's plus one.
  EXPECT_EQ(v.at, (kStart + 1) * 1000 + 1);
}

TEST_F(VersionTest, CreateThatFailsKeepsTheTombstone) {
  MustCreate("root");
  int64_t id = MustCreate("bob", {"operator"});
  ASSERT_TRUE(S().DeleteUser(ctx_, id).ok());
  // The first role exists and only the second does not, so the call fails on its way through the
  // roles. Nothing it did up to then may remain.
  Result<int64_t> bad = S().CreateUser(ctx_, "bob", "", "pw", {"operator", "nosuch"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "store: no such role \"nosuch\"");
  // Had the tombstone been lost although no account was made, the deletion would have left no
  // trace at all.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM account_tombstones WHERE username = 'bob'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM users WHERE username = 'bob'"), 0);
}

TEST_F(VersionTest, WhatMovesTheVersionAndWhatDoesNot) {
  int64_t admin = MustCreate("root");
  int64_t id = MustCreate("ann", {"operator"}, "pw1");
  // The steps run in this order on one account and build on each other. "sign-in" works only
  // because "password" has set pw2, "switch on" has undone "switch off" and "remove totp" has
  // undone "enrol totp". A new step has to leave the account fit for those after it.
  struct Step {
    const char* what;
    std::function<void()> run;
    // Whether the step must give the account a new version. Sign-ins, sessions, phones and module
    // prefs leave it alone, and so does noting a share password that is the same as before.
    bool moves;
  } steps[] = {
      {"roles", [&] { EXPECT_TRUE(S().SetRoles(ctx_, id, {"auditor"}).ok()); }, true},
      {"password", [&] { EXPECT_TRUE(S().SetPassword(ctx_, id, "pw2").ok()); }, true},
      {"display name", [&] { EXPECT_TRUE(S().SetDisplayName(ctx_, id, "Ann").ok()); }, true},
      {"switch off", [&] { EXPECT_TRUE(S().SetDisabled(ctx_, id, true).ok()); }, true},
      {"switch on", [&] { EXPECT_TRUE(S().SetDisabled(ctx_, id, false).ok()); }, true},
      {"enrol totp", [&] { EXPECT_TRUE(S().EnrolTOTP(ctx_, id, "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ").ok()); }, true},
      {"totp step", [&] { EXPECT_TRUE(S().NoteTOTPStep(ctx_, id, 5)); }, false},
      {"remove totp", [&] { EXPECT_TRUE(S().RemoveTOTP(ctx_, id).ok()); }, true},
      {"ssh keys", [&] { EXPECT_TRUE(S().SetSSHKeys(ctx_, id, std::vector<std::string>{"ssh-ed25519 AAAA a"}).ok()); },
       true},
      {"failed sign-in", [&] { EXPECT_FALSE(S().Authenticate(ctx_, "ann", "nope", "").ok()); }, false},
      {"sign-in", [&] { EXPECT_TRUE(S().Authenticate(ctx_, "ann", "pw2", "").ok()); }, false},
      {"session", [&] { EXPECT_TRUE(S().CreatePhoneSession(ctx_, id, 0, base::time::kHour, "", "").ok()); }, false},
      {"phone", [&] { EXPECT_TRUE(S().CreatePhone(ctx_, id, "p", "").ok()); }, false},
      {"module prefs", [&] { EXPECT_TRUE(S().SetPrefs(ctx_, id, "net", "{\"a\":1}").ok()); }, false},
      {"home prefs", [&] { EXPECT_TRUE(S().SetPrefs(ctx_, id, "core", "{\"home\":{\"x\":1}}").ok()); }, true},
      {"same share password", [&] { EXPECT_TRUE(S().NoteSharePassword(ctx_, id, "pw2").ok()); }, false},
      {"new share password", [&] { EXPECT_TRUE(S().NoteSharePassword(ctx_, id, "other").ok()); }, true},
      {"flag", [&] { EXPECT_EQ(S().FlagPasswords(ctx_, {"pw2"}).usernames.size(), 1u); }, true},
  };
  int hooks = 0;
  S().OnAccountsChanged([&] { hooks++; });
  for (const Step& st : steps) {
    Advance(base::time::kMillisecond);
    Ver before = ver(id);
    int hooks_before = hooks;
    st.run();
    Ver after = ver(id);
    EXPECT_EQ(after.at != before.at, st.moves) << st.what;
    if (st.moves) {
      // The new base has to be exactly the version from before the step. A step that moved the
      // version twice would fail here, because its base would be the version in between.
      EXPECT_EQ(after.base_at, before.at) << st.what;
      // At least one call is asked for, not exactly one. For steps that do not move the version
      // the hook is not checked.
      EXPECT_GE(hooks, hooks_before + 1) << st.what;
    }
  }
  (void)admin;
}

TEST_F(VersionTest, HookFiresAfterTheCommitOutsideTheLock) {
  std::vector<std::string> seen;
  S().OnAccountsChanged([&] {
    // Taking the share mutex again would hang if the store still held it;
    // a second connection sees the change only once it is committed.
    seen.push_back(S().Origin() + "|" + Text("SELECT group_concat(username, ',') FROM users"));
  });
  MustCreate("ann");
  // The text before the bar is the origin, still empty here. The name after it was read through a
  // second connection while the hook was running.
  EXPECT_THAT(seen, ElementsAre("|ann"));

  // Failures fire nothing.
  EXPECT_TRUE(errors::Is(S().CreateUser(ctx_, "ann", "", "pw", {}).error(), ErrDuplicate));
  EXPECT_TRUE(errors::Is(S().SetDisplayName(ctx_, 999, "x"), ErrNotFound));
  EXPECT_TRUE(errors::Is(S().DeleteUser(ctx_, 999).error(), ErrNotFound));
  // A duplicate name and two unknown ids have failed by now, and the hook has still run only once,
  // for the creation.
  EXPECT_EQ(seen.size(), 1u);
  // A password statement that matched no row still counts as a change.
  EXPECT_TRUE(S().SetPassword(ctx_, 999, "x").ok());
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(VersionTest, SSHKeys) {
  int64_t a = MustCreate("ann");
  int64_t b = MustCreate("bob");
  MustCreate("cid");
  Result<std::vector<std::string>> unknown = S().SSHKeysUnknown(ctx_);
  ASSERT_TRUE(unknown.ok());
  // A new account has NULL in ssh_keys, so all three are reported as unknown.
  EXPECT_THAT(*unknown, ElementsAre("ann", "bob", "cid"));

  Ver before = ver(a);
  // Setting no keys is a decision too. It is stored as an empty list, which takes the account off
  // the unknown ones and moves its version.
  ASSERT_TRUE(S().SetSSHKeys(ctx_, a, std::nullopt).ok());
  EXPECT_EQ(Text("SELECT ssh_keys FROM users WHERE id = ?", {a}), "[]");
  EXPECT_NE(ver(a).at, before.at);
  // Keys already known, even none, are never overwritten from the machine.
  ASSERT_TRUE(S().NoteSSHKeys(ctx_, "ann", {"ssh-ed25519 AAAA x"}).ok());
  EXPECT_EQ(Text("SELECT ssh_keys FROM users WHERE id = ?", {a}), "[]");

  Ver bv = ver(b);
  // Noting keys fills in what was unknown. Unlike SetSSHKeys it does not move the version, as
  // checked below.
  ASSERT_TRUE(S().NoteSSHKeys(ctx_, "bob", {"ssh-ed25519 AAAA bob@<home> & \"x\""}).ok());
  EXPECT_EQ(Text("SELECT ssh_keys FROM users WHERE id = ?", {b}),
            "[\"ssh-ed25519 AAAA bob@\\u003chome\\u003e \\u0026 \\\"x\\\"\"]");
  EXPECT_EQ(ver(b).at, bv.at);
  unknown = S().SSHKeysUnknown(ctx_);
  ASSERT_TRUE(unknown.ok());
  // Only the account that was neither set nor noted is left.
  EXPECT_THAT(*unknown, ElementsAre("cid"));
}

TEST(HomeOf, Cases) {
  struct {
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"[1]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"{\"home\": null}", std::nullopt},
      {"not json", std::nullopt},
      {"{\"home\": {\"b\" : [1, 2],  \"a\":\"}\"}}", "{\"b\" : [1, 2],  \"a\":\"}\"}"},
      {" { \"x\" : \"home\" , \"home\" :\t42 } ", "42"},
      {"{\"h\\u006fme\":\"esc\"}", "\"esc\""},
      {"{\"home\":1,\"home\":[true]}", "[true]"},
  };
  for (const auto& c : cases) EXPECT_EQ(homeOf(c.body), c.want) << c.body;
}

}  // namespace
}  // namespace zevra::store
