// What carries secrets and how they are kept in: the one table of masked
// fields (per command, and the HTTP request headers), the masking of a decoded
// command, and the decisions taken from raw bytes alone, which hold whatever
// the parser made of the message.
#include <array>

#include "bson/bson.h"
#include "base/strings.h"
#include "parsebson/parsebson.h"

namespace qm::parsebson {

namespace {

// A name as the table compares it: trimmed and lower-case.
std::string norm(std::string_view s) { return base::Lower(base::TrimSpace(s)); }

// A command name as the table compares it: also without a leading underscore.
std::string commandKey(std::string_view s) {
  std::string n = norm(s);
  if (!n.empty() && n[0] == '_') n.erase(0, 1);
  return n;
}

bool containsFold(std::string_view hay, std::string_view lowerNeedle) {
  if (lowerNeedle.empty() || hay.size() < lowerNeedle.size()) return false;
  for (size_t i = 0; i + lowerNeedle.size() <= hay.size(); ++i) {
    size_t k = 0;
    while (k < lowerNeedle.size() && base::LowerChar(hay[i + k]) == lowerNeedle[k]) ++k;
    if (k == lowerNeedle.size()) return true;
  }
  return false;
}

// Passwords, keys, nonces and SASL payloads of logins and user management.
bool loginField(std::string_view n) {
  return n == "pwd" || n == "password" || n == "payload" || n == "key" || n == "nonce";
}

// Words in the names of fields that hold credentials.
constexpr std::string_view credentialWords[] = {"password", "passwd", "pwd", "secret", "token", "credential"};

// Server parameters that hold credentials (ldapQueryPassword, a key file's
// password, tokens, ...): judged by their names.
bool credentialParameter(std::string_view n) {
  for (std::string_view w : credentialWords)
    if (n.find(w) != std::string_view::npos) return true;
  return n.find("key") != std::string_view::npos;
}

struct MaskedCommand {
  std::string_view name;                 // commandKey form
  bool (*masked)(std::string_view field);  // field: norm form
};

// Every command that takes a password, key or other credential, and the
// fields (at any depth of the command) whose values are masked. A message of
// one of these commands never hands on its raw bytes.
constexpr MaskedCommand maskedCommands[] = {
    {"authenticate", loginField},
    {"saslstart", loginField},
    {"saslcontinue", loginField},
    {"copydbsaslstart", loginField},
    {"copydbgetnonce", loginField},
    {"copydb", loginField},
    {"createuser", loginField},
    {"updateuser", loginField},
    {"setparameter", credentialParameter},
    {"setclusterparameter", credentialParameter},
    {"configsvrsetclusterparameter", credentialParameter},
};

// A handshake's speculativeAuthenticate (at any depth of any command) is the
// first message of a login: every value in it is masked but these.
bool speculativeShown(std::string_view n) {
  return n == "saslstart" || n == "authenticate" || n == "mechanism" || n == "db" || n == "$db";
}
constexpr std::string_view speculativeName = "speculativeauthenticate";

// HTTP request headers whose values are masked in the text of an HTTP request
// seen on the database port.
constexpr std::string_view maskedHeaders[] = {"authorization", "proxy-authorization", "cookie"};

const MaskedCommand* lookup(std::string_view key) {
  for (const MaskedCommand& c : maskedCommands)
    if (c.name == key) return &c;
  return nullptr;
}

// The command name of a document: its first element's name (commandKey form),
// looking inside a $query/query wrapper.
std::string commandName(const bson::Document& d) {
  const bson::Document* cur = &d;
  for (int depth = 0; depth < 4 && !cur->empty(); ++depth) {
    std::string name = commandKey(cur->elems[0].name);
    if (name == "$query" || name == "query") {
      if (const bson::Document* inner = cur->elems[0].value.doc()) {
        cur = inner;
        continue;
      }
    }
    return name;
  }
  return std::string();
}

constexpr int maxDepth = 100;

bool nested(const bson::Value& v) {
  return v.kind() == bson::Kind::Document || v.kind() == bson::Kind::Map || v.kind() == bson::Kind::Array;
}

void maskSpeculative(bson::Value& v) {
  auto elems = [&]() -> std::vector<bson::Elem>* {
    if (auto* d = v.get<bson::Document>()) return &d->elems;
    if (auto* m = v.get<bson::Map>()) return &m->elems;
    return nullptr;
  }();
  if (!elems) {
    v = bson::Value(std::string(SecretMask));
    return;
  }
  for (bson::Elem& e : *elems)
    if (!speculativeShown(norm(e.name)) || nested(e.value)) e.value = bson::Value(std::string(SecretMask));
}

void maskValue(bson::Value& v, bool (*masked)(std::string_view), int depth);

// Whether name, trimmed, is lowerWord in any case (no allocation).
bool isFold(std::string_view name, std::string_view lowerWord) {
  name = base::TrimSpace(name);
  return name.size() == lowerWord.size() && containsFold(name, lowerWord);
}

void maskElems(std::vector<bson::Elem>& elems, bool (*masked)(std::string_view), int depth) {
  for (bson::Elem& e : elems) {
    if (isFold(e.name, speculativeName))
      maskSpeculative(e.value);
    else if (masked && masked(norm(e.name)))
      e.value = bson::Value(std::string(SecretMask));
    else
      maskValue(e.value, masked, depth + 1);
  }
}

// Anything deeper than maxDepth is masked whole.
void maskValue(bson::Value& v, bool (*masked)(std::string_view), int depth) {
  if (depth > maxDepth) {
    if (nested(v)) v = bson::Value(std::string(SecretMask));
    return;
  }
  if (auto* d = v.get<bson::Document>()) {
    maskElems(d->elems, masked, depth);
  } else if (auto* m = v.get<bson::Map>()) {
    maskElems(m->elems, masked, depth);
  } else if (auto* a = v.get<bson::Array>()) {
    for (bson::Value& x : *a) maskValue(x, masked, depth + 1);
  }
}

// The command name of raw BSON bytes (commandKey form): the first element's
// name, inside $query/query wrappers. False when the bytes do not show it.
bool rawCommandName(std::string_view b, std::string& out) {
  for (int depth = 0; depth < 4; ++depth) {
    if (b.size() < 5) return false;
    const uint8_t type = uint8_t(b[4]);
    if (type == 0) {
      out.clear();
      return true;
    }
    const size_t nul = b.find('\0', 5);
    if (nul == std::string_view::npos) return false;
    std::string name = commandKey(b.substr(5, nul - 5));
    if ((name == "$query" || name == "query") && type == 0x03) {
      b = b.substr(nul + 1);
      continue;
    }
    out = std::move(name);
    return true;
  }
  return false;
}

}  // namespace

bool IsSecretCommand(std::string_view name) { return lookup(commandKey(name)) != nullptr; }

void MaskSecrets(bson::Document& d, std::string_view command) {
  if (d.empty()) return;
  const MaskedCommand* c = lookup(commandName(d));
  if (!c && !command.empty()) c = lookup(commandKey(command));
  maskElems(d.elems, c ? c->masked : nullptr, 0);
}

bool CarriesSecrets(std::string_view bsonBytes) {
  std::string name;
  if (!rawCommandName(bsonBytes, name)) return true;
  return IsSecretCommand(name) || containsFold(bsonBytes, speculativeName);
}

bool CarriesSecrets(std::string_view verb, std::string_view bsonBytes) {
  return IsSecretCommand(verb) || CarriesSecrets(bsonBytes);
}

bool MayHoldSecrets(std::string_view bytes) {
  if (containsFold(bytes, speculativeName)) return true;
  for (const MaskedCommand& c : maskedCommands)
    if (containsFold(bytes, c.name)) return true;
  for (std::string_view h : maskedHeaders)
    if (containsFold(bytes, h)) return true;
  for (std::string_view w : credentialWords)
    if (containsFold(bytes, w)) return true;
  return containsFold(bytes, "nonce") || containsFold(bytes, "payload");
}

std::string MaskHTTPHeaders(std::string_view head) {
  std::string out;
  out.reserve(head.size());
  bool masking = false;  // inside a masked header (its folded continuation lines too)
  for (size_t pos = 0; pos <= head.size();) {
    size_t nl = head.find('\n', pos);
    if (nl == std::string_view::npos) nl = head.size();
    std::string_view line = head.substr(pos, nl - pos);
    const bool folded = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!folded) {
      const size_t colon = line.find(':');
      masking = false;
      if (colon != std::string_view::npos) {
        const std::string name = norm(line.substr(0, colon));
        for (std::string_view h : maskedHeaders) masking = masking || name == h;
        if (masking) line = line.substr(0, colon + 1);
      }
    }
    if (masking) {
      if (!folded) {
        out.append(line);
        out += ' ';
        out += SecretMask;
      }
    } else {
      out.append(line);
    }
    if (nl < head.size() && !(masking && folded)) out += '\n';
    pos = nl + 1;
  }
  return out;
}

}  // namespace qm::parsebson
