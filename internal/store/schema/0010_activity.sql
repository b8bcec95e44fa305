-- The home page's activity feed; times in milliseconds.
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
CREATE UNIQUE INDEX activity_dedupe ON activity(dedupe) WHERE dedupe IS NOT NULL;
CREATE INDEX activity_ts ON activity(ts);
