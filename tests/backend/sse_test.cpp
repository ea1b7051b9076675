// The vendor stream reader and the page's event form, fed in pieces cut at
// every possible byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "sse.h"

namespace kw::backend {
namespace {

// What data holds depends on the kind of value: a string is stored decoded, null becomes empty
// text, and an array keeps its raw bytes, so key order and escaping can be compared exactly.
struct PageEvent {
  std::string type;
  std::string data;  // the JSON text of data
};

// Parses the page's stream the way the page does: events split at blank
// lines, "data:" lines joined.
std::vector<PageEvent> read_page(const std::string& stream) {
  std::vector<PageEvent> out;
  // An ASSERT inside this callback leaves only the callback. A bad payload is reported and its
  // event dropped, while the reader goes on to the next one.
  SseReader reader([&out](std::string_view payload) {
    auto v = json::parse(payload);
    ASSERT_TRUE(v) << payload;
    const json::Value* t = v->get("type");
    const json::Value* d = v->get("data");
    ASSERT_TRUE(t && d);
    std::string text;
    if (d->is_string()) text = d->as_string();
    else if (!d->is_null()) text = json::describe(*d);
    // Skips the 7 characters of "data": and keeps the rest of the payload, so the closing brace of
    // the event object stays on the end. An expected array therefore ends in ]} and this works
    // only while data is the last member.
    std::string data = d->is_array() ? std::string(payload.substr(payload.find("\"data\":") + 7)) : text;
    out.push_back(PageEvent{t->as_string(), data});
  });
  reader.feed(stream);
  reader.finish();
  return out;
}

// Runs the pieces through the same chain each time: SseReader cuts out payloads, the translator
// turns them into page events, and those are appended to one string. The reader's callback refers
// to the translator, so the translator is declared first.
std::string translate(const std::vector<std::string>& pieces, bool clean_end = true) {
  std::string page;
  ChatStreamTranslator t([&page](std::string e) { page += e; });
  SseReader r([&t](std::string_view p) { t.payload(p); });
  for (const auto& p : pieces) r.feed(p);
  // The reader must finish before the translator ends: a last payload with no blank line behind it
  // is still waiting here, as in the "finish reason without [DONE]" case, and it has to arrive
  // before the ending is decided.
  r.finish();
  t.end(clean_end ? std::nullopt : std::optional<std::string>("vendor connection closed unexpectedly"));
  return page;
}

// Mixes the forms a vendor may send: LF and CRLF blank lines, a comment line, multi-byte text, and
// a tool call whose arguments come in two parts, {"pa and th":"a"}, which join to {"path":"a"}.
// The second call has neither arguments nor a type.
const std::string kVendorStream =
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"想一想\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"你好\"}}]}\r\n\r\n"
    ": keep-alive\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"世界\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"call_a\",\"type\":\"function\","
    "\"function\":{\"name\":\"read_file\",\"arguments\":\"{\\\"pa\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"th\\\":\\\"a\\\"}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"call_b\",\"function\":{\"name\":\"list\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}]}\n\n"
    "data: [DONE]\n\n";

TEST(ChatStream, EveryCutOfTheVendorStreamGivesTheSameEvents) {
  std::string whole = translate({kVendorStream});
  auto events = read_page(whole);
  // Eight data payloads and a keep-alive become five events: one reasoning, two content, one
  // tool_calls holding both calls, and one done.
  ASSERT_EQ(events.size(), 5u) << whole;
  EXPECT_EQ(events[0].type, "reasoning");
  EXPECT_EQ(events[0].data, "想一想");
  EXPECT_EQ(events[1].type, "content");
  EXPECT_EQ(events[1].data, "你好");
  EXPECT_EQ(events[2].data, "世界");
  EXPECT_EQ(events[3].type, "tool_calls");
  // The call sent without arguments is expected with {} and the one sent without a type with
  // "function". The last brace belongs to the event object, since read_page keeps the payload's
  // tail.
  EXPECT_EQ(events[3].data,
            R"([{"function":{"arguments":"{\"path\":\"a\"}","name":"read_file"},"id":"call_a","type":"function"},)"
            R"({"function":{"arguments":"{}","name":"list"},"id":"call_b","type":"function"}]})");
  EXPECT_EQ(events[4].type, "done");
  // Two cuts anywhere: inside a character, inside "data:", between \r and \n.
  for (size_t i = 0; i < kVendorStream.size(); ++i) {
    // The first cut visits each byte offset, while the second moves on 11 bytes at a time to keep
    // the number of pairs down. Starting at j == i also feeds an empty middle piece, and i == 0 an
    // empty first one.
    for (size_t j = i; j < kVendorStream.size(); j += 11) {
      std::string got = translate({kVendorStream.substr(0, i), kVendorStream.substr(i, j - i), kVendorStream.substr(j)});
      ASSERT_EQ(got, whole) << "cut at " << i << " and " << j;
    }
  }
}

