#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "installer/camera_commands.h"
#include "installer/services.h"

namespace {

TEST(Services, StopCommandIsFormedFromTheList) {
  EXPECT_EQ(service_stop_command(),
            "killall -9 qvevtd >/dev/null 2>&1 ;"
            "/etc/init.d/qvstreamd stop >/dev/null 2>&1 ;"
            "/etc/init.d/qvrtspd stop >/dev/null 2>&1 ;"
            "/etc/init.d/qvrecorder stop >/dev/null 2>&1 ;"
            "/etc/init.d/qvptzd stop >/dev/null 2>&1 ;"
            "/etc/init.d/qvalarmd stop >/dev/null 2>&1 ;"
            "/etc/init.d/qvhttpd stop >/dev/null 2>&1 ;");
}

// A mistake on a workstation must stop nothing real: no camera name is a program or a service here.
TEST(Services, NoCameraNameIsAProgramOrServiceOfThisMachine) {
  std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  path += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::vector<std::string> names(std::begin(SERVICES), std::end(SERVICES));
  names.push_back(EVENT_DAEMON);
  for (const std::string& name : names) {
    EXPECT_NE(access(("/etc/init.d/" + name).c_str(), F_OK), 0) << name;
    std::istringstream folders(path);
    for (std::string folder; std::getline(folders, folder, ':');) {
      EXPECT_NE(access((folder + "/" + name).c_str(), F_OK), 0) << folder << "/" << name;
    }
  }
}

}  // namespace
