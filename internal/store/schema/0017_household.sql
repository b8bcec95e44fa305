-- People of the household, who owns which device, and the household page's role.
CREATE TABLE people (
    id         INTEGER PRIMARY KEY,
    name       TEXT    NOT NULL UNIQUE,
    colour     TEXT    NOT NULL DEFAULT '',
    username   TEXT    NOT NULL DEFAULT '',
    created_at INTEGER NOT NULL
);

CREATE TABLE device_owner (
    mac       TEXT    PRIMARY KEY,
    person_id INTEGER NOT NULL REFERENCES people(id) ON DELETE CASCADE
);

CREATE TABLE household_state (
    k TEXT PRIMARY KEY,
    v TEXT NOT NULL
);

-- A paired machine may have brought a role of this name already: it becomes
-- the built-in one and keeps its description.
INSERT INTO roles (name, description, builtin)
    VALUES ('household', 'The household page: is everything working, who is at home, and a few safe buttons.', 1)
    ON CONFLICT(name) DO UPDATE SET builtin = 1;

INSERT OR IGNORE INTO role_grants (role_id, pattern)
    SELECT r.id, g.pattern FROM roles r,
        (SELECT 'core.household.read' AS pattern
         UNION ALL SELECT 'core.household.act'
         UNION ALL SELECT 'core.event.subscribe') g
    WHERE r.name = 'household';
