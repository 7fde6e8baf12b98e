-- The settings store on PostgreSQL: the two tables of schema.sql, with ids
-- that the writers give (the next after the largest, as SQLite does for its
-- row ids), and a version row that every change to them bumps, so that a
-- reader can tell with one small query whether anything changed.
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
-- Runs with its owner's rights, so that writers need none on the version row.
CREATE OR REPLACE FUNCTION tbl_setting_bump_version() RETURNS trigger
  LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1;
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
