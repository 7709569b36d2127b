// BsonStringer: the sample text of a command, rendered only when asked for.
#include "bson/bson.h"
#include "base/strings.h"
#include "log/log.h"
#include "parsebson/parsebson.h"

namespace qm::parsebson {

namespace {


// Escapes only backslashes and double quotes: a"b becomes "a\"b". Other characters, line breaks
// included, pass unchanged.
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
  // Plain text matching is enough because JSON escapes quotes inside strings, so neither token can
  // occur within a string value.
  static constexpr std::string_view nameTok = "{\"Name\":", valueTok = ",\"Value\":";
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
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

}  // namespace

std::string BsonStringer::String() const {
  // Works on a copy, since masking and the removal of elements below change the document.
  bson::Document d = BsonD;
  if (d.empty() && !BsonBin.empty()) {
    if (auto err = Decode ? Decode(BsonBin, d) : bson::DecodeDocument(BsonBin, d)) {
      log::Debugln("Unmarshal failed:", err);
      return std::string();
    }
  }
  if (d.empty()) return std::string();
  // Must come before any text is taken from d, including the first argument.
  MaskSecrets(d, Command);

  std::string prefix, firstArg;
  std::string firstName = d.elems[0].name;
  // Points into d, so it may be used only until the first element is erased; firstName is a copy
  // and outlives that.
  const std::string* firstText = d.elems[0].value.str();
  if (!Collection.empty()) {
    prefix = Collection + ".";
  } else if (firstText && !base::TrimSpace(*firstText).empty()) {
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
    // The first element has become the method name. In find mode it belongs to the query and
    // stays.
    d.elems.erase(d.elems.begin());
    if (const MongoMethodDesc* desc = LookupMethod(base::Lower(firstName)); desc && desc->CollExtractor)
      desc->CollExtractor(d);
  }

  if (!d.empty()) {
    auto [json, err] = bson::MarshalJSON(d);
    if (err) {
      log::Warnln("MarshalJSON failed:", err);
      return std::string();
    }
    std::string_view body = base::TrimSpace(json);
    std::string r = rewriteNameValue(body);
    std::string_view rv = base::TrimSpace(r);
    // The document arrives as an array of pairs: [{"Name":"limit","Value":5}] is rewritten to
    // [{"limit":5}], and without the brackets the call reads people.find({"limit":5}).
    if (rv.size() > 1 && rv.front() == '[' && rv.back() == ']') rv = rv.substr(1, rv.size() - 2);
    text += rv;
  }
  text += ')';
  return text;
}

}  // namespace qm::parsebson
