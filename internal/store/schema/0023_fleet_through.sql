-- Machines seen through paired machines, and what is known of them.
CREATE TABLE fleet_through (
    fingerprint TEXT    NOT NULL,
    via         TEXT    NOT NULL,
    cert        BLOB    NOT NULL,
    name        TEXT    NOT NULL DEFAULT '',
    address     TEXT    NOT NULL DEFAULT '',
    hops        INTEGER NOT NULL,
    PRIMARY KEY (fingerprint, via)
);

CREATE TABLE fleet_far (
    fingerprint TEXT    PRIMARY KEY,
    address     TEXT    NOT NULL DEFAULT '',
    last_seen   INTEGER NOT NULL DEFAULT 0,
    facts       TEXT    NOT NULL DEFAULT '',
    facts_at    INTEGER NOT NULL DEFAULT 0
);
