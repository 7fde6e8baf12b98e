-- The settings store on PostgreSQL: the two tables of schema.sql, where a row
-- inserted without an id gets the next after the largest, as SQLite gives its
-- row ids (so that the same writes give the same ids on both), and a version
-- row that every change to them bumps, so that a reader can tell with one
-- small query whether anything changed. Every change also sends a notice on
-- the channel tbl_setting_changed, so that a reader that LISTENs learns of it
-- without asking; readers rely on that name and on the pg_notify call below.
-- Running this again on a store adds, repairs or upgrades what is missing,
-- old or changed, and changes no settings row; it logs "anything may have
-- changed" whenever it touched a log object. It refuses a store whose change
-- log is newer than this text (and changes nothing then).
-- Frozen: the names of the tables and their columns, relied on by the
-- listing's criteria (the platform's callers) and by stored databases; the
-- notice channel's name and the version table, relied on by stored databases.
-- Frozen: the change log (tbl_setting_schema, the version row's epoch and
-- triggers columns, tbl_setting_change, the functions and triggers below),
-- change log version 2, relied on by stored databases and by every release's
-- readers, which accept each version up to their own. A version of the log
-- counts statements here (one per statement that changes a settings table,
-- whatever rows it touched), rows on SQLite. Any change to these objects is
-- a new version: raise it in tbl_setting_schema below and in
-- kPgChangeLogVersion (PgStore.h), and keep reading the older ones.
-- Version 1 (no tbl_setting_schema) had no triggers column and did not log a
-- log trigger turned off and on again.
DO $$
DECLARE
  held integer;
BEGIN
  IF to_regclass('tbl_setting_schema') IS NOT NULL THEN
    SELECT version INTO held FROM ONLY tbl_setting_schema WHERE id = 1;
    IF held > 2 THEN
      RAISE EXCEPTION 'the store was made by a newer release: its change log is version %, '
        'this release knows versions up to 2', held;
    END IF;
  END IF;
END
$$;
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
-- The change log's version (one row). Everyone may read it: it is no secret,
-- and a reader must know it to read the log.
CREATE TABLE IF NOT EXISTS tbl_setting_schema (
  id      integer PRIMARY KEY CHECK (id = 1),
  version integer NOT NULL
);
GRANT SELECT ON tbl_setting_schema TO PUBLIC;
-- The change log: which groups changed at which version (group_id NULL:
-- anything may have, as after a TRUNCATE, below the pruning horizon, or
-- before the log began). Its epoch is random and new whenever versions stop
-- being comparable (the log's creation, a restore), so that a reader holding
-- a version of another epoch loads the whole tree.
ALTER TABLE tbl_setting_version ADD COLUMN IF NOT EXISTS epoch bigint;
-- What the log's triggers were at the last logged statement (see
-- tbl_setting_log_triggers()); NULL: not known.
ALTER TABLE tbl_setting_version ADD COLUMN IF NOT EXISTS triggers text;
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
-- row marks the horizon (the rule of ChangeLogPruning.h, which a test ties
-- to the function). A log trigger that was off, or dropped and made
-- again, since the last logged statement may have let writes pass unlogged:
-- then the statement logs that anything may have changed, and so does every
-- statement while one is off.
CREATE OR REPLACE FUNCTION tbl_setting_bump_version() RETURNS trigger
  LANGUAGE plpgsql SECURITY DEFINER SET search_path FROM CURRENT AS $$
DECLARE
  bumped bigint;
  held text;
  marks text;
BEGIN
  UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1
    RETURNING version, triggers INTO bumped, held;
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
  marks := tbl_setting_log_triggers();
  IF marks IS NULL OR marks IS DISTINCT FROM held THEN
    INSERT INTO tbl_setting_change(version, group_id) VALUES (bumped, NULL);
    UPDATE tbl_setting_version SET triggers = marks WHERE id = 1;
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
-- The log's triggers as the catalog has them: each one's oid, the
-- transaction that last changed its row (ALTER TABLE ... DISABLE and ENABLE
-- TRIGGER both do) and its state; NULL unless every event of both tables
-- has one that fires. The catalog keeps no other trace of a trigger that was
-- off for a while, and an event trigger, which could log the ALTER itself,
-- is a superuser's.
CREATE OR REPLACE FUNCTION tbl_setting_log_triggers() RETURNS text
  LANGUAGE sql STABLE SET search_path FROM CURRENT AS $$
  SELECT CASE WHEN count(*) FILTER (WHERE covered) = 2 THEN string_agg(marks, ' ' ORDER BY rel) END
  FROM (SELECT t.tgrelid AS rel,
               bit_or(t.tgtype & 60) FILTER (WHERE t.tgenabled IN ('O', 'A')
                                             AND t.tgtype & 67 = 0) = 60 AS covered,
               string_agg(concat_ws(':', t.oid, t.xmin, t.tgenabled), ' ' ORDER BY t.oid) AS marks
        FROM pg_catalog.pg_trigger t
        WHERE t.tgrelid IN ('tbl_setting_group'::regclass, 'tbl_setting_para'::regclass)
          AND t.tgfoid = 'tbl_setting_bump_version()'::regprocedure
        GROUP BY t.tgrelid) s
