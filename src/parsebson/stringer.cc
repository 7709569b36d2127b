// BsonStringer: the sample text of a command, rendered only when asked for.
#include "bson/bson.h"
#include "log/log.h"
#include "parsebson/parsebson.h"

namespace qm::parsebson {

namespace {

inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string quoteArg(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') o += '\\';
    o += c;
  }
  o += '"';
  return o;
}

// Rewrites the ordered-document form {"Name":k,"Value":v} into {k:v}.
std::string rewriteNameValue(std::string_view s) {
  static constexpr std::string_view nameTok = "{\"Name\":", valueTok = ",\"Value\":";
  std::string out;
  // Both tokens are replaced by a single character, so the output never outgrows this reservation.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    // For example, {"Name":"a","Value":1} becomes {"a":1}. Near the end, compare looks only at the
    // characters that are left, so a short tail does not match and is copied.
    if (s.compare(i, nameTok.size(), nameTok) == 0) {
      out += '{';
      i += nameTok.size();
    } else if (s.compare(i, valueTok.size(), valueTok) == 0) {
      out += ':';
      i += valueTok.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return o;
}

// The command name of a document: its first element's name, lower-cased and
// without a leading underscore, looking inside a $query/query wrapper.
std::string commandName(const bson::Document& d) {
  const bson::Document* cur = &d;
  // Follows at most four wrappers; deeper nesting, or an empty document at any step, gives an
  // empty name. A first element called _isMaster gives ismaster.
  for (int depth = 0; depth < 4 && !cur->empty(); ++depth) {
    std::string name = lower(trim(cur->elems[0].name));
    if (!name.empty() && name[0] == '_') name.erase(0, 1);
    if (name == "$query" || name == "query") {
      // When the value is not a document there is nothing to unwrap, and query itself is returned
      // as the name.
      if (const bson::Document* inner = cur->elems[0].value.doc()) {
        cur = inner;
        continue;
      }
    }
    return name;
  }
  return std::string();
}

bool secretField(std::string_view name) {
  std::string n = lower(trim(name));
  return n == "pwd" || n == "password" || n == "payload" || n == "key" || n == "nonce";
}

void maskValue(bson::Value& v, int depth);

// A secret field is replaced whole, whatever type its value has; other fields are searched one
// level deeper.
void maskElems(std::vector<bson::Elem>& elems, int depth) {
  for (bson::Elem& e : elems) {
    if (secretField(e.name))
      e.value = bson::Value(std::string(SecretMask));
    else
      maskValue(e.value, depth + 1);
  }
}

// Replaces the secret values found in nested documents and arrays (bounded
// depth: anything deeper is masked whole).
void maskValue(bson::Value& v, int depth) {
  // Stops the recursion so that deeply nested input can't exhaust the stack. Scalars at this depth
  // have no inner fields and stay as they are.
  if (depth > 100) {
    if (v.kind() == bson::Kind::Document || v.kind() == bson::Kind::Map || v.kind() == bson::Kind::Array)
      v = bson::Value(std::string(SecretMask));
    return;
  }
  if (auto* d = v.get<bson::Document>()) {
    maskElems(d->elems, depth);
  } else if (auto* m = v.get<bson::Map>()) {
    maskElems(m->elems, depth);
  } else if (auto* a = v.get<bson::Array>()) {
    // Array elements carry no field name, so only documents nested in them can have something
    // masked.
    for (bson::Value& x : *a) maskValue(x, depth + 1);
  }
}

}  // namespace

bool IsSecretCommand(std::string_view name) {
  std::string n = lower(trim(name));
  if (!n.empty() && n[0] == '_') n.erase(0, 1);
  return n == "authenticate" || n == "saslstart" || n == "saslcontinue" || n == "createuser" || n == "updateuser" ||
         n == "copydbsaslstart" || n == "copydbgetnonce" || n == "copydb";
}

namespace {

// The handshake of a driver that authenticates speculatively carries the first
// message of the authentication in speculativeAuthenticate.
bool isHandshake(const std::string& name) { return name == "ismaster" || name == "hello"; }

// Returns a pointer into elems, valid only until that vector changes, or null when the field is
// absent.
bson::Value* speculativeAuth(std::vector<bson::Elem>& elems) {
  for (bson::Elem& e : elems)
    if (lower(trim(e.name)) == "speculativeauthenticate") return &e.value;
  return nullptr;
}

}  // namespace

void MaskSecrets(bson::Document& d) {
  if (d.empty()) return;
  const std::string name = commandName(d);
  if (IsSecretCommand(name)) {
    maskElems(d.elems, 0);
  } else if (isHandshake(name)) {
    // Masks just the secret fields inside this one value, so the rest of the handshake stays
    // readable.
    if (bson::Value* v = speculativeAuth(d.elems)) maskValue(*v, 1);
  }
}

bool CarriesSecrets(std::string_view verb, std::string_view bsonBytes) {
  // The verb alone settles this, so the bytes are decoded only for a handshake.
  if (IsSecretCommand(verb)) return true;
  if (!isHandshake(lower(trim(verb)))) return false;
  bson::Document d;
  if (bson::DecodeDocument(bsonBytes, d)) return true;  // undecodable: keep it out
  return speculativeAuth(d.elems) != nullptr;
}

// Builds prefix, method name and "(", then the remaining fields as JSON, then ")". With Collection
// shop.items and a first element count, the text starts with shop.items.count( when Find is not
// set. A decoding or JSON failure is logged and gives an empty text.
std::string BsonStringer::String() const {
  // Works on a copy, because masking and the erase below change the document.
  bson::Document d = BsonD;
  if (d.empty() && !BsonBin.empty()) {
    if (auto err = Decode ? Decode(BsonBin, d) : bson::DecodeDocument(BsonBin, d)) {
      log::Debugln("Unmarshal failed:", err);
      return std::string();
    }
  }
  if (d.empty()) return std::string();
  // Must come before the first element is erased, since the command name that decides the masking
  // is read from it.
  MaskSecrets(d);

  std::string prefix, firstArg;
  // The name is copied because it is used after the erase; firstText points into the document and
  // must not be used past that point.
  std::string firstName = d.elems[0].name;
  const std::string* firstText = d.elems[0].value.str();
  if (!Collection.empty()) {
    prefix = Collection + ".";
  } else if (firstText && !trim(*firstText).empty()) {
    // Without a collection, {find:"items"} gives items.find(), while another command with a single
    // text value shows that text as its quoted argument.
    if (firstName == "find")
      prefix = *firstText + ".";
    else if (d.size() == 1)
      firstArg = quoteArg(*firstText);
  } else if (!Wrapped.empty() && !Find && (firstName == "$query" || firstName == "query")) {
    firstName = Wrapped;
  }

  std::string text;
  if (Find) {
    text = prefix + "find(" + firstArg;
  } else {
    text = prefix + firstName + "(" + firstArg;
    // The first element is already in the text as the method name, so it must not appear again
    // among the arguments. In the Find case it is kept as part of the query.
    d.elems.erase(d.elems.begin());
    if (const MongoMethodDesc* desc = LookupMethod(lower(firstName)); desc && desc->CollExtractor)
      desc->CollExtractor(d);
  }

  if (!d.empty()) {
    auto [json, err] = bson::MarshalJSON(d);
    if (err) {
      log::Warnln("MarshalJSON failed:", err);
      return std::string();
    }
    std::string_view body = trim(json);
    std::string r = rewriteNameValue(body);
    std::string_view rv = trim(r);
    // Drops the outer array brackets, as the parentheses already enclose the arguments. The size
    // test keeps a lone bracket from counting as both ends.
    if (rv.size() > 1 && rv.front() == '[' && rv.back() == ']') rv = rv.substr(1, rv.size() - 2);
    text += rv;
  }
  text += ')';
  return text;
}

}  // namespace qm::parsebson
