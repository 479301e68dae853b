#include "http/transport.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>

namespace tolvu::http {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"mOLVEX-sERVER", "Molvex-Server"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_request_id", "X_request_id"},  // "_" is a token byte but no word break
      {"-leading", "-Leading"},
      {"a--b", "A--B"},
      {"x-1abc", "X-1abc"},
      {"", ""},
      // Not a token: left exactly as given.
      {"bad header", "bad header"},
      {"with:colon", "with:colon"},
      {"\xc3\xbcmlaut", "\xc3\xbcmlaut"},
      {"tab\tname", "tab\tname"},
      // Already canonical, or one byte off it.
      {"Content-Type", "Content-Type"},
      {"Content-type", "Content-Type"},
      {"ContenT-Type", "Content-Type"},
      {"X-A-b", "X-A-B"},
      {"X-1abc", "X-1abc"},
      {"X-1Abc", "X-1abc"},
      {"A", "A"},
      {"a", "A"},
      {"-Leading", "-Leading"},
      {"A--B", "A--B"},
      {"Bad Header", "Bad Header"},
      {"bAd Header", "bAd Header"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.out) << c.in;
    // Every way a field comes in stores that same name, and finds it again.
    Header set, added, taken;
    set.Set(c.in, std::string_view("v"));
    added.AddUnsorted(c.in, std::string_view("v"));
    added.Seal();
    taken.At(std::string(c.in)).push_back("v");
    for (const Header* h : {&set, &added, &taken}) {
      ASSERT_EQ(h->size(), 1u) << c.in;
      EXPECT_EQ(h->begin()->first, c.out) << c.in;
      EXPECT_EQ(h->GetView(c.in), "v") << c.in;
    }
  }
}

// Random names of every length around the eight-byte steps, of letters in
// both cases, dashes (also at a step's edge), other token bytes and bytes
// that make a name one kept as written: a field set or added under any of
// them is stored under exactly CanonicalHeaderKey's name.
TEST(CanonicalHeaderKey, EveryWayInStoresTheCanonicalName) {
  const std::string alphabet = "aAzZmM--------09_.~!|`'bad\x01 :\x7f\x80\xc3";
  std::mt19937 rng(31);
  for (int round = 0; round < 20000; ++round) {
    std::string name(rng() % 26, ' ');
    // Mostly plain token names, so the canonical ones are common too.
    size_t pool = round % 4 == 0 ? alphabet.size() : 19;
    for (auto& c : name) c = alphabet[rng() % pool];
    if (round % 3 == 0 && !name.empty()) name = CanonicalHeaderKey(name);
    std::string want = CanonicalHeaderKey(name);
    Header set, added;
    set.Set(name, std::string_view("v"));
    added.AddUnsorted(name, std::string_view("v"));
    added.Seal();
    ASSERT_EQ(set.begin()->first, want) << '"' << name << '"';
    ASSERT_EQ(added.begin()->first, want) << '"' << name << '"';
  }
}

TEST(Header, OperationsIgnoreTheSpelling) {
  Header h;
  h.Add("x-trace", "1");
  h.Add("X-TRACE", "2");
  h.Set("content-type", "text/plain");
  ASSERT_NE(h.Values("X-Trace"), nullptr);
  EXPECT_EQ(*h.Values("x-trace"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(h.Get("X-Trace"), "1");
  EXPECT_EQ(h.Get("Content-Type"), "text/plain");
  EXPECT_EQ(h.Get("missing"), "");
  EXPECT_EQ(h.Values("missing"), nullptr);

  h.Set("X-Trace", "3");
  EXPECT_EQ(*h.Values("x-trace"), std::vector<std::string>{"3"});
  h.Del("x-TRACE");
  EXPECT_FALSE(h.Has("X-Trace"));
  h.Add("a-first", "");
  std::vector<std::string> names;
  for (const auto& [name, values] : h) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"A-First", "Content-Type"}));
  // A present header with an empty value is still present.
  EXPECT_TRUE(h.Has("A-First"));
  EXPECT_EQ(h.Get("A-First"), "");

  // Any spelling, in any order, reaches one entry; names that are not tokens stay as written.
  Header o;
  o.Add("Zeta", "z");
  o.Add("alpha", "a");
  o.Add("Alpha", "b");
  o.Set("MIDDLE", "m");
  o.Add("middle", "n");
  o.Add("bad name", "x");
  o.Add("Bad Name", "y");
  o.Set("zeta", "z2");
  names.clear();
  for (const auto& [name, values] : o) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Bad Name", "Middle", "Zeta", "bad name"}));
  EXPECT_EQ(*o.Values("ALPHA"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*o.Values("Middle"), (std::vector<std::string>{"m", "n"}));
  EXPECT_EQ(*o.Values("ZETA"), std::vector<std::string>{"z2"});
  EXPECT_EQ(o.Get("bad name"), "x");
  EXPECT_EQ(o.Get("Bad Name"), "y");
}

