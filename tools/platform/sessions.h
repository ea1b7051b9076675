// Issuing account sessions: the one place where a new pair of account
// tokens is made and stored (as hashes).
#pragma once

#include <string>

#include "server.h"

namespace kw::platform_server {

// Stores a session for the account and answers the sign-in `data`
// {accessToken, refreshToken, accessTokenExpiresIn, userId, loginName, ...}.
ApiResult<json::Value> open_user_session(Server& server, sqlite::Connection& db, const Account& account,
                                         const std::string& device_id);

inline constexpr int64_t kWelcomeGrant = 50000;

}  // namespace kw::platform_server
