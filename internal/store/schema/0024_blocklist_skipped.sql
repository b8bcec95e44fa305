-- How many lines of a list's last good download were too long to read.
ALTER TABLE blocklists ADD COLUMN skipped_lines INTEGER NOT NULL DEFAULT 0;
