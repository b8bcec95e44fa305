-- The NT hash of each account's password, for the file shares.
ALTER TABLE users ADD COLUMN nt_hash TEXT NOT NULL DEFAULT '';