// The same operations on a Header and on a plain map keyed by canonical name
// (names that are not tokens as written), from few fields past the point
// where lookups stop scanning and search: every lookup, the iteration order
// and the values must agree.
TEST(Header, AgreesWithASortedMapAtAnySize) {
  const std::vector<std::string> spellings = {
      "host", "HOST",  "Host",   "accept", "Accept-Encoding", "ACCEPT-ENCODING", "x-a",      "X-A",
      "x-b",  "x-b-c", "X-B-C",  "via",    "Cookie",          "cookie",          "bad name", "Bad Name",
      "a",    "A",     "zz-top", "Zz-Top", "content-length",  "Content-Length",  "x_under",  "X_UNDER",
      "etag"};
  // Names known when the program is built, set without the look at their spelling.
  const std::pair<std::string, FieldName> known[] = {
      {"Host", FieldName("Host")},
      {"Accept-Encoding", FieldName("Accept-Encoding")},
      {"X-A", FieldName("X-A")},
      {"X-B-C", FieldName("X-B-C")},
      {"A", FieldName("A")},
      {"Zz-Top", FieldName("Zz-Top")},
      {"Etag", FieldName("Etag")},
      {"Content-Length", FieldName("Content-Length")},
      {"X_under", FieldName("X_under")},
      {"X-Extra-07", FieldName("X-Extra-07")},
  };
  for (size_t extra : {0u, 40u}) {
    std::mt19937 rng(7 + extra);
    Header h;
    std::map<std::string, std::vector<std::string>> model;
    std::vector<std::string> names = spellings;
    for (size_t i = 0; i < extra; ++i) names.push_back(fmt::format("x-extra-{:02}", i));
    for (int op = 0; op < 3000; ++op) {
      const auto& name = names[rng() % names.size()];
      std::string key = CanonicalHeaderKey(name);
      std::string value = std::to_string(op);
      switch (rng() % 4) {
        case 0:
          h.Add(name, value);
          model[key].push_back(value);
          break;
        case 1:
          h.Set(name, value);
          model[key] = {value};
          break;
        case 2:
          if (rng() % 3 == 0) {
            h.Del(name);
            model.erase(key);
          }
          break;
        default: {
          const auto& [key_text, field] = known[rng() % std::size(known)];
          if (rng() % 2 == 0)
            h.Set(field, std::string_view(value));
          else
            h.Set(field, value);
          model[key_text] = {value};
          break;
        }
      }
      const auto& probe = names[rng() % names.size()];
      auto want = model.find(CanonicalHeaderKey(probe));
      ASSERT_EQ(h.Has(probe), want != model.end()) << probe << " after op " << op << " extra " << extra;
      if (want != model.end()) {
        ASSERT_EQ(*h.Values(probe), want->second) << probe;
        ASSERT_EQ(h.GetView(probe), want->second.front()) << probe;
      }
    }
    ASSERT_EQ(h.size(), model.size());
    auto m = model.begin();
    for (const auto& [name, values] : h) {
      ASSERT_EQ(name, m->first);
      ASSERT_EQ(values, m->second) << name;
      ++m;
    }
  }
}

