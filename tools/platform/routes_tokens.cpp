// The token account: balance, ledger, invite code, recharge tiers and
// orders (the "mock_pay" channel only), vouchers and capability switches.
//
// A mock order is paid by opening its payment address (`code_url`), which
// carries a random key of its own; paying twice credits once.
#include <fmt/format.h>

#include "crypto.h"
#include "json/reader.h"
#include "json/writer.h"
#include "server.h"

namespace kw::platform_server {

namespace {

// The one payChannel value create_order accepts; another value is answered with a bad request
// before any order is written.
constexpr const char* kMockChannel = "mock_pay";

// Only a failing query is an error here. A query that finds no value reads as a balance of 0.
ApiResult<json::Value> balance(Server& server, const Account& account) {
  auto [lock, db] = server.store().lock();
  auto b = db.query_int("SELECT token_balance FROM accounts WHERE id = ?1", {account.id});
  if (!b) return err(internal_error(b.error()));
  json::Object o;
  o.set("tokenBalance", b->value_or(0));
  return json::Value(std::move(o));
}

// Lists the account's entries newest first, going by id rather than by created_at. Without a limit
// the reply holds at most 10 rows.
ApiResult<json::Value> ledger(Server& server, const Account& account, const http::Request& req) {
  std::string text = req.get_param_value("limit");
  int64_t limit = 10;
  if (!text.empty()) {
    // The digit test rules out signs and blanks, and the length test keeps stoll from overflowing
    // and throwing. So "0" passes and is clamped to 1, "999999" becomes 500, and "1000000" is
    // refused for its seven characters.
    if (text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) {
      return err(bad_request("参数 limit 应为正整数"));
    }
    limit = std::clamp<int64_t>(std::stoll(text), 1, 500);
  }
  auto [lock, db] = server.store().lock();
  auto stmt = db.prepare_cached(
      "SELECT id, created_at, source, remark, delta FROM ledger WHERE account_id = ?1 ORDER BY id DESC LIMIT ?2");
  if (!stmt) return err(internal_error(stmt.error()));
  if (auto b = stmt->bind_all({account.id, limit}); !b) return err(internal_error(b.error()));
  json::Array rows;
  // step() has three outcomes: an error, true for a row, false at the end. An error midway
  // discards the rows gathered so far, so a partial list is not sent as if it were whole.
  for (;;) {
    auto row = stmt->step();
    if (!row) return err(internal_error(row.error()));
    if (!*row) break;
    json::Object e;
    e.set("id", stmt->get_int(0));
    e.set("createdAt", local_stamp(stmt->get_int(1)));
    e.set("source", stmt->get_text(2));
    e.set("remark", stmt->get_text(3));
    e.set("delta", stmt->get_int(4));
    rows.push_back(std::move(e));
  }
  return json::Value(std::move(rows));
}

ApiResult<json::Value> invite(Server& server, const Account& account) {
  auto [lock, db] = server.store().lock();
  auto code = db.query_text("SELECT invite_code FROM accounts WHERE id = ?1", {account.id});
  if (!code) return err(internal_error(code.error()));
  json::Object o;
  o.set("code", code->value_or(""));
  // No invite reward is granted by this server, so none is promised.
  o.set("rewardInvitee", int64_t{0});
  o.set("rewardOwner", int64_t{0});
  return json::Value(std::move(o));
}

// Reads the catalog alone, so its route needs neither an account nor the database lock.
json::Value tiers_json(const Catalog& catalog) {
  json::Array out;
  for (const Tier& t : catalog.tiers) {
    json::Object o;
    o.set("id", t.id);
    o.set("priceCents", t.price_cents);
    o.set("tokenAmount", t.token_amount);
    o.set("bonusTokens", t.bonus_tokens);
    out.push_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// A null code_url leaves the key out of the reply. Only create_order passes one: the table keeps
// just a hash of the payment key, so the address cannot be rebuilt for a later status reply.
json::Value order_json(const std::string& order_no, const std::string& status, const std::string* code_url) {
  json::Object o;
  o.set("orderNo", order_no);
  o.set("payStatus", status);
  o.set("mockPaid", status == "paid");
  if (code_url) o.set("code_url", *code_url);
  return json::Value(std::move(o));
}

// Checks the body, channel and tier before taking the store lock, so a refused request does not
// touch the database. The order starts as 'pending' and credits nothing; mock_pay does that.
ApiResult<json::Value> create_order(Server& server, const Account& account, const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  auto tier_id = need_int(*body, "tierId");
  if (!tier_id) return err(tier_id.error());
  auto channel = need_text(*body, "payChannel", 32);
  if (!channel) return err(channel.error());
  if (*channel != kMockChannel) return err(bad_request("该支付方式暂未开放"));
  const Tier* tier = nullptr;
  // An id missing from the catalog leaves the pointer null, which is refused below. The scan does
  // not stop at a match, so the last of several tiers with one id would win.
  for (const Tier& t : server.catalog().tiers) {
    if (t.id == *tier_id) tier = &t;
  }
  if (!tier) return err(bad_request("充值档位不存在"));
  std::string order_no = "KW" + random_hex(10);
  std::string pay_key = random_hex(16);
  auto [lock, db] = server.store().lock();
  // Price, tokens and bonus are copied from the tier into the order. mock_pay credits from this
  // row, so a catalog changed later does not alter what an existing order is worth.
  if (auto done = db.execute(
          "INSERT INTO orders(order_no, account_id, tier_id, price_cents, token_amount, bonus_tokens, pay_channel, "
          "pay_key_hash, pay_status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9)",
          {order_no, account.id, tier->id, tier->price_cents, tier->token_amount, tier->bonus_tokens, *channel,
           sha256_hex(pay_key), now_seconds()});
      !done) {
    return err(internal_error(done.error()));
  }
  // The clear payment key leaves the server here and nowhere else in these routes. Both parameter
  // names must match the ones mock_pay reads.
  std::string code_url = fmt::format("{}/api/ai/order/mock-pay?orderNo={}&payKey={}", server.origin(), order_no, pay_key);
  return order_json(order_no, "pending", &code_url);
}

ApiResult<json::Value> order_status(Server& server, const Account& account, const http::Request& req) {
  std::string order_no = req.get_param_value("orderNo");
  if (order_no.empty()) return err(bad_request("缺少参数 orderNo"));
  auto [lock, db] = server.store().lock();
  // Matching the account as well as the number makes another account's order look the same as one
  // that does not exist.
  auto status = db.query_text("SELECT pay_status FROM orders WHERE order_no = ?1 AND account_id = ?2",
                              {order_no, account.id});
  if (!status) return err(internal_error(status.error()));
  if (!*status) return err(bad_request("订单不存在"));
  return order_json(order_no, **status, nullptr);
}

// Takes no account: the payment key authorises the call, and the tokens go to the account stored
// in the order, whoever opens the address.
ApiResult<json::Value> mock_pay(Server& server, const http::Request& req) {
  std::string order_no = req.get_param_value("orderNo");
  std::string pay_key = req.get_param_value("payKey");
  if (order_no.empty() || pay_key.empty()) return err(bad_request("缺少参数 orderNo 或 payKey"));
  auto [lock, db] = server.store().lock();
  // Reading the status, marking the order paid and crediting the tokens form one transaction. The
  // error returns below leave before commit(), so an order is not committed as paid without its
  // credit.
  auto tx = sqlite::Transaction::begin(db, true);
  if (!tx) return err(internal_error(tx.error()));
  auto stmt = db.prepare_cached(
      "SELECT account_id, token_amount + bonus_tokens, pay_status, pay_key_hash FROM orders WHERE order_no = ?1");
  if (!stmt) return err(internal_error(stmt.error()));
  if (auto b = stmt->bind_all({order_no}); !b) return err(internal_error(b.error()));
  auto row = stmt->step();
  if (!row) return err(internal_error(row.error()));
  // The row test must come first, as there is no column to read without a row. A wrong key gets
  // the same answer as an unknown order, so the reply does not reveal which order numbers exist.
  if (!*row || stmt->get_text(3) != sha256_hex(pay_key)) return err(bad_request("订单不存在"));
  // The columns are copied out before reset(), which ends the row they belong to, and the select
  // is finished before the same table is updated.
  int64_t account_id = stmt->get_int(0), tokens = stmt->get_int(1);
  bool paid = stmt->get_text(2) == "paid";
  stmt->reset();
  // This test makes payment repeatable. For 1000 tokens with a bonus of 200, the first call
  // credits 1200; a second finds 'paid', skips both writes and still answers "paid".
  if (!paid) {
    if (auto done = db.execute("UPDATE orders SET pay_status = 'paid', paid_at = ?2 WHERE order_no = ?1",
                               {order_no, now_seconds()});
        !done) {
      return err(internal_error(done.error()));
    }
    // Works on the same connection, inside the open transaction, so the credit is committed or
    // lost together with the status change.
    if (auto credited = apply_ledger_in(db, account_id, tokens, "充值", "订单 " + order_no, false); !credited) {
      return err(internal_error(credited.error()));
    }
  }
  if (auto done = tx->commit(); !done) return err(internal_error(done.error()));
  return order_json(order_no, "paid", nullptr);
}

// Looks a voucher up by the hash of its trimmed text, the same form add_voucher stores, so blanks
// around a pasted code do not matter. Changing the trimming or hashing on one side would make
// existing vouchers unfindable.
ApiResult<json::Value> redeem(Server& server, const Account& account, const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  auto code = need_text(*body, "code", 128);
  if (!code) return err(code.error());
  std::string trimmed = trim(*code);
  if (trimmed.empty()) return err(bad_request("请输入兑换码"));
  auto [lock, db] = server.store().lock();
  auto tx = sqlite::Transaction::begin(db, true);
  if (!tx) return err(internal_error(tx.error()));
  auto stmt = db.prepare_cached("SELECT tokens, redeemed_by FROM vouchers WHERE code_hash = ?1");
  if (!stmt) return err(internal_error(stmt.error()));
  if (auto b = stmt->bind_all({sha256_hex(trimmed)}); !b) return err(internal_error(b.error()));
  auto row = stmt->step();
  if (!row) return err(internal_error(row.error()));
  if (!*row) return err(bad_request("兑换码无效"));
  int64_t tokens = stmt->get_int(0);
  // A null redeemed_by is what marks a voucher as unused. It is read before reset() ends the row,
  // and the select is reset on the refused path too.
  bool used = !stmt->is_null(1);
  stmt->reset();
  if (used) return err(bad_request("兑换码已被使用"));
  // The voucher is marked used within the transaction that credits it. If the credit fails,
  // commit() is not reached, so the code is not spent for nothing.
  if (auto done = db.execute("UPDATE vouchers SET redeemed_by = ?1, redeemed_at = ?2 WHERE code_hash = ?3",
                             {account.id, now_seconds(), sha256_hex(trimmed)});
      !done) {
    return err(internal_error(done.error()));
  }
  auto credited = apply_ledger_in(db, account.id, tokens, "兑换码", "兑换码兑换", false);
  if (!credited) return err(internal_error(credited.error()));
  if (auto done = tx->commit(); !done) return err(internal_error(done.error()));
  json::Object o;
  o.set("tokens", tokens);
  // The balance comes from the ledger call itself, so it already includes these tokens and needs
  // no second query.
  o.set("tokenBalance", credited->balance);
  return json::Value(std::move(o));
}

// The caller must hold the store lock. Missing text, broken JSON or JSON that is not an object
// counts as no saved switches, so catalog defaults apply; only a failing query is an error.
ApiResult<json::Object> saved_switches(sqlite::Connection& db, int64_t account_id) {
  auto text = db.query_text("SELECT capabilities_json FROM accounts WHERE id = ?1", {account_id});
  if (!text) return err(internal_error(text.error()));
  auto parsed = json::parse(text->value_or("{}"));
  if (!parsed || !parsed->is_object()) return json::Object{};
  return std::move(parsed->as_object());
}

ApiResult<json::Value> capabilities(Server& server, const Account& account) {
  auto [lock, db] = server.store().lock();
  auto saved = saved_switches(db, account.id);
  if (!saved) return err(saved.error());
  json::Array out;
  // Walks the catalog, not the saved switches, so a saved code the catalog no longer lists is not
  // shown. Each entry must have a text `code`; the other fields read here may be missing.
  for (const json::Value& c : server.catalog().capability_catalog.get("capabilities")->as_array()) {
    const std::string& code = c.get("code")->as_string();
    const json::Value* on = saved->find(code);
    const json::Value* fallback = c.get("defaultEnabled");
    // A core capability is on whatever was saved. Otherwise a saved boolean wins, then a boolean
    // defaultEnabled, then false: saved false over a default of true gives false, while a saved
    // value of another type falls back to the default.
    bool enabled = server.catalog().is_core_capability(code) ||
                   (on && on->is_bool() ? on->as_bool() : fallback && fallback->is_bool() && fallback->as_bool());
    const json::Value* name = c.get("displayName");
    // The label falls back from displayName to name, and below to the code itself, so an entry
    // always has something to show.
    if (!name || !name->is_string()) name = c.get("name");
    const json::Value* group = c.get("groupName");
    json::Object o;
    o.set("code", code);
    o.set("name", name && name->is_string() ? *name : json::Value(code));
    o.set("groupName", group && group->is_string() ? *group : json::Value(""));
    o.set("enabled", enabled);
    out.push_back(std::move(o));
  }
  return json::Value(std::move(out));
}

// Merges the body into the saved switches: codes the body does not mention keep their values.
// Success is answered with null.
ApiResult<json::Value> save_capabilities(Server& server, const Account& account, const http::Request& req) {
  auto body = read_object(req);
  if (!body) return err(body.error());
  json::Object known;
  for (const json::Value& c : server.catalog().capability_catalog.get("capabilities")->as_array()) {
    known.set(c.get("code")->as_string(), true);
  }
  // Held from the read to the UPDATE, so two saves arriving together cannot overwrite each other's
  // changes.
  auto [lock, db] = server.store().lock();
  auto saved = saved_switches(db, account.id);
  if (!saved) return err(saved.error());
  // The whole body is checked before anything is merged, so one unknown code or non-boolean value
  // refuses the request and changes nothing.
  for (const auto& [code, value] : *body) {
    if (!value.is_bool()) return err(bad_request(fmt::format("能力 {} 的取值应为 true 或 false", code)));
    if (!known.find(code)) return err(bad_request(fmt::format("未知能力: {}", code)));
  }
  for (const auto& [code, value] : *body) {
    // Core codes are skipped without an error, so a client may send back the full list it was
    // given.
    if (!server.catalog().is_core_capability(code)) saved->set(code, value);
  }
  if (auto done = db.execute("UPDATE accounts SET capabilities_json = ?1 WHERE id = ?2",
                             {json::to_text(json::Value(std::move(*saved))), account.id});
      !done) {
    return err(internal_error(done.error()));
  }
  return json::Value(nullptr);
}

// Routes whose handler needs the signed-in account.
template <class F>
Handler with_user(Server* s, F f) {
  // The token is checked on each request before f runs, and f gets the account found there.
  // Handlers should take the account id from it, not from request parameters.
  return [s, f](const http::Request& req) -> ApiResult<json::Value> {
    auto account = s->require_user(req);
    if (!account) return err(account.error());
    return f(*account, req);
  };
}

}  // namespace

// The handlers keep a plain pointer to the server, so it must stay at one address for as long as
// its routes can be called.
void register_token_routes(Server& server) {
  Server* s = &server;
  server.get("/api/ai/token/balance", with_user(s, [s](const Account& a, auto&) { return balance(*s, a); }));
  server.get("/api/ai/token/ledger", with_user(s, [s](const Account& a, auto& req) { return ledger(*s, a, req); }));
  server.get("/api/ai/invite/code", with_user(s, [s](const Account& a, auto&) { return invite(*s, a); }));
  server.get("/api/ai/order/tiers",
             [s](const http::Request&) -> ApiResult<json::Value> { return tiers_json(s->catalog()); });
  server.post("/api/ai/order/create", with_user(s, [s](const Account& a, auto& req) { return create_order(*s, a, req); }));
  server.get("/api/ai/order/status", with_user(s, [s](const Account& a, auto& req) { return order_status(*s, a, req); }));
  // Registered for GET and POST without with_user, since the order number and payment key decide
  // whose order is paid.
  server.get("/api/ai/order/mock-pay", [s](const http::Request& req) { return mock_pay(*s, req); });
  server.post("/api/ai/order/mock-pay", [s](const http::Request& req) { return mock_pay(*s, req); });
  server.post("/api/ai/voucher/redeem", with_user(s, [s](const Account& a, auto& req) { return redeem(*s, a, req); }));
  server.get("/api/ai/user/capabilities", with_user(s, [s](const Account& a, auto&) { return capabilities(*s, a); }));
  server.post("/api/ai/user/capabilities",
              with_user(s, [s](const Account& a, auto& req) { return save_capabilities(*s, a, req); }));
}

// Works on the data folder directly, without a Server. The length is measured before trimming, so
// 128 characters of code plus a blank are refused.
Result<void, std::string> add_voucher(const std::filesystem::path& data_dir, const std::string& code, int64_t tokens) {
  if (trim(code).empty() || code.size() > 128) return err(std::string("兑换码须为 1-128 字节的文本"));
  if (tokens <= 0) return err(std::string("代币数须为正整数"));
  std::error_code ec;
  // The error code is not looked at: if the folder is still missing, opening the database in it
  // fails and reports that.
  std::filesystem::create_directories(data_dir, ec);
  auto store = Store::open(data_dir / "platform.sqlite");
  if (!store) return err(store.error());
  auto [lock, db] = (*store)->lock();
  // Only the hash is stored, so a code cannot be read back from the database. redeemed_by is left
  // out, and redeem takes its null as unused.
  auto done = db.execute("INSERT INTO vouchers(code_hash, tokens, created_at) VALUES (?1, ?2, ?3)",
                         {sha256_hex(trim(code)), tokens, now_seconds()});
  if (!done) {
    // Compares with the primary SQLite code. An extended one, such as 2067 for a unique
    // constraint, would not match and would give the general message instead.
    if (done.error().code == 19 /* SQLITE_CONSTRAINT */) return err(std::string("该兑换码已存在"));
    return err(done.error().message);
  }
  return {};
}

}  // namespace kw::platform_server
