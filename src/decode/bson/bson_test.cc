/*
 * Feeds hand-built BSON bytes to the decoders and compares verdicts, values and JSON text with
 * fixed answers or with a second decoder. DecodeRaw is the reference for FindLastRaw, and
 * AppendOutline for the outlines that CheckDocumentRaw writes while it checks. The global operator
 * new is replaced to record the largest allocation. Mind the two result styles: a base::Error is
 * true on failure, so EXPECT_FALSE(DecodeDocument(...)) expects success, while CheckDocumentRaw
 * and AppendOutline return true on success.
 */
#include "bson/bson.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "bson/bsontest.h"

// The largest single allocation made by this test binary, to show that a
// document claiming a huge size never allocates that size. Sanitizer builds
// keep their own allocator (replacing it there mixes allocators).
#if defined(__SANITIZE_ADDRESS__)
#define QM_COUNT_ALLOCS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature, GCC through the macro tested above. The test
// is nested because a preprocessor without __has_feature could not parse the call in the same
// condition.
#define QM_COUNT_ALLOCS 0
#endif
#endif
#ifndef QM_COUNT_ALLOCS
#define QM_COUNT_ALLOCS 1
#endif

// Atomic because operator new can be called from several threads at once. It is
// constant-initialized, so allocations made by static constructors already find it ready.
static std::atomic<size_t> largestAlloc{0};
#if QM_COUNT_ALLOCS
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Takes its memory from malloc, since allocating with new in here would call itself. The default
// array form of new forwards to this function, so arrays are measured too.
void* operator new(size_t n) {
  size_t cur = largestAlloc.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends once n is stored or another thread has stored
  // something at least as large.
  while (n > cur && !largestAlloc.compare_exchange_weak(cur, n)) {
  }
  // malloc(0) may return null, which would look like exhausted memory; operator new has to give a
  // non-null pointer for size 0.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both the plain and the sized form are replaced, since the compiler may call either one and
// memory from malloc must go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace qm::bson {
namespace {

using test::Builder;
using test::D;

// Copies the bytes as they lie in memory, so it yields BSON's little-endian order on a
// little-endian host.
std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Runs each broken input through the full decoder and the raw splitter, which promise different
// amounts of checking.
TEST(Decode, MalformedDocumentsFailWithoutCrashing) {
  // Twelve bytes: 4 of length, 1 of kind, 2 of name with its zero, 4 of value and the closing
  // zero.
  const std::string good = D().Int32("a", 1).Bytes();
  std::string noTerminator = good;
  noTerminator.back() = 1;
  // The element takes 7 bytes and two zeros follow, so the first zero ends the list one byte
  // before the declared end of 13. The explicit count 9 keeps the embedded zeros, and the split
  // literal stops the hex escape from swallowing the "a".
  std::string shortElems = le32(13) + std::string("\x10" "a\0\x01\0\0\0\0\0", 9);  // extra byte before the end
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Inputs that start with le32 set the document's own length; those made with put carry a chosen
  // payload under a chosen kind. A string's length counts its trailing zero, so 0 is already too
  // small. In the regex case the last zero has to close the document, which leaves none for the
  // options.
  const Case cases[] = {
      {"empty input", ""},
      {"three bytes", std::string("\x05\0\0", 3)},
      {"declared length 4", le32(4)},
      {"declared length 4 with terminator", le32(4) + std::string(1, '\0')},
      {"negative length", le32(-5) + std::string(1, '\0')},
      {"length beyond input", le32(100) + std::string(1, '\0')},
      {"last byte not zero", noTerminator},
      {"elements do not end at terminator", shortElems},
      {"element cut inside value", le32(9) + std::string("\x10" "a\0\x01\0", 5)},
      {"name without zero", le32(8) + std::string("\x10" "abc", 4)},
      {"string length 0", D().put(0x02, "s", le32(0) + std::string(1, '\0')).Bytes()},
      {"string length negative", D().put(0x02, "s", le32(-1) + std::string(1, '\0')).Bytes()},
      {"string overruns", D().put(0x02, "s", le32(50) + "ab" + std::string(1, '\0')).Bytes()},
      {"string without trailing zero", D().put(0x02, "s", le32(3) + "abc").Bytes()},
      {"binary negative length", D().put(0x05, "b", le32(-1) + std::string(1, '\0')).Bytes()},
      {"binary overruns", D().put(0x05, "b", le32(10) + std::string("\0ab", 3)).Bytes()},
      {"binary without subtype", D().put(0x05, "b", le32(0)).Bytes()},
      {"boolean 2", D().put(0x08, "t", std::string(1, '\2')).Bytes()},
      {"objectid short", D().put(0x07, "o", "12345").Bytes()},
      {"embedded doc length 4", D().put(0x03, "d", le32(4)).Bytes()},
      {"embedded doc overruns parent", D().put(0x03, "d", le32(30) + std::string(1, '\0')).Bytes()},
      {"code with scope too short", D().put(0x0F, "c", le32(8) + le32(1) + std::string(1, '\0')).Bytes()},
      {"code with scope parts do not fill it",
       D().put(0x0F, "c", le32(20) + le32(2) + std::string("x\0", 2) + D().Bytes() + "zzz").Bytes()},
      {"regex without options terminator", le32(10) + std::string("\x0B" "r\0ab\0", 6)},
  };
  for (const auto& c : cases) {
    Document d;
    auto err = DecodeDocument(c.bytes, d);
    EXPECT_TRUE(err) << c.name;
    // A failed decode must leave the document empty, without the elements read before the error.
    EXPECT_TRUE(d.empty()) << c.name;
    std::vector<RawElement> raw;
    // DecodeRaw checks element boundaries but not the values, so it may accept some of these.
    // Refusal is demanded just for inputs of at most 4 bytes, which cannot hold a document.
    EXPECT_TRUE(DecodeRaw(c.bytes, raw) || c.bytes.size() > 4) << c.name;
  }
}

TEST(Decode, UnknownKindNamesTheByte) {
  Document d;
  auto err = DecodeDocument(D().put(0x42, "x", "").Bytes(), d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Unknown element kind (0x42)");
  std::vector<RawElement> raw;
  // A kind above 0x7F shows that the byte is printed as unsigned; sign extension would give more
  // than two digits. A valid element stands before it, so the error also has to surface later in
  // the list.
  err = DecodeRaw(D().Int32("a", 1).put(0xA0, "x", "").Bytes(), raw);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "Unknown element kind (0xA0)");
}

TEST(Decode, HugeClaimsAllocateNothingLikeTheirSize) {
  // The largest positive length that the signed 32-bit field can claim.
  const int32_t twoGiB = std::numeric_limits<int32_t>::max();
  const std::string inputs[] = {
      le32(twoGiB) + std::string(64, '\0'),
      D().put(0x03, "d", le32(twoGiB) + std::string(16, '\0')).Bytes(),
      D().put(0x02, "s", le32(twoGiB) + std::string(16, 'x')).Bytes(),
      D().put(0x05, "b", le32(twoGiB) + std::string(16, '\0')).Bytes(),
      D().put(0x0F, "c", le32(twoGiB) + std::string(16, '\0')).Bytes(),
  };
  // Reset after the inputs are built, so that earlier tests and the setup do not count.
  largestAlloc = 0;
  for (const auto& in : inputs) {
    Document d;
    EXPECT_TRUE(DecodeDocument(in, d));
    std::vector<RawElement> raw;
    EXPECT_TRUE(DecodeRaw(in, raw));
    // The whole input is handed over as an embedded document, which also tests the length checks
    // on the entry point for single values.
    Value v;
    EXPECT_TRUE(DecodeValue(0x03, in, v));
  }
  // Without the replaced operator new the counter stays 0 and would prove nothing. The limit of 64
  // KiB leaves room for small buffers and error texts, yet is far below the claimed 2 GiB.
  if (QM_COUNT_ALLOCS) {
    EXPECT_LT(largestAlloc.load(), size_t(1) << 16);
  }
}

TEST(Decode, NestingIsBounded) {
  // Wraps one innermost document the given number of times, so the result holds levels + 1
  // documents.
  auto nested = [](int levels) {
    Builder b = D().Int32("x", 1);
    for (int i = 0; i < levels; i++) b = D().Doc("d", b);
    return b.Bytes();
  };
  Document d;
  // 199 wraps make 200 documents, which is allowed; 201 wraps make 202, which is not. The case in
  // between, 201 documents, is left untested.
  EXPECT_FALSE(DecodeDocument(nested(MaxNesting - 1), d));
  EXPECT_TRUE(DecodeDocument(nested(MaxNesting + 1), d));
  Value v;
  // Decoding a single value has to apply the bound as well, or a caller could get round it by
  // splitting the document first.
  EXPECT_TRUE(DecodeValue(0x03, nested(MaxNesting + 2), v));
}

TEST(Decode, EveryKindInWireOrder) {
  // Twelve bytes, the size of an object id; the 0x00 and 0xff in it show that the id is handled as
  // bytes, not as text.
  const std::string oid("\x5f\x3a\x9c\x00\x01\x02\x03\x04\x05\x06\x07\xff", 12);
  std::string bytes = D()
                          .Double("d", 2.5)
                          .Str("s", "hi")
                          .Doc("o", D().Int32("z", 1).Int32("a", 2))
                          .Arr("a", D().Int32("0", 1).Str("1", "x"))
                          .Bin("b0", 0, "abc")
                          .Bin("b2", 2, std::string("\x03\0\0\0xyz", 7))
                          .Bin("b4", 4, "0123456789abcdef")
                          .Undefined("u")
                          .Oid("id", oid)
                          .Bool("t", true)
                          .Date("dt", 1500000000123)
                          .Null("n")
                          .Regex("re", "^a<", "i")
                          .DBPointer("p", "db.c", oid)
                          .Code("js", "f()")
                          .Symbol("sym", "sy")
                          .CodeScope("cs", "g()", D().Int32("y", 2).Int32("x", 1))
                          .Int32("i", -7)
                          .Timestamp("ts", (uint64_t(1500000000) << 32) | 7)
                          .Int64("l", 5)
                          .Decimal("dec", 1, 2)
                          .MaxKey("max")
                          .MinKey("min")
                          .Int32("i", 8)  // duplicates are kept
                          .Bytes();
  Document d;
  size_t consumed = 0;
  // The appended text must be ignored, and consumed must report the declared length and not the
  // size of the input.
  ASSERT_FALSE(DecodeDocument(bytes + "trailing", d, &consumed));
  EXPECT_EQ(consumed, bytes.size());
  ASSERT_EQ(d.size(), 24u);
  EXPECT_EQ(TypeName(d.elems[0].value), "float64");
  EXPECT_EQ(TypeName(d.elems[2].value), "bson.D");
  EXPECT_EQ(TypeName(d.elems[17].value), "int");
  EXPECT_EQ(TypeName(d.elems[19].value), "int64");
  EXPECT_EQ(TypeName(d.elems[9].value), "bool");
  // The second "i" is still there at the last position: decoding neither merges duplicates nor
  // reorders elements.
  EXPECT_EQ(d.elems[23].name, "i");

  auto [text, err] = MarshalJSON(d);
  ASSERT_FALSE(err);
  // A document becomes a list of Name/Value pairs, which keeps order and duplicates that a JSON
  // object could lose. The embedded "o" keeps z before a, whereas the scope of "cs" was written y,
  // x and comes out sorted as a map. Binary subtype 2 loses its inner length: the 7 bytes of "b2"
  // are printed as the base64 of "xyz" with type 0x0. The timestamp splits into its high half, t =
  // 1500000000, and its low half, i = 7.
  EXPECT_EQ(text,
            "[{\"Name\":\"d\",\"Value\":2.5},{\"Name\":\"s\",\"Value\":\"hi\"},"
            "{\"Name\":\"o\",\"Value\":[{\"Name\":\"z\",\"Value\":1},{\"Name\":\"a\",\"Value\":2}]},"
            "{\"Name\":\"a\",\"Value\":[1,\"x\"]},"
            "{\"Name\":\"b0\",\"Value\":{\"$binary\":\"YWJj\",\"$type\":\"0x0\"}},"
            "{\"Name\":\"b2\",\"Value\":{\"$binary\":\"eHl6\",\"$type\":\"0x0\"}},"
            "{\"Name\":\"b4\",\"Value\":{\"$binary\":\"MDEyMzQ1Njc4OWFiY2RlZg==\",\"$type\":\"0x4\"}},"
            "{\"Name\":\"u\",\"Value\":{\"$undefined\":true}},"
            "{\"Name\":\"id\",\"Value\":{\"$oid\":\"5f3a9c0001020304050607ff\"}},"
            "{\"Name\":\"t\",\"Value\":true},"
            "{\"Name\":\"dt\",\"Value\":{\"$date\":\"2017-07-14T02:40:00.123Z\"}},"
            "{\"Name\":\"n\",\"Value\":null},"
            "{\"Name\":\"re\",\"Value\":{\"$regex\":\"^a\\u003c\",\"$options\":\"i\"}},"
            "{\"Name\":\"p\",\"Value\":{\"Namespace\":\"db.c\",\"Id\":{\"$oid\":\"5f3a9c0001020304050607ff\"}}},"
            "{\"Name\":\"js\",\"Value\":{\"Code\":\"f()\",\"Scope\":null}},"
            "{\"Name\":\"sym\",\"Value\":\"sy\"},"
            "{\"Name\":\"cs\",\"Value\":{\"Code\":\"g()\",\"Scope\":{\"x\":1,\"y\":2}}},"
            "{\"Name\":\"i\",\"Value\":-7},"
            "{\"Name\":\"ts\",\"Value\":{\"$timestamp\":{\"t\":1500000000,\"i\":7}}},"
            "{\"Name\":\"l\",\"Value\":{\"$numberLong\":5}},"
            "{\"Name\":\"dec\",\"Value\":{}},"
            "{\"Name\":\"max\",\"Value\":{\"$maxKey\":1}},"
            "{\"Name\":\"min\",\"Value\":{\"$minKey\":1}},"
            "{\"Name\":\"i\",\"Value\":8}]\n");
}

TEST(Decode, RawElementsThenSelectedValues) {
  std::string bytes = D().Double("ok", 0).Str("errmsg", "boom").Int32("code", 2).Doc("m", D().Int32("b", 1).Int32("a", 2).Int32("b", 3)).Bytes();
  std::vector<RawElement> raw;
  ASSERT_FALSE(DecodeRaw(bytes, raw));
  ASSERT_EQ(raw.size(), 4u);
  EXPECT_EQ(raw[1].name, "errmsg");
  EXPECT_EQ(raw[1].kind, 0x02);
  Value v;
  // Decodes this one element from its view into bytes, so bytes must live until the last
  // DecodeValue on raw.
  ASSERT_FALSE(DecodeValue(raw[2], v));
  EXPECT_EQ(*v.get<int32_t>(), 2);
  ASSERT_FALSE(DecodeValue(raw[3], v));
  // A single value decodes embedded documents as maps: sorted, later name wins.
  ASSERT_EQ(v.kind(), Kind::Map);
  EXPECT_EQ(MarshalJSON(v).first, "{\"a\":2,\"b\":3}\n");
  // A value whose bytes are cut fails.
  EXPECT_TRUE(DecodeValue(0x02, raw[1].data.substr(0, 5), v));
}

// The named scan agrees with DecodeRaw: same verdict, the last element of
// each name, nothing found when the document is refused.
TEST(Decode, FindLastRawMatchesTheSplitElements) {
  // Long names test the comparison. The document also has a name of the same length in another
  // letter and one that is a letter longer, so matching by length or by prefix alone would give a
  // wrong hit.
  const std::string longName(70, 'l');
  const std::string_view names[] = {"code", "errmsg", "absent", longName};
  // "code" appears first as an integer and later as a document, so a scan that keeps the first hit
  // returns the wrong kind.
  const std::string good = D().Int32("code", 1).Str("errmsg", "x").Doc("code", D().Int32("a", 1)).Int32("n", 3)
                               .Int32(std::string(70, 'm'), 4).Int32(longName, 5).Int32(std::string(71, 'l'), 6).Bytes();
  std::string cutString = D().Int32("code", 1).Str("errmsg", "abc").Bytes();
  // Six bytes from the end lies the high byte of the string's length, ahead of a, b, c, the
  // string's zero and the document's zero. The length 4 becomes 0x09000004.
  cutString[cutString.size() - 6] = 9;  // the string's length runs past the document
  std::string trailing = le32(13) + std::string("\x10" "a\0\x01\0\0\0\0\0", 9);
  const std::string inputs[] = {good, good + "after", D().Bytes(), cutString, trailing, good.substr(0, 10), "",
                                D().Int32("a", 1).put(0xA0, "code", "").Bytes()};
  for (const std::string& in : inputs) {
    SCOPED_TRACE(testing::PrintToString(in));
    std::vector<RawElement> raw;
    // DecodeRaw gives the expected verdict, error text and elements for this input.
    const base::Error want = DecodeRaw(in, raw);
    FoundValue found[4];
    found[0].kind = 0x55;  // stale contents are cleared
    // Starting values that no input here would produce, so a count left unwritten on success is
    // noticed.
    size_t elements = 99, consumed = 99;
    const base::Error got = FindLastRaw(in, names, found, elements, consumed);
    ASSERT_EQ(bool(got), bool(want));
    if (got) {
      EXPECT_EQ(got.Text(), want.Text());
      for (const FoundValue& f : found) EXPECT_EQ(f.kind, 0);
      continue;
    }
    EXPECT_EQ(elements, raw.size());
    // For the input with "after" appended the declared length is smaller than the input, so
    // returning in.size() would fail here.
    EXPECT_EQ(consumed, size_t(DeclaredLength(in).len));
    // Going through all raw elements and overwriting the hit leaves the last one of that name, the
    // rule FindLastRaw has to follow.
    for (size_t i = 0; i < 4; i++) {
      const RawElement* last = nullptr;
      for (const RawElement& e : raw)
        if (e.name == names[i]) last = &e;
      if (!last) {
        EXPECT_EQ(found[i].kind, 0) << names[i];
        continue;
      }
      EXPECT_EQ(found[i].kind, last->kind) << names[i];
      // Compares pointers, not contents: the result has to be a view into the input, at the very
      // place DecodeRaw found.
      EXPECT_EQ(found[i].data, last->data.data()) << names[i];
      EXPECT_EQ(found[i].size, last->data.size()) << names[i];
    }
  }
}

TEST(Decode, OutlineHoldsKindsAndNamesAtEveryDepth) {
  const std::string doc =
      D().Str("find", "users").Doc("filter", D().Int32("a", 1).Arr("in", D().Int32("0", 5))).Bool("x", true).Bytes();
  std::string out = "head";
  // The existing "head" must survive, since the outline is appended, and "tail" lies beyond the
  // declared length and must not be read.
  ASSERT_TRUE(AppendOutline(doc + "tail", out, 1024));
  // Three zeros follow "0": the first ends that name, the second closes the array "in" and the
  // third closes "filter". The outermost document gets no closing zero of its own.
  const std::string want = std::string("head") + "\x02" + "find" + '\0' + "\x03" + "filter" + '\0' + "\x10" + "a" +
                           '\0' + "\x04" + "in" + '\0' + "\x10" + "0" + '\0' + '\0' + '\0' + "\x08" + "x" + '\0';
  EXPECT_EQ(out, want);
  // Values do not show; names and nesting do.
  std::string other;
  ASSERT_TRUE(AppendOutline(D().Str("find", "orders").Doc("filter", D().Int32("a", 9).Arr("in", D().Int32("0", 6)))
                                .Bool("x", false).Bytes(),
                            other, 1024));
  EXPECT_EQ("head" + other, out);
  std::string moved;
  ASSERT_TRUE(AppendOutline(D().Str("find", "u").Int32("a", 1).Doc("filter", D()).Bytes(), moved, 1024));
  EXPECT_NE("head" + moved, out);
  // Too long, cut short or corrupt: refused.
  std::string s;
  EXPECT_FALSE(AppendOutline(doc, s, 10));
  // A refused call may leave part of an outline behind, and the limit applies to the whole buffer,
  // so the string is emptied before each new attempt.
  s.clear();
  EXPECT_FALSE(AppendOutline(doc.substr(0, doc.size() - 3), s, 1024));
  std::string bad = doc;
  // The byte just before an element's name is its kind.
  bad[doc.find("filter") - 1] = 0x42;  // an unknown kind
  s.clear();
  EXPECT_FALSE(AppendOutline(bad, s, 1024));
}

// The outlines a check writes on the way must be exactly AppendOutline's: the
// digest cache keys commands by them.
TEST(Decode, CheckWritesTheOutlineOfEachEmbeddedElement) {
  // A scope is a document inside a value that is not itself an embedded document. It appears at
  // top level in "f", which must get no outline, and again inside "sort", where both ways of
  // writing the outline have to treat it alike.
  const auto scope = D().Doc("inner", D().Int32("z", 1));
  const std::string doc = D().Str("find", "users")
                              .Doc("filter", D().Int32("a", 1).Arr("in", D().Int32("0", 5).Doc("1", D())))
                              .Arr("empty", D())
                              .CodeScope("f", "return 1", scope)
                              .Doc("sort", D().Doc("deep", D().Doc("er", D().Str("s", "v"))).CodeScope("g", "x", scope))
                              .Bool("x", true)
                              .Bytes();
  std::vector<RawElement> elems;
  size_t used = 0;
  std::string outlines = "earlier";  // offsets count from the start of the buffer
  ASSERT_TRUE(CheckDocumentRaw(doc, used, elems, &outlines, 1024));
  EXPECT_EQ(used, doc.size());
  ASSERT_EQ(elems.size(), 6u);
  for (const RawElement& e : elems) {
    SCOPED_TRACE(std::string(e.name));
    // Embedded documents (0x03) and arrays (0x04) have outlines; the strings, the boolean and the
    // code with scope must keep the marker value.
    if (e.kind != 0x03 && e.kind != 0x04) {
      EXPECT_EQ(e.outlineLen, RawElement::NoOutline);
      continue;
    }
    std::string want;
    // The data of an embedded element is a complete document with its own length, so AppendOutline
    // can take it as it is.
    ASSERT_TRUE(AppendOutline(e.data, want, 1024));
    ASSERT_NE(e.outlineLen, RawElement::NoOutline);
    EXPECT_EQ(outlines.substr(e.outlineAt, e.outlineLen), want);
  }
  // The same elements as without outlines.
  std::vector<RawElement> plain;
  // Asking for outlines must not change how the document is split.
  ASSERT_TRUE(CheckDocumentRaw(doc, used, plain));
  ASSERT_EQ(plain.size(), elems.size());
  for (size_t i = 0; i < plain.size(); i++) EXPECT_EQ(plain[i].data, elems[i].data);

  // Past the limit nothing more is written, and the elements left have no outline.
  std::string small;
  // The outline of "filter" needs 3 bytes for "a", 4 for "in", 3 for "0" and 3 for "1", which is
  // 13 before any closing zero and so over the limit. The document is still accepted: running out
  // of outline space is not an error.
  ASSERT_TRUE(CheckDocumentRaw(doc, used, elems, &small, 12));
  // The 16 bytes of slack mean that the limit is not tested as an exact cap on the buffer.
  EXPECT_LE(small.size(), 12u + 16u);
  EXPECT_EQ(elems[1].outlineLen, RawElement::NoOutline);  // "filter" passes 12 bytes
  EXPECT_EQ(elems[4].outlineLen, RawElement::NoOutline);
  // A refused document leaves no elements.
  std::string bad = doc;
  // The damage sits inside "sort", after several good elements, and elems still holds six from the
  // previous call. Both must be gone after the refusal.
  bad[doc.find("deep") - 1] = 0x42;
  EXPECT_FALSE(CheckDocumentRaw(bad, used, elems, &small, 1024));
  EXPECT_TRUE(elems.empty());

  // Elements the caller names get no outline but are checked all the same:
  // the others' outlines are unchanged.
  auto isSort = +[](std::string_view name) { return name == "sort"; };
  std::string some;
  std::vector<RawElement> skipped;
  ASSERT_TRUE(CheckDocumentRaw(doc, used, skipped, &some, 1024, isSort));
  ASSERT_EQ(skipped.size(), 6u);
  for (size_t i = 0; i < skipped.size(); i++) {
    SCOPED_TRACE(std::string(skipped[i].name));
    EXPECT_EQ(skipped[i].data, plain[i].data);
    if (skipped[i].name == "sort" || (skipped[i].kind != 0x03 && skipped[i].kind != 0x04)) {
      EXPECT_EQ(skipped[i].outlineLen, RawElement::NoOutline);
      continue;
    }
    std::string want;
    ASSERT_TRUE(AppendOutline(skipped[i].data, want, 1024));
    // Leaving out one outline must not shift the recorded offsets of the others.
    EXPECT_EQ(some.substr(skipped[i].outlineAt, skipped[i].outlineLen), want);
  }
  EXPECT_EQ(skipped[4].outlineLen, RawElement::NoOutline);
  EXPECT_NE(skipped[1].outlineLen, RawElement::NoOutline);  // "filter"
  // The unknown kind lies inside "sort", the very element whose outline is skipped, so this proves
  // that skipping the outline does not skip the check.
  EXPECT_FALSE(CheckDocumentRaw(bad, used, skipped, &some, 1024, isSort));
  EXPECT_TRUE(skipped.empty());
}

TEST(JSON, Numbers) {
  // From 2^53 on, a double can no longer hold each integer exactly.
  const int64_t two53 = int64_t(1) << 53;
  struct Case {
    Value v;
    const char* want;
  };
  // A 64-bit integer whose value a double cannot hold, such as 2^53 + 1, goes in quotes, while
  // 2^53 and -2^55 are exact and stay bare. A 32-bit integer is written without a wrapper. Doubles
  // switch to exponent form at the ends of the range: 123456 and 0.0001 stay plain, while 1000000
  // becomes 1e+06 and 0.00001 becomes 1e-05.
  const Case cases[] = {
      {int64_t(5), "{\"$numberLong\":5}"},
      {two53, "{\"$numberLong\":9007199254740992}"},
      {two53 + 1, "{\"$numberLong\":\"9007199254740993\"}"},
      {int64_t(-two53 * 4), "{\"$numberLong\":-36028797018963968}"},
      {std::numeric_limits<int64_t>::max(), "{\"$numberLong\":\"9223372036854775807\"}"},
      {int32_t(-2147483647 - 1), "-2147483648"},
      {1e21, "1e+21"},
      {123456.0, "123456"},
      {1234567.0, "1.234567e+06"},
      {1000000.0, "1e+06"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {30.0, "30"},
      {2.5, "2.5"},
      {-0.0, "-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJSON(c.v).first, std::string(c.want) + "\n");

  // JSON has no number for these. The text must be empty on failure, so that a caller does not
  // pass on half a value.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    auto [text, err] = MarshalJSON(Value(bad));
    EXPECT_TRUE(err);
    EXPECT_EQ(text, "");
  }
  // A NaN deep inside a document fails the whole write.
  Document d;
  // Decoding accepts the NaN; the refusal comes from the writer, through an array and a document
  // inside it.
  ASSERT_FALSE(DecodeDocument(D().Int32("a", 1).Arr("x", D().Doc("0", D().Double("v", std::nan("")))).Bytes(), d));
  EXPECT_TRUE(MarshalJSON(d).second);
}

TEST(JSON, Dates) {
  struct Case {
    int64_t ms;
    const char* want;
  };
  // Trailing zeros of the fraction are dropped: 123 ms gives .123, 120 gives .12, 100 gives .1 and
  // 0 no fraction at all. Times before 1970 must round down to the earlier second, so -1 ms is
  // 23:59:59.999 of the day before. The year 2000 is a leap year although it is a century, which
  // tests the calendar arithmetic.
  const Case cases[] = {
      {1500000000123, "2017-07-14T02:40:00.123Z"},
      {1500000000000, "2017-07-14T02:40:00Z"},
      {1500000000100, "2017-07-14T02:40:00.1Z"},
      {1500000000120, "2017-07-14T02:40:00.12Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {ZeroTimeMillis, "0001-01-01T00:00:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MarshalJSON(Value(DateTime{c.ms})).first, std::string("{\"$date\":\"") + c.want + "\"}\n") << c.ms;
  // Extremes must not overflow.
  EXPECT_FALSE(MarshalJSON(Value(DateTime{std::numeric_limits<int64_t>::min()})).second);
  // Success is all that is asked for here; the text for such far years is not fixed.
  EXPECT_FALSE(MarshalJSON(Value(DateTime{std::numeric_limits<int64_t>::max()})).second);
}

TEST(JSON, BinarySubtypes) {
  struct Case {
    uint8_t subtype;
    std::string data;
    const char* want;
  };
  // Subtype 2 carries a second length of 4 bytes inside its payload. It is removed and the subtype
  // is shown as 0x0, so "\x02\0\0\0hi" gives the base64 of "hi". The other subtypes appear in
  // hexadecimal without leading zeros. One and two bytes of data cover both lengths of base64
  // padding.
  const Case cases[] = {
      {0, "", "{\"$binary\":\"\",\"$type\":\"0x0\"}"},
      {0, "a", "{\"$binary\":\"YQ==\",\"$type\":\"0x0\"}"},
      {0, "ab", "{\"$binary\":\"YWI=\",\"$type\":\"0x0\"}"},
      {2, std::string("\x02\0\0\0hi", 6), "{\"$binary\":\"aGk=\",\"$type\":\"0x0\"}"},
      {2, "abc", "{\"$binary\":\"YWJj\",\"$type\":\"0x0\"}"},  // fewer than 4 bytes: kept whole
      {3, "\xff\xfe", "{\"$binary\":\"//4=\",\"$type\":\"0x3\"}"},
      {4, std::string(16, '\0'), "{\"$binary\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"$type\":\"0x4\"}"},
      {0x80, "x", "{\"$binary\":\"eA==\",\"$type\":\"0x80\"}"},
  };
  for (const auto& c : cases) {
    Document d;
    // Goes through the decoder instead of building a Value, so the result covers decoding and
    // writing together.
    ASSERT_FALSE(DecodeDocument(D().Bin("b", c.subtype, c.data).Bytes(), d));
    EXPECT_EQ(MarshalJSON(d.elems[0].value).first, std::string(c.want) + "\n") << int(c.subtype);
  }
}

TEST(JSON, StringEscaping) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"a<b", "\"a\\u003cb\""},
      {"<>&", "\"\\u003c\\u003e\\u0026\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\t\n\r", "\"\\t\\n\\r\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f", "\"\x7f\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"a\xff" "b\xc3", "\"a\\ufffdb\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // encoded surrogate: three invalid bytes
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(Value, TextForms) {
  Document d;
  ASSERT_FALSE(DecodeDocument(D().Str("find", "users").Doc("filter", D().Int32("a", 1)).Bytes(), d));
  // The short form shows bare names and values, so a string and a number can look alike; the long
  // form below adds type names and quotes.
  EXPECT_EQ(d.String(), "[{find users} {filter [{a 1}]}]");
  EXPECT_EQ(d.GoString(),
            "bson.D{bson.DocElem{Name:\"find\", Value:\"users\"}, bson.DocElem{Name:\"filter\", "
            "Value:bson.D{bson.DocElem{Name:\"a\", Value:1}}}}");
  EXPECT_EQ(*d.Find("find")->str(), "users");
  // An absent name gives a null pointer, so the result needs a test before it is dereferenced as
  // in the line above.
  EXPECT_EQ(d.Find("nope"), nullptr);
}

}  // namespace
}  // namespace qm::bson
