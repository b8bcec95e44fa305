-- DNS blocklists and how their last downloads went.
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
