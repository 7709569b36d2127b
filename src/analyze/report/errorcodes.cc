// The server's names of its error codes: the one table every report form
// reads ("11000" -> DuplicateKey).
#include <algorithm>
#include <charconv>
#include <iterator>

#include "report/report.h"

namespace qm::report {

namespace {

// The names are string literals, so a pointer or view to one stays valid for the whole run of the
// program.
struct CodeName {
  int code;
  const char* name;
};

// Sorted by code.
constexpr CodeName kCodes[] = {
    {1, "InternalError"},
    {2, "BadValue"},
    {4, "NoSuchKey"},
    {5, "GraphContainsCycle"},
    {6, "HostUnreachable"},
    {7, "HostNotFound"},
    {8, "UnknownError"},
    {9, "FailedToParse"},
    {10, "CannotMutateObject"},
    {11, "UserNotFound"},
    {12, "UnsupportedFormat"},
    {13, "Unauthorized"},
    {14, "TypeMismatch"},
    {15, "Overflow"},
    {16, "InvalidLength"},
    {17, "ProtocolError"},
    {18, "AuthenticationFailed"},
    {20, "IllegalOperation"},
    {22, "InvalidBSON"},
    {24, "LockTimeout"},
    {26, "NamespaceNotFound"},
    {27, "IndexNotFound"},
    {28, "PathNotViable"},
    {31, "RoleNotFound"},
    {33, "PrivilegeNotFound"},
    {40, "ConflictingUpdateOperators"},
    {43, "CursorNotFound"},
    {46, "LockBusy"},
    {48, "NamespaceExists"},
    {50, "MaxTimeMSExpired"},
    {51, "ManualInterventionRequired"},
    {52, "DollarPrefixedFieldName"},
    {53, "InvalidIdField"},
    {54, "NotSingleValueField"},
    {55, "InvalidDBRef"},
    {56, "EmptyFieldName"},
    {57, "DottedFieldName"},
    {59, "CommandNotFound"},
    {61, "ShardKeyNotFound"},
    {63, "StaleShardVersion"},
    {64, "WriteConcernFailed"},
    {65, "MultipleErrorsOccurred"},
    {66, "ImmutableField"},
    {67, "CannotCreateIndex"},
    {68, "IndexAlreadyExists"},
    {70, "ShardNotFound"},
    {72, "InvalidOptions"},
    {73, "InvalidNamespace"},
    {74, "NodeNotFound"},
    {76, "NoReplicationEnabled"},
    {78, "CommandResultSchemaViolation"},
    {79, "UnknownReplWriteConcern"},
    {85, "IndexOptionsConflict"},
    {86, "IndexKeySpecsConflict"},
    {89, "NetworkTimeout"},
    {90, "CallbackCanceled"},
    {91, "ShutdownInProgress"},
    {93, "InvalidReplicaSetConfig"},
    {94, "NotYetInitialized"},
    {95, "NotSecondary"},
    {96, "OperationFailed"},
    {100, "UnsatisfiableWriteConcern"},
    {112, "WriteConflict"},
    {115, "CommandNotSupported"},
    {117, "ConflictingOperationInProgress"},
    {118, "NamespaceNotSharded"},
    {121, "DocumentValidationFailure"},
    {125, "CommandFailed"},
    {133, "FailedToSatisfyReadPreference"},
    {134, "ReadConcernMajorityNotAvailableYet"},
    {136, "CappedPositionLost"},
    {139, "JSInterpreterFailure"},
    {143, "CursorInUse"},
    {146, "ExceededMemoryLimit"},
    {148, "ReadConcernMajorityNotEnabled"},
    {150, "StaleEpoch"},
    {166, "CommandNotSupportedOnView"},
    {167, "OptionNotSupportedOnView"},
    {168, "InvalidPipelineOperator"},
    {175, "QueryPlanKilled"},
    {189, "PrimarySteppedDown"},
    {206, "NoSuchSession"},
    {211, "KeyNotFound"},
    {215, "DatabaseDropPending"},
    {225, "TransactionTooOld"},
    {237, "CursorKilled"},
    {238, "NotImplemented"},
    {239, "SnapshotTooOld"},
    {241, "ConversionFailure"},
    {244, "TransactionAborted"},
    {246, "SnapshotUnavailable"},
    {251, "NoSuchTransaction"},
    {256, "TransactionCommitted"},
    {257, "TransactionTooLarge"},
    {260, "InvalidResumeToken"},
    {261, "TooManyLogicalSessions"},
    {262, "ExceededTimeLimit"},
    {263, "OperationNotSupportedInTransaction"},
    {279, "ClientDisconnect"},
    {280, "ChangeStreamFatalError"},
    {286, "ChangeStreamHistoryLost"},
    {292, "QueryExceededMemoryLimitNoDiskUseAllowed"},
    {10107, "NotWritablePrimary"},
    {10334, "BSONObjectTooLarge"},
    {11000, "DuplicateKey"},
    {11600, "InterruptedAtShutdown"},
    {11601, "Interrupted"},
    {11602, "InterruptedDueToReplStateChange"},
    {12586, "BackgroundOperationInProgressForDatabase"},
    {12587, "BackgroundOperationInProgressForNamespace"},
    {13297, "DatabaseDifferCase"},
    {13388, "StaleConfig"},
    {13435, "NotPrimaryNoSecondaryOk"},
    {13436, "NotPrimaryOrSecondary"},
    {14031, "OutOfDiskSpace"},
    {17280, "KeyTooLong"},
};

// Checks each neighbouring pair at compile time. The comparison is >=, so a code listed twice
// fails just as a misplaced one does, and each code has at most one name.
constexpr bool sortedByCode() {
  for (size_t i = 1; i < std::size(kCodes); i++)
    if (kCodes[i - 1].code >= kCodes[i].code) return false;
  return true;
}
// ErrorName's binary search relies on this order. Adding an entry for 19 after the one for 20, for
// instance, stops the build instead of making lookups miss.
static_assert(sortedByCode(), "kCodes must be sorted by code");

}  // namespace

// Parses the whole text as a decimal int and searches kCodes for it. Returns an empty view when
// the text is not a number or the code has no entry; otherwise the view points into the static
// table, so the caller need not keep code alive.
std::string_view ErrorName(std::string_view code) {
  int n = 0;
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), n);
  // from_chars reports no error when it stops early, so the end pointer must be checked too:
  // "11000x" parses as 11000 but leaves p at the x and is refused. Empty text and values too large
  // for int are caught by ec.
  if (ec != std::errc() || p != code.data() + code.size()) return {};
  auto it = std::lower_bound(std::begin(kCodes), std::end(kCodes), n,
                             [](const CodeName& c, int v) { return c.code < v; });
  // lower_bound gives the first entry whose code is not below n, which need not be a match: 3
  // lands on the entry for 4, and 20000 lands on the end, which must be tested before it is
  // dereferenced.
  if (it == std::end(kCodes) || it->code != n) return {};
  return it->name;
}

// Joins the code and its name for display: "11000" becomes "11000 DuplicateKey". A code that
// ErrorName can't resolve comes back unchanged, so the reader still sees what was recorded.
std::string ErrorLabel(const std::string& code) {
  std::string_view name = ErrorName(code);
  if (name.empty()) return code;
  return code + " " + std::string(name);
}

}  // namespace qm::report
