-- The settings store: a tree of groups, each with ordered name/value entries.
-- A group's path is tbl_setting_group.name, '/'-separated with a final '/'.
-- Fixed by the platform's callers; do not rename: the tables and their columns,
-- which the listing's criteria and every stored file name.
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
