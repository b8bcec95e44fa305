-- Failures from outside are counted and locked apart from those at home;
-- each TOTP code is good once.
ALTER TABLE users ADD COLUMN outside_failed_logins INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN outside_locked_until INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN totp_last_step INTEGER NOT NULL DEFAULT 0;
