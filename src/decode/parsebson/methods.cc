// The method table: every known MongoDB command by lower-case name.
#include "parsebson/parsebson.h"

namespace qm::parsebson {

namespace {

// Every known command.
const char* const knownCommands[] = {
    "aggregate", "count", "distinct", "group", "mapreduce", "geonear", "geosearch", "geowalk", "delete",
    "eval", "find", "findandmodify", "getlasterror", "getmore", "getpreverror", "insert", "killcursors",
    "parallelcollectionscan", "reseterror", "update", "plancachelistfilters", "plancachesetfilter",
    "plancacheclearfilters", "plancachelistqueryshapes", "plancachelistplans", "plancacheclear", "logout",
    "authenticate", "copydbgetnonce", "getnonce", "authschemaupgrade", "saslstart", "saslcontinue",
    "copydbsaslstart", "createuser", "updateuser", "dropuser", "dropallusersfromdatabase", "grantrolestouser",
    "revokerolesfromuser", "usersinfo", "createrole", "updaterole", "droprole", "dropallrolesfromdatabase",
    "grantprivilegestorole", "revokeprivilegesfromrole", "grantrolestorole", "revokerolesfromrole",
    "rolesinfo", "invalidateusercache", "replsetfreeze", "replsetgetstatus", "replsetinitiate",
    "replsetmaintenance", "replsetreconfig", "replsetstepdown", "replsetsyncfrom", "resync", "applyops",
    "ismaster", "replsetgetconfig", "flushrouterconfig", "addshard", "balancerstart", "balancerstatus",
    "balancerstop", "cleanuporphaned", "checkshardingindex", "enablesharding", "listshards", "removeshard",
    "getshardmap", "getshardversion", "mergechunks", "setshardversion", "shardcollection", "shardingstate",
    "unsetsharding", "split", "splitchunk", "splitvector", "mediankey", "movechunk", "moveprimary",
    "isdbgrid", "addshardtozone", "removeshardfromzone", "updatezonekeyrange", "renamecollection", "copydb",
    "dropdatabase", "listcollections", "drop", "create", "clone", "clonecollection",
    "clonecollectionascapped", "converttocapped", "filemd5", "createindexes", "listindexes", "dropindexes",
    "deleteindexes", "fsync", "clean", "connpoolsync", "connectionstatus", "compact", "collmod", "reindex",
    "setparameter", "getparameter", "repairdatabase", "repaircursor", "touch", "shutdown", "logrotate",
    "killop", "setfeaturecompatibilityversion", "explain", "listdatabases", "dbhash", "driveroidtest",
    "listcommands", "availablequeryoptions", "buildinfo", "collstats", "connpoolstats", "shardconnpoolstats",
    "dbstats", "cursorinfo", "datasize", "diaglogging", "getcmdlineopts", "netstat", "ping", "profile",
    "validate", "top", "indexstats", "whatsmyuri", "getlog", "hostinfo", "serverstatus", "features", "isself",
    "currentop", "getfreemonitoringstatus", "handshake", "recvchunkabort", "recvchunkcommit",
    "recvchunkstart", "recvchunkstatus", "replsetfresh", "mapreduce.shardedfinish", "transfermods",
    "replsetheartbeat", "replsetgetrbid", "migrateclone", "replsetelect", "writebacksqueued",
    "writebacklisten", "configsvrbalancerstatus", "testdistlockwithskew", "testdistlockwithsynccluster",
    "captrunc", "emptycapped", "godinsert", "hashbsonelement", "journallatencytest", "sleep", "replsettest",
    "forceerror", "skewclockcommand", "configurefailpoint", "logapplicationmessage", "replsetupdateposition",
    "appendoplognote", "dotxn", "refreshlogicalsessioncachenow", "committransaction", "aborttransaction",
    "preparetransaction", "clearlog", "endsessions",
};

// Commands whose digest starts with the collection they name.
const char* const collectionCommands[] = {
    "aggregate", "count", "distinct", "mapreduce", "geonear", "geosearch", "delete", "find", "findandmodify",
    "getmore", "insert", "killcursors", "parallelcollectionscan", "update", "plancachelistfilters",
    "plancachesetfilter", "plancacheclearfilters", "plancachelistqueryshapes", "plancachelistplans",
    "plancacheclear", "cleanuporphaned", "mergechunks", "shardcollection", "split", "movechunk",
    "renamecollection", "drop", "create", "clonecollection", "clonecollectionascapped", "converttocapped",
    "createindexes", "listindexes", "dropindexes", "deleteindexes", "compact", "collmod", "reindex", "touch",
    "collstats", "datasize", "indexstats",
};

// Builds the table in layers: a default descriptor for each known name, then the collection flag,
// then the settings of single commands. The later layers use at(), which throws std::out_of_range
// for an absent key, so a name must be in knownCommands before it is used in collectionCommands or
// in the lines below.
std::unordered_map<std::string, MongoMethodDesc> buildTable() {
  std::unordered_map<std::string, MongoMethodDesc> t;
  // The element count is taken from the array, so it follows the list as names are added, and the
  // map need not rehash while it is filled.
  t.reserve(sizeof(knownCommands) / sizeof(knownCommands[0]));
  // emplace keeps the first entry when a name is repeated, so a duplicate in the list changes
  // nothing.
  for (const char* n : knownCommands) t.emplace(n, MongoMethodDesc{});
  // Names missing from the second list, such as "group" and "ping", keep the descriptor's default
  // for this flag.
  for (const char* n : collectionCommands) t.at(n).HasCollection = true;
  // In MongoDB's delete, insert and update commands, "deletes", "documents" and "updates" name the
  // arrays that carry the statements or documents. In findandmodify the field is "update", in the
  // singular.
  t.at("delete").TroublesomeField = "deletes";
  t.at("find").ItsAfind = true;
  // Each assignment sets one member and leaves the others alone, so findandmodify ends up with the
  // collection flag, this flag and a field name.
  t.at("findandmodify").ItsAfind = true;
  t.at("findandmodify").TroublesomeField = "update";
  // The value of a getMore command is the cursor id, and the collection stands in a field of its
  // own, so this command needs its own extractor. The collection flag from the loop above stays
  // set.
  t.at("getmore").CollExtractor = GetMoreCollection;
  t.at("insert").TroublesomeField = "documents";
  // killcursors has both the collection flag and its own arguments extractor. authenticate and
  // saslstart get an extractor too, but are not among the collection commands.
  t.at("killcursors").ArgsExtractor = KillCursorsArgs;
  t.at("update").TroublesomeField = "updates";
  t.at("authenticate").ArgsExtractor = AuthenticateArgs;
  t.at("saslstart").ArgsExtractor = SaslStartArgs;
  t.at("replsetgetstatus").IgnoreWarnings = true;
  return t;
}

}  // namespace

// Every call returns the same map. It is const once built, so threads can look names up in it
// without a lock.
const std::unordered_map<std::string, MongoMethodDesc>& MethodTable() {
  // Built on the first call. The language makes other threads that arrive meanwhile wait until it
  // is complete, and if building throws, the next call tries again.
  static const std::unordered_map<std::string, MongoMethodDesc> table = buildTable();
  return table;
}

// The match is exact and the keys are lower-case, so the caller must lower the name first:
// "findandmodify" is found, "findAndModify" is not. The result points into the static table, so it
// stays valid between calls and must not be freed.
const MongoMethodDesc* LookupMethod(std::string_view lowerName) {
  const auto& t = MethodTable();
  // The map is keyed by std::string and its find takes that type, so the view is copied into a
  // temporary for each lookup.
  auto it = t.find(std::string(lowerName));
  // An unknown command gives null, which callers must test before using the descriptor.
  return it == t.end() ? nullptr : &it->second;
}

}  // namespace qm::parsebson
