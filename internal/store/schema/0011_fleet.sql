-- Paired machines and the codes that pair them.
CREATE TABLE fleet_peers (
    fingerprint TEXT    PRIMARY KEY,
    cert        BLOB    NOT NULL,
    name        TEXT    NOT NULL DEFAULT '',
    address     TEXT    NOT NULL DEFAULT '',
    paired_at   INTEGER NOT NULL,
    paired_by   TEXT    NOT NULL DEFAULT '',
    last_seen   INTEGER NOT NULL DEFAULT 0,
    facts       TEXT    NOT NULL DEFAULT '',
    facts_at    INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE fleet_codes (
    code    TEXT    PRIMARY KEY,
    expires INTEGER NOT NULL,
    tries   INTEGER NOT NULL DEFAULT 20,
    made_by TEXT    NOT NULL DEFAULT ''
);

INSERT INTO role_grants (role_id, pattern)
    SELECT id, 'core.fleet.read' FROM roles WHERE name = 'operator';
INSERT INTO role_grants (role_id, pattern)
    SELECT id, 'core.fleet.read' FROM roles WHERE name = 'auditor';
