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

}  // namespace qm::replay
