#ifndef OXIL_SETTINGSDB_SETTINGSWRITER_H_
#define OXIL_SETTINGSDB_SETTINGSWRITER_H_

// The write side of the settings store seam, for the store's own tools.
// Reads go through SettingsStore; each backend (SQLite, PostgreSQL)
// implements both, and openSettingsWriter() picks it by the location.

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "settingsdb/SimGroup.h"
#include "settingsdb/export.h"

namespace oxilsettingsdb {

// One writing connection to a settings store.
//
// Contract:
// - Every member is one transaction: it either commits all of its change or
//   leaves the store as it was. Results are SettingDbCode values
//   (SettingDbCodes.h); on failure lastError() says why in words.
// - Paths, names and values are stored byte for byte as given, always bound
//   as values and never parsed as SQL.
// - Threads: one connection is used by one thread at a time. Other
//   connections (readers included) see either the old or the new state.
class OXIL_SETTINGSDB_API SettingsWriter {
 public:
  virtual ~SettingsWriter();

  // Creates the settings tables where they are missing; existing data stays.
  virtual int createSchema() = 0;

  // Writes each group in list order with exactly its entries, in order. A
  // group that exists already keeps its place (its id) and loses its old
  // entries; a new group goes after all others. A path given twice is
  // refused with kSettingDbRefused and nothing is written.
  virtual int replaceGroups(const std::list<SimGroup>& groups) = 0;

  // Sets `name` in group `path`: the value of the group's last entry of that
  // name is replaced (that is the one the listing reads), or a new entry is
  // appended when there is none. A missing group is created.
  virtual int setEntry(const std::string& path, const std::string& name,
                       const std::string& value) = 0;

  // Gives the store's change log a new epoch, so that every reader holding
  // a state of the old one loads in full: after a restore. Nothing to do on
  // a store without the log. The default does nothing.
  virtual int renewChangeLogEpoch();

  // The tables and views of an SQLite store that are not the settings
  // store's own (nor SQLite's), in name order, into `names` (replaced): to
  // tell another program's file from a settings store before createSchema()
  // adds to it. Reads through a read-only connection of its own, so that it
  // changes nothing, not even a journal that an interrupted write left;
  // when the read fails, lastError() is SQLite's message as it is.
  // PostgreSQL refuses with kSettingDbRefused: there the database is one
  // that an administrator made for the store, so there is no file to mistake.
  virtual int foreignTables(std::vector<std::string>& names) = 0;

  // The reason of the last failure, empty after a success.
  virtual std::string lastError() const = 0;
};

// Opens the store at `location` for writing. With `create`, a missing file is
// created (empty, without tables); without it, the store must exist and hold
// the settings tables. On failure returns the code, leaves `out` empty and
// puts the reason into `error`.
OXIL_SETTINGSDB_API int openSettingsWriter(const std::string& location, bool create,
                                           std::unique_ptr<SettingsWriter>& out,
                                           std::string& error);

}  // namespace oxilsettingsdb

#endif  // OXIL_SETTINGSDB_SETTINGSWRITER_H_
