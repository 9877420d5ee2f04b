/*
 * Implements the Win32 registry calls used here on top of SQLite files. A key path is routed by
 * its top subtree to one of three store files, each with one connection and one lock per process.
 * A handle is a heap RegKeyHandle holding the key's row id, its stored path and the access it was
 * opened with. A call takes the store's lock, readies the connection and checks the schema before
 * running cached statements. Writes run inside a BEGIN IMMEDIATE transaction. Key and value names
 * match regardless of case through upper-cased copies.
 */
#include "common/registry/RegistryStore.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <cwctype>
#include <locale.h>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/platform/MachineRoot.h"
#include "common/registry/RegistryAccess.h"
#include "common/text/StringConversion.h"
#include "common/platform/Win32Errors.h"

// What an HKEY points to. Opened and created keys are heap objects freed by RegCloseKey. The path
// picks the store on each call, and the id ties the handle to its row, so a deleted key is
// reported as 1018 even if a key with the same path is made again.
struct RegKeyHandle {
  bool predefined;
  sqlite3_int64 id;      // 0 for the hive itself
  std::wstring path;     // as stored, without the hive
  // The rights asked for at open; each call checks its own bit, never the parent's.
  REGSAM access;
};

namespace {

// The only predefined handle: id 0 and an empty path, so it routes to the main store with all
// rights.
RegKeyHandle g_localMachine{true, 0, L"", KEY_ALL_ACCESS};

// How long a statement waits on another connection's lock before failing, which callers see as
// ERROR_BUSY.
constexpr int kBusyTimeoutMs = 5000;
// Must equal the user_version that kSchema sets; any other non-zero version is refused with 1009.
constexpr int kFormatVersion = 1;
// Limit on one component of a key path, in wchar_t units, checked by ResolvePath.
constexpr size_t kMaxKeyNameChars = 255;
// Limit on a value name, checked only by RegSetValueEx.
constexpr size_t kMaxValueNameChars = 16383;

// reg_keys holds one row per key: its parent's id (0 under the hive), its name as given and its
// whole folded path, which is unique so a path is found with one lookup. AUTOINCREMENT keeps the
// ids of deleted keys from being handed out again. reg_values is keyed by key id and folded name,
// so names that differ only in case are one value. user_version is set last, which lets
// SchemaReady read 0 as an empty database.
const char* const kSchema =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  path_fold TEXT NOT NULL UNIQUE);"
    "CREATE INDEX IF NOT EXISTS reg_keys_parent ON reg_keys(parent, path_fold);"
    "CREATE TABLE IF NOT EXISTS reg_values("
    "  key_id INTEGER NOT NULL,"
    "  name TEXT NOT NULL,"
    "  name_fold TEXT NOT NULL,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key_id, name_fold));"
    "PRAGMA user_version = 1;";

// Maps an SQLite result to a Win32 code. Extended codes are on (see Open), so the switch uses only
// the low byte, which holds the primary code.
LONG FromSqlite(sqlite3* db, int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_DONE:
    case SQLITE_ROW: return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ERROR_BUSY;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH: return ERROR_ACCESS_DENIED;
    case SQLITE_FULL: return ERROR_DISK_FULL;
    case SQLITE_NOMEM: return ERROR_OUTOFMEMORY;
    case SQLITE_IOERR: return ERROR_REGISTRY_IO_FAILED;
    case SQLITE_CANTOPEN: {
      // When SQLite kept the OS errno for a file it could not open, that errno is reported instead
      // of the generic code.
      int err = db ? sqlite3_system_errno(db) : 0;
      return err ? static_cast<LONG>(Win32ErrorFromErrno(err)) : static_cast<LONG>(ERROR_CANTOPEN);
    }
    default: return ERROR_BADDB;  // NOTADB, CORRUPT, a schema that is not ours
  }
}

// Made once. The fixed C.UTF-8 locale keeps folding the same whatever locale the process runs in.
locale_t FoldLocale() {
  static locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return l;
}

// Names compare without regard to letter case: folded to upper case.
std::string Fold(const std::wstring& text) {
  // Each wchar_t is folded on its own and the result is UTF-8, so software\acme and SOFTWARE\Acme
  // bind as the same text.
  std::wstring upper = text;
  for (auto& c : upper) c = static_cast<wchar_t>(towupper_l(static_cast<wint_t>(c), FoldLocale()));
  std::string out;
  PalderSoftware::TryWideToUtf8(upper, out);
  return out;
}

std::string Utf8(const std::wstring& text) {
  std::string out;
  PalderSoftware::TryWideToUtf8(text, out);
  return out;
}

