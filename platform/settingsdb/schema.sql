-- The settings store: a tree of groups, each with ordered name/value entries.
-- A group's path is tbl_setting_group.name, '/'-separated with a final '/'.
-- Frozen: the names of the tables and their columns, relied on by the
-- listing's criteria (the platform's callers) and by every stored file.
CREATE TABLE IF NOT EXISTS tbl_setting_group (
  id   INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS tbl_setting_para (
  id       INTEGER PRIMARY KEY,
  group_id INTEGER NOT NULL REFERENCES tbl_setting_group(id),
  name     TEXT NOT NULL,
  value    TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS tbl_setting_para_group ON tbl_setting_para(group_id, id);

-- The change log, by which a reader that holds the tree as of one version
-- reads only the groups changed since. Every row written to the two tables
-- above, by any program (the plain sqlite3 shell too), bumps
-- tbl_setting_version.version by one and logs the ids of the groups it
-- touched (old and new) under the new version; so does every write that
-- REPLACE lets delete other rows, for their groups (SQLite fires no delete
-- trigger for those unless recursive_triggers is on). A version thus counts
-- rows, not transactions. A NULL group_id means that anything may have
-- changed at that version: the log's creation, the horizon of the pruning,
-- and `oxil-settings init` adding, repairing or upgrading a log object. The
-- epoch names the log: versions of two epochs are unrelated (a restore gives
-- the store a new one). The log keeps the last 10000 versions, pruned every
-- 1000 (the rule of ChangeLogPruning.h, which a test ties to the trigger).
-- Written only by these triggers and by init.
--
-- Frozen: every object from here on, by name and by its stored text, is the
-- change log at change-log schema version 2 (tbl_setting_schema.version).
-- Stores keep the texts they were made with, readers compare them byte for
-- byte with the version the store says it has, and CREATE ... IF NOT EXISTS
-- repairs nothing: an edit is a new version, with the old texts frozen
-- beside this file (changelog-v1.sql) and an upgrade in the writer's init.
-- Version 1 (release 1) is the same without tbl_setting_schema and the four
-- *_replacing triggers; a store without tbl_setting_schema is version 1.
CREATE TABLE IF NOT EXISTS tbl_setting_version (
  id      INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL,
  epoch   INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS tbl_setting_change (
  version  INTEGER NOT NULL,
  group_id INTEGER
);
CREATE INDEX IF NOT EXISTS tbl_setting_change_version ON tbl_setting_change(version, group_id);
INSERT INTO tbl_setting_change(version, group_id)
  SELECT 1, NULL WHERE NOT EXISTS (SELECT 1 FROM tbl_setting_version);
INSERT OR IGNORE INTO tbl_setting_version(id, version, epoch)
  VALUES (1, 1, (random() & 9223372036854775807) | 1);
CREATE TRIGGER IF NOT EXISTS tbl_setting_version_pruned
  AFTER UPDATE OF version ON tbl_setting_version
  WHEN NEW.version % 1000 = 0 AND NEW.version > 10000
BEGIN
  DELETE FROM tbl_setting_change WHERE version <= NEW.version - 10000;
  INSERT INTO tbl_setting_change(version, group_id) VALUES (NEW.version - 10000, NULL);
END;
CREATE TRIGGER IF NOT EXISTS tbl_setting_group_inserted AFTER INSERT ON tbl_setting_group
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, NEW.id FROM tbl_setting_version WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS tbl_setting_group_updated AFTER UPDATE ON tbl_setting_group
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, OLD.id FROM tbl_setting_version WHERE id = 1
    UNION SELECT version, NEW.id FROM tbl_setting_version WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS tbl_setting_group_deleted AFTER DELETE ON tbl_setting_group
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, OLD.id FROM tbl_setting_version WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS tbl_setting_para_inserted AFTER INSERT ON tbl_setting_para
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, NEW.group_id FROM tbl_setting_version WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS tbl_setting_para_updated AFTER UPDATE ON tbl_setting_para
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, OLD.group_id FROM tbl_setting_version WHERE id = 1
    UNION SELECT version, NEW.group_id FROM tbl_setting_version WHERE id = 1;
END;
CREATE TRIGGER IF NOT EXISTS tbl_setting_para_deleted AFTER DELETE ON tbl_setting_para
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, OLD.group_id FROM tbl_setting_version WHERE id = 1;
END;
-- Rows that INSERT OR REPLACE, REPLACE or UPDATE OR REPLACE is about to
-- delete, because the new row takes their id or (groups) their path: their
-- groups are logged before the delete, which no trigger sees.
CREATE TRIGGER IF NOT EXISTS tbl_setting_group_replacing BEFORE INSERT ON tbl_setting_group
  WHEN EXISTS (SELECT 1 FROM tbl_setting_group WHERE id = NEW.id OR name = NEW.name)
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT v.version, g.id FROM tbl_setting_version AS v, tbl_setting_group AS g
    WHERE v.id = 1 AND (g.id = NEW.id OR g.name = NEW.name);
END;
CREATE TRIGGER IF NOT EXISTS tbl_setting_group_replacing_update
  BEFORE UPDATE OF id, name ON tbl_setting_group
  WHEN EXISTS (SELECT 1 FROM tbl_setting_group
               WHERE (id = NEW.id OR name = NEW.name) AND id <> OLD.id)
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT v.version, g.id FROM tbl_setting_version AS v, tbl_setting_group AS g
    WHERE v.id = 1 AND (g.id = NEW.id OR g.name = NEW.name) AND g.id <> OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS tbl_setting_para_replacing BEFORE INSERT ON tbl_setting_para
  WHEN EXISTS (SELECT 1 FROM tbl_setting_para WHERE id = NEW.id)
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT v.version, p.group_id FROM tbl_setting_version AS v, tbl_setting_para AS p
    WHERE v.id = 1 AND p.id = NEW.id;
END;
CREATE TRIGGER IF NOT EXISTS tbl_setting_para_replacing_update
  BEFORE UPDATE OF id ON tbl_setting_para
  WHEN NEW.id <> OLD.id AND EXISTS (SELECT 1 FROM tbl_setting_para WHERE id = NEW.id)
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT v.version, p.group_id FROM tbl_setting_version AS v, tbl_setting_para AS p
    WHERE v.id = 1 AND p.id = NEW.id;
END;
-- The change-log schema version of the store: which of the texts above (or
-- of an earlier version's) its objects are. Hosts read stores up to their
-- own version and refuse a newer one; init upgrades an older one in place.
CREATE TABLE IF NOT EXISTS tbl_setting_schema (
  id      INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL
);
INSERT OR IGNORE INTO tbl_setting_schema(id, version) VALUES (1, 2);
UPDATE tbl_setting_schema SET version = 2 WHERE id = 1 AND version < 2;
