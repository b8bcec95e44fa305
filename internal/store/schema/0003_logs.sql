-- Reading the daemons' logs; the logs that name people need a grant of their own.
INSERT INTO role_grants (role_id, pattern)
    SELECT id, 'core.log.read' FROM roles WHERE name = 'operator';
INSERT INTO role_grants (role_id, pattern)
    SELECT id, 'core.log.read' FROM roles WHERE name = 'auditor';
INSERT INTO role_grants (role_id, pattern)
    SELECT id, 'core.log.sensitive' FROM roles WHERE name = 'auditor';
