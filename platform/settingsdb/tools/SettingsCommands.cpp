/*
 * Runs the init, import, export, set and get commands of the settings tool, each as a function
 * that returns kToolOk, or kToolFailed after writing one reason to `err`. A command opens its own
 * connection through openWriter() or openReader(), makes its store call and closes the connection
 * when the unique_ptr goes out of scope. Store failures are mostly worded by storeProblem(), which
 * names the location through named(). Data goes to `out` only once the read has succeeded, and
 * flushed() has the last word on the result.
 */
#include "SettingsCommands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <memory>

#include "SettingsFile.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"
#include "settingsdb/StoreLocation.h"

namespace OxilSetting {
namespace {

constexpr char kProgram[] = "oxil-settings: ";

// Returns the failure code so that a caller can report and leave in one statement.
int failWith(std::ostream& err, const std::string& reason) {
  err << kProgram << reason << '\n';
  return kToolFailed;
}

// The store as messages name it: never with a password.
std::string named(const std::string& db) { return locationForMessages(db); }

bool onPostgres(const std::string& db) { return storeBackendOf(db) == StoreBackend::kPostgres; }

// Why a store could not be used, with what to do about it.
std::string storeProblem(const std::string& location, int code, const std::string& detail) {
  const std::string db = named(location);
  // Stays empty without a detail, so that no message shows an empty pair of parentheses.
  const std::string because = detail.empty() ? "" : " (" + detail + ")";
  if (onPostgres(location)) {
    switch (code) {
      case kSettingDbCannotOpen:
        return "cannot open settings store " + db + because +
               ": check the server, the database, the role and its password (a password file "
               "or PGPASSWORD keeps it off the command line)";
      case kSettingDbNotSettingsDb:
        return db + " is not a settings store" + because +
               ": create its tables with 'oxil-settings init' on the database";
      default:
        return "settings store " + db + " failed" + because;
    }
  }
  // Only file locations get here, since every case above returns; for them init can make the store
  // itself, so the advice names the command.
  switch (code) {
    case kSettingDbCannotOpen:
      return "cannot open settings store " + db + because +
             ": check the path, or create the store with 'oxil-settings init " + db + "'";
    case kSettingDbNotSettingsDb:
      return db + " is not a settings store" + because +
             ": create one with 'oxil-settings init' on a new file";
    default:
      return "settings store " + db + " failed" + because;
  }
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen() never reaches
// fclose().
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

bool readWholeFile(const std::string& file, std::string& text, std::string& error) {
  // Binary mode keeps the bytes as they are, with no line-end translation on platforms that have
  // one.
  std::unique_ptr<std::FILE, FileCloser> stream(std::fopen(file.c_str(), "rb"));
  if (!stream) {
    error = std::strerror(errno);
    return false;
  }
  // Reads in blocks of 65536 bytes: a file of 100000 bytes arrives as 65536, then 34464, and the
  // next read gives 0 and ends the loop.
  char buffer[1 << 16];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream.get())) > 0) text.append(buffer, got);
  // fread() gives 0 both at the end of the file and on an error; only ferror() tells them apart.
  // On failure `text` may hold the part read so far.
  if (std::ferror(stream.get())) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

int openWriter(const std::string& db, bool create, std::unique_ptr<SettingsWriter>& writer,
               std::ostream& err) {
  std::string detail;
  const int code = openSettingsWriter(db, create, writer, detail);
  if (code == kSettingDbOk) return kToolOk;
  // Someone already running init gains nothing from the advice to run init, so a file that cannot
  // be created gets its own message. PostgreSQL keeps the general one.
  if (create && code == kSettingDbCannotOpen && !onPostgres(db)) {
    return failWith(err, "cannot create settings store " + named(db) + " (" + detail +
                             "): check that its folder exists and can be written");
  }
  return failWith(err, storeProblem(db, code, detail));
}

int openReader(const std::string& db, std::unique_ptr<SettingsStore>& store, std::ostream& err) {
  std::string detail;
  const int code = openSettingsStore(db, store, detail);
  if (code != kSettingDbOk) return failWith(err, storeProblem(db, code, detail));
  return kToolOk;
}

// Output may sit in the stream's buffer, so a full disk can show up only at the flush. The stream
// remembers earlier failures, so one check covers all the writes before it.
int flushed(std::ostream& out, std::ostream& err) {
  out.flush();
  if (!out) return failWith(err, "cannot write the output");
  return kToolOk;
}

}  // namespace

