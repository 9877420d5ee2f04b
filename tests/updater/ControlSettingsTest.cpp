// Settings requests from the control socket are checked whole before anything
// is stored: a refused request names its first problem and changes nothing.
#include <gtest/gtest.h>

#include "support/ServiceFixtures.h"
#include "support/TempRoot.h"
#include "updater/control/ControlService.h"
#include "updater/service/Vexfetch.h"

using namespace PalderSoftware;

namespace {

// The valid request that every case starts from. Each case spoils one field of it.
vexgard::rpc::SetUpdaterSettingsRequest Request() {
  vexgard::rpc::SetUpdaterSettingsRequest request;
  request.set_update_interval(600);
  request.set_proxy_server("proxy.example");
  request.set_proxy_port(3128);
  request.set_proxy_user("gateway");
  request.set_proxy_password("secret");
  return request;
}

TEST(ControlSettings, RefusedRequestsNameTheProblemAndStoreNothing) {
  VexgardTest::TempRoot root;
  VexgardTest::InstallProduct(root);
  CEventScheduleWait wait;
  VexgardTest::NoUpdateSteps steps;
  CVexfetch service({SystemClock(), wait, steps});
  ASSERT_TRUE(service.StartUp());
  CControlService control(service);

  // This first store is the baseline that later reads compare against: interval 600, server
  // proxy.example, port 3128.
  vexgard::rpc::SetUpdaterSettingsReply stored;
  vexgard::rpc::SetUpdaterSettingsRequest first = Request();
  control.SetUpdaterSettings(nullptr, &first, &stored);
  ASSERT_TRUE(stored.result()) << stored.error();

  struct Case {
    const char* what;
    void (*spoil)(vexgard::rpc::SetUpdaterSettingsRequest&);
    const char* error;
  };
  // The limits tested are ports 0 to 65535, 255 characters for the server and 64 for the DNS
  // override. The NUL password passes an explicit length of 7, since a plain literal would end at
  // the NUL.
  const Case cases[] = {
      {"port", [](auto& r) { r.set_proxy_port(70000); }, "The proxy port 70000 is not between 0 and 65535."},
      {"long server", [](auto& r) { r.set_proxy_server(std::string(256, 'p')); },
       "The proxy server is longer than 255 characters."},
      {"line break", [](auto& r) { r.set_proxy_user("a\nVexfetch error: forged"); },
       "The proxy user may not hold control characters."},
      {"bad UTF-8", [](auto& r) { r.set_proxy_server("proxy\xff"); }, "The proxy server is not valid text."},
      {"long DNS", [](auto& r) { r.set_dns_override(std::string(65, '1')); },
       "The DNS override is longer than 64 characters."},
      {"NUL password", [](auto& r) { r.set_proxy_password(std::string("se\0cret", 7)); },
       "The proxy password may not hold NUL characters."},
  };
  for (const Case& c : cases) {
    vexgard::rpc::SetUpdaterSettingsRequest request = Request();
    // The valid interval changes to 900 beside the bad field. A request that stored its good
    // fields before refusing would then show 900, not 600.
    request.set_update_interval(900);
    c.spoil(request);
    vexgard::rpc::SetUpdaterSettingsReply reply;
    control.SetUpdaterSettings(nullptr, &request, &reply);
    EXPECT_FALSE(reply.result()) << c.what;
    EXPECT_EQ(reply.error(), c.error) << c.what;

    vexgard::rpc::Empty empty;
    vexgard::rpc::GetUpdaterSettingsReply now;
    control.GetUpdaterSettings(nullptr, &empty, &now);
    EXPECT_EQ(now.update_interval(), 600) << c.what << ": nothing of a refused request is stored";
    EXPECT_EQ(now.proxy_server(), "proxy.example") << c.what;
    EXPECT_EQ(now.proxy_port(), 3128u) << c.what;
  }

  // An interval far past any clock's range is clamped, not wrapped.
  vexgard::rpc::SetUpdaterSettingsRequest huge = Request();
  // Only the stored interval is checked, and only that it exceeds the earlier 600; the reply's
  // result is not read.
  huge.set_update_interval(INT64_MAX);
  vexgard::rpc::SetUpdaterSettingsReply reply;
  control.SetUpdaterSettings(nullptr, &huge, &reply);
  vexgard::rpc::Empty empty;
  vexgard::rpc::GetUpdaterSettingsReply now;
  control.GetUpdaterSettings(nullptr, &empty, &now);
  EXPECT_GT(now.update_interval(), 600);
}

}  // namespace
