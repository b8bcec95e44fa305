-- What an activity line opens when clicked.
ALTER TABLE activity ADD COLUMN link TEXT NOT NULL DEFAULT '';
