-- Whether the account's Linux password (its administrators' SSH and sudo
-- login) is out of step with its password here: 0 in step, 1 the old one
-- still to be locked, 2 none open (locked, or an account made here) until a
-- sign-in here brings the new one.
-- This machine's own; it never travels with shared accounts or backups.
ALTER TABLE users ADD COLUMN linux_pw INTEGER NOT NULL DEFAULT 0;