std::vector<std::wstring> SplitKeyPath(const std::wstring& path) {
  std::vector<std::wstring> parts;
  std::wstring current;
  for (wchar_t c : path) {
    if (c == L'\\') {
      if (!current.empty()) parts.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) parts.push_back(current);
  return parts;
}

// True when the text converts to UTF-8; text that fails is refused before it reaches the store.
bool ValidText(const std::wstring& text) {
  std::string ignored;
  return PalderSoftware::TryWideToUtf8(text, ignored);
}

// Types whose data is kept as UTF-8 text rather than raw bytes.
bool IsStringType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// Read and Modify need an existing file; only Create may make the folders and the file.
enum class Access { Read, Modify, Create };

// The engine's per-client state lives in a store file of its own, which the
// gateways' group may write; secrets in one only root may open; everything
// else in the main file, which that group may only read.
bool InSubtree(const std::wstring& path, const wchar_t* top) {
  // Matches whole components only: with top A\B, the paths a\b and A\B\C match, while A\BC does
  // not.
  std::string prefix = Fold(top);
  std::string folded = Fold(path);
  return folded.size() >= prefix.size() && folded.compare(0, prefix.size(), prefix) == 0 &&
         (folded.size() == prefix.size() || folded[prefix.size()] == '\\');
}

// One connection per store file and process, reopened when the machine root
// or the file changes, guarded by one lock: every call is short.
class CDatabase {
 public:
  // The store that holds the key with this path.
  static CDatabase& Instance(const std::wstring& keyPath) {
    // All live for the process; no exit-time teardown.
    static CDatabase* main = new CDatabase(&PalderSoftware::MachineRoot::RegistryFile, 0755);
    // Root's engine state lands in the private folder, which only root may open.
    static CDatabase* engineState =
        new CDatabase(&PalderSoftware::MachineRoot::EngineStateRegistryFile, ::geteuid() == 0 ? 0700 : 0755);
    static CDatabase* secrets = new CDatabase(&PalderSoftware::MachineRoot::PrivateRegistryFile, 0700);
    // The engine-state subtree is tested first; a path in neither subtree goes to the main store.
    if (InSubtree(keyPath, PalderSoftware::kEngineStateStoreKey)) return *engineState;
    if (InSubtree(keyPath, PalderSoftware::kPrivateStoreKey)) return *secrets;
    return *main;
  }

  // Folders made for the file get folderMode (less the umask).
  CDatabase(std::string (*file)(), mode_t folderMode) : m_file(file), m_folderMode(folderMode) {}

  // Callers hold this for the whole call, from Ready to the last statement, because the connection
  // is opened with SQLITE_OPEN_NOMUTEX and SQLite does not serialize it.
  std::mutex& Lock() { return m_lock; }

  // Makes the connection ready for the access wanted. 2 when there is no
  // database and the access does not create one.
  LONG Ready(Access access) {
    // After a fork, the inherited connection is dropped before anything else. An existing file is
    // reopened when there is no connection or when its path, device or inode differ from what was
    // opened, as after the file was replaced by a rename.
    if (m_db && m_pid != ::getpid()) Abandon();
    std::string path = m_file();
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      int err = errno;
      // The connection is closed on any stat failure. Errors other than a missing file or folder
      // come back as the matching Win32 code.
      Close();
      if (err != ENOENT && err != ENOTDIR) return static_cast<LONG>(Win32ErrorFromErrno(err));
      if (access != Access::Create) return ERROR_FILE_NOT_FOUND;
      LONG rc = MakeFolders(path);
      if (rc != ERROR_SUCCESS) return rc;
      rc = Open(path, true);
      if (rc != ERROR_SUCCESS) return rc;
      // If this stat fails, the identity is not kept; m_path stays empty, so the next call
      // reopens.
      if (::stat(path.c_str(), &st) == 0) Remember(path, st);
      return ERROR_SUCCESS;
    }
    if (!m_db || path != m_path || st.st_dev != m_dev || st.st_ino != m_ino) {
      Close();
      LONG rc = Open(path, false);
      if (rc != ERROR_SUCCESS) return rc;
      Remember(path, st);
    }
    return ERROR_SUCCESS;
  }

  // 0 when the schema is in place, 2 when the database is still empty.
  LONG SchemaReady() {
    // Checked once per connection. Open clears the flag, so a reopened or replaced file is checked
    // again. Version 0 means the schema was never written.
    if (m_schemaReady) return ERROR_SUCCESS;
    sqlite3_stmt* st = Statement("PRAGMA user_version");
    if (!st) return FromSqlite(m_db, sqlite3_errcode(m_db));
    int rc = sqlite3_step(st);
    int version = rc == SQLITE_ROW ? sqlite3_column_int(st, 0) : -1;
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) return FromSqlite(m_db, rc);
    if (version == 0) return ERROR_FILE_NOT_FOUND;
    if (version != kFormatVersion) return ERROR_BADDB;
    LONG checked = KeepOnlyOurSchema();
    if (checked != ERROR_SUCCESS) return checked;
    m_schemaReady = true;
    return ERROR_SUCCESS;
  }

  LONG CreateSchema() {
    LONG rc = SchemaReady();
    // Only an empty database gets the schema; a ready one passes, and any failure such as 1009 is
    // returned unchanged.
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    return FromSqlite(m_db, sqlite3_exec(m_db, kSchema, nullptr, nullptr, nullptr));
  }

  LONG Exec(const char* sql) { return FromSqlite(m_db, sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr)); }

  sqlite3_stmt* Statement(const char* sql) {
    // The cache is keyed by the SQL pointer, not its text, so each string literal is prepared once
    // per connection. A failed prepare is not cached and yields null, which CStep reports through
    // the connection's error code.
    auto it = m_statements.find(sql);
    if (it != m_statements.end()) return it->second;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) return nullptr;
    m_statements.emplace(sql, st);
    return st;
  }

  sqlite3* Handle() const { return m_db; }

 private:
  // A store file that someone else may write can hold more than we made:
  // triggers that swallow deletes, views, tables of its own. Each of our
  // objects must be exactly as we create it (else 1009); anything else is
  // dropped when this process may write the file, and refused (1009) when
  // it may not.
  LONG KeepOnlyOurSchema() {
    // Built once per process from a fresh in-memory database, so the rows compare with the exact
    // text SQLite records.
    static const std::vector<std::string> expected = ExpectedSchema();
    std::vector<std::string> present;
    std::vector<std::pair<std::string, std::string>> foreign;
    sqlite3_stmt* list = nullptr;
    if (sqlite3_prepare_v2(m_db, kSchemaListing, -1, &list, nullptr) != SQLITE_OK)
      return FromSqlite(m_db, sqlite3_errcode(m_db));
    int rc;
    while ((rc = sqlite3_step(list)) == SQLITE_ROW) {
      std::string row = SchemaRow(list);
      if (std::find(expected.begin(), expected.end(), row) != expected.end()) {
        present.push_back(row);
      } else {
        const unsigned char* type = sqlite3_column_text(list, 0);
        const unsigned char* name = sqlite3_column_text(list, 1);
        foreign.emplace_back(type ? reinterpret_cast<const char*>(type) : "",
                             name ? reinterpret_cast<const char*>(name) : "");
      }
    }
    sqlite3_finalize(list);
    if (rc != SQLITE_DONE) return FromSqlite(m_db, rc);
    if (present.size() != expected.size()) {
      // One of ours is missing or changed: not a store we can trust.
      return ERROR_BADDB;
    }
    // Foreign objects are dropped only after all of ours were found. A type outside these four is
    // refused, and a DROP that fails, as on a file opened read-only, gives 1009.
    for (const auto& [type, name] : foreign) {
      if (type != "trigger" && type != "view" && type != "table" && type != "index") return ERROR_BADDB;
      // %w doubles any double quote in the name, so the name stays one quoted identifier.
      char* drop = sqlite3_mprintf("DROP %s IF EXISTS \"%w\"", type.c_str(), name.c_str());
      int dropped = sqlite3_exec(m_db, drop, nullptr, nullptr, nullptr);
      sqlite3_free(drop);
      if (dropped != SQLITE_OK) return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
  }

  // sqlite_sequence is SQLite's own table for AUTOINCREMENT counters and is left out of the
  // comparison.
  static constexpr const char* kSchemaListing =
      "SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master WHERE name != 'sqlite_sequence'";

  // Joins type, name, table name and SQL, each followed by a 0x1f separator, so two rows differ
  // whenever any column does.
  static std::string SchemaRow(sqlite3_stmt* st) {
    std::string row;
    for (int col = 0; col < 4; ++col) {
      const unsigned char* text = sqlite3_column_text(st, col);
      row += text ? reinterpret_cast<const char*>(text) : "";
      row += '\x1f';
    }
    return row;
  }

  // What our schema looks like in sqlite_master, as SQLite itself records it.
  static std::vector<std::string> ExpectedSchema() {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK &&
        sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK) {
      sqlite3_stmt* list = nullptr;
      if (sqlite3_prepare_v2(db, kSchemaListing, -1, &list, nullptr) == SQLITE_OK) {
        while (sqlite3_step(list) == SQLITE_ROW) rows.push_back(SchemaRow(list));
        sqlite3_finalize(list);
      }
    }
    sqlite3_close_v2(db);
    return rows;
  }

  // The file's own folder gets the store's folder mode, the folders above it 0755.
  LONG MakeFolders(const std::string& file) {
    const size_t last = file.rfind('/');
    size_t pos = 0;
    // Walks each slash after the first character: for /a/b/c/f.db it makes /a and /a/b at 0755 and
    // /a/b/c at the store's folder mode. Folders that already exist keep their modes.
    while ((pos = file.find('/', pos + 1)) != std::string::npos) {
      std::string folder = file.substr(0, pos);
      if (::mkdir(folder.c_str(), pos == last ? m_folderMode : 0755) != 0 && errno != EEXIST)
        return static_cast<LONG>(Win32ErrorFromErrno(errno));
    }
    return ERROR_SUCCESS;
  }

  LONG Open(const std::string& path, bool create) {
    // NOMUTEX relies on m_lock, and NOFOLLOW refuses a symbolic link as the database file. Only
    // Ready's missing-file branch passes create.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
    // A file this process may only read opens read-only by itself.
    int rc = sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr);
    if (rc != SQLITE_OK) {
      // sqlite3_open_v2 can hand back a handle even on failure, so the handle is closed here and
      // m_db is left null.
      LONG err = FromSqlite(m_db, rc);
      sqlite3_close_v2(m_db);
      m_db = nullptr;
      return err;
    }
    // Extended codes are turned on for every statement; FromSqlite masks them back to primary
    // codes.
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(m_db, 1);
    // Nothing in a schema may call functions with side effects, and the
    // file's structure may not be written around SQLite.
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(m_db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // The pid lets Ready spot a forked child. Clearing the schema flag makes SchemaReady check
    // this file again.
    m_pid = ::getpid();
    m_schemaReady = false;
    return ERROR_SUCCESS;
  }

  // The identity that Ready compares to decide whether the file on disk is still the one that was
  // opened.
  void Remember(const std::string& path, const struct stat& st) {
    m_path = path;
    m_dev = st.st_dev;
    m_ino = st.st_ino;
  }

  void Close() {
    // Statements are finalized first so that sqlite3_close_v2 can release the connection at once
    // rather than defer it.
    for (auto& [sql, st] : m_statements) sqlite3_finalize(st);
    m_statements.clear();
    if (m_db) sqlite3_close_v2(m_db);
    m_db = nullptr;
    m_path.clear();
  }

  // After fork the parent's connection must not be touched: forget it.
  void Abandon() {
    // The pointers are dropped without finalize or close, since either would act on the parent's
    // connection.
    m_statements.clear();
    m_db = nullptr;
    m_path.clear();
  }

  // Called on every Ready, so a changed machine root is followed to its new file.
  std::string (*m_file)();
  mode_t m_folderMode;
  std::mutex m_lock;
  sqlite3* m_db = nullptr;
  std::string m_path;
  // Device and inode of the file that was opened, set by Remember.
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  // The process that opened m_db; Ready compares it with getpid.
  pid_t m_pid = 0;
  bool m_schemaReady = false;
  // Prepared statements keyed by SQL pointer; they are valid only for m_db and finalized by Close.
  std::unordered_map<const char*, sqlite3_stmt*> m_statements;
};

