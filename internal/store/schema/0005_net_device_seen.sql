-- When each hardware address was first and last seen.
CREATE TABLE net_device_seen (
    mac        TEXT    PRIMARY KEY,
    first_ts   INTEGER NOT NULL,
    last_ts    INTEGER NOT NULL,
    last_addr  TEXT    NOT NULL DEFAULT '',
    last_iface TEXT    NOT NULL DEFAULT ''
);
CREATE INDEX net_device_seen_last ON net_device_seen(last_ts DESC);