// A parser's way in: fields appended as they arrive and sorted once. Repeated
// names (any spelling) keep their values in arrival order; a large head in
// reverse order comes out sorted and whole.
TEST(Header, AddUnsortedThenSealSortsAndJoinsRepeats) {
  Header h;
  h.AddUnsorted("x-b", "1");
  h.AddUnsorted("Host", "h");
  h.AddUnsorted("X-B", "2");
  h.AddUnsorted("accept", "a");
  h.AddUnsorted("bad name", "n");
  h.AddUnsorted("x-b", "3");
  h.Seal();
  std::vector<std::string> names;
  for (const auto& [name, values] : h) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Accept", "Host", "X-B", "bad name"}));
  EXPECT_EQ(*h.Values("x-b"), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h.Get("HOST"), "h");
  h.Add("Accept", "b");  // a sealed header takes the usual calls
  EXPECT_EQ(*h.Values("Accept"), (std::vector<std::string>{"a", "b"}));

  Header big;
  constexpr int kFields = 5000;
  for (int i = kFields - 1; i >= 0; --i) {
    big.AddUnsorted(fmt::format("f-{:05}", i), std::to_string(i));
    if (i % 10 == 0) big.AddUnsorted(fmt::format("F-{:05}", i), "again");
  }
  big.Seal();
  ASSERT_EQ(big.size(), static_cast<size_t>(kFields));
  int i = 0;
  for (const auto& [name, values] : big) {
    ASSERT_EQ(name, fmt::format("F-{:05}", i));
    std::vector<std::string> want = {std::to_string(i)};
    if (i % 10 == 0) want.push_back("again");
    ASSERT_EQ(values, want) << name;
    ++i;
  }
  EXPECT_EQ(big.Get("f-04321"), "4321");
  EXPECT_FALSE(big.Has("f-5000"));
}

// Field for field, in order: the map under test against a fresh one.
void ExpectSameFields(const Header& got, const Header& want, int round) {
  ASSERT_EQ(got.size(), want.size()) << "round " << round;
  auto w = want.begin();
  for (const auto& [name, values] : got) {
    ASSERT_EQ(name, w->first) << "round " << round;
    ASSERT_EQ(values, w->second) << name << " round " << round;
    ++w;
  }
}

// A map recycled between messages holds exactly the next message's fields,
// whatever the last one had: fewer or more fields, repeats, long values and
// names, names in other spellings; a copy of it carries the fields alone.
TEST(Header, RecycledMapHoldsOnlyTheNextMessage) {
  std::mt19937 rng(11);
  const std::vector<std::string> names = {"host",
                                          "Accept",
                                          "X-B",
                                          "x-b",
                                          "cookie",
                                          "User-Agent",
                                          "bad name",
                                          "Via",
                                          "X-A-Name-Past-The-Short-Room",
                                          "x-a-name-past-the-short-room"};
  Header reused;
  for (int round = 0; round < 300; ++round) {
    std::vector<std::pair<std::string, std::string>> fields;
    size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) {
      std::string value(rng() % 3 == 0 ? 300 + rng() % 100 : rng() % 40, static_cast<char>('a' + i % 26));
      fields.emplace_back(names[rng() % names.size()], std::move(value));
    }
    Header fresh;
    for (const auto& [name, value] : fields) {
      fresh.AddUnsorted(name, value);
      reused.AddUnsorted(name, std::string_view(value));
    }
    fresh.Seal();
    reused.Seal();
    ExpectSameFields(reused, fresh, round);
    if (::testing::Test::HasFatalFailure()) return;
    Header copy = reused;
    ASSERT_EQ(copy.size(), fresh.size());
    if (round % 2) copy.Recycle();  // a copy's own room, apart from the original's
    // A caller may leave a field without values (a forwarder's emptied
    // Connection): the map lends it out again all the same.
    if (round % 3 == 0 && !reused.empty()) reused.RawFields()[rng() % reused.size()].second.clear();
    reused.Recycle();
    ASSERT_TRUE(reused.empty());
  }
}

