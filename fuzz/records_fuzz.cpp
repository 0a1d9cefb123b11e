// The backend records (app/models) on hostile JSON: one record type per input, on the document
// itself and on each member and element of it, as the list and the nested readers meet them.
// A record either comes out whole or the parse throws TypeError; nothing else may escape.
#include "app/errors.h"
#include "app/models.h"
#include "fuzz/fuzz_support.h"

using namespace vedovozi;

namespace {

void subscription(const Json& j) {
  SubscriptionInfo s = SubscriptionInfo::fromJson(j);
  s.dataLabel();
  s.speedLabel();
  s.periodLabel();
}
void server(const Json& j) { ServerModel::fromJson(j).flag(); }
void node(const Json& j) { VpnNode::fromJson(j).protocolLabel(); }
void plan(const Json& j) {
  PlanModel p = PlanModel::fromJson(j);
  p.speedLabel();
  p.dataLabel();
  for (const QString& period : p.discountPercent.keys()) p.hasDiscount(period);
  p.hasDiscount(QStringLiteral("monthly"));
}

using Reader = void (*)(const Json&);
const Reader kReaders[] = {
    [](const Json& j) { UserProfile::fromJson(j); }, subscription,
    [](const Json& j) { DeviceModel::fromJson(j); }, server, node, plan};

void read(Reader reader, const Json& j) {
  try {
    reader(j);
  } catch (const TypeError&) {
    // A record of the wrong shape: the operation fails with this error.
  }
}

}  // namespace

// Input: one byte picks the record type, the rest is the JSON text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in{data, size};
  const Reader reader = kReaders[in.byte() % std::size(kReaders)];
  const Json j = Json::parse(fuzz::expandRuns(in.rest()), nullptr, false);
  if (j.is_discarded()) return 0;
  read(reader, j);
  if (j.is_structured()) {
    for (const Json& item : j) {
      read(reader, item);
      if (item.is_structured())
        for (const Json& inner : item) read(reader, inner);
    }
  }
  return 0;
}