int initCommand(const std::string& db, std::ostream& err) {
  std::unique_ptr<SettingsWriter> writer;
  // Opening with create makes a missing file; on an existing store createSchema() adds only the
  // missing tables, so init can be repeated without losing data.
  if (openWriter(db, true, writer, err) != kToolOk) return kToolFailed;
  const int code = writer->createSchema();
  if (code != kSettingDbOk) return failWith(err, storeProblem(db, code, writer->lastError()));
  return kToolOk;
}

int importCommand(const std::string& db, const std::string& file, std::istream& in,
                  std::ostream& err) {
  // A file that is really named "-" can still be given as "./-".
  const bool fromInput = file == "-";
  const std::string shown = fromInput ? "<standard input>" : file;
  std::string text, error;
  if (fromInput) {
    // The stream buffer iterator takes every byte, blanks and line breaks included, which
    // formatted reading with >> would skip.
    text.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return failWith(err, "cannot read " + shown);
  } else if (!readWholeFile(file, text, error)) {
    return failWith(err, "cannot read " + shown + ": " + error);
  }
  std::list<SimGroup> groups;
  SettingsFileError parseError;
  // Parsing comes before the store is opened, so a malformed file never touches it.
  if (!parseSettingsFile(text, groups, parseError)) {
    return failWith(err, shown + ":" + std::to_string(parseError.line) + ": " + parseError.message +
                             " (nothing was imported)");
  }
  std::unique_ptr<SettingsWriter> writer;
  if (openWriter(db, false, writer, err) != kToolOk) return kToolFailed;
  // One transaction for the whole list: this is what lets the message below say that the store is
  // unchanged. A path given twice is refused here.
  const int code = writer->replaceGroups(groups);
  if (code != kSettingDbOk) {
    return failWith(err, "importing " + shown + " into " + named(db) + " failed (" +
                             writer->lastError() + "); the store is unchanged");
  }
  return kToolOk;
}

int exportCommand(const std::string& db, std::ostream& out, std::ostream& err) {
  std::unique_ptr<SettingsStore> store;
  if (openReader(db, store, err) != kToolOk) return kToolFailed;
  std::list<SimGroup> groups;
  const int code = store->selectAll(groups);
  if (code != kSettingDbOk) return failWith(err, storeProblem(db, code, "reading failed"));
  out << formatSettingsFile(groups);
  return flushed(out, err);
}

int setCommand(const std::string& db, const std::string& group, const std::string& name,
               const std::string& value, std::ostream& err) {
  std::unique_ptr<SettingsWriter> writer;
  if (openWriter(db, false, writer, err) != kToolOk) return kToolFailed;
  // Replaces the last entry of that name: with A=1 and A=2 in the group, setting A to 3 leaves A=1
  // and A=3.
  const int code = writer->setEntry(group, name, value);
  if (code != kSettingDbOk) {
    return failWith(err, "setting " + name + " in " + group + " failed (" + writer->lastError() +
                             "); the store is unchanged");
  }
  return kToolOk;
}

int getCommand(const std::string& db, const std::string& group,
               const std::optional<std::string>& name, std::ostream& out, std::ostream& err) {
  std::unique_ptr<SettingsStore> store;
  if (openReader(db, store, err) != kToolOk) return kToolFailed;
  std::list<SimGroup> groups;
  const int code = store->selectGroup(group, groups);
  if (code != kSettingDbOk) return failWith(err, storeProblem(db, code, "reading failed"));
  // An unknown group is a success with an empty list for selectGroup(), so it is caught here,
  // before front() is called on the list.
  if (groups.empty()) return failWith(err, "no group " + group + " in " + named(db));
  if (!name) {
    out << formatSettingsGroup(groups.front());
    return flushed(out, err);
  }
  // The loop does not stop at a match: a name stored twice prints both values in entry order, one
  // to a line. An entry with an empty value prints a blank line and still counts as found.
  bool found = false;
  for (const SimPara& entry : groups.front().params) {
    if (entry.name != *name) continue;
    out << entry.value << '\n';
    found = true;
  }
  if (!found) return failWith(err, "no entry " + *name + " in group " + group);
  return flushed(out, err);
}

}  // namespace OxilSetting
