-- Logins that open the file shares and cannot sign in here.
CREATE TABLE share_accounts (
    name       TEXT    PRIMARY KEY,
    note       TEXT    NOT NULL DEFAULT '',
    nt_hash    TEXT    NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL
);
