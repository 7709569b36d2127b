// A request as it could be pasted into mongosh:
// db.getSiblingDB("shop").orders.find({status: "A"}).sort({ts: -1}).
#pragma once

#include <string>

#include "bson/value.h"
#include "mongo/event.h"

namespace qm::replay {

// Longest example kept; a longer one is cut and ends with " …".
inline constexpr size_t MaxExampleBytes = 2048;

// The event's command in mongosh syntax, its secrets masked as in query
// samples (parsebson::MaskSecrets); "" when the event holds no command
// document (legacy writes, kill cursors, a payload too long, bytes that do
// not decode).
std::string MongoshText(const mongo::QueryEvent& e);

// The same for a decoded command document of database db (secrets already
// masked). collection: the collection when the message names it apart from
// the document (legacy OP_QUERY); find: the document is a legacy find's query.
std::string MongoshCommand(const bson::Document& cmd, const std::string& db, const std::string& collection, bool find);

// The application name a handshake (hello/isMaster with client metadata)
// gives, or "".
std::string HandshakeAppName(const mongo::QueryEvent& e);

}  // namespace qm::replay
