// Opcode tables and the processors that turn parsed messages into query
// events on the connection.
#include <charconv>

#include "base/format.h"
#include "log/log.h"
#include "mongo/conn.h"
#include "mongodigest/mongodigest.h"
#include "parsebson/parsebson.h"

namespace qm::mongo {

namespace {

// Cuts a digest at the maximum digest length; true when it was cut.
bool cutDigest(std::string& d) {
  // The maximum is read on each call and counts bytes. A digest of exactly that length is left
  // whole and reported as not cut.
  const size_t max = size_t(mongodigest::MaxDigestLength());
  if (d.size() <= max) return false;
  d.resize(max);
  return true;
}

// Handles both OP_QUERY and OP_MSG requests, whose validators fill the same record type. No event
// is sent from here: the command is left pending under its request id until a reply or the end of
// the connection takes it.
base::Error processQuery(MongoDBConnectionState& c, MongoMsgType& m) {
  OpQueryMsg& q = std::get<OpQueryMsg>(m.args.v);
  // The record's texts move into the event, unless the debug log is going to
  // print the record after this.
  const bool keep = log::Enabled(log::DEBUG);
  auto give = [keep](std::string& to, std::string& from) {
    if (keep)
      to = from;
    else
      to = std::move(from);
  };
  auto st = c.newQueryState();
  QueryEvent& e = *st->evt;
  std::string& digest = e.digest;
  // From here on q.query may be empty, so the code below works on the digest in the event.
  give(digest, q.query);
  uint64_t id = q.queryId;
  bool truncated = q.digestTruncated;
  // A digest that was already cut has no room for the field list. Otherwise the list is appended
  // after " : ", and the id is set to 0 because the one computed earlier belongs to the shorter
  // text.
  if (!truncated && !q.fields.empty()) {
    digest += " : ";
    digest += q.fields;
    truncated = cutDigest(digest);
    id = 0;
  }
  // Zero means that no usable id is at hand, and it is then computed from the final, possibly cut,
  // digest.
  e.query = id ? id : mongodigest::QueryID(digest);
  give(e.database, q.database);
  // Collection and method are copied at this point because they are given away only further down,
  // to the sample and to the query state.
  e.collection = q.collection;
  e.itsAfind = q.find;
  e.verb = q.method;
  e.truncated = truncated;
  e.tags.swap(q.tags);  // both keep a buffer (the reused event's was emptied)
  // The stringer is created even when there is nothing to render, so an event without a sample has
  // one too, along with a reason for its empty text.
  parsebson::BsonStringer* s = &e.uncookedText.emplace();
  if (!q.bson.empty() || !q.bdoc.empty()) {
    s->BsonD = std::move(q.bdoc);
    // The bytes move into the event; the record's buffer for the next
    // command's bytes is the one a reused event had.
    s->BsonBin = std::move(st->spareBin);
    s->BsonBin = std::move(q.bson);  // q.bson gets the buffer BsonBin had
    // A large command's bytes are not kept past its event: neither the
    // record nor the request's buffer stays with the connection.
    if (s->BsonBin.size() > maxKeptBuffer) c.dontReuse(st.get());
    // The capacity is tested, not the size, since an exchanged buffer can be empty and still
    // large. Swapping with a temporary frees the memory, whereas clearing the string would keep
    // it.
    if (q.bson.capacity() > maxKeptBuffer) std::string().swap(q.bson);
    s->Decode = q.decode;
    give(s->Collection, q.collection);
    give(s->Wrapped, q.wrapped);
    s->Find = q.find;
  } else {
    e.textEmptyReason = "payload-too-long";
  }
  // This id is what the rspTo of the reply is matched against.
  st->reqID = m.reqID;
  give(st->method, q.method);
  st->metArg = std::move(q.args);
  // The code recorded is that of OP_QUERY for OP_MSG as well. When the reply arrives it only
  // matters whether the code is one of the legacy writes.
  c.addPending(RunningCommand{MongoOpcode{opQueryCode}, std::move(st)});
  return {};
}

// Finds the command a reply answers.
base::Error matchReply(MongoDBConnectionState& c, const MongoMsgType& m, RunningCommand& out) {
  // An unknown rspTo, for example when the request was never seen, ends in an error and produces
  // no event. The output parameter is filled only on success, so callers must return on error
  // before touching it.
  std::optional<RunningCommand> cmd = c.takePending(m.rspTo);
  if (!cmd) return base::Errorf("processor_reply unmatched rspTo=%d pendingCount=%d", m.rspTo, c.GetPendingCount());
  if (!cmd->params) return base::Error("no pending");
  if (cmd->params->evt) cmd->params->evt->replied = true;
  out = std::move(*cmd);
  return {};
}

bool isLegacyWrite(int32_t op) { return op == opInsertCode || op == opUpdateCode || op == opDeleteCode; }

// Takes over the user only from a login that succeeded without warnings, so it must run after
// errors and warnings have been set from the reply. The method names are expected in lower case.
void trackUser(MongoDBConnectionState& c, const QueryState& st) {
  const std::string_view m = st.method;  // compares the lengths first
  if ((m == "authenticate" || m == "saslstart") && st.evt->errors.empty() && st.evt->warnings == 0)
    c.setUser(st.metArg);
}

// Completes the pending command with the reply's outcome, then updates the user and the cursors,
// and sends the event last, because sending moves the command away and ends the use of st and e.
base::Error processReply(MongoDBConnectionState& c, MongoMsgType& m) {
  const OpReplyMsg& r = std::get<OpReplyMsg>(m.args.v);
  RunningCommand cmd;
  if (base::Error err = matchReply(c, m, cmd)) return err;
  QueryState& st = *cmd.params;
  QueryEvent& e = *st.evt;
  e.errors = r.errorCode;
  // A legacy write answered through its getlasterror fails with that reply's
  // code (or err text).
  if (e.errors.empty() && isLegacyWrite(cmd.command.v)) e.errors = r.lastError;
  // A warning is dropped only for methods known to ignore them. A method that the lookup does not
  // find keeps its warning.
  if (!r.warnCode.empty()) {
    const parsebson::MongoMethodDesc* d = parsebson::LookupMethod(st.method);
    if (!d || !d->IgnoreWarnings) e.warnings = 1;
  }
  trackUser(c, st);
  const uint64_t C = r.cursorID;
  // Identity under which later getMore calls on this cursor are reported. For a reply to a getMore
  // it is the one taken from the cursor before, so the original find is carried along.
  MongoCursoredQuery cq{e.query, e.digest, e.verb};
  // Cursor 0 means there is nothing more to fetch. As an example, a find answered with 77 stores
  // 77, a getMore answered with 77 refreshes it, and a getMore answered with 0 forgets it.
  if (C == 0) {
    c.forgetCursor(st.cursorID);
  } else if (!c.cursorMapExists()) {
    c.rememberCursor(C, cq);
  } else if (c.findCursor(C) && C == st.cursorID) {
    c.refreshCursor(C);
  } else {
    // Reached when the reply names another cursor than the one asked for, or one that is not
    // remembered. The old entry is dropped first, so that a cursor with the same number is stored
    // anew.
    c.forgetCursor(st.cursorID);
    c.rememberCursor(C, cq);
  }
  c.sendCustomEvent(std::move(cmd));
  return {};
}

// Common to the replies of OP_MSG and OP_COMMAND. Unlike processReply it leaves the remembered
// cursors alone, and it follows logins only when userRule is set.
base::Error processCommandReplyCommon(MongoDBConnectionState& c, MongoMsgType& m, bool userRule) {
  const OpDbCommandReplyMsg& r = std::get<OpDbCommandReplyMsg>(m.args.v);
  RunningCommand cmd;
  if (base::Error err = matchReply(c, m, cmd)) return err;
  QueryEvent& e = *cmd.params->evt;
  e.errors = r.errorCode;
  if (r.warnings) e.warnings = 1;
  if (userRule) trackUser(c, *cmd.params);
  c.sendCustomEvent(std::move(cmd));
  return {};
}

base::Error processMsgReply(MongoDBConnectionState& c, MongoMsgType& m) { return processCommandReplyCommon(c, m, true); }
// Replies to OP_COMMAND do not change the connection's user.
base::Error processCommandReply(MongoDBConnectionState& c, MongoMsgType& m) {
  return processCommandReplyCommon(c, m, false);
}

base::Error processCommand(MongoDBConnectionState& c, MongoMsgType& m) {
  OpDbCommandMsg& cmd = std::get<OpDbCommandMsg>(m.args.v);
  // The arguments of killcursors are cursor ids in decimal, separated by commas. This has to run
  // before cmd.args is moved into the query state below, because the pieces are views into it.
  if (cmd.command == "killcursors" && c.cursorMapExists()) {
    std::string_view a = cmd.args;
    while (!a.empty()) {
      size_t comma = a.find(',');
      std::string_view piece = a.substr(0, comma);
      uint64_t id = 0;
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
      // A piece counts only if it is a number to its last character and fits 64 bits. Of
      // "12,x7,,9" the ids 12 and 9 are forgotten and the other pieces are passed over.
      if (ec == std::errc() && p == piece.data() + piece.size() && !piece.empty()) c.forgetCursor(id);
      if (comma == std::string_view::npos) break;
      a.remove_prefix(comma + 1);
    }
  }
  auto st = c.newQueryState();
  QueryEvent& e = *st->evt;
  // This record carries no ready id, so it is computed from the digest as received, which may
  // already have been cut.
  e.query = mongodigest::QueryID(cmd.queryDigest);
  e.database = cmd.database;
  e.verb = cmd.command;
  e.digest = cmd.queryDigest;
  e.truncated = cmd.digestTruncated;
  e.tags = std::move(cmd.tags);
  parsebson::BsonStringer* s = &e.uncookedText.emplace();
  if (!cmd.bsonQuery.empty()) {
    s->BsonBin = std::move(cmd.bsonQuery);
    s->Command = cmd.command;
    s->Collection = cmd.collection;
    s->Wrapped = cmd.wrapped;
  } else {
    e.textEmptyReason = "payload-too-long";
  }
  st->reqID = m.reqID;
  st->method = cmd.command;
  st->metArg = std::move(cmd.args);
  RunningCommand rc{MongoOpcode{opCommandCode}, std::move(st)};
  // A request id of 0 cannot be used to match a reply, so such a command is sent at once, without
  // an outcome.
  if (m.reqID != 0) c.addPending(std::move(rc));
  else c.sendCustomEvent(std::move(rc));
  return {};
}

// Legacy writes: answered only through a following getlasterror.
base::Error legacyWrite(MongoDBConnectionState& c, const MongoMsgType& m, int32_t op, std::string verb,
                        std::string digest, bool truncated, const std::string& ns) {
  auto st = c.newQueryState();
  QueryEvent& e = *st->evt;
  // The id must be computed before the digest is moved into the event two lines further on.
  e.query = mongodigest::QueryID(digest);
  e.database = ns;
  e.verb = std::move(verb);
  e.digest = std::move(digest);
  e.truncated = truncated;
  st->reqID = m.reqID;
  // Read back from the event because the verb parameter has been moved from.
  st->method = e.verb;
  // The real opcode is kept here, since processReply uses it to decide whether the getlasterror
  // result counts as this command's error.
  RunningCommand rc{MongoOpcode{op}, std::move(st)};
  if (m.reqID == 0) c.sendCustomEvent(std::move(rc));
  else c.addPending(std::move(rc));
  return {};
}

base::Error processUpdate(MongoDBConnectionState& c, MongoMsgType& m) {
  const OpUpdateMsg& u = std::get<OpUpdateMsg>(m.args.v);
  std::string d = "update " + u.collection + " where " + u.selector + " set " + u.update;
  // Cutting comes before the call, so the query id is computed from the cut text. Updates that
  // differ only beyond the maximum length therefore share an id.
  const bool cut = cutDigest(d);
  return legacyWrite(c, m, opUpdateCode, "update", std::move(d), cut, u.collection);
}

base::Error processInsert(MongoDBConnectionState& c, MongoMsgType& m) {
  const OpInsertMsg& i = std::get<OpInsertMsg>(m.args.v);
  return legacyWrite(c, m, opInsertCode, "insert", "insert into " + i.collection, false, i.collection);
}

base::Error processDelete(MongoDBConnectionState& c, MongoMsgType& m) {
  const OpDeleteMsg& d = std::get<OpDeleteMsg>(m.args.v);
  // The optional parts are added in this order, giving for instance "delete from a.b where x limit
  // 1". Without a condition the where part is left out.
  std::string s = "delete from " + d.collection;
  if (!d.condition.empty()) s += " where " + d.condition;
  if (d.singleRow) s += " limit 1";
  const bool cut = cutDigest(s);
  return legacyWrite(c, m, opDeleteCode, "delete", std::move(s), cut, d.collection);
}

base::Error processGetMore(MongoDBConnectionState& c, MongoMsgType& m) {
  const OpGetMoreMsg& g = std::get<OpGetMoreMsg>(m.args.v);
  auto st = c.newQueryState();
  QueryEvent& e = *st->evt;
  // A getMore names only a cursor, so the digest, id and verb come from the query that opened it.
  if (const MongoCursoredQuery* cq = c.findCursor(g.cursorID)) {
    e.query = cq->queryId;
    e.digest = cq->digest;
    e.verb = cq->verb;
  } else {
    // For a cursor not seen being opened, a digest is made from the collection alone, such as
    // "shop.orders.find(unknown args)". All such fetches on one collection share an id.
    e.digest = g.collection + ".find(unknown args)";
    e.query = mongodigest::QueryID(e.digest);
    e.verb = "find";
  }
  e.action = "fetch";
  e.database = g.collection;
  // processReply compares this with the cursor in the reply to tell whether the cursor goes on, is
  // finished or was replaced.
  st->cursorID = g.cursorID;
  st->reqID = m.reqID;
  st->method = e.verb;
  c.addPending(RunningCommand{MongoOpcode{opQueryCode}, std::move(st)});
  return {};
}

// This message gets no reply, so the event is sent immediately instead of being left pending. Its
// digest is fixed, which is why the id is computed once for the whole process.
base::Error processKillCursors(MongoDBConnectionState& c, MongoMsgType& m) {
  const OpKillCursorsMsg& k = std::get<OpKillCursorsMsg>(m.args.v);
  auto st = c.newQueryState();
  QueryEvent& e = *st->evt;
  static const uint64_t killID = mongodigest::QueryID("kill cursors");
  e.query = killID;
  e.action = "close";
  e.verb = "kill";
  e.digest = "kill cursors";
  st->method = "kill";
  c.sendCustomEvent(RunningCommand{MongoOpcode{opKillCursorsCode}, std::move(st)});
  for (uint64_t id : k.cursorID) c.forgetCursor(id);
  return {};
}

// lookupOpcode picks rows by position, so a row may not be added or moved without changing the
// indexes there. Rows without a processor are paired with the validator that always fails. Each
// processor expects the record type its validator stores, as std::get throws on any other.
const MongoPayloadType requestTable[] = {
    {false, "message", 0, 0, validateAlwaysFails, nullptr},
    {true, "update", 17, 0, validateOpUpdate, processUpdate},
    {true, "insert", 9, 0, validateOpInsert, processInsert},
    {false, "get_by_oid", 0, 0, validateAlwaysFails, nullptr},
    {false, "query", 17, 0, validateOpQuery, processQuery},
    {false, "get_more", 17, 0, validateOpGetMore, processGetMore},
    {true, "delete", 13, 0, validateOpDelete, processDelete},
    {false, "kill_cursors", 8, 0, validateOpKillCursors, processKillCursors},
    {false, "command", 14, 0, validateOpCommand, processCommand},
    {false, "msg", 5, 0, validateOpMsgRequest, processQuery},
};
// Rows are addressed by position here too. OP_MSG appears in both tables because it travels in
// both directions, with a different validator and processor for each.
const MongoPayloadType responseTable[] = {
    {false, "reply", 20, 1000, validateOpReply, processReply},
    {true, "commandReply", 12, 0, validateOpCommandReply, processCommandReply},
    {false, "msg", 5, 0, validateOpMsgReply, processMsgReply},
};

std::string quoted(const std::string& s) { return base::Quote(s); }

}  // namespace

// The direction is part of the lookup: a reply opcode seen in a request yields null, just like an
// unknown one. The pointers refer to static tables and stay valid.
const MongoPayloadType* lookupOpcode(int32_t op, bool isRequest) {
  if (isRequest) {
    switch (op) {
      case opMessageCode: return &requestTable[0];
      case opUpdateCode: return &requestTable[1];
      case opInsertCode: return &requestTable[2];
      case opGetByOidCode: return &requestTable[3];
      case opQueryCode: return &requestTable[4];
      case opGetMoreCode: return &requestTable[5];
      case opDeleteCode: return &requestTable[6];
      case opKillCursorsCode: return &requestTable[7];
      case opCommandCode: return &requestTable[8];
      case opMsgCode: return &requestTable[9];
      default: return nullptr;
    }
  }
  switch (op) {
    case opReplyCode: return &responseTable[0];
    case opCommandReplyCode: return &responseTable[1];
    case opMsgCode: return &responseTable[2];
    default: return nullptr;
  }
}

std::string MongoOpcode::GoString() const {
  // Requests are tried first, then replies. An opcode in neither table is printed with its number,
  // for example UNKNOWN(7).
  if (const MongoPayloadType* e = lookupOpcode(v, true)) return e->name;
  if (const MongoPayloadType* e = lookupOpcode(v, false)) return e->name;
  return base::Sprintf("UNKNOWN(%d)", v);
}

std::string OpArgs::GoString() const {
  // std::visit needs an overload for each alternative, so a new message type in the variant does
  // not compile until it is given one here. Arguments that were never filled print as "<nil>".
  struct printer {
    std::string operator()(const std::monostate&) const { return "<nil>"; }
    std::string operator()(const OpQueryMsg& q) const {
      return base::Sprintf("&mongo.OpQueryMsg{database:%s, collection:%s, method:%s, args:%s, query:%s, fields:%s, "
                           "digestTruncated:%t, find:%t}",
                           quoted(q.database), quoted(q.collection), quoted(q.method), quoted(q.args), quoted(q.query),
                           quoted(q.fields), q.digestTruncated, q.find);
    }
    std::string operator()(const OpReplyMsg& r) const {
      return base::Sprintf("&mongo.OpReplyMsg{errorCode:%s, warnCode:%s, cursorID:0x%x}", quoted(r.errorCode),
                           quoted(r.warnCode), r.cursorID);
    }
    std::string operator()(const OpDbCommandReplyMsg& r) const {
      return base::Sprintf("&mongo.OpDbCommandReplyMsg{errorCode:%s, warnings:%t}", quoted(r.errorCode), r.warnings);
    }
    std::string operator()(const OpUpdateMsg& u) const {
      return base::Sprintf("&mongo.OpUpdateMsg{collection:%s, selector:%s, update:%s}", quoted(u.collection),
                           quoted(u.selector), quoted(u.update));
    }
    std::string operator()(const OpInsertMsg& i) const {
      return base::Sprintf("&mongo.OpInsertMsg{collection:%s}", quoted(i.collection));
    }
    std::string operator()(const OpDeleteMsg& d) const {
      return base::Sprintf("&mongo.OpDeleteMsg{collection:%s, condition:%s, singleRow:%t}", quoted(d.collection),
                           quoted(d.condition), d.singleRow);
    }
    std::string operator()(const OpGetMoreMsg& g) const {
      return base::Sprintf("&mongo.OpGetMoreMsg{collection:%s, cursorID:0x%x}", quoted(g.collection), g.cursorID);
    }
    std::string operator()(const OpKillCursorsMsg& k) const {
      return base::Sprintf("&mongo.OpKillCursorsMsg{cursorID:%v}", k.cursorID);
    }
    std::string operator()(const OpDbCommandMsg& c) const {
      return base::Sprintf("&mongo.OpDbCommandMsg{database:%s, collection:%s, command:%s, queryDigest:%s, args:%s}",
                           quoted(c.database), quoted(c.collection), quoted(c.command), quoted(c.queryDigest),
                           quoted(c.args));
    }
  };
  return std::visit(printer{}, v);
}

}  // namespace qm::mongo
