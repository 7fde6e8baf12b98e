-- Frozen: the change log as release 1 made it (change-log schema version 1),
-- kept byte for byte: stores made then hold these texts, and readers accept
-- a store's log only where each of its objects is exactly one version's.
-- Never edit; a new version goes into schema.sql. Read by the build only.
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
