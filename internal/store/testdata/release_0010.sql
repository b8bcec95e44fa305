-- A database as a release that carried only the first ten migrations left
-- it, with rows in every table those migrations made. Frozen: it must never be
-- regenerated from the current schema files, so that a change to a migration
-- that databases out there have already applied shows up as a difference.
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE schema_migrations (name TEXT PRIMARY KEY, applied_at INTEGER NOT NULL);
INSERT INTO schema_migrations VALUES('schema/0001_core.sql',1600000000);
INSERT INTO schema_migrations VALUES('schema/0002_prefs.sql',1600000000);
INSERT INTO schema_migrations VALUES('schema/0003_logs.sql',1600000000);
INSERT INTO schema_migrations VALUES('schema/0004_net_traffic.sql',1600000000);
INSERT INTO schema_migrations VALUES('schema/0005_net_device_seen.sql',1600000000);
INSERT INTO schema_migrations VALUES('schema/0006_blocklists.sql',1600000000);
INSERT INTO schema_migrations VALUES('schema/0007_traffic_rollup.sql',1600000000);
INSERT INTO schema_migrations VALUES('schema/0008_device_name.sql',1600000000);
INSERT INTO schema_migrations VALUES('schema/0009_must_change_password.sql',1600000000);
INSERT INTO schema_migrations VALUES('schema/0010_activity.sql',1600000000);
CREATE TABLE users (
    id            INTEGER PRIMARY KEY,
    username      TEXT    NOT NULL UNIQUE,
    display_name  TEXT    NOT NULL DEFAULT '',
    pw_hash       TEXT    NOT NULL,
    totp_secret   TEXT    NOT NULL DEFAULT '',
    totp_enabled  INTEGER NOT NULL DEFAULT 0,
    disabled      INTEGER NOT NULL DEFAULT 0,
    failed_logins INTEGER NOT NULL DEFAULT 0,
    locked_until  INTEGER NOT NULL DEFAULT 0,
    created_at    INTEGER NOT NULL,
    updated_at    INTEGER NOT NULL
, must_change_pw INTEGER NOT NULL DEFAULT 0);
INSERT INTO users VALUES(1,'olduser','Old User','$pbkdf2-sha512$1000$ZnJvemVuLWZpeHR1cmUhIQ$AX7enTusH3OzZhDN+PXeAJQWnJ92y6t4ASVWVVzQtXMwzqXr9inZYdR4C+DgUmmWLfztX/HsWl8cPtM4+PPSeQ','GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ',1,0,2,0,1600000000,1600000100,1);
INSERT INTO users VALUES(2,'watcher','','$pbkdf2-sha512$1000$c2FsdHNhbHRzYWx0c2FsdA$a2V5','',0,1,0,0,1600000200,1600000200,0);
CREATE TABLE roles (
    id          INTEGER PRIMARY KEY,
    name        TEXT    NOT NULL UNIQUE,
    description TEXT    NOT NULL DEFAULT '',
    builtin     INTEGER NOT NULL DEFAULT 0
);
INSERT INTO roles VALUES(1,'admin','Full control of the zevra and every installed module.',1);
INSERT INTO roles VALUES(2,'operator','Day-to-day service operation. No user or role changes.',1);
INSERT INTO roles VALUES(3,'auditor','Read-only access to the audit trail and inventory.',1);
CREATE TABLE role_grants (
    role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    pattern TEXT    NOT NULL,
    PRIMARY KEY (role_id, pattern)
);
INSERT INTO role_grants VALUES(1,'**');
INSERT INTO role_grants VALUES(2,'core.system.read');
INSERT INTO role_grants VALUES(2,'core.module.read');
INSERT INTO role_grants VALUES(2,'core.event.subscribe');
INSERT INTO role_grants VALUES(2,'core.broker.ping');
INSERT INTO role_grants VALUES(3,'core.system.read');
INSERT INTO role_grants VALUES(3,'core.module.read');
INSERT INTO role_grants VALUES(3,'core.audit.read');
INSERT INTO role_grants VALUES(3,'core.event.subscribe');
INSERT INTO role_grants VALUES(2,'core.log.read');
INSERT INTO role_grants VALUES(3,'core.log.read');
INSERT INTO role_grants VALUES(3,'core.log.sensitive');
INSERT INTO role_grants VALUES(2,'media.read');
CREATE TABLE user_roles (
    user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    role_id INTEGER NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
    PRIMARY KEY (user_id, role_id)
);
INSERT INTO user_roles VALUES(1,1);
INSERT INTO user_roles VALUES(2,3);
CREATE TABLE sessions (
    token_fp    TEXT    PRIMARY KEY,
    csrf_token  TEXT    NOT NULL,
    user_id     INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at  INTEGER NOT NULL,
    last_seen   INTEGER NOT NULL,
    expires_at  INTEGER NOT NULL,
    remote_addr TEXT    NOT NULL DEFAULT '',
    user_agent  TEXT    NOT NULL DEFAULT ''
);
INSERT INTO sessions VALUES('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa','cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc',1,1600000000,1600000000,4000000000,'192.168.1.20','Firefox');
CREATE TABLE audit (
    id          INTEGER PRIMARY KEY,
    ts          INTEGER NOT NULL,
    tier        TEXT    NOT NULL,
    actor       TEXT    NOT NULL DEFAULT '-',
    actor_id    INTEGER,
    action      TEXT    NOT NULL,
    target      TEXT    NOT NULL DEFAULT '',
    result      TEXT    NOT NULL,
    detail      TEXT    NOT NULL DEFAULT '',
    remote_addr TEXT    NOT NULL DEFAULT '',
    request_id  TEXT    NOT NULL DEFAULT ''
);
INSERT INTO audit VALUES(1,1600000000,'api','olduser',1,'core.signin','','ok','','192.168.1.20','0123456789abcdef');
INSERT INTO audit VALUES(2,1600000001,'api','-',NULL,'core.signin','','denied','','','');
CREATE TABLE user_prefs (
    user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    scope      TEXT    NOT NULL,
    body       TEXT    NOT NULL,
    updated_at INTEGER NOT NULL,
    PRIMARY KEY (user_id, scope)
);
INSERT INTO user_prefs VALUES(1,'core','{"home":{"cards":["net"]},"theme":"dark"}',1600000000);
CREATE TABLE net_traffic (
    id        INTEGER PRIMARY KEY,
    ts        INTEGER NOT NULL,
    interface TEXT    NOT NULL,
    bytes_in  INTEGER NOT NULL,
    bytes_out INTEGER NOT NULL
);
INSERT INTO net_traffic VALUES(1,1600000000,'eth0',1000,2000);
CREATE TABLE net_device_seen (
    mac        TEXT    PRIMARY KEY,
    first_ts   INTEGER NOT NULL,
    last_ts    INTEGER NOT NULL,
    last_addr  TEXT    NOT NULL DEFAULT '',
    last_iface TEXT    NOT NULL DEFAULT ''
, name TEXT);
INSERT INTO net_device_seen VALUES('aa:bb:cc:dd:ee:ff',1600000000,1600000500,'192.168.1.30','br0','printer');
CREATE TABLE blocklists (
    seq         INTEGER PRIMARY KEY AUTOINCREMENT,
    id          TEXT    NOT NULL UNIQUE,
    name        TEXT    NOT NULL,
    url         TEXT    NOT NULL,
    enabled     INTEGER NOT NULL DEFAULT 1,
    last_try_ts INTEGER,
    last_ok_ts  INTEGER,
    last_error  TEXT    NOT NULL DEFAULT '',
    names       INTEGER NOT NULL DEFAULT 0,
    etag        TEXT    NOT NULL DEFAULT '',
    modified    TEXT    NOT NULL DEFAULT '',
    added_ts    INTEGER NOT NULL
);
INSERT INTO blocklists VALUES(1,'ads','Ads','https://example.org/ads.txt',1,1600000000,NULL,'',1234,'','',1600000000);
CREATE TABLE net_traffic_5m (
    id        INTEGER PRIMARY KEY,
    ts        INTEGER NOT NULL,
    interface TEXT    NOT NULL,
    in_avg    REAL    NOT NULL,
    out_avg   REAL    NOT NULL,
    in_peak   REAL    NOT NULL,
    out_peak  REAL    NOT NULL
);
INSERT INTO net_traffic_5m VALUES(1,1600000000,'eth0',1.5,2.5,3.5,4.5);
CREATE TABLE activity (
    id     INTEGER PRIMARY KEY AUTOINCREMENT,
    ts     INTEGER NOT NULL,
    source TEXT    NOT NULL,
    kind   TEXT    NOT NULL,
    level  TEXT    NOT NULL,
    text   TEXT    NOT NULL,
    detail TEXT    NOT NULL DEFAULT '',
    dedupe TEXT
);
INSERT INTO activity VALUES(1,1600000000123,'net','device','good','printer joined','br0','seen:aa:bb:cc:dd:ee:ff');
INSERT INTO activity VALUES(2,1600000000456,'core','signin','warn','a refused sign-in','',NULL);
DELETE FROM sqlite_sequence;
INSERT INTO sqlite_sequence VALUES('blocklists',1);
INSERT INTO sqlite_sequence VALUES('activity',2);
CREATE INDEX sessions_user ON sessions(user_id);
CREATE INDEX sessions_expiry ON sessions(expires_at);
CREATE INDEX audit_ts ON audit(ts DESC);
CREATE INDEX audit_actor ON audit(actor, ts DESC);
CREATE INDEX audit_action ON audit(action, ts DESC);
CREATE TRIGGER audit_immutable_update BEFORE UPDATE ON audit
BEGIN
    SELECT RAISE(ABORT, 'audit trail is append-only');
END;
CREATE TRIGGER audit_immutable_delete BEFORE DELETE ON audit
BEGIN
    SELECT RAISE(ABORT, 'audit trail is append-only');
END;
CREATE INDEX net_traffic_iface_ts ON net_traffic(interface, ts);
CREATE INDEX net_device_seen_last ON net_device_seen(last_ts DESC);
CREATE UNIQUE INDEX net_traffic_5m_iface_ts ON net_traffic_5m(interface, ts);
CREATE UNIQUE INDEX activity_dedupe ON activity(dedupe) WHERE dedupe IS NOT NULL;
CREATE INDEX activity_ts ON activity(ts);
COMMIT;
