// Emptied: the data-path operations of the core now live in ttravo_metadata.cpp,
// ttravo_tun_handler.cpp, ttravo_metadata_reply.cpp, ttravo_raw_handler.cpp and
// ttravo_flow_timers.cpp. This file is removed once it is committed.
