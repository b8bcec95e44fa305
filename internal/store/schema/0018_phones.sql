-- Paired phones, and the sessions made for them.
CREATE TABLE phones (
    id         INTEGER PRIMARY KEY,
    user_id    INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    name       TEXT    NOT NULL,
    token_fp   TEXT    NOT NULL UNIQUE,
    created_at INTEGER NOT NULL,
    last_seen  INTEGER NOT NULL,
    last_addr  TEXT    NOT NULL DEFAULT ''
);
CREATE INDEX phones_user ON phones(user_id);

ALTER TABLE sessions ADD COLUMN phone_id INTEGER REFERENCES phones(id) ON DELETE CASCADE;
