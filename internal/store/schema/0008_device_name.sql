-- A name the device gave itself, when it gave one.
ALTER TABLE net_device_seen ADD COLUMN name TEXT;
