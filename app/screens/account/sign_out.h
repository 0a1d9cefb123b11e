// Ending the signed-in session on this client for good: "Log out" on the Account tab, and revoking
// this very device on the Devices tab.
#pragma once

#include <qcoro/qcorotask.h>

namespace vedovozi {

class ApiService;
class VpnService;

// A connection is taken down first (its last usage report still carries the signed-in token), then
// the backend is told and the stored session cleared (locally whatever the backend answers), the
// remembered password and "Log in automatically" are forgotten (the e-mail and "Remember password"
// stay), and the account cache is emptied. Never fails; the caller goes to "/login".
QCoro::Task<void> signOutForGood(ApiService& api, VpnService& vpn);

}  // namespace vedovozi
