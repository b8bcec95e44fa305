-- Names people gave to far ends of connections.
CREATE TABLE far_names (
    key    TEXT    PRIMARY KEY,
    name   TEXT    NOT NULL,
    set_by TEXT    NOT NULL DEFAULT '',
    set_at INTEGER NOT NULL
);
