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
-- touched (old and new) under the new version. A NULL group_id means that
-- anything may have changed at that version: the log's creation, and the
-- horizon of the pruning. The epoch names the log: versions of two epochs
-- are unrelated (a restore gives the store a new one). The log keeps the
-- last 10000 versions, pruned every 1000. Written only by these triggers.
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