// Binds, steps once and resets a cached statement.
class CStep {
 public:
  // A statement that failed to prepare stays null: binds do nothing and Run returns the
  // connection's error code. The destructor resets the statement so the cached copy can run again.
  CStep(CDatabase& db, const char* sql) : m_db(db), m_st(db.Statement(sql)) {}
  ~CStep() {
    if (m_st) {
      sqlite3_reset(m_st);
      sqlite3_clear_bindings(m_st);
    }
  }
  CStep(const CStep&) = delete;
  CStep& operator=(const CStep&) = delete;

  bool Prepared() const { return m_st != nullptr; }
  CStep& Bind(int i, sqlite3_int64 v) { if (m_st) sqlite3_bind_int64(m_st, i, v); return *this; }
  CStep& Bind(int i, const std::string& v) {
    if (m_st) sqlite3_bind_text(m_st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  CStep& BindBlob(int i, const std::string& v) {
    if (m_st) sqlite3_bind_blob(m_st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Run() { return m_st ? sqlite3_step(m_st) : sqlite3_errcode(m_db.Handle()); }
  // Int and Text are meaningful only after Run returned SQLITE_ROW, and only while this object
  // lives.
  sqlite3_int64 Int(int col) const { return sqlite3_column_int64(m_st, col); }
  std::string Text(int col) const {
    // The column is read as a blob, so the bytes come back unchanged, embedded NULs included; a
    // NULL column gives an empty string.
    const void* p = sqlite3_column_blob(m_st, col);
    int n = sqlite3_column_bytes(m_st, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  CDatabase& m_db;
  sqlite3_stmt* m_st;
};

// A write transaction that rolls back unless committed.
class CWriteTransaction {
 public:
  // BEGIN IMMEDIATE takes the write lock at once, waiting up to the busy timeout, so a second
  // writer waits here. A BEGIN that failed leaves nothing to roll back.
  explicit CWriteTransaction(CDatabase& db) : m_db(db) { m_rc = db.Exec("BEGIN IMMEDIATE"); }
  ~CWriteTransaction() { if (m_rc == ERROR_SUCCESS && !m_done) m_db.Exec("ROLLBACK"); }
  CWriteTransaction(const CWriteTransaction&) = delete;
  CWriteTransaction& operator=(const CWriteTransaction&) = delete;
  LONG Status() const { return m_rc; }
  LONG Commit() {
    m_done = true;
    LONG rc = m_db.Exec("COMMIT");
    // A failed COMMIT is rolled back so the connection is not left inside a transaction.
    if (rc != ERROR_SUCCESS) m_db.Exec("ROLLBACK");
    return rc;
  }

 private:
  CDatabase& m_db;
  LONG m_rc;
  bool m_done = false;
};

// Joins the first count parts: {A, B, C} with count 2 gives A\B.
std::wstring JoinKeyPath(const std::vector<std::wstring>& parts, size_t count) {
  std::wstring out;
  for (size_t i = 0; i < count; ++i) {
    if (i) out += L'\\';
    out += parts[i];
  }
  return out;
}

// Looks a key up by its full path; 2 when absent.
LONG FindKey(CDatabase& db, const std::wstring& path, sqlite3_int64& id, std::wstring& storedPath) {
  // An empty path is the hive itself, id 0.
  if (path.empty()) {
    id = 0;
    storedPath.clear();
    return ERROR_SUCCESS;
  }
  CStep find(db, "SELECT id, name FROM reg_keys WHERE path_fold = ?1");
  find.Bind(1, Fold(path));
  int rc = find.Run();
  if (rc == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
  if (rc != SQLITE_ROW) return FromSqlite(db.Handle(), rc);
  id = find.Int(0);
  // Keep the stored letter case of the last component; the parts above were
  // matched case-insensitively.
  auto cut = path.rfind(L'\\');
  std::wstring name;
  if (!PalderSoftware::TryUtf8ToWide(find.Text(1), name)) return ERROR_BADDB;
  // For software\acme stored as Acme, the result is software\Acme.
  storedPath = (cut == std::wstring::npos ? L"" : path.substr(0, cut + 1)) + name;
  return ERROR_SUCCESS;
}

// 1018 when the key behind an open handle has gone, 0 when it is there.
LONG KeyStillThere(CDatabase& db, const RegKeyHandle* key) {
  // The hive has no row and always counts as present.
  if (key->id == 0) return ERROR_SUCCESS;
  CStep find(db, "SELECT 1 FROM reg_keys WHERE id = ?1");
  find.Bind(1, key->id);
  int rc = find.Run();
  if (rc == SQLITE_ROW) return ERROR_SUCCESS;
  if (rc == SQLITE_DONE) return ERROR_KEY_DELETED;
  return FromSqlite(db.Handle(), rc);
}

// Ready for a read: 0, or the code (2 while there is no database or no
// schema yet).
LONG ReadyToRead(CDatabase& db) {
  LONG rc = db.Ready(Access::Read);
  return rc == ERROR_SUCCESS ? db.SchemaReady() : rc;
}

// Steps an enumeration to its row: 0 with the row's name, 259 past the end
// (1018 when the key itself has gone), or the failure.
LONG EnumStep(CDatabase& db, HKEY key, CStep& find, std::wstring& name) {
  int step = find.Run();
  if (step == SQLITE_DONE) {
    LONG rc = KeyStillThere(db, key);
    return rc == ERROR_SUCCESS ? static_cast<LONG>(ERROR_NO_MORE_ITEMS) : rc;
  }
  if (step != SQLITE_ROW) return FromSqlite(db.Handle(), step);
  return PalderSoftware::TryUtf8ToWide(find.Text(0), name) ? static_cast<LONG>(ERROR_SUCCESS)
                                                          : static_cast<LONG>(ERROR_BADDB);
}

// Appends subKey to the parent's path and rebuilds the whole path from its parts. Each part must
// be at most 255 units and convert to UTF-8. With parent SOFTWARE and subKey \A\\B\, the result is
// SOFTWARE\A\B; a null or empty subKey names the parent itself.
bool ResolvePath(HKEY parent, const wchar_t* subKey, std::wstring& path) {
  std::wstring combined = parent->path;
  if (subKey && *subKey) combined += L"\\" + std::wstring(subKey);
  auto parts = SplitKeyPath(combined);
  for (const auto& part : parts)
    if (part.size() > kMaxKeyNameChars || !ValidText(part)) return false;
  path = JoinKeyPath(parts, parts.size());
  return true;
}

// Stored form of a value's data: UTF-8 for the string types.
bool EncodeData(DWORD type, const BYTE* data, DWORD bytes, std::string& stored) {
  // Types other than strings are kept byte for byte.
  if (!IsStringType(type)) {
    stored.assign(reinterpret_cast<const char*>(data), bytes);
    return true;
  }
  // Strings are read as whole wchar_t units, so any trailing part of a unit is dropped. Whatever
  // terminator the count includes is converted with the text.
  std::wstring units(bytes / sizeof(wchar_t), L'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * sizeof(wchar_t));
  return PalderSoftware::TryWideToUtf8(units, stored);
}

// Data as a caller receives it: wchar_t units for strings, always ending in a
// terminator.
bool DecodeData(DWORD type, const std::string& stored, std::string& bytes) {
  if (!IsStringType(type)) {
    bytes = stored;
    return true;
  }
  std::wstring units;
  if (!PalderSoftware::TryUtf8ToWide(stored, units)) return false;
  // A terminator is added only when missing, and REG_MULTI_SZ gets a second one: stored a followed
  // by NUL decodes as a followed by two NULs.
  if (units.empty() || units.back() != L'\0') units.push_back(L'\0');
  if (type == REG_MULTI_SZ && (units.size() < 2 || units[units.size() - 2] != L'\0')) units.push_back(L'\0');
  bytes.assign(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(wchar_t));
  return true;
}

// With data null, the call only reports the size needed. When the buffer is too small, *dataBytes
// gets the needed size and nothing is copied; the retry loop in QueryStringValue relies on this.
LONG CopyOut(const std::string& bytes, BYTE* data, DWORD* dataBytes) {
  if (!dataBytes) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
  DWORD needed = static_cast<DWORD>(bytes.size());
  if (data && *dataBytes < needed) {
    *dataBytes = needed;
    return ERROR_MORE_DATA;
  }
  if (data && needed) std::memcpy(data, bytes.data(), needed);
  *dataBytes = needed;
  return ERROR_SUCCESS;
}

// On entry, *chars counts room including the terminator; on success it holds the name's length
// without it, so Run needs 4 and comes back as 3. When the room is too small, *chars is left as it
// was.
LONG CopyName(const std::wstring& name, wchar_t* out, DWORD* chars) {
  if (!out || !chars) return ERROR_INVALID_PARAMETER;
  if (name.size() + 1 > *chars) return ERROR_MORE_DATA;
  std::wmemcpy(out, name.c_str(), name.size() + 1);
  *chars = static_cast<DWORD>(name.size());
  return ERROR_SUCCESS;
}

// Either right lets a handle delete its subkeys.
bool CanWrite(HKEY key) { return (key->access & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0; }

}  // namespace

// The hive handle that callers pass; RegCloseKey leaves it allocated.
HKEY const HKEY_LOCAL_MACHINE = &g_localMachine;

LONG RegOpenKeyEx(HKEY parent, const wchar_t* subKey, DWORD, REGSAM access, HKEY* result) {
  // The reserved argument is ignored, and the access asked for is granted as given, whatever the
  // parent's rights. *result is cleared first so it is null on every failure. A store without a
  // file or schema gives 2, like a missing key.
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!parent) return ERROR_INVALID_HANDLE;
  std::wstring path;
  if (!ResolvePath(parent, subKey, path)) return ERROR_INVALID_PARAMETER;
  CDatabase& db = CDatabase::Instance(path);
  std::lock_guard<std::mutex> guard(db.Lock());
  LONG rc = ReadyToRead(db);
  if (rc != ERROR_SUCCESS) return rc;
  sqlite3_int64 id = 0;
  std::wstring stored;
  rc = FindKey(db, path, id, stored);
  if (rc != ERROR_SUCCESS) return rc;
  *result = new RegKeyHandle{false, id, stored, access};
  return ERROR_SUCCESS;
}

LONG RegCreateKeyEx(HKEY parent, const wchar_t* subKey, REGSAM access, HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (!parent) return ERROR_INVALID_HANDLE;
  // Only the parent's right to create subkeys is checked; the new handle gets the access asked
  // for.
  if (!(parent->access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
  std::wstring path;
  if (!ResolvePath(parent, subKey, path)) return ERROR_INVALID_PARAMETER;
  CDatabase& db = CDatabase::Instance(path);
  std::lock_guard<std::mutex> guard(db.Lock());
  LONG rc = db.Ready(Access::Create);
  if (rc != ERROR_SUCCESS) return rc;
  // The schema and every missing level are written in one transaction, so an early return rolls
  // all of them back.
  CWriteTransaction tx(db);
  if (tx.Status() != ERROR_SUCCESS) return tx.Status();
  rc = db.CreateSchema();
  if (rc != ERROR_SUCCESS) return rc;

  auto parts = SplitKeyPath(path);
  sqlite3_int64 id = 0;
  std::wstring stored;
  bool created = false;
  // Walks the path from the top, inserting each absent level under the id of the level before.
  // Creating A\B\C where only A exists inserts B under A's id, then C under B's, and reports
  // REG_CREATED_NEW_KEY.
  for (size_t depth = 1; depth <= parts.size(); ++depth) {
    std::wstring prefix = JoinKeyPath(parts, depth);
    sqlite3_int64 parentId = id;
    rc = FindKey(db, prefix, id, stored);
    if (rc == ERROR_FILE_NOT_FOUND) {
      CStep insert(db, "INSERT INTO reg_keys(parent, name, path_fold) VALUES(?1, ?2, ?3)");
      insert.Bind(1, parentId).Bind(2, Utf8(parts[depth - 1])).Bind(3, Fold(prefix));
      int step = insert.Run();
      if (step != SQLITE_DONE) return FromSqlite(db.Handle(), step);
      id = sqlite3_last_insert_rowid(db.Handle());
      // Existing levels keep their stored case through FindKey; new ones take the caller's case.
      stored = (depth > 1 ? stored + L"\\" : L"") + parts[depth - 1];
      created = true;
    } else if (rc != ERROR_SUCCESS) {
      return rc;
    }
  }
  rc = tx.Commit();
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = new RegKeyHandle{false, id, stored, access};
  return ERROR_SUCCESS;
}

// Closing the hive succeeds and does nothing. Any other handle is freed, so it must not be used or
// closed again.
LONG RegCloseKey(HKEY key) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!key->predefined) delete key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueEx(HKEY key, const wchar_t* name, DWORD* type, BYTE* data, DWORD* dataBytes) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  if (data && !dataBytes) return ERROR_INVALID_PARAMETER;
  std::wstring valueName = name ? name : L"";
  CDatabase& db = CDatabase::Instance(key->path);
  std::lock_guard<std::mutex> guard(db.Lock());
  LONG rc = ReadyToRead(db);
  // With no file or schema, the hive handle gets 2, but any other handle gets 1018, since the key
  // it was opened on can no longer exist.
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND && !key->predefined ? ERROR_KEY_DELETED : rc;
  CStep find(db, "SELECT type, data FROM reg_values WHERE key_id = ?1 AND name_fold = ?2");
  find.Bind(1, key->id).Bind(2, Fold(valueName));
  int step = find.Run();
  // A missing value gives 2 while the key still exists, and 1018 once the key was deleted.
  if (step == SQLITE_DONE) {
    rc = KeyStillThere(db, key);
    return rc == ERROR_SUCCESS ? static_cast<LONG>(ERROR_FILE_NOT_FOUND) : rc;
  }
  if (step != SQLITE_ROW) return FromSqlite(db.Handle(), step);
  DWORD storedType = static_cast<DWORD>(find.Int(0));
  std::string bytes;
  if (!DecodeData(storedType, find.Text(1), bytes)) return ERROR_BADDB;
  // The type is set even when the buffer turns out too small.
  if (type) *type = storedType;
  return CopyOut(bytes, data, dataBytes);
}

LONG RegSetValueEx(HKEY key, const wchar_t* name, DWORD type, const BYTE* data, DWORD dataBytes) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  if (!data && dataBytes) return ERROR_INVALID_PARAMETER;
  std::wstring valueName = name ? name : L"";
  // Name and data are checked before the lock is taken; string data that cannot become UTF-8 gives
  // 87.
  if (valueName.size() > kMaxValueNameChars || !ValidText(valueName)) return ERROR_INVALID_PARAMETER;
  std::string stored;
  if (!EncodeData(type, data, dataBytes, stored)) return ERROR_INVALID_PARAMETER;
  CDatabase& db = CDatabase::Instance(key->path);
  std::lock_guard<std::mutex> guard(db.Lock());
  // Only a write through the hive may create the store file. For any other handle, a missing file
  // means its key has gone, so the result is 1018.
  LONG rc = db.Ready(key->predefined ? Access::Create : Access::Modify);
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? ERROR_KEY_DELETED : rc;
  CWriteTransaction tx(db);
  if (tx.Status() != ERROR_SUCCESS) return tx.Status();
  rc = db.CreateSchema();
  if (rc == ERROR_SUCCESS) rc = KeyStillThere(db, key);
  if (rc != ERROR_SUCCESS) return rc;
  CStep upsert(db,
              "INSERT INTO reg_values(key_id, name, name_fold, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
              "ON CONFLICT(key_id, name_fold) DO UPDATE SET type = excluded.type, data = excluded.data");
  // On insert, the name keeps the caller's case. An update of an existing value changes its type
  // and data but not its stored name.
  upsert.Bind(1, key->id).Bind(2, Utf8(valueName)).Bind(3, Fold(valueName)).Bind(4, type).BindBlob(5, stored);
  int step = upsert.Run();
  if (step != SQLITE_DONE) return FromSqlite(db.Handle(), step);
  return tx.Commit();
}

LONG RegDeleteValue(HKEY key, const wchar_t* name) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  std::wstring valueName = name ? name : L"";
  CDatabase& db = CDatabase::Instance(key->path);
  std::lock_guard<std::mutex> guard(db.Lock());
  LONG rc = db.Ready(Access::Modify);
  if (rc == ERROR_SUCCESS) rc = db.SchemaReady();
  if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND && !key->predefined ? ERROR_KEY_DELETED : rc;
  CWriteTransaction tx(db);
  if (tx.Status() != ERROR_SUCCESS) return tx.Status();
  CStep remove(db, "DELETE FROM reg_values WHERE key_id = ?1 AND name_fold = ?2");
  remove.Bind(1, key->id).Bind(2, Fold(valueName));
  int step = remove.Run();
  if (step != SQLITE_DONE) return FromSqlite(db.Handle(), step);
  // When nothing was deleted, the result is 2 if the key is there and 1018 if it was deleted; the
  // transaction's destructor rolls it back.
  if (sqlite3_changes(db.Handle()) == 0) {
    rc = KeyStillThere(db, key);
    return rc == ERROR_SUCCESS ? static_cast<LONG>(ERROR_FILE_NOT_FOUND) : rc;
  }
  return tx.Commit();
}

LONG RegDeleteKey(HKEY parent, const wchar_t* subKey) {
  if (!parent) return ERROR_INVALID_HANDLE;
  if (!CanWrite(parent)) return ERROR_ACCESS_DENIED;
  // A null or empty subKey is refused, so a handle cannot delete its own key through this call.
  if (!subKey || !*subKey) return ERROR_INVALID_PARAMETER;
  std::wstring path;
  if (!ResolvePath(parent, subKey, path)) return ERROR_INVALID_PARAMETER;
  CDatabase& db = CDatabase::Instance(path);
  std::lock_guard<std::mutex> guard(db.Lock());
  LONG rc = db.Ready(Access::Modify);
  if (rc == ERROR_SUCCESS) rc = db.SchemaReady();
  // A missing file or schema gives 2 here, since the key to delete cannot be found.
  if (rc != ERROR_SUCCESS) return rc;
  CWriteTransaction tx(db);
  if (tx.Status() != ERROR_SUCCESS) return tx.Status();
  sqlite3_int64 id = 0;
  std::wstring stored;
  rc = FindKey(db, path, id, stored);
  if (rc != ERROR_SUCCESS) return rc;
  {
    CStep children(db, "SELECT 1 FROM reg_keys WHERE parent = ?1 LIMIT 1");
    children.Bind(1, id);
    int step = children.Run();
    // A key with subkeys is refused with 5, so only a leaf can be deleted.
    if (step == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (step != SQLITE_DONE) return FromSqlite(db.Handle(), step);
  }
  // Values go first, then the key row, both in the same transaction.
  for (const char* sql : {"DELETE FROM reg_values WHERE key_id = ?1", "DELETE FROM reg_keys WHERE id = ?1"}) {
    CStep remove(db, sql);
    remove.Bind(1, id);
    int step = remove.Run();
    if (step != SQLITE_DONE) return FromSqlite(db.Handle(), step);
  }
  return tx.Commit();
}

LONG RegEnumKeyEx(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
  CDatabase& db = CDatabase::Instance(key->path);
  std::lock_guard<std::mutex> guard(db.Lock());
  LONG rc = ReadyToRead(db);
  // A hive with no database yet has nothing to list.
  if (rc == ERROR_FILE_NOT_FOUND && key->predefined) return ERROR_NO_MORE_ITEMS;
  if (rc != ERROR_SUCCESS) return rc;
  // Each call runs the query again and skips index rows in folded-path order, so keys added or
  // deleted between calls shift the indexes.
  CStep find(db, "SELECT name FROM reg_keys WHERE parent = ?1 ORDER BY path_fold LIMIT 1 OFFSET ?2");
  find.Bind(1, key->id).Bind(2, index);
  std::wstring found;
  rc = EnumStep(db, key, find, found);
  return rc == ERROR_SUCCESS ? CopyName(found, name, nameChars) : rc;
}

LONG RegEnumValue(HKEY key, DWORD index, wchar_t* name, DWORD* nameChars, DWORD* type, BYTE* data,
                  DWORD* dataBytes) {
  if (!key) return ERROR_INVALID_HANDLE;
  if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  CDatabase& db = CDatabase::Instance(key->path);
  std::lock_guard<std::mutex> guard(db.Lock());
  LONG rc = ReadyToRead(db);
  if (rc == ERROR_FILE_NOT_FOUND && key->predefined) return ERROR_NO_MORE_ITEMS;
  if (rc != ERROR_SUCCESS) return rc;
  // Values come in insertion order by rowid; an updated value keeps its row and so its place.
  CStep find(db, "SELECT name, type, data FROM reg_values WHERE key_id = ?1 ORDER BY rowid LIMIT 1 OFFSET ?2");
  find.Bind(1, key->id).Bind(2, index);
  std::wstring found;
  rc = EnumStep(db, key, find, found);
  if (rc != ERROR_SUCCESS) return rc;
  DWORD storedType = static_cast<DWORD>(find.Int(1));
  std::string bytes;
  if (!DecodeData(storedType, find.Text(2), bytes)) return ERROR_BADDB;
  // The name is copied before the type and data. If the name does not fit, 234 comes back with
  // nothing else written.
  rc = CopyName(found, name, nameChars);
  if (rc != ERROR_SUCCESS) return rc;
  if (type) *type = storedType;
  return CopyOut(bytes, data, dataBytes);
}
