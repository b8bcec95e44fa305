-- The household role also looks at the main pages.
UPDATE roles
    SET description = 'The household page first, and the main pages to look at: is everything working, who is at home, and a few safe buttons.'
    WHERE name = 'household' AND builtin = 1;

INSERT OR IGNORE INTO role_grants (role_id, pattern)
    SELECT r.id, g.pattern FROM roles r,
        (SELECT 'core.module.read' AS pattern
         UNION ALL SELECT 'core.activity.read'
         UNION ALL SELECT 'net.access'
         UNION ALL SELECT 'nas.access'
         UNION ALL SELECT 'apps.access'
         UNION ALL SELECT 'sys.access'
         UNION ALL SELECT 'containers.access') g
    WHERE r.name = 'household';

-- Whoever could read recent activity through the audit trail keeps it.
INSERT OR IGNORE INTO role_grants (role_id, pattern)
    SELECT DISTINCT role_id, 'core.activity.read' FROM role_grants
    WHERE pattern = 'core.audit.read';
