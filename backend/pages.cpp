// The HTML pages of the backend: the local payment page and the password reset page.
#include <httplib.h>

#include "backend/server.h"
#include "backend/util.h"

namespace vedovozi::backend {

namespace {

std::string periodCaption(const std::string& period) {
  if (period == "monthly") return "Monthly";
  if (period == "halfyear") return "6 Months";
  if (period == "yearly") return "Year";
  return period;
}

std::string page(const std::string& title, const std::string& body) {
  return "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + htmlEscape(title) +
         "</title><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><style>"
         "body{font-family:sans-serif;background:#f3f5f9;margin:0;padding:40px}"
         ".card{max-width:420px;margin:auto;background:#fff;border-radius:12px;padding:28px;"
         "box-shadow:0 2px 12px rgba(0,0,0,.08)}h1{font-size:22px;margin-top:0}"
         "table{width:100%;border-collapse:collapse;margin:16px 0}td{padding:6px "
         "0}td.v{text-align:right;font-weight:600}"
         "button{width:100%;padding:12px;font-size:16px;border:0;border-radius:8px;background:#3056d3;color:#"
         "fff;"
         "cursor:pointer}input{width:100%;padding:10px;margin:6px 0 14px;box-sizing:border-box}"
         ".ok{color:#1b7f3b}.muted{color:#777;font-size:13px}</style></head><body><div class=\"card\">" +
         body + "</div></body></html>\n";
}

}  // namespace

void BackendServer::handlePayPage(const httplib::Request& req, httplib::Response& res, bool submit) {
  std::string id = req.matches[1];
  std::optional<PaymentView> p = submit ? _store->pay(id) : _store->payment(id);
  res.set_header("Cache-Control", "no-store");
  if (!p) {
    res.status = 404;
    res.set_content(
        page("Payment not found", "<h1>Payment not found</h1><p>This checkout link is not valid.</p>"),
        "text/html; charset=utf-8");
    return;
  }
  if (submit) {
    // Post/redirect/get: reloading the result page does not submit again.
    res.status = 303;
    res.set_header("Location", "/pay/" + id);
    return;
  }
  std::string amount = formatCents(p->amountCents) + " " + htmlEscape(p->currency);
  std::string details =
      "<table><tr><td>Plan</td><td class=\"v\" id=\"plan\">" + htmlEscape(p->planName) +
      "</td></tr><tr><td>Period</td><td class=\"v\" id=\"period\">" + htmlEscape(periodCaption(p->period)) +
      "</td></tr><tr><td>Account</td><td class=\"v\">" + htmlEscape(p->email) +
      "</td></tr><tr><td>Amount</td><td class=\"v\" id=\"amount\">" + amount + "</td></tr></table>";
  std::string body;
  if (p->status == "paid") {
    body = "<h1 class=\"ok\" id=\"status\">Payment received</h1>" + details +
           "<p>Your subscription is active. You can close this window and tap Refresh in the app.</p>";
  } else if (p->status == "open") {
    body = "<h1 id=\"status\">Complete your purchase</h1>" + details +
           "<form method=\"post\" action=\"/pay/" + htmlEscape(p->id) +
           "\"><button type=\"submit\" id=\"pay\">Pay</button></form>" +
           "<p class=\"muted\">Local payment page of the development backend: no card is charged.</p>";
  } else {
    body = "<h1 id=\"status\">Checkout closed</h1>" + details +
           "<p>This checkout is no longer valid. Start the purchase again in the app.</p>";
  }
  res.set_content(page("VedovOZI checkout", body), "text/html; charset=utf-8");
}

void BackendServer::handleResetPage(const httplib::Request& req, httplib::Response& res, bool submit) {
  std::string token = req.matches[1];
  res.set_header("Cache-Control", "no-store");
  if (submit) {
    std::string password = req.has_param("password") ? req.get_param_value("password") : "";
    std::string error;
    try {
      if (_store->resetPassword(token, password)) {
        res.set_content(page("Password changed",
                             "<h1 class=\"ok\">Password changed</h1><p>Sign in with your new "
                             "password.</p>"),
                        "text/html; charset=utf-8");
        return;
      }
      error = "This link is no longer valid.";
    } catch (const ApiError& e) {
      error = e.what();
    }
    res.status = 400;
    res.set_content(page("Reset password", "<h1>Reset password</h1><p>" + htmlEscape(error) + "</p>"),
                    "text/html; charset=utf-8");
    return;
  }
  if (!_store->resetTokenValid(token)) {
    res.status = 404;
    res.set_content(page("Reset password", "<h1>Reset password</h1><p>This link is no longer valid.</p>"),
                    "text/html; charset=utf-8");
    return;
  }
  res.set_content(page("Reset password",
                       "<h1>Choose a new password</h1><form method=\"post\"><label>New password"
                       "<input type=\"password\" name=\"password\" minlength=\"8\" required></label>"
                       "<button type=\"submit\">Save</button></form>"),
                  "text/html; charset=utf-8");
}

}  // namespace vedovozi::backend
