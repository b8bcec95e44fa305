-- Five-minute roll-ups of the traffic samples.
CREATE TABLE net_traffic_5m (
    id        INTEGER PRIMARY KEY,
    ts        INTEGER NOT NULL,
    interface TEXT    NOT NULL,
    in_avg    REAL    NOT NULL,
    out_avg   REAL    NOT NULL,
    in_peak   REAL    NOT NULL,
    out_peak  REAL    NOT NULL
);
CREATE UNIQUE INDEX net_traffic_5m_iface_ts ON net_traffic_5m(interface, ts);
