-- The settings store on PostgreSQL: the two tables of schema.sql, where a row
-- inserted without an id gets the next after the largest, as SQLite gives its
-- row ids (so that the same writes give the same ids on both), and a version
-- row that every change to them bumps, so that a reader can tell with one
-- small query whether anything changed. Every change also sends a notice on
-- the channel tbl_setting_changed, so that a reader that LISTENs learns of it
-- without asking; readers rely on that name and on the pg_notify call below.
-- Running this again on a store adds what is missing and changes no row.
-- Fixed by the platform's callers; do not rename: the tables, their columns and
-- the notice channel, which the listing's criteria and stored databases name.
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
-- Runs with its owner's rights, so that writers need none on the version row.
CREATE OR REPLACE FUNCTION tbl_setting_bump_version() RETURNS trigger
  LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
  PERFORM pg_notify('tbl_setting_changed', '');
  RETURN NULL;
END
$$;
REVOKE ALL ON FUNCTION tbl_setting_bump_version() FROM PUBLIC;
DROP TRIGGER IF EXISTS tbl_setting_group_changed ON tbl_setting_group;
CREATE TRIGGER tbl_setting_group_changed
  AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON tbl_setting_group
  FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version();
DROP TRIGGER IF EXISTS tbl_setting_para_changed ON tbl_setting_para;
CREATE TRIGGER tbl_setting_para_changed
  AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON tbl_setting_para
  FOR EACH STATEMENT EXECUTE FUNCTION tbl_setting_bump_version();
