#include "backend/admin.h"

#include <map>
#include <ostream>
#include <stdexcept>

#include "backend/store.h"
#include "backend/updates.h"

namespace vedovozi::backend {

namespace {

struct Args {
  std::vector<std::string> positional;
  std::multimap<std::string, std::string> options;

  std::optional<std::string> get(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
  std::string need(const std::string& name) const {
    auto v = get(name);
    if (!v) throw std::invalid_argument("missing --" + name);
    return *v;
  }
  std::string str(const std::string& name, const std::string& fallback = "") const {
    return get(name).value_or(fallback);
  }
  std::int64_t integer(const std::string& name, std::int64_t fallback = 0) const {
    auto v = get(name);
    if (!v) return fallback;
    std::size_t used = 0;
    std::int64_t n = std::stoll(*v, &used);
    if (used != v->size()) throw std::invalid_argument("--" + name + " needs a whole number");
    return n;
  }
};

Args parse(const std::vector<std::string>& raw, std::size_t from) {
  Args a;
  for (std::size_t i = from; i < raw.size(); ++i) {
    const std::string& s = raw[i];
    if (s.rfind("--", 0) == 0 && s.size() > 2) {
      auto eq = s.find('=');
      if (eq != std::string::npos) {
        a.options.emplace(s.substr(2, eq - 2), s.substr(eq + 1));
      } else {
        if (i + 1 >= raw.size()) throw std::invalid_argument(s + " needs a value");
        a.options.emplace(s.substr(2), raw[++i]);
      }
    } else {
      a.positional.push_back(s);
    }
  }
  return a;
}

// "4.99" -> 499; at most two decimals.
std::int64_t parseCents(const std::string& text) {
  std::size_t dot = text.find('.');
  std::string whole = text.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
  auto digits = [](const std::string& s) {
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (whole.empty() || !digits(whole) || !digits(frac) || frac.size() > 2)
    throw std::invalid_argument("bad price " + text + " (use e.g. 4.99)");
  while (frac.size() < 2) frac += '0';
  return std::stoll(whole) * 100 + std::stoll(frac);
}

// PERIOD=PRICE[:REGULAR[:DISCOUNT]]
PlanPrice parsePrice(const std::string& text) {
  auto eq = text.find('=');
  if (eq == std::string::npos)
    throw std::invalid_argument("bad --price " + text + " (use PERIOD=PRICE[:REGULAR[:DISCOUNT]])");
  PlanPrice p;
  p.period = text.substr(0, eq);
  std::vector<std::string> parts;
  std::string rest = text.substr(eq + 1);
  std::size_t start = 0;
  while (true) {
    auto colon = rest.find(':', start);
    parts.push_back(rest.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  p.priceCents = parseCents(parts[0]);
  p.regularCents = parts.size() > 1 && !parts[1].empty() ? parseCents(parts[1]) : p.priceCents;
  if (parts.size() > 2 && !parts[2].empty())
    p.discountPercent = std::stoll(parts[2]);
  else if (p.regularCents > p.priceCents && p.regularCents > 0)
    p.discountPercent = (p.regularCents - p.priceCents) * 100 / p.regularCents;
  return p;
}

}  // namespace

std::string adminUsage() {
  return R"(admin commands:
  list accounts|servers|nodes|plans|requests|payments
  add-server --name NAME [--id ID] [--type wireguard|subscription] [--country C] [--country-code CC]
             [--host HOST] [--port PORT] [--source-url URL] [--dns IP] [--sort N]
  remove-server ID
  add-node --server ID --name NAME [--id ID] [--sort N]
           (--outbound JSON | --protocol shadowsocks|vmess|vless|trojan --address HOST --port PORT
            (--password PW | --uuid UUID) [--method aes-128-gcm] [--security none|tls] [--network tcp|ws|grpc] [--sni NAME])
  remove-node ID
  add-plan --id ID --name NAME [--description TEXT] [--speed MBPS] [--data-gb GB] [--devices N] [--currency EUR]
           --price PERIOD=PRICE[:REGULAR[:DISCOUNT]] ... [--sort N]      (periods: monthly, halfyear, yearly)
  remove-plan ID
  activate EMAIL [PLAN_ID PERIOD]     activate the pending request, or a new subscription
  cancel EMAIL                        cancel the active and the pending subscription
  stripe on|off                       offer online payment (the local payment page)
  create-user EMAIL PASSWORD NAME
  unlock EMAIL                        lift the sign-in lock of an account (wrong passwords forgotten)
  seed-demo                           install the demo catalogue and print the demo nodes as JSON
  demo-nodes-json                     print the demo nodes as JSON
)" + updateAdminUsage();
}

int runAdmin(Store& store, const std::vector<std::string>& raw, std::ostream& out, std::ostream& err) {
  if (raw.empty()) {
    err << adminUsage();
    return 2;
  }
  const std::string& cmd = raw[0];
  if (isUpdateAdminCommand(cmd)) return runUpdateAdmin(store.dataDir(), raw, out, err);
  if (cmd == "help" || cmd == "--help" || cmd == "-h") {
    out << adminUsage();
    return 0;
  }
  try {
    Args a = parse(raw, 1);
    auto pos = [&](std::size_t i) -> const std::string& {
      if (i >= a.positional.size()) throw std::invalid_argument("missing argument for " + cmd);
      return a.positional[i];
    };
    if (cmd == "list") {
      const std::string& what = pos(0);
      Json list;
      if (what == "accounts")
        list = store.listAccounts();
      else if (what == "servers")
        list = store.listServers();
      else if (what == "nodes")
        list = store.listNodes();
      else if (what == "plans")
        list = store.listPlans();
      else if (what == "requests")
        list = store.listRequests();
      else if (what == "payments")
        list = store.listPayments();
      else
        throw std::invalid_argument("nothing called " + what + " to list");
      // A row stored by an older version may hold bytes that are not UTF-8: shown replaced.
      out << list.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    } else if (cmd == "add-server") {
      ServerSpec s;
      s.id = a.str("id");
      s.name = a.need("name");
      s.type = a.str("type", "wireguard");
      s.country = a.str("country");
      s.countryCode = a.str("country-code");
      s.host = a.str("host");
      s.port = a.integer("port");
      s.sourceUrl = a.str("source-url");
      s.dns = a.str("dns", "1.1.1.1");
      s.sort = a.integer("sort");
      out << store.addServer(s) << "\n";
    } else if (cmd == "remove-server") {
      if (!store.removeServer(pos(0))) throw std::invalid_argument("no server " + pos(0));
      out << "removed " << pos(0) << "\n";
    } else if (cmd == "add-node") {
      NodeSpec n;
      n.id = a.str("id");
      n.serverId = a.need("server");
      n.name = a.need("name");
      n.sort = a.integer("sort");
      if (auto o = a.get("outbound")) {
        n.outbound = Json::parse(*o);
      } else {
        std::string protocol = a.need("protocol");
        std::string credential =
            (protocol == "vmess" || protocol == "vless") ? a.need("uuid") : a.need("password");
        n.outbound = makeOutbound(protocol, a.need("address"), a.integer("port"), credential,
                                  a.str("method", "aes-128-gcm"), a.str("security", "none"),
                                  a.str("network", "tcp"), a.str("sni"));
      }
      out << store.addNode(n) << "\n";
    } else if (cmd == "remove-node") {
      if (!store.removeNode(pos(0))) throw std::invalid_argument("no node " + pos(0));
      out << "removed " << pos(0) << "\n";
    } else if (cmd == "add-plan") {
      PlanSpec p;
      p.id = a.need("id");
      p.name = a.need("name");
      p.description = a.str("description");
      p.speedMbps = a.integer("speed");
      p.dataLimitGb = a.integer("data-gb");
      p.deviceLimit = a.integer("devices");
      p.currency = a.str("currency", "EUR");
      p.sort = a.integer("sort");
      auto range = a.options.equal_range("price");
      for (auto it = range.first; it != range.second; ++it) p.prices.push_back(parsePrice(it->second));
      store.addPlan(p);
      out << p.id << "\n";
    } else if (cmd == "remove-plan") {
      if (!store.removePlan(pos(0))) throw std::invalid_argument("no plan " + pos(0));
      out << "removed " << pos(0) << "\n";
    } else if (cmd == "activate") {
      std::optional<std::string> plan, period;
      if (a.positional.size() >= 3) {
        plan = a.positional[1];
        period = a.positional[2];
      }
      out << store.activateSubscription(pos(0), plan, period).dump(2) << "\n";
    } else if (cmd == "cancel") {
      out << "cancelled " << store.cancelSubscription(pos(0)) << " subscription(s)\n";
    } else if (cmd == "stripe") {
      const std::string& v = pos(0);
      if (v != "on" && v != "off") throw std::invalid_argument("stripe takes on or off");
      store.setStripeEnabled(v == "on");
      out << "stripe_enabled = " << (v == "on" ? "true" : "false") << "\n";
    } else if (cmd == "create-user") {
      out << store.createUser(pos(0), pos(1), pos(2)) << "\n";
    } else if (cmd == "unlock") {
      if (!store.unlockAccount(pos(0))) throw std::invalid_argument("no account " + pos(0));
      out << "unlocked " << pos(0) << "\n";
    } else if (cmd == "seed-demo") {
      out << store.seedDemo().dump(2) << "\n";
    } else if (cmd == "demo-nodes-json") {
      out << store.demoNodes().dump(2) << "\n";
    } else {
      err << "unknown admin command " << cmd << "\n" << adminUsage();
      return 2;
    }
    return 0;
  } catch (const ApiError& e) {
    err << "admin " << cmd << ": " << e.what() << "\n";
  } catch (const std::exception& e) {
    err << "admin " << cmd << ": " << e.what() << "\n";
  }
  return 1;
}

}  // namespace vedovozi::backend
