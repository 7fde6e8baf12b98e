-- A store made by release 1 (change-log schema version 1): oxil-settings init,
-- import of four groups and one set, then sqlite3 .dump. Frozen: tests read it
-- as a store of that release; rebuild it with: sqlite3 store.db '.read THIS'
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE tbl_setting_group (
  id   INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE
);
INSERT INTO tbl_setting_group VALUES(1,'/oxil/sac/services/alarm/');
INSERT INTO tbl_setting_group VALUES(2,'/oxil/sac/services/billing/');
INSERT INTO tbl_setting_group VALUES(3,'/oxil/agents/ag1/');
INSERT INTO tbl_setting_group VALUES(4,'/oxil/agents/ag2/');
CREATE TABLE tbl_setting_para (
  id       INTEGER PRIMARY KEY,
  group_id INTEGER NOT NULL REFERENCES tbl_setting_group(id),
  name     TEXT NOT NULL,
  value    TEXT NOT NULL DEFAULT ''
);
INSERT INTO tbl_setting_para VALUES(1,1,'svctype','alarmsvc');
INSERT INTO tbl_setting_para VALUES(2,1,'svcagent','/oxil/agents/ag1');
INSERT INTO tbl_setting_para VALUES(3,1,'moduleid','14');
INSERT INTO tbl_setting_para VALUES(4,2,'svctype','billsvc');
INSERT INTO tbl_setting_para VALUES(5,2,'svcagent','/oxil/agents/ag2');
INSERT INTO tbl_setting_para VALUES(6,2,'moduleid','13');
INSERT INTO tbl_setting_para VALUES(7,3,'agentid','101');
INSERT INTO tbl_setting_para VALUES(8,3,'agenthandle','7');
INSERT INTO tbl_setting_para VALUES(9,4,'agentid','102');
INSERT INTO tbl_setting_para VALUES(10,4,'agenthandle','8');
CREATE TABLE tbl_setting_version (
  id      INTEGER PRIMARY KEY CHECK (id = 1),
  version INTEGER NOT NULL,
  epoch   INTEGER NOT NULL
);
INSERT INTO tbl_setting_version VALUES(1,16,2506674523216122755);
CREATE TABLE tbl_setting_change (
  version  INTEGER NOT NULL,
  group_id INTEGER
);
INSERT INTO tbl_setting_change VALUES(1,NULL);
INSERT INTO tbl_setting_change VALUES(2,1);
INSERT INTO tbl_setting_change VALUES(3,1);
INSERT INTO tbl_setting_change VALUES(4,1);
INSERT INTO tbl_setting_change VALUES(5,1);
INSERT INTO tbl_setting_change VALUES(6,2);
INSERT INTO tbl_setting_change VALUES(7,2);
INSERT INTO tbl_setting_change VALUES(8,2);
INSERT INTO tbl_setting_change VALUES(9,2);
INSERT INTO tbl_setting_change VALUES(10,3);
INSERT INTO tbl_setting_change VALUES(11,3);
INSERT INTO tbl_setting_change VALUES(12,3);
INSERT INTO tbl_setting_change VALUES(13,4);
INSERT INTO tbl_setting_change VALUES(14,4);
INSERT INTO tbl_setting_change VALUES(15,4);
INSERT INTO tbl_setting_change VALUES(16,1);
CREATE INDEX tbl_setting_para_group ON tbl_setting_para(group_id, id);
CREATE INDEX tbl_setting_change_version ON tbl_setting_change(version, group_id);
CREATE TRIGGER tbl_setting_version_pruned
  AFTER UPDATE OF version ON tbl_setting_version
  WHEN NEW.version % 1000 = 0 AND NEW.version > 10000
BEGIN
  DELETE FROM tbl_setting_change WHERE version <= NEW.version - 10000;
  INSERT INTO tbl_setting_change(version, group_id) VALUES (NEW.version - 10000, NULL);
END;
CREATE TRIGGER tbl_setting_group_inserted AFTER INSERT ON tbl_setting_group
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, NEW.id FROM tbl_setting_version WHERE id = 1;
END;
CREATE TRIGGER tbl_setting_group_updated AFTER UPDATE ON tbl_setting_group
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, OLD.id FROM tbl_setting_version WHERE id = 1
    UNION SELECT version, NEW.id FROM tbl_setting_version WHERE id = 1;
END;
CREATE TRIGGER tbl_setting_group_deleted AFTER DELETE ON tbl_setting_group
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, OLD.id FROM tbl_setting_version WHERE id = 1;
END;
CREATE TRIGGER tbl_setting_para_inserted AFTER INSERT ON tbl_setting_para
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, NEW.group_id FROM tbl_setting_version WHERE id = 1;
END;
CREATE TRIGGER tbl_setting_para_updated AFTER UPDATE ON tbl_setting_para
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, OLD.group_id FROM tbl_setting_version WHERE id = 1
    UNION SELECT version, NEW.group_id FROM tbl_setting_version WHERE id = 1;
END;
CREATE TRIGGER tbl_setting_para_deleted AFTER DELETE ON tbl_setting_para
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  INSERT INTO tbl_setting_change(version, group_id)
    SELECT version, OLD.group_id FROM tbl_setting_version WHERE id = 1;
END;
COMMIT;