$$;
-- One trigger per event, since a trigger with transition tables has one.
-- Made again only when missing or not as below, so that running this again
-- leaves the log's triggers, and the readers, alone.
DROP TRIGGER IF EXISTS tbl_setting_group_changed ON tbl_setting_group;
DROP TRIGGER IF EXISTS tbl_setting_para_changed ON tbl_setting_para;
DO $$
DECLARE
  t record;
  name text;
BEGIN
  FOR t IN SELECT * FROM (VALUES
      ('tbl_setting_group'::text, 'inserted'::text, 'INSERT'::text, 4, NULL::text, 'new_rows'::text),
      ('tbl_setting_group', 'updated', 'UPDATE', 16, 'old_rows', 'new_rows'),
      ('tbl_setting_group', 'deleted', 'DELETE', 8, 'old_rows', NULL),
      ('tbl_setting_group', 'truncated', 'TRUNCATE', 32, NULL, NULL),
      ('tbl_setting_para', 'inserted', 'INSERT', 4, NULL, 'new_rows'),
      ('tbl_setting_para', 'updated', 'UPDATE', 16, 'old_rows', 'new_rows'),
      ('tbl_setting_para', 'deleted', 'DELETE', 8, 'old_rows', NULL),
      ('tbl_setting_para', 'truncated', 'TRUNCATE', 32, NULL, NULL))
      AS x(tab, suffix, event, bits, old, new)
  LOOP
    name := t.tab || '_' || t.suffix;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger
        WHERE tgrelid = t.tab::regclass AND tgname = name
          AND tgfoid = 'tbl_setting_bump_version()'::regprocedure AND tgtype = t.bits
          AND tgenabled = 'O' AND tgnargs = 0 AND tgqual IS NULL AND tgattr = ''::int2vector
          AND tgoldtable::text IS NOT DISTINCT FROM t.old
          AND tgnewtable::text IS NOT DISTINCT FROM t.new) THEN
      EXECUTE format('DROP TRIGGER IF EXISTS %I ON %I', name, t.tab);
      EXECUTE format('CREATE TRIGGER %I AFTER %s ON %I %s FOR EACH STATEMENT '
                     'EXECUTE FUNCTION tbl_setting_bump_version()', name, t.event, t.tab,
                     CASE WHEN t.old IS NULL AND t.new IS NULL THEN ''
                          ELSE 'REFERENCING' || coalesce(' OLD TABLE AS ' || t.old, '')
                               || coalesce(' NEW TABLE AS ' || t.new, '') END);
    END IF;
  END LOOP;
END
$$;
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
-- Whatever this text added, repaired or upgraded in the log (its triggers
-- made anew, a store of an older version), and whatever the triggers let
-- pass while they were off: anything may have changed, once, at a new
-- version (unless this very transaction made the log: its creation row says
-- so).
DO $$
DECLARE
  marks text := tbl_setting_log_triggers();
  held text;
  current bigint;
BEGIN
  SELECT version, triggers INTO current, held FROM tbl_setting_version WHERE id = 1 FOR UPDATE;
  IF marks IS NULL OR marks IS DISTINCT FROM held THEN
    IF NOT EXISTS (SELECT 1 FROM tbl_setting_change WHERE version = current AND group_id IS NULL
                   AND xmin = pg_current_xact_id()::xid) THEN
      UPDATE tbl_setting_version SET version = version + 1 WHERE id = 1 RETURNING version INTO current;
      INSERT INTO tbl_setting_change(version, group_id) VALUES (current, NULL);
      PERFORM pg_notify('tbl_setting_changed', current::text);
    END IF;
    UPDATE tbl_setting_version SET triggers = marks WHERE id = 1;
  END IF;
END
$$;
INSERT INTO tbl_setting_schema(id, version) VALUES (1, 2)
  ON CONFLICT (id) DO UPDATE SET version = 2 WHERE tbl_setting_schema.version < 2;
