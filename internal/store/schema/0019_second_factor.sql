-- Whether a second factor proved a session or a phone's pairing.
ALTER TABLE sessions ADD COLUMN second_factor INTEGER NOT NULL DEFAULT 0;
ALTER TABLE phones ADD COLUMN second_factor INTEGER NOT NULL DEFAULT 0;
