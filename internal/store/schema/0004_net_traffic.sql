-- Byte counters of the network interfaces, sampled.
CREATE TABLE net_traffic (
    id        INTEGER PRIMARY KEY,
    ts        INTEGER NOT NULL,
    interface TEXT    NOT NULL,
    bytes_in  INTEGER NOT NULL,
    bytes_out INTEGER NOT NULL
);
CREATE INDEX net_traffic_iface_ts ON net_traffic(interface, ts);
