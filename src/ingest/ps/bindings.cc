/*
 * Turns binding texts into normalised lists and back, and compares them. ParseBindings splits off
 * the namespace, cuts the rest at commas and hands the pieces to normalizeBinds, where one bad
 * piece voids the whole result. String rebuilds the text, and Equal compares those texts.
 */
#include "ps/bindings.h"

#include <algorithm>

#include "xnet/xnet.h"

namespace qm::ps {

std::string Bindings::String() const {
  std::string binds;
  for (size_t i = 0; i < bind.size(); i++) {
    if (i) binds += ',';
    binds += bind[i];
  }
  if (namespace_.empty()) return binds;
  return namespace_ + "@(" + binds + ")";
}

bool Bindings::Contains(const Bindings& other) const {
  if (namespace_ != other.namespace_) return false;
  if (bind.size() < other.bind.size()) return false;
  // With equal counts the order matters, as the texts are compared; only a longer list gets the
  // membership search below.
  if (bind.size() == other.bind.size()) return Equal(other);
  for (const auto& b : other.bind)
    if (std::find(bind.begin(), bind.end(), b) == bind.end()) return false;
  return true;
}

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->Contains(*b);
}

std::optional<std::vector<std::string>> normalizeBinds(const std::vector<std::string_view>& binds, bool resolve) {
  std::vector<std::string> out;
  for (std::string_view b : binds) {
    if (resolve) {
      auto got = xnet::GetOrResolveBindStr(b);
      if (got.empty()) return std::nullopt;
      // One host name can yield several addresses, and all are kept.
      out.insert(out.end(), got.begin(), got.end());
    } else {
      std::string got = xnet::GetBindStr(b);
      if (got.empty()) return std::nullopt;
      out.push_back(std::move(got));
    }
  }
  // Equal depends on order, so sorting makes results comparable whatever order the lookups gave.
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  std::string ns;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    size_t at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 1) != std::string_view::npos) return std::nullopt;
    std::string_view first = text.substr(0, at), second = text.substr(at + 2);
    // The size check rejects "x@()", where second is just ")".
    if (first.empty() || second.size() < 2 || second.back() != ')') return std::nullopt;
    ns = std::string(first);
    list = second.substr(0, second.size() - 1);
  }
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty pieces are kept: a trailing comma leaves an empty last piece for normalizeBinds to
  // judge.
  while (true) {
    size_t comma = list.find(',', start);
    parts.push_back(list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  auto binds = normalizeBinds(parts, resolve);
  if (!binds || binds->empty()) return std::nullopt;
  return Bindings{std::move(*binds), std::move(ns)};
}

}  // namespace qm::ps
