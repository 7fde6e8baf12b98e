-- The settings store on PostgreSQL: the two tables of schema.sql, where a row
-- inserted without an id gets the next after the largest, as SQLite gives its
-- row ids (so that the same writes give the same ids on both), and a version
-- row that every change to them bumps, so that a reader can tell with one
-- small query whether anything changed. Every change also sends a notice on
-- the channel tbl_setting_changed, so that a reader that LISTENs learns of it
-- without asking; readers rely on that name and on the pg_notify call below.
-- Running this again on a store adds what is missing and changes no row.
-- Frozen: the names of the tables and their columns, relied on by the
-- listing's criteria (the platform's callers) and by stored databases; the
-- notice channel's name and the version table, relied on by stored databases.
CREATE TABLE IF NOT EXISTS tbl_setting_group (
  id   bigint PRIMARY KEY,
  name text NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS tbl_setting_para (
  id       bigint PRIMARY KEY,
  group_id bigint NOT NULL REFERENCES tbl_setting_group(id),
  name     text NOT NULL,
  value    text NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS tbl_setting_para_group ON tbl_setting_para(group_id, id);
CREATE TABLE IF NOT EXISTS tbl_setting_version (
  id      integer PRIMARY KEY CHECK (id = 1),
  version bigint NOT NULL
);
INSERT INTO tbl_setting_version(id, version) VALUES (1, 0) ON CONFLICT (id) DO NOTHING;
-- The change log: which groups changed at which version (group_id NULL:
-- anything may have, as after a TRUNCATE, below the pruning horizon, or
-- before the log began). Its epoch is random and new whenever versions stop
-- being comparable (the log's creation, a restore), so that a reader holding
-- a version of another epoch loads the whole tree.
ALTER TABLE tbl_setting_version ADD COLUMN IF NOT EXISTS epoch bigint;
DO $$
BEGIN
  IF to_regclass('tbl_setting_change') IS NULL THEN
    CREATE TABLE tbl_setting_change (
      version  bigint NOT NULL,
      group_id bigint
    );
    INSERT INTO tbl_setting_change(version, group_id)
      SELECT version, NULL FROM tbl_setting_version WHERE id = 1;
  END IF;
END
$$;
CREATE INDEX IF NOT EXISTS tbl_setting_change_version ON tbl_setting_change(version);
UPDATE tbl_setting_version SET epoch = 1 + floor(random() * 9007199254740990)::bigint
  WHERE id = 1 AND epoch IS NULL;
CREATE OR REPLACE FUNCTION tbl_setting_next_id() RETURNS trigger
  LANGUAGE plpgsql SET search_path FROM CURRENT AS $$
BEGIN
  IF NEW.id IS NULL THEN
    EXECUTE format('SELECT coalesce(max(id), 0) + 1 FROM %I.%I', TG_TABLE_SCHEMA, TG_TABLE_NAME)
      INTO NEW.id;
  END IF;
  RETURN NEW;
END
$$;
DROP TRIGGER IF EXISTS tbl_setting_group_id ON tbl_setting_group;
CREATE TRIGGER tbl_setting_group_id BEFORE INSERT ON tbl_setting_group
  FOR EACH ROW EXECUTE FUNCTION tbl_setting_next_id();
DROP TRIGGER IF EXISTS tbl_setting_para_id ON tbl_setting_para;
CREATE TRIGGER tbl_setting_para_id BEFORE INSERT ON tbl_setting_para
  FOR EACH ROW EXECUTE FUNCTION tbl_setting_next_id();
-- Runs with its owner's rights, so that writers need none on the version row
-- or the log. The version row's lock is held until commit, so that versions
-- follow commit order: a reader that sees version V sees every change logged
-- up to V. The notice's payload is the new version, in decimal. The log keeps
-- the last 10000 versions: every 1000 versions, what is older goes and a NULL
-- row marks the horizon.
CREATE OR REPLACE FUNCTION tbl_setting_bump_version() RETURNS trigger
  LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
DECLARE
  bumped bigint;
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1 RETURNING version INTO bumped;
  IF TG_OP = 'TRUNCATE' THEN
    INSERT INTO tbl_setting_change(version, group_id) VALUES (bumped, NULL);
  ELSIF TG_TABLE_NAME = 'tbl_setting_group' THEN
    IF TG_OP = 'INSERT' THEN
      INSERT INTO tbl_setting_change(version, group_id) SELECT DISTINCT bumped, id FROM new_rows;
    ELSIF TG_OP = 'DELETE' THEN
      INSERT INTO tbl_setting_change(version, group_id) SELECT DISTINCT bumped, id FROM old_rows;
    ELSE
      INSERT INTO tbl_setting_change(version, group_id)
        SELECT bumped, id FROM new_rows UNION SELECT bumped, id FROM old_rows;
    END IF;
  ELSE
    IF TG_OP = 'INSERT' THEN
      INSERT INTO tbl_setting_change(version, group_id)
        SELECT DISTINCT bumped, group_id FROM new_rows;
    ELSIF TG_OP = 'DELETE' THEN
      INSERT INTO tbl_setting_change(version, group_id)
        SELECT DISTINCT bumped, group_id FROM old_rows;
    ELSE
      INSERT INTO tbl_setting_change(version, group_id)
        SELECT bumped, group_id FROM new_rows UNION SELECT bumped, group_id FROM old_rows;
    END IF;
  END IF;
  IF bumped % 1000 = 0 AND bumped > 10000 THEN
    DELETE FROM tbl_setting_change WHERE version <= bumped - 10000;
    INSERT INTO tbl_setting_change(version, group_id) VALUES (bumped - 10000, NULL);
  END IF;
  PERFORM pg_notify('tbl_setting_changed', bumped::text);
  RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION tbl_setting_bump_version() FROM PUBLIC;
-- One trigger per event, since a trigger with transition tables has one.
DROP TRIGGER IF EXISTS tbl_setting_group_changed ON tbl_setting_group;
DROP TRIGGER IF EXISTS tbl_setting_para_changed ON tbl_setting_para;
DROP TRIGGER IF EXISTS tbl_setting_group_inserted ON tbl_setting_group;
CREATE TRIGGER tbl_setting_group_inserted AFTER INSERT ON tbl_setting_group
  REFERENCING NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version();
DROP TRIGGER IF EXISTS tbl_setting_group_updated ON tbl_setting_group;
CREATE TRIGGER tbl_setting_group_updated AFTER UPDATE ON tbl_setting_group
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version();
DROP TRIGGER IF EXISTS tbl_setting_group_deleted ON tbl_setting_group;
CREATE TRIGGER tbl_setting_group_deleted AFTER DELETE ON tbl_setting_group
  REFERENCING OLD TABLE AS old_rows
  FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version();
DROP TRIGGER IF EXISTS tbl_setting_group_truncated ON tbl_setting_group;
CREATE TRIGGER tbl_setting_group_truncated AFTER TRUNCATE ON tbl_setting_group
  FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version();
DROP TRIGGER IF EXISTS tbl_setting_para_inserted ON tbl_setting_para;
CREATE TRIGGER tbl_setting_para_inserted AFTER INSERT ON tbl_setting_para
  REFERENCING NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version();
DROP TRIGGER IF EXISTS tbl_setting_para_updated ON tbl_setting_para;
CREATE TRIGGER tbl_setting_para_updated AFTER UPDATE ON tbl_setting_para
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version();
DROP TRIGGER IF EXISTS tbl_setting_para_deleted ON tbl_setting_para;
CREATE TRIGGER tbl_setting_para_deleted AFTER DELETE ON tbl_setting_para
  REFERENCING OLD TABLE AS old_rows
  FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version();
DROP TRIGGER IF EXISTS tbl_setting_para_truncated ON tbl_setting_para;
CREATE TRIGGER tbl_setting_para_truncated AFTER TRUNCATE ON tbl_setting_para
  FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version();
-- Gives the log a new epoch (after a restore): every reader loads in full.
CREATE OR REPLACE FUNCTION tbl_setting_renew_epoch() RETURNS bigint
  LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
DECLARE
  bumped bigint;
BEGIN
  UPDATE tbl_setting_version SET version = version + 1,
      epoch = 1 + floor(random() * 9007199254740990)::bigint
    WHERE id = 1 RETURNING version INTO bumped;
  INSERT INTO tbl_setting_change(version, group_id) VALUES (bumped, NULL);
  PERFORM pg_notify('tbl_setting_changed', bumped::text);
  RETURN bumped;
END
$$;
REVOKE ALL ON FUNCTION tbl_setting_renew_epoch() FROM PUBLIC;