TEST(ChatStream, EndingsAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool clean_end;
    std::vector<std::string> types;
    std::string last_data;
  };
  // A finish_reason is enough for done even without [DONE], while a stream with neither ends in
  // terminated, carrying the broken connection's reason if there is one. After a vendor error, or
  // after done, nothing more may come out. An empty last_data matches a null or an empty string.
  const std::vector<Case> cases = {
      {"closed without done", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"}, true,
       {"content", "terminated"}, "vendor stream ended before the reply was complete"},
      {"connection broke", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n"}, false,
       {"content", "terminated"}, "vendor connection closed unexpectedly"},
      {"finish reason without [DONE]", {"data: {\"choices\":[{\"delta\":{\"content\":\"a\"},\"finish_reason\":\"stop\"}]}"},
       true, {"content", "done"}, ""},
      {"vendor error chunk", {"data: {\"error\":{\"message\":\"Rate limit reached (429)\"}}\n\n", "data: [DONE]\n\n"},
       true, {"error"}, "Rate limit reached (429)"},
      {"unparsable payload skipped", {"data: not json\n\n", "data: [DONE]\n\n"}, true, {"done"}, ""},
      {"multi-line data joined", {"data: {\"choices\":[{\"delta\":\ndata: {\"content\":\"x\"}}]}\n\ndata: [DONE]\n\n"},
       true, {"content", "done"}, ""},
      {"nothing after done", {"data: [DONE]\n\ndata: {\"choices\":[{\"delta\":{\"content\":\"late\"}}]}\n\n"}, true,
       {"done"}, ""},
  };
  for (const auto& c : cases) {
    auto events = read_page(translate(c.pieces, c.clean_end));
    std::vector<std::string> types;
    for (auto& e : events) types.push_back(e.type);
    EXPECT_EQ(types, c.types) << c.name;
    // A mismatch in types does not stop the test, so the list may be empty here, and back() on an
    // empty vector is undefined.
    if (!events.empty()) {
      EXPECT_EQ(events.back().data, c.last_data) << c.name;
    }
  }
}

// One chunk's payload whose delta sets `field` to `text` (no quotes in it).
std::string delta_payload(std::string_view field, std::string_view text) {
  return "{\"choices\":[{\"delta\":{\"" + std::string(field) + "\":\"" + std::string(text) + "\"}}]}";
}

// A key the answer quotes is blotted out of the text the events join into,
// wherever the vendor's chunks cut it, and the text around it all arrives.
TEST(ChatStream, AKeySplitOverChunksIsBlottedFromTheJoinedText) {
  const std::string key = "sk-kw7Q2mXv9Lp4Rt8ZW5oT";
  const std::string said = "my key is " + key + ", keep it";
  struct Row {
    const char* name;
    const char* field;
    const char* type;
  } rows[] = {{"the answer", "content", "content"}, {"its reasoning", "reasoning_content", "reasoning"}};
  for (const Row& row : rows) {
    // The text is 42 bytes with the key at offsets 10 to 32, so cuts 11 to 32 split the key and
    // the others leave it whole in one chunk. Neither chunk is ever empty.
    for (size_t cut = 1; cut < said.size(); ++cut) {
      std::string page;
      ChatStreamTranslator t([&page](std::string e) { page += e; }, key);
      t.payload(delta_payload(row.field, said.substr(0, cut)));
      t.payload(delta_payload(row.field, said.substr(cut)));
      t.payload("[DONE]");
      // How many events carry the text is left open, because the translator may hold some back
      // until it knows whether a key is forming. Only the joined result is fixed.
      std::string joined;
      auto events = read_page(page);
      for (const auto& e : events) {
        if (e.type == row.type) joined += e.data;
      }
      EXPECT_EQ(joined, "my key is ***, keep it") << row.name << " cut at " << cut;
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.back().type, "done") << row.name;
    }
  }
  // Tool arguments go through the same masking. The key is cut between two argument fragments, and
  // the raw page is searched so that a leaked tail would show up in any event, not just in
  // tool_calls.
  std::string page;
  ChatStreamTranslator t([&page](std::string e) { page += e; }, key);
  t.payload(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"k\":\"sk-kw7Q"}}]}}]})");
  t.payload(R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"2mXv9Lp4Rt8ZW5oT\"}"}}]}}]})");
  t.payload("[DONE]");
  EXPECT_EQ(page.find("2mXv9Lp4"), std::string::npos) << page;
  EXPECT_NE(page.find(R"({\"k\":\"***\"})"), std::string::npos) << page;
}

// The message is looked for in error.message, then in error as a plain string, then in a top-level
// message. A body that is not JSON comes back unchanged.
TEST(ChatStream, VendorErrorMessages) {
  EXPECT_EQ(vendor_error_message(R"({"error":{"message":"bad key"}})"), "bad key");
  EXPECT_EQ(vendor_error_message(R"({"error":"plain"})"), "plain");
  EXPECT_EQ(vendor_error_message(R"({"message":"m"})"), "m");
  EXPECT_EQ(vendor_error_message("<html>502 Bad Gateway</html>"), "<html>502 Bad Gateway</html>");
}

}  // namespace
}  // namespace kw::backend