// A message's fields filled in order into a recycled map give what the same
// fields added one by one and sealed give, whatever the last message left:
// the same names again (written over where they lie), fewer or more, other
// spellings, repeats, a field before them, a field left without values or
// with several, long values.
TEST(Header, FilledInOrderMatchesASealedMap) {
  std::mt19937 rng(29);
  const std::vector<std::string> names = {"Accept-Ranges",
                                          "accept-ranges",
                                          "ETag",
                                          "Etag",
                                          "Date",
                                          "Server",
                                          "Content-Type",
                                          "content-length",
                                          "X-A",
                                          "x-a",
                                          "Last-Modified",
                                          "Vary",
                                          "X-Very-Long-Name-Past-The-Short-Room"};
  auto map_order = [](const std::string& a, const std::string& b) {
    return CanonicalHeaderKey(a) < CanonicalHeaderKey(b);
  };
  Header reused;
  std::vector<std::string> last;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> chosen;
    if (!last.empty() && rng() % 2) {
      chosen = last;
    } else {
      size_t n = rng() % 20;
      for (size_t i = 0; i < n; ++i) chosen.push_back(names[rng() % names.size()]);
      // In the map's order, repeats next to each other in arrival order.
      std::stable_sort(chosen.begin(), chosen.end(), map_order);
    }
    last = chosen;
    Header fresh;
    const bool before = round % 7 == 0;  // "A-First" sorts before every name above
    if (before) {
      fresh.Add("A-First", "x");
      reused.Add("A-First", "x");
    }
    std::vector<std::string> values;
    std::vector<Header::OrderedField> in;
    for (size_t i = 0; i < chosen.size(); ++i)
      values.emplace_back(rng() % 3 == 0 ? 300 + rng() % 50 : rng() % 30, static_cast<char>('a' + (round + i) % 26));
    for (size_t i = 0; i < chosen.size(); ++i) {
      in.push_back({chosen[i], values[i], CanonicalHeaderKey(chosen[i]) == chosen[i]});
      fresh.AddUnsorted(chosen[i], values[i]);
    }
    fresh.Seal();
    reused.FillInOrder(in);
    ExpectSameFields(reused, fresh, round);
    if (::testing::Test::HasFatalFailure()) return;
    if (round % 3 == 0 && !reused.empty()) reused.RawFields()[rng() % reused.size()].second.clear();
    if (round % 5 == 1 && !reused.empty()) reused.RawFields()[rng() % reused.size()].second.emplace_back("more");
    reused.Recycle();
    ASSERT_TRUE(reused.empty());
  }
}

// Set and Add from views, on a map recycled message after message, give
// exactly what the string forms give on a fresh map, whatever the order,
// spelling and repeats.
TEST(Header, ViewSetAndAddMatchTheStringForms) {
  std::mt19937 rng(5);
  const std::vector<std::string> names = {"Alt-Svc",  "content-type", "Content-Type", "Molvex-Cache", "X-B",
                                          "bad name", "Via",          "Location",     "Retry-After",  "x-b"};
  Header reused;
  for (int round = 0; round < 400; ++round) {
    Header fresh;
    size_t n = rng() % 20;
    for (size_t i = 0; i < n; ++i) {
      const std::string& name = names[rng() % names.size()];
      std::string value(rng() % 4 == 0 ? 200 + rng() % 120 : rng() % 70, static_cast<char>('a' + (round + i) % 26));
      if (rng() % 3 == 0) {
        fresh.Add(name, value);
        reused.Add(name, std::string_view(value));
      } else {
        fresh.Set(name, value);
        reused.Set(name, std::string_view(value));
      }
    }
    ExpectSameFields(reused, fresh, round);
    if (::testing::Test::HasFatalFailure()) return;
    for (const auto& name : names) ASSERT_EQ(reused.GetView(name), fresh.GetView(name)) << name;
    reused.Recycle();
  }

  // A value set again from a view goes into the room the field has, and
  // takes the place of every value it had.
  Header h;
  h.Add("Alt-Svc", std::string(62, 'a'));
  const char* room = h.GetView("Alt-Svc").data();
  h.Add("alt-svc", "second");
  h.Set("ALT-SVC", std::string_view(std::string(62, 'b')));
  ASSERT_EQ(h.Values("Alt-Svc")->size(), 1u);
  EXPECT_EQ(h.GetView("Alt-Svc"), std::string(62, 'b'));
  EXPECT_EQ(h.GetView("Alt-Svc").data(), room);

  // A name handed over becomes the new field's own (a long one is not
  // copied), in its sorted place, and any spelling finds the field.
  Header m;
  m.Set("Via", "1");
  m.Set("Content-Type", "a");
  std::string long_name = "Strict-Transport-Security";
  const char* name_room = long_name.data();
  m.At(std::move(long_name)).push_back("max-age=1");
  m.At(std::string("strict-transport-security")).push_back("again");
  m.At(std::string("x-lower-case")).push_back("canon");
  m.At(std::string("bad name")).push_back("kept");
  std::vector<std::string> order;
  for (const auto& [name, values] : m) order.push_back(name);
  EXPECT_EQ(order,
            (std::vector<std::string>{"Content-Type", "Strict-Transport-Security", "Via", "X-Lower-Case", "bad name"}));
  EXPECT_EQ(m.begin()[1].first.data(), name_room);
  EXPECT_EQ(*m.Values("STRICT-transport-security"), (std::vector<std::string>{"max-age=1", "again"}));
  EXPECT_EQ(m.GetView("X-Lower-Case"), "canon");
  EXPECT_EQ(m.GetView("bad name"), "kept");
}

