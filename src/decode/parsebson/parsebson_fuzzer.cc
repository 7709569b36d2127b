// libFuzzer target: BSON decoding in all three forms, the extended-JSON writer,
// command parsing at every digest level, field-list digests, sample text and
// the secret decisions.
// The first input byte picks the levels and the mode; the rest is the document.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bson/bson.h"
#include "log/log.h"
#include "mongodigest/digestlevel.h"
#include "mongodigest/mongodigest.h"
#include "parsebson/parsebson.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    log::SetLevel(log::DISABLED);
    mongodigest::SetCollapsePrefixes({"tmp_", "cache."});
    return true;
  }();
  (void)once;
  if (size < 1) return 0;
  const uint8_t ctl = data[0];
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  mongodigest::SetLevels(ctl & 3, (ctl >> 2) & 3);
  mongodigest::SetMaxDigestLength((ctl & 0x20) ? 24 : 2048);
  const bool findMode = ctl & 0x10;

  bson::Document doc;
  size_t consumed = 0;
  if (!bson::DecodeDocument(in, doc, &consumed)) {
    if (consumed > in.size()) __builtin_trap();
    auto json = bson::MarshalJSON(doc);
    if (!json.second && (json.first.empty() || json.first.back() != '\n')) __builtin_trap();
    bson::Document copy = doc;
    auto r = parsebson::QueryDigest(&copy, findMode);
    if (r.digest.size() > size_t(mongodigest::MaxDigestLength()) && r.digest != "corrupt query") __builtin_trap();
    (void)mongodigest::QueryID(r.digest);
    (void)parsebson::FieldListDigest(&doc, ctl & 0x40);
    parsebson::BsonStringer s{doc, "", r.collection, r.wrapped, findMode};
    (void)s.String();
    (void)doc.GoString();
  }
  // The decisions from raw bytes read any bytes; a document whose command is
  // in the table never leaves its bytes to be handed on.
  const bool secret = parsebson::CarriesSecrets(in);
  if (!doc.empty() && parsebson::IsSecretCommand(doc.elems[0].name) && !secret) __builtin_trap();
  (void)parsebson::MayHoldSecrets(in);
  (void)parsebson::MaskHTTPHeaders(in);
  std::vector<bson::RawElement> raw;
  const bool splits = !bson::DecodeRaw(in, raw);
  if (splits) {
    for (const auto& e : raw) {
      bson::Value v;
      if (!bson::DecodeValue(e, v)) {
        (void)bson::MarshalJSON(v);
        (void)bson::TypeName(v);
      }
    }
  }
  {
    // The named scan gives DecodeRaw's verdict and the last element of each
    // name (names taken from the input itself, and one that is absent).
    std::string_view names[3] = {"code", "", ""};
    if (raw.size() > 0) names[1] = raw[0].name;
    if (raw.size() > 1) names[2] = raw.back().name;
    bson::FoundValue found[3];
    size_t elements = 0, consumed = 0;
    if (bool(bson::FindLastRaw(in, names, found, elements, consumed)) == splits) __builtin_trap();
    if (splits && (elements != raw.size() || consumed != size_t(bson::DeclaredLength(in).len))) __builtin_trap();
    for (size_t i = 0; i < 3; i++) {
      const bson::RawElement* last = nullptr;
      for (const auto& e : raw)
        if (e.name == names[i]) last = &e;
      if (!last ? found[i].kind != 0
                : found[i].kind != last->kind || found[i].data != last->data.data() || found[i].size != last->data.size())
        __builtin_trap();
    }
  }
  {
    // The byte-level digest equals the digest over the decoded tree.
    size_t checked = 0;
    const bool ok = bson::CheckDocument(in, &checked);
    bson::Document again;
    size_t decodedLen = 0;
    const bool decodes = !bson::DecodeDocument(in, again, &decodedLen);
    if (ok != decodes || (ok && checked != decodedLen)) __builtin_trap();
    // The one-pass check gives the same verdict and DecodeRaw's elements.
    size_t checkedRaw = 0;
    std::vector<bson::RawElement> top, split;
    if (bson::CheckDocumentRaw(in, checkedRaw, top) != ok || (ok && checkedRaw != checked)) __builtin_trap();
    if (ok) {
      if (bson::DecodeRaw(in.substr(0, checked), split) || split.size() != top.size()) __builtin_trap();
      for (size_t i = 0; i < top.size(); i++)
        if (top[i].name != split[i].name || top[i].kind != split[i].kind || top[i].data != split[i].data)
          __builtin_trap();
    } else if (!top.empty()) {
      __builtin_trap();
    }
    // The outlines written by the check are AppendOutline's.
    std::string outlines;
    std::vector<bson::RawElement> outlined;
    if (bson::CheckDocumentRaw(in, checkedRaw, outlined, &outlines, 4096) != ok || outlined.size() != top.size())
      __builtin_trap();
    for (const auto& e : outlined) {
      if (e.outlineLen == bson::RawElement::NoOutline) {
        if ((e.kind == 0x03 || e.kind == 0x04) && outlines.size() <= 4096) __builtin_trap();
        continue;
      }
      std::string want;
      if (!bson::AppendOutline(e.data, want, SIZE_MAX) || outlines.substr(e.outlineAt, e.outlineLen) != want)
        __builtin_trap();
    }
    // Leaving out the outlines the digest does not use changes no verdict and
    // no element.
    std::string fewer;
    std::vector<bson::RawElement> some;
    if (bson::CheckDocumentRaw(in, checkedRaw, some, &fewer, 4096, &parsebson::OutlineUnused) != ok ||
        some.size() != top.size())
      __builtin_trap();
    for (size_t i = 0; i < some.size(); i++)
      if (some[i].data != top[i].data || some[i].kind != top[i].kind ||
          (parsebson::OutlineUnused(some[i].name) && some[i].outlineLen != bson::RawElement::NoOutline))
        __builtin_trap();
    auto a = parsebson::QueryDigestBytes(in, findMode), b = parsebson::QueryDigestTree(in, findMode);
    if (a.digest != b.digest || a.method != b.method || a.collection != b.collection || a.args != b.args ||
        a.wrapped != b.wrapped || a.truncated != b.truncated || a.length != b.length || !(a.tags == b.tags))
      __builtin_trap();
    if (decodes && parsebson::FieldListDigestBytes(in, ctl & 0x40).first != parsebson::FieldListDigest(&again, ctl & 0x40))
      __builtin_trap();
  }
  parsebson::BsonStringer fromBytes{{}, std::string(in), "", "find", false};
  (void)fromBytes.String();
  for (std::string_view part : {in.substr(0, 64), in}) {
    (void)mongodigest::DigestString(part);
    (void)mongodigest::ScrubOriginTag(part);
    std::vector<digest::Tag> tags;
    parsebson::AppendTagsFromComment(part, tags);
    (void)parsebson::ReadScram(part, "1");
    (void)parsebson::ReadPlain(part);
  }
  return 0;
}
