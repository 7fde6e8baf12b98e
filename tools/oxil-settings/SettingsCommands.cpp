/*
 * Carries out the commands of the oxil-settings tool on a store named by a file path or a
 * PostgreSQL connection string. Apart from restore, which hands both locations to
 * restoreSettingsStore(), a command opens a writer to change the store, a reader to look at it, or
 * both. Failures end in failWith(), which reports through say() and gives the status to return.
 * Input is read, parsed and compared with the existing groups before the call that changes
 * entries, so that a refusal leaves them alone. A restore can also stop between its copy and the
 * renewal of the change log, and that case has its own message.
 */
#include "SettingsCommands.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "NearGroups.h"
#include "SettingsFile.h"
#include "cli/StoreProblem.h"
#include "cli/TerminalText.h"
#include "settingsdb/SettingDbCodes.h"
#include "settingsdb/SettingsStore.h"
#include "settingsdb/SettingsWriter.h"
#include "settingsdb/StoreLocation.h"
#include "settingsdb/StoreRestore.h"

namespace oxilsettings {
namespace {

using namespace oxilsettingsdb;

constexpr char kProgram[] = "oxil-settings: ";

// Every line goes out without a password, whatever a reason quotes.
void say(std::ostream& err, const std::string& line) {
  err << kProgram << withoutPasswords(line) << '\n';
}

// Gives back the failure status, so that a command can report and leave in one statement.
int failWith(std::ostream& err, const std::string& reason) {
  say(err, reason);
  return kToolFailed;
}

// The store as messages name it: never with a password.
std::string named(const std::string& db) {
  return toolcli::escapedText(locationForMessages(db), toolcli::Escape::kUtf8);
}

bool onPostgres(const std::string& db) { return storeBackendOf(db) == StoreBackend::kPostgres; }

// Why a store could not be used, with what to do about it.
std::string storeProblem(const std::string& location, int code, const std::string& detail) {
  return toolcli::storeProblem(location, code, detail, toolcli::kOxilSettingsStoreWording);
}

// The groups of the store that `path` is near, as a mistyped path would be
// (nearGroups()), each once.
std::vector<std::string> similarGroups(SettingsStore& store, const std::string& path) {
  std::list<SimGroup> groups;
  // A failed read gives no suggestions rather than an error: getCommand() still reports its
  // missing group, and setCommand() goes on as if no group were near.
  if (store.selectAll(groups) != kSettingDbOk) return {};
  std::vector<std::string> paths;
  for (const SimGroup& g : groups) {
    // Keeps the first occurrence of each path, so the suggestions follow the order in which the
    // store lists its groups.
    if (std::find(paths.begin(), paths.end(), g.groupPath) == paths.end()) {
      paths.push_back(g.groupPath);
    }
  }
  return nearGroups(path, paths);
}

// The text continues a message, so it starts with a semicolon and is empty when there is nothing
// to suggest. For "/a/" and "/b/" it reads "; did you mean /a/ or /b/?".
std::string didYouMean(const std::vector<std::string>& similar) {
  if (similar.empty()) return std::string();
  std::string text = "; did you mean ";
  for (std::size_t i = 0; i < similar.size(); ++i) {
    text += (i > 0 ? " or " : "") + toolcli::escapedText(similar[i], toolcli::Escape::kUtf8);
  }
  return text + "?";
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Why an input past kImportInputLimit is refused, naming the limit.
std::string pastTheLimit(const std::string& shown) {
  // The shift by 20 turns bytes into whole MiB, rounded down; the exact count follows in brackets.
  return shown + " is larger than the import limit of " + std::to_string(kImportInputLimit >> 20) +
         " MiB (" + std::to_string(kImportInputLimit) + " bytes); nothing was imported";
}

// Appends what `read` (a call like fread: bytes into a buffer, 0 at the
// end or on an error) gives, up to kImportInputLimit: false as soon as the
// input has more, so that an endless one (/dev/zero) stops at once.
template <typename Read>
bool readAtMostTheLimit(Read read, std::string& text) {
  std::vector<char> buffer(std::size_t{1} << 16);
  std::size_t got;
  while ((got = read(buffer.data(), buffer.size())) > 0) {
    // The room left is compared, not the sum, which could wrap around. The subtraction cannot go
    // below zero, because `text` only grows by pieces that fit. Input of exactly the limit passes;
    // one more byte makes the piece too large, and that piece is not appended.
    if (got > kImportInputLimit - text.size()) return false;
    text.append(buffer.data(), got);
  }
  return true;
}

// The whole input of an import: `file`, or `in` for "-". A regular file
// past the limit is refused by its size, before anything is read.
int readImportInput(const std::string& file, std::istream& in, const std::string& shown,
                    std::string& text, std::ostream& err) {
  if (file == "-") {
    const bool within = readAtMostTheLimit(
        [&](char* buffer, std::size_t size) {
          in.read(buffer, static_cast<std::streamsize>(size));
          // The last, short read sets the stream's fail bit but still counts its bytes, so
          // gcount() tells how much arrived. The read after it gives 0 and ends the loop.
          return static_cast<std::size_t>(in.gcount());
        },
        text);
    if (!within) return failWith(err, pastTheLimit(shown));
    // Only bad() marks a read error here: fail() is also set by an ordinary end of input.
    if (in.bad()) return failWith(err, "cannot read " + shown);
    return kToolOk;
  }
  std::unique_ptr<std::FILE, FileCloser> stream(std::fopen(file.c_str(), "rb"));
  if (!stream) return failWith(err, "cannot read " + shown + ": " + std::strerror(errno));
  struct stat status;
  // Asks the open stream, not the path, so that the size belongs to the file about to be read.
  // Pipes and devices have no size to go by, and a regular file may still grow, so the bounded
  // read below counts again.
  if (fstat(fileno(stream.get()), &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::uintmax_t>(status.st_size) > kImportInputLimit) {
    return failWith(err, pastTheLimit(shown));
  }
  const bool within = readAtMostTheLimit(
      [&](char* buffer, std::size_t size) { return std::fread(buffer, 1, size, stream.get()); },
      text);
  if (!within) return failWith(err, pastTheLimit(shown));
  // fread() gives 0 at the end and on an error alike; without this test a broken read would pass
  // for a complete, shorter file.
  if (std::ferror(stream.get())) {
    return failWith(err, "cannot read " + shown + ": " + std::strerror(errno));
  }
  return kToolOk;
}

int openWriter(const std::string& db, bool create, std::unique_ptr<SettingsWriter>& writer,
               std::ostream& err) {
  std::string detail;
  const int code = openSettingsWriter(db, create, writer, detail);
  if (code == kSettingDbOk) return kToolOk;
  // Only when a file was to be created does a failure to open it point at its folder. Other codes,
  // and a PostgreSQL store in any case, get the wording of storeProblem().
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

int renewFailed(const std::string& db, const std::string& reason, std::ostream& err) {
  return failWith(err, "renewing the change log of " + named(db) + " failed (" +
                           toolcli::oneLine(reason) +
                           "): hosts may keep parts of the old content until they reload; "
                           "run 'oxil-settings renew' again");
}

int flushed(std::ostream& out, std::ostream& err) {
  // Output may sit in a buffer until now, so a full disk can show up only at the flush. The stream
  // keeps its error state, so an earlier failed write is noticed here too.
  out.flush();
  if (!out) return failWith(err, "cannot write the output");
  return kToolOk;
}

}  // namespace

int initCommand(const std::string& db, bool force, std::ostream& err) {
  struct stat status;
  // The name matters only while no such file exists: an existing file is opened under whatever
  // name it has. errno is read last, after stat() has failed, because it means nothing after a
  // success.
  if (!onPostgres(db) && !force && stat(db.c_str(), &status) != 0 && errno == ENOENT) {
    const std::string look = connectionStringLook(db);
    if (!look.empty()) {
      return failWith(
          err, "will not create the file " + named(db) +
                   ": its name reads like a "
                   "mistyped PostgreSQL connection string (" +
                   look +
                   "); correct the connection string, or give --force to create a file of that "
                   "name");
    }
  }
  std::unique_ptr<SettingsWriter> writer;
  if (openWriter(db, true, writer, err) != kToolOk) return kToolFailed;
  // With `force` the settings tables are added beside whatever the file holds. A PostgreSQL
  // database is not looked at in either case.
  if (!onPostgres(db) && !force) {
    std::vector<std::string> others;
    if (writer->foreignTables(others) != kSettingDbOk) {
      return failWith(err, "cannot read the tables of " + named(db) + " (" +
                               toolcli::oneLine(writer->lastError()) + "); nothing was changed");
    }
    if (!others.empty()) {
      std::string list;
      for (const std::string& t : others) {
        list += (list.empty() ? "" : ", ") + toolcli::escapedText(t, toolcli::Escape::kUtf8);
      }
      return failWith(err, named(db) + " already holds other tables (" + list +
                               "), so it is not a settings store: init a new file, or give "
                               "--force to add the settings tables to it; nothing was changed");
    }
  }
  // Also reached for a store that already has its settings tables: renewCommand() sends users to
  // init to add a missing change log.
  const int code = writer->createSchema();
  if (code != kSettingDbOk) return failWith(err, storeProblem(db, code, writer->lastError()));
  return kToolOk;
}

int importCommand(const std::string& db, const std::string& file, std::istream& in,
                  std::ostream& err) {
  const std::string shown = file == "-" ? "<standard input>" : file;
  std::string text;
  // The input is read and parsed in full before the store is opened, so a file that is too large,
  // unreadable or malformed never reaches the writer.
  if (readImportInput(file, in, shown, text, err) != kToolOk) return kToolFailed;
  std::list<SimGroup> groups;
  SettingsFileError parseError;
  if (!parseSettingsFile(text, groups, parseError)) {
    return failWith(err, shown + ":" + std::to_string(parseError.line) + ": " + parseError.message +
                             " (nothing was imported)");
  }
  std::unique_ptr<SettingsWriter> writer;
  if (openWriter(db, false, writer, err) != kToolOk) return kToolFailed;
  // The message below promises an unchanged store on failure, which holds only as long as
  // replaceGroups() applies all groups or none.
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
  // All groups are fetched before the first byte goes to `out`, so a failed read leaves no partial
  // export behind.
  const int code = store->selectAll(groups);
  if (code != kSettingDbOk) return failWith(err, storeProblem(db, code, "reading failed"));
  out << formatSettingsFile(groups);
  return flushed(out, err);
}

int setCommand(const std::string& db, const std::string& group, const std::string& name,
               const std::string& value, bool force, std::ostream& err) {
  std::unique_ptr<SettingsWriter> writer;
  // Opened first, so that an unusable store is reported here. The reader below serves only the
  // check for a new group: if it cannot open or read, the check is skipped and the entry is still
  // set.
  if (openWriter(db, false, writer, err) != kToolOk) return kToolFailed;
  // Whether the group is new, and what was likely meant if so.
  std::string createdNote;
  std::unique_ptr<SettingsStore> store;
  std::string detail;
  std::list<SimGroup> existing;
  if (openSettingsStore(db, store, detail) == kSettingDbOk &&
      store->selectGroup(group, existing) == kSettingDbOk && existing.empty()) {
    const std::vector<std::string> similar = similarGroups(*store, group);
    // The test for an empty path comes first because back() needs at least one character. "/a/b"
    // gets the remark, "/a/b/" does not.
    const std::string unread = group.empty() || group.back() != '/'
                                   ? " (the lookup reads only paths that end in '/')"
                                   : "";
    // A near miss of an existing group (a slash, case, a blank, one typing
    // error) would leave a stray group beside it that nothing reads.
    if (!similar.empty() && !force) {
      return failWith(err, "no group " + toolcli::escapedText(group, toolcli::Escape::kUtf8) +
                               didYouMean(similar) + unread +
                               "; nothing was changed: give --force to create it");
    }
    // Only prepared here and said after setEntry() has succeeded, since until then no group has
    // been created.
    createdNote = "note: created the new group " +
                  toolcli::escapedText(group, toolcli::Escape::kUtf8) + didYouMean(similar) +
                  unread;
  }
  // The reader is let go before the write; what it found lives on in createdNote.
  store.reset();
  const int code = writer->setEntry(group, name, value);
  if (code != kSettingDbOk) {
    return failWith(err, "setting " + name + " in " + group + " failed (" + writer->lastError() +
                             "); the store is unchanged");
  }
  if (!createdNote.empty()) say(err, createdNote);
  return kToolOk;
}

int getCommand(const std::string& db, const std::string& group,
               const std::optional<std::string>& name, std::ostream& out, std::ostream& err) {
  std::unique_ptr<SettingsStore> store;
  if (openReader(db, store, err) != kToolOk) return kToolFailed;
  std::list<SimGroup> groups;
  const int code = store->selectGroup(group, groups);
  if (code != kSettingDbOk) return failWith(err, storeProblem(db, code, "reading failed"));
  if (groups.empty()) {
    return failWith(err, "no group " + toolcli::escapedText(group, toolcli::Escape::kUtf8) +
                             " in " + named(db) + didYouMean(similarGroups(*store, group)));
  }
  if (!name) {
    out << formatSettingsGroup(groups.front());
    return flushed(out, err);
  }
  bool found = false;
  // Does not stop at the first match: a name that occurs twice in the group prints both values,
  // one per line, in the group's order.
  for (const SimPara& entry : groups.front().params) {
    if (entry.name != *name) continue;
    out << entry.value << '\n';
    found = true;
  }
  if (!found) return failWith(err, "no entry " + *name + " in group " + group);
  return flushed(out, err);
}

}  // namespace oxilsettings

namespace oxilsettings {

// Why the backup cannot be restored from, naming it as a backup: the
// store's own advice (init) would be wrong for it.
std::string backupProblem(const std::string& backup, int code, const std::string& reason) {
  struct stat status;
  // The code alone does not tell a missing file from one that cannot be opened, so stat() is asked
  // again. Only ENOENT gives the advice to check the path.
  if (code == kSettingDbCannotOpen && stat(backup.c_str(), &status) != 0 && errno == ENOENT) {
    return "the backup " + named(backup) + " does not exist: check its path";
  }
  const char* summary =
      code == kSettingDbNotSettingsDb ? "not a settings store" : "cannot read the backup";
  // Drops what the reason repeats of the summary, so "cannot read the backup: disk error" adds
  // only " (disk error)" to the message.
  const std::string beyond = toolcli::detailBeyond(reason, summary);
  const std::string detail = beyond.empty() ? "" : " (" + beyond + ")";
  if (code == kSettingDbNotSettingsDb) {
    return "the backup " + named(backup) + " is not a settings store" + detail;
  }
  return "cannot read the backup " + named(backup) + detail;
}

// The copy is done, only the renewal is missing: say so, and what finishes it.
int renewAfterCopyFailed(const std::string& db, const std::string& reason, std::ostream& err) {
  return failWith(err, named(db) +
                           " now holds the backup's content, but renewing its change log failed (" +
                           toolcli::oneLine(reason) +
                           "): hosts may keep parts of the old content until they reload; run "
                           "'oxil-settings renew " +
                           named(db) + "' to finish the restore");
}

int restoreCommand(const std::string& db, const std::string& backup, std::ostream& err) {
  RestoreStep step = RestoreStep::kDone;
  std::string error;
  const int code = restoreSettingsStore(db, backup, step, error);
  // `step` tells how far the restore got and so which file to blame and whether the store still
  // has its old content. `code` only refines the wording for an unusable backup or store.
  switch (step) {
    case RestoreStep::kDone:
      return kToolOk;
    case RestoreStep::kRefused:
      return failWith(err,
                      "restore copies SQLite files only; restore a PostgreSQL store with "
                      "pg_restore (or psql) into the live database in one transaction, then run "
                      "'oxil-settings renew DB'");
    case RestoreStep::kBackupUnusable:
      return failWith(err, backupProblem(backup, code, error) + "; the store is unchanged");
    case RestoreStep::kStoreUnusable:
      return failWith(err, storeProblem(db, code, error));
    case RestoreStep::kSameFile:
      return failWith(err,
                      "the backup " + named(backup) + " is the store itself; nothing was done");
    case RestoreStep::kCopyFailed:
      return failWith(err, "restoring " + named(db) + " from " + named(backup) + " failed (" +
                               toolcli::oneLine(error) + "); the store is unchanged");
    // Both steps lie after the copy, so they must not share the "unchanged" wording above; they
    // leave the switch for the message that names the renewal still to be run.
    case RestoreStep::kRenewUnopened:
    case RestoreStep::kRenewFailed:
      break;
  }
  return renewAfterCopyFailed(db, error, err);
}

int renewCommand(const std::string& db, std::ostream& err) {
  std::unique_ptr<SettingsWriter> writer;
  if (openWriter(db, false, writer, err) != kToolOk) return kToolFailed;
  // Without the log there is no epoch: renewing would do nothing and
  // would say nothing.
  std::unique_ptr<SettingsStore> store;
  if (openReader(db, store, err) != kToolOk) return kToolFailed;
  if (!store->hasChangeLog()) {
    return failWith(err, named(db) +
                             " has no change log, so there is no epoch to renew (hosts read such "
                             "a store in full at every change): add the log with 'oxil-settings "
                             "init " +
                             named(db) + "' once every host is upgraded");
  }
  // The reader was needed only to look for the change log, and is released before the writer
  // renews the epoch.
  store.reset();
  if (writer->renewChangeLogEpoch() != kSettingDbOk) {
    return renewFailed(db, writer->lastError(), err);
  }
  return kToolOk;
}

}  // namespace oxilsettings