// Fixed fields keep the map's order of names and their lines as the head
// writes a field; the names the engines frame, or one given twice, are refused.
TEST(FixedFields, LinesInTheMapsOrderAndNoFramingNames) {
  using FN = http::FieldName;
  http::FixedFields f({{FN("Molvex-Cache"), "BYPASS"}, {FN("Alt-Svc"), "h2=\":1\""}, {FN("Content-Type"), "a\nb"}});
  std::vector<std::string> lines;
  for (const auto& field : f.fields()) lines.emplace_back(field.line);
  EXPECT_EQ(lines,
            (std::vector<std::string>{"Alt-Svc: h2=\":1\"\r\n", "Content-Type: a b\r\n", "Molvex-Cache: BYPASS\r\n"}));
  EXPECT_EQ(f.lines_size(), lines[0].size() + lines[1].size() + lines[2].size());
  // Around the two fields a head writer adds: before Content-Length, before Date, after it.
  EXPECT_EQ(f.runs()[0], lines[0]);
  EXPECT_EQ(f.runs()[1], lines[1]);
  EXPECT_EQ(f.runs()[2], lines[2]);
  http::FixedFields late({{FN("X-Z"), "1"}});
  EXPECT_EQ(late.runs()[0], "");
  EXPECT_EQ(late.runs()[1], "");
  EXPECT_EQ(late.runs()[2], "X-Z: 1\r\n");
  http::Header h;
  h.Set("Content-Type", "old");
  h.Set("Server", "s");
  f.SetInto(h);
  EXPECT_EQ(h.Get("Content-Type"), "a\nb");  // the map holds the value as given; the head writer blanks breaks
  EXPECT_EQ(h.size(), 4u);
  EXPECT_TRUE(f.Covers(http::FixedFields({{FN("Alt-Svc"), "x"}})));
  EXPECT_FALSE(f.Covers(http::FixedFields({{FN("Alt-Svc"), "x"}, {FN("Server"), "y"}})));
  for (auto bad : {FN("Content-Length"), FN("Transfer-Encoding"), FN("Connection"), FN("Date")})
    EXPECT_THROW(http::FixedFields({{bad, "1"}}), std::invalid_argument) << bad.view();
  EXPECT_THROW(http::FixedFields({{FN("X-A"), "1"}, {FN("X-A"), "2"}}), std::invalid_argument);
}

TEST(StringBodyReader, ReadsInPiecesAndCloses) {
  StringBodyReader r("hello world");
  char buf[4];
  std::string got;
  while (true) {
    auto n = r.Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");

  StringBodyReader closed("abc");
  closed.Close();
  auto n = closed.Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

}  // namespace
}  // namespace tolvu::http
