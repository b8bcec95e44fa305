-- The media module became the apps module: carry its grants over. A role
-- that already holds the new name keeps it, and the old names go.
UPDATE OR IGNORE role_grants
    SET pattern = 'apps.' || substr(pattern, 7)
    WHERE substr(pattern, 1, 6) = 'media.';
DELETE FROM role_grants WHERE substr(pattern, 1, 6) = 'media.';
