// A small crafted capture of real-shaped MongoDB exchanges, for the README's
// first command, the replay tests and the fuzz seeds.
#pragma once

#include <string>

namespace qm::replay {

// The server binding of the crafted capture.
inline constexpr const char* SampleBinding = "10.1.0.1:27017";

// Writes the capture (Ethernet, IPv4): one OP_MSG connection (hello, insert
// with a document sequence, find with a cursor, getMore, a duplicate-key
// insert, an unknown command, a zstd-compressed ping) and one legacy
// connection (OP_QUERY find, OP_GET_MORE, OP_KILL_CURSORS, OP_INSERT with
// getlasterror). Returns false when the file cannot be written.
bool WriteSampleCapture(const std::string& path);

// Writes a capture of writes whose write concern failed (a replica set that
// could not acknowledge w: 2 in time), on the same binding: an OP_MSG insert
// and an OP_QUERY insert command, both answered ok: 1 with a
// writeConcernError of code 64, and a legacy OP_UPDATE whose getlasterror
// (w: 2) answers err "timeout" with code 64.
bool WriteWriteConcernCapture(const std::string& path);

// Writes a capture of requests the server holds by design beside ordinary
// work, on the same binding. Client 10.1.0.2 (application "inventory"):
// a monitoring connection whose awaitable hello waits 10 s; a connection that
// logs in as "alice" (SCRAM saslStart), opens a change stream on
// shop.orders and a tailable await-data cursor on shop.log, and sends a
// getMore for each (the second with maxTimeMS); a find with its getMore on
// shop.items; an unacknowledged insert (moreToCome) and a find that fails
// with MaxTimeMSExpired (50). Client 10.1.0.3 (no handshake) sends a getMore
// on shop.orders: work, since it opened no change stream.
bool WriteWaitsCapture(const std::string& path);

}  // namespace qm::replay
